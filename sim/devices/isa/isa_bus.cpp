/*
 * Binds ISA bridges and turns each bridge's configuration into child handles that carry
 * EFI_SIO_PROTOCOL. Supported probes the PCI class code; Start opens PCI I/O once, records a State
 * for the bridge and lets Produce add children, which a later Start may extend. Stop first removes
 * children and, in a separate call without children, releases the bridge. The SIO functions work
 * on each device's own register array and on a resource list built when the device is made.
 */
#include "sim/devices/isa/isa_bus.h"

#include <algorithm>
#include <cstring>

namespace sim::isa {
namespace {

// ACPI small resource items: I/O port range, IRQ, DMA channel, end tag.
void IoItem(std::vector<uint8_t>& r, uint16_t base, uint8_t length) {
  // The base is written twice, as lowest and highest address, which pins the range to one place.
  // IoItem(r, 0x3F0, 6) appends 47 01 F0 03 F0 03 01 06.
  r.insert(r.end(), {0x47, 0x01, static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8),
                     static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8), 1, length});
}
void IrqItem(std::vector<uint8_t>& r, unsigned irq) {
  // One bit per interrupt line, low byte first: IRQ 12 gives 0x1000, stored as 00 10. Lines above
  // 15 do not fit the mask and would leave it zero.
  const uint16_t mask = static_cast<uint16_t>(1u << irq);
  r.insert(r.end(), {0x22, static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8)});
}
void DmaItem(std::vector<uint8_t>& r, unsigned channel) {
  // One bit per channel in a single byte, so channel 2 becomes 0x04 and only channels 0 to 7 can
  // be expressed.
  r.insert(r.end(), {0x2A, static_cast<uint8_t>(1u << channel), 0});
}
// ACPI takes a zero checksum byte in the end tag as a valid checksum, so none is computed.
void EndItem(std::vector<uint8_t>& r) { r.insert(r.end(), {0x79, 0}); }

// An identifier without a branch here yields just the end tag, so the list is well formed and not
// empty for any hid.
std::vector<uint8_t> ResourcesOf(uint32_t hid) {
  std::vector<uint8_t> r;
  if (hid == PNP0303) {
    IoItem(r, 0x60, 1);
    IoItem(r, 0x64, 1);
    IrqItem(r, 1);
  } else if (hid == PNP0F03) {
    IrqItem(r, 12);
  } else if (hid == PNP0604 || hid == PNP0700) {
    IoItem(r, 0x3F0, 6);
    // A separate item because 0x3F0 with length 6 ends at 0x3F5, and port 0x3F6, which PCs use for
    // the IDE controller, must stay unclaimed.
    IoItem(r, 0x3F7, 1);
    IrqItem(r, 6);
    DmaItem(r, 2);
  }
  EndItem(r);
  return r;
}

// ConfigFor returns a reference, so the fallback for unconfigured bridges needs static lifetime.
const IsaConfig kDefaultConfig{};

}  // namespace

// ---- IsaDevice ---------------------------------------------------------------------------------

IsaDevice::IsaDevice(Platform& platform, const PathBytes& bridge_path, uint32_t hid, uint32_t uid,
                     std::vector<uint8_t> resources)
    : platform_(platform),
      path_(devices::AppendNode(bridge_path, devices::AcpiNode(hid, uid))),
      hid_(hid),
      uid_(uid),
      resources_(std::move(resources)) {
  wrap_.self = this;
  wrap_.proto.RegisterAccess = RegisterAccess;
  wrap_.proto.GetResources = GetResources;
  wrap_.proto.SetResources = SetResources;
  wrap_.proto.PossibleResources = PossibleResources;
  wrap_.proto.Modify = Modify;
  registers_[0x30] = 1;  // logical device active
}

