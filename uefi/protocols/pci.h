// PCI: the PCI I/O protocol a bus driver produces for each function, the PCI root bridge I/O
// protocol, their access widths, operations and attribute bits, the configuration header
// layouts (type 0 device and type 1 bridge), class code values, and the option ROM image
// headers. Resource lists returned by these protocols use the ACPI descriptors of
// acpi_resources.h.
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/acpi_resources.h"

// ---- PCI I/O -------------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// Three groups of four, each in the order 8, 16, 32, 64 bits, so Width & 3 is log2 of the access
// size: EfiPciIoWidthFifoUint32 is 6, 6 & 3 = 2, and 1 << 2 = 4 bytes. In this first group both
// the device address and the buffer advance. A value inserted in the middle would break the
// arithmetic.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  // The FIFO forms hold the device address still while the buffer advances, as a data port needs.
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  // The fill forms hold the buffer still while the device address advances, so one element is
  // repeated over a range.
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};

// Directions are named from the device's side: a bus master read means that the device reads
// system memory, so the CPU must have the data ready before Map.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  // The device writes to memory. The CPU should read the data after Unmap, which may copy it from
  // an intermediate buffer.
  EfiPciIoOperationBusMasterWrite,
  // For memory that CPU and device both use while it stays mapped, such as a descriptor ring. It
  // must come from AllocateBuffer.
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
};

// Selects what the Attributes call does with its mask. Set replaces the whole current set, while
// Enable and Disable touch just the bits given; Get and Supported answer through Result.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

// BarIndex that passes the address straight through to the root bridge.
inline constexpr UINT8 EFI_PCI_IO_PASS_THROUGH_BAR = 0xFF;

inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO = 0x0001;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_IO = 0x0002;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO = 0x0004;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY = 0x0008;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO = 0x0010;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO = 0x0020;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO = 0x0040;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE = 0x0080;
// This bit and the memory and bus master bits stand for the command register enables, moved up by
// eight: 0x0001 there is 0x0100 here. A command register value therefore can't be used as an
// attribute mask.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED = 0x0800;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_DISABLE = 0x1000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE = 0x2000;  // soldered on the board
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM = 0x4000;     // ROM image not on the device
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;
// The _16 attributes ask for 16-bit I/O address decoding, where the older attributes of the same
// names use 10 bits and so also claim aliases of each port.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_IO_16 = 0x10000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO_16 = 0x20000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO_16 = 0x40000;

// 0x0100 | 0x0200 | 0x0400 = 0x0700. A device without I/O BARs may not support the I/O bit, so AND
// this with the Supported result before Enable, or the request can fail.
inline constexpr UINT64 EFI_PCI_DEVICE_ENABLE =
    EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;

struct EFI_PCI_IO_PROTOCOL;

// Reads repeatedly until (data & Mask) == Value or Delay runs out. Delay counts 100 ns units, so 1
// ms is 10000, and 0 gives a single read. Value must not have bits outside Mask, since such a
// comparison can't succeed. Result receives the last data read, also after a timeout.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(IN EFI_PCI_IO_PROTOCOL* This,
                                                            IN EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                            IN UINT8 BarIndex, IN UINT64 Offset,
                                                            IN UINT64 Mask, IN UINT64 Value,
                                                            IN UINT64 Delay, OUT UINT64* Result);
// Count is in elements of Width, not bytes: 4 with EfiPciIoWidthUint32 moves 16 bytes. Offset is
// relative to the BAR that BarIndex selects. Reads and writes share this type, so Buffer is IN
// OUT.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_IO_MEM)(IN EFI_PCI_IO_PROTOCOL* This,
                                                       IN EFI_PCI_IO_PROTOCOL_WIDTH Width, IN UINT8 BarIndex,
                                                       IN UINT64 Offset, IN UINTN Count, IN OUT VOID* Buffer);
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// No BarIndex here: Offset is a byte offset in this function's own configuration space, such as
// PCI_COMMAND_OFFSET.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_CONFIG)(IN EFI_PCI_IO_PROTOCOL* This,
                                                       IN EFI_PCI_IO_PROTOCOL_WIDTH Width, IN UINT32 Offset,
                                                       IN UINTN Count, IN OUT VOID* Buffer);
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// The destination pair comes before the source pair, and both name BARs of the same device. Count
// is in elements of Width.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_COPY_MEM)(IN EFI_PCI_IO_PROTOCOL* This,
                                                         IN EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                         IN UINT8 DestBarIndex, IN UINT64 DestOffset,
                                                         IN UINT8 SrcBarIndex, IN UINT64 SrcOffset,
                                                         IN UINTN Count);
