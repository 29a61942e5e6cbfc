// EFI_FIRMWARE_VOLUME2_PROTOCOL over the bytes of a firmware volume, as the DXE core publishes it
// for every volume it found: on a handle whose device path is FvVol(volume name), or a memory
// map node over the volume's bytes when its header names none.
//
// Install checks the whole volume first (firmware_volume_format.h) and installs nothing for a
// damaged one: EFI_VOLUME_CORRUPTED, or EFI_UNSUPPORTED for another file system. ReadFile hands
// out a file's data (its section stream), ReadSection one leaf section's data after its common
// header, GetNextFile walks the files in volume order (pad files left out). The volume is
// read-only: WriteFile and SetVolumeAttributes refuse.
//
//   FirmwareVolumeProducer fv(platform, ReadFileBytes("drivers.fv"));
//   if (fv.Install() != EFI_SUCCESS) ... fv.Why() ...
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/loader/device_path_util.h"
#include "sim/machine/firmware_volume_format.h"
#include "sim/machine/machine.h"

namespace sim::machine {

// The bytes of a machine's volume: its image with the described files written after the
// image's own, or the described files alone. False (with `why`) when the image is damaged.
bool VolumeBytes(const FirmwareVolume& volume, std::vector<uint8_t>& out, std::string* why);
// A described file as a flash tool writes it.
std::vector<uint8_t> FileBytes(const FirmwareFile& file);

class FirmwareVolumeProducer {
 public:
  FirmwareVolumeProducer(Platform& platform, std::vector<uint8_t> image,
                         std::map<EFI_GUID, uint32_t, fv::GuidLess> authenticationStatus = {});
  // A described volume, laid out in bytes first; files keep their stated authentication status.
  FirmwareVolumeProducer(Platform& platform, const FirmwareVolume& volume);
  FirmwareVolumeProducer(const FirmwareVolumeProducer&) = delete;
  FirmwareVolumeProducer& operator=(const FirmwareVolumeProducer&) = delete;

  // Checks the volume and installs the device path and the FV2 protocol on a new handle.
  EFI_STATUS Install();
  // Why Install refused the volume.
  const std::string& Why() const { return why_; }
  EFI_HANDLE Handle() const { return handle_; }
  const EFI_FIRMWARE_VOLUME2_PROTOCOL* Protocol() const { return &self_.Protocol; }
  const fv::ParsedVolume& Parsed() const { return parsed_; }
  const std::vector<uint8_t>& Image() const { return image_; }

  // The bytes ReadFile returns for `file`: its sections, each with its header, 4-byte aligned.
  static std::vector<uint8_t> FileImage(const FirmwareFile& file);

 private:
  struct Self {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
    FirmwareVolumeProducer* Owner;
  };
  static FirmwareVolumeProducer& Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This);
  const fv::ParsedFile* Find(const EFI_GUID& name) const;
  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* attributes);
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* attributes);
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name, VOID** buffer,
                                    UINTN* size, EFI_FV_FILETYPE* type, EFI_FV_FILE_ATTRIBUTES* attributes,
                                    UINT32* authenticationStatus);
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name,
                                       EFI_SECTION_TYPE type, UINTN instance, VOID** buffer, UINTN* size,
                                       UINT32* authenticationStatus);
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32 count, EFI_FV_WRITE_POLICY policy,
                                     EFI_FV_WRITE_FILE_DATA* data);
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* key, EFI_FV_FILETYPE* type,
                                       EFI_GUID* name, EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size);
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* type, UINTN* size,
                                   VOID* buffer);
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* type, UINTN size,
                                   const VOID* buffer);
  // Hands `bytes` out the FV2 way: into the caller's buffer, or into a new pool buffer when
  // *buffer is NULL.
  EFI_STATUS HandOut(std::span<const uint8_t> bytes, VOID** buffer, UINTN* size);
  EFI_FV_FILE_ATTRIBUTES FileAttributes(const fv::ParsedFile& file) const;

  Platform& platform_;
  std::vector<uint8_t> image_;
  std::map<EFI_GUID, uint32_t, fv::GuidLess> auth_;
  fv::ParsedVolume parsed_;
  std::string why_;
  Self self_;
  loader::DevicePathBytes path_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim::machine
