// PI architectural and PI protocols used by the drivers: BDS, Security and Security2, firmware
// volume and firmware volume block (with the firmware volume, file and section formats), status
// code reporting, the two PCD protocols, the SMM ready-to-lock marker, SMM communication and
// SMM control, and deferred image load, with the authentication status bits.
// Written from the public PI 1.x specification (volumes 2, 3 and 4) and, for the deferred image
// load protocol, the public UEFI 2.x specification (Secure Boot chapter); the token-number PCD protocol
// is the platform's PCD database interface published next to the PI one.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

// ---- Authentication status (FV reads, Security protocol) -------------------------------------
inline constexpr UINT32 EFI_AUTH_STATUS_PLATFORM_OVERRIDE = 0x01;
// The status is a set of bits read together. 0x02 alone means signed and verified, 0x06 signed but
// not tested, and 0x0A signed with a failed test, so testing this bit alone does not show that the
// check succeeded.
inline constexpr UINT32 EFI_AUTH_STATUS_IMAGE_SIGNED = 0x02;
inline constexpr UINT32 EFI_AUTH_STATUS_NOT_TESTED = 0x04;
inline constexpr UINT32 EFI_AUTH_STATUS_TEST_FAILED = 0x08;
// The union of the four bits above: 1 + 2 + 4 + 8 = 0x0F.
inline constexpr UINT32 EFI_AUTH_STATUS_ALL = 0x0F;

// ---- BDS architectural protocol --------------------------------------------------------------
inline constexpr EFI_GUID EFI_BDS_ARCH_PROTOCOL_GUID = {
    0x665E3FF6, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Declared ahead because the function type below takes a pointer to the structure that in turn
// holds the function. The other protocols with a This parameter follow the same pattern.
struct EFI_BDS_ARCH_PROTOCOL;
// Called by the DXE core once every driver has been dispatched; returns only when no boot
// option could be started.
typedef VOID(EFIAPI* EFI_BDS_ENTRY)(EFI_BDS_ARCH_PROTOCOL* This);

// Guid is a static member, so it takes no room in an instance and the structure stays one pointer
// long. It ties the GUID to the type, so that generic code can look up a protocol from its type
// alone.
struct EFI_BDS_ARCH_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_BDS_ARCH_PROTOCOL_GUID;
  EFI_BDS_ENTRY Entry;
};
static_assert(sizeof(EFI_BDS_ARCH_PROTOCOL) == 8);

