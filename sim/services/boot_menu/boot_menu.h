// The boot menu component of the platform: the firmware's setup and boot menu application,
// which the boot manager hands control to at the end of its walk. It publishes protocol
// 8A91B1E1-56C7-4ADC-ABEB-1C2CA1729EFF, whose interface's first member takes no arguments and
// returns an EFI_STATUS. What the call does is the component's behaviour:
//   Absent          - the protocol is not installed at all;
//   ReturnAtOnce    - the call records itself and returns ReturnStatus;
//   BootFirstActive - the call boots as a boot manager does: a "BootNext" is deleted and its
//                     option tried once (whatever its attributes); then it reads "BootOrder",
//                     takes the first Boot#### that is active (LOAD_OPTION_ACTIVE), of the boot
//                     category (not LOAD_OPTION_CATEGORY_APP) and well formed, sets
//                     "BootCurrent", and loads and starts its file path (LoadImage with
//                     BootPolicy TRUE, StartImage); when that image returns, or nothing could be
//                     booted, the call returns.
// Each call is recorded with what it saw and did.
//
//   auto menu = std::make_shared<sim::boot_menu::BootMenuComponent>(BootMenuBehaviour::BootFirstActive);
//   machine.AddComponent(menu);
//   ... boot ...
//   EXPECT_EQ(menu->Calls().size(), 1u);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::boot_menu {

inline constexpr EFI_GUID kBootMenuProtocolGuid = {
    0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}};

struct BootMenuProtocol {
  static constexpr EFI_GUID Guid = kBootMenuProtocolGuid;
  EFI_STATUS(EFIAPI* Run)(VOID);
};

enum class BootMenuBehaviour { Absent, ReturnAtOnce, BootFirstActive };

struct BootMenuCall {
  uint64_t TimeNs = 0;
  EFI_TPL Tpl = 0;
  std::optional<std::vector<uint8_t>> BootFlow;  // "BootFlow" as the call found it
  std::optional<uint16_t> BootNext;              // the "BootNext" it found and took
  std::optional<uint16_t> Booted;                // the Boot#### it tried last
  EFI_STATUS LoadStatus = EFI_NOT_STARTED;
  EFI_STATUS StartStatus = EFI_NOT_STARTED;
  EFI_STATUS Returned = EFI_SUCCESS;
};

class BootMenuComponent : public machine::ComponentModel {
 public:
  explicit BootMenuComponent(BootMenuBehaviour behaviour = BootMenuBehaviour::ReturnAtOnce,
                             EFI_STATUS return_status = EFI_SUCCESS);
  ~BootMenuComponent() override;

  std::string Name() const override { return "boot menu"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  BootMenuBehaviour Behaviour() const { return behaviour_; }
  void SetBehaviour(BootMenuBehaviour behaviour, EFI_STATUS return_status = EFI_SUCCESS);
  // Every call over all boots, in order.
  const std::vector<BootMenuCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  static EFI_STATUS EFIAPI RunThunk(VOID);
  EFI_STATUS Run();
  EFI_STATUS BootFirstActive(BootMenuCall& call);
  std::optional<std::vector<uint8_t>> ReadOption(uint16_t number);
  EFI_STATUS BootOption(BootMenuCall& call, uint16_t number, const std::vector<uint8_t>& path);

  BootMenuBehaviour behaviour_;
  EFI_STATUS return_status_;
  Platform* platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  BootMenuProtocol protocol_{};
  std::vector<BootMenuCall> calls_;
};

}  // namespace sim::boot_menu
