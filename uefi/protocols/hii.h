// Human interface infrastructure: package lists and package headers as they are laid out in
// memory and in resource sections, the string package with its string block types, and the
// HII database, string, font and image protocols, plus the GUID under which an image carries
// its own package list.
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/graphics.h"

// Gives the binary layouts and call signatures needed to talk to the firmware's HII drivers; the
// only functions are constexpr helpers that pack and unpack a package header. A package list is
// handed to the database protocol, which returns a handle, and the string, font and image
// protocols then take that handle together with a 16-bit id. Serialized structures are packed to
// one byte because their fields follow each other without padding, while protocol tables and
// structures passed to them by pointer keep natural alignment. The static_asserts pin sizes and
// offsets for 8-byte pointers, so a 32-bit build stops at compile time.
typedef VOID* EFI_HII_HANDLE;
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_IMAGE_ID;
typedef CHAR16* EFI_STRING;
// Opaque cursor for GetFontInfo: start with a null handle and pass the returned one back to
// continue the enumeration.
typedef VOID* EFI_FONT_HANDLE;

// ---- Package list and package headers ------------------------------------------------------
inline constexpr EFI_GUID EFI_HII_PACKAGE_LIST_PROTOCOL_GUID = {
    0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};

// Used as a filter, as in the PackageType argument of ListPackageLists, and not as the type of a
// stored package.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
inline constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
// Terminator of a package list. It has no body, so its Length is 4, just the header.
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;
// First of the range 0xE0 to 0xFF, which is set aside for system firmware; both ends belong to it.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN = 0xE0;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_END = 0xFF;

#pragma pack(push, 1)
// A package list: this header, then packages back to back, the last of type
// EFI_HII_PACKAGE_END. PackageLength counts the header and every package.
// The interface of EFI_HII_PACKAGE_LIST_PROTOCOL_GUID is a pointer to this header.
struct EFI_HII_PACKAGE_LIST_HEADER {
  // A static member takes no room in the structure, so the header keeps its 20 bytes and can still
  // be laid directly over memory.
  static constexpr EFI_GUID Guid = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;

  EFI_GUID PackageListGuid;
  // Total in bytes. A list holding nothing but the end package has 20 + 4 = 24, so a smaller value
  // cannot describe a complete list.
  UINT32 PackageLength;
};

// Bits 0-23 Length (the whole package, header included), bits 24-31 Type. Kept as one UINT32
// so that its layout does not depend on how the compiler allocates bit-fields.
struct EFI_HII_PACKAGE_HEADER {
  UINT32 LengthAndType;
};
#pragma pack(pop)
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);
static_assert(offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16);
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

// Serves both as the largest length and as the mask for bits 0-23, and its complement selects the
// type byte. It must therefore stay a run of ones from bit 0.
inline constexpr UINT32 EFI_HII_PACKAGE_MAX_LENGTH = 0x00FFFFFF;

// Returns the stored value unchecked. Code that steps from package to package by it has to refuse
// anything below 4, since a length of 0 would never advance.
constexpr UINT32 HiiPackageLength(const EFI_HII_PACKAGE_HEADER& Header) {
  return Header.LengthAndType & EFI_HII_PACKAGE_MAX_LENGTH;
}
constexpr UINT8 HiiPackageType(const EFI_HII_PACKAGE_HEADER& Header) { return UINT8(Header.LengthAndType >> 24); }
// Length is cut to 24 bits without an error, so 0x01000004 would be stored as 4; check it against
// EFI_HII_PACKAGE_MAX_LENGTH first. Type is widened before the shift because a UINT8 promotes to
// signed int, where 0xDF << 24 does not fit. Length 0x123456 with type 0x04 gives 0x04123456.
constexpr EFI_HII_PACKAGE_HEADER MakeHiiPackageHeader(UINT32 Length, UINT8 Type) {
  return EFI_HII_PACKAGE_HEADER{(Length & EFI_HII_PACKAGE_MAX_LENGTH) | (UINT32(Type) << 24)};
}
// Replaces bits 0-23 and keeps the type, which suits a package whose size is known only after its
// body has been written. The length is masked so that an oversized one cannot spill into the type
// byte.
constexpr void SetHiiPackageLength(EFI_HII_PACKAGE_HEADER& Header, UINT32 Length) {
  Header.LengthAndType = (Header.LengthAndType & ~EFI_HII_PACKAGE_MAX_LENGTH) | (Length & EFI_HII_PACKAGE_MAX_LENGTH);
}
// Counterpart of SetHiiPackageLength: clears the top byte before inserting Type, since a plain OR
// would merge the old type with the new one.
constexpr void SetHiiPackageType(EFI_HII_PACKAGE_HEADER& Header, UINT8 Type) {
  Header.LengthAndType = (Header.LengthAndType & EFI_HII_PACKAGE_MAX_LENGTH) | (UINT32(Type) << 24);
}
// Round trips at compile time. The last check uses a type with its top bit set, so it also covers
// the unsigned shift: 4 | 0xDF000000 is 0xDF000004.
static_assert(HiiPackageLength(MakeHiiPackageHeader(0x123456, EFI_HII_PACKAGE_STRINGS)) == 0x123456);
static_assert(HiiPackageType(MakeHiiPackageHeader(0x123456, EFI_HII_PACKAGE_STRINGS)) == 0x04);
static_assert(MakeHiiPackageHeader(4, EFI_HII_PACKAGE_END).LengthAndType == 0xDF000004);