// ---- The other DXE architectural protocols --------------------------------------------------
// Those the DXE core's own services stand on. The variable, variable write, reset, real-time
// clock, monotonic counter and capsule ones are installed with no interface: they only say that
// the runtime service behind them is ready.
inline constexpr EFI_GUID EFI_CPU_ARCH_PROTOCOL_GUID = {
    0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID EFI_METRONOME_ARCH_PROTOCOL_GUID = {
    0x26BACCB2, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID EFI_TIMER_ARCH_PROTOCOL_GUID = {
    0x26BACCB3, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID EFI_RUNTIME_ARCH_PROTOCOL_GUID = {
    0xB7DFB4E1, 0x052F, 0x449F, {0x87, 0xBE, 0x98, 0x18, 0xFC, 0x91, 0xB7, 0x33}};
inline constexpr EFI_GUID EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID = {
    0x665E3FF5, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_VARIABLE_ARCH_PROTOCOL_GUID = {
    0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID = {
    0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
inline constexpr EFI_GUID EFI_RESET_ARCH_PROTOCOL_GUID = {
    0x27CFAC88, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID = {
    0x27CFAC87, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID = {
    0x1DA97072, 0xBDDC, 0x4B30, {0x99, 0xF1, 0x72, 0xA0, 0xB5, 0x6F, 0xFF, 0x2A}};
inline constexpr EFI_GUID EFI_CAPSULE_ARCH_PROTOCOL_GUID = {
    0x5053697E, 0x2CBC, 0x4819, {0x90, 0xD9, 0x05, 0x80, 0xDE, 0xEE, 0x57, 0x54}};

// ---- Security architectural protocols --------------------------------------------------------
inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = {
    0xA46423E3, 0x4617, 0x49F1, {0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39}};
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = {
    0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}};

struct EFI_SECURITY_ARCH_PROTOCOL;
// Judges a file by the authentication status that was found when it was read, not by its bytes.
// Besides success the answer may be EFI_ACCESS_DENIED, or EFI_SECURITY_VIOLATION for a file that
// must not be used yet, so the caller has to tell the errors apart.
typedef EFI_STATUS(EFIAPI* EFI_SECURITY_FILE_AUTHENTICATION_STATE)(
    const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
    const EFI_DEVICE_PATH_PROTOCOL* File);

struct EFI_SECURITY_ARCH_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);

struct EFI_SECURITY2_ARCH_PROTOCOL;
// FileBuffer is NULL (and FileSize 0) when only the device path is being judged.
typedef EFI_STATUS(EFIAPI* EFI_SECURITY2_FILE_AUTHENTICATION)(
    const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
    VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Differs from the older protocol in that the callee receives the file contents and can measure or
// verify them itself. BootPolicy tells it whether the load comes from the boot manager.
struct EFI_SECURITY2_ARCH_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);

// ---- Firmware file and section types ---------------------------------------------------------
typedef UINT8 EFI_FV_FILETYPE;

// A wildcard for searches such as GetNextFile; a stored file has a concrete type.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DXE_CORE = 0x05;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM = 0x0A;
// The SMM names are aliases of the MM names with the same value, so a switch may list one of the
// two but not both.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SMM = EFI_FV_FILETYPE_MM;
// A file that holds another firmware volume. Finding the drivers inside means opening the nested
// volume as well.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_SMM_DXE = EFI_FV_FILETYPE_COMBINED_MM_DXE;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE = 0x0D;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SMM_CORE = EFI_FV_FILETYPE_MM_CORE;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_STANDALONE = 0x0E;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F;
// From here on the values are ranges: 0xC0 to 0xDF, 0xE0 to 0xEF and 0xF0 to 0xFF. Test them with
// both bounds, not by equality.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_OEM_MIN = 0xC0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_OEM_MAX = 0xDF;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DEBUG_MIN = 0xE0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DEBUG_MAX = 0xEF;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_MIN = 0xF0;
// Equal to the lower bound of its range. Pad files fill gaps between other files and hold nothing
// to load.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_MAX = 0xFF;

typedef UINT8 EFI_SECTION_TYPE;

// A wildcard for retrieving sections, not the type of a stored section.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_ALL = 0x00;
// Types 0x01 to 0x03 are wrappers whose payload is again a series of sections, while those from
// 0x10 up are leaves that hold data. A search that does not descend into the wrappers misses what
// is inside them.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPRESSION = 0x01;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DISPOSABLE = 0x03;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PIC = 0x11;
// An executable with a shortened header. It needs different parsing from a PE32 section, and
// offsets within it must be corrected for the header bytes that were stripped.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
// Dependency expression for the DXE dispatcher. PEI and MM have section types of their own below,
// so one file can carry a separate condition for each phase.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
// The value 0x1A is skipped, so the list is not contiguous here.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_MM_DEPEX = 0x1C;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_SMM_DEPEX = EFI_SECTION_MM_DEPEX;

typedef UINT32 EFI_FV_FILE_ATTRIBUTES;

// A five-bit field, not a flag. It holds the exponent of the alignment: 12 means 4096 bytes.
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_ALIGNMENT = 0x0000001F;
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_FIXED = 0x00000100;
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_MEMORY_MAPPED = 0x00000200;

// ---- Firmware volume format ------------------------------------------------------------------
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// Marks a volume whose files may use the 64-bit size form. A parser that accepts this GUID must
// handle EFI_FFS_FILE_HEADER2, or it will lose its place at the first large file.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

typedef UINT32 EFI_FVB_ATTRIBUTES_2;

// CAP bits tell what the volume allows to be changed, STATUS bits what holds at the moment. Before
// changing a STATUS bit, check that the matching CAP bit is set.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_STATUS = 0x00000020;
// Once LOCK_STATUS is set, the attributes are frozen until the next reset.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_STATUS = 0x00000080;
// A write can move a bit away from its erased value but not back. Restoring it takes an erase of
// the whole block.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
// Gives the value of an erased bit: set means erased flash reads as ones. The file State byte
// cannot be interpreted without it.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
// Five bits holding an exponent, to be shifted down by 16 before use: 0x000C0000 gives 12, an
// alignment of 4 KiB.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT = 0x001F0000;
// Relaxes the guarantee: the volume may be moved to a less aligned address, as long as the files
// in it keep the alignment they need.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WEAK_ALIGNMENT = 0x80000000;

// Little-endian like the table signature: the bytes in memory are 5F 46 56 48. It lies 40 bytes
// into the header, so a scan for it has to step back by 40 to reach the start of the volume.
inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

#pragma pack(push, 1)

// Describes a run of equal blocks, not a single block: NumBlocks 16 with Length 0x10000 covers 1
// MiB. The runs together make up the volume.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

// The block map is a list of entries ended by one with NumBlocks and Length both zero.
struct EFI_FIRMWARE_VOLUME_HEADER {
  // Kept out of the way of processors that start executing at the beginning of the volume; not a
  // field to identify a volume by.
  UINT8 ZeroVector[16];
  // Selects the file format inside the volume, so it must be checked before any file header is
  // parsed.
  EFI_GUID FileSystemGuid;
  // Covers the whole volume, headers included.
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  // Includes the complete block map and its terminator. One run of blocks gives 56 + 2 * 8 = 72
  // bytes, more than the 64 of sizeof, so use this field to find where the header ends.
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words of the header, over HeaderLength bytes, add up to zero modulo
  // 65536. Any change to the header requires computing it again, with this field set to zero
  // first.
  UINT16 Checksum;
  // Counted from the start of the volume; zero means that there is no extension header. When there
  // is one, the first file comes after it and not after HeaderLength.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // Declared with one element, but the real list is longer. Walk it up to the terminator and stay
  // within HeaderLength.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};

// Gives the volume a name of its own. ExtHeaderSize covers this structure and the entries behind
// it, so it locates the end of the extension; the first file then starts at the next 8-byte
// boundary.
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};

// ---- Firmware file format --------------------------------------------------------------------
union EFI_FFS_INTEGRITY_CHECK {
  struct {
    // Makes the bytes of the file header add up to zero modulo 256. The sum treats File and State
    // as zero, because State changes after the header has been written.
    UINT8 Header;
    // Covers the file contents when FFS_ATTRIB_CHECKSUM is set. Otherwise it has to be
    // FFS_FIXED_CHECKSUM.
    UINT8 File;
  } Checksum;
  // Both bytes viewed as one value, convenient for clearing them together before the checksums are
  // computed.
  UINT16 Checksum16;
};

typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;

// 16 + 2 + 1 + 1 + 3 + 1 = 24 bytes. Files begin on 8-byte boundaries within the volume, so the
// next header lies at the end of this file rounded up to a multiple of eight.
struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  // A 24-bit little-endian length that includes the header: the bytes 34 12 00 mean 0x1234. It has
  // to be assembled byte by byte, since reading four bytes would take in State as well.
  UINT8 Size[3];
  // Progress marks are added one after another, so a file cut short by a power loss can be
  // recognised. On a volume that erases to ones the byte is stored inverted: a finished file with
  // 0x07 reads as 0xF8.
  EFI_FFS_FILE_STATE State;
};

// Used when FFS_ATTRIB_LARGE_FILE is set: Size is zero and ExtendedSize holds the length.
struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  // Fields up to State match the short header, so a parser may read Attributes through either type
  // before deciding which one applies. With this form the contents start at 32 instead of 24.
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  UINT64 ExtendedSize;
};

// ---- Section format --------------------------------------------------------------------------
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};

// Used when Size is 0xFFFFFF: ExtendedSize holds the length.
struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
};

// Packing keeps the structure at 9 bytes, and the payload begins right there; natural alignment
// would have given 12.
struct EFI_COMPRESSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  // The size after expansion, needed to allocate the output. The size of the stored payload comes
  // from the section length minus the header.
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};

// The GUID names the method needed to unwrap the payload. Fields that belong to that method may
// follow this structure, which is why the payload must be found through DataOffset and not through
// sizeof.
struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  // Counted from the start of the section, so 24 is the smallest value when nothing extra follows.
  UINT16 DataOffset;
  UINT16 Attributes;
};

