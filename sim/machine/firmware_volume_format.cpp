#include "sim/machine/firmware_volume_format.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "sim/loader/byte_reader.h"

namespace sim::fv {
namespace {

using loader::ByteReader;
using loader::RangeFits;

constexpr size_t kFileHeader = sizeof(EFI_FFS_FILE_HEADER);
constexpr size_t kFileHeader2 = sizeof(EFI_FFS_FILE_HEADER2);
constexpr size_t kVolumeHeaderFixed = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
constexpr uint8_t kStateWritten = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
constexpr int kMaxEncapsulationDepth = 8;

bool Fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}
EFI_STATUS Corrupt(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return EFI_VOLUME_CORRUPTED;
}

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

template <class T>
void PutAt(Bytes& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof(T));
}

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The data alignment a file header asks for, in bytes.
uint32_t FileAlignment(uint8_t attributes) {
  static constexpr uint32_t kSmall[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  const unsigned index = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  if (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) return 131072u << index;
  return kSmall[index];
}

bool AlignmentBits(uint32_t alignment, uint8_t& bits) {
  for (unsigned i = 0; i < 8; ++i) {
    if (FileAlignment(static_cast<uint8_t>(i << 3)) >= alignment) {
      bits = static_cast<uint8_t>(i << 3);
      return true;
    }
  }
  for (unsigned i = 0; i < 8; ++i) {
    if ((131072u << i) >= alignment) {
      bits = static_cast<uint8_t>(i << 3 | FFS_ATTRIB_DATA_ALIGNMENT_2);
      return true;
    }
  }
  return false;
}

bool HasSectionStream(EFI_FV_FILETYPE type) {
  return (type >= EFI_FV_FILETYPE_FREEFORM && type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE);
}

bool KnownSectionType(EFI_SECTION_TYPE t) {
  return (t >= EFI_SECTION_COMPRESSION && t <= EFI_SECTION_DISPOSABLE) ||
         (t >= EFI_SECTION_PE32 && t <= EFI_SECTION_RAW) || t == EFI_SECTION_PEI_DEPEX || t == EFI_SECTION_MM_DEPEX;
}

Bytes Ucs2Body(std::u16string_view text) {
  Bytes b;
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

const char* OpName(uint8_t op) {
  static const char* const kNames[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};
  return op < 10 ? kNames[op] : nullptr;
}

EFI_STATUS ParseSectionsAt(std::span<const uint8_t> data, std::vector<ParsedSection>& out, std::string* why, int depth) {
  if (depth > kMaxEncapsulationDepth) return Corrupt(why, "sections nested too deeply");
  ByteReader r(data);
  uint64_t at = 0;
  while (at < data.size()) {
    at = AlignUp(at, 4);
    if (at >= data.size()) break;  // the stream may end in alignment bytes
    uint8_t size3[3], type;
    if (!r.U8(at, size3[0]) || !r.U8(at + 1, size3[1]) || !r.U8(at + 2, size3[2]) || !r.U8(at + 3, type))
      return Corrupt(why, "section header at " + Hex(at) + " cut short");
    uint64_t size = size3[0] | size3[1] << 8 | size3[2] << 16;
    uint64_t header = sizeof(EFI_COMMON_SECTION_HEADER);
    if (size == kMaxSmallSize) {
      uint32_t extended;
      if (!r.U32(at + 4, extended)) return Corrupt(why, "extended section header at " + Hex(at) + " cut short");
      size = extended;
      header = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    if (size < header) return Corrupt(why, "section at " + Hex(at) + " smaller than its header");
    if (!RangeFits(at, size, data.size()))
      return Corrupt(why, "section at " + Hex(at) + " of " + Hex(size) + " bytes runs past the file");
    if (!KnownSectionType(type)) return Corrupt(why, "section at " + Hex(at) + " has unknown type " + Hex(type));
    ParsedSection s;
    s.Type = type;
    s.Whole = data.subspan(at, size);
    s.Body = data.subspan(at + header, size - header);
    out.push_back(s);
    // Encapsulations that need no processing hold a section stream of their own.
    if (type == EFI_SECTION_COMPRESSION) {
      uint32_t length;
      uint8_t kind;
      if (!r.U32(at + header, length) || !r.U8(at + header + 4, kind))
        return Corrupt(why, "compression section at " + Hex(at) + " cut short");
      if (kind == EFI_NOT_COMPRESSED) {
        std::span<const uint8_t> inner = s.Body.subspan(5);
        if (inner.size() != length) return Corrupt(why, "uncompressed length of section at " + Hex(at) + " is wrong");
        if (EFI_STATUS st = ParseSectionsAt(inner, out, why, depth + 1); st != EFI_SUCCESS) return st;
      }
    } else if (type == EFI_SECTION_GUID_DEFINED) {
      uint16_t dataOffset, attributes;
      if (!r.U16(at + header + 16, dataOffset) || !r.U16(at + header + 18, attributes))
        return Corrupt(why, "GUID-defined section at " + Hex(at) + " cut short");
      if (dataOffset < header + 20 || dataOffset > size)
        return Corrupt(why, "GUID-defined section at " + Hex(at) + " has its data outside itself");
      if (!(attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED))
        if (EFI_STATUS st = ParseSectionsAt(s.Whole.subspan(dataOffset), out, why, depth + 1); st != EFI_SUCCESS)
          return st;
    }
    at += size;
  }
  return EFI_SUCCESS;
}

}  // namespace

uint16_t Sum16(std::span<const uint8_t> bytes) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum = static_cast<uint16_t>(sum + (bytes[i] | bytes[i + 1] << 8));
  return sum;
}

uint8_t Sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return sum;
}