#pragma pack(push, 1)
// The GUID tells consumers how to read the payload. The data starts at offset 20 and takes Length
// - 20 bytes.
struct EFI_HII_GUID_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID Guid;
  // UINT8 Data[]; follows
};
// The op-codes start right after the 4-byte header and take Length - 4 bytes.
struct EFI_HII_FORM_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // IFR op-codes follow
};
#pragma pack(pop)
static_assert(sizeof(EFI_HII_GUID_PACKAGE_HDR) == 20);

// ---- Fonts ---------------------------------------------------------------------------------
typedef UINT32 EFI_HII_FONT_STYLE;
// Zero means that no style bit is set, so it must be compared for equality and not tested with &.
// The other styles are single bits that combine, bold italic being 0x00000003.
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_NORMAL = 0x00000000;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_BOLD = 0x00000001;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_ITALIC = 0x00000002;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_EMBOSS = 0x00010000;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_OUTLINE = 0x00020000;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_SHADOW = 0x00040000;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_UNDERLINE = 0x00080000;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_DBL_UNDER = 0x00100000;

// Variable length: FontName runs on past the declared element to its NUL. A name of n characters
// needs 6 + 2 * (n + 1) bytes, 18 for five characters, so copying by sizeof would cut it off.
struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;  // character cell height in pixels
  CHAR16 FontName[1];
};
static_assert(offsetof(EFI_FONT_INFO, FontSize) == 4);
static_assert(offsetof(EFI_FONT_INFO, FontName) == 6);

// ---- String package ------------------------------------------------------------------------
#pragma pack(push, 1)
// Followed, at HdrSize, by string blocks. Language is a NUL-terminated ASCII RFC 4646 tag.
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // Depends on the length of the language tag. For "en-US" it is 46 + 6 = 52, the 6 being five
  // characters and the NUL.
  UINT32 HdrSize;
  // Offset of the string blocks from the start of this header. Both it and HdrSize have to be
  // updated when the tag changes length.
  UINT32 StringInfoOffset;
  // Initial window positions for decoding SCSU text; UCS-2 blocks do not depend on them.
  CHAR16 LanguageWindow[16];
  // Id of the string, in this same package, that holds the readable name of the language.
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];
};
#pragma pack(pop)
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);
// Counts one byte of Language, the NUL of an empty tag. Natural alignment would round the size up
// to 48. Use EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE plus the tag with its NUL to size a real
// header.
static_assert(sizeof(EFI_HII_STRING_PACKAGE_HDR) == 47);
// Bytes before Language.
inline constexpr UINTN EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);

// String block types.
inline constexpr UINT8 EFI_HII_SIBT_END = 0x00;
// The eight text types are built from bits: 0x10 is the base, 0x01 adds a font identifier, 0x02 a
// string count, and 0x04 switches from SCSU to UCS-2. So 0x17 is several UCS-2 strings with a
// font.
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU = 0x10;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU_FONT = 0x11;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU = 0x12;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU_FONT = 0x13;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2_FONT = 0x15;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2 = 0x16;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2_FONT = 0x17;
inline constexpr UINT8 EFI_HII_SIBT_DUPLICATE = 0x20;
// The digit in the name is the width of the count in bytes and does not follow the numeric order:
// SKIP2 is 0x21 and SKIP1 is 0x22.
inline constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x21;
inline constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x22;
// The digit is the width of the Length field in bytes: 1, 2 or 4.
inline constexpr UINT8 EFI_HII_SIBT_EXT1 = 0x30;
inline constexpr UINT8 EFI_HII_SIBT_EXT2 = 0x31;
inline constexpr UINT8 EFI_HII_SIBT_EXT4 = 0x32;
// Goes into BlockType2 of an EXT2 block, not into the leading BlockType.
inline constexpr UINT8 EFI_HII_SIBT_FONT = 0x40;