// Program the device with DeviceAddress, not HostAddress, since the two can differ. NumberOfBytes
// may come back smaller than requested; the rest then needs a mapping of its own. Keep Mapping,
// because Unmap needs it.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_MAP)(IN EFI_PCI_IO_PROTOCOL* This,
                                                    IN EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                                    IN VOID* HostAddress, IN OUT UINTN* NumberOfBytes,
                                                    OUT EFI_PHYSICAL_ADDRESS* DeviceAddress, OUT VOID** Mapping);
// Takes the token from Map, not an address. Call it once the device has finished its transfer, and
// before the CPU uses data that the device wrote.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_UNMAP)(IN EFI_PCI_IO_PROTOCOL* This, IN VOID* Mapping);
// Type is an EFI_ALLOCATE_TYPE, MemoryType an EFI_MEMORY_TYPE.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(IN EFI_PCI_IO_PROTOCOL* This, IN UINT32 Type,
                                                                IN UINT32 MemoryType, IN UINTN Pages,
                                                                OUT VOID** HostAddress, IN UINT64 Attributes);
// Pages must be the count given to AllocateBuffer, in 4 KB pages. Unmap the buffer before freeing
// it, or the device could still reach memory that has a new owner.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(IN EFI_PCI_IO_PROTOCOL* This, IN UINTN Pages,
                                                            IN VOID* HostAddress);
// Pushes writes posted in the host bridge out to system memory. Use it after a device has written
// by DMA and before the CPU trusts the contents.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_FLUSH)(IN EFI_PCI_IO_PROTOCOL* This);
// Bus numbers can repeat in different segments, so a unique location needs the segment too.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_GET_LOCATION)(IN EFI_PCI_IO_PROTOCOL* This, OUT UINTN* SegmentNumber,
                                                             OUT UINTN* BusNumber, OUT UINTN* DeviceNumber,
                                                             OUT UINTN* FunctionNumber);
// Result may be null for the changing operations, but Get and Supported have no other way to
// return their mask.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(IN EFI_PCI_IO_PROTOCOL* This,
                                                           IN EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           IN UINT64 Attributes, OUT UINT64* Result OPTIONAL);
// Resources: an ACPI descriptor list allocated from pool, freed by the caller.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(IN EFI_PCI_IO_PROTOCOL* This, IN UINT8 BarIndex,
                                                                   OUT UINT64* Supports OPTIONAL,
                                                                   OUT VOID** Resources OPTIONAL);
// Offset and Length are IN OUT because the hardware may work in larger steps; on return they give
// the range really affected.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(IN EFI_PCI_IO_PROTOCOL* This,
                                                                   IN UINT64 Attributes, IN UINT8 BarIndex,
                                                                   IN OUT UINT64* Offset, IN OUT UINT64* Length);

// An instance stands for one PCI function, so its calls take BAR indexes and offsets but no bus,
// device or function number. A driver usually enables the device through Attributes before it
// touches Mem or Io or starts DMA through Map.
struct EFI_PCI_IO_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_PCI_IO_PROTOCOL_GUID;

  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_IO_PROTOCOL_MAP Map;
  EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
  EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
  // Byte length of the copy at RomImage, and the bound for walking the image headers in it.
  UINT64 RomSize;
  VOID* RomImage;
};
// 18 pointer slots and a UINT64 make 19 * 8 = 152 bytes plus RomSize's place in the count below;
// the pairs Mem, Io and Pci take 16 bytes each, which gives the steps 16, 32, 48 and 64.
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 64);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 120);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 136);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 152);

// ---- PCI root bridge I/O -------------------------------------------------------------------
inline constexpr EFI_GUID EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID = {
    0x2F707EBB, 0x4A1A, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Numbered exactly like EFI_PCI_IO_PROTOCOL_WIDTH, 0 to 12, so a width converts between the two
// with a cast. A change to one enum has to be made in the other.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciWidthUint8 = 0,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthFifoUint8,
  EfiPciWidthFifoUint16,
  EfiPciWidthFifoUint32,
  EfiPciWidthFifoUint64,
  EfiPciWidthFillUint8,
  EfiPciWidthFillUint16,
  EfiPciWidthFillUint32,
  EfiPciWidthFillUint64,
  EfiPciWidthMaximum
};

// The first three values match the PCI I/O operations. The 64-bit forms follow in the same order,
// so adding 3 selects them: BusMasterWrite is 1 and BusMasterWrite64 is 4. They are for devices
// that can address memory above 4 GB.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciOperationBusMasterRead,
  EfiPciOperationBusMasterWrite,
  EfiPciOperationBusMasterCommonBuffer,
  EfiPciOperationBusMasterRead64,
  EfiPciOperationBusMasterWrite64,
  EfiPciOperationBusMasterCommonBuffer64,
  EfiPciOperationMaximum
};

