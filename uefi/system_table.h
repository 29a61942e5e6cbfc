// The UEFI system table and the two service tables it points at (boot services and runtime
// services), with every type their calls use: memory map and memory types, events and TPLs,
// protocol database enumerations, variable and load-option attributes, capsules, the standard
// event-group GUIDs, and the simple text input/output protocols that the system table carries.
// Written from the public UEFI 2.x specification (chapters 4, 7, 8, 12 and 3 "Boot Manager").
#pragma once

#include "uefi/base.h"

// Lays out the tables through which a UEFI image reaches the firmware, as plain structs of
// function pointers with no code beyond three small constexpr helpers. Control starts at an
// EFI_IMAGE_ENTRY_POINT, which receives an EFI_SYSTEM_TABLE and follows its pointers to the
// consoles, the boot services and the runtime services. Member order and width are the binary
// contract, so the static_asserts pin sizes and offsets for 8-byte pointers and stop a build where
// they differ. Boot services end with a successful ExitBootServices, which needs the current
// MapKey from GetMemoryMap; runtime services stay callable afterwards.
struct EFI_DEVICE_PATH_PROTOCOL;

// ---- Table signatures and revisions ---------------------------------------------------------
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;      // "IBI SYST"
// Stored little-endian, the lowest byte comes first in memory: 0x42, 0x4F, 0x4F, 0x54 give B, O,
// O, T. That is why the hex digits read backwards against the text.
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ull;     // "BOOTSERV"
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ull;  // "RUNTSERV"

// The major number sits in the upper 16 bits and the minor, written as two decimal digits, in the
// lower 16: 2.70 becomes 0x00020046.
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = (2u << 16) | 70u;
inline constexpr UINT32 EFI_2_80_SYSTEM_TABLE_REVISION = (2u << 16) | 80u;
inline constexpr UINT32 EFI_2_90_SYSTEM_TABLE_REVISION = (2u << 16) | 90u;
// Version 2.10 is encoded with minor 100, not 10, so a plain numeric comparison still ranks it
// (0x00020064) above 2.9 (0x0002005A).
inline constexpr UINT32 EFI_2_100_SYSTEM_TABLE_REVISION = (2u << 16) | 100u;
// The three table revisions below take their value from here, so changing this constant moves them
// together.
inline constexpr UINT32 EFI_SPECIFICATION_VERSION = EFI_2_70_SYSTEM_TABLE_REVISION;
inline constexpr UINT32 EFI_SYSTEM_TABLE_REVISION = EFI_SPECIFICATION_VERSION;
inline constexpr UINT32 EFI_BOOT_SERVICES_REVISION = EFI_SPECIFICATION_VERSION;
inline constexpr UINT32 EFI_RUNTIME_SERVICES_REVISION = EFI_SPECIFICATION_VERSION;

// ---- TPLs ------------------------------------------------------------------------------------
inline constexpr EFI_TPL TPL_APPLICATION = 4;
// A larger number is more urgent: code raised to TPL_NOTIFY (16) holds back notifications at
// TPL_CALLBACK (8) until the level is restored.
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
// Interrupts are held off at this level, so work done here has to be short and must not wait for a
// timer to advance.
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// ---- Memory ----------------------------------------------------------------------------------
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages,
  // Here the Memory argument of AllocatePages is also an input: it holds the highest address the
  // block may occupy, and is overwritten with the address chosen.
  AllocateMaxAddress,
  // Memory must hold the exact page-aligned start address wanted; the call fails if that range is
  // not free.
  AllocateAddress,
  // Upper bound for range checks, not a request that can be passed to AllocatePages.
  MaxAllocateType
};

// The values are implied by position, counting from 0 (EfiConventionalMemory is 7), and they
// appear in memory maps shared with firmware. Inserting or reordering an entry would silently
// renumber those after it.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  // Boot services code and data become ordinary free memory for the operating system once
  // ExitBootServices has succeeded, so nothing needed later may live there.
  EfiBootServicesCode,
  EfiBootServicesData,
  // Runtime code and data must stay in place after ExitBootServices, since the runtime services
  // still execute from and use them.
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  // Can be reused once the operating system has finished with the ACPI tables in it, unlike
  // EfiACPIMemoryNVS, which must be preserved.
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // One past the last defined type, so 16 here; it moves when a type is added before it.
  // Descriptors may still carry larger values, because ranges above the defined types are set
  // aside for OEM and OS loader use.
  EfiMaxMemoryType
};
static_assert(EfiUnacceptedMemoryType == 15);

// The caching bits in a memory map describe what a region supports, so several can be set
// together; they do not say which mode is in effect.
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ull;
inline constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ull;
inline constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ull;
inline constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ull;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ull;
inline constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ull;
// RP, XP and RO concern access protection against reads, execution and writes, whereas WP just
// above is a caching mode despite its name.
inline constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ull;
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ull;
inline constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000ull;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ull;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ull;
inline constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000ull;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x0000000000080000ull;
// Marks a region that the runtime services need. The operating system must give such a region a
// virtual address when it calls SetVirtualAddressMap.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
// Tells whether the bits under EFI_MEMORY_ISA_MASK carry information; test this bit before reading
// that field.
inline constexpr UINT64 EFI_MEMORY_ISA_VALID = 0x4000000000000000ull;
// A 16-bit field in bits 44 to 59, so its value is (Attribute & mask) >> 44.
inline constexpr UINT64 EFI_MEMORY_ISA_MASK = 0x0FFFF00000000000ull;

