// The xHCI and EHCI controller models' registers as firmware reaches them through the PCI model:
// read-only capability registers, the legacy support semaphores and SMI control bits, RW1C
// events, byte-wide accesses, and the configuration registers SBRN and FLADJ.
#include <gtest/gtest.h>

#include "sim/core/platform.h"
#include "sim/devices/pci/pci_model.h"
#include "sim/devices/usb/ehci_controller.h"
#include "sim/devices/usb/register_file.h"
#include "sim/devices/usb/xhci_controller.h"

namespace {

using sim::usb::RegisterFile;

TEST(RegisterFile, MasksDecideWhatAWriteChanges) {
  RegisterFile r;
  r.Define(0x10, 0xA0000001, /*writable=*/0x0000FF00, /*clearOnOne=*/0xA0000000);
  r.Write(0x10, 4, 0xFFFFFFFF);  // RW byte set, RW1C bits cleared, read-only bit 0 kept
  EXPECT_EQ(r.Peek(0x10), 0x0000FF01u);
  r.Write(0x11, 1, 0x12);  // one byte, at its place
  EXPECT_EQ(r.Peek(0x10), 0x00001201u);
  r.Write(0x12, 2, 0xFFFF);  // bytes without writable or RW1C bits do nothing
  EXPECT_EQ(r.Peek(0x10), 0x00001201u);
  EXPECT_EQ(r.Read(0x11, 1), 0x12u);
  // Undescribed offsets are storage, and an 8-byte access spans two registers.
  r.Write(0x20, 8, 0x1122334455667788ull);
  EXPECT_EQ(r.Read(0x20, 8), 0x1122334455667788ull);
  EXPECT_EQ(r.Read(0x0C, 8), 0x0000120100000000ull);
  ASSERT_EQ(r.Writes().size(), 4u);
  EXPECT_EQ(r.Writes()[1].Offset, 0x11u);
}

// An xHCI and an EHCI controller on a PCI bus, reached through their PCI I/O handles.
class ControllerModelTest : public ::testing::Test {
 protected:
  void Build(sim::usb::XhciConfig x, sim::usb::EhciConfig e = {}) {
    xhci = std::make_unique<sim::usb::XhciController>(std::move(x));
    ehci = std::make_unique<sim::usb::EhciController>(e);
    sim::machine::PciRootBridge root;
    root.Functions = {sim::usb::XhciController::Function(0x14, 0, 0x8086, 0x1111),
                      sim::usb::EhciController::Function(0x1D, 0, 0x8086, 0x2222)};
    pci = std::make_unique<sim::pci::PciModel>(platform, std::vector<sim::machine::PciRootBridge>{root},
                                               std::vector<sim::pci::FunctionSetup>{xhci->Setup(0, {{0x14, 0}}),
                                                                                    ehci->Setup(0, {{0x1D, 0}})});
    pci->Install();
    sim::ModelScope scope(platform);
    platform.BootServices()->ConnectController(pci->RootBridges()[0]->Handle(), nullptr, nullptr, TRUE);
    x_ = Io(pci->HandleOf(0, {{0x14, 0}}));
    e_ = Io(pci->HandleOf(0, {{0x1D, 0}}));
    x_->Attributes(x_, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr);
    e_->Attributes(e_, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr);
  }
  EFI_PCI_IO_PROTOCOL* Io(EFI_HANDLE h) {
    void* iface = nullptr;
    platform.BootServices()->HandleProtocol(h, &EFI_PCI_IO_PROTOCOL_GUID, &iface);
    return static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
  }
  uint32_t Mem32(EFI_PCI_IO_PROTOCOL* io, uint64_t off) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(io->Mem.Read(io, EfiPciIoWidthUint32, 0, off, 1, &v), EFI_SUCCESS);
    return v;
  }
  void SetMem32(EFI_PCI_IO_PROTOCOL* io, uint64_t off, uint32_t v) {
    EXPECT_EQ(io->Mem.Write(io, EfiPciIoWidthUint32, 0, off, 1, &v), EFI_SUCCESS);
  }
  uint32_t Cfg(EFI_PCI_IO_PROTOCOL* io, uint32_t off, EFI_PCI_IO_PROTOCOL_WIDTH w) {
    uint32_t v = 0;
    EXPECT_EQ(io->Pci.Read(io, w, off, 1, &v), EFI_SUCCESS);
    return v;
  }

  sim::Platform platform;
  std::unique_ptr<sim::usb::XhciController> xhci;
  std::unique_ptr<sim::usb::EhciController> ehci;
  std::unique_ptr<sim::pci::PciModel> pci;
  EFI_PCI_IO_PROTOCOL* x_ = nullptr;
  EFI_PCI_IO_PROTOCOL* e_ = nullptr;
};