// Where a name also exists as EFI_PCI_IO_ATTRIBUTE_*, the bit is the same in both sets.
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_ISA_MOTHERBOARD_IO = 0x0001;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_ISA_IO = 0x0002;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_PALETTE_IO = 0x0004;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_MEMORY = 0x0008;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_IO = 0x0010;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_IDE_PRIMARY_IO = 0x0020;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_IDE_SECONDARY_IO = 0x0040;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE = 0x0080;
// The jump from 0x0080 to 0x0800 leaves out the I/O, memory and bus master enables, which PCI I/O
// defines for a single function.
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_CACHED = 0x0800;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_DISABLE = 0x1000;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_ISA_IO_16 = 0x10000;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_PALETTE_IO_16 = 0x20000;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_IO_16 = 0x40000;

// Configuration-space address as the root bridge's Pci accessors take it.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS {
  // On a little-endian machine these members overlay the number that EFI_PCI_ADDRESS builds:
  // Register is bits 0-7, Bus is bits 24-31 and ExtendedRegister is the upper half.
  UINT8 Register;
  UINT8 Function;
  UINT8 Device;
  UINT8 Bus;
  UINT32 ExtendedRegister;  // used instead of Register when non-zero
};
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS) == 8);

// Registers below 0x100 stay in the low byte and higher ones move to the upper 32 bits: (0, 31, 0,
// 0x40) gives 0x1F0040. The parts are not masked, so the caller must keep Bus below 256, Device
// below 32 and Function below 8; a Function of 0x100 would change the device number.
constexpr UINT64 EFI_PCI_ADDRESS(UINT64 Bus, UINT64 Device, UINT64 Function, UINT64 Register) {
  return (Bus << 24) | (Device << 16) | (Function << 8) | (Register < 0x100 ? Register : (Register << 32));
}
static_assert(EFI_PCI_ADDRESS(1, 2, 3, 0x10) == 0x01020310);
// 0x100 is the first extended register, and its low byte stays 0 so that ExtendedRegister is used.
static_assert(EFI_PCI_ADDRESS(0, 0, 0, 0x100) == 0x10000000000ull);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;

// Works like the PCI I/O poll, except that Address is a full bus address and not an offset in a
// BAR.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM)(
    IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, IN UINT64 Address,
    IN UINT64 Mask, IN UINT64 Value, IN UINT64 Delay, OUT UINT64* Result);
// The same type serves memory, I/O and configuration space. For configuration accesses Address is
// an EFI_PCI_ADDRESS value; for the other two it is a bus address.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                   IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                   IN UINT64 Address, IN UINTN Count,
                                                                   IN OUT VOID* Buffer);
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
};
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_COPY_MEM)(
    IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
    IN UINT64 DestAddress, IN UINT64 SrcAddress, IN UINTN Count);
// Follows the same rules as the PCI I/O Map: use DeviceAddress for the device, expect a possibly
// shorter NumberOfBytes, and keep Mapping.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_MAP)(
    IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation,
    IN VOID* HostAddress, IN OUT UINTN* NumberOfBytes, OUT EFI_PHYSICAL_ADDRESS* DeviceAddress,
    OUT VOID** Mapping);
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_UNMAP)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                  IN VOID* Mapping);
// Type is an EFI_ALLOCATE_TYPE, MemoryType an EFI_MEMORY_TYPE.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ALLOCATE_BUFFER)(
    IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, IN UINT32 Type, IN UINT32 MemoryType, IN UINTN Pages,
    OUT VOID** HostAddress, IN UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FREE_BUFFER)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                        IN UINTN Pages, OUT VOID* HostAddress);
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FLUSH)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This);
// Supports receives the attributes that can be set and Attributes those in force. Either may be
// null if it is not wanted.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GET_ATTRIBUTES)(
    IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, OUT UINT64* Supports OPTIONAL, OUT UINT64* Attributes OPTIONAL);
// The base and length apply to attributes that cover an address range, such as write combining,
// and may come back adjusted to what the hardware can do.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_SET_ATTRIBUTES)(
    IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, IN UINT64 Attributes, IN OUT UINT64* ResourceBase OPTIONAL,
    IN OUT UINT64* ResourceLength OPTIONAL);
// Resources: the root bridge's ACPI descriptor list, owned by the root bridge.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION)(IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                          OUT VOID** Resources);

