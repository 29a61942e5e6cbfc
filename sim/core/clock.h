// The machine's virtual clock: nanoseconds since power-on. Nothing in the platform model sleeps;
// Stall, WaitForEvent and the model's own AdvanceBy move this clock forward, and every timer
// that falls due on the way fires at its own instant, in order.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

class VirtualClock {
 public:
  uint64_t Now() const { return now_ns_; }
  uint64_t NowMicroseconds() const { return now_ns_ / 1000; }

  // Moves the clock forward, firing due timers (and the watchdog) on the way.
  void AdvanceBy(uint64_t ns) { AdvanceTo(now_ns_ + ns); }
  void AdvanceTo(uint64_t when_ns) {
    if (advance_) {
      advance_(when_ns);
    } else if (when_ns > now_ns_) {
      now_ns_ = when_ns;
    }
  }

  // Used by the platform: the timer engine that AdvanceTo drives, and the raw setter it uses
  // once it has fired what was due.
  void SetAdvanceHandler(std::function<void(uint64_t)> handler) { advance_ = std::move(handler); }
  void SetRaw(uint64_t now_ns) {
    if (now_ns > now_ns_) now_ns_ = now_ns;
  }

 private:
  uint64_t now_ns_ = 0;
  std::function<void(uint64_t)> advance_;
};

}  // namespace sim