std::string GuidText(const EFI_GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

bool ParseGuidText(std::string_view text, EFI_GUID& out) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  auto hex = [&](size_t at, size_t n, uint64_t& v) {
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = text[at + i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v << 4 | static_cast<uint64_t>(d);
    }
    return true;
  };
  uint64_t a, b, c, d, e;
  if (!hex(0, 8, a) || !hex(9, 4, b) || !hex(14, 4, c) || !hex(19, 4, d) || !hex(24, 12, e)) return false;
  out.Data1 = static_cast<uint32_t>(a);
  out.Data2 = static_cast<uint16_t>(b);
  out.Data3 = static_cast<uint16_t>(c);
  out.Data4[0] = static_cast<uint8_t>(d >> 8);
  out.Data4[1] = static_cast<uint8_t>(d);
  for (int i = 0; i < 6; ++i) out.Data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  return true;
}

// ---- Sections -----------------------------------------------------------------------------------

Bytes EncodeSection(EFI_SECTION_TYPE type, std::span<const uint8_t> body) {
  Bytes b;
  const uint64_t small = body.size() + sizeof(EFI_COMMON_SECTION_HEADER);
  if (small < kMaxSmallSize) {
    b = {static_cast<uint8_t>(small), static_cast<uint8_t>(small >> 8), static_cast<uint8_t>(small >> 16), type};
  } else {
    const uint32_t big = static_cast<uint32_t>(body.size() + sizeof(EFI_COMMON_SECTION_HEADER2));
    b = {0xFF, 0xFF, 0xFF, type};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(big >> (8 * i)));
  }
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes FreeformSection(const EFI_GUID& subtype, std::span<const uint8_t> body) {
  Bytes data(sizeof(EFI_GUID));
  std::memcpy(data.data(), &subtype, sizeof subtype);
  data.insert(data.end(), body.begin(), body.end());
  return EncodeSection(EFI_SECTION_FREEFORM_SUBTYPE_GUID, data);
}

Bytes UserInterfaceSection(std::u16string_view name) { return EncodeSection(EFI_SECTION_USER_INTERFACE, Ucs2Body(name)); }

Bytes VersionSection(uint16_t buildNumber, std::u16string_view text) {
  Bytes body = {static_cast<uint8_t>(buildNumber), static_cast<uint8_t>(buildNumber >> 8)};
  Bytes s = Ucs2Body(text);
  body.insert(body.end(), s.begin(), s.end());
  return EncodeSection(EFI_SECTION_VERSION, body);
}

Bytes DepexSection(std::span<const uint8_t> expression) { return EncodeSection(EFI_SECTION_DXE_DEPEX, expression); }

// ---- Dependency expressions ----------------------------------------------------------------------

