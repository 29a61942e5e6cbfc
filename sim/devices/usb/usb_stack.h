// The firmware's USB stack as an outside component, as far as the boot manager meets it before
// any USB driver runs: the USB stack protocol (2AD8E2D2-2E91-4CD1-95F5-E78FE5EBE316) whose first
// interface field points at the stack's global data, the host controller data behind it with
// the SMM mailbox, optionally the marker protocol 4E939DE9-D948-4B0F-88ED-E6E1CE517C1E, and the
// stack's SMM part, which an SMM Control2 model reaches through the stack's software SMI
// command value. The stack's structures are fresh at every boot; their layout is the stack's:
//
//   global data   0x000 UINT32 flags, 0x6A1 pointer to the host controller data, 0x6C9 UINT32
//                 controller flags, 0x6CF SMM support, 0x71A software SMI value, 0x766 SMI
//                 hand-off enabled, 0x921 operation bits (0x10: boot time only)
//   host data     0x000 pointer to the 31-byte mailbox, 0x008 UINT64 and 0x010 UINT8 that the
//                 SMM part sets when it is ready, 0x3C2 xHCI area, 0x3CA xHCI count, 0x3CE EHCI
//                 area, 0x3D6 EHCI count
//
//   auto stack = std::make_shared<UsbStackModel>(UsbStackConfig{.Flags = 0x00200000});
//   machine.AddComponent(stack);
//   ... boot ...
//   stack->Smis().size();   // software SMIs the SMM part received
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/core/platform.h"
#include "sim/machine/machine.h"
#include "uefi/pi_protocols.h"

namespace sim::usb {

inline constexpr EFI_GUID kUsbStackProtocolGuid = {
    0x2AD8E2D2, 0x2E91, 0x4CD1, {0x95, 0xF5, 0xE7, 0x8F, 0xE5, 0xEB, 0xE3, 0x16}};
inline constexpr EFI_GUID kUsbStackMarkerProtocolGuid = {
    0x4E939DE9, 0xD948, 0x4B0F, {0x88, 0xED, 0xE6, 0xE1, 0xCE, 0x51, 0x7C, 0x1E}};

// SMM Control2: Trigger records each software SMI and hands it to the SMI handlers registered
// with it, as the chipset and the SMM core would.
class SmmControlModel {
 public:
  struct Trigger {
    std::optional<uint8_t> Command;  // empty: NULL command port
    std::optional<uint8_t> Data;
    bool Periodic = false;
    uint64_t Interval = 0;
  };
  using Handler = std::function<void(uint8_t command, std::optional<uint8_t> data)>;

  explicit SmmControlModel(Platform& platform);
  ~SmmControlModel();
  SmmControlModel(const SmmControlModel&) = delete;
  SmmControlModel& operator=(const SmmControlModel&) = delete;

  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  void AddHandler(Handler handler) { handlers_.push_back(std::move(handler)); }
  const std::vector<Trigger>& Triggers() const { return triggers_; }

 private:
  struct Wrap {
    EFI_SMM_CONTROL2_PROTOCOL proto;
    SmmControlModel* self;
  };
  static EFI_STATUS EFIAPI TriggerSmi(const EFI_SMM_CONTROL2_PROTOCOL* This, UINT8* CommandPort, UINT8* DataPort,
                                      BOOLEAN Periodic, UINTN ActivationInterval);
  static EFI_STATUS EFIAPI ClearSmi(const EFI_SMM_CONTROL2_PROTOCOL* This, BOOLEAN Periodic);

  Platform& platform_;
  Wrap wrap_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<Handler> handlers_;
  std::vector<Trigger> triggers_;
};

struct UsbStackConfig {
  uint32_t Flags = 0;
  uint32_t ControllerFlags = 0x4 | 0x8;  // EHCI and xHCI supported
  uint8_t SmmSupport = 1;
  uint8_t SwSmiValue = 0x31;
  uint8_t SmiHandOff = 1;
  uint8_t Operation = 0;
  bool HasGlobalData = true;           // false: the protocol's first field is NULL
  bool HasHostControllerData = true;   // false: the pointer at 0x6A1 is NULL
  bool SmmReady = true;                // the SMM part set 0x008 and 0x010
  bool InstallSmmControl = true;       // the platform has SMM Control2
  bool InstallMarkerProtocol = false;  // 4E939DE9-... is present
};

class UsbStackModel : public machine::ComponentModel {
 public:
  static constexpr size_t kGlobalDataSize = 0x1000;
  static constexpr size_t kHostControllerDataSize = 0x400;
  static constexpr size_t kMailboxSize = 31;

  explicit UsbStackModel(UsbStackConfig config = {}) : config_(config) {}
  ~UsbStackModel() override;
  std::string Name() const override { return "USB stack"; }
  void Install(Platform& platform) override;
  // Removes the protocols again (the stack's records stay readable).
  void Uninstall(Platform& platform) override;

  UsbStackConfig& Config() { return config_; }
  uint8_t* GlobalData() { return global_.data(); }
  uint8_t* HostControllerData() { return hcd_.data(); }
  const uint8_t* Mailbox() const { return mailbox_.data(); }
  SmmControlModel* SmmControl() { return smm_.get(); }

  // What the SMM part saw at each software SMI with the stack's command value.
  struct Smi {
    std::optional<uint8_t> Data;
    std::vector<uint8_t> Mailbox;
    uint32_t XhciCount = 0;
    uint32_t EhciCount = 0;
  };
  const std::vector<Smi>& Smis() const { return smis_; }

  uint32_t Flags() const;
  uint32_t XhciCount() const;
  uint32_t EhciCount() const;
  uint8_t* XhciArea() const;
  uint8_t* EhciArea() const;

 private:
  struct Interface {
    uint8_t* GlobalData;
    uint64_t Reserved[3];
  };

  UsbStackConfig config_;
  std::vector<uint8_t> global_;
  std::vector<uint8_t> hcd_;
  std::vector<uint8_t> mailbox_;
  Interface iface_{};
  uint8_t marker_ = 0;
  EFI_HANDLE handle_ = nullptr;
  EFI_HANDLE markerHandle_ = nullptr;
  Platform* platform_ = nullptr;  // of the boot in progress
  std::unique_ptr<SmmControlModel> smm_;
  std::vector<Smi> smis_;
};

}  // namespace sim::usb
