// Further platform protocols: the Super I/O protocol, the legacy BIOS protocol (function
// slots in order, with the BBS table and HDD information that GetBbsInfo returns), the TCG
// and TCG2 protocol GUIDs, the simple pointer and serial I/O protocols, and the platform to
// driver configuration protocol.
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/acpi_resources.h"

// Declares the binary interfaces through which code calls firmware services that it looks up by
// GUID. Each protocol structure is a table of function pointers, in places with data fields beside
// them, and the caller passes the table's own address back as This. The static Guid member ties a
// structure type to its lookup key without taking room in the layout. Nothing here runs: a call
// works because slot order, field widths and calling convention match those of the producer, so
// the static_asserts pin the layouts. Their sizes assume 8-byte pointers.
struct EFI_DEVICE_PATH_PROTOCOL;

// ---- Super I/O -----------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SIO_PROTOCOL_GUID = {
    0x215FDD18, 0xBD50, 0x4FEB, {0x89, 0x0B, 0x58, 0xCA, 0x0B, 0x47, 0x39, 0xE9}};

// One read-modify-write step for Modify: the register is read, ANDed with AndMask, ORed with
// OrMask and written back. With an old value of 0xA5, AndMask 0xF0 and OrMask 0x03, the result is
// 0xA0 | 0x03 = 0xA3.
struct EFI_SIO_REGISTER_MODIFY {
  UINT8 Register;
  // A 1 keeps the old bit and a 0 clears it.
  UINT8 AndMask;
  // Applied after AndMask, so a bit set here ends as 1 even if AndMask cleared it. AndMask 0 with
  // OrMask V therefore stores V as a whole.
  UINT8 OrMask;
};
static_assert(sizeof(EFI_SIO_REGISTER_MODIFY) == 3);

// Declared ahead because the function types take a pointer to the structure that in turn holds
// them.
struct EFI_SIO_PROTOCOL;

// Value is the source when Write is TRUE and the destination when it is FALSE, hence IN OUT.
// ExitCfgMode says whether the chip leaves configuration mode after the access, so a run of
// accesses can pass FALSE until the last one.
typedef EFI_STATUS(EFIAPI* EFI_SIO_REGISTER_ACCESS)(IN CONST EFI_SIO_PROTOCOL* This, IN BOOLEAN Write,
                                                    IN BOOLEAN ExitCfgMode, IN UINT8 Register,
                                                    IN OUT UINT8* Value);
typedef EFI_STATUS(EFIAPI* EFI_SIO_GET_RESOURCES)(IN CONST EFI_SIO_PROTOCOL* This,
                                                  OUT ACPI_RESOURCE_HEADER_PTR* ResourceList);
typedef EFI_STATUS(EFIAPI* EFI_SIO_SET_RESOURCES)(IN CONST EFI_SIO_PROTOCOL* This,
                                                  IN ACPI_RESOURCE_HEADER_PTR ResourceList);
typedef EFI_STATUS(EFIAPI* EFI_SIO_POSSIBLE_RESOURCES)(IN CONST EFI_SIO_PROTOCOL* This,
                                                       OUT ACPI_RESOURCE_HEADER_PTR* ResourceCollection);
// NumberOfCommands counts array elements, not bytes: two commands occupy 6 bytes but are passed as
// 2.
typedef EFI_STATUS(EFIAPI* EFI_SIO_MODIFY)(IN CONST EFI_SIO_PROTOCOL* This,
                                           IN CONST EFI_SIO_REGISTER_MODIFY* Command, IN UINTN NumberOfCommands);

// Callers reach a function by its slot position, so members must not be reordered, removed or
// inserted.
struct EFI_SIO_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_SIO_PROTOCOL_GUID;

  EFI_SIO_REGISTER_ACCESS RegisterAccess;
  EFI_SIO_GET_RESOURCES GetResources;
  EFI_SIO_SET_RESOURCES SetResources;
  EFI_SIO_POSSIBLE_RESOURCES PossibleResources;
  EFI_SIO_MODIFY Modify;
};
// Five pointers of 8 bytes. A build with 4-byte pointers would give 20 and stop here.
static_assert(sizeof(EFI_SIO_PROTOCOL) == 40);

