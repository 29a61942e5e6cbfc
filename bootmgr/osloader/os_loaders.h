// Operating-system loader options. Discovery never makes options for fixed disks; they are
// reached through the loaders of known operating systems instead: every fixed volume is searched
// for the loader files of the tables below, and each loader found gets one firmware-created
// option named after its system ("Windows Boot Manager", "ubuntu", ...), whose file path list is
// the partition's short form (hard-drive node, file node). A volume with none of them but the
// default loader gets "UEFI OS".
//
// Around this: stored loader options are tidied before they are loaded (firmware-made duplicates
// and options of vanished GPT partitions go, a distribution's second loader is switched to its
// preferred one, Windows moves forward on resume from hibernation), hidden Windows options that
// were matched become visible, a Windows To Go situation selects the next boot, the options
// created in this boot are placed by "NewOptionPolicy", and "EfiOsBootOrder" keeps the last
// "BootOrder".
//
// The steps (RemoveDuplicateDiskOptions, DetectOsLoaders, MarkWindowsBootManager,
// AddWindowsToGoOption, ApplyNewOptionPolicy, WriteEfiOsBootOrder) are declared with the other
// steps in bootmgr/steps/steps.h; the pieces below are what they are made of.
#pragma once

#include "bootmgr/bootoptions/boot_option.h"
#include "uefi/device_path.h"
#include "uefi/system_table.h"

// Vendor GUID of "NewOptionPolicy", "EfiOsBootOrder" and "EfiOsAttribute".
inline constexpr EFI_GUID OsLoaderVendorGuid = {
    0x69ECC1BE, 0xA981, 0x446D, {0x8E, 0xB6, 0xAF, 0x0E, 0x53, 0xD0, 0x6C, 0xE8}};

// A loader file and the name of the option that boots it.
struct OsLoaderPair {
  const CHAR16* LoaderFile;
  const CHAR16* OptionName;
};

// A distribution's shim: the preferred loader first, the one it falls back to second.
struct ShimLoaderRow {
  OsLoaderPair Preferred;
  OsLoaderPair Alternative;
};