// The GUID tells what the data after byte 20 means, and lets one file hold several free-form
// sections that can be told apart.
struct EFI_FREEFORM_SUBTYPE_GUID_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SubTypeGuid;
};

struct EFI_USER_INTERFACE_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  // Runs to a terminating null character. A flexible array adds nothing to sizeof, so the
  // structure counts as 4 bytes and the text length follows from the section length.
  CHAR16 FileNameString[];
};

struct EFI_VERSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
  // Starts at offset 6, directly behind BuildNumber, and is null-terminated as well.
  CHAR16 VersionString[];
};

#pragma pack(pop)

// Switches the file to the long header. Test it before using Size.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_LARGE_FILE = 0x01;
// Selects a second scale for the alignment field below, starting at 128 KiB.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_FIXED = 0x04;
// A three-bit index into a fixed table, to be shifted down by 3; unlike the other alignment fields
// it is not an exponent. The value 0x18 gives index 3, which stands for 512 bytes, or 1 MiB when
// FFS_ATTRIB_DATA_ALIGNMENT_2 is set.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_CHECKSUM = 0x40;

// The state bits are set in ascending order during the life of a file and stay set, so the highest
// one decides. A finished file has 0x01, 0x02 and 0x04, and deleting it adds 0x10 without an
// erase.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_VALID = 0x02;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DATA_VALID = 0x04;
// Set on the old copy while its replacement is being written. If the update breaks off, this copy
// is still the valid one.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DELETED = 0x10;
// Tells a scan that the header cannot be relied on, including its length.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_INVALID = 0x20;

inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// The payload is unreadable until the method named by the GUID has been applied. Without this bit
// the contents can be parsed directly from DataOffset.
inline constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
// The section carries data from which an authentication status can be derived.
inline constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;

// A compression section may hold plain data. The wrapper is then removed by copying.
inline constexpr UINT8 EFI_NOT_COMPRESSED = 0x00;
inline constexpr UINT8 EFI_STANDARD_COMPRESSION = 0x01;

static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);
// 56 bytes of fixed fields plus the one declared block map entry.
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);
static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23);
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);
// The long form appends the 64-bit size at the point where the short header ends.
static_assert(offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9);
static_assert(offsetof(EFI_COMPRESSION_SECTION, CompressionType) == 8);
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, SectionDefinitionGuid) == 4);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) == 20);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, Attributes) == 22);
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20);
static_assert(offsetof(EFI_FREEFORM_SUBTYPE_GUID_SECTION, SubTypeGuid) == 4);
// Holds because the flexible array contributes no bytes.
static_assert(sizeof(EFI_USER_INTERFACE_SECTION) == 4);
static_assert(sizeof(EFI_VERSION_SECTION) == 6);

// ---- Firmware volume 2 protocol --------------------------------------------------------------
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

// Access and alignment bits sit at the same positions as in EFI_FVB_ATTRIBUTES_2, but this type is
// 64 bits wide and the sets are not identical: STICKY_WRITE, MEMORY_MAPPED and ERASE_POLARITY
// exist for the block interface only.
typedef UINT64 EFI_FV_ATTRIBUTES;

inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_DISABLE_CAP = 0x0000000000000001ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_ENABLE_CAP = 0x0000000000000002ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_STATUS = 0x0000000000000004ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_DISABLE_CAP = 0x0000000000000008ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_ENABLE_CAP = 0x0000000000000010ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_STATUS = 0x0000000000000020ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_LOCK_CAP = 0x0000000000000040ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_LOCK_STATUS = 0x0000000000000080ull;
// The volume is able to carry out EFI_FV_RELIABLE_WRITE.
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_POLICY_RELIABLE = 0x0000000000000100ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_LOCK_CAP = 0x0000000000001000ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_LOCK_STATUS = 0x0000000000002000ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_LOCK_CAP = 0x0000000000004000ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_WRITE_LOCK_STATUS = 0x0000000000008000ull;
// Exponent in bits 16 to 20, decoded like EFI_FVB2_ALIGNMENT.
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_ALIGNMENT = 0x00000000001F0000ull;

