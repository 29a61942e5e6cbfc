// BIOS Guard: the platform's BIOS Guard service protocol (the update buffer it shares with the
// processor's BIOS Guard module), the layout of one signed BIOS Guard update package, and the
// fixed fields of a BIOS Guard update image (the flash configuration text in front of the
// packages).
//
// Update image (little endian; text is ASCII; lines end in CR LF):
//   0   UINT32  header size H: the packages start at offset H
//   4   4 bytes start of the first text line (not interpreted)
//   8   8 bytes "_ZELPFAT"
//   16  1 byte  update kind 'a' .. 'f'
//   17  37 bytes "ZEL_BIOS_GUARD_FLASH_CONFIGURATIONSII"
//   54  ...     order line: hexadecimal digits up to the first CR LF
//   ... region lines "<type> <name> <count>...\r\n", one per region
//   H   ...     update packages, one after another
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID BIOS_GUARD_SERVICE_PROTOCOL_GUID = {
    0x07B7913F, 0x041E, 0x4EEC, {0x93, 0xEF, 0xBD, 0xDA, 0x0D, 0xD2, 0xD1, 0xEC}};

// What the service shares: the BIOS Guard update buffer and the I/O port whose write starts
// BIOS Guard on the package in it. Packed: IoPort sits unaligned at byte offset 9.
#pragma pack(push, 1)
struct BIOS_GUARD_BUFFER_INFO {
  UINT64 BufferAddress;
  UINT8 BufferSizeMiB;
  UINT16 IoPort;
};
#pragma pack(pop)
static_assert(sizeof(BIOS_GUARD_BUFFER_INFO) == 11);
static_assert(offsetof(BIOS_GUARD_BUFFER_INFO, BufferSizeMiB) == 8);
static_assert(offsetof(BIOS_GUARD_BUFFER_INFO, IoPort) == 9);

// Only the first member is used by this system; the service's further members follow it.
struct BIOS_GUARD_SERVICE_PROTOCOL {
  static constexpr EFI_GUID Guid = BIOS_GUARD_SERVICE_PROTOCOL_GUID;
  BIOS_GUARD_BUFFER_INFO* BufferInfo;
};

// The package's header, script and data go to the start of the buffer; its certificate to the
// certificate area, this far below the buffer's end.
inline constexpr UINT64 BIOS_GUARD_CERTIFICATE_AREA_FROM_END = 160 * 1024;
inline constexpr UINT64 BIOS_GUARD_MIB = 1024 * 1024;

// ---- Update package: header, script, data, certificate ------------------------------------------
inline constexpr UINTN BIOS_GUARD_PACKAGE_HEADER_SIZE = 48;
inline constexpr UINTN BIOS_GUARD_PACKAGE_SCRIPT_SIZE_OFFSET = 28;  // UINT32
inline constexpr UINTN BIOS_GUARD_PACKAGE_DATA_SIZE_OFFSET = 32;    // UINT32
inline constexpr UINTN BIOS_GUARD_CERTIFICATE_SIZE = 524;
// Package length = BIOS_GUARD_PACKAGE_FIXED_SIZE + script size + data size.
inline constexpr UINTN BIOS_GUARD_PACKAGE_FIXED_SIZE = BIOS_GUARD_PACKAGE_HEADER_SIZE + BIOS_GUARD_CERTIFICATE_SIZE;
static_assert(BIOS_GUARD_PACKAGE_FIXED_SIZE == 572);

// ---- Update image --------------------------------------------------------------------------------
inline constexpr UINTN BIOS_GUARD_IMAGE_SIGNATURE_OFFSET = 8;
inline constexpr char BIOS_GUARD_IMAGE_SIGNATURE[] = "_ZELPFAT";
inline constexpr UINTN BIOS_GUARD_IMAGE_SIGNATURE_SIZE = 8;
inline constexpr UINTN BIOS_GUARD_IMAGE_KIND_OFFSET = 16;
inline constexpr UINTN BIOS_GUARD_IMAGE_MARKER_OFFSET = 17;
inline constexpr char BIOS_GUARD_IMAGE_MARKER[] = "ZEL_BIOS_GUARD_FLASH_CONFIGURATIONSII";
inline constexpr UINTN BIOS_GUARD_IMAGE_MARKER_SIZE = 37;
inline constexpr UINTN BIOS_GUARD_IMAGE_ORDER_OFFSET = 54;
static_assert(sizeof(BIOS_GUARD_IMAGE_SIGNATURE) == BIOS_GUARD_IMAGE_SIGNATURE_SIZE + 1);
static_assert(sizeof(BIOS_GUARD_IMAGE_MARKER) == BIOS_GUARD_IMAGE_MARKER_SIZE + 1);
static_assert(BIOS_GUARD_IMAGE_MARKER_OFFSET + BIOS_GUARD_IMAGE_MARKER_SIZE == BIOS_GUARD_IMAGE_ORDER_OFFSET);
// Neither the text header nor the walk over the packages goes further than this.
inline constexpr UINTN BIOS_GUARD_IMAGE_SCAN_LIMIT = 0x1710000;
