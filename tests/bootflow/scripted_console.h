// A console input whose key strokes are scripted on the virtual clock: each key becomes
// available at its time and is handed out, in order, by ReadKeyStroke (EFI_NOT_READY when none
// is due). Installed as the system table's ConIn.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/core/platform.h"

namespace flow_test {

struct ScriptedKey {
  uint64_t AtNs;
  EFI_INPUT_KEY Key;
};

class ScriptedConsoleIn {
 public:
  ScriptedConsoleIn(sim::Platform& platform, std::vector<ScriptedKey> keys) : platform_(platform), keys_(std::move(keys)) {
    protocol_.self = this;
    protocol_.proto.Reset = Reset;
    protocol_.proto.ReadKeyStroke = ReadKeyStroke;
    protocol_.proto.WaitForKey = nullptr;
    sim::ModelScope model(platform_);
    platform_.BootServices()->InstallProtocolInterface(&handle_, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID,
                                                       EFI_NATIVE_INTERFACE, &protocol_.proto);
    platform_.SetConsoleIn(handle_, &protocol_.proto);
  }
  ~ScriptedConsoleIn() {
    sim::ModelScope model(platform_);
    platform_.SetConsoleIn(nullptr, nullptr);
    platform_.BootServices()->UninstallProtocolInterface(handle_, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID,
                                                         &protocol_.proto);
  }
  ScriptedConsoleIn(const ScriptedConsoleIn&) = delete;
  ScriptedConsoleIn& operator=(const ScriptedConsoleIn&) = delete;

  size_t Reads() const { return reads_; }
  size_t Delivered() const { return next_; }

 private:
  struct Wrapped {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL proto;  // first: the interface pointer is the wrapper's
    ScriptedConsoleIn* self;
  };
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* key) {
    ScriptedConsoleIn* self = reinterpret_cast<Wrapped*>(This)->self;
    ++self->reads_;
    if (self->next_ >= self->keys_.size() || self->keys_[self->next_].AtNs > self->platform_.Clock().Now())
      return EFI_NOT_READY;
    *key = self->keys_[self->next_++].Key;
    return EFI_SUCCESS;
  }

  sim::Platform& platform_;
  std::vector<ScriptedKey> keys_;
  Wrapped protocol_{};
  EFI_HANDLE handle_ = nullptr;
  size_t next_ = 0;
  size_t reads_ = 0;
};

}  // namespace flow_test