// Describes the descriptor format. GetMemoryMap reports a version, and the same number is handed
// back to SetVirtualAddressMap.
inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// Size, mask and shift describe the same 4 KiB page and must change together: 1 << 12 is 0x1000,
// and one less is 0xFFF. UEFI counts in these units even where the processor uses larger pages.
inline constexpr UINTN EFI_PAGE_SIZE = 0x1000;
inline constexpr UINTN EFI_PAGE_MASK = 0xFFF;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
// Rounds up by adding one page for a non-zero remainder: 0x2000 gives 2, 0x2001 gives 3 and 0
// gives 0. Splitting the size first, rather than adding the mask before the shift, keeps sizes
// near the top of UINTN from wrapping round to a small count.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & EFI_PAGE_MASK) ? 1 : 0);
}
// The widening happens before the shift, so the result is computed in 64 bits. Page counts must
// stay below 2^52 or high bits are lost. It undoes EFI_SIZE_TO_PAGES just for page-aligned sizes:
// 0x2001 bytes becomes 3 pages, then 0x3000 bytes.
constexpr UINT64 EFI_PAGES_TO_SIZE(UINTN pages) { return static_cast<UINT64>(pages) << EFI_PAGE_SHIFT; }

// Step through a memory map by the DescriptorSize that GetMemoryMap returns, not by sizeof.
// Firmware may use records longer than these 40 bytes, and indexing the buffer as an array of this
// struct would then read from the middle of a record.
struct EFI_MEMORY_DESCRIPTOR {
  // Kept as a plain UINT32 instead of EFI_MEMORY_TYPE, so values outside the enumeration can be
  // held. Four bytes of padding follow to align PhysicalStart at offset 8.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  // Filled in by the operating system before it passes the map to SetVirtualAddressMap.
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counted in 4 KiB pages, not bytes: a region at 0x100000 with 16 pages ends just before
  // 0x110000.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// ---- Events and timers ----------------------------------------------------------------------
inline constexpr UINT32 EVT_TIMER = 0x80000000u;
// Such an event must still work after ExitBootServices, so its structure, notification function
// and context have to lie in runtime memory.
inline constexpr UINT32 EVT_RUNTIME = 0x40000000u;
// The notification is queued when somebody checks or waits on the event and it is not yet
// signaled; with EVT_NOTIFY_SIGNAL it is queued when the event is signaled. The two flags exclude
// each other.
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// Contains the EVT_NOTIFY_SIGNAL bit plus 1, so it has to be recognised by comparing the whole
// value; a test of 0x200 alone also matches ordinary signal events.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
// Also a composite: it includes EVT_RUNTIME (0x40000000) and EVT_NOTIFY_SIGNAL (0x200), because
// the notification arrives after boot services have ended.
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

// Called at the NotifyTpl given when the event was created, with the context pointer from that
// same call. The object behind that pointer must therefore outlive the event.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

enum EFI_TIMER_DELAY : UINT32 {
  // Stops a pending timer; TriggerTime is ignored. Setting a timer again also replaces its earlier
  // setting.
  TimerCancel,
  TimerPeriodic,
  TimerRelative
};

// ---- Protocol handler services ---------------------------------------------------------------
enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE
};

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  // Protocol and SearchKey are ignored for this search, which returns the whole handle database.
  AllHandles,
  // SearchKey must be the Registration value from RegisterProtocolNotify. Each call yields the
  // next new handle, so callers repeat it until nothing is found.
  ByRegisterNotify,
  ByProtocol
};

// The attribute under which HandleProtocol opens an interface. Such an open is not tied to a
// controller, so it gives no protection against the interface being removed while in use.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001u;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002u;
// Asks whether the protocol is present without returning an interface pointer.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004u;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008u;
// Records the agent as the driver managing the controller, so a second driver's open is refused
// until CloseProtocol. It can be combined with EFI_OPEN_PROTOCOL_EXCLUSIVE, giving 0x30.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010u;
// Asks for sole access: firmware first tries to disconnect drivers that hold the interface
// BY_DRIVER, and the open fails if they do not let go.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020u;

// Describes one opener of a protocol. OpenProtocolInformation returns an array of these in pool
// memory, which the caller releases with FreePool.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  // Repeated opens with the same agent, controller and attributes raise this count instead of
  // adding another record.
  UINT32 OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);
static_assert(offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, Attributes) == 16);
static_assert(offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, OpenCount) == 20);

// ---- Reset, variables, capsules -------------------------------------------------------------
enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  // ResetData then has to hold a null-terminated string followed by a GUID that names the kind of
  // reset.
  EfiResetPlatformSpecific
};

inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001u;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002u;
// Requires EFI_VARIABLE_BOOTSERVICE_ACCESS as well, so a persistent variable visible to the
// operating system has attributes 1 | 2 | 4 = 7.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004u;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008u;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010u;  // deprecated
// The data passed to SetVariable must begin with a timestamp and a WIN_CERTIFICATE_UEFI_GUID
// signature. That prefix is checked and removed, so GetVariable returns just the payload.
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020u;
// An instruction to SetVariable rather than a stored property; GetVariable does not report it
// back.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040u;
inline constexpr UINT32 EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x00000080u;

