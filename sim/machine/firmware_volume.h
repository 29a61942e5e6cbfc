// EFI_FIRMWARE_VOLUME2_PROTOCOL over a described firmware volume: what the DXE core publishes
// for every volume it found, on a handle whose device path is FvVol(volume name).
//
// Files are read as FFS file images (their sections back to back, each with its common
// section header, 4-byte aligned); ReadSection hands out one leaf section's data. The volume is
// read-only: WriteFile and SetVolumeAttributes refuse.
//
//   FirmwareVolumeProducer fv(platform, machine.FirmwareVolumes()[0]);
//   fv.Install();  // a new handle with DevicePath and FirmwareVolume2
#pragma once

#include <vector>

#include "sim/core/platform.h"
#include "sim/loader/device_path_util.h"
#include "sim/machine/machine.h"

namespace sim::machine {

class FirmwareVolumeProducer {
 public:
  FirmwareVolumeProducer(Platform& platform, const FirmwareVolume& volume);
  FirmwareVolumeProducer(const FirmwareVolumeProducer&) = delete;
  FirmwareVolumeProducer& operator=(const FirmwareVolumeProducer&) = delete;

  // Installs the device path and the FV2 protocol on a new handle (as the model).
  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  const EFI_FIRMWARE_VOLUME2_PROTOCOL* Protocol() const { return &self_.Protocol; }

  // The bytes ReadFile returns for `file`: its sections, each with its header, 4-byte aligned.
  static std::vector<uint8_t> FileImage(const FirmwareFile& file);

 private:
  struct Self {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
    FirmwareVolumeProducer* Owner;
  };
  static FirmwareVolumeProducer& Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This);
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
  EFI_STATUS HandOut(const std::vector<uint8_t>& bytes, VOID** buffer, UINTN* size);

  Platform& platform_;
  const FirmwareVolume& volume_;
  Self self_;
  loader::DevicePathBytes path_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim::machine
