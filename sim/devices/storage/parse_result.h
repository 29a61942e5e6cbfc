// Results of the storage parsers: a value or the reason the outside bytes were refused, and the
// little-endian field readers they share. Every read names its offset and length and is checked
// against the span it reads from, so a length field can never carry a read past its buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "uefi/base.h"

namespace sim::storage {

enum class ParseError {
  kTruncated,     // the bytes end before the structure does
  kBadSignature,  // a magic number or signature is wrong
  kBadChecksum,   // a CRC32 or checksum does not match
  kOutOfBounds,   // an offset, LBA or cluster lies outside the device or the table
  kBadField,      // a field holds a value the format does not allow
  kChainLoop,     // a cluster chain runs in a circle
  kNotFound,      // the name looked up is not there
  kNotADirectory, // a path component names a file
  kIoError,       // the device refused the read
};

const char* ParseErrorName(ParseError e);

struct ParseFailure {
  ParseError code;
  std::string what;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(ParseFailure failure) : v_(std::move(failure)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const ParseFailure& failure() const { return std::get<1>(v_); }
  ParseError error() const { return failure().code; }

 private:
  std::variant<T, ParseFailure> v_;
};

inline ParseFailure Fail(ParseError code, std::string what) { return {code, std::move(what)}; }

// Reads `out.size()` bytes at byte `offset` of a device or volume. Returns false when the range
// lies past the end or the device fails.
using ByteReader = std::function<bool(uint64_t offset, std::span<uint8_t> out)>;

// A reader over bytes held in memory.
ByteReader SpanReader(std::span<const uint8_t> bytes);

// Little-endian fields of a span; `Has` tells whether [offset, offset+size) lies inside it.
inline bool Has(std::span<const uint8_t> s, uint64_t offset, uint64_t size) {
  return offset <= s.size() && size <= s.size() - offset;
}
inline uint8_t Le8(std::span<const uint8_t> s, size_t off) { return s[off]; }
inline uint16_t Le16(std::span<const uint8_t> s, size_t off) {
  return static_cast<uint16_t>(s[off] | (s[off + 1] << 8));
}
inline uint32_t Le32(std::span<const uint8_t> s, size_t off) {
  return uint32_t(s[off]) | (uint32_t(s[off + 1]) << 8) | (uint32_t(s[off + 2]) << 16) |
         (uint32_t(s[off + 3]) << 24);
}
inline uint64_t Le64(std::span<const uint8_t> s, size_t off) {
  return uint64_t(Le32(s, off)) | (uint64_t(Le32(s, off + 4)) << 32);
}
inline EFI_GUID GuidAt(std::span<const uint8_t> s, size_t off) {
  EFI_GUID g;
  g.Data1 = Le32(s, off);
  g.Data2 = Le16(s, off + 4);
  g.Data3 = Le16(s, off + 6);
  std::memcpy(g.Data4, s.data() + off + 8, 8);
  return g;
}

// The CRC32 of the GPT (IEEE 802.3 polynomial, reflected, initial and final XOR all ones).
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace sim::storage
