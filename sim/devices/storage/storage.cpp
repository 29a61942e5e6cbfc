#include "sim/devices/storage/storage.h"

#include <stdexcept>

namespace sim::storage {

PathBytes SataDiskPath(const PathBytes& controller, uint16_t hba_port, uint16_t multiplier_port, uint16_t lun) {
  return Append(controller, SataNode(hba_port, multiplier_port, lun));
}

PathBytes NvmeNamespacePath(const PathBytes& controller, uint32_t namespace_id, uint64_t eui64) {
  return Append(controller, NvmeNode(namespace_id, eui64));
}

PathBytes UsbDevicePath(const PathBytes& controller, const std::vector<uint8_t>& ports, uint8_t interface_number) {
  PathBytes path = controller;
  // Ports are appended in order, so {2, 3} gives the controller path, a node for port 2, then one
  // for port 3. Each node carries the same interface number, and an empty list returns the
  // controller path itself.
  for (uint8_t port : ports) path = Append(path, UsbNode(port, interface_number));
  return path;
}

StorageModel::StorageModel(Platform& platform) : platform_(platform), partitions_(platform), fat_(platform) {
  if (EFI_ERROR(partitions_.Install()) || EFI_ERROR(fat_.Install()))
    throw std::runtime_error("cannot install the storage driver bindings");
}

StorageModel::~StorageModel() {
  if (Platform::Current() != &platform_ || !platform_.BootServicesActive()) return;
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  disk_infos_.clear();
  usb_ios_.clear();
  nvme_controllers_.clear();
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) {
    if (!(*it)->Handle()) continue;
    bs->DisconnectController((*it)->Handle(), nullptr, nullptr);
    (*it)->Uninstall();
  }
  // Either driver may also manage disks of another storage model in this platform (or its
  // partitions): take both off every controller they still manage before their bindings go, so
  // that nothing published by a freed driver stays behind. The file system driver first, as it
  // sits on the partitions.
  for (EFI_HANDLE driver : {fat_.Handle(), partitions_.Handle()}) {
    if (!driver) continue;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (EFI_ERROR(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) continue;
    for (UINTN i = 0; i < count; ++i) bs->DisconnectController(handles[i], driver, nullptr);
    bs->FreePool(handles);
  }
  fat_.Uninstall();
  partitions_.Uninstall();
}

EFI_HANDLE StorageModel::AddDisk(std::shared_ptr<DiskImage> image, DiskOptions options) {
  DiskDevice::Options o;
  o.device_path = std::move(options.device_path);
  o.removable = options.removable;
  o.media_id = options.media_id;
  o.read_only = options.read_only;
  auto disk = std::make_unique<DiskDevice>(platform_, std::move(image), std::move(o));
  EFI_STATUS st = disk->Install();
  if (EFI_ERROR(st)) throw std::runtime_error("cannot install the disk's protocols: " + DevicePathText(disk->DevicePath()));
  // Read before the move below, which leaves `disk` null.
  EFI_HANDLE h = disk->Handle();
  disks_.push_back(std::move(disk));
  if (options.connect) {
    ModelScope model(platform_);
    // TRUE makes the connection recursive, so it continues to the child handles that drivers
    // create. The status is not checked: a disk that no driver accepts still counts as added.
    platform_.BootServices()->ConnectController(h, nullptr, nullptr, TRUE);
  }
  return h;
}

EFI_HANDLE StorageModel::AddUsbStick(std::shared_ptr<DiskImage> image, const PathBytes& xhci,
                                     const std::vector<uint8_t>& ports, bool connect) {
  return AddDisk(std::move(image), {.device_path = UsbDevicePath(xhci, ports), .removable = true, .connect = connect});
}

DiskInfoModel& StorageModel::AddAtaIdentity(EFI_HANDLE disk, const std::string& serial, const std::string& model,
                                            const EFI_GUID& interface) {
  auto info = std::make_unique<DiskInfoModel>(platform_, disk, interface, AtaIdentifyData(serial, model));
  if (EFI_ERROR(info->Install())) throw std::runtime_error("cannot install disk info");
  disk_infos_.push_back(std::move(info));
  return *disk_infos_.back();
}

UsbIoModel& StorageModel::AddUsbIo(EFI_HANDLE disk, UsbIoModel::Descriptors descriptors) {
  auto usb = std::make_unique<UsbIoModel>(platform_, disk, std::move(descriptors));
  if (EFI_ERROR(usb->Install())) throw std::runtime_error("cannot install USB I/O");
  usb_ios_.push_back(std::move(usb));
  return *usb_ios_.back();
}

NvmeControllerModel& StorageModel::AddNvmeController(const PathBytes& controller, NvmeControllerModel::Options options) {
  auto nvme = std::make_unique<NvmeControllerModel>(platform_, controller, std::move(options));
  if (EFI_ERROR(nvme->Install()))
    throw std::runtime_error("cannot install the NVMe controller: " + DevicePathText(controller));
  nvme_controllers_.push_back(std::move(nvme));
  return *nvme_controllers_.back();
}

DiskDevice* StorageModel::Disk(EFI_HANDLE handle) {
  // Compares whole-disk handles only, so a partition's handle yields nullptr.
  for (auto& d : disks_)
    if (d->Handle() == handle) return d.get();
  return nullptr;
}

}  // namespace sim::storage
