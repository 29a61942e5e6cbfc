#include "sim/services/vendor/raid_controllers.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "sim/devices/pci/model_driver.h"
#include "sim/loader/device_path_util.h"
#include "uefi/protocols/pci.h"

namespace sim::vendor {

namespace {

std::string Text(const devices::PathBytes& path) {
  return path.empty() ? "?" : sim::DevicePathText(path);
}

// True when `controller` carries PCI I/O and its class code is that of a RAID controller.
bool IsRaidController(EFI_BOOT_SERVICES* bs, EFI_HANDLE controller) {
  EFI_PCI_IO_PROTOCOL* pci = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(controller, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pci))) || !pci)
    return false;
  UINT32 word = 0;
  if (EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint32, 8, 1, &word))) return false;
  // The dword at configuration offset 8 has the revision in its low byte and the class code above
  // it: 0x01040005 >> 8 is 0x010400, whatever the revision.
  return (word >> 8) == kRaidClassCode;
}

}  // namespace

machine::PciFunction RaidControllerFunction(uint8_t device, uint8_t function, std::string name) {
  machine::PciFunction f;
  f.Device = device;
  f.Function = function;
  f.VendorId = 0xFACE;
  f.DeviceId = 0x0A00;
  // The class code is what both drivers test; the vendor and device IDs play no part in their
  // choice.
  f.ClassCode = kRaidClassCode;
  f.SubsystemVendorId = 0xFACE;
  f.SubsystemId = 0x0001;
  f.Name = std::move(name);
  return f;
}

class RaidBlockingDriver : public devices::ModelDriver {
 public:
  RaidBlockingDriver(Platform& platform, RaidBoot& record)
      : ModelDriver(platform, "RAID blocking driver", 0xFFFFFF00), record_(record) {}
  // Done here because this class's Stop override and its sets are gone by the time the base
  // destructor runs.
  ~RaidBlockingDriver() override {
    if (PlatformAlive() && platform_.BootServicesActive()) DisconnectAll();
  }

 protected:
  // Besides answering the query, this is where a lost open is noticed. A new controller gives
  // EFI_SUCCESS, a held one EFI_ALREADY_STARTED, and one whose open has vanished moves from held_
  // to released_ and is refused from then on. A loss is therefore recorded at the next Supported
  // call, not when it happens.
  EFI_STATUS Supported(EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) override {
    if (!IsRaidController(Bs(), c)) return EFI_UNSUPPORTED;
    if (held_.count(c)) {
      if (!StillHeld(c)) {
        held_.erase(c);
        released_.insert(c);
        record_.Released.push_back(Text(PathOf(c)));
      }
      return EFI_ALREADY_STARTED;
    }
    return released_.count(c) ? EFI_ALREADY_STARTED : EFI_SUCCESS;
  }
  EFI_STATUS Start(EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) override {
    VOID* iface = nullptr;
    // A BY_DRIVER open excludes other agents' BY_DRIVER opens of the same protocol, so
    // RaidDriver::Supported fails for as long as this one lasts.
    EFI_STATUS st = Open(c, EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(st)) return st;
    held_.insert(c);
    record_.Blocked.push_back(Text(PathOf(c)));
    return EFI_SUCCESS;
  }
  EFI_STATUS Stop(EFI_HANDLE c, UINTN, EFI_HANDLE*) override {
    // A regular Stop does not add the controller to released_, so a later connect may block it
    // again.
    held_.erase(c);
    return Close(c, EFI_DEVICE_PATH_PROTOCOL_GUID, c);
  }

 private:
  // Asks the firmware instead of trusting held_, since another party can close the open without
  // Stop being called. A failed query counts as not held.
  bool StillHeld(EFI_HANDLE c) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
    UINTN n = 0;
    if (EFI_ERROR(Bs()->OpenProtocolInformation(c, &EFI_DEVICE_PATH_PROTOCOL_GUID, &info, &n))) return false;
    bool held = false;
    for (UINTN i = 0; i < n; ++i)
      if (info[i].AgentHandle == Handle() && (info[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) held = true;
    // OpenProtocolInformation allocates the list from pool and leaves freeing it to the caller.
    Bs()->FreePool(info);
    return held;
  }

  RaidBoot& record_;
  std::set<EFI_HANDLE> held_;
  // Grows for the life of the driver object; a new boot gets a new object and so starts empty.
  std::set<EFI_HANDLE> released_;
};

class RaidDriver : public devices::ModelDriver {
 public:
  RaidDriver(Platform& platform, const RaidConfig& config, RaidBoot& record)
      : ModelDriver(platform, "RAID driver", 0x10), config_(config), record_(record) {}
  ~RaidDriver() override {
    if (PlatformAlive() && platform_.BootServicesActive()) DisconnectAll();
  }

  // Grouped by controller in handle order, which need not be the order in which the disks were
  // produced.
  std::vector<EFI_HANDLE> Volumes() const {
    std::vector<EFI_HANDLE> out;
    for (const auto& [c, disks] : disks_)
      for (const auto& d : disks) out.push_back(d->Handle());
    return out;
  }

