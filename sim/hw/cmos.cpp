#include "sim/hw/cmos.h"

namespace sim::hw {

Cmos::Cmos(HardwareModel& hardware) {
  // Offset 0 is the index register, offset 1 the data register; accesses wider than a byte see
  // the data byte in their low byte, as on the ISA bus.
  hardware.MapPorts(0x70, 2,
                    {.Read = [this](uint16_t offset, uint8_t) -> uint64_t {
                       return offset == 0 ? lowerIndex_ : lower_[lowerIndex_ & 0x7F];
                     },
                     .Write = [this](uint16_t offset, uint8_t, uint64_t value) {
                       if (offset == 0) lowerIndex_ = static_cast<uint8_t>(value);
                       else lower_[lowerIndex_ & 0x7F] = static_cast<uint8_t>(value);
                     }});
  hardware.MapPorts(0x72, 2,
                    {.Read = [this](uint16_t offset, uint8_t) -> uint64_t {
                       return offset == 0 ? upperIndex_ : upper_[upperIndex_ & 0x7F];
                     },
                     .Write = [this](uint16_t offset, uint8_t, uint64_t value) {
                       if (offset == 0) upperIndex_ = static_cast<uint8_t>(value);
                       else upper_[upperIndex_ & 0x7F] = static_cast<uint8_t>(value);
                     }});
}

}  // namespace sim::hw
