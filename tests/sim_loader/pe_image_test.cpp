// PE32+ loading: mapping, relocation, protection, the HII resource, and refusal of malformed
// files (every field checked against the file before use).
#include "sim/loader/pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "sim/loader/file_bytes.h"
#include "tests/sim_loader/pe_builder.h"

namespace sim::loader {
namespace {

using testing::BuildSection;
using testing::PeBuilder;
using testing::PeLayout;

template <class T>
void Poke(std::vector<uint8_t>& b, size_t at, T v) {
  ASSERT_LE(at + sizeof(T), b.size());
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// A driver with code, a pointer in its data that needs relocating, read-only data and the HII
// package list as a resource after another named resource.
struct SampleImage {
  PeBuilder builder;
  PeLayout layout;
  static constexpr uint32_t kPointerTarget = 0x10;  // offset in .text the data pointer names

  explicit SampleImage(bool withHii = true) {
    builder.AddSection({".text", testing::kText, std::vector<uint8_t>(0x40, 0xCC), 0});
    builder.AddSection({".data", testing::kData, std::vector<uint8_t>(0x20, 0), 0});
    builder.AddSection({".rdata", testing::kRdata, std::vector<uint8_t>(0x30, 0x5A), 0});
    builder.AddDir64(1, 0);
    if (withHii) {
      builder.AddResource(u"XYZ", std::vector<uint8_t>(24, 0x11));
      builder.AddResource(u"HII", testing::HiiPackageListBytes(0x42, {'h', 'i', 'i', 0}));
    }
    layout = builder.Layout();
    const uint32_t text = layout.rva[0], data = layout.rva[1];
    std::vector<uint8_t> code = testing::LoadQwordAndReturn(text, data);
    std::copy(code.begin(), code.end(), builder.sections[0].data.begin());
    uint64_t pointer = builder.imageBase + text + kPointerTarget;
    std::memcpy(builder.sections[1].data.data(), &pointer, 8);
  }
  std::vector<uint8_t> Bytes() const { return builder.Build(); }
};

// The protection of the page holding `address`, from /proc/self/maps ("r-xp" ...).
std::string Protection(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto a = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
  }
  return "?";
}

TEST(PeImage, MapsRelocatesProtectsAndRunsTheEntry) {
  SampleImage sample;
  std::vector<uint8_t> file = sample.Bytes();
  std::unique_ptr<PeImage> image;
  std::string why;
  ASSERT_EQ(PeImage::Load(file, image, &why), EFI_SUCCESS) << why;

  auto* base = static_cast<uint8_t*>(image->Base());
  const uint32_t text = sample.layout.rva[0], data = sample.layout.rva[1], rdata = sample.layout.rva[2];
  EXPECT_EQ(image->Size(), sample.layout.sizeOfImage);
  EXPECT_EQ(image->Subsystem(), 11);
  EXPECT_EQ(image->RelocationsApplied(), 1u);
  uint64_t pointer;
  std::memcpy(&pointer, base + data, 8);
  EXPECT_EQ(pointer, reinterpret_cast<uint64_t>(base) + text + SampleImage::kPointerTarget);
  EXPECT_EQ(base[rdata], 0x5A);
  EXPECT_EQ(base[rdata + 0x30], 0) << "bytes past the raw data are zero";

  // The entry returns the relocated pointer, read through a RIP-relative load: the code ran
  // where it was mapped and saw the relocated data.
  EXPECT_EQ(image->Entry()(nullptr, nullptr), pointer);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(image->Entry()), base + text);