typedef UINT32 EFI_FV_WRITE_POLICY;
inline constexpr EFI_FV_WRITE_POLICY EFI_FV_UNRELIABLE_WRITE = 0x00000000;
// Asks that an interrupted write leave the old contents usable. Check
// EFI_FV2_WRITE_POLICY_RELIABLE before requesting it.
inline constexpr EFI_FV_WRITE_POLICY EFI_FV_RELIABLE_WRITE = 0x00000001;

// One element of the array passed to WriteFile. Type is followed by three bytes of padding and
// BufferSize by four, which gives 32 bytes; that is also the distance between elements.
struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID* NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID* Buffer;
  // Zero asks for the named file to be deleted, and that must be the single file of the call. Note
  // the 32-bit type, unlike the UINTN sizes used for reading.
  UINT32 BufferSize;
};
static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32);
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, FileAttributes) == 12);
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, BufferSize) == 24);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_FV_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  EFI_FV_ATTRIBUTES* FvAttributes);
// FvAttributes goes both ways: it brings the settings wanted and returns those in force
// afterwards.
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  EFI_FV_ATTRIBUTES* FvAttributes);
// With *Buffer NULL the volume allocates the buffer from pool and the caller frees it.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                             const EFI_GUID* NameGuid, VOID** Buffer,
                                             UINTN* BufferSize, EFI_FV_FILETYPE* FoundType,
                                             EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                                             UINT32* AuthenticationStatus);
// SectionInstance counts sections of the given type from 0. Buffer works as in ReadFile: a caller
// that supplies its own puts the capacity in *BufferSize. If that is too small the data is cut off
// and the result is EFI_WARN_BUFFER_TOO_SMALL, a warning that a test for errors alone lets
// through.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                const EFI_GUID* NameGuid,
                                                EFI_SECTION_TYPE SectionType,
                                                UINTN SectionInstance, VOID** Buffer,
                                                UINTN* BufferSize, UINT32* AuthenticationStatus);
// FileData points to NumberOfFiles consecutive elements.
typedef EFI_STATUS(EFIAPI* EFI_FV_WRITE_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                              UINT32 NumberOfFiles, EFI_FV_WRITE_POLICY WritePolicy,
                                              EFI_FV_WRITE_FILE_DATA* FileData);
// Key is a KeySize-byte buffer, zeroed before the first call.
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_NEXT_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                 VOID* Key, EFI_FV_FILETYPE* FileType,
                                                 EFI_GUID* NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
// BufferSize is a pointer here, holding the capacity on entry and the size of the data on return.
// SetInfo takes it by value.
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                            const EFI_GUID* InformationType, UINTN* BufferSize,
                                            VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                            const EFI_GUID* InformationType, UINTN BufferSize,
                                            const VOID* Buffer);

// Two data members stand among the function pointers, and both are part of the layout.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  // Visits one file per call. Key carries the position between calls, so the caller must pass the
  // same buffer unchanged, and two searches at once need a buffer each. *FileType is also an input
  // that restricts the search.
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Read this before allocating the Key buffer. The four bytes of padding after it put
  // ParentHandle at 56.
  UINT32 KeySize;
  // The handle of the volume that contains this one, or NULL when there is none.
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);

// ---- Firmware volume block 2 protocol --------------------------------------------------------
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID = {
    0x8F644FA9, 0xE850, 0x4DB1, {0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4}};
// Both names have the same value, so a lookup by either finds the same instance.
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID =
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;

// Has the full 64-bit type, which matters in the variadic call: a plain -1 would be passed as a
// 32-bit int, and the callee reads a 64-bit value.
inline constexpr EFI_LBA EFI_LBA_LIST_TERMINATOR = 0xFFFFFFFFFFFFFFFFull;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_FVB_ATTRIBUTES_2* Attributes);
// In and out, like the volume attributes: the value returned shows what was really applied.
typedef EFI_STATUS(EFIAPI* EFI_FVB_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_FVB_ATTRIBUTES_2* Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_PHYSICAL_ADDRESS)(
    const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* Address);
// NumberOfBlocks counts the blocks of equal size from Lba onwards, Lba included. In a run of 16
// blocks, asking at block 4 returns 12. Adding the count to Lba leads to the next run.
typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_BLOCK_SIZE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_LBA Lba, UINTN* BlockSize,
                                                   UINTN* NumberOfBlocks);
// One call stays within one block. A request that runs past its end is shortened and reported as
// EFI_BAD_BUFFER_SIZE, with the bytes really read in *NumBytes, so longer transfers need a loop
// over the blocks.
typedef EFI_STATUS(EFIAPI* EFI_FVB_READ)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                         EFI_LBA Lba, UINTN Offset, UINTN* NumBytes, UINT8* Buffer);
// Has the same block limit as the read. It does not erase first, so the target must be erased
// already wherever bits have to return to their erased value.
typedef EFI_STATUS(EFIAPI* EFI_FVB_WRITE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                          EFI_LBA Lba, UINTN Offset, UINTN* NumBytes,
                                          UINT8* Buffer);