// ---- Legacy BIOS ---------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_LEGACY_BIOS_PROTOCOL_GUID = {
    0xDB9A1E3D, 0x45CB, 0x4ABB, {0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D}};

// BBS_TABLE.DeviceType.
inline constexpr UINT16 BBS_FLOPPY = 0x01;
// DeviceType is a code to compare as a whole, not a set of flags: 0x03 means CD-ROM, not floppy
// and hard disk together.
inline constexpr UINT16 BBS_HARDDISK = 0x02;
inline constexpr UINT16 BBS_CDROM = 0x03;
inline constexpr UINT16 BBS_PCMCIA = 0x04;
inline constexpr UINT16 BBS_USB = 0x05;
inline constexpr UINT16 BBS_EMBED_NETWORK = 0x06;
inline constexpr UINT16 BBS_BEV_DEVICE = 0x80;
inline constexpr UINT16 BBS_UNKNOWN = 0xFF;

// BBS_TABLE.BootPriority special values.
inline constexpr UINT16 BBS_DO_NOT_BOOT_FROM = 0xFFFC;
// The special values lie at the top of the UINT16 range. Code that sorts by BootPriority has to
// test for them first, or they would count as very late boot positions.
inline constexpr UINT16 BBS_LOWEST_PRIORITY = 0xFFFD;
inline constexpr UINT16 BBS_UNPRIORITIZED_ENTRY = 0xFFFE;
inline constexpr UINT16 BBS_IGNORE_ENTRY = 0xFFFF;

// BBS_STATUS_FLAGS: bits 0-3 OldPosition, 8 Enabled, 9 Failed, 10-11 MediaPresent.
typedef UINT16 BBS_STATUS_FLAGS;
// Four bits, so the old position ranges from 0 to 15.
inline constexpr BBS_STATUS_FLAGS BBS_STATUS_OLD_POSITION_MASK = 0x000F;
inline constexpr BBS_STATUS_FLAGS BBS_STATUS_ENABLED = 0x0100;
inline constexpr BBS_STATUS_FLAGS BBS_STATUS_FAILED = 0x0200;
// A two-bit number from 0 to 3, not two flags. Mask first, then shift: 0x0900 & 0x0C00 = 0x0800,
// and 0x0800 >> 10 = 2.
inline constexpr BBS_STATUS_FLAGS BBS_STATUS_MEDIA_PRESENT_MASK = 0x0C00;
inline constexpr UINT16 BBS_STATUS_MEDIA_PRESENT_SHIFT = 10;

// HDD_INFO.Status.
inline constexpr UINT16 HDD_PRIMARY = 0x01;
// Unlike DeviceType, these are bits that combine: HDD_PRIMARY | HDD_MASTER_IDE is 0x01 | 0x20 =
// 0x21.
inline constexpr UINT16 HDD_SECONDARY = 0x02;
inline constexpr UINT16 HDD_MASTER_ATAPI_CDROM = 0x04;
inline constexpr UINT16 HDD_SLAVE_ATAPI_CDROM = 0x08;
// The IDE bits lie between the two ZIP bits, so a slave bit can't be derived by shifting the
// master bit in every case: 0x10 << 1 is master IDE, not slave ZIP. Use the named constants.
inline constexpr UINT16 HDD_MASTER_IDE = 0x20;
inline constexpr UINT16 HDD_SLAVE_IDE = 0x40;
inline constexpr UINT16 HDD_MASTER_ATAPI_ZIPDISK = 0x10;
inline constexpr UINT16 HDD_SLAVE_ATAPI_ZIPDISK = 0x80;

inline constexpr UINTN MAX_IDE_CONTROLLER = 8;