// ConvertPointer's DebugDisposition: the pointer may be NULL.
inline constexpr UINTN EFI_OPTIONAL_PTR = 0x00000001;

// The fixed start of a capsule. The payload begins HeaderSize bytes in, not at sizeof, because a
// capsule GUID may define a longer header.
struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  // Counts the header too: with HeaderSize 32 and CapsuleImageSize 4128, the payload is 4096
  // bytes. HeaderSize must not exceed this value, or the subtraction wraps.
  UINT32 CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);
static_assert(offsetof(EFI_CAPSULE_HEADER, HeaderSize) == 16);
static_assert(offsetof(EFI_CAPSULE_HEADER, Flags) == 20);
static_assert(offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize) == 24);

// The other two flags are valid only together with this one, so the usual combinations are
// 0x00030000 and 0x00050000. The low 16 bits of Flags are left to the capsule GUID to define.
inline constexpr UINT32 CAPSULE_FLAGS_PERSIST_ACROSS_RESET = 0x00010000u;
inline constexpr UINT32 CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE = 0x00020000u;
inline constexpr UINT32 CAPSULE_FLAGS_INITIATE_RESET = 0x00040000u;

// An entry in the scatter-gather list handed to UpdateCapsule. Length selects the union member:
// non-zero means DataBlock holds that many bytes, and zero means ContinuationPointer leads to
// further descriptors. Zero in both fields ends the list.
struct EFI_CAPSULE_BLOCK_DESCRIPTOR {
  UINT64 Length;
  union {
    // Both members are physical addresses, since the list may be read after a reset, when no
    // virtual mapping exists.
    EFI_PHYSICAL_ADDRESS DataBlock;
    EFI_PHYSICAL_ADDRESS ContinuationPointer;
  } Union;
};
static_assert(sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR) == 16);
static_assert(offsetof(EFI_CAPSULE_BLOCK_DESCRIPTOR, Union) == 8);

// Configuration table published for capsules with CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, one per
// capsule GUID: the number of capsules followed by that many pointers.
struct EFI_CAPSULE_TABLE {
  UINT32 CapsuleArrayNumber;
  // Declared with one element but really CapsuleArrayNumber long, so the table takes 8 + 8 * n
  // bytes: 32 for three capsules. Using sizeof would count one pointer whatever the number.
  VOID* CapsulePtr[1];
};
static_assert(offsetof(EFI_CAPSULE_TABLE, CapsulePtr) == 8);

// ---- Global variables, load options, OS indications ------------------------------------------
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// Vendor GUID of the signature databases such as db and dbx; PK and KEK live under
// EFI_GLOBAL_VARIABLE instead.
inline constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001u;
inline constexpr UINT32 LOAD_OPTION_FORCE_RECONNECT = 0x00000002u;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008u;
// A five-bit field in bits 8 to 12, not a flag. Mask first, then compare: 0x101 & 0x1F00 is 0x100,
// an application. The boot category is 0, so testing for it with a bitwise AND alone cannot work.
inline constexpr UINT32 LOAD_OPTION_CATEGORY = 0x00001F00u;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_BOOT = 0x00000000u;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_APP = 0x00000100u;

// The same bits serve two variables: firmware advertises what it can do in OsIndicationsSupported,
// and the operating system requests an action in OsIndications.
inline constexpr UINT64 EFI_OS_INDICATIONS_BOOT_TO_FW_UI = 0x0000000000000001ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_TIMESTAMP_REVOCATION = 0x0000000000000002ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED = 0x0000000000000004ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_FMP_CAPSULE_SUPPORTED = 0x0000000000000008ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_CAPSULE_RESULT_VAR_SUPPORTED = 0x0000000000000010ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_START_OS_RECOVERY = 0x0000000000000020ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_START_PLATFORM_RECOVERY = 0x0000000000000040ull;
inline constexpr UINT64 EFI_OS_INDICATIONS_JSON_CONFIG_DATA_REFRESH = 0x0000000000000080ull;

inline constexpr UINT32 EFI_BOOT_OPTION_SUPPORT_KEY = 0x00000001u;
inline constexpr UINT32 EFI_BOOT_OPTION_SUPPORT_APP = 0x00000002u;
inline constexpr UINT32 EFI_BOOT_OPTION_SUPPORT_SYSPREP = 0x00000010u;
// A two-bit number in bits 8 and 9, read as (value & 0x300) >> 8. It gives the largest key count,
// 0 to 3, that firmware accepts in a Key#### variable.
inline constexpr UINT32 EFI_BOOT_OPTION_SUPPORT_COUNT = 0x00000300u;

