// Byte primitives over raw memory. Each is a plain loop so that it can run anywhere (before the
// boot services are usable, at any TPL).
#pragma once

#include "uefi/base.h"

// Copies n bytes from src to dst; correct when the two ranges overlap.
void CopyBytes(void* dst, const void* src, UINTN n);
// Writes n copies of value at dst.
void FillBytes(void* dst, UINTN n, UINT8 value);
// Writes n zero bytes at dst.
void ZeroBytes(void* dst, UINTN n);
// The difference of the first pair of differing bytes (as unsigned values), or 0 when the n-byte
// ranges are equal.
INTN CompareBytes(const void* a, const void* b, UINTN n);

// True when [a, a + aSize) and [b, b + bSize) share at least one byte.
bool RangesOverlap(const void* a, UINTN aSize, const void* b, UINTN bSize);
