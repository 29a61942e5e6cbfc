// PE/COFF image format as UEFI images use it: the DOS stub header, the PE32+ (and PE32) NT
// headers with file header, optional header and data directories, section headers, base
// relocation blocks, the resource directory, the debug directory entry, the terse (TE) image
// header, and the machine, subsystem and characteristics constants. The security directory
// holds WIN_CERTIFICATE entries (win_certificate.h), each 8-byte aligned.
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/win_certificate.h"

// Gives the byte layout of PE and TE images as plain structs whose sizes and key offsets are
// pinned by static_assert, so header bytes can be copied straight into them. A reader starts at
// the DOS header, follows e_lfanew to the NT headers, picks the 32-bit or 64-bit optional header
// by its Magic, then steps over SizeOfOptionalHeader bytes to the section headers. The data
// directories lead on to relocations, resources, debug entries and certificates, mostly by RVA. A
// TE image skips the first steps, as its header sits at offset 0. The two functions split a
// relocation entry; everything else is data description.
inline constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D;       // "MZ"
inline constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550;    // "PE\0\0"
// Sits at offset 0 like e_magic, so the first two bytes of a file tell a TE image from one with a
// DOS header.
inline constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56;  // "VZ"

// ---- Machines ------------------------------------------------------------------------------
inline constexpr UINT16 EFI_IMAGE_MACHINE_IA32 = 0x014C;
inline constexpr UINT16 EFI_IMAGE_MACHINE_IA64 = 0x0200;
inline constexpr UINT16 EFI_IMAGE_MACHINE_EBC = 0x0EBC;
inline constexpr UINT16 EFI_IMAGE_MACHINE_X64 = 0x8664;
inline constexpr UINT16 EFI_IMAGE_MACHINE_ARMTHUMB_MIXED = 0x01C2;
inline constexpr UINT16 EFI_IMAGE_MACHINE_AARCH64 = 0xAA64;
inline constexpr UINT16 EFI_IMAGE_MACHINE_RISCV64 = 0x5064;
inline constexpr UINT16 EFI_IMAGE_MACHINE_LOONGARCH64 = 0x6264;

// ---- Subsystems ----------------------------------------------------------------------------
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
// Runtime drivers stay in memory after ExitBootServices and are relocated again when the OS sets a
// virtual address map, while boot service drivers are gone by then.
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_ROM = 13;

// ---- DOS header ----------------------------------------------------------------------------
struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;  // EFI_IMAGE_DOS_SIGNATURE
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  // The value comes from the file, so check it against the file size before use, in 64-bit
  // arithmetic: 0xFFFFFFF0 + 264 wraps to 0xF8 in 32 bits and would look in range.
  UINT32 e_lfanew;  // file offset of the NT headers
};
// Thirty UINT16 values fill the first 60 bytes, so e_lfanew falls on a 4-byte boundary and no
// padding is inserted.
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 60);

// ---- File header ---------------------------------------------------------------------------
inline constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr UINT16 EFI_IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr UINT16 EFI_IMAGE_FILE_LINE_NUMS_STRIPPED = 0x0004;
inline constexpr UINT16 EFI_IMAGE_FILE_LOCAL_SYMS_STRIPPED = 0x0008;
inline constexpr UINT16 EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
inline constexpr UINT16 EFI_IMAGE_FILE_32BIT_MACHINE = 0x0100;
inline constexpr UINT16 EFI_IMAGE_FILE_DEBUG_STRIPPED = 0x0200;
inline constexpr UINT16 EFI_IMAGE_FILE_SYSTEM = 0x1000;
inline constexpr UINT16 EFI_IMAGE_FILE_DLL = 0x2000;

// Identical for PE32 and PE32+, so it can be read before the width of the optional header is
// known.
struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // Locates the section headers, which start at e_lfanew + 4 + 20 + SizeOfOptionalHeader. With
  // e_lfanew 0x80 and size 240 that is 0x188. Use this field and not sizeof of a header struct,
  // because an image may carry fewer data directories.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

// ---- Data directories ----------------------------------------------------------------------
struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;  // for the security directory: a file offset
  UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

