// A platform component that listens to the boot manager's vendor milestones: the early event
// group C9341466-1A6C-4DED-89C2-7812B0299C45 and the notify marker protocol
// 7CE81409-048F-4507-B65D-6C8F84A745F9. It records every time either reaches it and, when told
// to, asks the platform reset protocol for a reset when the early event arrives, as a chipset
// component does that finds the PCH needs a reset before the boot goes on.
//
//   auto listener = std::make_shared<sim::vendor::PlatformHookListener>();
//   listener->RequestResetOnEarlyEvent(3, /*boot=*/1);   // a PCH reset, in the first boot only
//   machine.AddComponent(reset);      // the PlatformResetComponent the request goes to
//   machine.AddComponent(listener);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::vendor {

inline constexpr EFI_GUID kPlatformEarlyEventGroup = {
    0xC9341466, 0x1A6C, 0x4DED, {0x89, 0xC2, 0x78, 0x12, 0xB0, 0x29, 0x9C, 0x45}};
inline constexpr EFI_GUID kPlatformNotifyMarker = {
    0x7CE81409, 0x048F, 0x4507, {0xB6, 0x5D, 0x6C, 0x8F, 0x84, 0xA7, 0x45, 0xF9}};

struct HookSighting {
  unsigned Boot = 0;          // 1 for the first boot the listener was installed in
  size_t TraceEntries = 0;    // service calls in the trace when it arrived
  EFI_TPL Tpl = 0;            // the task priority level the notification ran at
  bool MarkerInstalled = false;  // marker only: a handle carried the marker when it arrived
};

class PlatformHookListener : public machine::ComponentModel {
 public:
  PlatformHookListener();
  ~PlatformHookListener() override;

  std::string Name() const override { return "vendor hook listener"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  // When the early event arrives, SetPendingReset(type) on the platform reset protocol: in boot
  // `boot` only, or in every boot.
  void RequestResetOnEarlyEvent(uint8_t type, std::optional<unsigned> boot = std::nullopt);

  const std::vector<HookSighting>& EarlyEvents() const { return early_; }
  const std::vector<HookSighting>& NotifyMarkers() const { return markers_; }
  // The SetPendingReset calls it made: the status each returned.
  const std::vector<EFI_STATUS>& ResetRequests() const { return requests_; }

 private:
  static void EFIAPI EarlyNotify(EFI_EVENT event, void* context);
  static void EFIAPI MarkerNotify(EFI_EVENT event, void* context);
  HookSighting Sighting() const;

  Platform* platform_ = nullptr;
  unsigned boot_ = 0;
  EFI_EVENT early_event_ = nullptr;
  EFI_EVENT marker_event_ = nullptr;
  void* marker_registration_ = nullptr;
  std::optional<uint8_t> request_type_;
  std::optional<unsigned> request_boot_;
  std::vector<HookSighting> early_;
  std::vector<HookSighting> markers_;
  std::vector<EFI_STATUS> requests_;
};

}  // namespace sim::vendor