// Serves the whole bus tree under one root bridge, so callers name the target function in each
// configuration access. Code for a single device normally goes through EFI_PCI_IO_PROTOCOL
// instead.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;

  // Handle of the host bridge above; root bridges of one host bridge share it.
  EFI_HANDLE ParentHandle;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_MAP Map;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GET_ATTRIBUTES GetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_SET_ATTRIBUTES SetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION Configuration;
  // EFI_PCI_ADDRESS has no room for the segment, so it is kept here: pick the root bridge by
  // segment first. Four bytes of padding follow and bring the size to 152.
  UINT32 SegmentNumber;
};
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL) == 152);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Mem) == 24);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci) == 56);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, CopyMem) == 72);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Configuration) == 136);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, SegmentNumber) == 144);

// ---- Configuration space header ------------------------------------------------------------
// Register offsets of the common header.
inline constexpr UINT32 PCI_VENDOR_ID_OFFSET = 0x00;
inline constexpr UINT32 PCI_DEVICE_ID_OFFSET = 0x02;
inline constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
inline constexpr UINT32 PCI_PRIMARY_STATUS_OFFSET = 0x06;
inline constexpr UINT32 PCI_REVISION_ID_OFFSET = 0x08;
// Three bytes from an odd offset. Read them singly, or read 32 bits at 0x08 and shift right by 8
// to drop the revision.
inline constexpr UINT32 PCI_CLASSCODE_OFFSET = 0x09;
inline constexpr UINT32 PCI_HEADER_TYPE_OFFSET = 0x0E;
// BAR n is at 0x10 + 4 * n, so BAR 5 is at 0x24. A type 0 header has six, a type 1 header just
// those at 0x10 and 0x14.
inline constexpr UINT32 PCI_BASE_ADDRESSREG_OFFSET = 0x10;
// Valid for type 0 headers. In a bridge header 0x2C belongs to PrefetchableLimitUpper32.
inline constexpr UINT32 PCI_SUBSYSTEM_VENDOR_ID_OFFSET = 0x2C;
inline constexpr UINT32 PCI_SUBSYSTEM_ID_OFFSET = 0x2E;
// Also for type 0: a bridge keeps its ROM BAR at 0x38 and has IoBaseUpper16 at 0x30, so check
// HeaderType before writing here.
inline constexpr UINT32 PCI_EXPANSION_ROM_BASE = 0x30;
inline constexpr UINT32 PCI_CAPABILITY_POINTER_OFFSET = 0x34;
inline constexpr UINT32 PCI_INT_LINE_OFFSET = 0x3C;

// Command register bits.
inline constexpr UINT16 EFI_PCI_COMMAND_IO_SPACE = 0x0001;
inline constexpr UINT16 EFI_PCI_COMMAND_MEMORY_SPACE = 0x0002;
// Must be set before the device can start DMA.
inline constexpr UINT16 EFI_PCI_COMMAND_BUS_MASTER = 0x0004;

// HeaderType: bits 0-6 layout, bit 7 multi-function device.
inline constexpr UINT8 HEADER_TYPE_DEVICE = 0x00;
inline constexpr UINT8 HEADER_TYPE_PCI_TO_PCI_BRIDGE = 0x01;
inline constexpr UINT8 HEADER_TYPE_CARDBUS_BRIDGE = 0x02;
// Read this from function 0 to decide whether functions 1 to 7 need to be probed.
inline constexpr UINT8 HEADER_TYPE_MULTI_FUNCTION = 0x80;
// Apply before comparing the layout: a multi-function bridge reads 0x81, and 0x81 & 0x7F = 0x01.
inline constexpr UINT8 HEADER_LAYOUT_CODE = 0x7F;

#pragma pack(push, 1)
// The first 16 bytes, alike in both layouts. Read them first and let HeaderType decide whether the
// rest is a PCI_TYPE00 or a PCI_TYPE01.
struct PCI_DEVICE_INDEPENDENT_REGION {
  // Reads as 0xFFFF when no function answers, in which case the other fields mean nothing.
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 Command;
  UINT16 Status;
  UINT8 RevisionID;
  UINT8 ClassCode[3];  // [0] programming interface, [1] sub-class, [2] base class
  UINT8 CacheLineSize;
  UINT8 LatencyTimer;
  UINT8 HeaderType;
  UINT8 BIST;
};