#pragma pack(push, 1)
// The leading byte selects which structure below to lay over the block. Ids are not stored: they
// are counted from 1 while walking the blocks. A single string or duplicate uses one id, a STRINGS
// block StringCount ids, a skip block SkipCount ids, and extended blocks none. One string, a skip
// of 3, then two strings get ids 1, 5 and 6, so inserting or removing a block renumbers all that
// follow.
struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};

// Ends the walk and uses no id. A reader should also stop at the package's Length in case this
// block is absent.
struct EFI_HII_SIBT_END_BLOCK {
  EFI_HII_STRING_BLOCK Header;
};
// There is no length field, so the next block is found by scanning for the NUL. The text "OK"
// makes a block of 1 + 3 = 4 bytes.
struct EFI_HII_SIBT_STRING_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 StringText[1];  // NUL-terminated
};
struct EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  // Refers to the FontId of a font block that came earlier in the package.
  UINT8 FontIdentifier;
  UINT8 StringText[1];
};
// The strings lie back to back, and the next block starts after the StringCount-th NUL. "A" and
// "BC" take 3 + 2 + 3 = 8 bytes.
struct EFI_HII_SIBT_STRINGS_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  UINT8 StringText[1];  // StringCount NUL-terminated strings
};
struct EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  UINT8 StringText[1];
};
// Text starts one byte into the block, and blocks themselves begin at any address. Copy it to an
// aligned buffer before using it as a CHAR16 string. The text "Hi" makes a block of 1 + 3 * 2 = 7
// bytes.
struct EFI_HII_SIBT_STRING_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[1];  // NUL-terminated, unaligned
};
struct EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[1];
};
// The font identifier comes before the count, which moves StringCount to offset 2 and the text to
// offset 4. The non-font layout cannot be reused for this type.
struct EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[1];
};
// Takes an id of its own but carries no text: a lookup that lands here starts again with StringId.
// That id must lead to real text, since a block naming itself would never resolve.
struct EFI_HII_SIBT_DUPLICATE_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
};
// Advances the next id by SkipCount without defining text, which keeps later ids in step with
// other languages where some strings are absent. One block covers up to 255 ids.
struct EFI_HII_SIBT_SKIP1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
};
// Same effect as SKIP1 with a 16-bit count, which sits at offset 1 and so may be unaligned.
struct EFI_HII_SIBT_SKIP2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
};
// Extended blocks: Length counts the whole block, header included.
struct EFI_HII_SIBT_EXT1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  // Lets a reader step over a BlockType2 it does not know. It has to be at least 3, the size of
  // this header, for the walk to make progress.
  UINT8 Length;
};
struct EFI_HII_SIBT_EXT2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  // At least 4 here, because the header itself is 4 bytes.
  UINT16 Length;
};
struct EFI_HII_SIBT_EXT4_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
};
// An EXT2 block with BlockType2 EFI_HII_SIBT_FONT: defines font FontId for later blocks.
struct EFI_HII_SIBT_FONT_BLOCK {
  // Its Length includes the whole FontName with the NUL: a four-character name gives 11 + 10 = 21.
  EFI_HII_SIBT_EXT2_BLOCK Header;
  // The value that later blocks put in their FontIdentifier.
  UINT8 FontId;
  // Size comes before style here, the reverse of EFI_FONT_INFO, and the fields are packed. Copy
  // them one by one; casting this part to EFI_FONT_INFO would read wrong values.
  UINT16 FontSize;
  EFI_HII_FONT_STYLE FontStyle;
  CHAR16 FontName[1];
};
#pragma pack(pop)
// These hold only under the one-byte packing. With natural alignment, for example, the text of a
// UCS-2 block would move from offset 1 to 2 and every string would be misread.
static_assert(sizeof(EFI_HII_STRING_BLOCK) == 1);
static_assert(sizeof(EFI_HII_SIBT_END_BLOCK) == 1);
static_assert(offsetof(EFI_HII_SIBT_STRING_SCSU_BLOCK, StringText) == 1);
static_assert(offsetof(EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK, StringText) == 2);
static_assert(offsetof(EFI_HII_SIBT_STRINGS_SCSU_BLOCK, StringText) == 3);
static_assert(offsetof(EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK, StringCount) == 2);
static_assert(offsetof(EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK, StringText) == 4);
static_assert(offsetof(EFI_HII_SIBT_STRING_UCS2_BLOCK, StringText) == 1);
static_assert(offsetof(EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK, StringText) == 2);
static_assert(offsetof(EFI_HII_SIBT_STRINGS_UCS2_BLOCK, StringText) == 3);
static_assert(offsetof(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK, StringText) == 4);
static_assert(sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK) == 3);
static_assert(sizeof(EFI_HII_SIBT_SKIP1_BLOCK) == 2);
static_assert(sizeof(EFI_HII_SIBT_SKIP2_BLOCK) == 3);
static_assert(sizeof(EFI_HII_SIBT_EXT1_BLOCK) == 3);
static_assert(sizeof(EFI_HII_SIBT_EXT2_BLOCK) == 4);
static_assert(sizeof(EFI_HII_SIBT_EXT4_BLOCK) == 6);
static_assert(offsetof(EFI_HII_SIBT_FONT_BLOCK, FontId) == 4);
static_assert(offsetof(EFI_HII_SIBT_FONT_BLOCK, FontSize) == 5);
static_assert(offsetof(EFI_HII_SIBT_FONT_BLOCK, FontStyle) == 7);
static_assert(offsetof(EFI_HII_SIBT_FONT_BLOCK, FontName) == 11);

