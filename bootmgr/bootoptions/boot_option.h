// The in-memory boot option records of one boot: BootOptionList, one BootOption per option the
// boot manager knows, and DiscoveredDeviceList, one DiscoveredDevice per bootable device found
// in this boot and not yet matched to an option. Both are doubly linked lists with a count;
// records come one by one from boot-services pool. Every step that touches boot options goes
// through these records and the operations below.
//
//   BootOption* option = NewBootOption();          // appended, defaults set
//   if (option == nullptr) return EFI_OUT_OF_RESOURCES;
//   ...
//   SortBootOptionList(BySortPriority);
//   DropBootOption(option);                        // unlinks and frees what it owns
#pragma once

#include "uefi/device_path.h"
#include "uefi/protocols/misc.h"
#include "uefi/system_table.h"

struct BootOption {
  BootOption* Next;
  BootOption* Prev;
  UINT32 Attributes;            // load option attributes
  CHAR16* Description;          // owned; zero-terminated
  UINT8* FilePathList;          // owned; device paths packed back to back
  UINT64 FilePathListLength;    // bytes of FilePathList (16 bits in the variable)
  UINT8* OptionalData;          // owned; without this manager's signatures
  UINT64 OptionalDataSize;
  UINT16 OptionNumber;          // the #### of Boot####; kUnnumberedOption until numbered
  UINT32 SortPriority;          // "BootOrder" order: smaller first
  UINT32 GroupKey;              // 0 and kNoGroupKey both mean no group
  EFI_HANDLE MatchedHandle;     // the device matched in this boot
  UINT16 LegacyIndex;           // BBS table index; kNoLegacyIndex for none
  BBS_TABLE* LegacyEntry;       // not owned
  BOOLEAN FirmwareCreated;      // created by this boot manager: carries its signature
  BOOLEAN IsGroupEntry;         // the entry of a legacy device group
  BOOLEAN LowerCaseName;        // read under "Boot%04x": once stored under "Boot%04X", the
                                // lower-case variable goes
  BOOLEAN StoredNumber;         // read from a stored Boot####: its number is its own, even
                                // 0xFFFF (BootFFFF), which otherwise means "not yet numbered"
};

struct BootOptionListHead {
  UINT64 Count;
  BootOption* First;
  BootOption* Last;
  // Set when this boot could not read every stored option or see every present device: a
  // "BootOrder" or Boot#### read that failed for a reason other than absence, a record that
  // could not be decoded, a handle search or an allocation that failed on the way. The list then
  // does not stand for what is stored and present, so nothing is written back from it, and no
  // stored option and no "BootOrder" is deleted, renumbered or reordered in this boot; the boot
  // goes on with what it could read.
  BOOLEAN Incomplete;
};

struct DiscoveredDevice {
  DiscoveredDevice* Next;
  DiscoveredDevice* Prev;
  EFI_HANDLE Handle;            // for a legacy device: the handle of its BBS table entry
  UINT16 LegacyIndex;           // kNoLegacyIndex for a UEFI device
  BBS_TABLE* LegacyEntry;       // not owned; NULL for a UEFI device
};

struct DiscoveredDeviceListHead {
  UINT64 Count;
  DiscoveredDevice* First;
  DiscoveredDevice* Last;
};

extern constinit BootOptionListHead BootOptionList;
extern constinit DiscoveredDeviceListHead DiscoveredDeviceList;

inline constexpr UINT16 kUnnumberedOption = 0xFFFF;
inline constexpr UINT32 kNoSortPriority = 0xFFFFFFFF;
inline constexpr UINT32 kNoGroupKey = 0xFFFFFFFF;
inline constexpr UINT16 kNoLegacyIndex = 0xFFFF;

// Whether the option has its number: given in this boot, or read with its stored variable.
inline bool IsNumbered(const BootOption* option) {
  return option->OptionNumber != kUnnumberedOption || option->StoredNumber;
}

// Allocates a record with the defaults (active, unnumbered, no priority, no group, no legacy
// entry) and appends it to BootOptionList. NULL when the pool is exhausted.
BootOption* NewBootOption();
// Unlinks the record and frees its description, file path list, optional data and itself.
void DropBootOption(BootOption* option);
// Deletes the option's "Boot%04X" variable when it has a number (the result is ignored), then
// drops the record. While the list is incomplete the variable stays.
void EraseBootOption(BootOption* option);
// Marks BootOptionList incomplete for the rest of this boot.
inline void MarkBootOptionListIncomplete() { BootOptionList.Incomplete = TRUE; }
// Drops every record of BootOptionList / DiscoveredDeviceList.
void DropAllBootOptions();
void DropAllDiscoveredDevices();

// Negative, 0 or positive, as a sorts before, with or after b.
typedef INTN (*BootOptionComparator)(const BootOption* a, const BootOption* b);
// GroupKey, then the group entry before its members, then SortPriority.
INTN ByGroupKey(const BootOption* a, const BootOption* b);
// SortPriority, then OptionNumber, then the group entry first.
INTN BySortPriority(const BootOption* a, const BootOption* b);
// Stable in-place bottom-up merge sort of BootOptionList; allocates nothing. Lists of fewer
// than two records are left alone.
void SortBootOptionList(BootOptionComparator comparator);

// Allocates a record and appends it to DiscoveredDeviceList; NULL when the pool is exhausted.
DiscoveredDevice* NewDiscoveredDevice(EFI_HANDLE handle, UINT16 legacyIndex, BBS_TABLE* legacyEntry);
// Unlinks and frees the record (not the BBS entry it points at).
void DropDiscoveredDevice(DiscoveredDevice* device);
// One DiscoveredDevice (no legacy entry) for every handle carrying the protocol, in the order
// the handle database returns them; nothing when the search fails.
void AddDevicesWithProtocol(const EFI_GUID& protocol);

// A legacy (BBS) option: its first device path node is a BBS node; without a file path list,
// it has a legacy entry.
bool IsLegacyOption(const BootOption* option);
// The built-in shell's device path: its media vendor node, then an End node or the shell's
// firmware file node.
bool IsBuiltInShellPath(const EFI_DEVICE_PATH_PROTOCOL* path);