struct PCI_DEVICE_HEADER_TYPE_REGION {
  // Bit 0 tells an I/O BAR (1) from a memory BAR (0). A 64-bit memory BAR takes two entries, so a
  // loop must skip the one that holds the upper half.
  UINT32 Bar[6];
  UINT32 CISPtr;
  UINT16 SubsystemVendorID;
  UINT16 SubsystemID;
  // Bit 0 enables ROM decoding and is not part of the address.
  UINT32 ExpansionRomBar;
  // Configuration offset of the first capability, meaningful when bit 4 of Status is set.
  UINT8 CapabilityPtr;
  UINT8 Reserved1[3];
  UINT32 Reserved2;
  UINT8 InterruptLine;
  // 0 means that no interrupt pin is used; 1 to 4 stand for INTA to INTD.
  UINT8 InterruptPin;
  UINT8 MinGnt;
  UINT8 MaxLat;
};

struct PCI_TYPE00 {
  PCI_DEVICE_INDEPENDENT_REGION Hdr;
  PCI_DEVICE_HEADER_TYPE_REGION Device;
};

// Bytes 0x10 to 0x3F of a bridge header. Its base and limit pairs describe the address windows
// that the bridge forwards to its secondary side.
struct PCI_BRIDGE_CONTROL_REGISTER {
  UINT32 Bar[2];
  // The bus behind the bridge is SecondaryBus, and SubordinateBus is the highest one below it. A
  // configuration access for bus N passes through when N lies between those two, both included.
  UINT8 PrimaryBus;
  UINT8 SecondaryBus;
  UINT8 SubordinateBus;
  UINT8 SecondaryLatencyTimer;
  // The upper four bits are address bits 12-15, so the window has 4 KB steps: base 0x20 and limit
  // 0x30 cover 0x2000 to 0x3FFF. A base above the limit closes the window.
  UINT8 IoBase;
  UINT8 IoLimit;
  UINT16 SecondaryStatus;
  // The upper 12 bits are address bits 20-31, giving 1 MB steps: base 0xE000 and limit 0xE010
  // cover 0xE0000000 to 0xE01FFFFF.
  UINT16 MemoryBase;
  UINT16 MemoryLimit;
  UINT16 PrefetchableMemoryBase;
  UINT16 PrefetchableMemoryLimit;
  // Upper address halves of the prefetchable window, used when the bridge supports 64-bit
  // addresses for it.
  UINT32 PrefetchableBaseUpper32;
  UINT32 PrefetchableLimitUpper32;
  UINT16 IoBaseUpper16;
  UINT16 IoLimitUpper16;
  UINT8 CapabilityPtr;
  UINT8 Reserved[3];
  UINT32 ExpansionRomBAR;
  UINT8 InterruptLine;
  UINT8 InterruptPin;
  UINT16 BridgeControl;
};

struct PCI_TYPE01 {
  PCI_DEVICE_INDEPENDENT_REGION Hdr;
  PCI_BRIDGE_CONTROL_REGISTER Bridge;
};
#pragma pack(pop)
static_assert(sizeof(PCI_DEVICE_INDEPENDENT_REGION) == 16);
// These checks tie the structures to the register offsets, so code that reads one register and
// code that reads the whole header agree on where a field is.
static_assert(offsetof(PCI_DEVICE_INDEPENDENT_REGION, Command) == PCI_COMMAND_OFFSET);
static_assert(offsetof(PCI_DEVICE_INDEPENDENT_REGION, ClassCode) == PCI_CLASSCODE_OFFSET);
static_assert(offsetof(PCI_DEVICE_INDEPENDENT_REGION, HeaderType) == PCI_HEADER_TYPE_OFFSET);
static_assert(sizeof(PCI_DEVICE_HEADER_TYPE_REGION) == 48);
static_assert(sizeof(PCI_TYPE00) == 64);
static_assert(offsetof(PCI_TYPE00, Device.Bar) == PCI_BASE_ADDRESSREG_OFFSET);
static_assert(offsetof(PCI_TYPE00, Device.SubsystemVendorID) == PCI_SUBSYSTEM_VENDOR_ID_OFFSET);
static_assert(offsetof(PCI_TYPE00, Device.ExpansionRomBar) == PCI_EXPANSION_ROM_BASE);
static_assert(offsetof(PCI_TYPE00, Device.CapabilityPtr) == PCI_CAPABILITY_POINTER_OFFSET);
static_assert(offsetof(PCI_TYPE00, Device.InterruptLine) == PCI_INT_LINE_OFFSET);
static_assert(sizeof(PCI_BRIDGE_CONTROL_REGISTER) == 48);
static_assert(sizeof(PCI_TYPE01) == 64);
static_assert(offsetof(PCI_TYPE01, Bridge.PrimaryBus) == 0x18);
static_assert(offsetof(PCI_TYPE01, Bridge.ExpansionRomBAR) == 0x38);
static_assert(offsetof(PCI_TYPE01, Bridge.BridgeControl) == 0x3E);

