// The image services of the platform: LoadImage, StartImage, Exit and UnloadImage, as a DXE core
// provides them, behind the boot services table of one sim::Platform.
//
// LoadImage takes the file from the caller's buffer, or by device path from a firmware volume,
// a simple file system, load file 2 (never for a boot selection) or load file, in that order.
// Before anything of the file is used, EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication judges it
// (with the file's bytes), and EFI_SECURITY_ARCH_PROTOCOL.FileAuthenticationState judges the
// authentication status of images from firmware volumes, or of every image when Security2 is
// absent. EFI_ACCESS_DENIED leaves no image; EFI_SECURITY_VIOLATION leaves the image loaded, its
// handle returned with that status, and StartImage refuses it.
//
// Three kinds of file, told apart by their first bytes: PE32+ images (mapped, relocated, the
// entry called with the ms_abi convention), host driver images (shared objects, a fresh copy for
// every load) and test images (a registered callable). The image handle carries
// EFI_LOADED_IMAGE_PROTOCOL (memory types from the subsystem), EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL
// and, when the PE image has one, EFI_HII_PACKAGE_LIST_PROTOCOL.
//
// Exit() from inside an image returns to its StartImage through setjmp/longjmp, so the frames it
// leaves are abandoned without running destructors: a test image's callable that calls Exit must
// hold nothing that needs destroying at that point.
//
//   sim::Platform platform;
//   ImageServices images(platform, {.Hardware = hw.Ops(), .TestImages = &registry});
//   EFI_HANDLE h;
//   platform.BootServices()->LoadImage(FALSE, platform.CoreImageHandle(), nullptr, buf, size, &h);
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/hw_seam.h"
#include "sim/core/platform.h"
#include "sim/loader/device_path_util.h"
#include "sim/loader/host_image.h"
#include "sim/loader/pe_image.h"
#include "sim/loader/test_image.h"
#include "uefi/protocols/loaded_image.h"

namespace sim::loader {

enum class ImageKind { Pe, Host, Test };
const char* ImageKindName(ImageKind kind);

// What the machine's firmware volumes hand out for a file: the PE32 section's bytes and the
// authentication status their extraction produced.
struct FirmwareVolumeImage {
  std::vector<uint8_t> Bytes;
  uint32_t AuthenticationStatus = 0;
};
using FirmwareVolumeReader =
    std::function<bool(const EFI_GUID& volume, const EFI_GUID& file, FirmwareVolumeImage& out)>;

// A loaded image as the image services see it, for records and the machine's hooks.
struct ImageInfo {
  EFI_HANDLE Handle = nullptr;
  EFI_HANDLE Parent = nullptr;
  ImageKind Kind = ImageKind::Pe;
  uint16_t Subsystem = 0;
  std::string TestName;          // test images: the registered name
  DevicePathBytes DevicePath;    // the full path LoadImage was given (may be empty)
  DevicePathBytes FilePath;      // the part after the device handle's path
  bool FromFirmwareVolume = false;
  std::vector<uint8_t> LoadOptions;  // as set in the loaded image protocol when it was started
  const EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = nullptr;
};

// One LoadImage call: what was asked, how it ended and why.
struct LoadRecord {
  std::string Path;  // device path text, or "(buffer)"
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_HANDLE Handle = nullptr;
  std::string Why;  // the loader's or the security check's reason on failure
};

class ImageServices {
 public:
  struct Options {
    const HardwareOps* Hardware = nullptr;    // host images' HardwareSeam
    TestImageRegistry* TestImages = nullptr;  // callables that test images name
    FirmwareVolumeReader FirmwareVolumes;     // files of firmware volumes without an FV2 producer
    // Called by StartImage before an image's entry runs, and after it returned (or exited) with
    // its status; either may end the boot and not return.
    std::function<void(const ImageInfo&)> BeforeStart;
    std::function<void(const ImageInfo&, EFI_STATUS)> AfterStart;
  };

  // Installs itself as `platform`'s image services.
  ImageServices(Platform& platform, Options options);
  ~ImageServices();
  ImageServices(const ImageServices&) = delete;
  ImageServices& operator=(const ImageServices&) = delete;

  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* devicePath, VOID* source,
                       UINTN sourceSize, EFI_HANDLE* imageHandle);
  EFI_STATUS StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData);
  EFI_STATUS Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16* exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE imageHandle);

  // The image behind a handle, or nullptr.
  const ImageInfo* Find(EFI_HANDLE handle) const;
  size_t LiveImages() const { return images_.size(); }
  const std::vector<LoadRecord>& Loads() const { return loads_; }

 private:
  struct Image;

  EFI_STATUS ReadByDevicePath(BOOLEAN bootPolicy, EFI_DEVICE_PATH_PROTOCOL* path, std::vector<uint8_t>& file,
                              EFI_HANDLE& device, const EFI_DEVICE_PATH_PROTOCOL*& remaining, bool& fromFv,
                              uint32_t& authStatus, std::string& why);
  EFI_STATUS ReadFromFileSystem(EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL* remaining,
                                std::vector<uint8_t>& file, std::string& why);
  EFI_STATUS Authenticate(const EFI_DEVICE_PATH_PROTOCOL* path, std::vector<uint8_t>& file, BOOLEAN bootPolicy,
                          bool fromFv, uint32_t authStatus, std::string& why);
  EFI_STATUS Materialize(const std::vector<uint8_t>& file, Image& image, std::string& why);
  void Free(Image* image);
  Image* Lookup(EFI_HANDLE handle) const;
  EFI_STATUS Record(LoadRecord record);
  void* LocateProtocol(const EFI_GUID& guid);

  Platform& platform_;
  Options options_;
  std::map<EFI_HANDLE, std::unique_ptr<Image>> images_;
  std::vector<Image*> running_;  // innermost last
  std::vector<LoadRecord> loads_;
};

}  // namespace sim::loader
