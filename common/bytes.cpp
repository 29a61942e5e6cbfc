#include "common/bytes.h"

void CopyBytes(void* dst, const void* src, UINTN n) {
  auto* d = static_cast<UINT8*>(dst);
  const auto* s = static_cast<const UINT8*>(src);
  if (d == s || n == 0) return;
  // Eight bytes at a time, in the direction that overlapping buffers need.
  if (reinterpret_cast<UINTN>(d) < reinterpret_cast<UINTN>(s)) {
    UINTN i = 0;
    for (; i + 8 <= n; i += 8) {
      UINT64 w;
      __builtin_memcpy(&w, s + i, 8);
      __builtin_memcpy(d + i, &w, 8);
    }
    for (; i < n; ++i) d[i] = s[i];
  } else {
    UINTN i = n;
    for (; i >= 8; i -= 8) {
      UINT64 w;
      __builtin_memcpy(&w, s + i - 8, 8);
      __builtin_memcpy(d + i - 8, &w, 8);
    }
    for (; i > 0; --i) d[i - 1] = s[i - 1];
  }
}

void FillBytes(void* dst, UINTN n, UINT8 value) {
  auto* d = static_cast<UINT8*>(dst);
  for (UINTN i = 0; i < n; ++i) d[i] = value;
}

void ZeroBytes(void* dst, UINTN n) { FillBytes(dst, n, 0); }

INTN CompareBytes(const void* a, const void* b, UINTN n) {
  const auto* x = static_cast<const UINT8*>(a);
  const auto* y = static_cast<const UINT8*>(b);
  for (UINTN i = 0; i < n; ++i)
    if (x[i] != y[i]) return static_cast<INTN>(x[i]) - static_cast<INTN>(y[i]);
  return 0;
}

bool RangesOverlap(const void* a, UINTN aSize, const void* b, UINTN bSize) {
  // An empty range shares no byte, even when its address lies inside the other range.
  if (aSize == 0 || bSize == 0) return false;
  const UINTN x = reinterpret_cast<UINTN>(a);
  const UINTN y = reinterpret_cast<UINTN>(b);
  // Compared as distances so that ranges at the top of the address space cannot wrap.
  return x <= y ? (y - x) < aSize : (x - y) < bSize;
}
