// Builds the flash area block (laid out as a GUID-extension HOB of FlashAreaGuid) from the
// platform's "ROML" flash layout description, a freeform-subtype-GUID section of the layout
// file in a firmware volume.
#pragma once

#include "uefi/pi_protocols.h"

inline constexpr EFI_GUID kFlashAreaGuid = {
    0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};
inline constexpr EFI_GUID kFlashLayoutFileGuid = {
    0xC91C3C17, 0xFC74, 0x46E5, {0xBD, 0xBE, 0x6F, 0x48, 0x6A, 0x5A, 0x9F, 0x3C}};

// Layout of the block.
inline constexpr UINTN kFlashAreaHeaderSize = 40;
inline constexpr UINTN kFlashAreaStride = 48;
inline constexpr UINTN kFlashAreaRecordPrefix = 8;
inline constexpr UINTN kFlashAreaMaxRecordData = kFlashAreaStride - kFlashAreaRecordPrefix;  // 40

// Layout of the section data ("ROML" description): signature at 16, format word at 20, record
// data size D at 24, record count N at 28, records of D bytes from 32.
inline constexpr UINTN kRomlSignatureOffset = 16;
inline constexpr UINTN kRomlRecordsOffset = 32;

// Reads the layout section, first from the firmware volume this driver was loaded from, then
// from every other firmware volume in handle order, and builds the block (EfiRuntimeServicesData
// pool, the caller owns it): type 4, total length 40 + 48 * N, GUID, format word, D, stride 48,
// then N records of {UINT32 offset of the record in the block, UINT32 0, D data bytes, zeros}.
//   EFI_NOT_FOUND         no volume has the section, the signature is not "ROML", or the
//                         description does not fit its section (records beyond its end, D above
//                         40, or a block longer than its 16-bit length field can say)
//   EFI_OUT_OF_RESOURCES  the block cannot be allocated
EFI_STATUS BuildFlashAreaTable(void** block);

// The block built from the bytes of a layout section (section header excluded); exposed for
// tests and fuzzing. Statuses as BuildFlashAreaTable.
EFI_STATUS BuildFlashAreaBlock(const void* section, UINTN sectionSize, void** block);