// ---- Standard event groups -------------------------------------------------------------------
inline constexpr EFI_GUID EFI_EVENT_GROUP_EXIT_BOOT_SERVICES = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
// Signaled ahead of EFI_EVENT_GROUP_EXIT_BOOT_SERVICES. Handlers here may still use the memory
// services, while those in the later group must not, as a changed memory map would no longer match
// what the loader has recorded.
inline constexpr EFI_GUID EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES = {
    0x8BE0E274, 0x3970, 0x4B44, {0x80, 0xC5, 0x1A, 0xB9, 0x50, 0x2F, 0x3B, 0xFC}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
// Handlers must not allocate or free memory, because that would change the map again and re-enter
// the notification.
inline constexpr EFI_GUID EFI_EVENT_GROUP_MEMORY_MAP_CHANGE = {
    0x78BEE926, 0x692F, 0x48FD, {0x9E, 0xDB, 0x01, 0x42, 0x2E, 0xF0, 0xD7, 0xAB}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_READY_TO_BOOT = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_AFTER_READY_TO_BOOT = {
    0x3A2A00AD, 0x98B9, 0x4CDF, {0xA4, 0x78, 0x70, 0x27, 0x77, 0xF1, 0xC1, 0x0B}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_RESET_SYSTEM = {
    0x62DA6A56, 0x13FB, 0x485A, {0xA8, 0xDA, 0xA3, 0xDD, 0x79, 0x12, 0xCB, 0x6B}};
// This group and EFI_END_OF_DXE_EVENT_GROUP_GUID come from the Platform Initialization
// specification, not the UEFI one.
inline constexpr EFI_GUID EFI_EVENT_GROUP_DXE_DISPATCH_GUID = {
    0x7081E22F, 0xCAC6, 0x4053, {0x94, 0x68, 0x67, 0x57, 0x82, 0xCF, 0x88, 0xE5}};
inline constexpr EFI_GUID EFI_END_OF_DXE_EVENT_GROUP_GUID = {
    0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};
inline constexpr EFI_GUID EFI_EVENT_LEGACY_BOOT_GUID = {
    0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};

// ---- Simple text input -----------------------------------------------------------------------
struct EFI_INPUT_KEY {
  // Non-zero for keys without a character, in which case UnicodeChar is 0; printable keys do the
  // reverse. Up arrow is {0x0001, 0}, the letter a is {0, 0x0061} and Enter is {0, 0x000D}.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);
static_assert(offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);

inline constexpr UINT16 SCAN_NULL = 0x0000;
inline constexpr UINT16 SCAN_UP = 0x0001;
inline constexpr UINT16 SCAN_DOWN = 0x0002;
inline constexpr UINT16 SCAN_RIGHT = 0x0003;
inline constexpr UINT16 SCAN_LEFT = 0x0004;
inline constexpr UINT16 SCAN_HOME = 0x0005;
inline constexpr UINT16 SCAN_END = 0x0006;
inline constexpr UINT16 SCAN_INSERT = 0x0007;
inline constexpr UINT16 SCAN_DELETE = 0x0008;
inline constexpr UINT16 SCAN_PAGE_UP = 0x0009;
inline constexpr UINT16 SCAN_PAGE_DOWN = 0x000A;
inline constexpr UINT16 SCAN_F1 = 0x000B;
inline constexpr UINT16 SCAN_F2 = 0x000C;
inline constexpr UINT16 SCAN_F3 = 0x000D;
inline constexpr UINT16 SCAN_F4 = 0x000E;
inline constexpr UINT16 SCAN_F5 = 0x000F;
inline constexpr UINT16 SCAN_F6 = 0x0010;
inline constexpr UINT16 SCAN_F7 = 0x0011;
inline constexpr UINT16 SCAN_F8 = 0x0012;
inline constexpr UINT16 SCAN_F9 = 0x0013;
inline constexpr UINT16 SCAN_F10 = 0x0014;
inline constexpr UINT16 SCAN_F11 = 0x0015;
inline constexpr UINT16 SCAN_F12 = 0x0016;
inline constexpr UINT16 SCAN_ESC = 0x0017;
// The numbering stops being continuous here. This code and those after it belong to the extended
// input protocol.
inline constexpr UINT16 SCAN_PAUSE = 0x0048;
// The function keys form two runs, so no single formula covers them: F1 to F12 are 0x0A + n, and
// F13 to F24 are 0x5B + n. For F13 that is 0x5B + 13 = 0x68.
inline constexpr UINT16 SCAN_F13 = 0x0068;
inline constexpr UINT16 SCAN_F14 = 0x0069;
inline constexpr UINT16 SCAN_F15 = 0x006A;
inline constexpr UINT16 SCAN_F16 = 0x006B;
inline constexpr UINT16 SCAN_F17 = 0x006C;
inline constexpr UINT16 SCAN_F18 = 0x006D;
inline constexpr UINT16 SCAN_F19 = 0x006E;
inline constexpr UINT16 SCAN_F20 = 0x006F;
inline constexpr UINT16 SCAN_F21 = 0x0070;
inline constexpr UINT16 SCAN_F22 = 0x0071;
inline constexpr UINT16 SCAN_F23 = 0x0072;
inline constexpr UINT16 SCAN_F24 = 0x0073;
inline constexpr UINT16 SCAN_MUTE = 0x007F;
inline constexpr UINT16 SCAN_VOLUME_UP = 0x0080;
inline constexpr UINT16 SCAN_VOLUME_DOWN = 0x0081;
inline constexpr UINT16 SCAN_BRIGHTNESS_UP = 0x0100;
inline constexpr UINT16 SCAN_BRIGHTNESS_DOWN = 0x0101;
inline constexpr UINT16 SCAN_SUSPEND = 0x0102;
inline constexpr UINT16 SCAN_HIBERNATE = 0x0103;
inline constexpr UINT16 SCAN_TOGGLE_DISPLAY = 0x0104;
inline constexpr UINT16 SCAN_RECOVERY = 0x0105;
inline constexpr UINT16 SCAN_EJECT = 0x0106;

inline constexpr CHAR16 CHAR_NULL = 0x0000;
inline constexpr CHAR16 CHAR_BACKSPACE = 0x0008;
inline constexpr CHAR16 CHAR_TAB = 0x0009;
// On output this moves the cursor down without returning to column 0, so a new line needs
// CHAR_CARRIAGE_RETURN as well.
inline constexpr CHAR16 CHAR_LINEFEED = 0x000A;
inline constexpr CHAR16 CHAR_CARRIAGE_RETURN = 0x000D;

inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Declared ahead of its definition because the function types below take a This pointer to it, and
// the struct in turn needs those types for its members.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                            BOOLEAN ExtendedVerification);
// Does not block: with no key pending it returns EFI_NOT_READY, so callers first wait on
// WaitForKey or poll.
typedef EFI_STATUS(EFIAPI* EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                               EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  // A static member takes no room in the object, so Reset stays at offset 0 and the size remains
  // three pointers, 24 bytes.
  static constexpr EFI_GUID Guid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  // An event to pass to WaitForEvent or CheckEvent, not a function to call.
  EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);

// ---- Simple text input ex --------------------------------------------------------------------
typedef UINT8 EFI_KEY_TOGGLE_STATE;

struct EFI_KEY_STATE {
  UINT32 KeyShiftState;
  // One byte at offset 4; three bytes of padding bring the struct to 8, which in turn makes
  // EFI_KEY_DATA 4 + 8 = 12.
  EFI_KEY_TOGGLE_STATE KeyToggleState;
};
static_assert(sizeof(EFI_KEY_STATE) == 8);
static_assert(offsetof(EFI_KEY_STATE, KeyToggleState) == 4);

struct EFI_KEY_DATA {
  EFI_INPUT_KEY Key;
  EFI_KEY_STATE KeyState;
};
static_assert(sizeof(EFI_KEY_DATA) == 12);
static_assert(offsetof(EFI_KEY_DATA, KeyState) == 4);

// Unless this bit is set, the other shift bits carry no information. A left Shift press reads as
// 0x80000002; a plain 0 means unknown, not that no modifier is down.
inline constexpr UINT32 EFI_SHIFT_STATE_VALID = 0x80000000u;
inline constexpr UINT32 EFI_RIGHT_SHIFT_PRESSED = 0x00000001u;
inline constexpr UINT32 EFI_LEFT_SHIFT_PRESSED = 0x00000002u;
inline constexpr UINT32 EFI_RIGHT_CONTROL_PRESSED = 0x00000004u;
inline constexpr UINT32 EFI_LEFT_CONTROL_PRESSED = 0x00000008u;
inline constexpr UINT32 EFI_RIGHT_ALT_PRESSED = 0x00000010u;
inline constexpr UINT32 EFI_LEFT_ALT_PRESSED = 0x00000020u;
inline constexpr UINT32 EFI_RIGHT_LOGO_PRESSED = 0x00000040u;
inline constexpr UINT32 EFI_LEFT_LOGO_PRESSED = 0x00000080u;
inline constexpr UINT32 EFI_MENU_KEY_PRESSED = 0x00000100u;
inline constexpr UINT32 EFI_SYS_REQ_PRESSED = 0x00000200u;

// Plays the same part for the toggle byte, both when reading it and when passing it to SetState:
// 0x84 switches Caps Lock on and the other two locks off.
inline constexpr EFI_KEY_TOGGLE_STATE EFI_TOGGLE_STATE_VALID = 0x80;
// Set through SetState, it lets ReadKeyStrokeEx report modifier presses on their own, with
// ScanCode and UnicodeChar both 0. Callers that enable it must accept such empty keys.
inline constexpr EFI_KEY_TOGGLE_STATE EFI_KEY_STATE_EXPOSED = 0x40;
inline constexpr EFI_KEY_TOGGLE_STATE EFI_SCROLL_LOCK_ACTIVE = 0x01;
inline constexpr EFI_KEY_TOGGLE_STATE EFI_NUM_LOCK_ACTIVE = 0x02;
inline constexpr EFI_KEY_TOGGLE_STATE EFI_CAPS_LOCK_ACTIVE = 0x04;

inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID = {
    0xDD9E7534, 0x7762, 0x4698, {0x8C, 0x14, 0xF5, 0x85, 0x17, 0xA6, 0x25, 0xAA}};

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_INPUT_RESET_EX)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                               BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI* EFI_INPUT_READ_KEY_EX)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                                  EFI_KEY_DATA* KeyData);
typedef EFI_STATUS(EFIAPI* EFI_SET_STATE)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                          EFI_KEY_TOGGLE_STATE* KeyToggleState);
typedef EFI_STATUS(EFIAPI* EFI_KEY_NOTIFY_FUNCTION)(EFI_KEY_DATA* KeyData);
// KeyData is the pattern to match; shift and toggle states left at 0 match the key whatever the
// modifiers. Keep the value returned in NotifyHandle, as UnregisterKeyNotify needs it to remove
// the callback.
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_KEYSTROKE_NOTIFY)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                                          EFI_KEY_DATA* KeyData,
                                                          EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
                                                          VOID** NotifyHandle);