bool ParseDepex(std::span<const uint8_t> bytes, Depex& out, std::string* why) {
  out = Depex{};
  if (bytes.empty()) return Fail(why, "empty dependency expression");
  if (bytes[0] == EFI_DEP_BEFORE || bytes[0] == EFI_DEP_AFTER) {
    if (bytes.size() != 1 + sizeof(EFI_GUID) + 1 || bytes.back() != EFI_DEP_END)
      return Fail(why, std::string(OpName(bytes[0])) + " must stand alone with its GUID and END");
    out.What = bytes[0] == EFI_DEP_BEFORE ? Depex::Kind::Before : Depex::Kind::After;
    std::memcpy(&out.Target, bytes.data() + 1, sizeof(EFI_GUID));
    return true;
  }
  size_t i = 0;
  if (bytes[0] == EFI_DEP_SOR) {
    out.ScheduleOnRequest = true;
    i = 1;
  }
  const size_t start = i;
  size_t depth = 0;
  while (i < bytes.size()) {
    const uint8_t op = bytes[i];
    const std::string at = " at byte " + std::to_string(i);
    ++i;
    switch (op) {
      case EFI_DEP_PUSH:
        if (bytes.size() - i < sizeof(EFI_GUID)) return Fail(why, "PUSH" + at + " without its whole GUID");
        i += sizeof(EFI_GUID);
        ++depth;
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE: ++depth; break;
      case EFI_DEP_NOT:
        if (depth < 1) return Fail(why, "NOT" + at + " with nothing to negate");
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (depth < 2) return Fail(why, std::string(OpName(op)) + at + " needs two values");
        --depth;
        break;
      case EFI_DEP_END:
        if (depth != 1) return Fail(why, "END" + at + " leaves " + std::to_string(depth) + " values, not one");
        if (i != bytes.size()) return Fail(why, "bytes after END" + at);
        out.Code.assign(bytes.begin() + static_cast<long>(start), bytes.end());
        return true;
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER: return Fail(why, std::string(OpName(op)) + at + " inside an expression");
      case EFI_DEP_SOR: return Fail(why, "SOR" + at + " not first");
      default: return Fail(why, "unknown opcode " + Hex(op) + at);
    }
  }
  return Fail(why, "no END");
}

bool CompileDepex(std::string_view text, Bytes& out, std::string* why) {
  out.clear();
  size_t at = 0;
  auto next = [&]() -> std::string_view {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == ',')) ++at;
    const size_t from = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != ',') ++at;
    return text.substr(from, at - from);
  };
  for (std::string_view word = next(); !word.empty(); word = next()) {
    int op = -1;
    for (uint8_t o = 0; o < 10; ++o)
      if (word == OpName(o)) op = o;
    if (op < 0) return Fail(why, "unknown opcode \"" + std::string(word) + "\"");
    out.push_back(static_cast<uint8_t>(op));
    if (op == EFI_DEP_PUSH || op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER) {
      EFI_GUID g;
      const std::string_view guid = next();
      if (!ParseGuidText(guid, g)) return Fail(why, "\"" + std::string(guid) + "\" is not a GUID");
      const size_t n = out.size();
      out.resize(n + sizeof g);
      std::memcpy(out.data() + n, &g, sizeof g);
    }
  }
  if (out.empty() || out.back() != EFI_DEP_END) out.push_back(EFI_DEP_END);
  Depex check;
  return ParseDepex(out, check, why);
}

std::string DepexText(std::span<const uint8_t> bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t op = bytes[i++];
    if (!text.empty()) text += ' ';
    const char* name = OpName(op);
    if (!name) return text + "?" + Hex(op);
    text += name;
    if (op == EFI_DEP_PUSH || op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER) {
      if (bytes.size() - i < sizeof(EFI_GUID)) return text + " ?";
      EFI_GUID g;
      std::memcpy(&g, bytes.data() + i, sizeof g);
      i += sizeof g;
      text += " " + GuidText(g);
    }
  }
  return text;
}

// ---- Files ----------------------------------------------------------------------------------------

