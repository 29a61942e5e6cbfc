/*
 * Keeps one global, growable array of checks that registration fills and a run walks from the
 * front. Registration fixes the order, so a run needs no sorting and stops at the first error.
 */
#include "imgsec/image_checks.h"

#include "common/bytes.h"
#include "common/pool.h"

constinit ImageCheckTableState ImageCheckTable = {};

void ResetImageCheckTable() { ImageCheckTable = {}; }

EFI_STATUS RegisterImageCheck(ImageCheck check, UINT32 operations) {
  ImageCheckTableState& t = ImageCheckTable;
  if (check == nullptr) return EFI_INVALID_PARAMETER;
  // Growth comes before any count or mask changes, so a failed allocation leaves the table as it
  // was. Capacity goes 0, 16, 32.
  if (t.Count == t.Capacity) {
    const UINT32 capacity = t.Capacity + kImageCheckGrowth;
    auto* grown = static_cast<ImageCheckEntry*>(AllocBootPool(capacity * sizeof(ImageCheckEntry)));
    if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
    if (t.Entries != nullptr) CopyBytes(grown, t.Entries, t.Count * sizeof(ImageCheckEntry));
    FreePool(t.Entries);
    t.Entries = grown;
    t.Capacity = capacity;
  }
  t.RegisteredOperations |= operations;
  if ((operations & IMAGE_CHECK_MEASURE) != 0) {
    t.Entries[t.Count] = {operations, check};
    ++t.MeasureCount;
  } else {
    const UINT32 at = t.Count - t.MeasureCount;
    // Moves the measure entries up from the last one down, so none is overwritten. With Count 3
    // and MeasureCount 1, entry 2 moves to 3 and the new check takes 2.
    for (UINT32 i = t.Count; i > at; --i) t.Entries[i] = t.Entries[i - 1];
    t.Entries[at] = {operations, check};
  }
  ++t.Count;
  return EFI_SUCCESS;
}

EFI_STATUS RunImageChecks(UINT32 operations, UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file,
                          void* fileBuffer, UINTN fileSize, BOOLEAN bootPolicy) {
  if (file == nullptr && fileBuffer == nullptr) return EFI_INVALID_PARAMETER;
  const ImageCheckTableState& t = ImageCheckTable;
  const UINT32 kind = fileBuffer != nullptr ? kImageOperations : kNoImageOperations;
  for (UINT32 i = 0; i < t.Count; ++i) {
    const ImageCheckEntry& e = t.Entries[i];
    // The two masks are tested separately: without a buffer, a 0x09 check asked for 0x01 still
    // runs, because its 0x08 bit meets 0x18.
    if ((e.Operations & kind) == 0 || (e.Operations & operations) == 0) continue;
    const EFI_STATUS s = e.Check(authenticationStatus, file, fileBuffer, fileSize, bootPolicy);
    if (EFI_ERROR(s)) return s;
  }
  // Also the result when the table is empty or no check is eligible.
  return EFI_SUCCESS;
}