// ---- Class codes ---------------------------------------------------------------------------
inline constexpr UINT8 PCI_CLASS_OLD = 0x00;
// Sub-class numbers repeat under different base classes: 0x01 is IDE under mass storage but ISA
// under bridge. Compare ClassCode[2] first, then [1], then [0].
inline constexpr UINT8 PCI_CLASS_OLD_VGA = 0x01;

inline constexpr UINT8 PCI_CLASS_MASS_STORAGE = 0x01;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_SCSI = 0x00;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_IDE = 0x01;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_FLOPPY = 0x02;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_IPI = 0x03;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_RAID = 0x04;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_ATA = 0x05;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_SATADPA = 0x06;
// A second name for the same value, so the two can't both be case labels in one switch.
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_SATA = PCI_CLASS_MASS_STORAGE_SATADPA;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_SAS = 0x07;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_NVM = 0x08;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_UFS = 0x09;
inline constexpr UINT8 PCI_CLASS_MASS_STORAGE_OTHER = 0x80;
inline constexpr UINT8 PCI_IF_MASS_STORAGE_SATA_AHCI = 0x01;  // prog-if of SATA: AHCI
// The same number as the AHCI interface, so it has a meaning only after the sub-class is known to
// be NVM.
inline constexpr UINT8 PCI_IF_MASS_STORAGE_NVMHCI = 0x01;     // prog-if of NVM: NVMHCI
// An NVMe controller thus has the ClassCode bytes 0x02, 0x08, 0x01, from interface to base class.
inline constexpr UINT8 PCI_IF_MASS_STORAGE_NVME = 0x02;       // prog-if of NVM: NVM Express

inline constexpr UINT8 PCI_CLASS_NETWORK = 0x02;
inline constexpr UINT8 PCI_CLASS_NETWORK_ETHERNET = 0x00;
inline constexpr UINT8 PCI_CLASS_NETWORK_OTHER = 0x80;

inline constexpr UINT8 PCI_CLASS_DISPLAY = 0x03;
inline constexpr UINT8 PCI_CLASS_DISPLAY_VGA = 0x00;
inline constexpr UINT8 PCI_IF_VGA_VGA = 0x00;
inline constexpr UINT8 PCI_IF_VGA_8514 = 0x01;
inline constexpr UINT8 PCI_CLASS_DISPLAY_XGA = 0x01;
inline constexpr UINT8 PCI_CLASS_DISPLAY_3D = 0x02;
inline constexpr UINT8 PCI_CLASS_DISPLAY_OTHER = 0x80;

inline constexpr UINT8 PCI_CLASS_MEDIA = 0x04;
inline constexpr UINT8 PCI_CLASS_MEMORY_CONTROLLER = 0x05;

inline constexpr UINT8 PCI_CLASS_BRIDGE = 0x06;
inline constexpr UINT8 PCI_CLASS_BRIDGE_HOST = 0x00;
inline constexpr UINT8 PCI_CLASS_BRIDGE_ISA = 0x01;
inline constexpr UINT8 PCI_CLASS_BRIDGE_EISA = 0x02;
inline constexpr UINT8 PCI_CLASS_BRIDGE_MCA = 0x03;
inline constexpr UINT8 PCI_CLASS_BRIDGE_P2P = 0x04;
inline constexpr UINT8 PCI_IF_BRIDGE_P2P = 0x00;
// Both bridge interfaces use the type 1 header, so code that looks for bridges should not insist
// on interface 0x00.
inline constexpr UINT8 PCI_IF_BRIDGE_P2P_SUBTRACTIVE = 0x01;
inline constexpr UINT8 PCI_CLASS_BRIDGE_PCMCIA = 0x05;
inline constexpr UINT8 PCI_CLASS_BRIDGE_NUBUS = 0x06;
inline constexpr UINT8 PCI_CLASS_BRIDGE_CARDBUS = 0x07;
inline constexpr UINT8 PCI_CLASS_BRIDGE_RACEWAY = 0x08;
inline constexpr UINT8 PCI_CLASS_BRIDGE_OTHER = 0x80;

inline constexpr UINT8 PCI_CLASS_SCC = 0x07;  // simple communications controller
inline constexpr UINT8 PCI_SUBCLASS_SERIAL = 0x00;
inline constexpr UINT8 PCI_CLASS_SYSTEM_PERIPHERAL = 0x08;
inline constexpr UINT8 PCI_CLASS_INPUT_DEVICE = 0x09;
inline constexpr UINT8 PCI_CLASS_DOCKING_STATION = 0x0A;
inline constexpr UINT8 PCI_CLASS_PROCESSOR = 0x0B;

