// A bounds-checked view over outside bytes (variables, device paths, HOBs, sections, images).
// Every read names its offset; a read that does not fit inside the view fails and leaves the
// output untouched, so a length field can never carry a read past the end of its buffer.
//
//   ByteReader r(data, size);
//   UINT32 count;
//   if (!r.Read(28, count)) return EFI_NOT_FOUND;
//   ByteReader records = r.Sub(32, count * recordSize);   // empty when it does not fit
#pragma once

#include "common/bytes.h"
#include "uefi/base.h"

class ByteReader {
 public:
  constexpr ByteReader() = default;
  constexpr ByteReader(const void* data, UINTN size)
      : data_(static_cast<const UINT8*>(data)), size_(data == nullptr ? 0 : size) {}

  constexpr const UINT8* Data() const { return data_; }
  constexpr UINTN Size() const { return size_; }
  constexpr bool Empty() const { return size_ == 0; }

  // True when [offset, offset + length) lies inside the view (overflow-safe).
  constexpr bool Fits(UINTN offset, UINTN length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  // Copies sizeof(T) bytes at offset into out (unaligned reads are fine).
  template <class T> bool Read(UINTN offset, T& out) const {
    if (!Fits(offset, sizeof(T))) return false;
    __builtin_memcpy(&out, data_ + offset, sizeof(T));  // a fixed size: a plain load
    return true;
  }
  bool ReadBytes(UINTN offset, void* out, UINTN length) const {
    if (!Fits(offset, length)) return false;
    CopyBytes(out, data_ + offset, length);
    return true;
  }
  // Pointer to `length` bytes at offset, or NULL when they do not fit.
  const UINT8* At(UINTN offset, UINTN length) const {
    return Fits(offset, length) ? data_ + offset : nullptr;
  }
  // The sub-view [offset, offset + length); an empty view when it does not fit.
  ByteReader Sub(UINTN offset, UINTN length) const {
    return Fits(offset, length) ? ByteReader(data_ + offset, length) : ByteReader();
  }
  // The rest of the view from offset; empty when offset is past the end.
  ByteReader From(UINTN offset) const {
    return offset <= size_ ? ByteReader(data_ + offset, size_ - offset) : ByteReader();
  }

 private:
  const UINT8* data_ = nullptr;
  UINTN size_ = 0;
};

// Overflow-checked arithmetic for sizes computed from outside data.
inline bool CheckedAdd(UINTN a, UINTN b, UINTN& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool CheckedMul(UINTN a, UINTN b, UINTN& out) { return !__builtin_mul_overflow(a, b, &out); }
