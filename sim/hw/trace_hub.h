// The trace hub of the machine: the trace control byte (an MMIO byte at 0xFE1000E8) and the
// software trace channel windows, 64 bytes per (master, channel) at
// (master * 128 + channel) * 64 - 0x1E20000 (modulo 2^32). Every store into a window is
// recorded with its master, channel, offset, width and value; the stores of one channel are
// also decoded into messages (a time-stamped store at 0x10 opens a message, data stores at 0
// carry its bytes, the flag store at 0x30 closes it).
//
//   sim::hw::TraceHub hub(hardware);
//   hub.SetControl(0x05);   // trace hub present, tracing on
#pragma once

#include <cstdint>
#include <vector>

#include "sim/hw/hardware_model.h"

namespace sim::hw {

class TraceHub {
 public:
  static constexpr uint64_t kControlAddress = 0xFE1000E8;
  static constexpr uint64_t kWindowsBase = 0xFE1E0000;  // master 0, channel 0
  static constexpr uint32_t kMasters = 256;
  static constexpr uint32_t kChannelsPerMaster = 128;
  static constexpr uint64_t kWindowSize = 64;

  explicit TraceHub(HardwareModel& hardware, uint8_t control = 0xFF);

  void SetControl(uint8_t control) { control_ = control; }
  uint8_t Control() const { return control_; }

  struct Store {
    uint32_t master;
    uint32_t channel;
    uint32_t offset;  // within the channel window
    uint8_t width;
    uint64_t value;
  };
  const std::vector<Store>& Stores() const { return stores_; }

  struct Message {
    uint32_t master;
    uint32_t channel;
    uint32_t header;
    std::vector<uint8_t> payload;  // the bytes of the data stores, in order
    bool closed;                   // ended by the flag store
  };
  const std::vector<Message>& Messages() const { return messages_; }
  void Clear() {
    stores_.clear();
    messages_.clear();
  }

  static uint64_t WindowAddress(uint32_t master, uint32_t channel) {
    return static_cast<uint32_t>((master * kChannelsPerMaster + channel) * kWindowSize - 0x1E20000u);
  }

 private:
  void OnStore(uint64_t offset, uint8_t width, uint64_t value);

  uint8_t control_;
  std::vector<Store> stores_;
  std::vector<Message> messages_;
};

}  // namespace sim::hw