// Variadic: (EFI_LBA start, UINTN count) pairs ended by EFI_LBA_LIST_TERMINATOR.
typedef EFI_STATUS(EFIAPI* EFI_FVB_ERASE_BLOCKS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                 ...);

// The low-level counterpart of the volume protocol: it addresses blocks and offsets and knows
// nothing about files.
struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  // Works on whole blocks. Data in the same block that is to survive has to be read out before and
  // written back after.
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  EFI_HANDLE ParentHandle;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, GetPhysicalAddress) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, EraseBlocks) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, ParentHandle) == 56);

// ---- Status code runtime protocol ------------------------------------------------------------
inline constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

// Type and value are both aliases of UINT32, so the compiler does not notice when the two are
// swapped in a call.
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// EFI_STATUS_CODE_TYPE: code type in the low byte, severity (errors only) in the high byte.
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
// The three masks do not overlap and together cover the 32 bits.
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_SEVERITY_MASK = 0xFF000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_RESERVED_MASK = 0x00FFFF00;
// The code types are numbers, not flags: EFI_DEBUG_CODE (3) contains the bits of both others.
// Apply EFI_STATUS_CODE_TYPE_MASK and compare for equality.
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
// A severity is combined with EFI_ERROR_CODE, for example EFI_ERROR_CODE | EFI_ERROR_MAJOR =
// 0x80000002. The severities share bits as well, 0x90000000 containing 0x80000000, so mask and
// compare here too.
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNCONTAINED = 0xA0000000;

// EFI_STATUS_CODE_VALUE: class in bits 24..31, subclass in 16..23, operation in 0..15.
inline constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_CLASS_MASK = 0xFF000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_SUBCLASS_MASK = 0x00FF0000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_STATUS_CODE_OPERATION_MASK = 0x0000FFFF;

// The class value is zero. It cannot be found by testing bits, and a value without a class reads
// as this one.
inline constexpr EFI_STATUS_CODE_VALUE EFI_COMPUTING_UNIT = 0x00000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_PERIPHERAL = 0x01000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_IO_BUS = 0x02000000;
// A full value joins class, subclass and operation: EFI_SOFTWARE | EFI_SOFTWARE_DXE_BS_DRIVER |
// EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT gives 0x03051001.
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE = 0x03000000;

// Subclass values have a meaning only within their class. 0x00040000 is the remote console under
// EFI_PERIPHERAL but the DXE core under EFI_SOFTWARE, so compare class and subclass together.
inline constexpr EFI_STATUS_CODE_VALUE EFI_PERIPHERAL_KEYBOARD = 0x00010000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_PERIPHERAL_MOUSE = 0x00020000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_PERIPHERAL_LOCAL_CONSOLE = 0x00030000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_PERIPHERAL_REMOTE_CONSOLE = 0x00040000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_PERIPHERAL_SERIAL_PORT = 0x00050000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_PERIPHERAL_FIXED_MEDIA = 0x00070000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_PERIPHERAL_REMOVABLE_MEDIA = 0x00080000;

// To be combined with EFI_SOFTWARE.
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_CORE = 0x00040000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_BS_DRIVER = 0x00050000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_EFI_APPLICATION = 0x00080000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_OS_LOADER = 0x00090000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_EFI_BOOT_SERVICE = 0x00100000;

// Operations shared by all subclasses are below EFI_SUBCLASS_SPECIFIC, those of one subclass
// start at it.
inline constexpr EFI_STATUS_CODE_VALUE EFI_SUBCLASS_SPECIFIC = 0x00001000;
// Operations from here up to 0xFFFF belong to the platform maker, which leaves 0x1000 to 0x7FFF
// for those of a subclass.
inline constexpr EFI_STATUS_CODE_VALUE EFI_OEM_SPECIFIC = 0x00008000;
// Has the value 0, so a value with no operation added reads as initialization.
inline constexpr EFI_STATUS_CODE_VALUE EFI_P_PC_INIT = 0x00000000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_P_PC_RESET = 0x00000001;
inline constexpr EFI_STATUS_CODE_VALUE EFI_P_PC_DISABLE = 0x00000002;
inline constexpr EFI_STATUS_CODE_VALUE EFI_P_PC_PRESENCE_DETECT = 0x00000003;
inline constexpr EFI_STATUS_CODE_VALUE EFI_P_PC_ENABLE = 0x00000004;
// The zero is written out to keep the series uniform; the result is 0x1000. These operations
// belong with EFI_SOFTWARE_DXE_BS_DRIVER, since other subclasses reuse the same numbers.
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_DXE_BS_PC_LEGACY_OPROM_INIT = EFI_SUBCLASS_SPECIFIC | 0;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT = EFI_SUBCLASS_SPECIFIC | 1;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_DXE_BS_PC_LEGACY_BOOT_EVENT = EFI_SUBCLASS_SPECIFIC | 2;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_DXE_BS_PC_EXIT_BOOT_SERVICES_EVENT = EFI_SUBCLASS_SPECIFIC | 3;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_DXE_BS_PC_VIRTUAL_ADDRESS_CHANGE_EVENT = EFI_SUBCLASS_SPECIFIC | 4;

// Header of the optional data passed with a status code; Size bytes of data follow HeaderSize.
struct EFI_STATUS_CODE_DATA {
  // Find the data by adding HeaderSize to the start of the structure, so that a longer header
  // still works.
  UINT16 HeaderSize;
  UINT16 Size;
  // Names the format of the data that follows. A receiver that does not know it can skip the data
  // by its Size.
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Size) == 2);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4);

