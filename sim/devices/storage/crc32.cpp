/*
 * Computes table-driven CRC-32, names parse errors and adapts a byte span to the ByteReader
 * callback.
 */
#include <array>

#include "sim/devices/storage/parse_result.h"

namespace sim::storage {

namespace {
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Each step shifts out one low bit and folds in the reflected CRC-32 polynomial if that bit
    // was set.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();
}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  // Inverting here undoes the final inversion of an earlier call, so passing its result continues
  // the checksum over the next piece. Empty input returns crc unchanged.
  crc = ~crc;
  for (uint8_t b : bytes) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

const char* ParseErrorName(ParseError e) {
  switch (e) {
    case ParseError::kTruncated: return "truncated";
    case ParseError::kBadSignature: return "bad signature";
    case ParseError::kBadChecksum: return "bad checksum";
    case ParseError::kOutOfBounds: return "out of bounds";
    case ParseError::kBadField: return "bad field";
    case ParseError::kChainLoop: return "chain loop";
    case ParseError::kNotFound: return "not found";
    case ParseError::kNotADirectory: return "not a directory";
    case ParseError::kIoError: return "i/o error";
  }
  return "?";
}

ByteReader SpanReader(std::span<const uint8_t> bytes) {
  // The lambda holds the span, not the bytes, so the buffer must outlive the reader.
  return [bytes](uint64_t offset, std::span<uint8_t> out) {
    if (!Has(bytes, offset, out.size())) return false;
    std::memcpy(out.data(), bytes.data() + offset, out.size());
    return true;
  };
}

}  // namespace sim::storage
