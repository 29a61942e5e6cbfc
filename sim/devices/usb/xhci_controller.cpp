/*
 * Turns an XhciConfig into a register map once, at construction, and then serves firmware's
 * accesses from it. Build lays out the capability registers, the operational registers at
 * CapLength and the linked extended capabilities, and throws std::invalid_argument for a layout it
 * rejects. Setup hands out callbacks that capture this object: BAR 0 accesses go to mmio_,
 * configuration accesses at 0x60 to 0x63 to config_ and fladj_. Two write hooks add behaviour:
 * Run/Stop drives HCHalted, and a change of the OS semaphore latches an event in the legacy
 * control word.
 */
#include "sim/devices/usb/xhci_controller.h"

#include <stdexcept>

namespace sim::usb {
namespace {

constexpr uint32_t kBiosOwned = 1u << 16;
constexpr uint32_t kOsOwned = 1u << 24;
// USBLEGCTLSTS: the SMI enables software may set, the read-only event shadows, the RW1C events.
constexpr uint32_t kLegacyControlWritable = (1u << 0) | (1u << 4) | (1u << 13) | (1u << 14) | (1u << 15);
constexpr uint32_t kLegacyControlClearOnOne = (1u << 29) | (1u << 30) | (1u << 31);
constexpr uint32_t kSmiOnOsOwnershipChange = 1u << 29;

constexpr uint32_t kUsbCmdWritable = 0x0001EF8F;
constexpr uint32_t kUsbStsClearOnOne = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 10);
constexpr uint32_t kUsbStsHalted = 1u << 0;

}  // namespace

XhciExtendedCap XhciLegacySupport(bool biosOwned, bool osOwned, uint32_t control) {
  XhciExtendedCap cap;
  cap.Id = kXhciCapLegacySupport;
  // HeaderHigh lands in bits 16 to 31 of the first word, so 0x0001 here becomes kBiosOwned (bit
  // 16) and 0x0100 becomes kOsOwned (bit 24).
  cap.HeaderHigh = static_cast<uint16_t>((biosOwned ? 0x0001 : 0) | (osOwned ? 0x0100 : 0));
  cap.Body = {control};
  return cap;
}

XhciExtendedCap XhciSupportedProtocol(uint8_t major, uint8_t minor, uint8_t portOffset, uint8_t portCount) {
  XhciExtendedCap cap;
  cap.Id = kXhciCapSupportedProtocol;
  cap.HeaderHigh = static_cast<uint16_t>(minor | (major << 8));
  // The name is stored little-endian, 'U' (0x55) in the lowest byte. Port offset 5 with 4 ports
  // gives 0x0405.
  cap.Body = {0x20425355u /* "USB " */, static_cast<uint32_t>(portOffset | (portCount << 8)), 0};
  return cap;
}

XhciExtendedCap XhciDebugCapability() {
  XhciExtendedCap cap;
  cap.Id = kXhciCapDebug;
  cap.Body.assign(15, 0);
  return cap;
}

void XhciConfig::SetMaxScratchpads(uint32_t count) {
  // The 10-bit count is split over two fields, both cleared first so that a second call replaces
  // the value. 33 gives high 1 and low 1, that is 0x08200000; bits of the count above 1023 are
  // dropped.
  HcsParams2 &= ~((0x1Fu << 21) | (0x1Fu << 27));
  HcsParams2 |= ((count >> 5) & 0x1F) << 21;
  HcsParams2 |= (count & 0x1F) << 27;
}

XhciController::XhciController(XhciConfig config) : config_(std::move(config)) { Build(); }