// CallerId and Data are optional and may be NULL. Instance tells apart several units of the same
// kind, with 0 for no particular one.
typedef EFI_STATUS(EFIAPI* EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type,
                                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                   const EFI_GUID* CallerId,
                                                   EFI_STATUS_CODE_DATA* Data);

struct EFI_STATUS_CODE_RUNTIME_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
static_assert(sizeof(EFI_STATUS_CODE_RUNTIME_PROTOCOL) == 8);

// ---- PCD protocol (every token named by token space GUID and number) ----------------------------
inline constexpr EFI_GUID EFI_PCD_PROTOCOL_GUID = {
    0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};

// Receives the value being set together with its size, and identifies the token by the same pair
// of GUID and number used at registration.
typedef VOID(EFIAPI* EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID* Guid, UINTN CallBackToken,
                                                VOID* TokenData, UINTN TokenDataSize);

// Selects the variant of the platform whose values later reads return, so it has to come before
// the reads that depend on it.
typedef VOID(EFIAPI* EFI_PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// Returns the value itself and has no way to report an error. The caller must use the getter that
// matches the token's type and pass a token that exists.
typedef UINT8(EFIAPI* EFI_PCD_PROTOCOL_GET_8)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI* EFI_PCD_PROTOCOL_GET_16)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI* EFI_PCD_PROTOCOL_GET_32)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI* EFI_PCD_PROTOCOL_GET_64)(const EFI_GUID* Guid, UINTN TokenNumber);
// Returns the address of the data without its length; GetSize supplies that.
typedef VOID*(EFIAPI* EFI_PCD_PROTOCOL_GET_POINTER)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI* EFI_PCD_PROTOCOL_GET_BOOLEAN)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI* EFI_PCD_PROTOCOL_GET_SIZE)(const EFI_GUID* Guid, UINTN TokenNumber);
// Setters return a status, in contrast to the getters, because a token may be fixed or of another
// size. Check it.
typedef EFI_STATUS(EFIAPI* EFI_PCD_PROTOCOL_SET_8)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                   UINT8 Value);
typedef EFI_STATUS(EFIAPI* EFI_PCD_PROTOCOL_SET_16)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                    UINT16 Value);
typedef EFI_STATUS(EFIAPI* EFI_PCD_PROTOCOL_SET_32)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                    UINT32 Value);
typedef EFI_STATUS(EFIAPI* EFI_PCD_PROTOCOL_SET_64)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                    UINT64 Value);
// SizeOfValue enters as the length of Buffer. If that is more than the token can hold, the call
// fails and returns the maximum there.
typedef EFI_STATUS(EFIAPI* EFI_PCD_PROTOCOL_SET_POINTER)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                         UINTN* SizeOfValue, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_PCD_PROTOCOL_SET_BOOLEAN)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                         BOOLEAN Value);
typedef EFI_STATUS(EFIAPI* EFI_PCD_PROTOCOL_CALLBACK_ON_SET)(
    const EFI_GUID* Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
// Must be given the same three arguments as the registration. A driver that unloads has to call it
// first, or a later set would jump into freed code.
typedef EFI_STATUS(EFIAPI* EFI_PCD_PROTOCOL_CANCEL_CALLBACK)(
    const EFI_GUID* Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
// TokenNumber is replaced by the number that follows it; start with 0.
typedef EFI_STATUS(EFIAPI* EFI_PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID* Guid,
                                                            UINTN* TokenNumber);
// Works in the same way on a pointer to a GUID; start with a pointer that is NULL.
typedef EFI_STATUS(EFIAPI* EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE)(const EFI_GUID** Guid);

// Eighteen pointers with no data members. The setters have no counterpart to GetSize, so there are
// seven getters and six setters.
struct EFI_PCD_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_PCD_PROTOCOL_GUID;
  EFI_PCD_PROTOCOL_SET_SKU SetSku;
  EFI_PCD_PROTOCOL_GET_8 Get8;
  EFI_PCD_PROTOCOL_GET_16 Get16;
  EFI_PCD_PROTOCOL_GET_32 Get32;
  EFI_PCD_PROTOCOL_GET_64 Get64;
  EFI_PCD_PROTOCOL_GET_POINTER GetPtr;
  EFI_PCD_PROTOCOL_GET_BOOLEAN GetBool;
  EFI_PCD_PROTOCOL_GET_SIZE GetSize;
  EFI_PCD_PROTOCOL_SET_8 Set8;
  EFI_PCD_PROTOCOL_SET_16 Set16;
  EFI_PCD_PROTOCOL_SET_32 Set32;
  EFI_PCD_PROTOCOL_SET_64 Set64;
  EFI_PCD_PROTOCOL_SET_POINTER SetPtr;
  EFI_PCD_PROTOCOL_SET_BOOLEAN SetBool;
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET CallbackOnSet;
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;
};
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);
// As the getters take slots 1 to 7, GetSize is at byte 56 and the setters begin at 64.
static_assert(offsetof(EFI_PCD_PROTOCOL, GetSize) == 7 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, Set8) == 8 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, CallbackOnSet) == 14 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetNextTokenSpace) == 17 * 8);

// ---- Token-number PCD protocol (local tokens by number, others by GUID and number) ------------
inline constexpr EFI_GUID PCD_PROTOCOL_GUID = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