TEST_F(ControllerModelTest, XhciCapabilitiesAreReadOnlyAndListTheExtendedCapabilities) {
  sim::usb::XhciConfig c;
  c.MaxSlots = 16;
  c.MaxPorts = 6;
  c.SetMaxScratchpads(40);
  c.Caps = {sim::usb::XhciLegacySupport(), sim::usb::XhciSupportedProtocol(3, 0x10, 3, 2)};
  Build(c);
  EXPECT_EQ(Mem32(x_, 0x00), 0x01100080u);
  EXPECT_EQ(Mem32(x_, 0x04), 0x06000810u);
  EXPECT_EQ(Mem32(x_, 0x08), (1u << 21) | (8u << 27));
  SetMem32(x_, 0x04, 0);
  EXPECT_EQ(Mem32(x_, 0x04), 0x06000810u);
  // HCCPARAMS1 points at the first capability in 32-bit words; each names the next.
  EXPECT_EQ(Mem32(x_, 0x10) >> 16, 0x8000u / 4);
  EXPECT_EQ(Mem32(x_, 0x8000), 0x00010201u);  // ID 1, next 2 words, BIOS owned
  EXPECT_EQ(Mem32(x_, 0x8008), 0x03100002u);  // ID 2, last, revision 3.10
  EXPECT_EQ(Mem32(x_, 0x800C), 0x20425355u);
  // PAGESIZE is read-only; HCHalted follows Run/Stop.
  SetMem32(x_, 0x80 + 0x08, 0xFFFF);
  EXPECT_EQ(Mem32(x_, 0x80 + 0x08), 1u);
  EXPECT_EQ(Mem32(x_, 0x80 + 0x04) & 1, 1u);
  SetMem32(x_, 0x80, 1);
  EXPECT_EQ(Mem32(x_, 0x80 + 0x04) & 1, 0u);
}

TEST_F(ControllerModelTest, XhciLegacySupportKeepsItsIdAndRaisesTheOwnershipChangeEvent) {
  sim::usb::XhciConfig c;
  c.Caps = {sim::usb::XhciLegacySupport(true, false, 0x0000E011)};
  Build(c);
  SetMem32(x_, 0x8000, 0xFFFFFFFF);  // ask for OS ownership
  EXPECT_EQ(xhci->LegacySupport(), 0x01010001u);
  EXPECT_EQ(xhci->LegacyControl() & (1u << 29), 1u << 29);
  SetMem32(x_, 0x8004, 1u << 29);  // RW1C: acknowledged, enables written with 0 go off
  EXPECT_EQ(xhci->LegacyControl(), 0u);
  SetMem32(x_, 0x8004, 0xFFFFFFFF);
  EXPECT_EQ(xhci->LegacyControl(), 0x0000E011u);  // only the enables stick
  EXPECT_EQ(xhci->Writes().size(), 3u);
}

TEST_F(ControllerModelTest, ConfigurationRegistersSbrnAndFladj) {
  sim::usb::XhciConfig c;
  c.Sbrn = 0x31;
  Build(c, {.Sbrn = 0x20, .BiosOwned = true, .LegacyControl = 0x2001});
  EXPECT_EQ(Cfg(x_, 0x60, EfiPciIoWidthUint8), 0x31u);
  uint16_t v = 0xFFFF;
  ASSERT_EQ(x_->Pci.Write(x_, EfiPciIoWidthUint16, 0x60, 1, &v), EFI_SUCCESS);
  EXPECT_EQ(Cfg(x_, 0x60, EfiPciIoWidthUint16), 0x3F31u);  // SBRN stays, FLADJ takes 6 bits
  EXPECT_EQ(Cfg(e_, 0x60, EfiPciIoWidthUint32) & 0xFFFF, 0x2020u);
  // EHCI keeps its legacy support capability in configuration space at EECP.
  EXPECT_EQ(Mem32(e_, 0x08) >> 8 & 0xFF, 0x68u);
  EXPECT_EQ(Cfg(e_, 0x68, EfiPciIoWidthUint32), 0x00010001u);
  uint32_t os = 1u << 24;
  ASSERT_EQ(e_->Pci.Write(e_, EfiPciIoWidthUint32, 0x68, 1, &os), EFI_SUCCESS);
  EXPECT_EQ(ehci->LegacySupport(), 0x01000001u);
  EXPECT_EQ(ehci->LegacyControl(), 0x20002001u);
  // The identity registers come from the machine description.
  EXPECT_EQ(Cfg(e_, 0x00, EfiPciIoWidthUint32), 0x22228086u);
  EXPECT_EQ(Cfg(e_, 0x08, EfiPciIoWidthUint32) >> 8, 0x0C0320u);
}

}  // namespace