#pragma pack(push, 1)
// One boot candidate. Packing is required: Bus is a UINT32 at offset 2, and natural alignment
// would move it to 4 and shift the fields behind it.
struct BBS_TABLE {
  // Either a place in the boot order or one of the special values from 0xFFFC up.
  UINT16 BootPriority;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT8 Class;
  UINT8 SubClass;
  // Strings and the boot handler are given as real-mode far pointers, offset first and then
  // segment. The linear address is Segment * 16 + Offset, so 0xF000:0x1234 is 0xF1234; neither
  // half can be used as a pointer by itself.
  UINT16 MfgStringOffset;
  UINT16 MfgStringSegment;
  UINT16 DeviceType;
  BBS_STATUS_FLAGS StatusFlags;
  UINT16 BootHandlerOffset;
  UINT16 BootHandlerSegment;
  UINT16 DescStringOffset;
  UINT16 DescStringSegment;
  UINT32 InitPerReserved;
  UINT32 AdditionalIrq13Handler;
  UINT32 AdditionalIrq18Handler;
  UINT32 AdditionalIrq19Handler;
  UINT32 AdditionalIrq40Handler;
  // This single byte puts the UINT32 fields after it on odd offsets, from 53 on. Read them through
  // the packed structure and don't keep ordinary UINT32 pointers to them.
  UINT8 AssignedDriveNumber;
  UINT32 AdditionalIrq41Handler;
  UINT32 AdditionalIrq46Handler;
  UINT32 IBV1;
  UINT32 IBV2;
};

// 512 bytes of ATA IDENTIFY or ATAPI IDENTIFY PACKET data.
union ATAPI_IDENTIFY {
  // Indexed by 16-bit word, as IDENTIFY data is numbered: word 49 is Raw[49], at byte offset 98.
  UINT16 Raw[256];
};

// Describes an IDE channel with room for two drives. Status tells which drives are present and of
// what kind, so test it before relying on IdentifyDrive.
struct HDD_INFO {
  UINT16 Status;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  // The three addresses are I/O port numbers, for which 16 bits are enough.
  UINT16 CommandBaseAddress;
  UINT16 ControlBaseAddress;
  UINT16 BusMasterAddress;
  UINT8 HddIrq;
  // Starts at the odd offset 21, so the words in Raw are not aligned; copy a block out before
  // passing it on as a UINT16 array.
  ATAPI_IDENTIFY IdentifyDrive[2];
};
#pragma pack(pop)
static_assert(sizeof(BBS_TABLE) == 69);
static_assert(offsetof(BBS_TABLE, Class) == 14);
static_assert(offsetof(BBS_TABLE, DeviceType) == 20);
static_assert(offsetof(BBS_TABLE, StatusFlags) == 22);
static_assert(offsetof(BBS_TABLE, DescStringOffset) == 28);
static_assert(offsetof(BBS_TABLE, AssignedDriveNumber) == 52);
static_assert(offsetof(BBS_TABLE, IBV2) == 65);
static_assert(sizeof(ATAPI_IDENTIFY) == 512);
static_assert(sizeof(HDD_INFO) == 1045);
static_assert(offsetof(HDD_INFO, HddIrq) == 20);
static_assert(offsetof(HDD_INFO, IdentifyDrive) == 21);

// Register image for Int86/FarCall86; only passed by pointer here.
union EFI_IA32_REGISTER_SET;
// The BBS device path node LegacyBoot takes; only passed by pointer here.
struct BBS_BBS_DEVICE_PATH;

struct EFI_LEGACY_BIOS_PROTOCOL;

// The BOOLEAN result reports the carry flag: TRUE means that the BIOS signalled an error. Don't
// put it through an EFI_STATUS test. Regs carries the input registers and receives the output
// ones.
typedef BOOLEAN(EFIAPI* EFI_LEGACY_BIOS_INT86)(IN EFI_LEGACY_BIOS_PROTOCOL* This, IN UINT8 BiosInt,
                                               IN OUT EFI_IA32_REGISTER_SET* Regs);
// Calls 16-bit code at Segment:Offset. Stack and StackSize, in bytes, pass arguments that the
// callee expects on its own stack.
typedef BOOLEAN(EFIAPI* EFI_LEGACY_BIOS_FARCALL86)(IN EFI_LEGACY_BIOS_PROTOCOL* This, IN UINT16 Segment,
                                                   IN UINT16 Offset, IN EFI_IA32_REGISTER_SET* Regs,
                                                   IN VOID* Stack, IN UINTN StackSize);
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_CHECK_ROM)(IN EFI_LEGACY_BIOS_PROTOCOL* This, IN EFI_HANDLE PciHandle,
                                                      OUT VOID** RomImage OPTIONAL, OUT UINTN* RomSize OPTIONAL,
                                                      OUT UINTN* Flags);
