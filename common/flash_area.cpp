/*
 * Finds the flash layout section in a firmware volume and converts it into a block with fixed
 * 48-byte record slots. BuildFlashAreaTable picks the volume and holds the section data while
 * BuildFlashAreaBlock checks it and writes the block. All sizes taken from the section are checked
 * before the block is allocated, so the copy loop needs no checks of its own.
 */
#include "common/flash_area.h"

#include "common/byte_reader.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/loaded_image.h"

namespace {

EFI_STATUS ReadLayoutSection(EFI_BOOT_SERVICES* bs, EFI_HANDLE volume, void** buffer, UINTN* size) {
  void* p = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(volume, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &p)) || p == nullptr)
    return EFI_NOT_FOUND;
  auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(p);
  UINT32 authentication = 0;
  *buffer = nullptr;
  *size = 0;
  // With *buffer NULL on entry, ReadSection allocates the data from pool itself, and the caller
  // then owns it.
  return fv->ReadSection(fv, &kFlashLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, buffer, size,
                         &authentication);
}

}  // namespace

EFI_STATUS BuildFlashAreaBlock(const void* section, UINTN sectionSize, void** block) {
  if (block == nullptr) return EFI_INVALID_PARAMETER;
  const ByteReader r(section, sectionSize);
  UINT8 signature[4];
  UINT32 format = 0, recordSize = 0, recordCount = 0;
  if (!r.ReadBytes(kRomlSignatureOffset, signature, 4) || signature[0] != 'R' || signature[1] != 'O' ||
      signature[2] != 'M' || signature[3] != 'L')
    return EFI_NOT_FOUND;
  if (!r.Read(20, format) || !r.Read(24, recordSize) || !r.Read(28, recordCount)) return EFI_NOT_FOUND;
  // A record must fit its 48-byte slot, and the block its 16-bit length.
  if (recordSize > kFlashAreaMaxRecordData) return EFI_NOT_FOUND;
  const UINTN total = kFlashAreaHeaderSize + kFlashAreaStride * static_cast<UINTN>(recordCount);
  // The largest count is (65535 - 40) / 48 = 1364, for a block of 65512 bytes. The total above is
  // used only after this test, so the 16-bit length cannot be cut off.
  if (recordCount > (0xFFFF - kFlashAreaHeaderSize) / kFlashAreaStride) return EFI_NOT_FOUND;
  const ByteReader records = r.Sub(kRomlRecordsOffset, static_cast<UINTN>(recordSize) * recordCount);
  // A size other than the one asked for means that the records do not lie wholly inside the
  // section.
  if (records.Size() != static_cast<UINTN>(recordSize) * recordCount) return EFI_NOT_FOUND;

  auto* out = static_cast<UINT8*>(AllocPool(EfiRuntimeServicesData, total));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  // The fields and bytes not written below, such as the second word of each record and the rest of
  // its slot, must read as zero.
  ZeroBytes(out, total);
  const UINT16 type = 4;
  const UINT16 length = static_cast<UINT16>(total);
  const UINT32 stride = kFlashAreaStride;
  CopyBytes(out + 0, &type, 2);
  CopyBytes(out + 2, &length, 2);
  CopyBytes(out + 8, &kFlashAreaGuid, sizeof(EFI_GUID));
  CopyBytes(out + 24, &format, 4);
  CopyBytes(out + 28, &recordSize, 4);
  CopyBytes(out + 32, &stride, 4);
  // With D = 32 and N = 2 the block has 136 bytes: the records start at 40 and 88, their data at
  // 48 and 96.
  for (UINT32 i = 0; i < recordCount; ++i) {
    UINT8* record = out + kFlashAreaHeaderSize + kFlashAreaStride * i;
    const UINT32 offset = static_cast<UINT32>(record - out);
    CopyBytes(record, &offset, 4);
    records.ReadBytes(static_cast<UINTN>(recordSize) * i, record + kFlashAreaRecordPrefix, recordSize);
  }
  *block = out;
  return EFI_SUCCESS;
}

EFI_STATUS BuildFlashAreaTable(void** block) {
  if (block == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return EFI_NOT_FOUND;

  // Stays NULL when the loaded image protocol is not found; the search then goes straight to the
  // list of volumes.
  EFI_HANDLE ownVolume = nullptr;
  void* li = nullptr;
  if (!EFI_ERROR(bs->HandleProtocol(gImage.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li)) && li != nullptr)
    ownVolume = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(li)->DeviceHandle;

  // On failure a volume hands back no buffer, so only a successful read is taken over.
  PoolPtr<UINT8> section;
  UINTN sectionSize = 0;
  auto tryVolume = [&](EFI_HANDLE volume) {
    void* data = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(ReadLayoutSection(bs, volume, &data, &size)) || data == nullptr) return false;
    section.Reset(data);
    sectionSize = size;
    return true;
  };
  bool found = ownVolume != nullptr && tryVolume(ownVolume);
  if (!found) {
    PoolPtr<EFI_HANDLE> handles;
    UINTN count = 0;
    if (!EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &count,
                                          handles.OutPtr()))) {
      // The driver's own volume was already tried, so it is left out here; the first volume that
      // delivers the section ends the loop.
      for (UINTN i = 0; i < count && !found; ++i)
        if (handles[i] != ownVolume) found = tryVolume(handles[i]);
    }
  }
  if (!found || !section) return EFI_NOT_FOUND;
  return BuildFlashAreaBlock(section.Get(), sectionSize, block);
}
