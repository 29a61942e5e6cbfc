/*
 * Measures, copies, compares and parses strings without allocating or keeping state. The copy
 * routines measure the source first, then check for overlap, and write only when both checks pass.
 * The parsers take either terminated decimal text or hexadecimal text of a given length.
 */
#include "common/strings.h"

#include "common/bytes.h"

UINTN Ucs2LengthBounded(const CHAR16* s, UINTN maxChars) {
  if (s == nullptr || maxChars == 0) return 0;
  UINTN n = 0;
  while (n < maxChars && s[n] != 0) ++n;
  return n;
}

UINTN AsciiLengthBounded(const CHAR8* s, UINTN maxChars) {
  if (s == nullptr || maxChars == 0) return 0;
  UINTN n = 0;
  while (n < maxChars && s[n] != 0) ++n;
  return n;
}

EFI_STATUS Ucs2CopyChecked(CHAR16* dest, UINTN destMax, const CHAR16* source) {
  if (dest == nullptr || source == nullptr || destMax == 0 || destMax > kMaxStringChars)
    return EFI_INVALID_PARAMETER;
  const UINTN length = Ucs2LengthBounded(source, destMax);
  // With destMax 4, "abc" measures 3 and fits with its terminator, while "abcd" measures 4 and is
  // refused.
  if (length >= destMax) return EFI_BUFFER_TOO_SMALL;
  // The whole of dest counts for the overlap test, not just the part about to be written.
  if (RangesOverlap(dest, destMax * sizeof(CHAR16), source, (length + 1) * sizeof(CHAR16)))
    return EFI_ACCESS_DENIED;
  for (UINTN i = 0; i < length; ++i) dest[i] = source[i];
  dest[length] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS Ucs2CopyCheckedN(CHAR16* dest, UINTN destMax, const CHAR16* source, UINTN length) {
  if (dest == nullptr || source == nullptr || destMax == 0 || destMax > kMaxStringChars ||
      length > kMaxStringChars)
    return EFI_INVALID_PARAMETER;
  const UINTN sourceLength = Ucs2LengthBounded(source, destMax);
  // Either limit is enough to fit: with destMax 4, length 10 and "abc" copies 3 characters, and
  // length 2 with "abcdef" copies 2.
  if (length >= destMax && sourceLength >= destMax) return EFI_BUFFER_TOO_SMALL;
  const UINTN count = sourceLength < length ? sourceLength : length;
  // The source is read up to `count` characters (plus its terminator when it ends there).
  const UINTN sourceBytes = (count < sourceLength ? count : count + 1) * sizeof(CHAR16);
  if (RangesOverlap(dest, destMax * sizeof(CHAR16), source, sourceBytes)) return EFI_ACCESS_DENIED;
  for (UINTN i = 0; i < count; ++i) dest[i] = source[i];
  dest[count] = 0;
  return EFI_SUCCESS;
}

INTN Ucs2Compare(const CHAR16* a, const CHAR16* b) {
  UINTN i = 0;
  while (i < kMaxStringChars && a[i] != 0 && a[i] == b[i]) ++i;
  // Tested before the final subtraction so that no character at index kMaxStringChars is read.
  if (i == kMaxStringChars) return 0;
  return static_cast<INTN>(a[i]) - static_cast<INTN>(b[i]);
}

EFI_STATUS AsciiDecimalToU64(const CHAR8* s, UINT64* value) {
  if (s == nullptr || value == nullptr) return EFI_INVALID_PARAMETER;
  // The bound is one above the limit to tell a string of exactly kMaxStringChars, which passes,
  // from a longer one.
  if (AsciiLengthBounded(s, kMaxStringChars + 1) > kMaxStringChars) return EFI_INVALID_PARAMETER;
  while (*s == ' ' || *s == '\t') ++s;
  while (*s == '0') ++s;
  UINT64 v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const UINT64 digit = static_cast<UINT64>(*s - '0');
    // Rearranged from v * 10 + digit > maximum so that the test itself cannot wrap. For v =
    // 1844674407370955161, digit 5 gives the largest 64-bit value and passes, while digit 6 is
    // refused.
    if (v > (~UINT64{0} - digit) / 10) {
      *value = ~UINT64{0};
      return EFI_UNSUPPORTED;
    }
    v = v * 10 + digit;
  }
  *value = v;
  return EFI_SUCCESS;
}

bool IsHexDigit(CHAR8 c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

UINT8 HexDigitValue(CHAR8 c) {
  if (c >= '0' && c <= '9') return static_cast<UINT8>(c - '0');
  if (c >= 'a' && c <= 'z') c = static_cast<CHAR8>(c - 'a' + 'A');
  // 55 is 'A' - 10: 'f' is first folded to 'F' (70), which gives 15.
  return static_cast<UINT8>(c - 55);
}

EFI_STATUS AsciiHexToBytes(const CHAR8* s, UINTN length, UINT8* buffer, UINTN bufferSize) {
  if (s == nullptr || buffer == nullptr || length > kMaxStringChars || (length & 1) != 0)
    return EFI_INVALID_PARAMETER;
  if (bufferSize < length / 2) return EFI_BUFFER_TOO_SMALL;
  // Checking every character in a pass of its own keeps buffer untouched when a bad digit comes
  // late in the text.
  for (UINTN i = 0; i < length; ++i)
    if (!IsHexDigit(s[i])) return EFI_UNSUPPORTED;
  for (UINTN i = 0; i < length; i += 2)
    buffer[i / 2] = static_cast<UINT8>((HexDigitValue(s[i]) << 4) | HexDigitValue(s[i + 1]));
  return EFI_SUCCESS;
}
