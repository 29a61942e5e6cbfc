/*
 * Gives the caller a packed copy of the flash area records, without slot prefixes or padding.
 * AcquireFlashAreaTable takes the block from the configuration table, else from the HOB list, else
 * builds it, and CopyFlashAreaRecords does the copying. A block that came from a HOB is also
 * installed as configuration table.
 */
#include "common/flash_area_copy.h"

#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/image_context.h"
#include "common/pool.h"

namespace {

UINT16 Read16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }
UINT32 Read32(const UINT8* p) {
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) | (static_cast<UINT32>(p[2]) << 16) |
         (static_cast<UINT32>(p[3]) << 24);
}

}  // namespace

EFI_STATUS CopyFlashAreaRecords(const UINT8* block, UINTN blockSize, FlashAreaCopy* copy) {
  if (block == nullptr || copy == nullptr || blockSize < kFlashAreaHeaderSize) return EFI_VOLUME_CORRUPTED;
  UINTN total = Read16(block + 2);
  if (total < kFlashAreaHeaderSize) return EFI_VOLUME_CORRUPTED;
  // The block's own length is trusted only up to the size the caller gave.
  if (total > blockSize) total = blockSize;
  UINT32 recordSize = Read32(block + 28);
  UINT32 stride = Read32(block + 32);
  if (stride == 0) return EFI_VOLUME_CORRUPTED;
  // A total of 136 with stride 48 gives (136 - 40) / 48 = 2 records; with 32 data bytes each, the
  // array takes 64 bytes, read from offsets 48 and 96.
  UINTN count = (total - kFlashAreaHeaderSize) / stride;
  UINT64 arraySize = static_cast<UINT64>(count) * recordSize;
  if (arraySize > 0xFFFFFFFFull) return EFI_VOLUME_CORRUPTED;
  // An empty array still gets one byte, so Records is not NULL on success.
  auto* records = static_cast<UINT8*>(AllocZeroedBootPool(arraySize == 0 ? 1 : arraySize));
  if (records == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < count; ++i) {
    UINTN from = kFlashAreaHeaderSize + i * stride + kFlashAreaRecordPrefix;
    UINTN n = recordSize;
    if (from >= total) break;
    // Data that would run past the block is clipped, and the rest of that record stays zero from
    // the allocation.
    if (n > total - from) n = total - from;
    CopyBytes(records + i * recordSize, block + from, n);
  }
  copy->Records = records;
  copy->RecordSize = recordSize;
  copy->ArraySize = static_cast<UINT32>(arraySize);
  copy->End = records + arraySize;
  return EFI_SUCCESS;
}

EFI_STATUS AcquireFlashAreaTable(FlashAreaCopy* copy) {
  *copy = FlashAreaCopy{};
  const UINT8* block = nullptr;
  UINTN blockSize = 0;
  bool fromHob = false;
  // Holds a freshly built block until the records are copied, since block then points into it.
  PoolPtr<UINT8> built;

  void* table = nullptr;
  if (!EFI_ERROR(FindConfigTable(&kFlashAreaGuid, &table)) && table != nullptr) {
    block = static_cast<const UINT8*>(table);
    blockSize = Read16(block + 2);  // a configuration table carries no size but its own
  } else if (const EFI_HOB_GUID_TYPE* hob = FindGuidHob(&kFlashAreaGuid)) {
    block = reinterpret_cast<const UINT8*>(hob);
    blockSize = hob->Header.HobLength;
    fromHob = true;
  } else {
    void* made = nullptr;
    if (EFI_ERROR(BuildFlashAreaTable(&made)) || made == nullptr) return EFI_NOT_FOUND;
    built.Reset(made);
    block = built.Get();
    blockSize = Read16(block + 2);
  }

  EFI_STATUS status = CopyFlashAreaRecords(block, blockSize, copy);
  if (EFI_ERROR(status)) return status;

  if (fromHob) {
    // Later modules look for the block as configuration table.
    void* installed = DuplicatePool(EfiRuntimeServicesData, blockSize, block);
    // The system table keeps the pointer, not a copy, so the duplicate must stay allocated once
    // installed. If installing fails, the records are still returned with success and FromHob
    // stays unset.
    if (installed != nullptr &&
        !EFI_ERROR(gImage.BootServices->InstallConfigurationTable(&kFlashAreaGuid, installed))) {
      copy->FromHob = true;
    } else {
      FreePool(installed);
    }
  }
  return EFI_SUCCESS;
}
