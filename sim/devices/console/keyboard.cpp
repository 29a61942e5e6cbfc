/*
 * Feeds scripted key strokes into the two UEFI text input protocols as the virtual clock reaches
 * them. Poll is the one way in: reads, resets, wait events and the timer all call it to move due
 * strokes from the script into the device's buffer and run matching notifications, and reads then
 * take from the front of that buffer. The script may be shared, so a stroke taken through one
 * device is gone for the others, while buffer, notifications and toggle state belong to one
 * device. The events exist only between Install and Uninstall.
 */
#include "sim/devices/console/keyboard.h"

#include <algorithm>

namespace sim::console {

// ---- KeyScript ---------------------------------------------------------------------------------

void KeyScript::Add(ScriptedKey key) {
  // Strokes stay in time order; equal instants keep the order they were added in.
  auto at = std::upper_bound(keys_.begin() + static_cast<std::ptrdiff_t>(next_), keys_.end(), key.AtNs,
                             [](uint64_t t, const ScriptedKey& k) { return t < k.AtNs; });
  // The search starts at next_, so strokes already taken keep their places: with two taken, a late
  // stroke with AtNs 0 lands at index 2 or after and is due at once.
  keys_.insert(at, key);
}

// Going through Add merges the text with strokes already scripted. "ab" at 1000 with interval 500
// gives strokes at 1000 and 1500.
void KeyScript::Type(uint64_t at_ns, std::u16string_view text, uint64_t interval_ns) {
  for (char16_t c : text) {
    Add({.AtNs = at_ns, .UnicodeChar = c});
    at_ns += interval_ns;
  }
}

// Strokes are not erased; only next_ advances, so Keys and Replay still see the whole script. A
// stroke at exactly `now_ns` counts as due.
std::vector<ScriptedKey> KeyScript::TakeDue(uint64_t now_ns) {
  std::vector<ScriptedKey> out;
  while (next_ < keys_.size() && keys_[next_].AtNs <= now_ns) out.push_back(keys_[next_++]);
  return out;
}

std::shared_ptr<KeyScript> KeyScript::Replay() const {
  auto copy = std::make_shared<KeyScript>();
  // next_ is left at 0 in the copy, which is what makes every stroke due again.
  copy->keys_ = keys_;
  return copy;
}

uint64_t KeyScript::NextAt() const { return next_ < keys_.size() ? keys_[next_].AtNs : UINT64_MAX; }

// ---- KeyboardDevice ----------------------------------------------------------------------------

KeyboardDevice::KeyboardDevice(Platform& platform, std::shared_ptr<KeyScript> script)
    : platform_(platform), script_(script ? std::move(script) : std::make_shared<KeyScript>()) {
  // The static protocol functions receive only a pointer to proto, and From casts it back to the
  // wrapper to find self. So proto must stay the first member, and the device must not move.
  in_.self = this;
  in_.proto.Reset = Reset;
  in_.proto.ReadKeyStroke = ReadKeyStroke;
  ex_.self = this;
  ex_.proto.Reset = ResetEx;
  ex_.proto.ReadKeyStrokeEx = ReadKeyStrokeEx;
  ex_.proto.SetState = SetState;
  ex_.proto.RegisterKeyNotify = RegisterKeyNotify;
  ex_.proto.UnregisterKeyNotify = UnregisterKeyNotify;
}

KeyboardDevice::~KeyboardDevice() {
  // Uninstall calls boot services, so it runs only while this device's platform is the current
  // one.
  if (Platform::Current() == &platform_) Uninstall();
}

EFI_STATUS KeyboardDevice::Install(EFI_HANDLE handle) {
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // Both wait events share WaitNotify, which tells them apart by the event it is passed.
  EFI_STATUS st = bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitNotify, this, &wait_);
  if (!EFI_ERROR(st)) st = bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitNotify, this, &wait_ex_);
  if (!EFI_ERROR(st)) st = bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TimerNotify, this, &timer_);
  if (EFI_ERROR(st)) {
    // handle_ is still null here, so Uninstall skips the protocols and just closes the events that
    // were created.
    Uninstall();
    return st;
  }
  // The events go into the protocols before these are published, so no client finds a null one.
  in_.proto.WaitForKey = wait_;
  ex_.proto.WaitForKeyEx = wait_ex_;
  EFI_HANDLE h = handle;
  st = bs->InstallMultipleProtocolInterfaces(&h, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &in_.proto,
                                             &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &ex_.proto, nullptr);
  if (EFI_ERROR(st)) {
    Uninstall();
    return st;
  }
  // Set only after success, since Uninstall takes a non-null handle_ to mean that the protocols
  // are installed.
  handle_ = handle;
  ArmTimer();
  return EFI_SUCCESS;
}

