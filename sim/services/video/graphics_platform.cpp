/*
 * Publishes a small protocol with a limit and a settable value, and logs the calls made to it.
 * Install either publishes at once, waits for a graphics output protocol to be installed, or
 * leaves it to a caller of Publish. The static protocol functions get back to the component
 * through the wrapper around the interface, so the component must stay at its address while the
 * protocol is installed.
 */
#include "sim/services/video/graphics_platform.h"

#include "uefi/protocols/graphics.h"

namespace sim::video {

GraphicsPlatformComponent::GraphicsPlatformComponent(GraphicsPlatformConfig config)
    : config_(config), value_(config.Value) {
  wrap_.self = this;
  wrap_.proto.GetLimit = GetLimit;
  wrap_.proto.GetValue = GetValue;
  wrap_.proto.SetValue = SetValue;
}

GraphicsPlatformComponent::~GraphicsPlatformComponent() = default;

void GraphicsPlatformComponent::Install(Platform& platform) {
  platform_ = &platform;
  handle_ = nullptr;
  watch_ = nullptr;
  wrap_.proto.Revision = config_.Revision;
  if (config_.When == PublishWhen::AtInstall) {
    Publish();
  } else if (config_.When == PublishWhen::FirstGraphicsOutput) {
    EFI_BOOT_SERVICES* bs = platform.BootServices();
    // The event is signalled by installations made after the registration, not for a graphics
    // output that is already there.
    if (!EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GraphicsOutputInstalled, this, &watch_)))
      bs->RegisterProtocolNotify(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, watch_, &registration_);
  }
}

void GraphicsPlatformComponent::Uninstall(Platform& platform) {
  ModelScope model(platform);
  // Still set only if the notification has not fired, since that closes the event itself.
  if (watch_ != nullptr) platform.BootServices()->CloseEvent(watch_);
  watch_ = nullptr;
  handle_ = nullptr;
  platform_ = nullptr;
}

EFI_STATUS GraphicsPlatformComponent::Publish() {
  if (platform_ == nullptr) return EFI_NOT_READY;
  // One publication per Install. handle_ is set on success only, so a failed attempt can be
  // repeated.
  if (handle_ != nullptr) return EFI_ALREADY_STARTED;
  ModelScope model(*platform_);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS st = platform_->BootServices()->InstallProtocolInterface(&handle, &kGraphicsPlatformProtocolGuid,
                                                                     EFI_NATIVE_INTERFACE, &wrap_.proto);
  if (!EFI_ERROR(st)) handle_ = handle;
  return st;
}

void EFIAPI GraphicsPlatformComponent::GraphicsOutputInstalled(EFI_EVENT event, VOID* context) {
  auto* self = static_cast<GraphicsPlatformComponent*>(context);
  if (self->platform_ == nullptr) return;
  ModelScope model(*self->platform_);
  // Closing the event first makes this a one-time trigger: a second graphics output no longer gets
  // here.
  self->platform_->BootServices()->CloseEvent(event);
  self->watch_ = nullptr;
  self->Publish();
}

EFI_STATUS EFIAPI GraphicsPlatformComponent::GetLimit(GraphicsPlatformProtocol* This, UINT32* Limit) {
  GraphicsPlatformComponent* self = From(This);
  // A null pointer is reported ahead of the configured status. With a configured error *Limit
  // stays untouched, yet the call is logged with the limit.
  EFI_STATUS st = Limit == nullptr ? EFI_INVALID_PARAMETER : self->config_.GetLimitStatus;
  if (!EFI_ERROR(st)) *Limit = self->config_.Limit;
  self->calls_.push_back({"GetLimit", self->config_.Limit, st, self->platform_ ? self->platform_->CurrentTpl() : 0});
  return st;
}

EFI_STATUS EFIAPI GraphicsPlatformComponent::GetValue(GraphicsPlatformProtocol* This, UINT32* Value) {
  GraphicsPlatformComponent* self = From(This);
  EFI_STATUS st = Value == nullptr ? EFI_INVALID_PARAMETER : self->config_.GetValueStatus;
  if (!EFI_ERROR(st)) *Value = self->value_;
  self->calls_.push_back({"GetValue", self->value_, st, self->platform_ ? self->platform_->CurrentTpl() : 0});
  return st;
}

EFI_STATUS EFIAPI GraphicsPlatformComponent::SetValue(GraphicsPlatformProtocol* This, UINT32 Value) {
  GraphicsPlatformComponent* self = From(This);
  // The limit itself is allowed: with Limit 10, 10 is stored, while 11 is refused and value_ keeps
  // its old content. The refused number is logged as well.
  EFI_STATUS st = Value > self->config_.Limit ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  if (!EFI_ERROR(st)) self->value_ = Value;
  self->calls_.push_back({"SetValue", Value, st, self->platform_ ? self->platform_->CurrentTpl() : 0});
  return st;
}

EFI_STATUS MarkExcludedGraphicsDriver(Platform& platform, EFI_HANDLE bindingHandle) {
  ModelScope model(platform);
  // Static because the installed interface pointer must stay valid after the return; marked
  // handles share this one byte.
  static UINT8 marker = 0;
  return platform.BootServices()->InstallProtocolInterface(&bindingHandle, &kExcludedGraphicsDriverGuid,
                                                           EFI_NATIVE_INTERFACE, &marker);
}

}  // namespace sim::video