typedef EFI_STATUS(EFIAPI* EFI_UNREGISTER_KEYSTROKE_NOTIFY)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This,
                                                            VOID* NotificationHandle);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
  EFI_INPUT_RESET_EX Reset;
  EFI_INPUT_READ_KEY_EX ReadKeyStrokeEx;
  EFI_EVENT WaitForKeyEx;
  EFI_SET_STATE SetState;
  EFI_REGISTER_KEYSTROKE_NOTIFY RegisterKeyNotify;
  EFI_UNREGISTER_KEYSTROKE_NOTIFY UnregisterKeyNotify;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL) == 48);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, WaitForKeyEx) == 16);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, UnregisterKeyNotify) == 40);

// ---- Simple text output ----------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Firmware keeps this record current; callers read it and make changes through the protocol's
// functions, since writing here does not alter the screen.
struct SIMPLE_TEXT_OUTPUT_MODE {
  // A count, so valid mode numbers run from 0 to MaxMode - 1.
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorRow) == 16);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible) == 20);

inline constexpr UINTN EFI_BLACK = 0x00;
inline constexpr UINTN EFI_BLUE = 0x01;
inline constexpr UINTN EFI_GREEN = 0x02;
inline constexpr UINTN EFI_CYAN = 0x03;
inline constexpr UINTN EFI_RED = 0x04;
inline constexpr UINTN EFI_MAGENTA = 0x05;
inline constexpr UINTN EFI_BROWN = 0x06;
inline constexpr UINTN EFI_LIGHTGRAY = 0x07;
// The intensity bit, equal to EFI_DARKGRAY because bright black is dark gray: EFI_BLUE |
// EFI_BRIGHT is 0x09, EFI_LIGHTBLUE.
inline constexpr UINTN EFI_BRIGHT = 0x08;
inline constexpr UINTN EFI_DARKGRAY = 0x08;
inline constexpr UINTN EFI_LIGHTBLUE = 0x09;
inline constexpr UINTN EFI_LIGHTGREEN = 0x0A;
inline constexpr UINTN EFI_LIGHTCYAN = 0x0B;
inline constexpr UINTN EFI_LIGHTRED = 0x0C;
inline constexpr UINTN EFI_LIGHTMAGENTA = 0x0D;
inline constexpr UINTN EFI_YELLOW = 0x0E;
inline constexpr UINTN EFI_WHITE = 0x0F;
inline constexpr UINTN EFI_BACKGROUND_BLACK = 0x00;
// The background constants are already shifted and are ORed directly with a foreground: 0x10 |
// 0x0F is white on blue. They must not go into EFI_TEXT_ATTR, which would shift them again and
// turn 0x10 into 0x100.
inline constexpr UINTN EFI_BACKGROUND_BLUE = 0x10;
inline constexpr UINTN EFI_BACKGROUND_GREEN = 0x20;
inline constexpr UINTN EFI_BACKGROUND_CYAN = 0x30;
inline constexpr UINTN EFI_BACKGROUND_RED = 0x40;
inline constexpr UINTN EFI_BACKGROUND_MAGENTA = 0x50;
inline constexpr UINTN EFI_BACKGROUND_BROWN = 0x60;
inline constexpr UINTN EFI_BACKGROUND_LIGHTGRAY = 0x70;
// Foreground in bits 0..3, background (EFI_BLACK..EFI_LIGHTGRAY) in bits 4..6.
constexpr UINTN EFI_TEXT_ATTR(UINTN Foreground, UINTN Background) {
  // Neither argument is masked, so values out of range spill into other bits. Yellow on red gives
  // 0x0E | (0x04 << 4) = 0x4E.
  return Foreground | (Background << 4);
}

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                           BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                            const CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                 const CHAR16* String);
// Reports the size of the mode asked about without switching to it, so a caller can go through
// modes 0 to MaxMode - 1 before choosing one. A mode number the device lacks returns an error.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                UINTN ModeNumber, UINTN* Columns, UINTN* Rows);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                              UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                   UINTN Attribute);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
// Column comes before row, both counted from 0 and limited by what QueryMode reports for the
// current mode.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                         UINTN Column, UINTN Row);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                   BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 40);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);

