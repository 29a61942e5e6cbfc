// The boot-order policies around the saving of the boot options: Windows To Go options kept
// visible while their stick is away, "DefaultBootOrder" published for other components, the
// one-shot "RuvoAssignedBootOrder" that ranks options by device class, and the standing
// "ACTBootOrder" that reorders "BootOrder" by up to four class names after it was written.
//
// The steps (ArrangeWindowsToGoOptions, WriteDefaultBootOrder, ApplyAssignedBootOrder,
// ApplyActBootOrder) are declared with the other steps in bootmgr/steps/steps.h; the pieces
// below are what they are made of.
//
//   RuvoAssignedBootOrder = u32, position k in bits 4k..4k+3 holding an AssignedClass code:
//   0xFFFFFF8A ranks UEFI USB options (0xA) first, then UEFI hard-drive options (0x8), then
//   every other option in the order the list had.
#pragma once

#include "bootmgr/bootoptions/boot_option.h"
#include "bootmgr/osloader/os_loaders.h"
#include "uefi/system_table.h"

// "DefaultBootOrder": the option numbers in device-group order, visible ones first.
inline constexpr EFI_GUID DEFAULT_BOOT_ORDER_GUID = {
    0x45CF35F6, 0x0D6E, 0x4D04, {0x85, 0x6A, 0x03, 0x70, 0xA5, 0xB1, 0x6F, 0x53}};
// "RuvoAssignedBootOrder": the one-shot class ranking, deleted once applied.
inline constexpr EFI_GUID ASSIGNED_BOOT_ORDER_GUID = {
    0x607005D5, 0x3F75, 0x4B2E, {0x98, 0xF0, 0x85, 0xBA, 0x66, 0x79, 0x7A, 0x3E}};
// "ACTBootOrder": four class names and an enable byte, only read here.
inline constexpr EFI_GUID ACT_BOOT_ORDER_GUID = {
    0xC38C3ABB, 0x9893, 0x4A9C, {0x85, 0x6E, 0x36, 0x60, 0x92, 0x18, 0xC6, 0x51}};

inline constexpr CHAR16 kDefaultBootOrderName[] = u"DefaultBootOrder";
inline constexpr CHAR16 kAssignedBootOrderName[] = u"RuvoAssignedBootOrder";
inline constexpr CHAR16 kActBootOrderName[] = u"ACTBootOrder";

// The two names an operating system gives its Windows To Go options: kWindowsToGoName of the
// OS loader options, and this one.
inline constexpr CHAR16 kWindowsToGoLogoTestName[] = u"USB Entry for Windows To Go Logo Test";

// Whether `description` (zero-terminated, may be NULL) is one of the two Windows To Go names.
bool IsWindowsToGoName(const CHAR16* description);

// ---- "RuvoAssignedBootOrder" ----------------------------------------------------------------

// The class codes a position of the request can hold. Codes 4 to 7 and 12 to 15 name no class
// and leave their position unused.
enum class AssignedClass : UINT8 {
  LEGACY_HARD_DISK = 0,   // BBS type 2
  LEGACY_CDROM = 1,       // BBS type 3
  LEGACY_REMOVABLE = 2,   // BBS types 1 (floppy), 4 (PCMCIA), 5 (USB)
  LEGACY_NETWORK = 3,     // BBS types 6 (embedded network), 0x80 (BEV device)
  UEFI_HARD_DISK = 8,     // a hard-drive media node
  UEFI_CDROM = 9,         // a CD-ROM media node
  UEFI_USB = 10,          // a USB node; media nodes behind it leave the class USB
  UEFI_NETWORK = 11,      // a MAC-address, IPv4 or IPv6 node
};

inline constexpr UINTN kAssignedPositions = 8;
// The SortPriority of the first option of no assigned class; the next ones count up from it.
inline constexpr UINT32 kUnassignedPriority = 0xFF000000;

// The class of the option for the request; false when it has none (a legacy option of another
// BBS type or without a file path list, a UEFI option whose first device path has no decisive
// node). Only bytes inside the option's file path list are read.
bool AssignedClassOf(const BootOption* option, AssignedClass* assignedClass);

// ---- "ACTBootOrder" -------------------------------------------------------------------------

inline constexpr UINTN kActBootOrderSize = 82;
inline constexpr UINTN kActClassNames = 4;
inline constexpr UINTN kActNameBytes = 20;   // one name slot: at most 9 characters and the terminator
inline constexpr UINTN kActEnableOffset = 80;
inline constexpr UINT8 kActEnabled = 1;

// One row of the ACT class table: a device path node (type, subtype) and the class it gives.
struct ActClass {
  UINT8 Type;
  UINT8 SubType;
  UINT16 ClassCode;   // kept with the row; nothing here reads it
  CHAR16 Name[20];
};

// The row for a node of (type, subtype); NULL when the table has none.
const ActClass* FindActClass(UINT8 type, UINT8 subType);

// The ACT class name of the first device path of a load option's file path list: the first
// node of type 3 or 4 that the table knows decides (End-Instance nodes are passed over). NULL
// when the End-Entire node comes first, or the path does not hold together inside `limit`.
const CHAR16* ActClassNameOfPath(const UINT8* path, UINTN limit);
