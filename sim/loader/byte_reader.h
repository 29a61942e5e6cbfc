// Bounds-checked little-endian reads from a byte buffer. Every read states the offset it wants and
// fails, rather than reading past the end, when the bytes are not all there; offset arithmetic is
// done in 64 bits with overflow checks, so a length field from a file can never wrap around.
//
//   ByteReader r(file);
//   UINT32 lfanew;
//   if (!r.U32(0x3C, lfanew)) return EFI_LOAD_ERROR;
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace sim::loader {

// True when [offset, offset + length) lies within a buffer of `size` bytes.
constexpr bool RangeFits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t Size() const { return bytes_.size(); }
  const uint8_t* Data() const { return bytes_.data(); }
  bool Has(uint64_t offset, uint64_t length) const { return RangeFits(offset, length, bytes_.size()); }

  bool U8(uint64_t offset, uint8_t& out) const { return Read(offset, out); }
  bool U16(uint64_t offset, uint16_t& out) const { return Read(offset, out); }
  bool U32(uint64_t offset, uint32_t& out) const { return Read(offset, out); }
  bool U64(uint64_t offset, uint64_t& out) const { return Read(offset, out); }

  // A reader over [offset, offset + length) of this one.
  bool Sub(uint64_t offset, uint64_t length, ByteReader& out) const {
    if (!Has(offset, length)) return false;
    out = ByteReader(bytes_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length)));
    return true;
  }

 private:
  template <class T>
  bool Read(uint64_t offset, T& out) const {
    if (!Has(offset, sizeof(T))) return false;
    std::memcpy(&out, bytes_.data() + offset, sizeof(T));  // x86-64 is little-endian
    return true;
  }

  std::span<const uint8_t> bytes_;
};

}  // namespace sim::loader
