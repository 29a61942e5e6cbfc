// The hardware seam: the only way driver code reaches ports, memory-mapped registers, MSRs,
// CPUID, the caches and the interrupt flag.
//
// Every call goes through the HardwareSeam table (hw_seam.h): in the efi flavour the processor's
// own instructions (hw_efi.cpp), in the host flavour the platform model's hardware model, which
// records every access.
#pragma once

#include "uefi/base.h"

namespace hw {

UINT8 In8(UINT16 port);
UINT16 In16(UINT16 port);
UINT32 In32(UINT16 port);
void Out8(UINT16 port, UINT8 value);
void Out16(UINT16 port, UINT16 value);
void Out32(UINT16 port, UINT32 value);

UINT8 MmioRead8(UINTN address);
UINT16 MmioRead16(UINTN address);
UINT32 MmioRead32(UINTN address);
UINT64 MmioRead64(UINTN address);
void MmioWrite8(UINTN address, UINT8 value);
void MmioWrite16(UINTN address, UINT16 value);
void MmioWrite32(UINTN address, UINT32 value);
void MmioWrite64(UINTN address, UINT64 value);

UINT64 ReadMsr(UINT32 index);

struct CpuidResult {
  UINT32 Eax, Ebx, Ecx, Edx;
};
CpuidResult Cpuid(UINT32 leaf, UINT32 subleaf = 0);

// WBINVD: write back and invalidate the caches.
void WriteBackInvalidateCaches();

// Saves the interrupt flag, disables interrupts, and returns whether they were enabled.
bool SaveAndDisableInterrupts();
// Re-enables interrupts when `wereEnabled`, as returned by SaveAndDisableInterrupts.
void RestoreInterrupts(bool wereEnabled);

// The PAUSE instruction, for spin loops.
void CpuPause();

}  // namespace hw
