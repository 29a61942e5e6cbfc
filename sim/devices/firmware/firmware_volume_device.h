// Firmware volumes as the DXE core publishes them: a firmware volume header in memory at the
// volume's base address, and on one handle the volume's device path (ending in its firmware
// volume node), EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL (GetPhysicalAddress gives the base,
// ParentHandle the volume this one was extracted from) and EFI_FIRMWARE_VOLUME2_PROTOCOL with the
// volume's files. The block protocol and the device path are installed before the volume
// protocol, in one call, so whoever watches for volumes finds all three.
//
// The PEI phase describes volumes in the HOB list: AddFvHob2 and AddFvHob3 add the firmware
// volume 2 and 3 HOBs of a volume extracted from a file of another volume.
//
//   sim::firmware::FirmwareVolumeDevice main(platform, {.Name = kMainFv, .MemoryMapped = true});
//   main.Files().AddFile(driverGuid, EFI_FV_FILETYPE_DRIVER, {sim::Pe32Section(bytes)});
//   main.Install();
//   auto path = main.FilePath(driverGuid);   // MemoryMapped(...)/Fv(kMainFv)/FvFile(driverGuid)
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/core/platform.h"
#include "sim/services/firmware_volume.h"
#include "uefi/pi_protocols.h"

namespace sim::firmware {

struct FirmwareVolumeOptions {
  EFI_GUID Name{};
  uint64_t Length = 0x1000;  // FvLength in the header (and bytes of memory behind the base)
  // The volume's device path starts with MemoryMapped(EfiMemoryMappedIO-style type 11, base,
  // base + length - 1) before its firmware volume node.
  bool MemoryMapped = false;
  EFI_HANDLE Parent = nullptr;  // FVB2 ParentHandle
  bool WithBlockProtocol = true;
  bool WithDevicePath = true;
};

class FirmwareVolumeDevice {
 public:
  FirmwareVolumeDevice(Platform& platform, FirmwareVolumeOptions options);
  ~FirmwareVolumeDevice();
  FirmwareVolumeDevice(const FirmwareVolumeDevice&) = delete;
  FirmwareVolumeDevice& operator=(const FirmwareVolumeDevice&) = delete;

  // The volume's files (add them before Install).
  FirmwareVolume& Files() { return *files_; }
  // Installs the device path, FVB2 and FV2 on a new handle and returns it.
  EFI_HANDLE Install();

  EFI_HANDLE Handle() const { return handle_; }
  uint64_t Base() const;
  uint64_t Length() const { return options_.Length; }
  const EFI_GUID& Name() const { return options_.Name; }
  const std::vector<uint8_t>& DevicePath() const { return devicePath_; }
  // The device path of a file of this volume: the volume's path, then FvFile(file).
  std::vector<uint8_t> FilePath(const EFI_GUID& file) const;

  struct Impl;

 private:
  Platform& platform_;
  FirmwareVolumeOptions options_;
  std::unique_ptr<FirmwareVolume> files_;
  std::unique_ptr<Impl> impl_;
  std::vector<uint8_t> devicePath_;
  EFI_HANDLE handle_ = nullptr;
};

// The firmware volume 2 HOB of `volume`, extracted from file `file` of volume `from`.
void AddFvHob2(HobListBuilder& hobs, const FirmwareVolumeDevice& volume, const EFI_GUID& from, const EFI_GUID& file);
// The firmware volume 3 HOB of `volume`; `extracted` says whether from/file are valid.
void AddFvHob3(HobListBuilder& hobs, const FirmwareVolumeDevice& volume, bool extracted, const EFI_GUID& from,
               const EFI_GUID& file, uint32_t authenticationStatus = 0);

}  // namespace sim::firmware
