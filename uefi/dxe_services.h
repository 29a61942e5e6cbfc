// The DXE services table (global coherency domain memory and I/O space services and the
// dispatcher services) with its GCD types and descriptors. Published by the DXE core as the
// configuration table EFI_DXE_SERVICES_TABLE_GUID.
// Written from the public PI 1.x specification (volume 2, "DXE Services Table").
#pragma once

#include "uefi/base.h"

// Gives a driver the binary layout it needs to call the DXE core through a table of function
// pointers. The driver matches this GUID against the vendor GUIDs in the system table's
// configuration table, takes the pointer found there as an EFI_DXE_SERVICES, and calls through its
// slots. The memory and I/O calls share one model: address ranges are added with a type, allocated
// to an owner, freed and removed, and the two descriptor structures report their state. The
// assertions stop the build when a structure no longer has the layout that the firmware uses.
inline constexpr EFI_GUID EFI_DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

// Stored little-endian, so the low byte 0x44 ('D') comes first in memory and the eight bytes read
// as the quoted text.
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535F455844ull;  // "DXE_SERV"
// Major number in the upper 16 bits, minor in the lower 16: (1 << 16) | 70 is 0x00010046. A later
// revision therefore compares greater as a plain integer.
inline constexpr UINT32 DXE_SERVICES_REVISION = (1u << 16) | 70u;

// The values count up from 0 and cross the firmware boundary, so a new name may go only just
// before EfiGcdMemoryTypeMaximum, which is a bound (7) and not a usable type. The UINT32 base
// keeps the enum at four bytes in the descriptor.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
};

// Same scheme as the memory types; the bound here is 3.
enum EFI_GCD_IO_TYPE : UINT32 {
  EfiGcdIoTypeNonExistent,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
};

// Chooses how the allocate calls use *BaseAddress. For the MaxAddress kinds it enters as the upper
// limit, for EfiGcdAllocateAddress as the exact start wanted, and for the Any kinds the input
// value does not matter.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
};

// GcdMemoryType takes four bytes at offset 32, and the compiler adds four more so that ImageHandle
// lands on 40. The range covers BaseAddress up to, but not including, BaseAddress + Length.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;  // EFI_MEMORY_* bits the range supports
  UINT64 Attributes;    // EFI_MEMORY_* bits currently set
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;   // owner of an allocated range, NULL when free
  EFI_HANDLE DeviceHandle;  // device the range was allocated for, may be NULL
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 48);

// Has no capability or attribute masks, which makes it 16 bytes shorter than the memory
// descriptor; the two cannot be read through one another.
struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, GcdIoType) == 16);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, ImageHandle) == 24);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, DeviceHandle) == 32);

// ---- GCD memory space services ---------------------------------------------------------------
typedef EFI_STATUS(EFIAPI* EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                 EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                 UINT64 Capabilities);
// BaseAddress is both input and output and holds the chosen start on success. Alignment is a
// power-of-two exponent, not a byte count: 12 asks for a 4 KiB boundary.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                      UINTN Alignment, UINT64 Length,
                                                      EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                      EFI_HANDLE ImageHandle,
                                                      EFI_HANDLE DeviceHandle);
// Undoes an allocation but leaves the range in the map, where it can be allocated again.
typedef EFI_STATUS(EFIAPI* EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
// Takes the range out of the map altogether. An allocated range has to be freed first.
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                    UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_DESCRIPTOR)(
    EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
// Attributes must lie within the Capabilities of the range, so a missing capability has to be
// added before the attribute is set.
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            UINT64 Length, UINT64 Attributes);
// The map is a pool buffer that the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_MAP)(
    UINTN* NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);
// The new mask must still include the attributes now in force on the range.
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                              UINT64 Length, UINT64 Capabilities);

// ---- GCD I/O space services ------------------------------------------------------------------
typedef EFI_STATUS(EFIAPI* EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType,
                                             EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
// BaseAddress and Alignment work as in EFI_ALLOCATE_MEMORY_SPACE, but count I/O ports.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                  EFI_GCD_IO_TYPE GcdIoType, UINTN Alignment,
                                                  UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI* EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor);
// As with the memory map, the returned array is pool memory that the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_MAP)(UINTN* NumberOfDescriptors,
                                                 EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap);

// ---- Dispatcher services ---------------------------------------------------------------------
typedef EFI_STATUS(EFIAPI* EFI_DISPATCH)(VOID);
// Releases a driver that waits for an explicit request. It does not start the driver; a later
// Dispatch does.
typedef EFI_STATUS(EFIAPI* EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
typedef EFI_STATUS(EFIAPI* EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
typedef EFI_STATUS(EFIAPI* EFI_PROCESS_FIRMWARE_VOLUME)(const VOID* FirmwareVolumeHeader,
                                                        UINTN Size,
                                                        EFI_HANDLE* FirmwareVolumeHandle);

// The order of the members is the interface: a call goes to whatever pointer sits at that offset.
// SetMemorySpaceCapabilities comes last, away from its relatives, so that the slots before it keep
// their offsets.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain services
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  // Dispatcher services
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  // Service to process a single firmware volume found in a capsule
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Extension to the GCD memory space services
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};
// Slot n (0-based, after the header) sits at 24 + 8 * n.
static_assert(sizeof(EFI_DXE_SERVICES) == 24 + 18 * 8);
// The checks pin the ends of the groups, for example GetIoSpaceMap at 24 + 8 * 12 = 120. Swapping
// two members between them would still compile, so keep the order by hand.
static_assert(offsetof(EFI_DXE_SERVICES, AddMemorySpace) == 24 + 8 * 0);
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceMap) == 24 + 8 * 6);
static_assert(offsetof(EFI_DXE_SERVICES, AddIoSpace) == 24 + 8 * 7);
static_assert(offsetof(EFI_DXE_SERVICES, GetIoSpaceMap) == 24 + 8 * 12);
static_assert(offsetof(EFI_DXE_SERVICES, Dispatch) == 24 + 8 * 13);
static_assert(offsetof(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 24 + 8 * 16);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 24 + 8 * 17);