// ---- Hot keys (Key#### variables) ------------------------------------------------------------
union EFI_BOOT_KEY_DATA {
  struct {
    // Fields fill the word from the lowest bit up: Revision in bits 0 to 7, the six modifiers in 8
    // to 13, Reserved in 14 to 29 and the count in 30 and 31. This relies on the compiler
    // allocating bit-fields from the low end.
    UINT32 Revision : 8;
    UINT32 ShiftPressed : 1;
    UINT32 ControlPressed : 1;
    UINT32 AltPressed : 1;
    UINT32 LogoPressed : 1;
    UINT32 MenuPressed : 1;
    UINT32 SysReqPressed : 1;
    UINT32 Reserved : 16;
    // Two bits limit a hot key to three keystrokes. Control plus one key packs to (1 << 9) | (1 <<
    // 30) = 0x40000200.
    UINT32 InputKeyCount : 2;
  } Options;
  UINT32 PackedValue;
};
static_assert(sizeof(EFI_BOOT_KEY_DATA) == 4);

#pragma pack(push, 1)
// Contents of a Key#### variable; InputKeyCount EFI_INPUT_KEY records follow the fixed part.
struct EFI_KEY_OPTION {
  EFI_BOOT_KEY_DATA KeyData;
  // CRC-32 of the Boot#### variable the hot key refers to. If that option has since been rewritten
  // the values differ, and the hot key is not followed.
  UINT32 BootOptionCrc;
  // The number in the Boot#### name. The key records start right after it at offset 10, so two
  // keys make a variable of 10 + 2 * 4 = 18 bytes. Without the packing, sizeof would round up to
  // 12 and point past the first record's start.
  UINT16 BootOption;
  // EFI_INPUT_KEY Keys[];
};
#pragma pack(pop)
static_assert(sizeof(EFI_KEY_OPTION) == 10);
static_assert(offsetof(EFI_KEY_OPTION, BootOptionCrc) == 4);
static_assert(offsetof(EFI_KEY_OPTION, BootOption) == 8);