// The protocols come off before the events close, as clients reach the wait events through them.
// If removal is refused, everything stays as it was and the call can be repeated; after success a
// further call does nothing.
EFI_STATUS KeyboardDevice::Uninstall() {
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  if (handle_) {
    EFI_STATUS st = bs->UninstallMultipleProtocolInterfaces(handle_, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &in_.proto,
                                                            &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &ex_.proto,
                                                            nullptr);
    if (EFI_ERROR(st)) return st;
    handle_ = nullptr;
  }
  for (EFI_EVENT* e : {&wait_, &wait_ex_, &timer_})
    if (*e) bs->CloseEvent(*e), *e = nullptr;
  return EFI_SUCCESS;
}

void KeyboardDevice::Poll() {
  for (const ScriptedKey& k : script_->TakeDue(platform_.Clock().Now())) {
    buffer_.push_back(k);
    // Notifications of a registered key run as the stroke arrives.
    for (size_t i = 0; i < notifies_.size(); ++i) {
      const EFI_KEY_DATA& want = notifies_[i].Key;
      if (want.Key.ScanCode != k.ScanCode || want.Key.UnicodeChar != k.UnicodeChar) continue;
      // Without the valid bit in the registration, a stroke matches whatever its shift state. With
      // it the bits must be equal: a key registered with left Control does not match left Control
      // plus left Shift. Toggle state is not compared.
      if ((want.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) &&
          (want.KeyState.KeyShiftState & ~EFI_SHIFT_STATE_VALID) != k.ShiftState)
        continue;
      EFI_KEY_DATA data{};
      data.Key.ScanCode = k.ScanCode;
      data.Key.UnicodeChar = k.UnicodeChar;
      data.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | k.ShiftState;
      data.KeyState.KeyToggleState = static_cast<EFI_KEY_TOGGLE_STATE>(EFI_TOGGLE_STATE_VALID | k.ToggleState | toggle_);
      ++notified_;
      DriverScope callout(platform_);
      notifies_[i].Function(&data);
    }
  }
}

void KeyboardDevice::ArmTimer() {
  // There is no timer before Install or after Uninstall.
  if (!timer_) return;
  const uint64_t next = script_->NextAt();
  const uint64_t now = platform_.Clock().Now();
  ModelScope model(platform_);
  if (next == UINT64_MAX) {
    platform_.BootServices()->SetTimer(timer_, TimerCancel, 0);
    return;
  }
  // SetTimer counts 100 ns units; round up so the timer never fires before the stroke is due.
  const uint64_t delay = next > now ? (next - now + 99) / 100 : 0;
  // A stroke 250 ns away gives (250 + 99) / 100 = 3 units, or 300 ns. One already due gives 0,
  // which UEFI defines as the next timer tick.
  platform_.BootServices()->SetTimer(timer_, TimerRelative, delay);
}

VOID EFIAPI KeyboardDevice::WaitNotify(EFI_EVENT event, VOID* context) {
  auto* self = static_cast<KeyboardDevice*>(context);
  ModelScope model(self->platform_);
  self->Poll();
  bool any = false;
  // A stroke without scan code or character signals only the extended event. Pop drops it for
  // plain reads, so signalling WaitForKey would wake a caller who then gets EFI_NOT_READY.
  for (const ScriptedKey& k : self->buffer_)
    if (event == self->wait_ex_ || k.ScanCode || k.UnicodeChar) any = true;
  if (any) self->platform_.BootServices()->SignalEvent(event);
}