// These values index DataDirectory in the optional headers. An index is meaningful only when it is
// below the image's NumberOfRvaAndSizes; beyond that the bytes may already belong to the section
// headers.
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
// Certificates are appended to the file and not mapped with the sections, hence the file offset.
// Authenticode hashing leaves out this directory entry and the CheckSum field, since signing
// changes both.
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_ARCHITECTURE = 7;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_GLOBALPTR = 8;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_TLS = 9;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG = 10;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT = 11;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_IAT = 12;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT = 13;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_CLR = 14;
// Counts the slots in the array, not the names above: the highest named index is 14, and slot 15
// is reserved.
inline constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;

// ---- Optional headers ----------------------------------------------------------------------
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B;
// Magic, at the same offset in both forms, decides which optional header struct applies. Test it
// before reading ImageBase or anything after DllCharacteristics.
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x020B;

inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY = 0x0080;
inline constexpr UINT16 EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;

// BaseOfData and the 32-bit ImageBase together take the 8 bytes that ImageBase alone takes in the
// 64-bit form. Fields from SectionAlignment to DllCharacteristics therefore have equal offsets in
// both structs; the four stack and heap sizes then push later fields 16 bytes apart.
struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;  // EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // Number of directories really present. With 6 of them the header needs only 96 + 6 * 8 = 144
  // bytes, less than this struct, so a full-size copy can run into the section headers.
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum) == 64);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;  // EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Preferred load address. When the image is loaded elsewhere, the difference between actual and
  // preferred base is what base relocations add to each patched address.
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  // Bytes the loaded image spans, headers included, so it bounds the RVAs that may be dereferenced
  // after loading.
  UINT32 SizeOfImage;
  // Covers all headers and the section table, rounded up to FileAlignment; this part of the file
  // is placed at the start of the loaded image.
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // At offset 108 here but 92 in the 32-bit form, so it must be read through the struct that
  // matches Magic.
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum) == 64);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfStackReserve) == 72);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

// ---- NT headers ----------------------------------------------------------------------------
struct EFI_IMAGE_NT_HEADERS32 {
  UINT32 Signature;  // EFI_IMAGE_NT_SIGNATURE
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 24);

// The NT headers are found at e_lfanew, which need not be 8-byte aligned: read them by copy.
struct EFI_IMAGE_NT_HEADERS64 {
  UINT32 Signature;  // EFI_IMAGE_NT_SIGNATURE
  EFI_IMAGE_FILE_HEADER FileHeader;
  // Starts at offset 24, a multiple of 8, so its UINT64 fields cause no padding after the file
  // header: 4 + 20 + 240 = 264.
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader) == 4);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == 24);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum) == 88);
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory) == 136);

// ---- Section headers -----------------------------------------------------------------------
inline constexpr UINTN EFI_IMAGE_SIZEOF_SHORT_NAME = 8;

inline constexpr UINT32 EFI_IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr UINT32 EFI_IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr UINT32 EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr UINT32 EFI_IMAGE_SCN_LNK_INFO = 0x00000200;
inline constexpr UINT32 EFI_IMAGE_SCN_LNK_REMOVE = 0x00000800;
// The loader may drop such a section once the image is loaded; relocation data is the usual case.
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_NOT_CACHED = 0x04000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_NOT_PAGED = 0x08000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_SHARED = 0x10000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_WRITE = 0x80000000;

struct EFI_IMAGE_SECTION_HEADER {
  // Padded with NULs when shorter, but a name of exactly 8 characters has no terminator, so
  // comparisons must be limited to 8 bytes.
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  // Both members name the same four bytes; in an image they hold VirtualSize, the section's size
  // in memory.
  union {
    UINT32 PhysicalAddress;
    UINT32 VirtualSize;
  } Misc;
  UINT32 VirtualAddress;
  // Rounded up to FileAlignment, so it can exceed VirtualSize: 0x1234 bytes at alignment 0x200
  // give 0x1400. It can also be smaller, and the rest of the section is then zero-filled:
  // VirtualSize 0x3000 with 0x200 raw bytes leaves 0x2E00 to clear.
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, Misc) == 8);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);

// ---- Base relocations ----------------------------------------------------------------------
// A block: this header, then (SizeOfBlock - 8) / 2 UINT16 entries, each with the type in
// bits 12-15 and the offset within the 4 KiB page at VirtualAddress in bits 0-11.
struct EFI_IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;
  // Includes this header, so adding it to the block's address reaches the next block; size 12
  // means two entries. A value below 8 must be rejected: zero would keep a walk on the same block,
  // and the subtraction of 8 would wrap.
  UINT32 SizeOfBlock;
};
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);

