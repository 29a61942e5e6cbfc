/*
 * Maps the control byte and the channel windows into the hardware model and turns window stores
 * into a raw log and decoded messages. Both lists grow in store order. The callbacks hold this
 * object's address, so it must stay put while they can be called.
 */
#include "sim/hw/trace_hub.h"

namespace sim::hw {

TraceHub::TraceHub(HardwareModel& hardware, uint8_t control) : control_(control) {
  hardware.MapMmio(kControlAddress, 1,
                   {.Read = [this](uint64_t, uint8_t) -> uint64_t { return control_; },
                    .Write = [this](uint64_t, uint8_t, uint64_t value) { control_ = static_cast<uint8_t>(value); }});
  hardware.MapMmio(kWindowsBase, uint64_t{kMasters} * kChannelsPerMaster * kWindowSize,
                   {.Read = [](uint64_t, uint8_t) -> uint64_t { return 0; },
                    .Write = [this](uint64_t offset, uint8_t width, uint64_t value) { OnStore(offset, width, value); }});
}

void TraceHub::OnStore(uint64_t offset, uint8_t width, uint64_t value) {
  // Offset 0x20D0 gives window 131, so master 1, channel 3 and offset 0x10 within it.
  const uint64_t window = offset / kWindowSize;
  Store s{static_cast<uint32_t>(window / kChannelsPerMaster), static_cast<uint32_t>(window % kChannelsPerMaster),
          static_cast<uint32_t>(offset % kWindowSize), width, value};
  stores_.push_back(s);

  Message* open = nullptr;
  // Only the channel's newest message can take data; once it is closed, data stores are just
  // logged until a new header arrives.
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->master == s.master && it->channel == s.channel) {
      if (!it->closed) open = &*it;
      break;
    }
  }
  switch (s.offset) {
    case 0x10:  // time-stamped data: a new message header
    case 0x18:
      messages_.push_back({s.master, s.channel, static_cast<uint32_t>(value), {}, false});
      break;
    case 0x00:
      if (open != nullptr)
        for (uint8_t i = 0; i < width; ++i) open->payload.push_back(static_cast<uint8_t>(value >> (8 * i)));
      break;
    case 0x30:
      if (open != nullptr) open->closed = true;
      break;
    default: break;
  }
}

}  // namespace sim::hw
