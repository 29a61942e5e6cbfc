/*
 * Fills two register banks from the configuration, one for the memory BAR and one for
 * configuration space, and hands the PCI model callbacks into them. Registers that affect one
 * another are linked by write hooks set up in the constructor. Hooks and callbacks capture `this`,
 * so the controller has to stay at its address while they can be called.
 */
#include "sim/devices/usb/ehci_controller.h"

#include <stdexcept>

namespace sim::usb {
namespace {

// The two ownership bits belong to the dword at EECP; the next three masks belong to the control
// dword that follows it.
constexpr uint32_t kBiosOwned = 1u << 16;
constexpr uint32_t kOsOwned = 1u << 24;
constexpr uint32_t kLegacyControlWritable = 0x0000E03F;
constexpr uint32_t kLegacyControlClearOnOne = 0xE0000000;
constexpr uint32_t kSmiOnOsOwnershipChange = 1u << 29;
constexpr uint32_t kUsbStsHalted = 1u << 12;

}  // namespace

EhciController::EhciController(EhciConfig config) : config_(config) {
  const EhciConfig& c = config_;
  // 0 skips the check and means no capability. 0x68 passes, 0x6A fails the alignment test, and
  // 0x60 is refused because that dword is defined separately below.
  if (c.Eecp != 0 && (c.Eecp < 0x40 || c.Eecp % 4 || (c.Eecp >= 0x60 && c.Eecp < 0x64)))
    throw std::invalid_argument("EECP must be a dword in the device-specific area, apart from SBRN");
  mmio_.Define(0x00, c.CapLength | (static_cast<uint32_t>(c.HciVersion) << 16));
  mmio_.Define(0x04, c.HcsParams);
  // The EECP byte replaces bits 8-15 of the configured value: 0x00000001 with EECP 0x68 becomes
  // 0x00006801.
  mmio_.Define(0x08, (c.HccParams & ~0xFF00u) | (static_cast<uint32_t>(c.Eecp) << 8));
  mmio_.Define(0x0C, 0);
  mmio_.Define(0x10, 0);
  // Operational registers start right after the capability area, so a different CapLength moves
  // them all.
  const uint64_t op = c.CapLength;
  // Starts halted to match USBCMD, whose run bit resets to 0. Software can clear bits 0-5 by
  // writing 1 but cannot change the halted bit.
  mmio_.Define(op + 0x04, kUsbStsHalted, 0, 0x3F);
  // Poke changes the status without logging a write. Setting bit 0 clears the halted bit (0x1000
  // becomes 0), and clearing bit 0 sets it again.
  mmio_.Define(op + 0x00, 0x00080000, 0x00FF0BFF, 0, [this, op](uint32_t, uint32_t after) {
    const uint32_t sts = mmio_.Peek(op + 0x04);
    mmio_.Poke(op + 0x04, (after & 1) ? (sts & ~kUsbStsHalted) : (sts | kUsbStsHalted));
  });
  mmio_.Define(op + 0x08, 0, 0x3F);
  mmio_.Define(op + 0x0C, 0, 0x3FFF);
  mmio_.Define(op + 0x10, 0, 0xFFFFFFFF);
  mmio_.Define(op + 0x14, 0, 0xFFFFF000);
  mmio_.Define(op + 0x18, 0, 0xFFFFFFE0);
  mmio_.Define(op + 0x40, 0, 0x1);

  // SBRN read-only, FLADJ bits 0-5 (default 0x20), PORTWAKECAP writable.
  pciRegs_.Define(0x60, c.Sbrn | (0x20u << 8), 0xFFFF3F00u);
  if (c.Eecp != 0) {
    const uint32_t control = c.Eecp + 4u;
    const uint32_t header = 0x01u | (c.BiosOwned ? kBiosOwned : 0);
    // Only a change of the OS bit raises the event: going from 0x00010001 to 0x01010001 sets bit
    // 29 in the control dword, where it stays until written with 1. The BIOS bit is left for
    // software to clear.
    pciRegs_.Define(c.Eecp, header, kBiosOwned | kOsOwned, 0, [this, control](uint32_t before, uint32_t after) {
      if ((before ^ after) & kOsOwned) pciRegs_.Poke(control, pciRegs_.Peek(control) | kSmiOnOsOwnershipChange);
    });
    pciRegs_.Define(control, c.LegacyControl, kLegacyControlWritable, kLegacyControlClearOnOne);
  }
}

// With EECP 0x68 the owned offsets are 0x60-0x63 and 0x68-0x6F. For others the configuration
// callbacks return false and leave the registers untouched.
bool EhciController::OwnsConfig(uint32_t offset) const {
  if (offset >= 0x60 && offset < 0x64) return true;
  return config_.Eecp != 0 && offset >= config_.Eecp && offset < config_.Eecp + 8u;
}

machine::PciFunction EhciController::Function(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                              std::string name) {
  machine::PciFunction f;
  f.Device = device;
  f.Function = function;
  f.VendorId = vendorId;
  f.DeviceId = deviceId;
  f.ClassCode = 0x0C0320;
  f.Name = std::move(name);
  return f;
}

pci::FunctionSetup EhciController::Setup(uint32_t rootUid, pci::DevFnPath path) {
  pci::FunctionSetup s;
  s.RootUid = rootUid;
  s.Path = std::move(path);
  s.Bars[0].Kind = pci::BarKind::Mem32;
  s.Bars[0].Size = config_.BarSize;
  s.Bars[0].Registers.Read = [this](uint64_t offset, uint8_t width) { return mmio_.Read(offset, width); };
  s.Bars[0].Registers.Write = [this](uint64_t offset, uint8_t width, uint64_t value) {
    mmio_.Write(offset, width, value);
  };
  s.Config.Read = [this](uint32_t offset, uint8_t width, uint32_t& value) {
    if (!OwnsConfig(offset)) return false;
    value = static_cast<uint32_t>(pciRegs_.Read(offset, width));
    return true;
  };
  s.Config.Write = [this](uint32_t offset, uint8_t width, uint32_t value) {
    if (!OwnsConfig(offset)) return false;
    pciRegs_.Write(offset, width, value);
    return true;
  };
  return s;
}

}  // namespace sim::usb
