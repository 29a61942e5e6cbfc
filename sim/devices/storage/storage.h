// The storage models of one platform: the partition and FAT file-system drivers (installed as
// driver bindings when the model is made) and the disks added to the machine.
//
//   sim::Platform platform;
//   sim::storage::StorageModel storage(platform);
//   auto ahci = sim::storage::PciPath({{0x17, 0}});
//   EFI_HANDLE disk = storage.AddDisk(sim::storage::DiskImage::OpenFile(path),
//                                     {.device_path = sim::storage::SataDiskPath(ahci, 0)});
//   // disk, its partitions and their file systems are now connected
//
// Destroy the model before the platform: it stops its drivers, removes its handles and frees
// what they hand out. Should the platform be gone already, it only frees memory.
#pragma once

#include <memory>
#include <vector>

#include "sim/core/platform.h"
#include "sim/devices/storage/block_device.h"
#include "sim/devices/storage/device_paths.h"
#include "sim/devices/storage/disk_identity.h"
#include "sim/devices/storage/disk_image.h"
#include "sim/devices/storage/fat_driver.h"
#include "sim/devices/storage/partition_driver.h"

namespace sim::storage {

// Device paths of disks behind a controller whose path is `controller` (e.g. PciPath(...)).
PathBytes SataDiskPath(const PathBytes& controller, uint16_t hba_port,
                       uint16_t multiplier_port = SATA_HBA_DIRECT_CONNECT_FLAG, uint16_t lun = 0);
PathBytes NvmeNamespacePath(const PathBytes& controller, uint32_t namespace_id, uint64_t eui64);
// One USB node per hub level: {root port, port on the first hub, ...}.
PathBytes UsbDevicePath(const PathBytes& controller, const std::vector<uint8_t>& ports, uint8_t interface_number = 0);

class StorageModel {
 public:
  explicit StorageModel(Platform& platform);  // throws when the drivers cannot be installed
  ~StorageModel();
  StorageModel(const StorageModel&) = delete;
  StorageModel& operator=(const StorageModel&) = delete;

  struct DiskOptions {
    PathBytes device_path;  // required
    bool removable = false;
    uint32_t media_id = 1;
    bool read_only = false;
    // ConnectController(disk, NULL, NULL, TRUE) right away, so partitions and file systems
    // appear; leave false to let the firmware under test do the connecting.
    bool connect = true;
  };
  // Creates the disk's handle. Throws when the protocols cannot be installed (a device path
  // that another handle already has, for one).
  EFI_HANDLE AddDisk(std::shared_ptr<DiskImage> image, DiskOptions options);
  // A removable USB stick: AddDisk with removable media.
  EFI_HANDLE AddUsbStick(std::shared_ptr<DiskImage> image, const PathBytes& xhci, const std::vector<uint8_t>& ports,
                         bool connect = true);

  // What the bus driver above a disk publishes about it: IDENTIFY data of a SATA disk (disk
  // info of the AHCI kind unless another interface is given), the USB descriptors of a stick,
  // and an NVMe controller handle (with the controller's path) whose namespaces are disks below
  // it. Each is installed at once (throws when it cannot be) and removed with the model.
  DiskInfoModel& AddAtaIdentity(EFI_HANDLE disk, const std::string& serial, const std::string& model,
                                const EFI_GUID& interface = EFI_DISK_INFO_AHCI_INTERFACE_GUID);
  UsbIoModel& AddUsbIo(EFI_HANDLE disk, UsbIoModel::Descriptors descriptors);
  NvmeControllerModel& AddNvmeController(const PathBytes& controller, NvmeControllerModel::Options options = {});

  DiskDevice* Disk(EFI_HANDLE handle);
  const std::vector<std::unique_ptr<DiskDevice>>& Disks() const { return disks_; }
  PartitionDriver& Partitions() { return partitions_; }
  FatDriver& FileSystems() { return fat_; }

 private:
  Platform& platform_;
  PartitionDriver partitions_;
  FatDriver fat_;
  std::vector<std::unique_ptr<DiskDevice>> disks_;
  std::vector<std::unique_ptr<DiskInfoModel>> disk_infos_;
  std::vector<std::unique_ptr<UsbIoModel>> usb_ios_;
  std::vector<std::unique_ptr<NvmeControllerModel>> nvme_controllers_;
};

}  // namespace sim::storage
