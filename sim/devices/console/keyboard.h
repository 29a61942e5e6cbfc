// A keyboard as the firmware's text input sees it: EFI_SIMPLE_TEXT_INPUT_PROTOCOL and
// EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL over a script of key strokes that "arrive" at given
// instants of the virtual clock. A stroke is readable once the clock has reached its instant;
// WaitForKey is signalled then (WaitForEvent polls it while the clock moves), and registered
// key notifications run from a timer armed for the next stroke. Reset discards the strokes
// that have arrived and not been read; later ones still come.
//
//   auto script = std::make_shared<sim::console::KeyScript>();
//   script->Add({.AtNs = 2'000'000'000, .ScanCode = SCAN_F2});   // F2 two seconds after power-on
//   script->Type(3'000'000'000, u"yes\r", 50'000'000);          // a word, one key every 50 ms
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "sim/core/platform.h"

namespace sim::console {

struct ScriptedKey {
  uint64_t AtNs = 0;
  uint16_t ScanCode = 0;
  char16_t UnicodeChar = 0;
  uint32_t ShiftState = 0;  // EFI_*_PRESSED bits (EFI_SHIFT_STATE_VALID is added when read)
  uint8_t ToggleState = 0;  // EFI_*_ACTIVE bits
};

// The strokes of one physical keyboard, kept in time order; shared by the device that reads
// them, so that a driver restarted during the boot does not see them again.
class KeyScript {
 public:
  void Add(ScriptedKey key);
  // One stroke per character, the first at `at_ns`, then every `interval_ns`.
  void Type(uint64_t at_ns, std::u16string_view text, uint64_t interval_ns = 100'000'000);
  const std::vector<ScriptedKey>& Keys() const { return keys_; }
  // How many strokes have been taken from the script (arrived at the keyboard).
  size_t Taken() const { return next_; }
  // Takes the strokes due at `now_ns`.
  std::vector<ScriptedKey> TakeDue(uint64_t now_ns);
  // The instant of the next stroke not yet taken (UINT64_MAX when none is left).
  uint64_t NextAt() const;
  // The same strokes, none taken yet (a new boot of the same keyboard).
  std::shared_ptr<KeyScript> Replay() const;

 private:
  std::vector<ScriptedKey> keys_;
  size_t next_ = 0;
};

class KeyboardDevice {
 public:
  KeyboardDevice(Platform& platform, std::shared_ptr<KeyScript> script);
  ~KeyboardDevice();
  KeyboardDevice(const KeyboardDevice&) = delete;
  KeyboardDevice& operator=(const KeyboardDevice&) = delete;

  // Creates the events and installs both protocols on `handle` (which must exist).
  EFI_STATUS Install(EFI_HANDLE handle);
  EFI_STATUS Uninstall();
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* TextIn() { return &in_.proto; }
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* TextInEx() { return &ex_.proto; }
  size_t KeysRead() const { return read_; }
  size_t NotificationsRun() const { return notified_; }
  const std::shared_ptr<KeyScript>& Script() const { return script_; }

 private:
  struct InWrap {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL proto;
    KeyboardDevice* self;
  };
  struct ExWrap {
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL proto;
    KeyboardDevice* self;
  };
  struct Notify {
    EFI_KEY_DATA Key;
    EFI_KEY_NOTIFY_FUNCTION Function;
    std::unique_ptr<uint8_t> Handle;
  };
  static KeyboardDevice* From(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* p) { return reinterpret_cast<InWrap*>(p)->self; }
  static KeyboardDevice* From(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* p) { return reinterpret_cast<ExWrap*>(p)->self; }
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN);
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY*);
  static EFI_STATUS EFIAPI ResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, BOOLEAN);
  static EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_DATA*);
  static EFI_STATUS EFIAPI SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_TOGGLE_STATE*);
  static EFI_STATUS EFIAPI RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_DATA*,
                                             EFI_KEY_NOTIFY_FUNCTION, VOID**);
  static EFI_STATUS EFIAPI UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, VOID*);
  static VOID EFIAPI WaitNotify(EFI_EVENT event, VOID* context);
  static VOID EFIAPI TimerNotify(EFI_EVENT event, VOID* context);

  // Moves the strokes that have arrived into the buffer, running key notifications for them.
  void Poll();
  void ArmTimer();
  EFI_STATUS Pop(EFI_KEY_DATA& out, bool plain);

  Platform& platform_;
  std::shared_ptr<KeyScript> script_;
  InWrap in_{};
  ExWrap ex_{};
  EFI_HANDLE handle_ = nullptr;
  EFI_EVENT wait_ = nullptr;
  EFI_EVENT wait_ex_ = nullptr;
  EFI_EVENT timer_ = nullptr;
  std::deque<ScriptedKey> buffer_;
  std::vector<Notify> notifies_;
  uint8_t toggle_ = 0;
  size_t read_ = 0;
  size_t notified_ = 0;
};

}  // namespace sim::console