  EXPECT_EQ(Protection(base), "r--p");
  EXPECT_EQ(Protection(base + text), "r-xp");
  EXPECT_EQ(Protection(base + data), "rw-p");
  EXPECT_EQ(Protection(base + rdata), "r--p");
}

TEST(PeImage, FindsTheFirstResourceNamedHii) {
  SampleImage sample;
  std::vector<uint8_t> file = sample.Bytes();
  std::unique_ptr<PeImage> image;
  ASSERT_EQ(PeImage::Load(file, image), EFI_SUCCESS);
  const EFI_HII_PACKAGE_LIST_HEADER* hii = image->HiiPackageList();
  ASSERT_NE(hii, nullptr);
  const std::vector<uint8_t> want = testing::HiiPackageListBytes(0x42, {'h', 'i', 'i', 0});
  ASSERT_EQ(hii->PackageLength, want.size());
  EXPECT_EQ(std::memcmp(hii, want.data(), want.size()), 0);
  const auto* at = reinterpret_cast<const uint8_t*>(hii);
  EXPECT_GE(at, static_cast<uint8_t*>(image->Base()));
  EXPECT_LE(at + hii->PackageLength, static_cast<uint8_t*>(image->Base()) + image->Size());
}

TEST(PeImage, ResourcesWithoutAUsablePackageListGiveNone) {
  struct Case {
    const char* name;
    std::function<void(PeBuilder&)> setup;
  };
  const Case cases[] = {
      {"no resources", [](PeBuilder&) {}},
      {"only other names", [](PeBuilder& b) { b.AddResource(u"HIIX", testing::HiiPackageListBytes(1, {})); }},
      {"lower-case name", [](PeBuilder& b) { b.AddResource(u"hii", testing::HiiPackageListBytes(1, {})); }},
      {"package length past its data",
       [](PeBuilder& b) {
         std::vector<uint8_t> list = testing::HiiPackageListBytes(1, {1, 2, 3, 4});
         list.resize(list.size() - 4);
         b.AddResource(u"HII", list);
       }},
      {"shorter than the list header", [](PeBuilder& b) { b.AddResource(u"HII", std::vector<uint8_t>(12, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleImage sample(false);
    c.setup(sample.builder);
    std::unique_ptr<PeImage> image;
    ASSERT_EQ(PeImage::Load(sample.Bytes(), image), EFI_SUCCESS);
    EXPECT_EQ(image->HiiPackageList(), nullptr);
  }
}

TEST(PeImage, MemoryTypesFollowTheSubsystem) {
  struct Case {
    uint16_t subsystem;
    bool ok;
    EFI_MEMORY_TYPE code, data;
  };
  const Case cases[] = {
      {10, true, EfiLoaderCode, EfiLoaderData},
      {11, true, EfiBootServicesCode, EfiBootServicesData},
      {12, true, EfiRuntimeServicesCode, EfiRuntimeServicesData},
      {13, false, {}, {}},
      {2, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subsystem);
    EFI_MEMORY_TYPE code = EfiMaxMemoryType, data = EfiMaxMemoryType;
    ASSERT_EQ(MemoryTypesForSubsystem(c.subsystem, code, data), c.ok);
    if (c.ok) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(data, c.data);
    }
    SampleImage sample(false);
    sample.builder.subsystem = c.subsystem;
    PeHeaders headers;
    EXPECT_EQ(ParsePeHeaders(sample.Bytes(), headers), c.ok ? EFI_SUCCESS : EFI_UNSUPPORTED);
  }
}

TEST(PeImage, MalformedFilesAreRefused) {
  SampleImage sample;
  const PeLayout l = sample.layout;
  const uint32_t reloc = l.rawOffset.back();  // .reloc is the last section
  const uint32_t opt = l.optional;
  auto section = [&](size_t i) { return l.sectionTable + 40 * static_cast<uint32_t>(i); };

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    EFI_STATUS want;
    const char* because;  // the check that must catch it
  };
  const Case cases[] = {
      {"empty file", [](auto& b) { b.clear(); }, EFI_UNSUPPORTED, "no MS-DOS header"},
      {"not MZ", [](auto& b) { b[0] = 'X'; }, EFI_UNSUPPORTED, "no MS-DOS header"},
      {"truncated MS-DOS header", [](auto& b) { b.resize(0x3E); }, EFI_LOAD_ERROR, "MS-DOS header truncated"},
      {"PE header offset past end", [](auto& b) { Poke<uint32_t>(b, 0x3C, 0x7FFFFFF0); }, EFI_LOAD_ERROR, "PE header offset past end of file"},
      {"PE header offset wraps", [](auto& b) { Poke<uint32_t>(b, 0x3C, 0xFFFFFFFE); }, EFI_LOAD_ERROR, "PE header offset past end of file"},
      {"no PE signature", [&](auto& b) { b[l.lfanew] = 'Q'; }, EFI_LOAD_ERROR, "no PE signature"},
      {"truncated COFF header", [&](auto& b) { b.resize(l.coff + 10); }, EFI_LOAD_ERROR, "COFF header truncated"},
      {"truncated optional header", [&](auto& b) { b.resize(opt + 100); }, EFI_LOAD_ERROR, "optional header truncated"},
      {"truncated section table", [&](auto& b) { b.resize(l.sectionTable + 50); }, EFI_LOAD_ERROR, "section table past end of file"},
      {"optional header size past file", [&](auto& b) { Poke<uint16_t>(b, l.coff + 16, 0xFFF0); }, EFI_LOAD_ERROR, "optional header truncated"},
      {"more data directories than fit", [&](auto& b) { Poke<uint32_t>(b, opt + 108, 100); }, EFI_LOAD_ERROR, "data directories past the optional header"},
      {"more sections than the file holds", [&](auto& b) { Poke<uint16_t>(b, l.coff + 2, 0xFFFF); }, EFI_LOAD_ERROR, "section table past end of file"},
      {"SizeOfHeaders past file", [&](auto& b) { Poke<uint32_t>(b, opt + 60, 0x7FFFFFFF); }, EFI_LOAD_ERROR, "SizeOfHeaders inconsistent with the file"},
      {"huge SizeOfImage", [&](auto& b) { Poke<uint32_t>(b, opt + 56, 0xFFFFF000); }, EFI_LOAD_ERROR, "SizeOfImage out of range"},
      {"section past SizeOfImage", [&](auto& b) { Poke<uint32_t>(b, opt + 56, l.rva.back()); }, EFI_LOAD_ERROR, "section past SizeOfImage"},
      {"section data past end of file", [&](auto& b) { Poke<uint32_t>(b, section(1) + 20, static_cast<uint32_t>(b.size() - 0x10)); },
       EFI_LOAD_ERROR, "section data past end of file"},
      {"section data offset wraps", [&](auto& b) { Poke<uint32_t>(b, section(1) + 20, 0xFFFFFF00); }, EFI_LOAD_ERROR, "section data past end of file"},
      {"file cut inside the last section", [&](auto& b) { b.resize(reloc + 4); }, EFI_LOAD_ERROR, "section data past end of file"},
      {"section over the headers", [&](auto& b) { Poke<uint32_t>(b, section(0) + 12, 0x100); }, EFI_LOAD_ERROR, "section overlaps the headers"},
      {"sections overlap", [&](auto& b) { Poke<uint32_t>(b, section(1) + 12, l.rva[0] + 0x10); }, EFI_LOAD_ERROR, "sections overlap"},
      {"entry point in data", [&](auto& b) { Poke<uint32_t>(b, opt + 16, l.rva[1]); }, EFI_LOAD_ERROR, "entry point is not in executable code"},
      {"entry point past the image", [&](auto& b) { Poke<uint32_t>(b, opt + 16, 0xFFFFFFF0); }, EFI_LOAD_ERROR, "entry point is not in executable code"},
      {"relocation block past its section", [&](auto& b) { Poke<uint32_t>(b, reloc + 4, l.relocSize + 8); }, EFI_LOAD_ERROR, "relocation block past its section"},
      {"relocation block size below its header", [&](auto& b) { Poke<uint32_t>(b, reloc + 4, 4); }, EFI_LOAD_ERROR, "relocation block size malformed"},
      {"relocation directory past its section", [&](auto& b) { Poke<uint32_t>(b, opt + 112 + 8 * 5 + 4, 0x2000); },
       EFI_LOAD_ERROR, "relocation directory past its section"},
      {"relocation of type HIGHLOW", [&](auto& b) { Poke<uint16_t>(b, reloc + 8, 0x3000); }, EFI_LOAD_ERROR, "relocation type other than DIR64"},
      {"relocation target past its section", [&](auto& b) { Poke<uint32_t>(b, reloc, 0x7FFF0000); }, EFI_LOAD_ERROR, "relocation target outside the image's sections"},
      {"32-bit machine", [&](auto& b) { Poke<uint16_t>(b, l.coff, 0x014C); }, EFI_UNSUPPORTED, "machine type is not x64"},
      {"PE32 optional header", [&](auto& b) { Poke<uint16_t>(b, opt, 0x10B); }, EFI_UNSUPPORTED, "PE32 image, not PE32+"},
      {"unknown optional header", [&](auto& b) { Poke<uint16_t>(b, opt, 0x999); }, EFI_LOAD_ERROR, "unknown optional header magic"},
  };
  const std::vector<uint8_t> good = sample.Bytes();
  {
    std::unique_ptr<PeImage> image;
    ASSERT_EQ(PeImage::Load(good, image), EFI_SUCCESS);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    c.mutate(bad);
    std::unique_ptr<PeImage> image;
    std::string why;
    EXPECT_EQ(PeImage::Load(bad, image, &why), c.want);
    EXPECT_EQ(image, nullptr);
    EXPECT_FALSE(why.empty());
    EXPECT_NE(why.find(c.because), std::string::npos) << why;
  }
}

TEST(PeImage, EveryTruncationFailsCleanlyOrLoads) {
  // Cutting the file anywhere must never read past the cut (ASan watches); only a cut inside the
  // trailing file-alignment padding can leave a loadable image.
  const std::vector<uint8_t> good = SampleImage().Bytes();
  for (size_t size = 0; size < good.size(); ++size) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(size));
    cut.shrink_to_fit();
    std::unique_ptr<PeImage> image;
    EFI_STATUS s = PeImage::Load(cut, image);
    if (s == EFI_SUCCESS) EXPECT_EQ(image->Headers().Sections.size(), 5u) << size;
    else EXPECT_TRUE(s == EFI_LOAD_ERROR || s == EFI_UNSUPPORTED) << size;
  }
}

#if defined(EFI_IMAGE_DIR)
class RealEfiImage : public ::testing::TestWithParam<const char*> {};

TEST_P(RealEfiImage, LoadsAsABootServiceDriver) {
  std::vector<uint8_t> file = ReadFileBytes(std::string(EFI_IMAGE_DIR) + "/" + GetParam());
  ASSERT_FALSE(file.empty()) << GetParam();
  std::unique_ptr<PeImage> image;
  std::string why;
  ASSERT_EQ(PeImage::Load(file, image, &why), EFI_SUCCESS) << why;
  EXPECT_EQ(image->Subsystem(), kSubsystemEfiBootServiceDriver);
  bool entryInText = false;
  for (const PeSection& s : image->Headers().Sections) {
    if (s.Name == ".text") {
      auto* text = static_cast<uint8_t*>(image->Base()) + s.VirtualAddress;
      entryInText = reinterpret_cast<uint8_t*>(image->Entry()) >= text &&
                    reinterpret_cast<uint8_t*>(image->Entry()) < text + s.Extent();
      EXPECT_EQ(Protection(text), "r-xp");
    }
  }
  EXPECT_TRUE(entryInText);
  // The mapped headers carry the address the image was loaded at.
  uint64_t mappedBase;
  const uint8_t* base = static_cast<uint8_t*>(image->Base());
  uint32_t lfanew;
  std::memcpy(&lfanew, base + 0x3C, 4);
  std::memcpy(&mappedBase, base + lfanew + 24 + 24, 8);
  EXPECT_EQ(mappedBase, reinterpret_cast<uint64_t>(base));
}

TEST_P(RealEfiImage, ExportsItsHardwareSeamAsAWritablePointerIntoTheImage) {
  std::vector<uint8_t> file = ReadFileBytes(std::string(EFI_IMAGE_DIR) + "/" + GetParam());
  std::unique_ptr<PeImage> image;
  ASSERT_EQ(PeImage::Load(file, image), EFI_SUCCESS);
  void* seam = image->FindExport("HardwareSeam", sizeof(void*), kSectionWrite);
  ASSERT_NE(seam, nullptr);
  // Relocated: the pointer names the image's own native table.
  uintptr_t table;
  std::memcpy(&table, seam, sizeof table);
  const auto base = reinterpret_cast<uintptr_t>(image->Base());
  EXPECT_GE(table, base);
  EXPECT_LT(table, base + image->Size());
  EXPECT_EQ(image->FindExport("HardwareSea", sizeof(void*)), nullptr);
  EXPECT_EQ(image->FindExport("EfiMain", 1), nullptr);
  // Larger than any section holds.
  EXPECT_EQ(image->FindExport("HardwareSeam", image->Size()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RealEfiImage, ::testing::Values("bootmgr/bootmgr.efi", "imgsec/imgsec.efi"));
#endif

}  // namespace
}  // namespace sim::loader