// DiskStart and DiskEnd return the range of BIOS drive numbers that the ROM added, which a caller
// can use to link drives to their controller.
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_INSTALL_ROM)(IN EFI_LEGACY_BIOS_PROTOCOL* This, IN EFI_HANDLE PciHandle,
                                                        IN VOID** RomImage, OUT UINTN* Flags,
                                                        OUT UINT8* DiskStart OPTIONAL,
                                                        OUT UINT8* DiskEnd OPTIONAL,
                                                        OUT VOID** RomShadowAddress OPTIONAL,
                                                        OUT UINT32* ShadowedRomSize OPTIONAL);
// LoadOptionsSize is the byte length of LoadOptions. A successful boot hands the machine over, so
// code after the call mostly deals with failure.
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_BOOT)(IN EFI_LEGACY_BIOS_PROTOCOL* This,
                                                 IN BBS_BBS_DEVICE_PATH* BootOption, IN UINT32 LoadOptionsSize,
                                                 IN VOID* LoadOptions);
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_UPDATE_KEYBOARD_LED_STATUS)(IN EFI_LEGACY_BIOS_PROTOCOL* This,
                                                                       IN UINT8 Leds);
// The tables returned belong to the legacy BIOS driver and must not be freed.
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_GET_BBS_INFO)(IN EFI_LEGACY_BIOS_PROTOCOL* This, OUT UINT16* HddCount,
                                                         OUT HDD_INFO** HddInfo, OUT UINT16* BbsCount,
                                                         OUT BBS_TABLE** BbsTable);
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_SHADOW_ALL_LEGACY_OPROMS)(IN EFI_LEGACY_BIOS_PROTOCOL* This);
// Hands back the BBS count and table as GetBbsInfo does, but without the HDD part.
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_PREPARE_TO_BOOT_EFI)(IN EFI_LEGACY_BIOS_PROTOCOL* This,
                                                                OUT UINT16* BbsCount, OUT BBS_TABLE** BbsTable);
// Finds room in the legacy region. The address it returns is the one to give CopyLegacyRegion as
// its destination, so this call comes first.
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_GET_LEGACY_REGION)(IN EFI_LEGACY_BIOS_PROTOCOL* This,
                                                              IN UINTN LegacyMemorySize, IN UINTN Region,
                                                              IN UINTN Alignment, OUT VOID** LegacyMemoryAddress);
// The destination precedes the source, as in memcpy. Both are VOID*, so swapping them compiles
// without a warning.
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_COPY_LEGACY_REGION)(IN EFI_LEGACY_BIOS_PROTOCOL* This,
                                                               IN UINTN LegacyMemorySize,
                                                               IN VOID* LegacyMemoryAddress,
                                                               IN VOID* LegacyMemorySourceAddress);
// Attributes: the UDC_ATTRIBUTES byte.
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_BOOT_UNCONVENTIONAL_DEVICE)(IN EFI_LEGACY_BIOS_PROTOCOL* This,
                                                                       IN UINT8 Attributes, IN UINTN BbsEntry,
                                                                       IN VOID* BeerData,
                                                                       IN VOID* ServiceAreaData);

