// A machine for the USB host controller preparation: a PCI bus built by the PCI model from the
// test's functions (xHCI and EHCI controller models, bridges, other devices), connected as the
// early root bridge step leaves it, the USB stack component, and the boot manager's image handle
// with the utility layer set up.
//
//   UsbPrepTest t;
//   auto& xhci = t.AddXhci(0x14, cfg);
//   t.Start({.Flags = ...});
//   PrepareUsbHostControllers();
//   const UINT8* record = t.XhciRecord(0);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bootmgr/usb/usb_prep.h"
#include "bootmgr/usb/usb_stack_layout.h"
#include "sim/core/platform.h"
#include "sim/devices/pci/pci_model.h"
#include "sim/devices/usb/ehci_controller.h"
#include "sim/devices/usb/usb_stack.h"
#include "sim/devices/usb/xhci_controller.h"
#include "uefi/protocols/loaded_image.h"

namespace usb_test {

using sim::usb::EhciConfig;
using sim::usb::EhciController;
using sim::usb::UsbStackConfig;
using sim::usb::UsbStackModel;
using sim::usb::XhciConfig;
using sim::usb::XhciController;

// The controller of the example with known sizes: 64 slots, 64-byte contexts, 8 scratchpad
// buffers, PAGESIZE 1 (576 pages), with legacy support, USB 2 and USB 3.0 protocols and a
// debug capability.
XhciConfig ExampleXhci();
// A small controller: `slots` slots, 32-byte contexts, `scratchpads` buffers, PAGESIZE 1.
XhciConfig SmallXhci(uint8_t slots, uint32_t scratchpads);

class UsbPrepTest : public ::testing::Test {
 protected:
  UsbPrepTest();
  ~UsbPrepTest() override;

  // Controllers on bus 0 at (device, function); behind a root port at 0x1C when `behindPort`.
  XhciController& AddXhci(uint8_t device, XhciConfig config, uint8_t function = 0, bool behindPort = false);
  EhciController& AddEhci(uint8_t device, EhciConfig config = {}, uint8_t function = 0);
  void AddOther(uint8_t device, uint32_t classCode);
  // Builds and connects the PCI bus and installs the USB stack (PCDs and the rest before this).
  void Start(UsbStackConfig stack = {});
  // Removes the bus, the stack and every added controller, for the next case of a table.
  void Clear();

  EFI_HANDLE XhciHandle(size_t index) const;  // in the order added
  EFI_HANDLE EhciHandle(size_t index) const;
  EFI_PCI_IO_PROTOCOL* PciIoOf(EFI_HANDLE handle);
  // The published record pointer i of each area (NULL when not published).
  const UINT8* XhciRecord(size_t i) const;
  const UINT8* EhciRecord(size_t i) const;
  bool HasProtocol(EFI_HANDLE handle, const EFI_GUID& guid);
  uint64_t PoolSize(const void* p);
  EFI_MEMORY_TYPE TypeOf(const void* p);

  sim::Platform platform;
  EFI_HANDLE image = nullptr;
  std::vector<std::unique_ptr<XhciController>> xhcis;
  std::vector<std::unique_ptr<EhciController>> ehcis;
  std::shared_ptr<UsbStackModel> stack;
  std::unique_ptr<sim::pci::PciModel> pci;

 private:
  struct Placed {
    uint8_t Device, Function;
    bool BehindPort;
  };
  sim::machine::PciRootBridge root_;
  std::vector<sim::machine::PciFunction> behindPort_;
  std::vector<sim::pci::FunctionSetup> setup_;
  std::vector<Placed> xhciAt_, ehciAt_;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
};

}  // namespace usb_test