// Serial buses such as USB. UART-style serial ports are under PCI_CLASS_SCC, 0x07.
inline constexpr UINT8 PCI_CLASS_SERIAL = 0x0C;
inline constexpr UINT8 PCI_CLASS_SERIAL_FIREWIRE = 0x00;
inline constexpr UINT8 PCI_CLASS_SERIAL_ACCESS_BUS = 0x01;
inline constexpr UINT8 PCI_CLASS_SERIAL_SSA = 0x02;
inline constexpr UINT8 PCI_CLASS_SERIAL_USB = 0x03;
// USB controllers share class and sub-class and differ by interface alone: an xHCI controller has
// the ClassCode bytes 0x30, 0x03, 0x0C.
inline constexpr UINT8 PCI_IF_UHCI = 0x00;
inline constexpr UINT8 PCI_IF_OHCI = 0x10;
inline constexpr UINT8 PCI_IF_EHCI = 0x20;
inline constexpr UINT8 PCI_IF_XHCI = 0x30;
// Marks a USB device, not a host controller, so a host controller driver must not bind to it.
inline constexpr UINT8 PCI_IF_USB_DEVICE = 0xFE;
inline constexpr UINT8 PCI_CLASS_SERIAL_FIBRECHANNEL = 0x04;
inline constexpr UINT8 PCI_CLASS_SERIAL_SMB = 0x05;

inline constexpr UINT8 PCI_CLASS_WIRELESS = 0x0D;
inline constexpr UINT8 PCI_CLASS_INTELLIGENT_IO = 0x0E;
inline constexpr UINT8 PCI_CLASS_SATELLITE = 0x0F;
inline constexpr UINT8 PCI_CLASS_SELF_ENCRYPTION = 0x10;
inline constexpr UINT8 PCI_CLASS_DPIO = 0x11;

// ---- Option ROM images ---------------------------------------------------------------------
inline constexpr UINT16 PCI_EXPANSION_ROM_HEADER_SIGNATURE = 0xAA55;
// A 32-bit field at offset 4, checked in addition to the 0xAA55 that the other image types carry
// as well.
inline constexpr UINT32 EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE = 0x0EF1;
// Stored little-endian, so the bytes 0x50, 0x43, 0x49, 0x52 lie in reading order in the ROM.
inline constexpr UINT32 PCI_DATA_STRUCTURE_SIGNATURE = 0x52494350;  // "PCIR"
inline constexpr UINT16 EFI_PCI_EXPANSION_ROM_HEADER_COMPRESSED = 0x0001;

// PCI_DATA_STRUCTURE.CodeType.
inline constexpr UINT8 PCI_CODE_TYPE_PCAT_IMAGE = 0x00;
// The code type decides which header layout applies to the start of the image, so follow
// PcirOffset and read it before using fields specific to EFI.
inline constexpr UINT8 PCI_CODE_TYPE_EFI_IMAGE = 0x03;
// PCI_DATA_STRUCTURE.Indicator: this is the last image of the ROM.
inline constexpr UINT8 PCI_INDICATOR_LAST = 0x80;
// ImageLength and InitializationSize count 512-byte units.
inline constexpr UINTN PCI_EXPANSION_ROM_UNIT = 512;

#pragma pack(push, 1)
// The view that fits each image type, since the three headers agree on Signature at 0x00 and
// PcirOffset at 0x18. To walk a ROM, check the signature, follow PcirOffset, and step ImageLength
// * 512 bytes to the next image until Indicator has its last-image bit set. An ImageLength of 3
// moves on 1536 bytes; a 0 must end the walk, or it would never advance.
struct PCI_EXPANSION_ROM_HEADER {
  UINT16 Signature;  // PCI_EXPANSION_ROM_HEADER_SIGNATURE
  UINT8 Reserved[0x16];
  // Counted from the start of this image, not of the ROM. Check that the data structure fits in
  // the bytes left before reading it.
  UINT16 PcirOffset;
};

// Legacy (PC-AT) image header.
struct EFI_LEGACY_EXPANSION_ROM_HEADER {
  UINT16 Signature;
  // Size in 512-byte units, so this byte can describe at most 255 * 512 = 130560 bytes.
  UINT8 Size512;
  // Executable code, typically a jump, that is entered at offset 3 of the image.
  UINT8 InitEntryPoint[3];
  UINT8 Reserved[18];
  UINT16 PcirOffset;
};