// ---- Runtime services ------------------------------------------------------------------------
typedef EFI_STATUS(EFIAPI* EFI_GET_TIME)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIME)(EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_GET_WAKEUP_TIME)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME* Time);
// Callable once, after ExitBootServices. DescriptorSize must be the stride that GetMemoryMap gave,
// with MemoryMapSize in bytes.
typedef EFI_STATUS(EFIAPI* EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR* VirtualMap);
// Address points at the pointer to convert, which is rewritten in place. Valid only while
// SetVirtualAddressMap is notifying its handlers; a null pointer is an error unless
// EFI_OPTIONAL_PTR is passed.
typedef EFI_STATUS(EFIAPI* EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID** Address);
// DataSize is the buffer size on input and the variable's size on output. A buffer that is too
// small yields EFI_BUFFER_TOO_SMALL with the needed size, so callers commonly ask once with size 0
// and then again.
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                             UINT32* Attributes, UINTN* DataSize, VOID* Data);
// Walks the variables using the previous name and GUID as the position, so both must be passed
// back unchanged. Start with an empty string and stop at EFI_NOT_FOUND. The size is in bytes, not
// characters, and may have to grow along the way.
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(UINTN* VariableNameSize, CHAR16* VariableName,
                                                       EFI_GUID* VendorGuid);
// A DataSize of 0 deletes the variable, unless EFI_VARIABLE_APPEND_WRITE is set, when it changes
// nothing.
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, const VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32* HighCount);
// Has no status to return because control does not come back to the caller.
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, const VOID* ResetData);
// ScatterGatherList is the physical address of EFI_CAPSULE_BLOCK_DESCRIPTOR entries describing the
// same capsules as the header array. It is needed for capsules that persist across a reset.
typedef EFI_STATUS(EFIAPI* EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                               UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                                           UINTN CapsuleCount,
                                                           UINT64* MaximumCapsuleSize,
                                                           EFI_RESET_TYPE* ResetType);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes,
                                                    UINT64* MaximumVariableStorageSize,
                                                    UINT64* RemainingVariableStorageSize,
                                                    UINT64* MaximumVariableSize);

struct EFI_RUNTIME_SERVICES {
  // The header holds a CRC-32 over the table, so code that replaces a service pointer must set the
  // CRC field to 0 and compute it afresh.
  EFI_TABLE_HEADER Hdr;
  // Time services
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  // Virtual memory services
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  // Variable services
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  // Miscellaneous services
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  // Capsule services
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  // Miscellaneous services
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);

// ---- Boot services ---------------------------------------------------------------------------
typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(EFI_TPL NewTpl);
// Takes the value that the matching RaiseTPL returned. Nested raises must be undone in reverse
// order, and restoring may run pending notifications before it returns.
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(EFI_TPL OldTpl);

typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Call first to learn the size, then allocate and call again. The allocation can itself split a
// region and add descriptors, so leave room for a few extra. MapKey identifies this exact state of
// the map and goes stale with the next change.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                               UINTN* MapKey, UINTN* DescriptorSize,
                                               UINT32* DescriptorVersion);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);

typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                             EFI_EVENT* Event);
// TriggerTime is in units of 100 ns, so 1 ms is 10,000. Stall takes microseconds, where the same
// delay is 1,000, and SetWatchdogTimer takes seconds.
typedef EFI_STATUS(EFIAPI* EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
// Must be called at TPL_APPLICATION. Index receives the position of the event that ended the wait,
// and that event's signaled state is cleared.
typedef EFI_STATUS(EFIAPI* EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CHECK_EVENT)(EFI_EVENT Event);

// Handle is both input and output: if it points at a null handle, a new one is created and stored
// there; otherwise the interface is added to the existing handle.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle,
                                                           const EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID* Protocol,
                                                             VOID* OldInterface,
                                                             VOID* NewInterface);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID* Protocol,
                                                             VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID* Protocol, EFI_EVENT Event,
                                                         VOID** Registration);
// BufferSize counts bytes and the caller supplies the buffer. LocateHandleBuffer counts handles
// instead and allocates the array, which the caller frees with FreePool.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              const EFI_GUID* Protocol, VOID* SearchKey,
                                              UINTN* BufferSize, EFI_HANDLE* Buffer);
// Finds the closest handle whose device path is a prefix of the given one, then advances
// *DevicePath to the unmatched rest. Pass a copy of the pointer if the original start is still
// needed.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_DEVICE_PATH)(const EFI_GUID* Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   EFI_HANDLE* Device);
// Adds or replaces the entry for this GUID; a null Table removes it. The table's memory must stay
// allocated for as long as the entry is published.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID* Guid, VOID* Table);

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE* ImageHandle);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize,
                                            CHAR16** ExitData);