// ---- Keyboard layout -----------------------------------------------------------------------
#pragma pack(push, 1)
struct EFI_HII_KEYBOARD_LAYOUT {
  // Bytes of the whole layout with its descriptors, used to step to the next one in a package.
  UINT16 LayoutLength;
  EFI_GUID Guid;
  // Counted from the start of this structure, not from the start of the package.
  UINT32 LayoutDescriptorStringOffset;
  UINT8 DescriptorCount;
  // EFI_KEY_DESCRIPTOR Descriptors[]; follows
};
#pragma pack(pop)
// 2 + 16 + 4 + 1 bytes. The descriptors follow at once, so they begin at an odd offset within the
// layout.
static_assert(sizeof(EFI_HII_KEYBOARD_LAYOUT) == 23);

// ---- HII database --------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID = {
    0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};

// The event kind is passed both at registration and to the callback, so one function can serve
// several registrations and tell them apart.
typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_NEW_PACK = 0x00000001;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_REMOVE_PACK = 0x00000002;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_EXPORT_PACK = 0x00000004;
// Reported for packages that arrive through UpdatePackageList, whereas NEW_PACK belongs to
// NewPackageList.
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_ADD_PACK = 0x00000008;

// Declared ahead because the function types below take a pointer to the table that in turn holds
// them.
struct EFI_HII_DATABASE_PROTOCOL;

// Called for a single package, not for a whole list. Package points at its header, so
// HiiPackageLength gives the extent of the data.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_NOTIFY)(IN UINT8 PackageType, IN CONST EFI_GUID* PackageGuid,
                                                    IN CONST EFI_HII_PACKAGE_HEADER* Package,
                                                    IN EFI_HII_HANDLE Handle,
                                                    IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

// Handle identifies the list in all later calls. DriverHandle may be null; GetPackageListHandle
// maps the list back to it.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_NEW_PACK)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                      IN CONST EFI_HII_PACKAGE_LIST_HEADER* PackageList,
                                                      IN EFI_HANDLE DriverHandle OPTIONAL,
                                                      OUT EFI_HII_HANDLE* Handle);
// Handle is dead after success, and string and image ids obtained under it lose their meaning.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_REMOVE_PACK)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                         IN EFI_HII_HANDLE Handle);
// Existing packages of the types present in PackageList are replaced and other types stay. Handle
// remains valid.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_UPDATE_PACK)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                         IN EFI_HII_HANDLE Handle,
                                                         IN CONST EFI_HII_PACKAGE_LIST_HEADER* PackageList);
