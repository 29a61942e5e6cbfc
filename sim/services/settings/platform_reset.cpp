/*
 * Firmware code reaches this model through four static thunks, which turn the protocol pointer
 * back into the component, log the call and read or change its state. Install starts a boot with
 * no pending reset and a new boot number, and Uninstall saves what is still pending. The log and
 * the saved values outlive the boots, so a test can read them afterwards.
 */
#include "sim/services/settings/platform_reset.h"

namespace sim::settings {

PlatformResetComponent::PlatformResetComponent() {
  interface_.Protocol = {PrepareThunk, SetPendingThunk, GetPendingThunk, SetUpdateInProgressThunk};
  interface_.Self = this;
}

PlatformResetComponent::~PlatformResetComponent() = default;

void PlatformResetComponent::Install(Platform& platform) {
  platform_ = &platform;
  // This also discards a value given through SetPending before the boot.
  pending_ = PLATFORM_RESET_NONE;  // what was asked for dies with the boot that asked
  ++boot_;
  ModelScope model(platform);
  handle_ = nullptr;
  platform.BootServices()->InstallMultipleProtocolInterfaces(&handle_, &PLATFORM_RESET_PROTOCOL_GUID,
                                                             &interface_.Protocol, nullptr);
}

void PlatformResetComponent::Uninstall(Platform& platform) {
  // Saved first, and even when the protocol cannot be removed below, because the next Install
  // overwrites pending_.
  pending_at_end_.push_back(pending_);
  if (handle_ != nullptr && Platform::Current() == &platform) {
    ModelScope model(platform);
    platform.BootServices()->UninstallMultipleProtocolInterfaces(handle_, &PLATFORM_RESET_PROTOCOL_GUID,
                                                                 &interface_.Protocol, nullptr);
  }
  handle_ = nullptr;
  platform_ = nullptr;
}

PlatformResetComponent* PlatformResetComponent::From(PlatformResetProtocol* This) {
  if (This == nullptr) return nullptr;
  // The cast works because Protocol is the first member of Interface, so both share one address.
  // Moving it would break every thunk.
  return reinterpret_cast<Interface*>(This)->Self;
}

EFI_STATUS EFIAPI PlatformResetComponent::PrepareThunk(PlatformResetProtocol* This) {
  PlatformResetComponent* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->calls_.push_back({"Prepare", 0, self->boot_});
  return self->prepare_status_;
}

EFI_STATUS EFIAPI PlatformResetComponent::SetPendingThunk(PlatformResetProtocol* This, UINT8 type) {
  PlatformResetComponent* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->calls_.push_back({"SetPendingReset", type, self->boot_});
  // The type is stored unchecked, whatever its value.
  self->pending_ = type;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformResetComponent::GetPendingThunk(PlatformResetProtocol* This, UINT8* type) {
  PlatformResetComponent* self = From(This);
  // A call refused here leaves no entry in the log.
  if (self == nullptr || type == nullptr) return EFI_INVALID_PARAMETER;
  *type = self->pending_;
  self->calls_.push_back({"GetPendingReset", self->pending_, self->boot_});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformResetComponent::SetUpdateInProgressThunk(PlatformResetProtocol* This, BOOLEAN inProgress) {
  PlatformResetComponent* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Only the log shows this call, as no other state changes.
  self->calls_.push_back({"SetUpdateInProgress", inProgress, self->boot_});
  return EFI_SUCCESS;
}

}  // namespace sim::settings