// Same parameters as EFI_PCD_PROTOCOL_CALLBACK. A token without a GUID arrives with CallBackGuid
// NULL.
typedef VOID(EFIAPI* PCD_PROTOCOL_CALLBACK)(const EFI_GUID* CallBackGuid, UINTN CallBackToken,
                                            VOID* TokenData, UINTN TokenDataSize);

typedef VOID(EFIAPI* PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// The token is named by its number alone. Such numbers are assigned when the platform is built, so
// they are valid only together with the database of that build.
typedef UINT8(EFIAPI* PCD_PROTOCOL_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI* PCD_PROTOCOL_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI* PCD_PROTOCOL_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI* PCD_PROTOCOL_GET64)(UINTN TokenNumber);
typedef VOID*(EFIAPI* PCD_PROTOCOL_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI* PCD_PROTOCOL_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI* PCD_PROTOCOL_GET_SIZE)(UINTN TokenNumber);
// The Ex forms add the token space GUID, which keeps a token's name stable across separately built
// modules.
typedef UINT8(EFIAPI* PCD_PROTOCOL_GET_EX_8)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI* PCD_PROTOCOL_GET_EX_16)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI* PCD_PROTOCOL_GET_EX_32)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI* PCD_PROTOCOL_GET_EX_64)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef VOID*(EFIAPI* PCD_PROTOCOL_GET_EX_POINTER)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI* PCD_PROTOCOL_GET_EX_BOOLEAN)(const EFI_GUID* Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI* PCD_PROTOCOL_GET_EX_SIZE)(const EFI_GUID* Guid, UINTN TokenNumber);
// Returns a status, as in the other protocol; the value must have the width of the token.
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET64)(UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is in and out, with the same rule for data that is too long.
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET_POINTER)(UINTN TokenNumber, UINTN* SizeOfBuffer,
                                                     VOID* Buffer);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET_EX_8)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                  UINT8 Value);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET_EX_16)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                   UINT16 Value);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET_EX_32)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                   UINT32 Value);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET_EX_64)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                   UINT64 Value);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET_EX_POINTER)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                        UINTN* SizeOfBuffer, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET_EX_BOOLEAN)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                        BOOLEAN Value);
// There is a single form for both kinds of token: Guid is NULL for a local one.
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_CALLBACK_ONSET)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                        PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_CANCEL_CALLBACK)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                         PCD_PROTOCOL_CALLBACK CallBackFunction);
// Guid NULL walks the local tokens. TokenNumber starts at 0, as in the other protocol.
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID* Guid, UINTN* TokenNumber);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_GET_NEXT_TOKENSPACE)(const EFI_GUID** Guid);

// Not interchangeable with EFI_PCD_PROTOCOL, although the member names largely agree. In both,
// slot 1 is Get8, but here it takes only a number; a call through the wrong type would pass a GUID
// pointer as the token number.
struct PCD_PROTOCOL {
  static constexpr EFI_GUID Guid = PCD_PROTOCOL_GUID;
  PCD_PROTOCOL_SET_SKU SetSku;

  PCD_PROTOCOL_GET8 Get8;
  PCD_PROTOCOL_GET16 Get16;
  PCD_PROTOCOL_GET32 Get32;
  PCD_PROTOCOL_GET64 Get64;
  PCD_PROTOCOL_GET_POINTER GetPtr;
  PCD_PROTOCOL_GET_BOOLEAN GetBool;
  PCD_PROTOCOL_GET_SIZE GetSize;

  // Slots 8 to 14 repeat the seven getters with a GUID, in the same order.
  PCD_PROTOCOL_GET_EX_8 Get8Ex;
  PCD_PROTOCOL_GET_EX_16 Get16Ex;
  PCD_PROTOCOL_GET_EX_32 Get32Ex;
  PCD_PROTOCOL_GET_EX_64 Get64Ex;
  PCD_PROTOCOL_GET_EX_POINTER GetPtrEx;
  PCD_PROTOCOL_GET_EX_BOOLEAN GetBoolEx;
  PCD_PROTOCOL_GET_EX_SIZE GetSizeEx;

  // Slots 15 to 20 hold six setters; as there is none for the size, the groups from here on are
  // one shorter.
  PCD_PROTOCOL_SET8 Set8;
  PCD_PROTOCOL_SET16 Set16;
  PCD_PROTOCOL_SET32 Set32;
  PCD_PROTOCOL_SET64 Set64;
  PCD_PROTOCOL_SET_POINTER SetPtr;
  PCD_PROTOCOL_SET_BOOLEAN SetBool;

  PCD_PROTOCOL_SET_EX_8 Set8Ex;
  PCD_PROTOCOL_SET_EX_16 Set16Ex;
  PCD_PROTOCOL_SET_EX_32 Set32Ex;
  PCD_PROTOCOL_SET_EX_64 Set64Ex;
  PCD_PROTOCOL_SET_EX_POINTER SetPtrEx;
  PCD_PROTOCOL_SET_EX_BOOLEAN SetBoolEx;

