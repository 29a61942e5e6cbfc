/*
 * Turns a test's list of PCI functions into a running simulated machine in two steps. The Add
 * calls just collect function descriptions, controller models and their setups; Start then builds
 * the PCI model from them, connects it and installs the USB stack, so handles, PCI I/O interfaces
 * and records can be looked up from then on. A controller's index is its place in the order of
 * adding, shared by the model list and the list of positions. Clear goes back to the lone host
 * bridge for another round.
 */
#include "tests/usb/usb_fixture.h"

#include "common/image_context.h"

namespace usb_test {

// Tests address these capabilities by their place in the list (0 legacy support, 1 USB 2, 2 USB
// 3.0, 3 debug), so the order must stay.
XhciConfig ExampleXhci() {
  XhciConfig c;
  c.MaxSlots = 64;
  c.SetContextSize64(true);
  c.SetMaxScratchpads(8);
  c.PageSize = 1;
  c.Caps = {sim::usb::XhciLegacySupport(), sim::usb::XhciSupportedProtocol(2, 0, 1, 4),
            sim::usb::XhciSupportedProtocol(3, 0, 5, 4), sim::usb::XhciDebugCapability()};
  return c;
}

XhciConfig SmallXhci(uint8_t slots, uint32_t scratchpads) {
  XhciConfig c;
  c.MaxSlots = slots;
  c.SetMaxScratchpads(scratchpads);
  c.Caps = {sim::usb::XhciLegacySupport()};
  return c;
}

UsbPrepTest::UsbPrepTest() {
  {
    sim::ModelScope scope(platform);
    loadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loadedImage_.SystemTable = platform.SystemTable();
    // The handle starts null, so this call creates it; UtilityLayerInit below needs the finished
    // handle.
    platform.BootServices()->InstallProtocolInterface(&image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                      &loadedImage_);
  }
  UtilityLayerInit(image, platform.SystemTable());
  ResetUsbPrepState();
  root_.Uid = 0;
  root_.Name = "root";
  sim::machine::PciFunction host;
  host.Device = 0;
  host.VendorId = 0x8086;
  host.DeviceId = 0x0100;
  host.ClassCode = 0x060000;
  root_.Functions.push_back(host);
}

UsbPrepTest::~UsbPrepTest() {
  // The stack and the bus go while the controller models the bus was set up with still exist.
  if (stack) stack->Uninstall(platform);
  pci.reset();
  ResetUsbPrepState();
  UtilityLayerInit(nullptr, nullptr);
}

void UsbPrepTest::Clear() {
  if (stack) stack->Uninstall(platform);
  stack.reset();
  pci.reset();
  setup_.clear();
  xhciAt_.clear();
  ehciAt_.clear();
  behindPort_.clear();
  xhcis.clear();
  ehcis.clear();
  root_.Functions.resize(1);  // the host bridge
  ResetUsbPrepState();
}

XhciController& UsbPrepTest::AddXhci(uint8_t device, XhciConfig config, uint8_t function, bool behindPort) {
  xhcis.push_back(std::make_unique<XhciController>(std::move(config)));
  // The size is taken after the push, so the first controller gets 0xA001, the second 0xA002.
  const uint16_t id = static_cast<uint16_t>(0xA000 + xhcis.size());
  sim::machine::PciFunction f = XhciController::Function(device, function, 0x8086, id);
  if (behindPort) {
    behindPort_.push_back(f);
    // The path names the root port first; it must match the port that Start adds at device 0x1C.
    setup_.push_back(xhcis.back()->Setup(0, {{0x1C, 0}, {device, function}}));
  } else {
    root_.Functions.push_back(f);
    setup_.push_back(xhcis.back()->Setup(0, {{device, function}}));
  }
  xhciAt_.push_back({device, function, behindPort});
  return *xhcis.back();
}

EhciController& UsbPrepTest::AddEhci(uint8_t device, EhciConfig config, uint8_t function) {
  ehcis.push_back(std::make_unique<EhciController>(config));
  const uint16_t id = static_cast<uint16_t>(0xE000 + ehcis.size());
  root_.Functions.push_back(EhciController::Function(device, function, 0x8086, id));
  setup_.push_back(ehcis.back()->Setup(0, {{device, function}}));
  ehciAt_.push_back({device, function, false});
  return *ehcis.back();
}

void UsbPrepTest::AddOther(uint8_t device, uint32_t classCode) {
  sim::machine::PciFunction f;
  f.Device = device;
  f.VendorId = 0x1AF4;
  f.DeviceId = 0x1000;
  f.ClassCode = classCode;
  root_.Functions.push_back(f);
}

void UsbPrepTest::Start(UsbStackConfig stackConfig) {
  // Works on a copy, so the root port is not left in root_ for a later Start.
  sim::machine::PciRootBridge root = root_;
  if (!behindPort_.empty()) {
    sim::machine::PciFunction port;
    port.Device = 0x1C;
    port.VendorId = 0x8086;
    port.DeviceId = 0x0500;
    port.ClassCode = 0x060400;
    port.SecondaryBus = 1;
    port.Children = behindPort_;
    root.Functions.push_back(port);
  }
  pci = std::make_unique<sim::pci::PciModel>(platform, std::vector<sim::machine::PciRootBridge>{root}, setup_);
  pci->Install();
  {
    sim::ModelScope scope(platform);
    ASSERT_EQ(platform.BootServices()->ConnectController(pci->RootBridges()[0]->Handle(), nullptr, nullptr, TRUE),
              EFI_SUCCESS);
  }
  if (stack) stack->Uninstall(platform);
  stack = std::make_shared<UsbStackModel>(stackConfig);
  stack->Install(platform);
}

EFI_HANDLE UsbPrepTest::XhciHandle(size_t index) const {
  const Placed& p = xhciAt_.at(index);
  if (p.BehindPort) return pci->HandleOf(0, {{0x1C, 0}, {p.Device, p.Function}});
  return pci->HandleOf(0, {{p.Device, p.Function}});
}

EFI_HANDLE UsbPrepTest::EhciHandle(size_t index) const {
  const Placed& p = ehciAt_.at(index);
  return pci->HandleOf(0, {{p.Device, p.Function}});
}

// Returns the handle's own interface, not a copy, so a test can replace its function pointers
// before the preparation runs.
EFI_PCI_IO_PROTOCOL* UsbPrepTest::PciIoOf(EFI_HANDLE handle) {
  sim::ModelScope scope(platform);
  void* iface = nullptr;
  platform.BootServices()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &iface);
  return static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
}

