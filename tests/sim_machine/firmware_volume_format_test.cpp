// The firmware volume and file formats: volumes laid out and read back (alignment and pad
// files, erase polarity, FFS3 for a large file, the name in the extended header), every kind
// of damage refused, a volume cut at every length, and dependency expressions checked,
// compiled, listed and evaluated.
#include "sim/machine/firmware_volume_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace sim::fv {
namespace {

const EFI_GUID kVolume = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
const EFI_GUID kFileA = {0xA0000001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
const EFI_GUID kFileB = {0xB0000002, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
const EFI_GUID kFileC = {0xC0000003, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
const EFI_GUID kProtocolX = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID kProtocolY = {0x87654321, 0xCBA9, 0x0FED, {8, 7, 6, 5, 4, 3, 2, 1}};

Bytes DriverFile(const EFI_GUID& name, uint32_t alignment, size_t imageSize) {
  FileSpec f;
  f.Name = name;
  f.Type = EFI_FV_FILETYPE_DRIVER;
  f.Alignment = alignment;
  Bytes image(imageSize, 0x5A);
  image[0] = 'M';
  image[1] = 'Z';
  const Bytes depex = {EFI_DEP_TRUE, EFI_DEP_END};
  f.Sections = {EncodeSection(EFI_SECTION_PE32, image), DepexSection(depex), UserInterfaceSection(u"drv"),
                VersionSection(7, u"1.0")};
  return EncodeFile(f);
}

// A small volume of three files: one plain, one 4 KiB-aligned (needing a pad file), one raw.
Bytes SmallVolume(bool erasePolarity = true) {
  VolumeSpec v;
  v.Name = kVolume;
  v.ErasePolarity = erasePolarity;
  FileSpec raw;
  raw.Name = kFileC;
  raw.Type = EFI_FV_FILETYPE_RAW;
  raw.Raw = {1, 2, 3, 4, 5};
  v.Files = {DriverFile(kFileA, 16, 100), DriverFile(kFileB, 4096, 33), EncodeFile(raw)};
  Bytes out;
  std::string why;
  EXPECT_TRUE(EncodeVolume(v, out, &why)) << why;
  return out;
}

void FixHeaderChecksum(Bytes& v) {
  v[50] = v[51] = 0;
  uint16_t headerLength;
  std::memcpy(&headerLength, v.data() + 48, 2);
  const uint16_t sum = static_cast<uint16_t>(-Sum16(std::span(v).first(headerLength)));
  std::memcpy(v.data() + 50, &sum, 2);
}

// Sets the file header checksum of the file at `at` right again after a change to it.
void FixFileHeaderChecksum(Bytes& v, size_t at) {
  Bytes h(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at) + 24);
  h[16] = h[17] = h[23] = 0;
  v[at + 16] = static_cast<uint8_t>(-Sum8(h));
}

size_t OffsetOf(const Bytes& volume, const EFI_GUID& name) {
  ParsedVolume p;
  EXPECT_EQ(ParseVolume(volume, p, nullptr), EFI_SUCCESS);
  for (const ParsedFile& f : p.Files)
    if (f.Name == name) return f.Offset;
  ADD_FAILURE() << "no such file";
  return 0;
}

TEST(FirmwareVolumeFormat, AVolumeReadsBackWithItsFilesAlignedAndItsName) {
  for (bool polarity : {true, false}) {
    SCOPED_TRACE(polarity ? "erase polarity 1" : "erase polarity 0");
    const Bytes bytes = SmallVolume(polarity);
    ParsedVolume v;
    std::string why;
    ASSERT_EQ(ParseVolume(bytes, v, &why), EFI_SUCCESS) << why;
    EXPECT_EQ(v.Length, bytes.size());
    EXPECT_EQ(v.Length % 0x1000, 0u);
    EXPECT_EQ(v.FileSystem, EFI_FIRMWARE_FILE_SYSTEM2_GUID);
    ASSERT_TRUE(v.Name.has_value());
    EXPECT_EQ(*v.Name, kVolume);
    EXPECT_EQ(v.ErasePolarity, polarity);
    ASSERT_EQ(v.Files.size(), 3u);
    EXPECT_EQ(v.Files[0].Name, kFileA);
    EXPECT_EQ(v.Files[1].Name, kFileB);
    EXPECT_EQ(v.Files[2].Name, kFileC);
    // The 4 KiB file's data starts on a 4 KiB boundary: a pad file fills the gap before it.
    EXPECT_EQ((v.Files[1].Offset + 24) % 4096, 0u);
    EXPECT_EQ((v.Files[0].Offset + 24) % 16, 0u);
    // State bits as flash writes leave them: construction, header valid, data valid set.
    EXPECT_EQ(bytes[v.Files[0].Offset + 23], polarity ? 0xF8 : 0x07);
    EXPECT_EQ(v.Files[2].Data.size(), 5u);
    EXPECT_FALSE(v.Files[2].HasSections);
    const std::vector<ParsedSection>& s = v.Files[0].Sections;
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].Type, EFI_SECTION_PE32);
    EXPECT_EQ(s[0].Body.size(), 100u);
    EXPECT_EQ(s[1].Type, EFI_SECTION_DXE_DEPEX);
    EXPECT_EQ(s[2].Type, EFI_SECTION_USER_INTERFACE);
    EXPECT_EQ(s[3].Type, EFI_SECTION_VERSION);
    // Free space is erased to the end.
    EXPECT_EQ(bytes.back(), polarity ? 0xFF : 0x00);
  }
}

TEST(FirmwareVolumeFormat, AFileLargerThan16MiBTakesTheExtendedHeaderAndFfs3) {
  VolumeSpec spec;
  spec.Files = {DriverFile(kFileA, 16, 0x1000010)};
  Bytes bytes;
  ASSERT_TRUE(EncodeVolume(spec, bytes, nullptr));
  ParsedVolume v;
  std::string why;
  ASSERT_EQ(ParseVolume(bytes, v, &why), EFI_SUCCESS) << why;
  EXPECT_EQ(v.FileSystem, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  EXPECT_FALSE(v.Name.has_value());
  ASSERT_EQ(v.Files.size(), 1u);
  EXPECT_TRUE(v.Files[0].Attributes & FFS_ATTRIB_LARGE_FILE);
  EXPECT_EQ(v.Files[0].Whole.size() - v.Files[0].Data.size(), sizeof(EFI_FFS_FILE_HEADER2));
  EXPECT_EQ(v.Files[0].Sections[0].Body.size(), 0x1000010u);
  // The same file in a volume that claims FFS2 is refused.
  std::memcpy(bytes.data() + 16, &EFI_FIRMWARE_FILE_SYSTEM2_GUID, sizeof(EFI_GUID));
  FixHeaderChecksum(bytes);
  EXPECT_EQ(ParseVolume(bytes, v, &why), EFI_VOLUME_CORRUPTED);
}

TEST(FirmwareVolumeFormat, DeletedAndUnfinishedFilesAreSkipped) {
  for (uint8_t state : {uint8_t(0x07 | EFI_FILE_DELETED), uint8_t(0x03)}) {
    SCOPED_TRACE(int(state));
    Bytes bytes = SmallVolume();
    const size_t at = OffsetOf(bytes, kFileA);
    bytes[at + 23] = static_cast<uint8_t>(~state);
    ParsedVolume v;
    ASSERT_EQ(ParseVolume(bytes, v, nullptr), EFI_SUCCESS);
    ASSERT_EQ(v.Files.size(), 2u);
    EXPECT_EQ(v.Files[0].Name, kFileB);
  }
}

TEST(FirmwareVolumeFormat, EveryKindOfDamageIsRefused) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    EFI_STATUS want;
  };
  const Case cases[] = {
      {"signature", [](Bytes& v) { v[40] = 'X'; }, EFI_VOLUME_CORRUPTED},
      {"header checksum", [](Bytes& v) { v[50] ^= 1; }, EFI_VOLUME_CORRUPTED},
      {"revision", [](Bytes& v) { v[55] = 1; FixHeaderChecksum(v); }, EFI_VOLUME_CORRUPTED},
      {"length past the bytes",
       [](Bytes& v) {
         const uint64_t len = v.size() + 0x1000;
         std::memcpy(v.data() + 32, &len, 8);
         const uint32_t blocks = static_cast<uint32_t>(len / 0x1000);
         std::memcpy(v.data() + 56, &blocks, 4);
         FixHeaderChecksum(v);
       },
       EFI_VOLUME_CORRUPTED},
      {"block map short of the length",
       [](Bytes& v) {
         uint32_t blocks;
         std::memcpy(&blocks, v.data() + 56, 4);
         --blocks;
         std::memcpy(v.data() + 56, &blocks, 4);
         FixHeaderChecksum(v);
       },
       EFI_VOLUME_CORRUPTED},
      {"header length past the volume",
       [](Bytes& v) {
         const uint16_t h = 0xFFF8;
         std::memcpy(v.data() + 48, &h, 2);
       },
       EFI_VOLUME_CORRUPTED},
      {"extended header outside the volume",
       [](Bytes& v) {
         const uint16_t at = static_cast<uint16_t>(v.size() - 8);
         std::memcpy(v.data() + 52, &at, 2);
         FixHeaderChecksum(v);
       },
       EFI_VOLUME_CORRUPTED},
      {"another file system",
       [](Bytes& v) {
         v[16] ^= 0xFF;
         FixHeaderChecksum(v);
       },
       EFI_UNSUPPORTED},
      {"file header checksum", [](Bytes& v) { v[OffsetOf(v, kFileA) + 16] ^= 1; }, EFI_VOLUME_CORRUPTED},
      {"file data checksum", [](Bytes& v) { v[OffsetOf(v, kFileA) + 24 + 50] ^= 1; }, EFI_VOLUME_CORRUPTED},
      {"file running past the volume",
       [](Bytes& v) {
         const size_t at = OffsetOf(v, kFileC);
         v[at + 22] = 0x7F;
         FixFileHeaderChecksum(v, at);
       },
       EFI_VOLUME_CORRUPTED},
      {"file smaller than its header",
       [](Bytes& v) {
         const size_t at = OffsetOf(v, kFileC);
         v[at + 20] = 8;
         v[at + 21] = v[at + 22] = 0;
         FixFileHeaderChecksum(v, at);
       },
       EFI_VOLUME_CORRUPTED},
      {"header never made valid", [](Bytes& v) { v[OffsetOf(v, kFileA) + 23] = 0xFE; }, EFI_VOLUME_CORRUPTED},
      {"header marked invalid", [](Bytes& v) { v[OffsetOf(v, kFileA) + 23] = 0xD8; }, EFI_VOLUME_CORRUPTED},
      {"unknown section type",
       [](Bytes& v) {
         const size_t at = OffsetOf(v, kFileA);
         v[at + 24 + 3] = 0x7E;  // the first section's type
         v[at + 17] = static_cast<uint8_t>(v[at + 17] - (0x7E - EFI_SECTION_PE32));
       },
       EFI_VOLUME_CORRUPTED},
      {"section running past its file",
       [](Bytes& v) {
         const size_t at = OffsetOf(v, kFileA);
         v[at + 24 + 1] = 0x10;  // the first section's size, middle byte
         v[at + 17] = static_cast<uint8_t>(v[at + 17] - 0x10);
       },
       EFI_VOLUME_CORRUPTED},
      {"written bytes in the free space", [](Bytes& v) { v[v.size() - 3] = 0x12; }, EFI_VOLUME_CORRUPTED},
      {"two files of one name",
       [](Bytes& v) {
         const size_t at = OffsetOf(v, kFileB);
         std::memcpy(v.data() + at, &kFileA, sizeof(EFI_GUID));
         FixFileHeaderChecksum(v, at);
       },
       EFI_VOLUME_CORRUPTED},
      {"data off its alignment",
       [](Bytes& v) {
         const size_t at = OffsetOf(v, kFileA);
         v[at + 19] = static_cast<uint8_t>((v[at + 19] & ~FFS_ATTRIB_DATA_ALIGNMENT) | (5 << 3));
         FixFileHeaderChecksum(v, at);
       },
       EFI_VOLUME_CORRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = SmallVolume();
    c.damage(bytes);
    ParsedVolume v;
    std::string why;
    EXPECT_EQ(ParseVolume(bytes, v, &why), c.want);
    EXPECT_FALSE(why.empty());
  }
}

TEST(FirmwareVolumeFormat, AVolumeCutAtAnyLengthIsRefused) {
  const Bytes whole = SmallVolume();
  for (size_t n = 0; n < whole.size(); n += (n < 0x200 ? 1 : 61)) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    ParsedVolume v;
    EXPECT_EQ(ParseVolume(cut, v, nullptr), EFI_VOLUME_CORRUPTED) << n;
  }
}