// The slots from Int86 to BootUnconventionalDevice follow the protocol's fixed order; a new member
// in between would redirect the calls behind it.
struct EFI_LEGACY_BIOS_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_LEGACY_BIOS_PROTOCOL_GUID;

  EFI_LEGACY_BIOS_INT86 Int86;
  EFI_LEGACY_BIOS_FARCALL86 FarCall86;
  EFI_LEGACY_BIOS_CHECK_ROM CheckPciRom;
  EFI_LEGACY_BIOS_INSTALL_ROM InstallPciRom;
  EFI_LEGACY_BIOS_BOOT LegacyBoot;
  EFI_LEGACY_BIOS_UPDATE_KEYBOARD_LED_STATUS UpdateKeyboardLedStatus;
  EFI_LEGACY_BIOS_GET_BBS_INFO GetBbsInfo;
  EFI_LEGACY_BIOS_SHADOW_ALL_LEGACY_OPROMS ShadowAllLegacyOproms;
  EFI_LEGACY_BIOS_PREPARE_TO_BOOT_EFI PrepareToBootEfi;
  EFI_LEGACY_BIOS_GET_LEGACY_REGION GetLegacyRegion;
  EFI_LEGACY_BIOS_COPY_LEGACY_REGION CopyLegacyRegion;
  EFI_LEGACY_BIOS_BOOT_UNCONVENTIONAL_DEVICE BootUnconventionalDevice;
};
static_assert(sizeof(EFI_LEGACY_BIOS_PROTOCOL) == 96);
// Six slots of 8 bytes come first. A slot lost before GetBbsInfo and one gained after it would
// still total 96, and this check catches that.
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, GetBbsInfo) == 48);

// ---- TCG ------------------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_TCG_PROTOCOL_GUID = {
    0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};
// The two GUIDs name different interfaces; a table found with one must not be called as if it were
// the other.
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

// ---- Simple pointer ------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SIMPLE_POINTER_PROTOCOL_GUID = {
    0x31878C87, 0x0B75, 0x11D5, {0x9A, 0x4F, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Movement is signed and counts from the previous GetState call, while the buttons show their
// present state.
struct EFI_SIMPLE_POINTER_STATE {
  INT32 RelativeMovementX;
  INT32 RelativeMovementY;
  INT32 RelativeMovementZ;
  BOOLEAN LeftButton;
  BOOLEAN RightButton;
};
// The members end at offset 14, and INT32 alignment rounds the size up to 16.
static_assert(sizeof(EFI_SIMPLE_POINTER_STATE) == 16);

struct EFI_SIMPLE_POINTER_MODE {
  // Counts per millimetre. A 0 means that the axis is not supported, so test before dividing by
  // it.
  UINT64 ResolutionX;
  UINT64 ResolutionY;
  UINT64 ResolutionZ;
  // Here the two flags say whether the button exists; the same names in EFI_SIMPLE_POINTER_STATE
  // say whether it is pressed.
  BOOLEAN LeftButton;
  BOOLEAN RightButton;
};
static_assert(sizeof(EFI_SIMPLE_POINTER_MODE) == 32);

struct EFI_SIMPLE_POINTER_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SIMPLE_POINTER_RESET)(IN EFI_SIMPLE_POINTER_PROTOCOL* This,
                                                     IN BOOLEAN ExtendedVerification);
// EFI_NOT_READY means that nothing changed since the last call and is not a device fault. Reading
// uses up the movement, so two readers of one pointer would each see a part of it.
typedef EFI_STATUS(EFIAPI* EFI_SIMPLE_POINTER_GET_STATE)(IN EFI_SIMPLE_POINTER_PROTOCOL* This,
                                                         IN OUT EFI_SIMPLE_POINTER_STATE* State);

struct EFI_SIMPLE_POINTER_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_SIMPLE_POINTER_PROTOCOL_GUID;

  EFI_SIMPLE_POINTER_RESET Reset;
  EFI_SIMPLE_POINTER_GET_STATE GetState;
  // Wait on this event and then call GetState, instead of polling in a loop.
  EFI_EVENT WaitForInput;
  EFI_SIMPLE_POINTER_MODE* Mode;
};
static_assert(sizeof(EFI_SIMPLE_POINTER_PROTOCOL) == 32);

// ---- Serial I/O ----------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SERIAL_IO_PROTOCOL_GUID = {
    0xBB25CF6F, 0xF1D4, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD}};
// DeviceTypeGuid of a serial port that is a terminal.
inline constexpr EFI_GUID EFI_SERIAL_TERMINAL_DEVICE_TYPE_GUID = {
    0x6AD9A60F, 0x5815, 0x4C7C, {0x8A, 0x10, 0x50, 0x53, 0xD2, 0xBF, 0x7A, 0x1B}};