 protected:
  EFI_STATUS Supported(EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) override {
    if (!IsRaidController(Bs(), c)) return EFI_UNSUPPORTED;
    VOID* iface = nullptr;
    // A trial open, closed again at once so that Start can repeat it. It fails while the blocking
    // driver holds the path, and also when this driver is already started on the controller.
    EFI_STATUS st = Open(c, EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(st)) return st;
    Close(c, EFI_DEVICE_PATH_PROTOCOL_GUID, c);
    return EFI_SUCCESS;
  }
  EFI_STATUS Start(EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) override {
    VOID* iface = nullptr;
    EFI_STATUS st = Open(c, EFI_PCI_IO_PROTOCOL_GUID, &iface, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(st)) return st;
    st = Open(c, EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(st)) {
      // Undoes the first open, so a failed Start leaves the controller as it was.
      Close(c, EFI_PCI_IO_PROTOCOL_GUID, c);
      return st;
    }
    const devices::PathBytes path = PathOf(c);
    record_.Started.push_back(Text(path));
    for (const RaidVolume& v : config_.Volumes) {
      // A volume belongs here only if the path built from its root and controller equals this
      // controller's path byte for byte.
      if (pci::PciDevicePath(v.RootUid, v.Controller) != path || !v.Image) continue;
      auto disk = std::make_unique<storage::DiskDevice>(
          platform_, v.Image, storage::DiskDevice::Options{.device_path = storage::SataDiskPath(path, v.Port)});
      // A disk that cannot be installed is dropped, and Start still succeeds, even with no disk at
      // all.
      if (EFI_ERROR(disk->Install())) continue;
      // Records the disk as a child of the controller, which is how DisconnectController finds the
      // children to hand to Stop.
      Open(c, EFI_PCI_IO_PROTOCOL_GUID, &iface, disk->Handle(), EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      record_.Volumes.push_back(Text(disk->DevicePath()));
      disks_[c].push_back(std::move(disk));
    }
    return EFI_SUCCESS;
  }
  // DisconnectController first passes the children to be destroyed, then calls again with a count
  // of 0 to release the controller itself.
  EFI_STATUS Stop(EFI_HANDLE c, UINTN count, EFI_HANDLE* children) override {
    if (count == 0) {
      Close(c, EFI_DEVICE_PATH_PROTOCOL_GUID, c);
      Close(c, EFI_PCI_IO_PROTOCOL_GUID, c);
      disks_.erase(c);
      return EFI_SUCCESS;
    }
    EFI_STATUS result = EFI_SUCCESS;
    auto& disks = disks_[c];
    for (UINTN i = 0; i < count; ++i) {
      auto it = std::find_if(disks.begin(), disks.end(), [&](const auto& d) { return d->Handle() == children[i]; });
      if (it == disks.end()) continue;
      Close(c, EFI_PCI_IO_PROTOCOL_GUID, children[i]);
      if (EFI_ERROR((*it)->Uninstall())) {
        VOID* iface = nullptr;
        // The disk could not be removed, so its child link is restored and it stays in disks_. The
        // remaining children are still handled: if the first of two fails, the second goes and the
        // result is EFI_DEVICE_ERROR.
        Open(c, EFI_PCI_IO_PROTOCOL_GUID, &iface, children[i], EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        result = EFI_DEVICE_ERROR;
        continue;
      }
      disks.erase(it);
    }
    return result;
  }

 private:
  // A reference, so the configuration must outlive the driver and a change to it shows at the next
  // Start.
  const RaidConfig& config_;
  RaidBoot& record_;
  std::map<EFI_HANDLE, std::vector<std::unique_ptr<storage::DiskDevice>>> disks_;
};

RaidModels::RaidModels(Platform& platform, const RaidConfig& config) {
  if (config.FileSystemDrivers) file_systems_ = std::make_unique<storage::StorageModel>(platform);
  if (config.Block) {
    blocker_ = std::make_unique<RaidBlockingDriver>(platform, record_);
    if (EFI_ERROR(blocker_->Install())) throw std::runtime_error("cannot install the RAID blocking driver");
  }
  raid_ = std::make_unique<RaidDriver>(platform, config, record_);
  // When this throws, the destructor does not run, but the members already built are destroyed in
  // reverse order of declaration, the same order the destructor uses.
  if (EFI_ERROR(raid_->Install())) throw std::runtime_error("cannot install the RAID driver");
}

RaidModels::~RaidModels() {
  // The RAID driver's disks go before the file-system drivers above them.
  raid_.reset();
  blocker_.reset();
  file_systems_.reset();
}

std::vector<EFI_HANDLE> RaidModels::VolumeHandles() const { return raid_->Volumes(); }
EFI_HANDLE RaidModels::BlockingDriverHandle() const { return blocker_ ? blocker_->Handle() : nullptr; }
EFI_HANDLE RaidModels::RaidDriverHandle() const { return raid_->Handle(); }

RaidControllers::RaidControllers(RaidConfig config) : config_(std::move(config)) {}
RaidControllers::~RaidControllers() = default;

void RaidControllers::Install(Platform& platform) {
  // Any earlier drivers go before new ones are installed; their record is not saved on this path.
  current_.reset();
  if (config_.BlockingStatus) {
    ModelScope model(platform);
    UINT8 value = *config_.BlockingStatus;
    platform.RuntimeServices()->SetVariable(u"RaidDriverBlockingStatus", &kRaidDriverBlockingStatusGuid,
                                            kRaidBlockingStatusAttributes, 1, &value);
  }
  current_ = std::make_unique<RaidModels>(platform, config_);
}

void RaidControllers::Uninstall(Platform&) {
  if (!current_) return;
  // Copied before the reset, which destroys the record's owner; a boot appears in boots_ only from
  // here on.
  boots_.push_back(current_->Record());
  current_.reset();
}

}  // namespace sim::vendor
