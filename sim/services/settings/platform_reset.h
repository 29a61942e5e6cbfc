// The chipset's platform reset protocol (8761D0B4-8EC4-46B5-86BA-7E1783085253): components ask it
// for a reset during the boot, and it keeps the request until the boot manager carries it out.
// The model keeps the pending reset type for one boot (none at power-on), answers Prepare with a
// configurable status, and records every call.
//
//   auto reset = std::make_shared<sim::settings::PlatformResetComponent>();
//   machine.AddComponent(reset);
//   ... boot ...
//   EXPECT_EQ(reset->PendingAtEnd().back(), 0);   // a cold reset was asked for
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "uefi/protocols/platform_reset.h"

namespace sim::settings {

struct PlatformResetCall {
  std::string Function;  // "Prepare", "SetPendingReset", "GetPendingReset", "SetUpdateInProgress"
  uint8_t Value = 0;     // the type set or returned, or the BOOLEAN
  unsigned Boot = 0;     // 1 for the first boot the component was installed in
};

class PlatformResetComponent : public machine::ComponentModel {
 public:
  PlatformResetComponent();
  ~PlatformResetComponent() override;

  std::string Name() const override { return "platform reset"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  void SetPrepareStatus(EFI_STATUS status) { prepare_status_ = status; }
  uint8_t Pending() const { return pending_; }
  void SetPending(uint8_t type) { pending_ = type; }
  // The pending type at the end of each boot, in boot order.
  const std::vector<uint8_t>& PendingAtEnd() const { return pending_at_end_; }
  const std::vector<PlatformResetCall>& Calls() const { return calls_; }

 private:
  struct Interface {
    PlatformResetProtocol Protocol;
    PlatformResetComponent* Self;
  };
  static PlatformResetComponent* From(PlatformResetProtocol* This);
  static EFI_STATUS EFIAPI PrepareThunk(PlatformResetProtocol* This);
  static EFI_STATUS EFIAPI SetPendingThunk(PlatformResetProtocol* This, UINT8 type);
  static EFI_STATUS EFIAPI GetPendingThunk(PlatformResetProtocol* This, UINT8* type);
  static EFI_STATUS EFIAPI SetUpdateInProgressThunk(PlatformResetProtocol* This, BOOLEAN inProgress);

  Interface interface_{};
  Platform* platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  EFI_STATUS prepare_status_ = EFI_SUCCESS;
  uint8_t pending_ = PLATFORM_RESET_NONE;
  unsigned boot_ = 0;
  std::vector<uint8_t> pending_at_end_;
  std::vector<PlatformResetCall> calls_;
};

}  // namespace sim::settings
