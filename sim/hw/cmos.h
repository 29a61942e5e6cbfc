// The CMOS RAM of the machine: the lower bank behind index/data ports 0x70/0x71 and the upper
// bank behind 0x72/0x73, 128 bytes each. Bit 7 of a lower-bank index (the NMI mask) is not
// part of the address.
//
//   sim::hw::Cmos cmos(hardware);
//   cmos.SetUpper(3, 1);   // the platform's trace enable byte
#pragma once

#include <array>
#include <cstdint>

#include "sim/hw/hardware_model.h"

namespace sim::hw {

class Cmos {
 public:
  explicit Cmos(HardwareModel& hardware);

  uint8_t Lower(uint8_t index) const { return lower_[index & 0x7F]; }
  uint8_t Upper(uint8_t index) const { return upper_[index & 0x7F]; }
  void SetLower(uint8_t index, uint8_t value) { lower_[index & 0x7F] = value; }
  void SetUpper(uint8_t index, uint8_t value) { upper_[index & 0x7F] = value; }

 private:
  std::array<uint8_t, 128> lower_{};
  std::array<uint8_t, 128> upper_{};
  uint8_t lowerIndex_ = 0;
  uint8_t upperIndex_ = 0;
};

}  // namespace sim::hw