void XhciController::Build() {
  const XhciConfig& c = config_;
  // The pointer in HCCPARAMS1 counts 32-bit words in 16 bits, so the byte offset must be a
  // multiple of 4 and at most 0x3FFFC. This is checked even when Caps is empty.
  if (c.FirstCapOffset % 4 || c.FirstCapOffset / 4 > 0xFFFF) throw std::invalid_argument("capability offset");
  // Capability registers: read-only.
  mmio_.Define(0x00, c.CapLength | (static_cast<uint32_t>(c.HciVersion) << 16));
  mmio_.Define(0x04, c.MaxSlots | (static_cast<uint32_t>(c.MaxInterrupters & 0x7FF) << 8) |
                         (static_cast<uint32_t>(c.MaxPorts) << 24));
  mmio_.Define(0x08, c.HcsParams2);
  mmio_.Define(0x0C, c.HcsParams3);
  // 0x8000 becomes 0x2000 words; zero tells firmware that there is no list.
  const uint32_t xecp = c.Caps.empty() ? 0 : c.FirstCapOffset / 4;
  mmio_.Define(0x10, (c.HccParams1 & 0xFFFF) | (xecp << 16));
  mmio_.Define(0x14, c.DbOff);
  mmio_.Define(0x18, c.RtsOff);
  mmio_.Define(0x1C, c.HccParams2);

  // Operational registers.
  const uint64_t op = c.CapLength;
  mmio_.Define(op + 0x04, kUsbStsHalted, 0, kUsbStsClearOnOne);
  // HCHalted is neither writable nor clear-on-one in USBSTS, so the hook changes it with Poke. The
  // change is immediate: firmware that clears Run/Stop finds the controller halted at its next
  // read.
  mmio_.Define(op + 0x00, 0, kUsbCmdWritable, 0, [this, op](uint32_t, uint32_t after) {
    const uint32_t sts = mmio_.Peek(op + 0x04);
    mmio_.Poke(op + 0x04, (after & 1) ? (sts & ~kUsbStsHalted) : (sts | kUsbStsHalted));
  });
  mmio_.Define(op + 0x08, c.PageSize);
  mmio_.Define(op + 0x14, 0, 0xFFFF);
  // Bits 3 to 5 of CRCR ignore writes; bit 3 is the read-only ring-running flag.
  mmio_.Define(op + 0x18, 0, 0xFFFFFFC7);
  mmio_.Define(op + 0x1C, 0, 0xFFFFFFFF);
  mmio_.Define(op + 0x30, 0, 0xFFFFFFC0);
  mmio_.Define(op + 0x34, 0, 0xFFFFFFFF);
  mmio_.Define(op + 0x38, 0, 0x3FF);

  // The extended capability list.
  uint64_t at = c.FirstCapOffset;
  for (size_t i = 0; i < c.Caps.size(); ++i) {
    const XhciExtendedCap& cap = c.Caps[i];
    const size_t words = 1 + cap.Body.size();
    const size_t spacing = cap.Spacing ? cap.Spacing : words;
    // A capability may not overlap the next one, and the distance has to fit the 8-bit next field
    // of the header. The last capability is held to this too, although its next field is 0.
    if (spacing < words || spacing > 0xFF) throw std::invalid_argument("capability spacing");
    const uint32_t next = i + 1 < c.Caps.size() ? static_cast<uint32_t>(spacing) : 0;
    if (at + 4 * words > c.BarSize) throw std::invalid_argument("capabilities beyond the BAR");
    // BIOS-owned legacy support with one body word, followed by another capability, has next 2 and
    // header 0x00010201.
    const uint32_t header = cap.Id | (next << 8) | (static_cast<uint32_t>(cap.HeaderHigh) << 16);
    capOffsets_.push_back(at);
    if (cap.Id == kXhciCapLegacySupport) {
      // Remembered for LegacySupport and LegacyControl; with several such capabilities the last
      // one wins.
      legacyOffset_ = static_cast<int64_t>(at);
      const uint64_t control = at + 4;
      // Any change of the OS ownership semaphore raises "SMI on OS ownership change".
      mmio_.Define(at, header, kBiosOwned | kOsOwned, 0, [this, control](uint32_t before, uint32_t after) {
        // The XOR catches both claiming and releasing. The BIOS semaphore is left alone: setting
        // bit 24 does not clear bit 16, which takes a write of its own.
        if ((before ^ after) & kOsOwned) mmio_.Poke(control, mmio_.Peek(control) | kSmiOnOsOwnershipChange);
      });
      mmio_.Define(control, cap.Body.empty() ? 0 : cap.Body[0], kLegacyControlWritable, kLegacyControlClearOnOne);
    } else if (cap.Id == kXhciCapSupportedProtocol) {
      mmio_.Define(at, header);
      for (size_t w = 0; w < cap.Body.size(); ++w) mmio_.Define(at + 4 * (w + 1), cap.Body[w]);
    } else {
      // For other capabilities the header stays read-only, which keeps the chain intact, while the
      // body words are plain read/write storage.
      mmio_.Define(at, header);
      for (size_t w = 0; w < cap.Body.size(); ++w) mmio_.Define(at + 4 * (w + 1), cap.Body[w], 0xFFFFFFFF);
    }
    at += 4 * spacing;
  }
}

