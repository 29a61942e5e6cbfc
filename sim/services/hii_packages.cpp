/*
 * Builds HII package lists as byte vectors and reads the same format back. On the building side
 * string blocks become a package and packages become a list, with lengths filled in once the
 * contents are known. On the reading side SplitPackageList checks the framing and yields views,
 * which StringPackageLanguage and FindString then decode. The views point into the caller's bytes
 * and own nothing, so those bytes must outlive them. Numbers are handled byte by byte in
 * little-endian order, so no alignment is needed.
 */
#include "sim/services/hii_packages.h"

#include <cstring>

namespace sim {
namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The top byte is widened to unsigned before the shift, since shifting a value of 0x80 or more by
// 24 would not fit in an int.
uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

}  // namespace

std::vector<uint8_t> BuildStringPackageFromBlocks(const std::string& language, const std::vector<uint8_t>& blocks) {
  // Covers the fixed fields, the language and its terminator. The fields written below take 46
  // bytes, so "en-US" gives 46 + 5 + 1 = 52, which is also where the blocks start.
  const uint32_t hdrSize = static_cast<uint32_t>(EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE + language.size() + 1);
  std::vector<uint8_t> b;
  Put32(b, 0);  // header, patched below
  Put32(b, hdrSize);
  Put32(b, hdrSize);  // string information (the blocks) starts right after the header
  for (int i = 0; i < 16; ++i) Put16(b, 0);  // language window
  Put16(b, 0);                               // language name string: none
  b.insert(b.end(), language.begin(), language.end());
  b.push_back(0);
  b.insert(b.end(), blocks.begin(), blocks.end());
  // The header word holds the length of the whole package together with its type, so it can only
  // be made once the blocks are in place.
  const EFI_HII_PACKAGE_HEADER h = MakeHiiPackageHeader(static_cast<UINT32>(b.size()), EFI_HII_PACKAGE_STRINGS);
  std::memcpy(b.data(), &h, 4);
  return b;
}

// The blocks carry no identifiers: position decides, and the first string gets identifier 1. An
// empty string still takes one.
std::vector<uint8_t> BuildStringPackage(const std::string& language, const std::vector<std::u16string>& strings) {
  std::vector<uint8_t> blocks;
  for (const std::u16string& s : strings) {
    blocks.push_back(EFI_HII_SIBT_STRING_UCS2);
    // The text must not contain a zero character, as a reader would stop there and take the rest
    // for further blocks.
    for (char16_t c : s) Put16(blocks, c);
    Put16(blocks, 0);
  }
  blocks.push_back(EFI_HII_SIBT_END);
  return BuildStringPackageFromBlocks(language, blocks);
}

// The layout is a 16-byte GUID, a 4-byte total length, the packages and a 4-byte end package.
// Without packages that makes 24 bytes. The total at offset 16 includes the end package, so it is
// patched last.
std::vector<uint8_t> BuildPackageList(const EFI_GUID& guid, const std::vector<std::vector<uint8_t>>& packages) {
  std::vector<uint8_t> b(sizeof(EFI_GUID));
  std::memcpy(b.data(), &guid, sizeof(guid));
  Put32(b, 0);
  for (const auto& p : packages) b.insert(b.end(), p.begin(), p.end());
  const EFI_HII_PACKAGE_HEADER end = MakeHiiPackageHeader(4, EFI_HII_PACKAGE_END);
  Put32(b, end.LengthAndType);
  const uint32_t total = static_cast<uint32_t>(b.size());
  std::memcpy(b.data() + 16, &total, 4);
  return b;
}

std::optional<std::vector<HiiPackage>> SplitPackageList(const uint8_t* list, size_t size) {
  if (list == nullptr || size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return std::nullopt;
  const uint32_t total = Get32(list + 16);
  // The list may be shorter than the buffer, in which case the bytes after it are ignored, but it
  // may not claim more than the buffer holds.
  if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || total > size) return std::nullopt;
  std::vector<HiiPackage> out;
  size_t pos = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (pos + 4 <= total) {
    const EFI_HII_PACKAGE_HEADER h{Get32(list + pos)};
    const uint32_t length = HiiPackageLength(h);
    // A length under 4 could not cover its own header, and zero would never advance. The
    // subtraction cannot wrap, because the loop condition keeps `pos` below `total`.
    if (length < 4 || length > total - pos) return std::nullopt;
    // The end package is required for success but is not part of the result.
    if (HiiPackageType(h) == EFI_HII_PACKAGE_END) return out;
    out.push_back({HiiPackageType(h), list + pos, length});
    pos += length;
  }
  return std::nullopt;  // no end package
}

// Returns an empty string for another package type or an unusable header, so callers cannot tell
// these from each other.
std::string StringPackageLanguage(const HiiPackage& p) {
  if (p.type != EFI_HII_PACKAGE_STRINGS || p.size < EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE + 1) return {};
  const uint32_t hdrSize = Get32(p.data + 4);
  if (hdrSize > p.size || hdrSize <= EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE) return {};
  std::string lang;
  // Bounded by the header size as well as by the terminator, so a name without one does not run on
  // into the blocks.
  for (size_t i = EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE; i < hdrSize && p.data[i] != 0; ++i)
    lang.push_back(static_cast<char>(p.data[i]));
  return lang;
}

