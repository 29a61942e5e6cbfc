// The table behind every hw:: call, and the contract between host-flavour driver images and the
// platform model's hardware model.
//
// In the efi flavour `HardwareSeam` points at the processor's own instructions (hw_efi.cpp); the
// image exports it, and the platform model's PE loader points it at the hardware model. In
// the host flavour every image exports `HardwareSeam`; the platform model's image loader points it
// at the machine's hardware model right after loading the image, and white-box unit tests may
// point it at their own table. Until then it points at a small recorder inside the image
// (hw_host.cpp) that reads all-ones and remembers the last accesses.
//
// The table's functions use the UEFI calling convention (EFIAPI) in both flavours: the platform
// model points native .efi images at its hardware model too, through their exported HardwareSeam.
#pragma once

#include "uefi/base.h"

enum class HwAccess : UINT8 { PortIn, PortOut, MmioRead, MmioWrite, MsrRead, Cpuid, Wbinvd, IntSave, IntRestore, Pause };

struct HardwareOps {
  void* Context;
  UINT64 (EFIAPI* PortIn)(void* ctx, UINT16 port, UINT8 width);
  void (EFIAPI* PortOut)(void* ctx, UINT16 port, UINT8 width, UINT64 value);
  UINT64 (EFIAPI* MmioRead)(void* ctx, UINTN address, UINT8 width);
  void (EFIAPI* MmioWrite)(void* ctx, UINTN address, UINT8 width, UINT64 value);
  UINT64 (EFIAPI* ReadMsr)(void* ctx, UINT32 index);
  void (EFIAPI* Cpuid)(void* ctx, UINT32 leaf, UINT32 subleaf, UINT32 out[4]);
  void (EFIAPI* WriteBackInvalidate)(void* ctx);
  bool (EFIAPI* SaveAndDisableInterrupts)(void* ctx);
  void (EFIAPI* RestoreInterrupts)(void* ctx, bool wereEnabled);
  void (EFIAPI* Pause)(void* ctx);
};

// One access remembered by the image's built-in recorder.
struct HwRecord {
  HwAccess Kind;
  UINT8 Width;
  UINT64 Address;
  UINT64 Value;
};

extern "C" {
// Read by every hw:: call of the image; in the host flavour, set by the loader of host images.
extern const HardwareOps* HardwareSeam;
}

#if defined(HOST_FLAVOUR)
namespace hw {
// The built-in recorder used while HardwareSeam has not been pointed elsewhere: the number of
// accesses seen, and the last `kRecorderDepth` of them, oldest first at index (count % depth).
inline constexpr UINTN kRecorderDepth = 64;
const HardwareOps* BuiltInRecorder();
UINTN RecordedAccessCount();
const HwRecord* RecordedAccesses();
}  // namespace hw
#endif
