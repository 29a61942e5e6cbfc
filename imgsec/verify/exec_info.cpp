// What verification leaves behind: entries of the image execution information table (every
// refusal, and in audit mode every finding) and the DbAuthorityRecord of the "db" entry that
// authorised the last image.
#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/strings.h"
#include "imgsec/verify/verify_internal.h"

UINT8* MakeSignatureList(const void* data, UINTN length, const EFI_GUID& type, UINTN* size) {
  const UINTN total = sizeof(EFI_SIGNATURE_LIST) + EFI_SIGNATURE_DATA_HEADER_SIZE + length;
  auto* list = static_cast<UINT8*>(AllocZeroedBootPool(total));
  if (list == nullptr) return nullptr;
  const EFI_SIGNATURE_LIST header{type, UINT32(total), 0, UINT32(length + EFI_SIGNATURE_DATA_HEADER_SIZE)};
  CopyBytes(list, &header, sizeof(header));
  CopyBytes(list + sizeof(header) + EFI_SIGNATURE_DATA_HEADER_SIZE, data, length);
  *size = total;
  return list;
}

namespace {

// Entries of a table are walked only as far as their sizes hold together.
inline constexpr UINTN kEntryHeader = sizeof(EFI_IMAGE_EXECUTION_INFO);
inline constexpr UINTN kTableHeader = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);


// Whether the table holds an entry for this name whose signature list (after the name and a
// device path of the new entry's path length) is the same finding.
bool AlreadyRecorded(ByteReader table, const CHAR16* name, UINTN nameBytes, UINTN pathBytes, const UINT8* list,
                     UINTN listSize) {
  UINT64 count = 0;
  if (!table.Read(0, count)) return false;
  UINTN offset = kTableHeader;
  for (UINT64 i = 0; i < count; ++i) {
    EFI_IMAGE_EXECUTION_INFO entry;
    if (!table.Read(offset, entry) || entry.InfoSize < kEntryHeader) return false;
    const ByteReader e = table.Sub(offset, entry.InfoSize);
    if (e.Empty()) return false;
    offset += entry.InfoSize;
    const UINT8* entryName = e.At(kEntryHeader, nameBytes);
    if (entryName == nullptr || CompareBytes(entryName, name, nameBytes) != 0) continue;
    const UINTN listAt = kEntryHeader + nameBytes + pathBytes;
    if (list == nullptr) {
      if (entry.InfoSize == listAt) return true;
      continue;
    }
    EFI_SIGNATURE_LIST mine, theirs;
    CopyBytes(&mine, list, sizeof(mine));
    const UINTN firstSignature = sizeof(EFI_SIGNATURE_LIST) + mine.SignatureHeaderSize;
    if (!e.Read(listAt, theirs) || !(theirs.SignatureType == mine.SignatureType) ||
        theirs.SignatureSize != mine.SignatureSize || theirs.SignatureHeaderSize != mine.SignatureHeaderSize)
      continue;
    const UINT8* theirSignature = e.At(listAt + firstSignature, mine.SignatureSize);
    if (theirSignature != nullptr && firstSignature + mine.SignatureSize <= listSize &&
        CompareBytes(theirSignature, list + firstSignature, mine.SignatureSize) == 0)
      return true;
  }
  return false;
}

}  // namespace

void RecordImageExecution(UINT32 action, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* path,
                          const UINT8* signatureList, UINTN signatureListSize) {
  if (path == nullptr) return;
  static constexpr CHAR16 kNoName[1] = {0};
  if (name == nullptr) name = kNoName;
  const UINTN nameBytes = (Ucs2LengthBounded(name, kMaxStringChars) + 1) * sizeof(CHAR16);
  const UINTN pathBytes = PathSize(path);
  if (signatureList == nullptr) signatureListSize = 0;
  const UINTN entrySize = kEntryHeader + nameBytes + pathBytes + signatureListSize;
  if (entrySize > 0xFFFFFFFFu) return;

  void* found = nullptr;
  UINT8* old = nullptr;
  UINTN oldSize = kTableHeader;
  // Only the table this driver installed is carried on: its size is known. A table someone else
  // installed under the GUID has no size this driver could check its entries against, so it is
  // neither walked nor freed; the new table starts afresh.
  if (!EFI_ERROR(FindConfigTable(&EFI_IMAGE_SECURITY_DATABASE_GUID, &found)) && found != nullptr &&
      found == gImageVerification.ExecutionInfo) {
    old = static_cast<UINT8*>(found);
    oldSize = gImageVerification.ExecutionInfoSize;
    if (AlreadyRecorded(ByteReader(old, oldSize), name, nameBytes, pathBytes, signatureList, signatureListSize))
      return;
  }

  PoolPtr<UINT8> table(AllocPool(EfiRuntimeServicesData, oldSize + entrySize));
  if (!table) return;
  UINT64 count = 0;
  if (old != nullptr) {
    CopyBytes(table.Get(), old, oldSize);
    CopyBytes(&count, old, sizeof(count));
  }
  ++count;
  CopyBytes(table.Get(), &count, sizeof(count));
  UINT8* entry = table.Get() + oldSize;
  const EFI_IMAGE_EXECUTION_INFO header{action, UINT32(entrySize)};
  CopyBytes(entry, &header, sizeof(header));
  CopyBytes(entry + kEntryHeader, name, nameBytes);
  CopyBytes(entry + kEntryHeader + nameBytes, path, pathBytes);
  if (signatureListSize != 0) CopyBytes(entry + kEntryHeader + nameBytes + pathBytes, signatureList, signatureListSize);

  if (EFI_ERROR(gImage.BootServices->InstallConfigurationTable(&EFI_IMAGE_SECURITY_DATABASE_GUID, table.Get())))
    return;
  gImageVerification.ExecutionInfo = table.Release();
  gImageVerification.ExecutionInfoSize = oldSize + entrySize;
  FreePool(old);
}

void PublishDbAuthority(const DbAuthorityRecord& record) {
  void* found = nullptr;
  if (!EFI_ERROR(FindConfigTable(&kDbAuthorityRecordGuid, &found)) && found != nullptr) {
    CopyBytes(found, &record, sizeof(record));
    return;
  }
  // Runtime memory, like every configuration table the OS may read after ExitBootServices.
  PoolPtr<DbAuthorityRecord> table(AllocPool(EfiRuntimeServicesData, sizeof(DbAuthorityRecord)));
  if (!table) return;
  *table = record;
  if (EFI_ERROR(gImage.BootServices->InstallConfigurationTable(&kDbAuthorityRecordGuid, table.Get()))) return;
  table.Release();
}