// Walks the blocks from the first, counting identifiers, because a string's number follows only
// from what precedes it. `out` is written only when the result is Found.
StringLookup FindString(const HiiPackage& p, EFI_STRING_ID id, std::u16string* out) {
  if (p.type != EFI_HII_PACKAGE_STRINGS || p.size < EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE + 1)
    return StringLookup::Malformed;
  const uint32_t infoOffset = Get32(p.data + 8);
  if (infoOffset > p.size) return StringLookup::Malformed;
  const uint8_t* b = p.data;
  const size_t end = p.size;
  size_t pos = infoOffset;
  // The identifier that the next string will receive.
  uint32_t current = 1;
  // Entry 0 is a filler so that identifiers can index the vector directly.
  std::vector<std::u16string> seen(1);  // by identifier, for duplicate blocks

  // Reads one NUL-terminated UCS-2 (or 8-bit) string at `pos`; false when it runs off the end.
  auto readUcs2 = [&](std::u16string* s) {
    s->clear();
    for (;;) {
      if (pos + 2 > end) return false;
      const char16_t c = Get16(b + pos);
      pos += 2;
      if (c == 0) return true;
      s->push_back(c);
    }
  };
  auto readScsu = [&](std::u16string* s) {
    // Each byte becomes one character with its value unchanged.
    s->clear();
    for (;;) {
      if (pos + 1 > end) return false;
      const uint8_t c = b[pos++];
      if (c == 0) return true;
      s->push_back(c);
    }
  };
  auto deliver = [&](const std::u16string& s) {
    // Identifiers passed over by skip blocks have no entry yet. If the skip leads to 7, the vector
    // grows to 8 and the gap is filled with empty strings.
    if (seen.size() <= current) seen.resize(current + 1);
    seen[current] = s;
    if (current == id) {
      *out = s;
      return true;
    }
    ++current;
    return false;
  };

  while (pos < end) {
    const uint8_t type = b[pos++];
    std::u16string s;
    switch (type) {
      case EFI_HII_SIBT_END: return StringLookup::NotFound;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
        if (pos + 1 > end) return StringLookup::Malformed;
        // Steps over the font identifier; what follows has the same form as the block without a
        // font.
        ++pos;
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_SCSU: {
        const bool ucs2 = type == EFI_HII_SIBT_STRING_UCS2 || type == EFI_HII_SIBT_STRING_UCS2_FONT;
        if (!(ucs2 ? readUcs2(&s) : readScsu(&s))) return StringLookup::Malformed;
        if (deliver(s)) return StringLookup::Found;
        break;
      }
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
        if (pos + 1 > end) return StringLookup::Malformed;
        ++pos;
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_SCSU: {
        const bool ucs2 = type == EFI_HII_SIBT_STRINGS_UCS2 || type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        if (pos + 2 > end) return StringLookup::Malformed;
        // One count precedes the strings, and each string takes the next identifier, so the wanted
        // one may lie in the middle of the block.
        const uint16_t count = Get16(b + pos);
        pos += 2;
        for (uint16_t i = 0; i < count; ++i) {
          if (!(ucs2 ? readUcs2(&s) : readScsu(&s))) return StringLookup::Malformed;
          if (deliver(s)) return StringLookup::Found;
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (pos + 2 > end) return StringLookup::Malformed;
        const uint16_t of = Get16(b + pos);
        pos += 2;
        // A duplicate may refer only to an earlier identifier. The last test covers numbers that
        // were skipped and never entered: with `current` at 10 and 3 entries, a reference to 5 is
        // malformed.
        if (of == 0 || of >= current || of >= seen.size()) return StringLookup::Malformed;
        if (deliver(seen[of])) return StringLookup::Found;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (pos + 1 > end) return StringLookup::Malformed;
        // A skip uses up identifiers without text: with `current` at 2, a skip of 3 makes the next
        // string number 5.
        current += b[pos++];
        break;
      case EFI_HII_SIBT_SKIP2:
        if (pos + 2 > end) return StringLookup::Malformed;
        current += Get16(b + pos);
        pos += 2;
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Length counts the whole block from its type byte.
        size_t length = 0, minimum = 0;
        // `pos` is already past the type byte, while the block's length is counted from it.
        const size_t start = pos - 1;
        if (type == EFI_HII_SIBT_EXT1) {
          if (pos + 2 > end) return StringLookup::Malformed;
          // A second type byte comes before the length in all three forms, hence the offset of 1.
          length = b[pos + 1];
          minimum = sizeof(EFI_HII_SIBT_EXT1_BLOCK);
        } else if (type == EFI_HII_SIBT_EXT2) {
          if (pos + 3 > end) return StringLookup::Malformed;
          length = Get16(b + pos + 1);
          minimum = sizeof(EFI_HII_SIBT_EXT2_BLOCK);
        } else {
          if (pos + 5 > end) return StringLookup::Malformed;
          length = Get32(b + pos + 1);
          minimum = sizeof(EFI_HII_SIBT_EXT4_BLOCK);
        }
        // A length below the block's own header could move the walk backwards or leave it in
        // place, so it is refused, as is one that passes the end of the package.
        if (length < minimum || length > end - start) return StringLookup::Malformed;
        pos = start + length;
        break;
      }
      default: return StringLookup::Malformed;
    }
    // For identifier 4, a skip of 5 from 3 leads to 8, and no later block can supply it. Landing
    // exactly on the identifier continues, as the next string is then the one wanted.
    if (current > id) return StringLookup::NotFound;  // skipped past it
  }
  return StringLookup::Malformed;  // no end block
}

}  // namespace sim