// Shares its outer fields with PCI_EXPANSION_ROM_HEADER and fills the reserved middle with what a
// loader needs: machine type, compression and where the EFI image begins.
struct EFI_PCI_EXPANSION_ROM_HEADER {
  UINT16 Signature;           // PCI_EXPANSION_ROM_HEADER_SIGNATURE
  UINT16 InitializationSize;  // in 512-byte units
  UINT32 EfiSignature;        // EFI_PCI_EXPANSION_ROM_HEADER_EFISIGNATURE
  UINT16 EfiSubsystem;
  // Compare with the running processor's machine type before loading, as one ROM can hold images
  // for several.
  UINT16 EfiMachineType;
  // 0 means stored as is; EFI_PCI_EXPANSION_ROM_HEADER_COMPRESSED means that the image must be
  // decompressed before it is loaded.
  UINT16 CompressionType;
  UINT8 Reserved[8];
  // Counted from the start of this header. The EFI image fills the rest of the initialization
  // size: with 4 units and an offset of 0x38 it is 4 * 512 - 56 = 1992 bytes. An offset beyond the
  // total must be rejected before subtracting.
  UINT16 EfiImageHeaderOffset;
  UINT16 PcirOffset;
};

// Found through PcirOffset, this gives the image's length and type and the device that it belongs
// to. The packed layout is 24 bytes.
struct PCI_DATA_STRUCTURE {
  UINT32 Signature;  // PCI_DATA_STRUCTURE_SIGNATURE
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 Reserved0;
  // Byte length of this structure, not of the image, which ImageLength gives.
  UINT16 Length;
  UINT8 Revision;
  UINT8 ClassCode[3];
  UINT16 ImageLength;  // in 512-byte units
  UINT16 CodeRevision;
  UINT8 CodeType;
  // Test the last-image bit with &, not by comparing the whole byte.
  UINT8 Indicator;
  UINT16 Reserved1;
};

// Revision 3 of the data structure.
struct PCI_3_0_DATA_STRUCTURE {
  UINT32 Signature;
  UINT16 VendorId;
  UINT16 DeviceId;
  // Takes the place of Reserved0 at offset 0x08; the fields up to Indicator otherwise keep their
  // older positions, so those can be read before the revision is known.
  UINT16 DeviceListOffset;
  UINT16 Length;
  UINT8 Revision;
  UINT8 ClassCode[3];
  UINT16 ImageLength;
  UINT16 CodeRevision;
  UINT8 CodeType;
  UINT8 Indicator;
  // Takes the place of Reserved1 at offset 0x16. The two fields after it lie beyond the older 24
  // bytes, so check Revision and Length before reading them.
  UINT16 MaxRuntimeImageLength;
  UINT16 ConfigUtilityCodeHeaderOffset;
  UINT16 DMTFCLPEntryPointOffset;
};
#pragma pack(pop)
static_assert(sizeof(PCI_EXPANSION_ROM_HEADER) == 0x1A);
static_assert(offsetof(PCI_EXPANSION_ROM_HEADER, PcirOffset) == 0x18);
static_assert(sizeof(EFI_LEGACY_EXPANSION_ROM_HEADER) == 0x1A);
static_assert(offsetof(EFI_LEGACY_EXPANSION_ROM_HEADER, PcirOffset) == 0x18);
static_assert(sizeof(EFI_PCI_EXPANSION_ROM_HEADER) == 0x1A);
static_assert(offsetof(EFI_PCI_EXPANSION_ROM_HEADER, EfiSignature) == 0x04);
static_assert(offsetof(EFI_PCI_EXPANSION_ROM_HEADER, EfiSubsystem) == 0x08);
static_assert(offsetof(EFI_PCI_EXPANSION_ROM_HEADER, CompressionType) == 0x0C);
static_assert(offsetof(EFI_PCI_EXPANSION_ROM_HEADER, EfiImageHeaderOffset) == 0x16);
static_assert(offsetof(EFI_PCI_EXPANSION_ROM_HEADER, PcirOffset) == 0x18);
static_assert(sizeof(PCI_DATA_STRUCTURE) == 24);
static_assert(offsetof(PCI_DATA_STRUCTURE, ClassCode) == 0x0D);
static_assert(offsetof(PCI_DATA_STRUCTURE, ImageLength) == 0x10);
static_assert(offsetof(PCI_DATA_STRUCTURE, CodeType) == 0x14);
static_assert(offsetof(PCI_DATA_STRUCTURE, Indicator) == 0x15);
// Four bytes more than PCI_DATA_STRUCTURE, from the two added UINT16 fields at the end.
static_assert(sizeof(PCI_3_0_DATA_STRUCTURE) == 28);
