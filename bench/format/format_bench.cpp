// The formatter (FormatUcs2, FormatAscii) over typical formats: each case formats into a
// 128-character buffer; items are characters written.
#include <benchmark/benchmark.h>

#include "common/format.h"

namespace {

constexpr EFI_GUID kGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// 25 December 2026, 16:05:00; passed by address for %t.
const EFI_TIME kTime = {2026, 12, 25, 16, 5, 0, 0, 0, 0, 0, 0};

// The callable returns the characters it wrote, and their sum becomes the item count.
// ClobberMemory makes the compiler treat the buffers as read, so the writes cannot be dropped.
template <class Fn> void Run(benchmark::State& state, Fn&& format) {
  UINTN written = 0;
  for (auto _ : state) {
    written += format();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(written));
}

// The formatters take the buffer size in bytes: sizeof(gWide) is 256 for its 128 two-byte
// characters, sizeof(gNarrow) is 128.
CHAR16 gWide[128];
CHAR8 gNarrow[128];

void BM_FormatUcs2_BootOptionName(benchmark::State& state) {
  UINT16 number = 0x2A;
  // Starts at Boot002A. The 16-bit counter wraps from 0xFFFF to 0, so four hex digits always
  // suffice and the length stays the same.
  Run(state, [&] { return FormatUcs2(gWide, sizeof(gWide), u"Boot%04X", number++); });
}
BENCHMARK(BM_FormatUcs2_BootOptionName);

void BM_FormatUcs2_DescriptionAndStatus(benchmark::State& state) {
  const CHAR16* description = u"UEFI OS (SATA Port 0: WDC WD10EZEX)";
  Run(state, [&] { return FormatUcs2(gWide, sizeof(gWide), u"%s: %r\n", description, EFI_NOT_FOUND); });
}
BENCHMARK(BM_FormatUcs2_DescriptionAndStatus);

void BM_FormatUcs2_Guid(benchmark::State& state) {
  Run(state, [&] { return FormatUcs2(gWide, sizeof(gWide), u"VenHw(%g)", &kGuid); });
}
BENCHMARK(BM_FormatUcs2_Guid);

void BM_FormatUcs2_DeviceText(benchmark::State& state) {
  UINT32 device = 0x1F;
  Run(state, [&] {
    // The u suffixes make every argument a 32-bit unsigned value, as %x reads it from the variable
    // argument list.
    return FormatUcs2(gWide, sizeof(gWide), u"PciRoot(0x%x)/Pci(0x%x,0x%x)/Sata(0x%x,0x%x,0x%x)", 0u, device, 2u,
                      0u, 0xFFFFu, 0u);
  });
}
BENCHMARK(BM_FormatUcs2_DeviceText);

void BM_FormatUcs2_TimeAndGroupedNumber(benchmark::State& state) {
  UINT64 bytes = 1000204886016ull;
  // The l is needed because bytes is 64 bits wide; the comma asks for grouping, as in
  // 1,000,204,886,016.
  Run(state, [&] { return FormatUcs2(gWide, sizeof(gWide), u"%t  %,lu bytes", &kTime, bytes); });
}
BENCHMARK(BM_FormatUcs2_TimeAndGroupedNumber);

void BM_FormatUcs2_PaddedFields(benchmark::State& state) {
  // "Boot0001" fills 8 of 12 columns and -42 fills 3 of 8, so both need padding, while DEADBEEF
  // already fills its 8 digits.
  Run(state, [&] { return FormatUcs2(gWide, sizeof(gWide), u"%-12a|%8d|%08lX|%p", "Boot0001", -42, 0xDEADBEEFull, &kGuid); });
}
BENCHMARK(BM_FormatUcs2_PaddedFields);

void BM_FormatUcs2_Truncated(benchmark::State& state) {
  // A 9-character buffer: most of the text is cut.
  CHAR16 small[9];
  Run(state, [&] { return FormatUcs2(small, sizeof(small), u"%s (%g)", u"Internal EFI Shell", &kGuid); });
}
BENCHMARK(BM_FormatUcs2_Truncated);

void BM_FormatAscii_ProgressLine(benchmark::State& state) {
  UINT32 step = 0;
  // The step number gains digits as the loop runs, so the line length varies; the item count
  // follows what each call returned.
  Run(state, [&] { return FormatAscii(gNarrow, sizeof(gNarrow), "[%a] step %u: %r\n", "bootmgr", step++, EFI_SUCCESS); });
}
BENCHMARK(BM_FormatAscii_ProgressLine);

void BM_FormatAscii_Guid(benchmark::State& state) {
  Run(state, [&] { return FormatAscii(gNarrow, sizeof(gNarrow), "%g", &kGuid); });
}
BENCHMARK(BM_FormatAscii_Guid);

void BM_FormatAscii_Hex(benchmark::State& state) {
  UINT64 address = 0xFED00000ull;
  // The address is raised before it is formatted, so the first one shown is 0xFED01000. Padding to
  // 16 digits keeps the length constant.
  Run(state, [&] { return FormatAscii(gNarrow, sizeof(gNarrow), "MMIO 0x%016lX len 0x%x", address += 0x1000, 0x400u); });
}
BENCHMARK(BM_FormatAscii_Hex);

void BM_FormatAscii_WideArgument(benchmark::State& state) {
  Run(state, [&] { return FormatAscii(gNarrow, sizeof(gNarrow), "Booting %s", u"Windows Boot Manager"); });
}
BENCHMARK(BM_FormatAscii_WideArgument);

}  // namespace

BENCHMARK_MAIN();