VOID EFIAPI KeyboardDevice::TimerNotify(EFI_EVENT, VOID* context) {
  auto* self = static_cast<KeyboardDevice*>(context);
  ModelScope model(self->platform_);
  self->Poll();
  // The timer is one-shot. Arming it after Poll, which has advanced next_, aims it at the
  // following stroke instead of the same one.
  self->ArmTimer();
}

// Both protocols drain one buffer. With a lone shift stroke followed by "a", a plain read returns
// "a" and the shift stroke is lost to extended reads too.
EFI_STATUS KeyboardDevice::Pop(EFI_KEY_DATA& out, bool plain) {
  Poll();
  while (!buffer_.empty()) {
    ScriptedKey k = buffer_.front();
    buffer_.pop_front();
    // A stroke of a shift key alone carries no character; the plain protocol does not report it.
    if (plain && !k.ScanCode && !k.UnicodeChar) continue;
    out = {};
    out.Key.ScanCode = k.ScanCode;
    out.Key.UnicodeChar = k.UnicodeChar;
    out.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | k.ShiftState;
    out.KeyState.KeyToggleState = static_cast<EFI_KEY_TOGGLE_STATE>(EFI_TOGGLE_STATE_VALID | k.ToggleState | toggle_);
    ++read_;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI KeyboardDevice::Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN) {
  KeyboardDevice* self = From(This);
  // Without this, strokes already due but not yet moved would turn up after the reset. Their
  // notifications still run.
  self->Poll();
  self->buffer_.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KeyboardDevice::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key) {
  if (!Key) return EFI_INVALID_PARAMETER;
  EFI_KEY_DATA data;
  EFI_STATUS st = From(This)->Pop(data, true);
  // The caller's key is left untouched when nothing is ready.
  if (st == EFI_SUCCESS) *Key = data.Key;
  return st;
}

EFI_STATUS EFIAPI KeyboardDevice::ResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, BOOLEAN) {
  KeyboardDevice* self = From(This);
  self->Poll();
  self->buffer_.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KeyboardDevice::ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData) {
  if (!KeyData) return EFI_INVALID_PARAMETER;
  return From(This)->Pop(*KeyData, false);
}

EFI_STATUS EFIAPI KeyboardDevice::SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_TOGGLE_STATE* State) {
  if (!State) return EFI_INVALID_PARAMETER;
  if (!(*State & EFI_TOGGLE_STATE_VALID)) return EFI_UNSUPPORTED;
  // Replaces the previous state, so passing the valid bit alone turns all three locks off. Pop
  // adds these bits at read time, so strokes already buffered are affected too.
  From(This)->toggle_ = *State & (EFI_SCROLL_LOCK_ACTIVE | EFI_NUM_LOCK_ACTIVE | EFI_CAPS_LOCK_ACTIVE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KeyboardDevice::RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData,
                                                    EFI_KEY_NOTIFY_FUNCTION Function, VOID** NotifyHandle) {
  if (!KeyData || !Function || !NotifyHandle) return EFI_INVALID_PARAMETER;
  KeyboardDevice* self = From(This);
  // Registering the same function, key and shift state again returns the existing handle, so the
  // function still runs once per stroke.
  for (const Notify& n : self->notifies_)
    if (n.Function == Function && n.Key.Key.ScanCode == KeyData->Key.ScanCode &&
        n.Key.Key.UnicodeChar == KeyData->Key.UnicodeChar &&
        n.Key.KeyState.KeyShiftState == KeyData->KeyState.KeyShiftState) {
      *NotifyHandle = n.Handle.get();
      return EFI_SUCCESS;
    }
  // The handle is the address of a separately allocated byte, which stays the same when the vector
  // grows or its entries shift.
  Notify n{*KeyData, Function, std::make_unique<uint8_t>(0)};
  *NotifyHandle = n.Handle.get();
  self->notifies_.push_back(std::move(n));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KeyboardDevice::UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, VOID* NotifyHandle) {
  KeyboardDevice* self = From(This);
  auto it = std::find_if(self->notifies_.begin(), self->notifies_.end(),
                         [&](const Notify& n) { return n.Handle.get() == NotifyHandle; });
  if (!NotifyHandle || it == self->notifies_.end()) return EFI_INVALID_PARAMETER;
  self->notifies_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace sim::console
