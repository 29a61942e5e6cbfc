// The shared status protocol of another platform component: its interface begins with a pointer
// to that component's record, which holds at byte offset 0x50 the 32-bit physical address of a
// small status record shared with other firmware. The status record starts with the 4-byte ASCII
// signature "CVBB"; the boot manager writes its secure boot flags over the first two bytes.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID SHARED_STATUS_PROTOCOL_GUID = {
    0x13D37DF1, 0x017E, 0x4B16, {0xBD, 0xA8, 0xA3, 0xA4, 0x4D, 0xF8, 0x7C, 0xA4}};

// Offset, inside the component's record, of the UINT32 physical address of the status record.
inline constexpr UINTN SHARED_STATUS_ADDRESS_OFFSET = 0x50;
// Bytes of the component's record up to and including that address.
inline constexpr UINTN SHARED_STATUS_OWNER_RECORD_MIN_SIZE = SHARED_STATUS_ADDRESS_OFFSET + 4;
inline constexpr UINT8 SHARED_STATUS_SIGNATURE[4] = {'C', 'V', 'B', 'B'};

struct SharedStatusProtocol {
  static constexpr EFI_GUID Guid = SHARED_STATUS_PROTOCOL_GUID;
  void* OwnerRecord;  // at least SHARED_STATUS_OWNER_RECORD_MIN_SIZE bytes
};
static_assert(sizeof(SharedStatusProtocol) == 8);