uint32_t XhciController::LegacySupport() const { return legacyOffset_ < 0 ? 0 : mmio_.Peek(legacyOffset_); }
uint32_t XhciController::LegacyControl() const { return legacyOffset_ < 0 ? 0 : mmio_.Peek(legacyOffset_ + 4); }

machine::PciFunction XhciController::Function(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                              std::string name) {
  machine::PciFunction f;
  f.Device = device;
  f.Function = function;
  f.VendorId = vendorId;
  f.DeviceId = deviceId;
  f.ClassCode = 0x0C0330;
  f.Attributes = EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  f.Name = std::move(name);
  return f;
}

pci::FunctionSetup XhciController::Setup(uint32_t rootUid, pci::DevFnPath path) {
  pci::FunctionSetup s;
  s.RootUid = rootUid;
  s.Path = std::move(path);
  s.ConfigSpaceSize = 4096;
  s.Bars[0].Kind = config_.Bar64 ? pci::BarKind::Mem64 : pci::BarKind::Mem32;
  s.Bars[0].Size = config_.BarSize;
  s.Bars[0].Registers.Read = [this](uint64_t offset, uint8_t width) { return mmio_.Read(offset, width); };
  s.Bars[0].Registers.Write = [this](uint64_t offset, uint8_t width, uint64_t value) {
    mmio_.Write(offset, width, value);
  };
  // SBRN (read-only) and FLADJ at 0x60 and 0x61; 0x62 and 0x63 read as zero.
  s.Config.Read = [this](uint32_t offset, uint8_t width, uint32_t& value) {
    if (offset < 0x60 || offset > 0x63) return false;
    const uint8_t bytes[4] = {config_.Sbrn, fladj_, 0, 0};
    value = 0;
    // Stops at the access width or after 0x63, whichever comes first. With SBRN 0x30 and FLADJ
    // 0x20, a 2-byte read at 0x60 gives 0x2030.
    for (uint8_t i = 0; i < width && offset - 0x60 + i < 4; ++i)
      value |= static_cast<uint32_t>(bytes[offset - 0x60 + i]) << (8 * i);
    return true;
  };
  s.Config.Write = [this](uint32_t offset, uint8_t width, uint32_t value) {
    if (offset < 0x60 || offset > 0x63) return false;
    configWrites_.push_back({offset, width, value});
    // Picks out the byte that falls on 0x61, so wider writes work as well: 0x2530 written as 2
    // bytes at 0x60 sets FLADJ to 0x25. The other bytes are recorded but change nothing.
    for (uint8_t i = 0; i < width; ++i)
      if (offset + i == 0x61) fladj_ = static_cast<uint8_t>((value >> (8 * i)) & 0x3F);
    return true;
  };
  return s;
}

}  // namespace sim::usb
