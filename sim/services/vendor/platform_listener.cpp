/*
 * Turns two firmware signals into lists of sightings that outlast a boot. Install creates one
 * event in the early event group and one tied to installations of the marker protocol; both pass
 * the listener as context, so it must outlive them. The early notification may go on to request a
 * reset, while the marker notification drains the handles reported to it.
 */
#include "sim/services/vendor/platform_listener.h"

#include "uefi/protocols/platform_reset.h"

namespace sim::vendor {

PlatformHookListener::PlatformHookListener() = default;
PlatformHookListener::~PlatformHookListener() = default;

void PlatformHookListener::RequestResetOnEarlyEvent(uint8_t type, std::optional<unsigned> boot) {
  request_type_ = type;
  request_boot_ = boot;
}

void PlatformHookListener::Install(Platform& platform) {
  platform_ = &platform;
  // Counted before the events exist, so a sighting in the first boot already carries 1.
  ++boot_;
  ModelScope model(platform);
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  early_event_ = marker_event_ = nullptr;
  marker_registration_ = nullptr;
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EarlyNotify, this, &kPlatformEarlyEventGroup, &early_event_);
  if (!EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkerNotify, this, &marker_event_)))
    bs->RegisterProtocolNotify(&kPlatformNotifyMarker, marker_event_, &marker_registration_);
}

void PlatformHookListener::Uninstall(Platform& platform) {
  // The events are closed only while this platform is current and still has boot services;
  // otherwise the stale handles are just dropped.
  if (Platform::Current() == &platform && platform.BootServicesActive()) {
    ModelScope model(platform);
    if (early_event_) platform.BootServices()->CloseEvent(early_event_);
    if (marker_event_) platform.BootServices()->CloseEvent(marker_event_);
  }
  early_event_ = marker_event_ = nullptr;
  platform_ = nullptr;
}

HookSighting PlatformHookListener::Sighting() const {
  HookSighting s;
  s.Boot = boot_;
  s.TraceEntries = platform_->Trace().Entries().size();
  s.Tpl = platform_->CurrentTpl();
  return s;
}

void EFIAPI PlatformHookListener::EarlyNotify(EFI_EVENT, void* context) {
  auto* self = static_cast<PlatformHookListener*>(context);
  // Recorded before the reset request, so the sighting is kept even if that call does not return.
  self->early_.push_back(self->Sighting());
  // An unset boot matches every boot; with request_boot_ 1, the second boot (boot_ 2) stops here.
  if (!self->request_type_ || (self->request_boot_ && *self->request_boot_ != self->boot_)) return;
  PlatformResetProtocol* reset = nullptr;
  EFI_STATUS st = self->platform_->BootServices()->LocateProtocol(&PLATFORM_RESET_PROTOCOL_GUID, nullptr,
                                                                  reinterpret_cast<void**>(&reset));
  if (!EFI_ERROR(st)) st = reset->SetPendingReset(reset, *self->request_type_);
  // A failed LocateProtocol is recorded too, so an entry does not prove that SetPendingReset was
  // reached.
  self->requests_.push_back(st);
}

void EFIAPI PlatformHookListener::MarkerNotify(EFI_EVENT, void* context) {
  auto* self = static_cast<PlatformHookListener*>(context);
  EFI_BOOT_SERVICES* bs = self->platform_->BootServices();
  // One sighting per installation the notification reports.
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    // Each call with the registration key yields the next new handle, and the error once none is
    // left ends the loop.
    if (EFI_ERROR(bs->LocateHandle(ByRegisterNotify, nullptr, self->marker_registration_, &size, &handle))) break;
    HookSighting s = self->Sighting();
    void* iface = nullptr;
    s.MarkerInstalled = !EFI_ERROR(bs->HandleProtocol(handle, &kPlatformNotifyMarker, &iface));
    self->markers_.push_back(s);
  }
}

}  // namespace sim::vendor