EFI_STATUS EFIAPI IsaDevice::RegisterAccess(const EFI_SIO_PROTOCOL* This, BOOLEAN Write, BOOLEAN, UINT8 Register,
                                            UINT8* Value) {
  if (!Value) return EFI_INVALID_PARAMETER;
  IsaDevice* self = From(This);
  // Register is eight bits wide and the array has 256 entries, so no index check is needed.
  if (Write) self->registers_[Register] = *Value;
  else *Value = self->registers_[Register];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IsaDevice::GetResources(const EFI_SIO_PROTOCOL* This, ACPI_RESOURCE_HEADER_PTR* List) {
  if (!List) return EFI_INVALID_PARAMETER;
  IsaDevice* self = From(This);
  // The caller frees the list.
  ModelScope model(self->platform_);
  VOID* buf = nullptr;
  if (EFI_ERROR(self->platform_.BootServices()->AllocatePool(EfiBootServicesData, self->resources_.size(), &buf)))
    return EFI_OUT_OF_RESOURCES;
  std::memcpy(buf, self->resources_.data(), self->resources_.size());
  // The list pointer is set only after the copy, so a failed call leaves the caller's value alone.
  List->Byte = static_cast<UINT8*>(buf);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IsaDevice::SetResources(const EFI_SIO_PROTOCOL*, ACPI_RESOURCE_HEADER_PTR List) {
  // The legacy devices sit at fixed resources; only the ones they already have are accepted.
  return List.Byte ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI IsaDevice::PossibleResources(const EFI_SIO_PROTOCOL* This, ACPI_RESOURCE_HEADER_PTR* List) {
  // The resources are fixed, so the possible list equals the current one; it is a fresh allocation
  // that the caller frees as well.
  return GetResources(This, List);
}

EFI_STATUS EFIAPI IsaDevice::Modify(const EFI_SIO_PROTOCOL* This, const EFI_SIO_REGISTER_MODIFY* Command, UINTN Count) {
  if (!Command && Count) return EFI_INVALID_PARAMETER;
  IsaDevice* self = From(This);
  for (UINTN i = 0; i < Count; ++i) {
    uint8_t& r = self->registers_[Command[i].Register];
    // AND comes before OR, so bits can be cleared and set in one command: 0x01 with AndMask 0xFE
    // and OrMask 0x02 becomes 0x02. Commands run in order, and a later one sees what an earlier
    // one left in the same register.
    r = static_cast<uint8_t>((r & Command[i].AndMask) | Command[i].OrMask);
  }
  return EFI_SUCCESS;
}

// ---- IsaBusDriver ------------------------------------------------------------------------------

IsaBusDriver::IsaBusDriver(Platform& platform) : ModelDriver(platform, "ISA bus", kVersion) {}

IsaBusDriver::~IsaBusDriver() { DisconnectAll(); }

const IsaConfig& IsaBusDriver::ConfigFor(const PathBytes& bridge_path) const {
  auto it = configs_.find(bridge_path);
  return it == configs_.end() ? kDefaultConfig : it->second;
}

std::vector<IsaDevice*> IsaBusDriver::DevicesOf(EFI_HANDLE bridge) const {
  std::vector<IsaDevice*> out;
  auto it = states_.find(bridge);
  if (it != states_.end())
    for (const auto& d : it->second.Devices) out.push_back(d.get());
  return out;
}

IsaDevice* IsaBusDriver::DeviceOn(EFI_HANDLE handle, const IsaConfig** config) const {
  for (const auto& [bridge, s] : states_)
    for (const auto& d : s.Devices)
      if (d->handle_ == handle) {
        // Looked up at call time, so a Configure made after the bridge was started is visible
        // here. The out parameter is untouched when no device matches.
        if (config) *config = &ConfigFor(s.Path);
        return d.get();
      }
  return nullptr;
}

EFI_STATUS IsaBusDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  // The length of 12 is the 4-byte node header plus a 4-byte HID and a 4-byte UID; Start relies on
  // it when it reads at offsets 4 and 8.
  if (!devices::IsEndOrNull(remaining) &&
      (remaining->Type != ACPI_DEVICE_PATH || remaining->SubType != ACPI_DP || loader::NodeLength(remaining) != 12))
    return EFI_UNSUPPORTED;
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(st)) return st;
  st = Open(controller, EFI_PCI_IO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // When this driver already holds the bridge, success lets Start run again and add children that
  // are still missing.
  if (st == EFI_ALREADY_STARTED) return states_.count(controller) ? EFI_SUCCESS : st;
  if (EFI_ERROR(st)) return st;
  auto* pci = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
  UINT8 cls[2] = {};
  // Two bytes from configuration offset 0x0A: cls[0] is the subclass and cls[1] the base class.
  st = pci->Pci.Read(pci, EfiPciIoWidthUint8, 0x0A, 2, cls);
  Close(controller, EFI_PCI_IO_PROTOCOL_GUID, controller);
  if (EFI_ERROR(st) || cls[1] != PCI_CLASS_BRIDGE || cls[0] != PCI_CLASS_BRIDGE_ISA) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS IsaBusDriver::Produce(EFI_HANDLE bridge, State& state, uint32_t hid) {
  // Start may run repeatedly on one bridge, so a device that exists counts as success. The match
  // is on hid alone, which allows one device per identifier.
  for (const auto& d : state.Devices)
    if (d->hid_ == hid) return EFI_SUCCESS;
  auto d = std::make_unique<IsaDevice>(platform_, state.Path, hid, 0, ResourcesOf(hid));
  EFI_STATUS st = InstallPciChild(bridge, d->handle_, d->path_, EFI_SIO_PROTOCOL_GUID, &d->wrap_.proto);
  if (EFI_ERROR(st)) return st;
  // Stored only once installed; after a failure the unique_ptr frees the device. Moving the
  // pointer leaves the installed interface's address unchanged.
  state.Devices.push_back(std::move(d));
  return EFI_SUCCESS;
}

EFI_STATUS IsaBusDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  auto it = states_.find(controller);
  // Remembers whether this call bound the bridge, so that a failure undoes only its own work.
  const bool first = it == states_.end();
  if (first) {
    VOID* iface = nullptr;
    EFI_STATUS st = Open(controller, EFI_PCI_IO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(st)) return st;
    State s;
    s.PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
    s.Path = PathOf(controller);
    // The bridge forwards the legacy I/O ranges to the devices behind it.
    UINT64 supported = 0;
    // Enabling is limited to the supported bits because PCI I/O rejects a request containing
    // others. If the query fails, the mask stays zero.
    s.PciIo->Attributes(s.PciIo, EfiPciIoAttributeOperationSupported, 0, &supported);
    s.PciIo->Attributes(s.PciIo, EfiPciIoAttributeOperationEnable,
                        supported & (EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_ISA_IO |
                                     EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO),
                        nullptr);
    it = states_.emplace(controller, std::move(s)).first;
  }
  State& s = it->second;
  const IsaConfig& cfg = ConfigFor(s.Path);
  std::vector<uint32_t> present;
  if (cfg.Keyboard) present.push_back(PNP0303);
  if (cfg.Mouse) present.push_back(PNP0F03);
  if (cfg.Floppy != FloppyKind::None) present.push_back(cfg.FloppyHid);

  EFI_STATUS st = EFI_SUCCESS;
  // An end node matches neither branch: the bridge stays bound without new children and the result
  // is success.
  if (!remaining) {
    for (uint32_t hid : present)
      if (EFI_ERROR(st = Produce(controller, s, hid))) break;
  } else if (remaining->Type != END_DEVICE_PATH_TYPE) {
    UINT32 hid = 0, uid = 0;
    // Device path nodes may be unaligned, hence the copies. Children are made with UID 0, so
    // another UID cannot match.
    std::memcpy(&hid, reinterpret_cast<uint8_t*>(remaining) + 4, 4);
    std::memcpy(&uid, reinterpret_cast<uint8_t*>(remaining) + 8, 4);
    st = (uid == 0 && std::find(present.begin(), present.end(), hid) != present.end()) ? Produce(controller, s, hid)
                                                                                       : EFI_NOT_FOUND;
  }
  // A bridge that got some children before the error stays bound, since those children still
  // depend on its State.
  if (EFI_ERROR(st) && first && s.Devices.empty()) {
    Close(controller, EFI_PCI_IO_PROTOCOL_GUID, controller);
    states_.erase(it);
  }
  return st;
}

EFI_STATUS IsaBusDriver::Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) {
  auto it = states_.find(controller);
  // A controller this driver no longer holds has nothing left to stop.
  if (it == states_.end()) return count ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  State& s = it->second;
  if (count == 0) {
    // Children must be stopped first; they were produced on the PCI I/O that is closed below.
    if (!s.Devices.empty()) return EFI_DEVICE_ERROR;
    Close(controller, EFI_PCI_IO_PROTOCOL_GUID, controller);
    states_.erase(it);
    return EFI_SUCCESS;
  }
  EFI_STATUS result = EFI_SUCCESS;
  // One failure does not end the loop. If the second of three children cannot be removed, the
  // first and third still go and the result is EFI_DEVICE_ERROR.
  for (UINTN i = 0; i < count; ++i) {
    auto d = std::find_if(s.Devices.begin(), s.Devices.end(), [&](const auto& x) { return x->handle_ == children[i]; });
    if (d == s.Devices.end()) {
      result = EFI_DEVICE_ERROR;
      continue;
    }
    // The interface and path belong to the device object, so it is erased only after they are
    // withdrawn.
    if (EFI_ERROR(RemovePciChild(controller, (*d)->handle_, (*d)->path_, EFI_SIO_PROTOCOL_GUID, &(*d)->wrap_.proto))) {
      result = EFI_DEVICE_ERROR;
      continue;
    }
    s.Devices.erase(d);
  }
  return result;
}

}  // namespace sim::isa