// HandleBufferLength: in bytes.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_LIST_PACKS)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                        IN UINT8 PackageType, IN CONST EFI_GUID* PackageGuid,
                                                        IN OUT UINTN* HandleBufferLength,
                                                        OUT EFI_HII_HANDLE* Handle);
// BufferSize is in bytes. Call with 0 to get EFI_BUFFER_TOO_SMALL and the size needed, then call
// again with a buffer. A null Handle exports every list, one after another, to be stepped through
// by PackageLength.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_EXPORT_PACKS)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                          IN EFI_HII_HANDLE Handle, IN OUT UINTN* BufferSize,
                                                          OUT EFI_HII_PACKAGE_LIST_HEADER* Buffer);
// PackageGuid is given only with EFI_HII_PACKAGE_TYPE_GUID and is null otherwise. Keep
// NotifyHandle, as it is what UnregisterPackageNotify needs; a driver must unregister before it
// unloads, or the database would call into freed code.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_REGISTER_NOTIFY)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                             IN UINT8 PackageType, IN CONST EFI_GUID* PackageGuid,
                                                             IN EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             OUT EFI_HANDLE* NotifyHandle);
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_UNREGISTER_NOTIFY)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                               IN EFI_HANDLE NotificationHandle);
// The length is in bytes, not in GUIDs: three layouts need 48. Being 16 bits wide, it can describe
// at most 4095 GUIDs.
typedef EFI_STATUS(EFIAPI* EFI_HII_FIND_KEYBOARD_LAYOUTS)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                          IN OUT UINT16* KeyGuidBufferLength,
                                                          OUT EFI_GUID* KeyGuidBuffer);
// KeyGuid is one of the values returned by FindKeyboardLayouts. The length is again in bytes and
// has to cover the descriptors after the fixed 23.
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_KEYBOARD_LAYOUT)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                        IN CONST EFI_GUID* KeyGuid,
                                                        IN OUT UINT16* KeyboardLayoutLength,
                                                        OUT EFI_HII_KEYBOARD_LAYOUT* KeyboardLayout);
typedef EFI_STATUS(EFIAPI* EFI_HII_SET_KEYBOARD_LAYOUT)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                        IN CONST EFI_GUID* KeyGuid);
// Despite the name of its slot, this takes a package list handle and returns the driver handle
// given to NewPackageList.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_GET_PACK_HANDLE)(IN CONST EFI_HII_DATABASE_PROTOCOL* This,
                                                             IN EFI_HII_HANDLE PackageListHandle,
                                                             OUT EFI_HANDLE* DriverHandle);

// The firmware fills this table and callers reach each function by its offset, so the order of
// members is binary interface. Inserting or swapping one would call the wrong function with the
// wrong arguments.
struct EFI_HII_DATABASE_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_HII_DATABASE_PROTOCOL_GUID;

  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
// Eleven pointers of 8 bytes. ListPackageLists is the fourth, at 3 * 8 = 24, and the last one is
// at 10 * 8 = 80.
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, ListPackageLists) == 24);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle) == 80);

// ---- HII string ----------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_HII_STRING_PROTOCOL_GUID = {
    0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};

struct EFI_HII_STRING_PROTOCOL;

// The returned id is unique only within PackageList, so store the two together.
typedef EFI_STATUS(EFIAPI* EFI_HII_NEW_STRING)(IN CONST EFI_HII_STRING_PROTOCOL* This, IN EFI_HII_HANDLE PackageList,
                                               OUT EFI_STRING_ID* StringId, IN CONST CHAR8* Language,
                                               IN CONST CHAR16* LanguageName OPTIONAL, IN CONST CHAR16* String,
                                               IN CONST EFI_FONT_INFO* StringFontInfo OPTIONAL);
// StringSize: in bytes, including the terminating NUL.
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_STRING)(IN CONST EFI_HII_STRING_PROTOCOL* This, IN CONST CHAR8* Language,
                                               IN EFI_HII_HANDLE PackageList, IN EFI_STRING_ID StringId,
                                               OUT EFI_STRING String, IN OUT UINTN* StringSize,
                                               OUT EFI_FONT_INFO** StringFontInfo OPTIONAL);