Bytes EncodeFile(const FileSpec& spec) {
  Bytes data;
  if (spec.Sections.empty()) data = spec.Raw;
  for (const Bytes& s : spec.Sections) {
    data.resize(AlignUp(data.size(), 4), 0);
    data.insert(data.end(), s.begin(), s.end());
  }
  uint8_t attributes = 0;
  AlignmentBits(spec.Alignment, attributes);
  if (spec.DataChecksum) attributes |= FFS_ATTRIB_CHECKSUM;
  if (spec.Fixed) attributes |= FFS_ATTRIB_FIXED;
  const bool large = data.size() + kFileHeader > kMaxSmallSize;
  const size_t header = large ? kFileHeader2 : kFileHeader;
  if (large) attributes |= FFS_ATTRIB_LARGE_FILE;
  Bytes b(header, 0);
  PutAt(b, 0, spec.Name);
  b[18] = spec.Type;
  b[19] = attributes;
  const uint64_t size = header + data.size();
  if (large) {
    PutAt<uint64_t>(b, 24, size);
  } else {
    b[20] = static_cast<uint8_t>(size);
    b[21] = static_cast<uint8_t>(size >> 8);
    b[22] = static_cast<uint8_t>(size >> 16);
  }
  // The header checksum is taken with the state and the file checksum at zero.
  b[16] = static_cast<uint8_t>(-Sum8(b));
  b[17] = spec.DataChecksum ? static_cast<uint8_t>(-Sum8(data)) : FFS_FIXED_CHECKSUM;
  b[23] = kStateWritten;
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

namespace {

Bytes PadFile(uint64_t size, bool erasePolarity, std::span<const uint8_t> contents = {}) {
  FileSpec pad;
  pad.Name = kPadFileName;
  pad.Type = EFI_FV_FILETYPE_FFS_PAD;
  pad.DataChecksum = false;
  pad.Raw.assign(size - kFileHeader, erasePolarity ? 0xFF : 0x00);
  std::copy(contents.begin(), contents.end(), pad.Raw.begin());
  return EncodeFile(pad);
}

}  // namespace

bool EncodeVolume(const VolumeSpec& spec, Bytes& out, std::string* why) {
  if (spec.BlockSize < 8 || (spec.BlockSize & (spec.BlockSize - 1)))
    return Fail(why, "block size " + std::to_string(spec.BlockSize) + " is not a power of two of 8 or more");
  const uint8_t erased = spec.ErasePolarity ? 0xFF : 0x00;
  const uint16_t headerLength = kVolumeHeaderFixed + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  Bytes b(headerLength, 0);
  uint32_t maxAlignment = 8;
  bool large = false;
  auto place = [&](const Bytes& file) {
    // State bits are flash writes: with erase polarity 1 a written bit reads as 0.
    const size_t at = b.size();
    b.insert(b.end(), file.begin(), file.end());
    if (spec.ErasePolarity) b[at + 23] = static_cast<uint8_t>(~b[at + 23]);
    b.resize(AlignUp(b.size(), 8), erased);
  };
  uint16_t extOffset = 0;
  if (spec.Name) {
    Bytes ext(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), 0);
    PutAt(ext, 0, *spec.Name);
    PutAt<uint32_t>(ext, 16, static_cast<uint32_t>(ext.size()));
    extOffset = static_cast<uint16_t>(b.size() + kFileHeader);
    place(PadFile(kFileHeader + ext.size(), spec.ErasePolarity, ext));
  }
  std::set<std::vector<uint8_t>> names;
  for (const Bytes& file : spec.Files) {
    if (file.size() < kFileHeader) return Fail(why, "a file image shorter than its header");
    const uint8_t attributes = file[19];
    const size_t header = attributes & FFS_ATTRIB_LARGE_FILE ? kFileHeader2 : kFileHeader;
    uint64_t size = file[20] | file[21] << 8 | file[22] << 16;
    if (header == kFileHeader2) {
      if (file.size() < kFileHeader2) return Fail(why, "a large file image shorter than its header");
      std::memcpy(&size, file.data() + 24, 8);
      large = true;
    }
    if (size != file.size()) return Fail(why, "a file image whose header states " + Hex(size) + " bytes, not " + Hex(file.size()));
    if (!names.insert(Bytes(file.begin(), file.begin() + 16)).second) return Fail(why, "two files of one name");
    const uint32_t alignment = std::max<uint32_t>(8, FileAlignment(attributes));
    maxAlignment = std::max(maxAlignment, alignment);
    // The file's data must start on its alignment; a gap too small for a pad file moves the
    // file on by another alignment step.
    uint64_t start = b.size();
    while ((start + header) % alignment) start += 8;
    if (start != b.size()) {
      while (start - b.size() < kFileHeader) start += alignment;
      place(PadFile(start - b.size(), spec.ErasePolarity));
    }
    place(file);
  }
  uint64_t length = AlignUp(std::max<uint64_t>(b.size(), spec.MinimumSize), spec.BlockSize);
  b.resize(length, erased);
  std::memset(b.data(), 0, 16);
  PutAt(b, 16, large ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID);
  PutAt<uint64_t>(b, 32, length);
  PutAt<uint32_t>(b, 40, EFI_FVH_SIGNATURE);
  unsigned log2 = 0;
  while ((1u << log2) < maxAlignment) ++log2;
  EFI_FVB_ATTRIBUTES_2 attributes = 0xFEFF & ~EFI_FVB2_ERASE_POLARITY;
  if (spec.ErasePolarity) attributes |= EFI_FVB2_ERASE_POLARITY;
  attributes |= static_cast<uint32_t>(log2) << 16;
  PutAt<uint32_t>(b, 44, attributes);
  PutAt<uint16_t>(b, 48, headerLength);
  PutAt<uint16_t>(b, 50, 0);
  PutAt<uint16_t>(b, 52, extOffset);
  b[54] = 0;
  b[55] = EFI_FVH_REVISION;
  PutAt<uint32_t>(b, 56, static_cast<uint32_t>(length / spec.BlockSize));
  PutAt<uint32_t>(b, 60, spec.BlockSize);
  PutAt<uint32_t>(b, 64, 0);
  PutAt<uint32_t>(b, 68, 0);
  PutAt<uint16_t>(b, 50, static_cast<uint16_t>(-Sum16(std::span(b).first(headerLength))));
  out = std::move(b);
  return true;
}

