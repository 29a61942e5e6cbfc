// Bounded UCS-2 and ASCII string routines. Every routine bounds its work at kMaxStringChars
// characters; a longer string or buffer size is treated as invalid.
#pragma once

#include "uefi/base.h"

inline constexpr UINTN kMaxStringChars = 1000000;

// Number of characters before the first zero, or maxChars when none lies within the first
// maxChars characters; 0 for a NULL string or a maxChars of 0.
UINTN Ucs2LengthBounded(const CHAR16* s, UINTN maxChars);
UINTN AsciiLengthBounded(const CHAR8* s, UINTN maxChars);

// Copies `source` with its terminator into `dest` (destMax characters).
//   EFI_INVALID_PARAMETER  dest or source NULL, destMax 0 or above kMaxStringChars
//   EFI_BUFFER_TOO_SMALL   the source (bounded by destMax) does not fit with its terminator
//   EFI_ACCESS_DENIED      source and destination overlap
// Nothing is written on failure.
EFI_STATUS Ucs2CopyChecked(CHAR16* dest, UINTN destMax, const CHAR16* source);

// Copies at most `length` characters of `source` and terminates.
//   EFI_INVALID_PARAMETER  NULL pointers, destMax 0, destMax or length above kMaxStringChars
//   EFI_BUFFER_TOO_SMALL   length >= destMax and the source (bounded by destMax) has at least
//                          destMax characters
//   EFI_ACCESS_DENIED      source and destination overlap
EFI_STATUS Ucs2CopyCheckedN(CHAR16* dest, UINTN destMax, const CHAR16* source, UINTN length);

// The first differing character of a minus that of b; 0 for equal strings. Both must be
// zero-terminated; the walk stops after kMaxStringChars characters.
INTN Ucs2Compare(const CHAR16* a, const CHAR16* b);

// Decimal text to a 64-bit value: leading blanks and tabs, then leading zeros, are skipped, and
// digits are accumulated up to the first non-digit.
//   EFI_INVALID_PARAMETER  NULL arguments, or a string longer than kMaxStringChars
//   EFI_UNSUPPORTED        the value overflows 64 bits; *value is then the maximum value
//   EFI_SUCCESS            *value holds the number (0 when no digit follows)
EFI_STATUS AsciiDecimalToU64(const CHAR8* s, UINT64* value);

// `length` hexadecimal characters to length / 2 bytes, high nibble first.
//   EFI_INVALID_PARAMETER  NULL pointers, length above kMaxStringChars or odd
//   EFI_BUFFER_TOO_SMALL   bufferSize below length / 2
//   EFI_UNSUPPORTED        one of the characters is not a hexadecimal digit (checked before
//                          anything is written)
EFI_STATUS AsciiHexToBytes(const CHAR8* s, UINTN length, UINT8* buffer, UINTN bufferSize);

// Value of a character known to be a hexadecimal digit.
UINT8 HexDigitValue(CHAR8 c);
bool IsHexDigit(CHAR8 c);