const UINT8* UsbPrepTest::XhciRecord(size_t i) const {
  const uint8_t* area = stack->XhciArea();
  // The area opens with a table of 8-byte record pointers, so entry i lies at byte 8 * i.
  return area == nullptr ? nullptr : UsbPointerField(area, 8 * i);
}

const UINT8* UsbPrepTest::EhciRecord(size_t i) const {
  const uint8_t* area = stack->EhciArea();
  return area == nullptr ? nullptr : UsbPointerField(area, 8 * i);
}

bool UsbPrepTest::HasProtocol(EFI_HANDLE handle, const EFI_GUID& guid) {
  for (const EFI_GUID& g : platform.ProtocolsOn(handle))
    if (g == guid) return true;
  return false;
}

uint64_t UsbPrepTest::PoolSize(const void* p) {
  const auto* a = platform.Memory().FindPool(p);
  return a == nullptr ? 0 : a->size;
}

// Accepts a pointer into the middle of an allocation; EfiMaxMemoryType, no real type, means that
// none contains it.
EFI_MEMORY_TYPE UsbPrepTest::TypeOf(const void* p) {
  for (const auto& a : platform.Memory().Live())
    if (reinterpret_cast<uint64_t>(p) >= a.address && reinterpret_cast<uint64_t>(p) < a.address + a.size) return a.type;
  return EfiMaxMemoryType;
}

}  // namespace usb_test