// ---- Reading ---------------------------------------------------------------------------------------

EFI_STATUS ParseSections(std::span<const uint8_t> data, std::vector<ParsedSection>& out, std::string* why) {
  out.clear();
  return ParseSectionsAt(data, out, why, 0);
}

EFI_STATUS ParseVolume(std::span<const uint8_t> bytes, ParsedVolume& out, std::string* why) {
  out = ParsedVolume{};
  ByteReader r(bytes);
  uint32_t signature = 0;
  uint64_t length = 0;
  uint16_t headerLength = 0, extOffset = 0;
  uint8_t revision = 0;
  if (!r.U32(40, signature) || !r.U64(32, length) || !r.U32(44, out.Attributes) || !r.U16(48, headerLength) ||
      !r.U16(52, extOffset) || !r.U8(55, revision))
    return Corrupt(why, "shorter than a volume header");
  if (signature != EFI_FVH_SIGNATURE) return Corrupt(why, "no _FVH signature");
  if (revision != EFI_FVH_REVISION) return Corrupt(why, "header revision " + std::to_string(revision));
  if (length > bytes.size()) return Corrupt(why, "volume length " + Hex(length) + " runs past its " + Hex(bytes.size()) + " bytes");
  if (headerLength < kVolumeHeaderFixed + sizeof(EFI_FV_BLOCK_MAP_ENTRY) || headerLength % 8 || headerLength > length)
    return Corrupt(why, "header length " + Hex(headerLength));
  std::span<const uint8_t> volume = bytes.first(length);
  if (Sum16(volume.first(headerLength)) != 0) return Corrupt(why, "header checksum does not sum to zero");
  uint64_t mapped = 0;
  for (uint64_t at = kVolumeHeaderFixed;; at += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY e;
    if (at + sizeof e > headerLength || !r.U32(at, e.NumBlocks) || !r.U32(at + 4, e.Length))
      return Corrupt(why, "block map without its terminating entry");
    if (e.NumBlocks == 0 && e.Length == 0) break;
    if (e.NumBlocks == 0 || e.Length == 0) return Corrupt(why, "block map entry with a zero count or length");
    mapped += static_cast<uint64_t>(e.NumBlocks) * e.Length;
    out.BlockMap.push_back(e);
  }
  if (mapped != length) return Corrupt(why, "block map covers " + Hex(mapped) + " bytes of a " + Hex(length) + "-byte volume");
  std::memcpy(&out.FileSystem, volume.data() + 16, sizeof(EFI_GUID));
  const bool ffs3 = out.FileSystem == EFI_FIRMWARE_FILE_SYSTEM3_GUID;
  if (!ffs3 && !(out.FileSystem == EFI_FIRMWARE_FILE_SYSTEM2_GUID)) {
    if (why) *why = "file system " + GuidText(out.FileSystem) + " is not FFS2 or FFS3";
    return EFI_UNSUPPORTED;
  }
  out.Length = length;
  out.HeaderLength = headerLength;
  out.ErasePolarity = out.Attributes & EFI_FVB2_ERASE_POLARITY;
  const uint8_t erased = out.ErasePolarity ? 0xFF : 0x00;
  if (extOffset) {
    uint32_t extSize = 0;
    if (extOffset < headerLength || !RangeFits(extOffset, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), length) ||
        !r.U32(extOffset + 16u, extSize) || extSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) ||
        !RangeFits(extOffset, extSize, length))
      return Corrupt(why, "extended header at " + Hex(extOffset) + " outside the volume");
    EFI_GUID name;
    std::memcpy(&name, volume.data() + extOffset, sizeof name);
    out.Name = name;
  }

  ByteReader v(volume);
  std::set<std::vector<uint8_t>> names;
  for (uint64_t at = headerLength; at < length; at = AlignUp(at, 8)) {
    if (length - at < kFileHeader) {
      for (uint64_t i = at; i < length; ++i)
        if (volume[i] != erased) return Corrupt(why, "bytes after the last file at " + Hex(at) + " are not erased");
      break;
    }
    std::span<const uint8_t> head = volume.subspan(at, kFileHeader);
    bool blank = true;
    for (uint8_t c : head) blank = blank && c == erased;
    if (blank) {
      // Free space runs to the end of the volume.
      for (uint64_t i = at; i < length; ++i)
        if (volume[i] != erased) return Corrupt(why, "free space at " + Hex(at) + " holds written bytes at " + Hex(i));
      break;
    }
    ParsedFile f;
    f.Offset = at;
    std::memcpy(&f.Name, head.data(), sizeof(EFI_GUID));
    f.Type = head[18];
    f.Attributes = head[19];
    f.State = out.ErasePolarity ? static_cast<uint8_t>(~head[23]) : head[23];
    const std::string where = "file " + GuidText(f.Name) + " at " + Hex(at);
    if (!(f.State & EFI_FILE_HEADER_VALID) || (f.State & EFI_FILE_HEADER_INVALID))
      return Corrupt(why, where + " has no valid header (state " + Hex(head[23]) + ")");
    uint64_t size = head[20] | head[21] << 8 | head[22] << 16;
    size_t header = kFileHeader;
    if (f.Attributes & FFS_ATTRIB_LARGE_FILE) {
      if (!ffs3) return Corrupt(why, where + " is a large file in an FFS2 volume");
      if (!v.U64(at + 24, size)) return Corrupt(why, where + " cut short");
      header = kFileHeader2;
    }
    if (size < header) return Corrupt(why, where + " is smaller than its header");
    if (!RangeFits(at, size, length))
      return Corrupt(why, where + " of " + Hex(size) + " bytes runs past the end of the volume");
    f.Whole = volume.subspan(at, size);
    f.Data = f.Whole.subspan(header);
    Bytes h(f.Whole.begin(), f.Whole.begin() + static_cast<long>(header));
    h[17] = 0;
    h[23] = 0;
    if (Sum8(h) != 0) return Corrupt(why, where + " fails its header checksum");
    at += size;
    // Deleted files and files whose data was never completed are skipped.
    if ((f.State & EFI_FILE_DELETED) || !(f.State & EFI_FILE_DATA_VALID)) continue;
    const uint8_t fileSum = f.Whole[17];
    if (f.Attributes & FFS_ATTRIB_CHECKSUM) {
      if (static_cast<uint8_t>(Sum8(f.Data) + fileSum) != 0) return Corrupt(why, where + " fails its data checksum");
    } else if (fileSum != FFS_FIXED_CHECKSUM) {
      return Corrupt(why, where + " has file checksum " + Hex(fileSum) + " without the checksum attribute");
    }
    f.Alignment = FileAlignment(f.Attributes);
    if ((f.Offset + header) % f.Alignment) return Corrupt(why, where + " has its data off its " + Hex(f.Alignment) + " alignment");
    if (f.Type == EFI_FV_FILETYPE_FFS_PAD) continue;
    if (!names.insert(Bytes(head.begin(), head.begin() + 16)).second) return Corrupt(why, where + " repeats a file name");
    f.HasSections = HasSectionStream(f.Type);
    if (f.HasSections) {
      std::string inner;
      if (ParseSectionsAt(f.Data, f.Sections, &inner, 0) != EFI_SUCCESS) return Corrupt(why, where + ": " + inner);
    }
    out.Files.push_back(std::move(f));
  }
  return EFI_SUCCESS;
}

}  // namespace sim::fv
