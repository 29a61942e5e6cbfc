// ACPI resource descriptors as the PCI and Super I/O protocols hand them out: the small and
// large resource headers, the QWORD address space descriptor used for BARs and root bridge
// apertures, and the end tag that closes every descriptor list.
#pragma once

#include "uefi/base.h"

inline constexpr UINT8 ACPI_ADDRESS_SPACE_DESCRIPTOR = 0x8A;  // QWORD address space, large item
inline constexpr UINT8 ACPI_END_TAG_DESCRIPTOR = 0x79;        // end tag, small item

// ResType of an address space descriptor.
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_MEM = 0x00;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_IO = 0x01;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_BUS = 0x02;

// SpecificFlag of a memory address space descriptor.
inline constexpr UINT8 EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE = 0x06;
inline constexpr UINT8 EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_NON_CACHEABLE = 0x00;

#pragma pack(push, 1)
// Small item: bits 0-2 length, bits 3-6 item name, bit 7 clear.
struct ACPI_SMALL_RESOURCE_HEADER {
  UINT8 Byte;
};
// Large item: bits 0-6 item name, bit 7 set; Length counts the bytes after this header.
struct ACPI_LARGE_RESOURCE_HEADER {
  UINT8 Byte;
  UINT16 Length;
};

struct EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR {
  UINT8 Desc;  // ACPI_ADDRESS_SPACE_DESCRIPTOR
  UINT16 Len;  // 0x2B: the bytes after Len
  UINT8 ResType;
  UINT8 GenFlag;
  UINT8 SpecificFlag;
  UINT64 AddrSpaceGranularity;
  UINT64 AddrRangeMin;
  UINT64 AddrRangeMax;
  UINT64 AddrTranslationOffset;
  UINT64 AddrLen;
};

struct EFI_ACPI_END_TAG_DESCRIPTOR {
  UINT8 Desc;  // ACPI_END_TAG_DESCRIPTOR
  UINT8 Checksum;
};
#pragma pack(pop)
static_assert(sizeof(ACPI_SMALL_RESOURCE_HEADER) == 1);
static_assert(sizeof(ACPI_LARGE_RESOURCE_HEADER) == 3);
static_assert(sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) == 46);
static_assert(offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, ResType) == 3);
static_assert(offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrSpaceGranularity) == 6);
static_assert(offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrRangeMin) == 14);
static_assert(offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrLen) == 38);
static_assert(sizeof(EFI_ACPI_END_TAG_DESCRIPTOR) == 2);

inline constexpr UINT16 EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR_LENGTH =
    sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - 3;
static_assert(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR_LENGTH == 0x2B);

// A resource list as the Super I/O protocol passes it: a pointer to its first header.
union ACPI_RESOURCE_HEADER_PTR {
  UINT8* Byte;
  ACPI_SMALL_RESOURCE_HEADER* SmallHeader;
  ACPI_LARGE_RESOURCE_HEADER* LargeHeader;
};
static_assert(sizeof(ACPI_RESOURCE_HEADER_PTR) == 8);
