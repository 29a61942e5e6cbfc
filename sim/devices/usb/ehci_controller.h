// An EHCI host controller as a PCI function presents it to firmware: the capability registers
// of its memory BAR 0 (CAPLENGTH, HCIVERSION, HCSPARAMS, HCCPARAMS with the EHCI extended
// capabilities pointer, HCSP-PORTROUTE; read-only), the operational registers (USBCMD, USBSTS
// with HCHalted following Run/Stop, USBINTR, FRINDEX, CTRLDSSEGMENT, PERIODICLISTBASE,
// ASYNCLISTADDR, CONFIGFLAG), and in configuration space SBRN (0x60, read-only), FLADJ (0x61),
// PORTWAKECAP (0x62) and the USB legacy support extended capability at EECP (USBLEGSUP with
// the BIOS and OS ownership semaphores, USBLEGCTLSTS with SMI enables and RW1C events). Every
// register write is recorded.
//
//   auto ehci = std::make_shared<EhciController>(EhciConfig{});
//   deviceSetConfig.Functions.push_back(ehci->Setup(0, {{0x1D, 0}}));
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/pci/pci_model.h"
#include "sim/devices/usb/register_file.h"

namespace sim::usb {

struct EhciConfig {
  uint8_t CapLength = 0x20;
  uint16_t HciVersion = 0x0100;
  uint32_t HcsParams = 0x00000008;  // 8 ports
  uint32_t HccParams = 0x00000001;  // 64-bit addressing; EECP is filled in
  uint8_t Eecp = 0x68;              // 0: no extended capability
  uint8_t Sbrn = 0x20;
  bool BiosOwned = true;
  uint32_t LegacyControl = 0;
  uint64_t BarSize = 0x400;
};

class EhciController {
 public:
  explicit EhciController(EhciConfig config);
  EhciController(const EhciController&) = delete;
  EhciController& operator=(const EhciController&) = delete;

  // The PCI function setup for the controller at `path`; this object must outlive the PCI model.
  pci::FunctionSetup Setup(uint32_t rootUid, pci::DevFnPath path);
  // The machine description's function (class 0x0C0320).
  static machine::PciFunction Function(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                       std::string name = "EHCI controller");

  const EhciConfig& Config() const { return config_; }
  uint32_t LegacySupport() const { return config_.Eecp ? pciRegs_.Peek(config_.Eecp) : 0; }
  uint32_t LegacyControl() const { return config_.Eecp ? pciRegs_.Peek(config_.Eecp + 4u) : 0; }
  uint32_t Peek(uint64_t offset) const { return mmio_.Peek(offset); }
  const std::vector<RegisterWrite>& Writes() const { return mmio_.Writes(); }
  const std::vector<RegisterWrite>& ConfigWrites() const { return pciRegs_.Writes(); }

 private:
  bool OwnsConfig(uint32_t offset) const;

  EhciConfig config_;
  RegisterFile mmio_;
  RegisterFile pciRegs_;
};

}  // namespace sim::usb