// Tried in this order on every fixed volume.
inline constexpr OsLoaderPair OsLoaderTable[] = {
    {u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", u"Windows Boot Manager"},
    {u"\\EFI\\Suse\\elilo.efi", u"Suse Boot Manager"},
    {u"\\EFI\\Redhat\\elilo.efi", u"RedHat Boot Manager"},
    {u"\\EFI\\Redhat\\grub.efi", u"RedHat Boot Manager"},
};

inline constexpr ShimLoaderRow ShimLoaderTable[] = {
    {{u"\\EFI\\sles12\\shim.efi", u"sles12-secureboot"}, {u"\\EFI\\sles12\\grubx64.efi", u"sles12"}},
    {{u"\\EFI\\opensuse\\shim.efi", u"opensuse-secureboot"}, {u"\\EFI\\opensuse\\grubx64.efi", u"openSUSE"}},
    {{u"\\EFI\\ubuntu\\shimx64.efi", u"ubuntu"}, {u"\\EFI\\ubuntu\\grubx64.efi", u"ubuntu"}},
    {{u"\\EFI\\Redhat\\shimx64.efi", u"RedHat Boot Manager"}, {u"\\EFI\\Redhat\\shim.efi", u"RedHat Boot Manager"}},
    {{u"\\EFI\\Centos\\shimx64.efi", u"CentOS"}, {u"\\EFI\\Centos\\shim.efi", u"CentOS"}},
    {{u"\\EFI\\fedora\\shimx64.efi", u"Fedora"}, {u"\\EFI\\fedora\\shim.efi", u"Fedora"}},
    {{u"\\EFI\\debian\\shimx64.efi", u"debian"}, {u"\\EFI\\debian\\grubx64.efi", u"debian"}},
};

inline constexpr OsLoaderPair DefaultLoaderPair = {u"\\EFI\\BOOT\\BOOTX64.EFI", u"UEFI OS"};

// The loader Windows writes into its own option, matched exactly (upper case).
inline constexpr CHAR16 kWindowsBootManagerUpperPath[] = u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI";
inline constexpr CHAR16 kWindowsBootManagerName[] = u"Windows Boot Manager";
inline constexpr CHAR16 kWindowsToGoName[] = u"USB Entry for Windows To Go";

// ---- Path tests --------------------------------------------------------------------------------
// Paths come with the number of bytes that may be read from them (a stored file path list and
// its length, say); no test reads past that limit or over a node shorter than its header.

// Both paths hold a hard-drive media node; the first such nodes are byte-identical over their 42
// bytes; each is directly followed by a file path node; and the two file names are equal when
// ASCII letters are compared without regard to case.
bool SameLoaderOnPartition(const void* a, UINTN aLimit, const void* b, UINTN bLimit);

// The partition of the path's first hard-drive node: the first handle with block I/O whose
// media is a logical partition and whose device path's last hard-drive node has the same
// partition number, signature type and signature. NULL when there is none.
EFI_HANDLE FindPartitionHandle(const void* path, UINTN limit);

// The option is named exactly as the pair's option and its first device path (which must not
// start with its End node) holds a hard-drive media node and a file path node.
bool IsOsLoaderOption(const BootOption* option, const OsLoaderPair& pair);
// IsOsLoaderOption for some pair of OsLoaderTable, ShimLoaderTable or DefaultLoaderPair: the
// options whose names are never refreshed.
bool IsOperatingSystemLoaderOption(const BootOption* option);

// ---- Creating loader options -------------------------------------------------------------------

// The file path lists of the loader options created in this boot, in creation order. The array
// is pool memory; the lists belong to their options. ApplyNewOptionPolicy releases it.
struct NewOsLoaderOptionArray {
  UINT8** Lists;
  UINTN Count;
  UINTN Capacity;
};
extern constinit NewOsLoaderOptionArray NewOsLoaderOptions;
// Frees the array (not the lists) and empties it.
void ReleaseNewOsLoaderOptions();

// Makes sure BootOptionList holds an option for the pair's loader on the volume. The file's full
// device path is compared as it is for removable media; on fixed media it is cut to the short
// form that starts at its last hard-drive node and compared with SameLoaderOnPartition. Hidden
// options of the user or an operating system do not count. A new option is firmware-created,
// named as the pair, and its list is remembered in NewOsLoaderOptions. True when the option
// exists afterwards; false when the short form cannot be made or the pool runs out.
bool CreateOsLoaderOption(EFI_HANDLE volume, const OsLoaderPair& pair);

// ---- Stored options ----------------------------------------------------------------------------

// One well-formed Boot#### variable named by "BootOrder", as RemoveDuplicateDiskOptions sees it.
// All pointers point into Bytes, which the summary owns.
struct StoredOptionSummary {
  UINT8* Bytes;
  UINTN Size;
  UINT16 OptionNumber;
  UINT32 Attributes;
  const CHAR16* Description;
  const UINT8* FilePathList;
  UINTN FilePathListLength;
  // The list itself; behind a MissingDeviceMarker, the first hard-drive node after it (the list
  // when there is none). PathLimit bytes may be read from it.
  const UINT8* Path;
  UINTN PathLimit;
  BOOLEAN FirmwareCreated;  // the optional data starts with our plain or group signature
  BOOLEAN UpdateLoader;     // the optional data is exactly u"\\fwupdx64.efi" with its terminator
  BOOLEAN Deleted;
};

// Lays a summary over a well-formed variable's bytes and takes them over (the caller no longer
// frees them). False, with nothing taken, when the bytes do not hold a load option.
bool SummarizeStoredOption(UINT16 optionNumber, UINT8* bytes, UINTN size, StoredOptionSummary* summary);
// The bytes of the summarised option rewritten to boot `loader` under `name`: the attributes as
// stored, the description replaced, the file path node `fileNode` (a node of the summary's file
// path list) replaced by one holding `loader`, every other node and the optional data kept, and
// FilePathListLength adjusted. A new pool block of *size bytes; nothing is stored. NULL when
// `fileNode` is no whole node of the list, the list would grow past 0xFFFF bytes, or the pool
// runs out.
UINT8* BuildRewrittenLoaderOption(const StoredOptionSummary& summary, const EFI_DEVICE_PATH_PROTOCOL* fileNode,
                                  const CHAR16* loader, const CHAR16* name, UINTN* size);
