// The FAT file-system driver: a driver-binding driver that mounts a FAT12/16/32 volume found
// through a handle's disk I/O (opened BY_DRIVER) and installs EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
// on that handle. Its file handles are EFI_FILE_PROTOCOL revision 2: Open with '\'-separated,
// case-insensitive paths and "."/"..", Read of files and of directories (one EFI_FILE_INFO per
// call), GetInfo (file info, file system info, volume label), Get/SetPosition, Close. The
// driver reads only: Write, SetInfo and Flush return EFI_WRITE_PROTECTED and Delete closes the
// handle with EFI_WARN_DELETE_FAILURE, as for a write-protected volume.
//
// A handle still open when the driver stops (media change, disconnect) stays valid memory;
// every call on it returns EFI_MEDIA_CHANGED until it is closed.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "sim/core/platform.h"
#include "sim/devices/storage/fat.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/driver_model.h"
#include "uefi/protocols/file_system.h"

namespace sim::storage {

class FatDriver {
 public:
  static constexpr UINT32 kVersion = 0x10;
  explicit FatDriver(Platform& platform);
  ~FatDriver();
  FatDriver(const FatDriver&) = delete;
  FatDriver& operator=(const FatDriver&) = delete;

  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return binding_.proto.DriverBindingHandle; }
  // The volume mounted on `controller`, or nullptr.
  FatVolume* VolumeOn(EFI_HANDLE controller);
  size_t OpenFileCount() const;

  struct Volume;
  struct File;

 private:
  struct Wrap {
    EFI_DRIVER_BINDING_PROTOCOL proto;
    FatDriver* self;
  };
  static FatDriver* From(EFI_DRIVER_BINDING_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL* Remaining);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL* Remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count,
                                EFI_HANDLE* Children);
  EFI_STATUS DoStart(EFI_HANDLE controller);
  EFI_STATUS DoStop(EFI_HANDLE controller);

  Platform& platform_;
  Wrap binding_{};
  std::map<EFI_HANDLE, std::unique_ptr<Volume>> volumes_;
  // Handles whose volume went away; freed when closed or with the driver.
  std::set<File*> orphans_;

  friend struct File;
};

}  // namespace sim::storage
