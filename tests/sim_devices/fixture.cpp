/*
 * Builds the PCI topology the device tests run on and implements the lookups they use to inspect
 * results. The lookups go through the platform's boot services and variable store, so they see
 * what firmware code would see. They stack: handles are filtered by protocol, their device paths
 * copied, and the copies turned into text for comparison. A missing path or variable gives an
 * empty result or false, not a test failure.
 */
#include "fixture.h"

#include "sim/devices/console/console_variables.h"

namespace sim::devtest {

machine::PciFunction Fn(uint8_t dev, uint8_t fn, uint32_t class_code, uint64_t attributes, uint16_t device_id) {
  machine::PciFunction f;
  f.Device = dev;
  f.Function = fn;
  f.VendorId = 0xFACE;
  f.DeviceId = device_id;
  // Base class, subclass and programming interface, from high byte to low: 0x060400 is class 06,
  // subclass 04, interface 00.
  f.ClassCode = class_code;
  f.SubsystemVendorId = 0xFACE;
  f.SubsystemId = 0x0001;
  f.Attributes = attributes;
  return f;
}

std::vector<machine::PciRootBridge> DesktopTopology() {
  constexpr uint64_t onboard = EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
  machine::PciRootBridge r0;
  r0.Uid = 0;
  r0.BusBase = 0;
  // The bus ranges of the two root bridges must not overlap; the second starts at 0x80.
  r0.BusLimit = 0x7F;
  r0.Functions.push_back(Fn(0x00, 0, 0x060000, onboard));
  r0.Functions.push_back(Fn(0x02, 0, 0x030000, onboard | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_IO));
  r0.Functions.push_back(Fn(0x14, 0, 0x0C0330, onboard));
  r0.Functions.push_back(Fn(0x19, 0, 0x020000, onboard));
  machine::PciFunction bridge = Fn(0x1C, 0, 0x060400, onboard);
  bridge.Children.push_back(Fn(0x00, 0, 0x020000, EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE));
  bridge.Children.push_back(Fn(0x00, 1, 0x030000));
  // Copies the bridge, so its children have to be added before this.
  r0.Functions.push_back(bridge);
  r0.Functions.push_back(Fn(0x1F, 0, 0x060100, onboard | EFI_PCI_IO_ATTRIBUTE_ISA_IO | EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO));
  r0.Functions.push_back(Fn(0x1F, 3, 0x040300, onboard));
  machine::PciRootBridge r1;
  r1.Uid = 1;
  r1.BusBase = 0x80;
  r1.BusLimit = 0xFF;
  r1.Functions.push_back(Fn(0x00, 0, 0x020000));
  return {r0, r1};
}

std::vector<EFI_HANDLE> DevicesTest::HandlesWith(const EFI_GUID& guid) {
  std::vector<EFI_HANDLE> out;
  for (EFI_HANDLE h : platform.Handles())
    if (Has(h, guid)) out.push_back(h);
  return out;
}

PathBytes DevicesTest::PathOf(EFI_HANDLE h) {
  VOID* p = nullptr;
  if (bs->HandleProtocol(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &p) != EFI_SUCCESS) return {};
  return loader::CopyDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p));
}

std::vector<std::string> DevicesTest::TextsWith(const EFI_GUID& guid) {
  std::vector<std::string> out;
  for (EFI_HANDLE h : HandlesWith(guid)) out.push_back(TextOf(h));
  return out;
}

bool DevicesTest::Var(const char16_t* name, std::vector<uint8_t>& data, UINT32* attributes) {
  const Variable* v = platform.Variables().Find(name, EFI_GLOBAL_VARIABLE);
  if (!v) return false;
  data = v->data;
  if (attributes) *attributes = v->attributes;
  return true;
}

std::vector<std::string> DevicesTest::Instances(const char16_t* name) {
  std::vector<uint8_t> data;
  std::vector<std::string> out;
  // An absent variable gives an empty list.
  if (!Var(name, data)) return out;
  for (const PathBytes& p : console::SplitInstances(data)) out.push_back(Text(p));
  return out;
}

EFI_HANDLE DevicesTest::Locate(const PathBytes& path, const EFI_GUID& guid, PathBytes* remaining) {
  // LocateDevicePath advances the pointer it is given. The walk runs over a local copy, so what
  // remains must be copied out before returning.
  PathBytes copy = path;
  auto* walk = loader::AsDevicePath(copy);
  EFI_HANDLE h = nullptr;
  if (bs->LocateDevicePath(&guid, &walk, &h) != EFI_SUCCESS) return nullptr;
  if (remaining) *remaining = loader::CopyDevicePath(walk);
  return h;
}

}  // namespace sim::devtest
