// Builds small PE32+ images in memory for the loader tests: sections with given bytes, DIR64
// fixups (turned into a .reloc section), named resources (a .rsrc section with the type name,
// one name and one language level, as resource compilers lay them out), and the header fields a
// test may want to bend. Offsets of the headers are exposed so a test can corrupt one field of a
// well-formed image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::loader::testing {

struct BuildSection {
  std::string name;
  uint32_t characteristics = 0;
  std::vector<uint8_t> data;
  uint32_t virtualSize = 0;  // 0: the data's size
};

struct BuildResource {
  std::u16string typeName;
  std::vector<uint8_t> data;
};

inline constexpr uint32_t kText = 0x60000020;   // code, execute, read
inline constexpr uint32_t kData = 0xC0000040;   // initialised data, read, write
inline constexpr uint32_t kRdata = 0x40000040;  // initialised data, read

struct PeLayout {
  uint32_t lfanew = 0;
  uint32_t coff = 0;
  uint32_t optional = 0;
  uint32_t sectionTable = 0;
  uint32_t sizeOfHeaders = 0;
  std::vector<uint32_t> rva;       // per section, the user's first, then .reloc and .rsrc
  std::vector<uint32_t> rawOffset;
  uint32_t relocRva = 0, relocSize = 0;
  uint32_t rsrcRva = 0, rsrcSize = 0;
  uint32_t sizeOfImage = 0;
};

class PeBuilder {
 public:
  uint16_t machine = 0x8664;
  uint16_t magic = 0x20B;
  uint16_t subsystem = 11;
  uint64_t imageBase = 0x180000000ull;
  uint32_t sectionAlignment = 0x1000;
  uint32_t fileAlignment = 0x200;
  // Entry point as (section index, offset within it).
  size_t entrySection = 0;
  uint32_t entryOffset = 0;

  size_t AddSection(BuildSection s) {
    sections.push_back(std::move(s));
    return sections.size() - 1;
  }
  // A DIR64 fixup of the 8 bytes at (section, offset).
  void AddDir64(size_t section, uint32_t offset) { fixups.push_back({section, offset}); }
  void AddResource(std::u16string typeName, std::vector<uint8_t> data) {
    resources.push_back({std::move(typeName), std::move(data)});
  }

  // Where everything lands; the same for Build().
  PeLayout Layout() const;
  std::vector<uint8_t> Build() const;

  std::vector<BuildSection> sections;
  struct Fixup {
    size_t section;
    uint32_t offset;
  };
  std::vector<Fixup> fixups;
  std::vector<BuildResource> resources;

 private:
  std::vector<uint8_t> RelocBytes(const PeLayout& layout) const;
  std::vector<uint8_t> RsrcBytes(uint32_t rsrcRva) const;
};

// Code: `mov rax, [rip + (target - (here + 7))]; ret` placed at `here` (both RVAs). Called as an
// entry point it returns the 64-bit value stored at `target`.
std::vector<uint8_t> LoadQwordAndReturn(uint32_t here, uint32_t target);

// A whole image whose entry point returns `status`; with `withHii`, its resource section carries
// HiiPackageListBytes(0x42, {'h', 'i'}).
std::vector<uint8_t> ReturningImage(uint16_t subsystem, uint64_t status, bool withHii = false);

// An HII package list: GUID, length, one string package of `payload` bytes, the end package.
std::vector<uint8_t> HiiPackageListBytes(uint8_t guidFill, std::vector<uint8_t> payload);

}  // namespace sim::loader::testing