// Changes the text of an existing id; it does not create one. Note the argument order: here the id
// comes before Language, while GetString takes Language first.
typedef EFI_STATUS(EFIAPI* EFI_HII_SET_STRING)(IN CONST EFI_HII_STRING_PROTOCOL* This, IN EFI_HII_HANDLE PackageList,
                                               IN EFI_STRING_ID StringId, IN CONST CHAR8* Language,
                                               IN CONST CHAR16* String,
                                               IN CONST EFI_FONT_INFO* StringFontInfo OPTIONAL);
// Languages: a ';'-separated, NUL-terminated ASCII list.
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_LANGUAGES)(IN CONST EFI_HII_STRING_PROTOCOL* This,
                                                  IN EFI_HII_HANDLE PackageList, IN OUT CHAR8* Languages,
                                                  IN OUT UINTN* LanguagesSize);
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_2ND_LANGUAGES)(IN CONST EFI_HII_STRING_PROTOCOL* This,
                                                      IN EFI_HII_HANDLE PackageList,
                                                      IN CONST CHAR8* PrimaryLanguage,
                                                      IN OUT CHAR8* SecondaryLanguages,
                                                      IN OUT UINTN* SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_HII_STRING_PROTOCOL_GUID;

  EFI_HII_NEW_STRING NewString;
  // With too small a buffer it returns EFI_BUFFER_TOO_SMALL and sets StringSize to the bytes
  // needed, so callers usually ask first and fetch second.
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);

// ---- HII font ------------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_HII_FONT_PROTOCOL_GUID = {
    0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};

typedef UINT32 EFI_HII_OUT_FLAGS;
inline constexpr EFI_HII_OUT_FLAGS EFI_HII_OUT_FLAG_CLIP = 0x00000001;
inline constexpr EFI_HII_OUT_FLAGS EFI_HII_OUT_FLAG_WRAP = 0x00000002;
// This and CLIP_CLEAN_X refine clipping so that partly visible rows or characters are left out
// whole; they need EFI_HII_OUT_FLAG_CLIP to be set as well.
inline constexpr EFI_HII_OUT_FLAGS EFI_HII_OUT_FLAG_CLIP_CLEAN_Y = 0x00000004;
inline constexpr EFI_HII_OUT_FLAGS EFI_HII_OUT_FLAG_CLIP_CLEAN_X = 0x00000008;
// Only the foreground pixels are drawn, so BackgroundColor has no effect.
inline constexpr EFI_HII_OUT_FLAGS EFI_HII_OUT_FLAG_TRANSPARENT = 0x00000010;
inline constexpr EFI_HII_OUT_FLAGS EFI_HII_IGNORE_IF_NO_GLYPH = 0x00000020;
inline constexpr EFI_HII_OUT_FLAGS EFI_HII_IGNORE_LINE_BREAK = 0x00000040;
// Also decides which member of EFI_IMAGE_OUTPUT.Image is used: Screen when set, Bitmap when clear.
inline constexpr EFI_HII_OUT_FLAGS EFI_HII_DIRECT_TO_SCREEN = 0x00000080;

// SYS bits take a property from the system default instead of from the structure, and ANY bits
// accept whatever is available. For font, size and style the ANY bit is the SYS bit shifted left
// by 16; do not set both for the same property.
typedef UINT32 EFI_FONT_INFO_MASK;
inline constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_SYS_FONT = 0x00000001;
inline constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_SYS_SIZE = 0x00000002;
inline constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_SYS_STYLE = 0x00000004;
inline constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_SYS_FORE_COLOR = 0x00000010;
inline constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_SYS_BACK_COLOR = 0x00000020;
inline constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_RESIZE = 0x00001000;
inline constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_RESTYLE = 0x00002000;
inline constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_ANY_FONT = 0x00010000;
inline constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_ANY_SIZE = 0x00020000;
inline constexpr EFI_FONT_INFO_MASK EFI_FONT_INFO_ANY_STYLE = 0x00040000;

// FontInfo has to stay last because its name extends past the end of the structure. Allocate 12 +
// 6 bytes plus the name with its NUL.
struct EFI_FONT_DISPLAY_INFO {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL ForegroundColor;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL BackgroundColor;
  EFI_FONT_INFO_MASK FontInfoMask;
  EFI_FONT_INFO FontInfo;
};
static_assert(offsetof(EFI_FONT_DISPLAY_INFO, FontInfoMask) == 8);
static_assert(offsetof(EFI_FONT_DISPLAY_INFO, FontInfo) == 12);