inline constexpr UINT32 EFI_SERIAL_IO_PROTOCOL_REVISION = 0x00010000;
// The major number is in the upper 16 bits and the minor in the lower, so revisions can be
// compared with >=.
inline constexpr UINT32 EFI_SERIAL_IO_PROTOCOL_REVISION1p1 = 0x00010001;

// Control bits.
inline constexpr UINT32 EFI_SERIAL_DATA_TERMINAL_READY = 0x0001;
inline constexpr UINT32 EFI_SERIAL_REQUEST_TO_SEND = 0x0002;
// From here to carrier detect the bits are inputs driven by the far end: GetControl reports them
// and SetControl can't set them.
inline constexpr UINT32 EFI_SERIAL_CLEAR_TO_SEND = 0x0010;
inline constexpr UINT32 EFI_SERIAL_DATA_SET_READY = 0x0020;
inline constexpr UINT32 EFI_SERIAL_RING_INDICATE = 0x0040;
inline constexpr UINT32 EFI_SERIAL_CARRIER_DETECT = 0x0080;
// The two buffer bits are status as well. Strip them, with the input lines, from a GetControl
// result before passing it to SetControl.
inline constexpr UINT32 EFI_SERIAL_INPUT_BUFFER_EMPTY = 0x0100;
inline constexpr UINT32 EFI_SERIAL_OUTPUT_BUFFER_EMPTY = 0x0200;
inline constexpr UINT32 EFI_SERIAL_HARDWARE_LOOPBACK_ENABLE = 0x1000;
inline constexpr UINT32 EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE = 0x2000;
inline constexpr UINT32 EFI_SERIAL_HARDWARE_FLOW_CONTROL_ENABLE = 0x4000;

// The UINT32 base fixes the size of the SetAttributes argument. Value 0 asks for the device's
// default, so "no parity" is 1 and not 0.
enum EFI_PARITY_TYPE : UINT32 { DefaultParity, NoParity, EvenParity, OddParity, MarkParity, SpaceParity };
// Codes, not counts: one stop bit is 1, but one and a half is 2 and two is 3.
enum EFI_STOP_BITS_TYPE : UINT32 { DefaultStopBits, OneStopBit, OneFiveStopBits, TwoStopBits };

// The driver's current settings. Change them through SetAttributes; writing here would not
// reprogram the port.
struct SERIAL_IO_MODE {
  UINT32 ControlMask;
  UINT32 Timeout;  // microseconds
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  // Wider than the UINT8 that SetAttributes takes, so narrow it when restoring saved settings.
  UINT32 DataBits;
  UINT32 Parity;    // EFI_PARITY_TYPE
  UINT32 StopBits;  // EFI_STOP_BITS_TYPE
};
static_assert(sizeof(SERIAL_IO_MODE) == 32);
static_assert(offsetof(SERIAL_IO_MODE, BaudRate) == 8);

struct EFI_SERIAL_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SERIAL_RESET)(IN EFI_SERIAL_IO_PROTOCOL* This);
// Zero, or the default enum value, asks for the device's own default. ReceiveFifoDepth comes
// before Timeout here but after it in SERIAL_IO_MODE; both are UINT32, so a swap compiles
// silently.
typedef EFI_STATUS(EFIAPI* EFI_SERIAL_SET_ATTRIBUTES)(IN EFI_SERIAL_IO_PROTOCOL* This, IN UINT64 BaudRate,
                                                      IN UINT32 ReceiveFifoDepth, IN UINT32 Timeout,
                                                      IN EFI_PARITY_TYPE Parity, IN UINT8 DataBits,
                                                      IN EFI_STOP_BITS_TYPE StopBits);
typedef EFI_STATUS(EFIAPI* EFI_SERIAL_SET_CONTROL_BITS)(IN EFI_SERIAL_IO_PROTOCOL* This, IN UINT32 Control);
typedef EFI_STATUS(EFIAPI* EFI_SERIAL_GET_CONTROL_BITS)(IN EFI_SERIAL_IO_PROTOCOL* This, OUT UINT32* Control);
// BufferSize is the byte count on entry and the bytes really written on return. After a timeout it
// can be smaller, and a retry must continue at Buffer plus that count.
typedef EFI_STATUS(EFIAPI* EFI_SERIAL_WRITE)(IN EFI_SERIAL_IO_PROTOCOL* This, IN OUT UINTN* BufferSize,
                                             IN VOID* Buffer);
