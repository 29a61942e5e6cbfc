// BootNameStrings: the words of boot option names, as the driver's own HII string package. This
// table is the one source of those strings: the package list bytes below are computed from it at
// compile time, and the build puts them into the image (the efi image's "HII" resource, the host
// image's ".hii" section; see hii_package.cpp), where the image loader finds them and installs
// EFI_HII_PACKAGE_LIST_PROTOCOL on the image handle.
//
//   UINTN size = 40;
//   CHAR16 word[20];
//   if (GetBootNameString(STR_HARD_DRIVE, &size, word) == EFI_SUCCESS) ...
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/hii.h"

// The package list GUID (the driver's own GUID).
inline constexpr EFI_GUID BOOT_NAME_STRINGS_GUID = {
    0x8F4B8F82, 0x9B91, 0x4028, {0x86, 0xE6, 0xF4, 0xDB, 0x7D, 0x4C, 0x1D, 0xFF}};

// String identifiers; the trailing blanks belong to the strings.
enum : EFI_STRING_ID {
  STR_LANGUAGE_NAME = 1,
  STR_BUILT_IN_SHELL = 2,
  STR_REMOVABLE_DRIVE = 3,
  STR_HARD_DRIVE = 4,
  STR_CD_DVD_DRIVE = 5,
  STR_PCMCIA_DEVICE = 6,
  STR_USB = 7,
  STR_NETWORK_CARD = 8,
  STR_BEV_DEVICE = 9,
  STR_UNKNOWN_DEVICE = 10,
  STR_ATAPI = 11,
  STR_SCSI = 12,
  STR_UEFI_PREFIX = 13,
  STR_IPV4 = 14,
  STR_IPV6 = 15,
  STR_PARTITION = 16,
  STR_HTTP = 17,
  STR_PXE = 18,
};

inline constexpr char kBootNameLanguage[] = "en-US";

// Identifier i + 1 is kBootNameStringTexts[i].
inline constexpr const CHAR16* kBootNameStringTexts[] = {
    u"English",            u"Built-in EFI Shell", u"Removable Drive", u"Hard Drive",
    u"CD/DVD Drive",       u"PCMCIA Device",      u"USB",             u"Network Card",
    u"BEV Device",         u"Unknown Device",     u"ATAPI",           u"SCSI",
    u"UEFI: ",             u"IPv4 ",              u"IPv6 ",           u"Partition",
    u"HTTP ",              u"PXE ",
};
inline constexpr UINTN kBootNameStringCount = sizeof(kBootNameStringTexts) / sizeof(kBootNameStringTexts[0]);
static_assert(kBootNameStringCount == STR_PXE);

namespace boot_name_package {

constexpr UINTN TextLength(const CHAR16* s) {
  UINTN n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Package list header (20), string package header with its language and terminator, one UCS-2
// string block per string (type byte, text, terminator), the end block, the end package (4).
constexpr UINTN kStringHeaderSize = EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE + sizeof(kBootNameLanguage);
constexpr UINTN BlocksSize() {
  UINTN n = 1;  // end block
  for (const CHAR16* s : kBootNameStringTexts) n += 1 + 2 * (TextLength(s) + 1);
  return n;
}
constexpr UINTN kStringPackageSize = kStringHeaderSize + BlocksSize();
constexpr UINTN kListSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + kStringPackageSize + sizeof(EFI_HII_PACKAGE_HEADER);

struct Bytes {
  UINT8 Data[kListSize];
};

constexpr void Put8(Bytes& b, UINTN& at, UINT8 v) { b.Data[at++] = v; }
constexpr void Put16(Bytes& b, UINTN& at, UINT16 v) {
  Put8(b, at, UINT8(v));
  Put8(b, at, UINT8(v >> 8));
}
constexpr void Put32(Bytes& b, UINTN& at, UINT32 v) {
  Put16(b, at, UINT16(v));
  Put16(b, at, UINT16(v >> 16));
}
// A package header: 24-bit length, 8-bit type.
constexpr void PutPackageHeader(Bytes& b, UINTN& at, UINT32 length, UINT8 type) {
  Put32(b, at, (length & 0xFFFFFF) | (UINT32(type) << 24));
}

constexpr Bytes Build() {
  Bytes b{};
  UINTN at = 0;
  const EFI_GUID& g = BOOT_NAME_STRINGS_GUID;
  Put32(b, at, g.Data1);
  Put16(b, at, g.Data2);
  Put16(b, at, g.Data3);
  for (UINT8 v : g.Data4) Put8(b, at, v);
  Put32(b, at, UINT32(kListSize));

  PutPackageHeader(b, at, UINT32(kStringPackageSize), EFI_HII_PACKAGE_STRINGS);
  Put32(b, at, UINT32(kStringHeaderSize));  // HdrSize
  Put32(b, at, UINT32(kStringHeaderSize));  // StringInfoOffset
  for (int i = 0; i < 16; ++i) Put16(b, at, 0);  // LanguageWindow
  Put16(b, at, STR_LANGUAGE_NAME);
  for (char c : kBootNameLanguage) Put8(b, at, UINT8(c));
  for (const CHAR16* s : kBootNameStringTexts) {
    Put8(b, at, EFI_HII_SIBT_STRING_UCS2);
    for (UINTN i = 0; i <= TextLength(s); ++i) Put16(b, at, UINT16(s[i]));
  }
  Put8(b, at, EFI_HII_SIBT_END);

  PutPackageHeader(b, at, sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END);
  return b;
}

}  // namespace boot_name_package

#if defined(HOST_FLAVOUR)
// The package list as the host image carries it (and as white-box tests install it on a test
// image handle). The efi image carries the same bytes as its "HII" resource.
extern "C" __attribute__((section(".hii"))) const boot_name_package::Bytes gBootNameStringsPackage;
#endif
