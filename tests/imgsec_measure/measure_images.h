// Inputs of the measured boot tests: small PE32, PE32+ and TE images with a chosen machine,
// subsystem and ImageBase, and a GPT disk with two partitions written by sfdisk once per test
// program.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/base.h"

namespace measure_test {

using Bytes = std::vector<uint8_t>;

struct PeShape {
  bool Pe32 = false;  // PE32 (0x10B) instead of PE32+ (0x20B)
  bool Te = false;    // a TE image instead
  uint16_t Machine = 0x8664;
  uint16_t Subsystem = 10;
  uint64_t ImageBase = 0x180000000ull;
};
// Headers in the first 0x200 bytes, one section of 0x200 bytes of raw data behind them.
Bytes BuildImage(const PeShape& shape);

// File offsets of fields of a BuildImage PE image.
inline constexpr size_t kPeOffset = 0x40;
inline constexpr size_t kChecksumOffset = kPeOffset + 24 + 64;
inline constexpr size_t kSectionData = 0x200;

// The bytes of a 4 MiB GPT disk with two partitions (sfdisk), built on first use.
const Bytes& GptDisk();

}  // namespace measure_test