// Bytes received before a timeout still count, so look at *BufferSize even when the status is
// EFI_TIMEOUT.
typedef EFI_STATUS(EFIAPI* EFI_SERIAL_READ)(IN EFI_SERIAL_IO_PROTOCOL* This, IN OUT UINTN* BufferSize,
                                            OUT VOID* Buffer);

struct EFI_SERIAL_IO_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_SERIAL_IO_PROTOCOL_GUID;

  // Four bytes of padding follow, which put Reset at offset 8.
  UINT32 Revision;
  EFI_SERIAL_RESET Reset;
  EFI_SERIAL_SET_ATTRIBUTES SetAttributes;
  EFI_SERIAL_SET_CONTROL_BITS SetControl;
  EFI_SERIAL_GET_CONTROL_BITS GetControl;
  EFI_SERIAL_WRITE Write;
  EFI_SERIAL_READ Read;
  SERIAL_IO_MODE* Mode;
  // A revision 1.0 producer's structure ends at offset 64, so check Revision first or the read
  // runs past its end.
  CONST EFI_GUID* DeviceTypeGuid;  // revision 1.1 and later
};
static_assert(sizeof(EFI_SERIAL_IO_PROTOCOL) == 72);
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Reset) == 8);
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Mode) == 56);
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, DeviceTypeGuid) == 64);

// ---- Platform to driver configuration ------------------------------------------------------
inline constexpr EFI_GUID EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL_GUID = {
    0x642CD590, 0x8059, 0x4C0A, {0xA9, 0x58, 0xC5, 0xEC, 0x07, 0xD2, 0x3C, 0x4B}};

// Tells the platform what is needed for a configuration to take effect: values 0 to 3 rise from
// nothing to a platform restart, while 4 and 5 report a failure.
enum EFI_PLATFORM_CONFIGURATION_ACTION : UINT32 {
  EfiPlatformConfigurationActionNone = 0,
  EfiPlatformConfigurationActionStopController = 1,
  EfiPlatformConfigurationActionRestartController = 2,
  EfiPlatformConfigurationActionRestartPlatform = 3,
  EfiPlatformConfigurationActionNvramFailed = 4,
  EfiPlatformConfigurationActionUnsupportedGuid = 5,
  // One past the last action, so 6; a bound for range checks.
  EfiPlatformConfigurationActionMaximum
};

struct EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL;

// The caller owns *Instance: start at 0 and raise it after each response until Query finds nothing
// more. Compare the returned GUID before reading ParameterBlock, because the GUID decides the
// block's layout.
typedef EFI_STATUS(EFIAPI* EFI_PLATFORM_TO_DRIVER_CONFIGURATION_QUERY)(
    IN CONST EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL* This, IN CONST EFI_HANDLE ControllerHandle,
    IN CONST EFI_HANDLE ChildHandle OPTIONAL, IN CONST UINTN* Instance, OUT EFI_GUID** ParameterTypeGuid,
    OUT VOID** ParameterBlock, OUT UINTN* ParameterBlockSize);
// Answers a block obtained from Query. Pass the same handles and Instance, so that the platform
// can match the answer to its block.
typedef EFI_STATUS(EFIAPI* EFI_PLATFORM_TO_DRIVER_CONFIGURATION_RESPONSE)(
    IN CONST EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL* This, IN CONST EFI_HANDLE ControllerHandle,
    IN CONST EFI_HANDLE ChildHandle OPTIONAL, IN CONST UINTN* Instance, IN CONST EFI_GUID* ParameterTypeGuid,
    IN CONST VOID* ParameterBlock, IN CONST UINTN ParameterBlockSize,
    IN CONST EFI_PLATFORM_CONFIGURATION_ACTION ConfigurationAction);

struct EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL_GUID;

  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_QUERY Query;
  EFI_PLATFORM_TO_DRIVER_CONFIGURATION_RESPONSE Response;
};
static_assert(sizeof(EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL) == 16);