// Padding entry that patches nothing; it keeps the next block 4-byte aligned.
inline constexpr UINT16 EFI_IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGH = 1;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_LOW = 2;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGHLOW = 3;
// Takes up two entries: the one after it is a parameter, not a relocation of its own.
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGHADJ = 4;
// Patches 8 bytes, so an offset above 0xFF8 reaches into the next page.
inline constexpr UINT16 EFI_IMAGE_REL_BASED_DIR64 = 10;

// Entry 0xA123 gives 10, EFI_IMAGE_REL_BASED_DIR64. The shift is done in int, hence the cast back
// to UINT16.
constexpr UINT16 EfiImageRelocType(UINT16 Entry) { return UINT16(Entry >> 12); }
// Entry 0xA123 gives 0x123; in a block with VirtualAddress 0x2000 the patched address is RVA
// 0x2123.
constexpr UINT16 EfiImageRelocOffset(UINT16 Entry) { return UINT16(Entry & 0x0FFF); }

// ---- Resource directory --------------------------------------------------------------------
struct EFI_IMAGE_RESOURCE_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT16 NumberOfNamedEntries;
  // Add it to NumberOfNamedEntries for the total. The sum can reach 131070, so it does not fit a
  // UINT16.
  UINT16 NumberOfIdEntries;
  // EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY entries follow, named ones first
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) == 16);

// Name: with EFI_IMAGE_RESOURCE_NAME_IS_STRING set, bits 0-30 are the offset (from the start
// of the resource section) of an EFI_IMAGE_RESOURCE_DIRECTORY_STRING; otherwise an integer id.
// OffsetToData: with EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY set, bits 0-30 are the offset of a
// subdirectory; otherwise the offset of an EFI_IMAGE_RESOURCE_DATA_ENTRY.
struct EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY {
  UINT32 Name;
  // Offsets come from the file and may point back to a parent directory, so a walk needs a depth
  // limit as well as bounds checks.
  UINT32 OffsetToData;
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY) == 8);

inline constexpr UINT32 EFI_IMAGE_RESOURCE_NAME_IS_STRING = 0x80000000;
inline constexpr UINT32 EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY = 0x80000000;
// Strips the flag bit from either field: 0x80000030 becomes offset 0x30.
inline constexpr UINT32 EFI_IMAGE_RESOURCE_OFFSET_MASK = 0x7FFFFFFF;

struct EFI_IMAGE_RESOURCE_DIRECTORY_STRING {
  UINT16 Length;  // in characters, no terminating NUL
  // Placeholder for Length characters. The whole string takes 2 + 2 * Length bytes, so sizeof of
  // this struct does not give its size.
  CHAR16 String[1];
};
static_assert(offsetof(EFI_IMAGE_RESOURCE_DIRECTORY_STRING, String) == 2);

struct EFI_IMAGE_RESOURCE_DATA_ENTRY {
  // Unlike the other resource offsets, this is relative to the image base and not to the start of
  // the resource section.
  UINT32 OffsetToData;  // an RVA
  UINT32 Size;
  UINT32 CodePage;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY) == 16);

// ---- Debug directory -----------------------------------------------------------------------
inline constexpr UINT32 EFI_IMAGE_DEBUG_TYPE_CODEVIEW = 2;

// The debug directory is an array of these, so its Size divided by 28 gives the number of entries.
struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 RVA;
  // Position of the same data in the file; use RVA in a loaded image and this field in a raw one.
  UINT32 FileOffset;
};
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);

// ---- Terse image header --------------------------------------------------------------------
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
// TE images have their own numbering: index 1 is debug here but import in the full optional
// header.
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

// Replaces the DOS and NT headers; StrippedSize is the number of header bytes removed, so
// file offsets in the image are shifted by StrippedSize - sizeof(EFI_TE_IMAGE_HEADER).
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;  // EFI_TE_IMAGE_HEADER_SIGNATURE
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // With 392 bytes stripped the shift is 392 - 40 = 352, so data at file offset 1024 in the PE
  // file is found at 672 in the TE file.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);