// The union carries no tag: the direct-to-screen flag of the call tells which pointer is meant,
// and a mismatch would treat a protocol table as pixels. Four bytes of padding after Height put
// the union at offset 8.
struct EFI_IMAGE_OUTPUT {
  UINT16 Width;
  UINT16 Height;
  union {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Bitmap;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* Screen;
  } Image;
};
static_assert(sizeof(EFI_IMAGE_OUTPUT) == 16);
static_assert(offsetof(EFI_IMAGE_OUTPUT, Image) == 8);

// Describes one rendered line. The indices count characters in the string, and the other values
// are in pixels.
struct EFI_HII_ROW_INFO {
  UINTN StartIndex;
  UINTN EndIndex;
  UINTN LineHeight;
  UINTN LineWidth;
  UINTN BaselineOffset;
};
static_assert(sizeof(EFI_HII_ROW_INFO) == 40);

struct EFI_HII_FONT_PROTOCOL;

// If *Blt is null, the function allocates the output image and the caller frees it; otherwise it
// draws into the given one at BltX, BltY. RowInfoArray is likewise allocated for the caller to
// free, but ColumnInfoArray is the caller's own buffer with one entry per character.
typedef EFI_STATUS(EFIAPI* EFI_HII_STRING_TO_IMAGE)(
    IN CONST EFI_HII_FONT_PROTOCOL* This, IN EFI_HII_OUT_FLAGS Flags, IN CONST CHAR16* String,
    IN CONST EFI_FONT_DISPLAY_INFO* StringInfo OPTIONAL, IN OUT EFI_IMAGE_OUTPUT** Blt, IN UINTN BltX,
    IN UINTN BltY, OUT EFI_HII_ROW_INFO** RowInfoArray OPTIONAL, OUT UINTN* RowInfoArraySize OPTIONAL,
    OUT UINTN* ColumnInfoArray OPTIONAL);
// As StringToImage, with the text looked up by list, id and language, which saves the caller a
// GetString.
typedef EFI_STATUS(EFIAPI* EFI_HII_STRING_ID_TO_IMAGE)(
    IN CONST EFI_HII_FONT_PROTOCOL* This, IN EFI_HII_OUT_FLAGS Flags, IN EFI_HII_HANDLE PackageList,
    IN EFI_STRING_ID StringId, IN CONST CHAR8* Language, IN CONST EFI_FONT_DISPLAY_INFO* StringInfo OPTIONAL,
    IN OUT EFI_IMAGE_OUTPUT** Blt, IN UINTN BltX, IN UINTN BltY, OUT EFI_HII_ROW_INFO** RowInfoArray OPTIONAL,
    OUT UINTN* RowInfoArraySize OPTIONAL, OUT UINTN* ColumnInfoArray OPTIONAL);
// Renders one character. The image comes back in memory allocated for the caller, who frees it.
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_GLYPH)(IN CONST EFI_HII_FONT_PROTOCOL* This, IN CHAR16 Char,
                                              IN CONST EFI_FONT_DISPLAY_INFO* StringInfo,
                                              OUT EFI_IMAGE_OUTPUT** Blt, OUT UINTN* Baseline OPTIONAL);
// FontHandle is both input and output, so repeated calls walk the matching fonts until an error
// such as EFI_NOT_FOUND ends the loop.
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_FONT_INFO)(IN CONST EFI_HII_FONT_PROTOCOL* This,
                                                  IN OUT EFI_FONT_HANDLE* FontHandle,
                                                  IN CONST EFI_FONT_DISPLAY_INFO* StringInfoIn OPTIONAL,
                                                  OUT EFI_FONT_DISPLAY_INFO** StringInfoOut,
                                                  IN CONST CHAR16* String OPTIONAL);

struct EFI_HII_FONT_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_HII_FONT_PROTOCOL_GUID;

  EFI_HII_STRING_TO_IMAGE StringToImage;
  EFI_HII_STRING_ID_TO_IMAGE StringIdToImage;
  EFI_HII_GET_GLYPH GetGlyph;
  EFI_HII_GET_FONT_INFO GetFontInfo;
};
static_assert(sizeof(EFI_HII_FONT_PROTOCOL) == 32);

// ---- HII image -----------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_HII_IMAGE_PROTOCOL_GUID = {
    0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};

// EFI_IMAGE_INPUT.Flags.
inline constexpr UINT32 EFI_IMAGE_TRANSPARENT = 0x00000001;

