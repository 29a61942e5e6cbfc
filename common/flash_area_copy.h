// The private copy of the platform's flash area records, acquired the same way by both drivers.
//
// The block (GUID 00781CA1-5DE3-405F-ABB8-379C3C076984, laid out like a GUID-extension HOB) is
// taken from the configuration table of that GUID, else from the first GUID HOB of that GUID
// (and then installed as configuration table, so later modules find it there), else built from
// the flash layout file with BuildFlashAreaTable.
#pragma once

#include "common/flash_area.h"

struct FlashAreaCopy {
  UINT8* Records;      // pool, ArraySize bytes
  UINT32 RecordSize;   // the block's record data size
  UINT32 ArraySize;
  UINT8* End;          // Records + ArraySize
  bool FromHob;        // the block came from the HOB and was installed as configuration table
};

// Fills *copy. EFI_NOT_FOUND when no block exists (the copy stays empty), EFI_OUT_OF_RESOURCES
// when the array cannot be allocated, EFI_VOLUME_CORRUPTED for a block whose header is
// inconsistent (shorter than its header, or a zero stride).
//
// A record whose data would run past the end of the block is copied only up to the block's end;
// the rest of that record stays zero.
EFI_STATUS AcquireFlashAreaTable(FlashAreaCopy* copy);

// Makes the array from a block of `blockSize` readable bytes (exposed for tests).
EFI_STATUS CopyFlashAreaRecords(const UINT8* block, UINTN blockSize, FlashAreaCopy* copy);