  // The last four slots serve both kinds of token, hence no Ex variants.
  PCD_PROTOCOL_CALLBACK_ONSET CallbackOnSet;
  PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  PCD_PROTOCOL_GET_NEXT_TOKENSPACE GetNextTokenSpace;
};
// One SetSku, two groups of seven, two groups of six and four more: 1 + 14 + 12 + 4 = 31 pointers.
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8);
static_assert(offsetof(PCD_PROTOCOL, Get8Ex) == 8 * 8);
static_assert(offsetof(PCD_PROTOCOL, GetSizeEx) == 14 * 8);
static_assert(offsetof(PCD_PROTOCOL, Set8) == 15 * 8);
static_assert(offsetof(PCD_PROTOCOL, Set8Ex) == 21 * 8);
static_assert(offsetof(PCD_PROTOCOL, CallbackOnSet) == 27 * 8);
static_assert(offsetof(PCD_PROTOCOL, GetNextTokenSpace) == 30 * 8);

// ---- SMM ready to lock -----------------------------------------------------------------------
// Installed (with a NULL interface) just before SMRAM is locked; no member functions.
inline constexpr EFI_GUID EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
// The newer name for the same GUID, so one installation satisfies lookups under both.
inline constexpr EFI_GUID EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID =
    EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;

// Exists only to carry the GUID for lookups by type. Since the interface pointer is NULL, a lookup
// tells that the event has happened and the result must not be dereferenced.
struct EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
};

// ---- SMM communication -----------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SMM_COMMUNICATION_PROTOCOL_GUID = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

#pragma pack(push, 1)
// MessageLength bytes of message follow the header at Data.
struct EFI_SMM_COMMUNICATE_HEADER {
  // Selects the handler on the SMM side that receives the message.
  EFI_GUID HeaderGuid;
  // Counts the message alone, without the 24 bytes in front of it.
  UINTN MessageLength;
  UINT8 Data[1];
};
#pragma pack(pop)
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);
// The single declared byte of Data makes sizeof 25, one more than the real header. Buffer sizes
// therefore use the constant below: a 100-byte message needs 124 bytes, where sizeof would give
// 125.
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) == 25);
typedef EFI_SMM_COMMUNICATE_HEADER EFI_MM_COMMUNICATE_HEADER;
// Bytes before the message: what a buffer holds beyond MessageLength.
inline constexpr UINTN EFI_SMM_COMMUNICATE_HEADER_SIZE = offsetof(EFI_SMM_COMMUNICATE_HEADER, Data);

struct EFI_SMM_COMMUNICATION_PROTOCOL;
// CommBuffer starts with an EFI_SMM_COMMUNICATE_HEADER; CommSize is in/out, may be NULL.
typedef EFI_STATUS(EFIAPI* EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL* This,
                                                 VOID* CommBuffer, UINTN* CommSize);

// Runs a handler in SMM and returns when it is done. The answer comes back in the same buffer and
// may overwrite the request, so anything still needed from the request has to be copied first.
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
  EFI_SMM_COMMUNICATE2 Communicate;
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);

// ---- SMM control 2 ---------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SMM_CONTROL2_PROTOCOL_GUID = {
    0x843DC720, 0xAB1E, 0x42CB, {0x93, 0x57, 0x8A, 0x00, 0x78, 0xF3, 0x56, 0x1B}};

// Counted in units of 10 nanoseconds: 100 means one microsecond.
typedef UINTN EFI_SMM_PERIOD;

struct EFI_SMM_CONTROL2_PROTOCOL;
// CommandPort and DataPort are optional inputs passed by pointer. ActivationInterval matters only
// when Periodic is TRUE.
typedef EFI_STATUS(EFIAPI* EFI_SMM_ACTIVATE2)(const EFI_SMM_CONTROL2_PROTOCOL* This,
                                              UINT8* CommandPort, UINT8* DataPort,
                                              BOOLEAN Periodic, UINTN ActivationInterval);
// Ends what Trigger started, so Periodic must have the same value in both calls.
typedef EFI_STATUS(EFIAPI* EFI_SMM_DEACTIVATE2)(const EFI_SMM_CONTROL2_PROTOCOL* This,
                                                BOOLEAN Periodic);

struct EFI_SMM_CONTROL2_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_SMM_CONTROL2_PROTOCOL_GUID;
  EFI_SMM_ACTIVATE2 Trigger;
  EFI_SMM_DEACTIVATE2 Clear;
  // The shortest interval the hardware supports. Read it before choosing an ActivationInterval,
  // since a smaller one cannot be honoured.
  EFI_SMM_PERIOD MinimumTriggerPeriod;
};
static_assert(sizeof(EFI_SMM_CONTROL2_PROTOCOL) == 24);
static_assert(offsetof(EFI_SMM_CONTROL2_PROTOCOL, MinimumTriggerPeriod) == 16);

// ---- Deferred image load ---------------------------------------------------------------------
inline constexpr EFI_GUID EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID = {
    0x15853D7C, 0x3DDF, 0x43E0, {0xA1, 0xCB, 0xEB, 0xF8, 0x5B, 0x8F, 0x87, 0x2C}};

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL;
// Returns the ImageIndex-th deferred image (0-based); EFI_NOT_FOUND past the last one. The
// returned device path and image stay owned by the protocol.
typedef EFI_STATUS(EFIAPI* EFI_DEFERRED_IMAGE_INFO)(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This,
                                                    UINTN ImageIndex,
                                                    EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath,
                                                    VOID** Image, UINTN* ImageSize,
                                                    BOOLEAN* BootOption);

// Lists images whose loading was put off by a security decision, so that a boot manager can deal
// with them later. A caller counts ImageIndex up from 0 until the call fails, and must not free
// what it gets back.
struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID;
  EFI_DEFERRED_IMAGE_INFO GetImageInfo;
};
static_assert(sizeof(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL) == 8);
