// Host flavour of the hardware seam: the image's built-in recorder and the exported seam pointer.
#include "common/hw_seam.h"
#include "common/image_export.h"

namespace {

// The image's own recorder, used until the loader installs the platform model's hardware model.
struct Recorder {
  // Total number of accesses seen, not capped at the ring size; the write position is derived from
  // it.
  UINTN Count;
  HwRecord Ring[hw::kRecorderDepth];
};
constinit Recorder gRecorder = {};

void Remember(HwAccess kind, UINT8 width, UINT64 address, UINT64 value) {
  // The slot is the count modulo the depth, so the 65th access (Count 64) replaces slot 0, the
  // oldest one.
  gRecorder.Ring[gRecorder.Count % hw::kRecorderDepth] = HwRecord{kind, width, address, value};
  ++gRecorder.Count;
}

// Width 1 gives (1 << 8) - 1 = 0xFF. Width 8 is handled apart because shifting a 64-bit value by
// 64 is undefined.
UINT64 AllOnes(UINT8 width) { return width >= 8 ? ~UINT64{0} : (UINT64{1} << (width * 8)) - 1; }

UINT64 EFIAPI RecPortIn(void*, UINT16 port, UINT8 width) {
  Remember(HwAccess::PortIn, width, port, AllOnes(width));
  return AllOnes(width);
}
void EFIAPI RecPortOut(void*, UINT16 port, UINT8 width, UINT64 value) { Remember(HwAccess::PortOut, width, port, value); }
UINT64 EFIAPI RecMmioRead(void*, UINTN address, UINT8 width) {
  Remember(HwAccess::MmioRead, width, address, AllOnes(width));
  return AllOnes(width);
}
void EFIAPI RecMmioWrite(void*, UINTN address, UINT8 width, UINT64 value) { Remember(HwAccess::MmioWrite, width, address, value); }
UINT64 EFIAPI RecReadMsr(void*, UINT32 index) {
  Remember(HwAccess::MsrRead, 8, index, 0);
  return 0;
}
void EFIAPI RecCpuid(void*, UINT32 leaf, UINT32 subleaf, UINT32 out[4]) {
  // The record has no fields of its own for CPUID inputs: the leaf goes into Address and the
  // subleaf into Value.
  Remember(HwAccess::Cpuid, 4, leaf, subleaf);
  out[0] = out[1] = out[2] = out[3] = 0;
}
void EFIAPI RecWbinvd(void*) { Remember(HwAccess::Wbinvd, 0, 0, 0); }
bool EFIAPI RecSaveAndDisable(void*) {
  Remember(HwAccess::IntSave, 0, 0, 0);
  // Reporting interrupts as disabled means the matching restore is recorded with the value 0.
  return false;
}
void EFIAPI RecRestore(void*, bool wereEnabled) { Remember(HwAccess::IntRestore, 0, 0, wereEnabled); }
void EFIAPI RecPause(void*) { Remember(HwAccess::Pause, 0, 0, 0); }

constinit const HardwareOps kRecorderTable = {
    nullptr,    RecPortIn, RecPortOut,        RecMmioRead, RecMmioWrite, RecReadMsr,
    RecCpuid,   RecWbinvd, RecSaveAndDisable, RecRestore,  RecPause,
};

}  // namespace

// Starts at the recorder, so hw:: calls made before a loader repoints the seam still have a table
// to go through.
extern "C" IMAGE_EXPORT constinit const HardwareOps* HardwareSeam = &kRecorderTable;

namespace hw {
const HardwareOps* BuiltInRecorder() { return &kRecorderTable; }
UINTN RecordedAccessCount() { return gRecorder.Count; }
// Hands out the live ring, which later accesses overwrite. After 70 accesses the oldest entry is
// at 70 % 64 = 6; before the ring has filled, entries start at index 0 and slots from the count
// onwards are still zero.
const HwRecord* RecordedAccesses() { return gRecorder.Ring; }
}  // namespace hw
