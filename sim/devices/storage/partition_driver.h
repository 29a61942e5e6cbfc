// The partition driver: a driver-binding driver that finds the GPT (preferred) or MBR of a
// disk and produces one child handle per partition. A child carries block I/O (offsets
// translated into the parent, LogicalPartition TRUE), block I/O 2, disk I/O, its device path
// (the parent's path plus a hard-drive media node) and, for an EFI system partition, the
// EFI_PART_TYPE_EFI_SYSTEM_PART_GUID tag. The parent's block I/O and disk I/O are opened
// BY_DRIVER, and each child opens the parent's block I/O BY_CHILD_CONTROLLER.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "sim/core/platform.h"
#include "sim/devices/storage/block_device.h"
#include "uefi/protocols/driver_model.h"

namespace sim::storage {

class PartitionDevice : public BlockDevice {
 public:
  struct Geometry {
    uint32_t number = 0;
    uint64_t start_lba = 0;
    uint64_t block_count = 0;
    bool efi_system = false;
  };
  PartitionDevice(Platform& platform, EFI_BLOCK_IO_PROTOCOL* parent, const PathBytes& parent_path,
                  const Geometry& geometry, const HardDriveNodeFields& node);
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  const Geometry& Partition() const { return geometry_; }

 protected:
  EFI_STATUS Transfer(bool write, EFI_LBA lba, UINTN bytes, VOID* buffer) override;
  EFI_STATUS Flush() override;

 private:
  EFI_BLOCK_IO_PROTOCOL* parent_;
  Geometry geometry_;
};

class PartitionDriver {
 public:
  static constexpr UINT32 kVersion = 0x10;
  explicit PartitionDriver(Platform& platform);
  ~PartitionDriver();
  PartitionDriver(const PartitionDriver&) = delete;
  PartitionDriver& operator=(const PartitionDriver&) = delete;

  // Installs the driver binding on a new handle.
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return binding_.proto.DriverBindingHandle; }
  // The children this driver made for `controller`, in partition table order.
  std::vector<const PartitionDevice*> ChildrenOf(EFI_HANDLE controller) const;

 private:
  struct Wrap {
    EFI_DRIVER_BINDING_PROTOCOL proto;
    PartitionDriver* self;
  };
  static PartitionDriver* From(EFI_DRIVER_BINDING_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL* Remaining);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL* Remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count,
                                EFI_HANDLE* Children);
  EFI_STATUS DoStart(EFI_HANDLE controller);
  EFI_STATUS DoStop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children);
  void CloseParent(EFI_HANDLE controller);

  Platform& platform_;
  Wrap binding_{};
  std::map<EFI_HANDLE, std::vector<std::unique_ptr<PartitionDevice>>> children_;
};

}  // namespace sim::storage
