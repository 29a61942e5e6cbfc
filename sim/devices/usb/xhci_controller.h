// An xHCI host controller as a PCI function presents it to firmware: the capability registers
// (read-only), the operational registers (USBCMD, USBSTS with HCHalted following Run/Stop,
// PAGESIZE read-only, DNCTRL, CRCR, DCBAAP, CONFIG), the extended capability list (USB legacy
// support with its BIOS and OS ownership semaphores and SMI control and status register,
// supported protocol capabilities, the debug capability, or any other), and, in configuration
// space, the serial bus release number (SBRN, 0x60, read-only) and the frame length adjustment
// (FLADJ, 0x61). Every register write is recorded.
//
//   XhciConfig cfg;                                   // 32 slots, 64-bit BAR 0 of 64 KiB
//   cfg.Caps = {XhciLegacySupport(), XhciSupportedProtocol(2, 0, 1, 4), XhciSupportedProtocol(3, 0, 5, 4)};
//   auto xhci = std::make_shared<XhciController>(cfg);
//   deviceSetConfig.Functions.push_back(xhci->Setup(0, {{0x14, 0}}));   // keep xhci alive as long
//   ...                                                                 // as the PCI model
//   EXPECT_EQ(xhci->LegacySupport() & (1u << 16), 0u);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/pci/pci_model.h"
#include "sim/devices/usb/register_file.h"

namespace sim::usb {

// One extended capability: its ID, bits 16 to 31 of its first word (the revision of a
// supported protocol capability; for legacy support the initial semaphores), and the words
// behind the first one. The next capability follows right behind it unless `Spacing` (in 32-bit
// words, at least the capability's own length) says otherwise.
struct XhciExtendedCap {
  uint8_t Id = 0;
  uint16_t HeaderHigh = 0;
  std::vector<uint32_t> Body;
  uint8_t Spacing = 0;
};

inline constexpr uint8_t kXhciCapLegacySupport = 1;
inline constexpr uint8_t kXhciCapSupportedProtocol = 2;
inline constexpr uint8_t kXhciCapDebug = 10;

// USB legacy support: BIOS owned (and OS owned) as given; USB SMI and SMI on OS ownership
// change enabled, as firmware leaves them.
XhciExtendedCap XhciLegacySupport(bool biosOwned = true, bool osOwned = false,
                                  uint32_t control = (1u << 0) | (1u << 13));
// Supported protocol: "USB " name string, compatible ports, protocol slot type 0.
XhciExtendedCap XhciSupportedProtocol(uint8_t major, uint8_t minor, uint8_t portOffset, uint8_t portCount);
// Debug capability (its first word and the registers behind it).
XhciExtendedCap XhciDebugCapability();

struct XhciConfig {
  uint8_t CapLength = 0x80;
  uint16_t HciVersion = 0x0110;
  uint8_t MaxSlots = 32;
  uint16_t MaxInterrupters = 8;
  uint8_t MaxPorts = 8;
  uint32_t HcsParams2 = 0;  // see SetMaxScratchpads
  uint32_t HcsParams3 = 0;
  uint32_t HccParams1 = 1;  // 64-bit addressing; the extended capabilities pointer is filled in
  uint32_t HccParams2 = 0;
  uint32_t DbOff = 0x3000;
  uint32_t RtsOff = 0x2000;
  uint16_t PageSize = 1;  // bit n: pages of 2^(n+12) bytes
  uint8_t Sbrn = 0x30;
  uint64_t BarSize = 0x10000;
  bool Bar64 = true;
  uint32_t FirstCapOffset = 0x8000;  // byte offset of the first extended capability
  std::vector<XhciExtendedCap> Caps;

  // Sets HCSPARAMS2's maximum scratchpad buffers (high bits 21-25, low bits 27-31).
  void SetMaxScratchpads(uint32_t count);
  void SetContextSize64(bool on) { HccParams1 = on ? (HccParams1 | 4u) : (HccParams1 & ~4u); }
};

class XhciController {
 public:
  explicit XhciController(XhciConfig config);
  XhciController(const XhciController&) = delete;
  XhciController& operator=(const XhciController&) = delete;

  // The PCI function setup for the controller at `path`: BAR 0 and configuration registers
  // served by this object, which must outlive the PCI model built from it.
  pci::FunctionSetup Setup(uint32_t rootUid, pci::DevFnPath path);
  // The machine description's function (class 0x0C0330).
  static machine::PciFunction Function(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                       std::string name = "xHCI controller");

  const XhciConfig& Config() const { return config_; }
  // Byte offset of capability `index` of Config().Caps in BAR 0.
  uint64_t CapabilityOffset(size_t index) const { return capOffsets_.at(index); }
  // The first and second words of the legacy support capability (0 without one).
  uint32_t LegacySupport() const;
  uint32_t LegacyControl() const;
  // Register accesses as firmware sees them (BAR 0 offsets).
  uint32_t Peek(uint64_t offset) const { return mmio_.Peek(offset); }
  const std::vector<RegisterWrite>& Writes() const { return mmio_.Writes(); }
  const std::vector<RegisterWrite>& ConfigWrites() const { return configWrites_; }
  uint8_t Fladj() const { return fladj_; }

 private:
  void Build();

  XhciConfig config_;
  RegisterFile mmio_;
  std::vector<uint64_t> capOffsets_;
  int64_t legacyOffset_ = -1;
  uint8_t fladj_ = 0x20;
  std::vector<RegisterWrite> configWrites_;
};

}  // namespace sim::usb