TEST(FirmwareVolumeFormat, EncapsulationsThatNeedNoProcessingAreLookedInto) {
  const Bytes ui = UserInterfaceSection(u"inner");
  Bytes compressed = {0, 0, 0, 0, EFI_NOT_COMPRESSED};
  const uint32_t length = static_cast<uint32_t>(ui.size());
  std::memcpy(compressed.data(), &length, 4);
  compressed.insert(compressed.end(), ui.begin(), ui.end());
  FileSpec f;
  f.Name = kFileA;
  f.Sections = {EncodeSection(EFI_SECTION_COMPRESSION, compressed)};
  VolumeSpec spec;
  spec.Files = {EncodeFile(f)};
  Bytes bytes;
  ASSERT_TRUE(EncodeVolume(spec, bytes, nullptr));
  ParsedVolume v;
  ASSERT_EQ(ParseVolume(bytes, v, nullptr), EFI_SUCCESS);
  ASSERT_EQ(v.Files[0].Sections.size(), 2u);
  EXPECT_EQ(v.Files[0].Sections[1].Type, EFI_SECTION_USER_INTERFACE);
}

Bytes GuidBytes(const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  return Bytes(p, p + sizeof g);
}
Bytes Push(const EFI_GUID& g) {
  Bytes b = {EFI_DEP_PUSH};
  const Bytes guid = GuidBytes(g);
  b.insert(b.end(), guid.begin(), guid.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DependencyExpression, ExpressionsAreCheckedAndEvaluated) {
  auto present = [](const EFI_GUID& g) { return g == kProtocolX; };
  const Bytes end = {EFI_DEP_END};
  struct Case {
    const char* what;
    Bytes code;
    bool valid;
    bool value;
  };
  const Case cases[] = {
      {"TRUE", {EFI_DEP_TRUE, EFI_DEP_END}, true, true},
      {"FALSE", {EFI_DEP_FALSE, EFI_DEP_END}, true, false},
      {"PUSH present", Cat({Push(kProtocolX), end}), true, true},
      {"PUSH absent", Cat({Push(kProtocolY), end}), true, false},
      {"AND", Cat({Push(kProtocolX), Push(kProtocolY), {EFI_DEP_AND}, end}), true, false},
      {"OR", Cat({Push(kProtocolX), Push(kProtocolY), {EFI_DEP_OR}, end}), true, true},
      {"NOT", Cat({Push(kProtocolY), {EFI_DEP_NOT}, end}), true, true},
      {"SOR then an expression", Cat({{EFI_DEP_SOR}, Push(kProtocolX), end}), true, true},
      {"empty", {}, false, false},
      {"no END", Cat({Push(kProtocolX)}), false, false},
      {"PUSH cut short", Bytes{EFI_DEP_PUSH, 1, 2, 3}, false, false},
      {"AND with one value", Cat({Push(kProtocolX), {EFI_DEP_AND}, end}), false, false},
      {"NOT of nothing", {EFI_DEP_NOT, EFI_DEP_END}, false, false},
      {"two values at END", Cat({Push(kProtocolX), Push(kProtocolY), end}), false, false},
      {"END alone", {EFI_DEP_END}, false, false},
      {"bytes after END", {EFI_DEP_TRUE, EFI_DEP_END, EFI_DEP_TRUE}, false, false},
      {"SOR not first", {EFI_DEP_TRUE, EFI_DEP_SOR, EFI_DEP_END}, false, false},
      {"BEFORE inside an expression", Cat({{EFI_DEP_TRUE}, {EFI_DEP_BEFORE}, Push(kProtocolX)}), false, false},
      {"unknown opcode", {EFI_DEP_TRUE, 0x42, EFI_DEP_END}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Depex d;
    std::string why;
    ASSERT_EQ(ParseDepex(c.code, d, &why), c.valid) << why;
    if (!c.valid) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(EvaluateDepex(d, present), c.value);
  }
  // BEFORE and AFTER stand alone with their file.
  Bytes before = Cat({{EFI_DEP_BEFORE}, GuidBytes(kFileB), end});
  Depex d;
  ASSERT_TRUE(ParseDepex(before, d, nullptr));
  EXPECT_EQ(d.What, Depex::Kind::Before);
  EXPECT_EQ(d.Target, kFileB);
  before.insert(before.end() - 1, EFI_DEP_TRUE);
  EXPECT_FALSE(ParseDepex(before, d, nullptr));
}

TEST(DependencyExpression, TheTextFormCompilesAndListsBack) {
  const std::string text = "SOR PUSH 12345678-9ABC-DEF0-0102-030405060708 NOT PUSH 87654321-CBA9-0FED-0807-060504030201 OR END";
  Bytes code;
  std::string why;
  ASSERT_TRUE(CompileDepex(text, code, &why)) << why;
  EXPECT_EQ(DepexText(code), text);
  EXPECT_EQ(code, Cat({{EFI_DEP_SOR}, Push(kProtocolX), {EFI_DEP_NOT}, Push(kProtocolY), {EFI_DEP_OR, EFI_DEP_END}}));
  ASSERT_TRUE(CompileDepex("TRUE", code, &why));
  EXPECT_EQ(code, (Bytes{EFI_DEP_TRUE, EFI_DEP_END}));
  for (const char* bad : {"PUSH", "PUSH not-a-guid", "FOO", "AND", "TRUE TRUE"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CompileDepex(bad, code, &why));
  }
}

}  // namespace
}  // namespace sim::fv
