// Names and device paths of the boot options this manager creates.
//
// A new option for a device gets a readable Description ("UEFI: " prefix, a device name from the
// first description builder that answers, a partition suffix) and a FilePathList that finds the
// device again at the next boot: the device's own path followed by a NameIdentityPath, a hardware
// vendor node carrying a stable identity string of the device (its serial number, for one).
// The words come from the driver's HII string package (bootmgr/strings/boot_name_strings.h),
// with built-in texts for the few that must always be there.
//
//   BootOption* option = NewBootOption();
//   option->MatchedHandle = handle;
//   NameBootOption(option);            // "UEFI: USB Hard Drive, Partition 1"
//   BuildOptionPaths(option);          // device path, then its NameIdentityPath
#pragma once

#include "bootmgr/bootoptions/boot_option.h"
#include "uefi/device_path.h"
#include "uefi/system_table.h"

// Every name is built in a buffer of this many characters; a Description has at most one less.
inline constexpr UINTN kBootNameChars = 1024;

// The vendor GUID of a NameIdentityPath's hardware vendor node.
inline constexpr EFI_GUID NAME_IDENTITY_PATH_GUID = {
    0x2D6447EF, 0x3BC9, 0x41A0, {0xAC, 0x19, 0x4D, 0x51, 0xD0, 0x1B, 0x4C, 0xE6}};

// Adds the image's BootNameStrings package list to the HII database, so that the name words can
// be fetched. The boot option pipeline does this when it empties its lists at the start.
EFI_STATUS RegisterBootNameStringPackage();

// Builds the option's Description (a new pool string; the old one, if any, is the caller's to
// free) and returns its length in characters. A name can always be formed: "Unknown Device" is
// the last resort. 0 only when the pool is exhausted (Description is then NULL).
UINTN NameBootOption(BootOption* option);

// Appends to FilePathList what it can build: the matched device's own path (only when the list
// is empty, the option has no legacy entry and its handle has a device path), then the
// NameIdentityPath of DeviceIdentityString. True when at least one was built.
bool BuildOptionPaths(BootOption* option);

// The first non-empty identity string of the device (ATA, USB or NVMe serial number, controller
// or network name, legacy PCI identity, legacy BBS description) into `buffer` of `capacity`
// characters (terminated); its length, 0 when no reader gives one. Works on a BootOption or a
// scratch record holding MatchedHandle, LegacyIndex and LegacyEntry.
UINTN DeviceIdentityString(const BootOption* option, CHAR16* buffer, UINTN capacity);
// Only the legacy BBS description reader (for matching legacy devices a second time).
UINTN LegacyDescriptionIdentity(const BootOption* option, CHAR16* buffer, UINTN capacity);

// The words of a device path ("USB Hard Drive", "ATAPI CD/DVD Drive"), separated by blanks, into
// `buffer` of `capacity` characters; the length. Words that cannot be fetched are left out.
UINTN PathWords(const EFI_DEVICE_PATH_PROTOCOL* path, CHAR16* buffer, UINTN capacity);
// The same over a path of at most `limit` bytes (a stored file path list): a node that would run
// past the limit ends the walk.
UINTN PathWordsWithin(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN limit, CHAR16* buffer, UINTN capacity);

// For a partition, the handle of the whole disk it lies on (the first handle up its device path
// whose block I/O media is not a logical partition); any other handle, or a failed lookup, gives
// the handle itself.
EFI_HANDLE WholeDiskHandle(EFI_HANDLE handle);

// For a load-file handle whose path runs through a messaging node of `subtype` (MSG_MAC_ADDR_DP,
// MSG_WIFI_DP) followed by more nodes: the controller handle whose path ends at that node, with
// the IP version (4, 6 or 0) and whether a URI node follows. Otherwise the handle itself.
EFI_HANDLE NetworkBootController(EFI_HANDLE handle, UINT8 subtype, UINT8* ipVersion, BOOLEAN* hasUri);

// An operating-system loader option: its Description is the name of a known loader (the OS
// loader table, the shim loader table, "UEFI OS") and its file path holds a hard-drive node and
// a file node. Such options keep their names. The same test as IsOperatingSystemLoaderOption
// (bootmgr/osloader/os_loaders.h), whose tables it uses.
bool IsOsLoaderBootOption(const BootOption* option);
