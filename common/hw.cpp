// The hw:: calls, in both flavours: each one goes through the HardwareSeam table.
#include "common/hw.h"

#include "common/hw_seam.h"

namespace hw {
namespace {
// The pointer is read again on every call, so repointing HardwareSeam takes effect from the very
// next access. It is dereferenced unchecked and must point at a filled table.
const HardwareOps& Seam() { return *HardwareSeam; }
}  // namespace

// The last argument is the access width in bytes. The table hands back a 64-bit value, and the
// cast keeps just the low bits that belong to that width.
UINT8 In8(UINT16 port) { return static_cast<UINT8>(Seam().PortIn(Seam().Context, port, 1)); }
UINT16 In16(UINT16 port) { return static_cast<UINT16>(Seam().PortIn(Seam().Context, port, 2)); }
UINT32 In32(UINT16 port) { return static_cast<UINT32>(Seam().PortIn(Seam().Context, port, 4)); }
void Out8(UINT16 port, UINT8 value) { Seam().PortOut(Seam().Context, port, 1, value); }
void Out16(UINT16 port, UINT16 value) { Seam().PortOut(Seam().Context, port, 2, value); }
void Out32(UINT16 port, UINT32 value) { Seam().PortOut(Seam().Context, port, 4, value); }

UINT8 MmioRead8(UINTN a) { return static_cast<UINT8>(Seam().MmioRead(Seam().Context, a, 1)); }
UINT16 MmioRead16(UINTN a) { return static_cast<UINT16>(Seam().MmioRead(Seam().Context, a, 2)); }
UINT32 MmioRead32(UINTN a) { return static_cast<UINT32>(Seam().MmioRead(Seam().Context, a, 4)); }
UINT64 MmioRead64(UINTN a) { return Seam().MmioRead(Seam().Context, a, 8); }
// Narrower values are zero-extended to the table's 64-bit parameter, so 0x80 arrives as 0x80 and
// not as a sign-extended number.
void MmioWrite8(UINTN a, UINT8 v) { Seam().MmioWrite(Seam().Context, a, 1, v); }
void MmioWrite16(UINTN a, UINT16 v) { Seam().MmioWrite(Seam().Context, a, 2, v); }
void MmioWrite32(UINTN a, UINT32 v) { Seam().MmioWrite(Seam().Context, a, 4, v); }
void MmioWrite64(UINTN a, UINT64 v) { Seam().MmioWrite(Seam().Context, a, 8, v); }

UINT64 ReadMsr(UINT32 index) { return Seam().ReadMsr(Seam().Context, index); }

CpuidResult Cpuid(UINT32 leaf, UINT32 subleaf) {
  // The array order is EAX, EBX, ECX, EDX, matching the fields of CpuidResult; a table function
  // must fill it in that order.
  UINT32 r[4] = {};
  Seam().Cpuid(Seam().Context, leaf, subleaf, r);
  return CpuidResult{r[0], r[1], r[2], r[3]};
}

void WriteBackInvalidateCaches() { Seam().WriteBackInvalidate(Seam().Context); }
// The result has to be handed to RestoreInterrupts, so that a caller entered with interrupts off
// leaves them off.
bool SaveAndDisableInterrupts() { return Seam().SaveAndDisableInterrupts(Seam().Context); }
void RestoreInterrupts(bool wereEnabled) { Seam().RestoreInterrupts(Seam().Context, wereEnabled); }
void CpuPause() { Seam().Pause(Seam().Context); }

}  // namespace hw
