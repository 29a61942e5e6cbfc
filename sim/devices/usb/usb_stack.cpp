/*
 * Models an SMI trigger protocol and a USB stack that publishes its data as raw byte buffers.
 * UsbStackModel::Install writes the configuration into the buffers at fixed offsets, links them by
 * address (global data to host controller data to mailbox) and then installs the protocols. A
 * trigger runs the registered handlers synchronously, and the stack's own handler records a
 * snapshot when the command matches. Because the buffers are reachable through raw pointers, they
 * must not be reallocated while installed, and the accessors read them afresh on each call.
 */
#include "sim/devices/usb/usb_stack.h"

#include <cstring>
#include <stdexcept>

namespace sim::usb {
namespace {

// Offsets into global_; the group after the blank line holds offsets into hcd_. Several are odd,
// so the fields are unaligned and have to be copied with memcpy rather than accessed through a
// typed pointer.
constexpr size_t kFlags = 0x000;
constexpr size_t kHostControllerData = 0x6A1;
constexpr size_t kControllerFlags = 0x6C9;
constexpr size_t kSmmSupport = 0x6CF;
constexpr size_t kSwSmiValue = 0x71A;
constexpr size_t kSmiHandOff = 0x766;
constexpr size_t kOperation = 0x921;

constexpr size_t kMailbox = 0x000;
constexpr size_t kSmmReady64 = 0x008;
constexpr size_t kSmmReady8 = 0x010;
constexpr size_t kXhciArea = 0x3C2;
constexpr size_t kXhciCount = 0x3CA;
constexpr size_t kEhciArea = 0x3CE;
constexpr size_t kEhciCount = 0x3D6;

// A field that does not fit in the buffer reads as zero, so an empty buffer yields a count of 0 or
// a null area.
template <class T> T Get(const std::vector<uint8_t>& b, size_t at) {
  T v{};
  if (at + sizeof v <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
// The buffer must already be long enough for the field, which is why Install sizes the buffers
// before its first Put.
template <class T> void Put(std::vector<uint8_t>& b, size_t at, T v) { std::memcpy(b.data() + at, &v, sizeof v); }

}  // namespace

// ---- SmmControlModel ------------------------------------------------------------------------------

SmmControlModel::SmmControlModel(Platform& platform) : platform_(platform) {
  // The protocol functions receive only the protocol pointer, so the wrapper carries the way back
  // to this object.
  wrap_.self = this;
  wrap_.proto.Trigger = TriggerSmi;
  wrap_.proto.Clear = ClearSmi;
  wrap_.proto.MinimumTriggerPeriod = 0;
}

SmmControlModel::~SmmControlModel() = default;

EFI_STATUS SmmControlModel::Install() {
  ModelScope scope(platform_);
  // A null handle_ makes the boot service create a new handle and store it here.
  return platform_.BootServices()->InstallProtocolInterface(&handle_, &EFI_SMM_CONTROL2_PROTOCOL_GUID,
                                                            EFI_NATIVE_INTERFACE, &wrap_.proto);
}

EFI_STATUS SmmControlModel::Uninstall() {
  if (handle_ == nullptr) return EFI_SUCCESS;
  ModelScope scope(platform_);
  EFI_STATUS st = platform_.BootServices()->UninstallProtocolInterface(handle_, &EFI_SMM_CONTROL2_PROTOCOL_GUID,
                                                                       &wrap_.proto);
  // The handle is kept on failure, so the call can be repeated; after success a further call
  // returns at the top.
  if (!EFI_ERROR(st)) handle_ = nullptr;
  return st;
}

EFI_STATUS EFIAPI SmmControlModel::TriggerSmi(const EFI_SMM_CONTROL2_PROTOCOL* This, UINT8* CommandPort,
                                              UINT8* DataPort, BOOLEAN Periodic, UINTN ActivationInterval) {
  // This cast relies on `proto` being at the very start of Wrap.
  auto* self = reinterpret_cast<const Wrap*>(This)->self;
  Trigger t;
  // A null port leaves the optional empty, which keeps "not given" distinct from a given value of
  // 0.
  if (CommandPort) t.Command = *CommandPort;
  if (DataPort) t.Data = *DataPort;
  t.Periodic = Periodic != FALSE;
  t.Interval = ActivationInterval;
  // Recorded before the periodic check, so refused requests show up in the list too.
  self->triggers_.push_back(t);
  // A periodic SMI is not modelled; a one-shot SMI runs the handlers at once.
  if (Periodic) return EFI_INVALID_PARAMETER;
  // Handlers see a missing command as 0, while missing data stays empty. They finish before this
  // call returns, so the caller can inspect their effects immediately.
  const uint8_t command = t.Command.value_or(0);
  for (const Handler& h : self->handlers_) h(command, t.Data);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmControlModel::ClearSmi(const EFI_SMM_CONTROL2_PROTOCOL*, BOOLEAN Periodic) {
  return Periodic ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// ---- UsbStackModel --------------------------------------------------------------------------------

UsbStackModel::~UsbStackModel() = default;

void UsbStackModel::Install(Platform& platform) {
  // The previous installation has to go first, because the assignments below overwrite buffers its
  // interfaces still point to.
  if (platform_ != nullptr) Uninstall(*platform_);
  ModelScope scope(platform);
  platform_ = &platform;
  global_.assign(kGlobalDataSize, 0);
  hcd_.assign(kHostControllerDataSize, 0);
  // One byte longer than the kMailboxSize bytes that an SMI snapshot copies.
  mailbox_.assign(kMailboxSize + 1, 0xA5);  // whatever the stack left there
  smis_.clear();

  Put<uint32_t>(global_, kFlags, config_.Flags);
  // A zero pointer hides the host controller data from readers of global_, but hcd_ is still
  // filled in and the model's own accessors keep working.
  Put<uint64_t>(global_, kHostControllerData,
                config_.HasHostControllerData ? reinterpret_cast<uint64_t>(hcd_.data()) : 0);
  Put<uint32_t>(global_, kControllerFlags, config_.ControllerFlags);
  Put<uint8_t>(global_, kSmmSupport, config_.SmmSupport);
  Put<uint8_t>(global_, kSwSmiValue, config_.SwSmiValue);
  Put<uint8_t>(global_, kSmiHandOff, config_.SmiHandOff);
  Put<uint8_t>(global_, kOperation, config_.Operation);
  Put<uint64_t>(hcd_, kMailbox, reinterpret_cast<uint64_t>(mailbox_.data()));
  // Otherwise both fields keep the zeros from the assignment above.
  if (config_.SmmReady) {
    Put<uint64_t>(hcd_, kSmmReady64, 0x5A5A0001);
    Put<uint8_t>(hcd_, kSmmReady8, 1);
  }

  iface_ = {};
  iface_.GlobalData = config_.HasGlobalData ? global_.data() : nullptr;
  // Cleared so that the protocol gets a new handle.
  handle_ = nullptr;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  if (EFI_ERROR(bs->InstallProtocolInterface(&handle_, &kUsbStackProtocolGuid, EFI_NATIVE_INTERFACE, &iface_)))
    throw std::runtime_error("cannot install the USB stack protocol");
  if (config_.InstallMarkerProtocol)
    bs->InstallProtocolInterface(&markerHandle_, &kUsbStackMarkerProtocolGuid, EFI_NATIVE_INTERFACE, &marker_);
  smm_.reset();  // uninstalled above
  if (config_.InstallSmmControl) {
    smm_ = std::make_unique<SmmControlModel>(platform);
    if (EFI_ERROR(smm_->Install())) throw std::runtime_error("cannot install SMM Control2");
    // The stack's SMM part answers its own software SMI command value.
    smm_->AddHandler([this](uint8_t command, std::optional<uint8_t> data) {
      // The expected value is read from global_ at trigger time, so a change made there after
      // installation takes effect. Other commands leave no record.
      if (command != Get<uint8_t>(global_, kSwSmiValue)) return;
      Smi s;
      s.Data = data;
      // Copied, because the mailbox and the counts can change again before the record is examined.
      s.Mailbox.assign(mailbox_.begin(), mailbox_.begin() + kMailboxSize);
      s.XhciCount = XhciCount();
      s.EhciCount = EhciCount();
      smis_.push_back(std::move(s));
    });
  }
}

// Null handles are skipped, so this also works after a partial installation. The buffers, the
// recorded SMIs and the smm_ object are kept, so results remain readable until the next Install.
void UsbStackModel::Uninstall(Platform& platform) {
  ModelScope scope(platform);
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  if (handle_ != nullptr) bs->UninstallProtocolInterface(handle_, &kUsbStackProtocolGuid, &iface_);
  if (markerHandle_ != nullptr) bs->UninstallProtocolInterface(markerHandle_, &kUsbStackMarkerProtocolGuid, &marker_);
  handle_ = markerHandle_ = nullptr;
  if (smm_) smm_->Uninstall();
  // Tells the next Install that there is nothing to remove.
  platform_ = nullptr;
}

uint32_t UsbStackModel::Flags() const { return Get<uint32_t>(global_, kFlags); }
uint32_t UsbStackModel::XhciCount() const { return Get<uint32_t>(hcd_, kXhciCount); }
uint32_t UsbStackModel::EhciCount() const { return Get<uint32_t>(hcd_, kEhciCount); }
// Null until something stores an address in the field, since Install zeroes hcd_.
uint8_t* UsbStackModel::XhciArea() const { return reinterpret_cast<uint8_t*>(Get<uint64_t>(hcd_, kXhciArea)); }
uint8_t* UsbStackModel::EhciArea() const { return reinterpret_cast<uint8_t*>(Get<uint64_t>(hcd_, kEhciArea)); }

}  // namespace sim::usb
