// Each MISUSE case must fail to compile: the checked entries refuse arguments that do not fit
// the literal format. Built by the format_rejects_* tests with -DMISUSE=n.
#include "common/format.h"

void Misuse(CHAR16* out, UINTN size) {
  (void)out;
  (void)size;
#if MISUSE == 1
  FormatUcs2(out, size, u"Boot%04X", UINT64{1});  // 64-bit value for a 32-bit conversion
#elif MISUSE == 2
  FormatUcs2(out, size, u"%ld", 1);  // 32-bit value for %ld
#elif MISUSE == 3
  FormatUcs2(out, size, u"%s", "ascii");  // ASCII string for %s
#elif MISUSE == 4
  FormatUcs2(out, size, u"%g", 1);  // not a GUID pointer
#elif MISUSE == 5
  FormatUcs2(out, size, u"%d %d", 1);  // too few arguments
#elif MISUSE == 6
  FormatUcs2(out, size, u"%d", 1, 2);  // too many arguments
#endif
}