// The three leading fields fill exactly 8 bytes, so Bitmap follows without padding. It points to
// Width * Height pixels, row by row.
struct EFI_IMAGE_INPUT {
  UINT32 Flags;
  UINT16 Width;
  UINT16 Height;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Bitmap;
};
static_assert(sizeof(EFI_IMAGE_INPUT) == 16);
static_assert(offsetof(EFI_IMAGE_INPUT, Bitmap) == 8);

typedef UINT32 EFI_HII_DRAW_FLAGS;
inline constexpr EFI_HII_DRAW_FLAGS EFI_HII_DRAW_FLAG_CLIP = 0x00000001;
// Mask of a two-bit field, not a flag to set. Compare (Flags & 0x30) with the DEFAULT, FORCE_TRANS
// or FORCE_OPAQUE value; testing it for non-zero would take 0x20, opaque, for transparent.
inline constexpr EFI_HII_DRAW_FLAGS EFI_HII_DRAW_FLAG_TRANSPARENT = 0x00000030;
// Neither force bit is set, so EFI_IMAGE_TRANSPARENT in the image's own Flags decides.
inline constexpr EFI_HII_DRAW_FLAGS EFI_HII_DRAW_FLAG_DEFAULT = 0x00000000;
inline constexpr EFI_HII_DRAW_FLAGS EFI_HII_DRAW_FLAG_FORCE_TRANS = 0x00000010;
inline constexpr EFI_HII_DRAW_FLAGS EFI_HII_DRAW_FLAG_FORCE_OPAQUE = 0x00000020;
// Same bit as EFI_HII_DIRECT_TO_SCREEN of the font calls, under a separate name because that one
// is already taken in this header.
inline constexpr EFI_HII_DRAW_FLAGS EFI_HII_DIRECT_TO_SCREEN_DRAW = 0x00000080;

struct EFI_HII_IMAGE_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_HII_NEW_IMAGE)(IN CONST EFI_HII_IMAGE_PROTOCOL* This, IN EFI_HII_HANDLE PackageList,
                                              OUT EFI_IMAGE_ID* ImageId, IN CONST EFI_IMAGE_INPUT* Image);
// Fills the caller's structure, but the pixels behind Image->Bitmap are allocated by the function
// and freed by the caller.
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_IMAGE)(IN CONST EFI_HII_IMAGE_PROTOCOL* This, IN EFI_HII_HANDLE PackageList,
                                              IN EFI_IMAGE_ID ImageId, OUT EFI_IMAGE_INPUT* Image);
typedef EFI_STATUS(EFIAPI* EFI_HII_SET_IMAGE)(IN CONST EFI_HII_IMAGE_PROTOCOL* This, IN EFI_HII_HANDLE PackageList,
                                              IN EFI_IMAGE_ID ImageId, IN CONST EFI_IMAGE_INPUT* Image);
// Follows the same Blt rule as StringToImage: a null *Blt asks for a new image, which the caller
// then owns.
typedef EFI_STATUS(EFIAPI* EFI_HII_DRAW_IMAGE)(IN CONST EFI_HII_IMAGE_PROTOCOL* This, IN EFI_HII_DRAW_FLAGS Flags,
                                               IN CONST EFI_IMAGE_INPUT* Image, IN OUT EFI_IMAGE_OUTPUT** Blt,
                                               IN UINTN BltX, IN UINTN BltY);
typedef EFI_STATUS(EFIAPI* EFI_HII_DRAW_IMAGE_ID)(IN CONST EFI_HII_IMAGE_PROTOCOL* This, IN EFI_HII_DRAW_FLAGS Flags,
                                                  IN EFI_HII_HANDLE PackageList, IN EFI_IMAGE_ID ImageId,
                                                  IN OUT EFI_IMAGE_OUTPUT** Blt, IN UINTN BltX, IN UINTN BltY);

// As with the other tables, member order is binary interface; the five pointers make up the 40
// bytes checked below.
struct EFI_HII_IMAGE_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_HII_IMAGE_PROTOCOL_GUID;

  EFI_HII_NEW_IMAGE NewImage;
  EFI_HII_GET_IMAGE GetImage;
  EFI_HII_SET_IMAGE SetImage;
  EFI_HII_DRAW_IMAGE DrawImage;
  EFI_HII_DRAW_IMAGE_ID DrawImageId;
};
static_assert(sizeof(EFI_HII_IMAGE_PROTOCOL) == 40);
