/*
 * Publishes a fast-boot policy record and a table of three callbacks, and logs the callbacks as
 * they arrive. Install rebuilds the record from the configuration, or partly from two variables,
 * and points it at buffers the component owns. The static callbacks reach their component through
 * gActive, so the latest Install takes them over, and Uninstall or destruction clears gActive only
 * while it still names that component.
 */
#include "sim/services/fast_boot/fast_boot_component.h"

namespace sim::fast_boot {

namespace {
// The services table carries no context: the one installed component answers the calls.
FastBootComponent* gActive = nullptr;

// Whether "FastBootOption" holds together: a device path whose nodes stay inside the bytes and
// end with an end-of-entire-path node, then a u32 size m and exactly m bytes.
bool HoldsTogether(const std::vector<uint8_t>& v) {
  size_t at = 0;
  for (;;) {
    // The subtraction cannot wrap, because a node is accepted only if it fits in the bytes left.
    if (v.size() - at < 4) return false;
    const uint16_t length = static_cast<uint16_t>(v[at + 2] | (v[at + 3] << 8));
    // A length under 4 would not cover the node's own header, and a zero length would loop
    // forever.
    if (length < 4 || length > v.size() - at) return false;
    const bool end = v[at] == 0x7F && v[at + 1] == 0xFF;
    at += length;
    if (end) break;
  }
  if (v.size() - at < 4) return false;
  const uint32_t m = static_cast<uint32_t>(v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (uint32_t(v[at + 3]) << 24));
  // Trailing bytes fail too: 7F FF 04 00, 02 00 00 00, AA BB gives at = 4, m = 2 and 10 - 4 - 4 =
  // 2, so it passes.
  return v.size() - at - 4 == m;
}
}  // namespace

FastBootComponent::FastBootComponent(FastBootConfig config) : config_(std::move(config)) {
  services_.ShouldAbandon = ShouldAbandon;
  services_.BeforeLaunch = BeforeLaunch;
  services_.ImageLoaded = ImageLoaded;
}

FastBootComponent::~FastBootComponent() {
  if (gActive == this) gActive = nullptr;
}

void FastBootComponent::Install(Platform& platform) {
  ModelScope model(platform);
  gActive = this;
  // Starting from a fresh copy drops whatever was written into the installed record during the
  // previous boot.
  record_ = config_.Record;
  target_ = config_.Target;
  if (config_.FromRecords) FillFromRecords(platform);
  skip_ = config_.SkipClasses;
  // Taken only once target_ and skip_ are final, since resizing either vector later could leave
  // the record with a dangling pointer.
  record_.BootRecord = target_.empty() ? nullptr : target_.data();
  record_.SkipClassTable = skip_.empty() ? nullptr : skip_.data();
  record_.SkipClassTableSize = skip_.size();
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  if (config_.InstallPolicy) {
    EFI_HANDLE handle = nullptr;
    bs->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&kFastBootPolicyGuid), EFI_NATIVE_INTERFACE,
                                 &record_);
  }
  if (config_.InstallServices) {
    EFI_HANDLE handle = nullptr;
    bs->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&kFastBootServicesGuid), EFI_NATIVE_INTERFACE,
                                 &services_);
  }
}

void FastBootComponent::FillFromRecords(Platform& platform) {
  record_.LastBootValid = 0;
  record_.BootOptionNumber = 0;
  target_.clear();
  const Variable* last = platform.Variables().Find(u"LastBoot", kFastBootRecordGuid);
  const Variable* option = platform.Variables().Find(u"FastBootOption", kFastBootRecordGuid);
  // Both can be written by the OS: a record that does not hold together is no record.
  if (option != nullptr && !HoldsTogether(option->data)) option = nullptr;
  if (option != nullptr) target_ = option->data;
  if (last == nullptr || last->data.size() != 38) return;
  record_.BootOptionNumber = static_cast<uint16_t>(last->data[0] | (last->data[1] << 8));
  const bool uefi = (last->data[2] & 1) != 0;
  // With bit 0 set and no usable option the result is 0; with bit 0 clear the option does not
  // matter.
  record_.LastBootValid = (!uefi || option != nullptr) ? 1 : 0;
}

void FastBootComponent::Uninstall(Platform&) {
  if (gActive == this) gActive = nullptr;
}

EFI_STATUS EFIAPI FastBootComponent::ShouldAbandon(VOID** First, VOID** Second) {
  if (gActive == nullptr) return EFI_NOT_READY;
  if (First != nullptr) *First = nullptr;
  if (Second != nullptr) *Second = nullptr;
  gActive->calls_.push_back({"ShouldAbandon", gActive->config_.ShouldAbandonStatus});
  return gActive->config_.ShouldAbandonStatus;
}

VOID EFIAPI FastBootComponent::BeforeLaunch() {
  if (gActive != nullptr) gActive->calls_.push_back({"BeforeLaunch", EFI_SUCCESS});
}

VOID EFIAPI FastBootComponent::ImageLoaded() {
  if (gActive != nullptr) gActive->calls_.push_back({"ImageLoaded", EFI_SUCCESS});
}

}  // namespace sim::fast_boot