typedef EFI_STATUS(EFIAPI* EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                     UINTN ExitDataSize, CHAR16* ExitData);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// Fails if the memory map changed after MapKey was obtained. The caller then fetches the map again
// and retries, without using other boot services, since a failed attempt may already have shut
// some of them down.
typedef EFI_STATUS(EFIAPI* EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);

typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64* Count);
typedef EFI_STATUS(EFIAPI* EFI_STALL)(UINTN Microseconds);
// A Timeout of 0 turns the watchdog off, which long-running images need because the boot manager
// arms it before starting them.
typedef EFI_STATUS(EFIAPI* EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16* WatchdogData);

// DriverImageHandle is a list ended by a null handle, whereas DisconnectController takes a single
// handle under the same name.
typedef EFI_STATUS(EFIAPI* EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                   EFI_HANDLE* DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                                   BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI* EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                      EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);

typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                              VOID** Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
// Removes the open record with this agent and controller, so both must equal those given to
// OpenProtocol.
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL_INFORMATION)(
    EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
    UINTN* EntryCount);

// The caller frees the returned array of pointers but not the GUIDs they point at.
typedef EFI_STATUS(EFIAPI* EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                                     UINTN* ProtocolBufferCount);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     const EFI_GUID* Protocol, VOID* SearchKey,
                                                     UINTN* NoHandles, EFI_HANDLE** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(const EFI_GUID* Protocol, VOID* Registration,
                                                VOID** Interface);
// Variadic: (GUID pointer, interface pointer) pairs terminated by a NULL GUID pointer. With
// EFIAPI on the host the callee reads them with __builtin_ms_va_list.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE* Handle, ...);
// Takes the handle by value because it creates none, unlike the install call. The pairs must match
// installed interfaces; if one cannot be removed, those already removed are put back.
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);

typedef EFI_STATUS(EFIAPI* EFI_CALCULATE_CRC32)(const VOID* Data, UINTN DataSize, UINT32* Crc32);
typedef VOID(EFIAPI* EFI_COPY_MEM)(VOID* Destination, const VOID* Source, UINTN Length);
// Size comes before Value, the reverse of memset; swapped arguments would still compile.
typedef VOID(EFIAPI* EFI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
// With a null EventGroup it acts like CreateEvent. Otherwise the event joins the group, and
// signaling one member signals the others too.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID* NotifyContext,
                                                const EFI_GUID* EventGroup, EFI_EVENT* Event);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority services
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  // Memory services
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  // Event and timer services
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  // Protocol handler services
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Has no service behind it, but the slot must stay: removing it would shift
  // RegisterProtocolNotify and the pointers after it down by 8 bytes, so callers would reach the
  // wrong functions.
  VOID* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  // Image services
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  // Miscellaneous services
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  // Driver support services
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  // Open and close protocol services
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  // Library services
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  // 32-bit CRC services
  EFI_CALCULATE_CRC32 CalculateCrc32;
  // Miscellaneous services
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
// A 24-byte header plus 44 pointers makes 376 bytes. A forgotten or doubled member fails here,
// while the offset checks below narrow down where.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * 8);
// Slot n (0-based, after the header) sits at 24 + 8 * n.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24 + 8 * 0);  // 24
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 24 + 8 * 2);  // 40
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 24 + 8 * 5);  // 64
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 24 + 8 * 6);  // 72
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 24 + 8 * 7);  // 80
static_assert(offsetof(EFI_BOOT_SERVICES, CheckEvent) == 24 + 8 * 12);  // 120
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 24 + 8 * 13);  // 128
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 24 + 8 * 16);  // 152
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 24 + 8 * 17);  // 160
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 24 + 8 * 20);  // 184
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 24 + 8 * 21);  // 192
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 24 + 8 * 22);  // 200
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 24 + 8 * 23);  // 208
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 24 + 8 * 26);  // 232
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 24 + 8 * 28);  // 248
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 24 + 8 * 30);  // 264
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 24 + 8 * 32);  // 280
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation) == 24 + 8 * 34);  // 296
static_assert(offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 24 + 8 * 35);  // 304
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 24 + 8 * 36);  // 312
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 24 + 8 * 37);  // 320
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 24 + 8 * 38);  // 328
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 24 + 8 * 39);  // 336
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 24 + 8 * 40);  // 344
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 24 + 8 * 41);  // 352
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 24 + 8 * 42);  // 360
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 24 + 8 * 43);  // 368

// ---- System table ----------------------------------------------------------------------------
struct EFI_CONFIGURATION_TABLE {
  // Identifies what VendorTable points at. Lookup is a linear comparison of GUIDs over
  // NumberOfTableEntries records, since they are in no promised order.
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Four bytes of padding follow, taking ConsoleInHandle from offset 36 to 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  // Cleared, like the console handles and protocol pointers, once ExitBootServices succeeds, so
  // later code must not go through it.
  EFI_BOOT_SERVICES* BootServices;
  // Counts entries of ConfigurationTable, not bytes. Both fields can change when
  // InstallConfigurationTable runs, so read them afresh instead of keeping copies.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 80);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

// Entry point of every UEFI image.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE* SystemTable);
