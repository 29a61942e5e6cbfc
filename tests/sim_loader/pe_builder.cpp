/*
 * Computes the layout of a small PE32+ image and then writes its bytes to match. Layout fixes the
 * addresses and file offsets, and Build asks it first, generates the resource and relocation
 * sections from its result, and writes headers and section data. The size helpers predict what
 * RsrcBytes and RelocBytes will produce, so each pair must change together. ReturningImage uses
 * Layout on its own as well, to learn the addresses its machine code needs before it calls Build.
 */
#include "tests/sim_loader/pe_builder.h"

#include <cstring>
#include <map>

namespace sim::loader::testing {
namespace {

// Rounds v up to a multiple of a, which must not be 0: Align(0x201, 0x200) is 0x400, and 0 stays
// 0.
uint32_t Align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Writes v at a byte offset in the host's byte order, growing the buffer with zeros when it is too
// short. Callers name T to fix the field's width.
template <class T>
void Put(std::vector<uint8_t>& b, size_t at, T v) {
  if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// Size of the .rsrc section for `n` resources with the given type names.
uint32_t RsrcSize(const std::vector<BuildResource>& resources) {
  // The root directory takes 16 bytes plus 8 per type entry. One "HII" resource of 30 bytes gives
  // 24 + 64 + 8 + 32 = 128.
  uint32_t size = 16 + 8 * static_cast<uint32_t>(resources.size());
  for (const BuildResource& r : resources) {
    size += 24 + 24 + 16;                                          // name dir, language dir, data entry
    size += Align(2 + 2 * static_cast<uint32_t>(r.typeName.size()), 8);  // type name string
    size += Align(static_cast<uint32_t>(r.data.size()), 8);
  }
  return size;
}

// Each 4 KiB page with fixups takes an 8-byte block header and 2 bytes per entry, rounded up to 4.
// A single fixup needs 12 bytes, the same as RelocBytes writes with its padding entry.
uint32_t RelocSize(const std::vector<uint32_t>& targets) {
  std::map<uint32_t, uint32_t> perPage;
  for (uint32_t t : targets) ++perPage[t & ~0xFFFu];
  uint32_t size = 0;
  for (auto& [page, count] : perPage) size += 8 + Align(2 * count, 4);
  return size;
}

}  // namespace

// For ReturningImage without resources, three section headers end at 0x1C0, so the headers take
// 0x200. The sections land at RVAs 0x1000, 0x2000 and 0x3000, and sizeOfImage is 0x4000.
PeLayout PeBuilder::Layout() const {
  PeLayout l;
  l.lfanew = 0x40;
  l.coff = l.lfanew + 4;
  l.optional = l.coff + 20;
  l.sectionTable = l.optional + 240;
  std::vector<uint32_t> vsizes, rawSizes;
  for (const BuildSection& s : sections) {
    vsizes.push_back(s.virtualSize ? s.virtualSize : static_cast<uint32_t>(s.data.size()));
    rawSizes.push_back(Align(static_cast<uint32_t>(s.data.size()), fileAlignment));
  }
  if (!resources.empty()) {
    l.rsrcSize = RsrcSize(resources);
    vsizes.push_back(l.rsrcSize);
    rawSizes.push_back(Align(l.rsrcSize, fileAlignment));
  }
  // The relocation section is placed last because its size depends on the addresses of the others.
  // Its header must still be counted now, as that can move the first section.
  const size_t fixedCount = vsizes.size();
  const size_t count = fixedCount + (fixups.empty() ? 0 : 1);
  l.sizeOfHeaders = Align(l.sectionTable + 40 * static_cast<uint32_t>(count), fileAlignment);
  uint32_t rva = Align(l.sizeOfHeaders, sectionAlignment), raw = l.sizeOfHeaders;
  for (size_t i = 0; i < fixedCount; ++i) {
    l.rva.push_back(rva);
    l.rawOffset.push_back(raw);
    rva = Align(rva + vsizes[i], sectionAlignment);
    raw += rawSizes[i];
  }
  if (!resources.empty()) l.rsrcRva = l.rva.back();
  if (!fixups.empty()) {
    std::vector<uint32_t> targets;
    for (const Fixup& f : fixups) targets.push_back(l.rva[f.section] + f.offset);
    l.relocSize = RelocSize(targets);
    l.relocRva = rva;
    l.rva.push_back(rva);
    l.rawOffset.push_back(raw);
    rva = Align(rva + l.relocSize, sectionAlignment);
  }
  l.sizeOfImage = rva;
  return l;
}

std::vector<uint8_t> PeBuilder::RelocBytes(const PeLayout& l) const {
  std::map<uint32_t, std::vector<uint16_t>> perPage;
  for (const Fixup& f : fixups) {
    uint32_t target = l.rva[f.section] + f.offset;
    // The top four bits hold the type, 10 for DIR64, and the low twelve the offset in the page.
    // Target 0x2008 becomes entry 0xA008 in page 0x2000.
    perPage[target & ~0xFFFu].push_back(static_cast<uint16_t>(0xA000 | (target & 0xFFF)));
  }
  std::vector<uint8_t> b;
  for (auto& [page, entries] : perPage) {
    if (entries.size() % 2) entries.push_back(0);  // ABSOLUTE padding
    size_t at = b.size();
    Put<uint32_t>(b, at, page);
    Put<uint32_t>(b, at + 4, static_cast<uint32_t>(8 + 2 * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) Put<uint16_t>(b, at + 8 + 2 * i, entries[i]);
  }
  return b;
}

std::vector<uint8_t> PeBuilder::RsrcBytes(uint32_t rsrcRva) const {
  std::vector<uint8_t> b(RsrcSize(resources), 0);
  const uint32_t n = static_cast<uint32_t>(resources.size());
  Put<uint16_t>(b, 12, static_cast<uint16_t>(n));  // named entries
  uint32_t at = 16 + 8 * n;
  for (uint32_t i = 0; i < n; ++i) {
    const BuildResource& r = resources[i];
    // Offsets count from the start of the section. For a single "HII" resource they are 24, 48, 72
    // and 88, and the data follows at 96.
    const uint32_t nameDir = at, langDir = at + 24, dataEntry = at + 48, str = at + 64;
    const uint32_t data = str + Align(2 + 2 * static_cast<uint32_t>(r.typeName.size()), 8);
    // The high bit marks a name as a string offset and, in the next field, a target as a
    // subdirectory. The language entry leaves it clear because it leads to a data entry.
    Put<uint32_t>(b, 16 + 8 * i, 0x80000000u | str);
    Put<uint32_t>(b, 16 + 8 * i + 4, 0x80000000u | nameDir);
    Put<uint16_t>(b, nameDir + 14, 1);  // one id entry
    Put<uint32_t>(b, nameDir + 16, 1);
    Put<uint32_t>(b, nameDir + 20, 0x80000000u | langDir);
    Put<uint16_t>(b, langDir + 14, 1);
    Put<uint32_t>(b, langDir + 16, 0x409);
    Put<uint32_t>(b, langDir + 20, dataEntry);
    // Unlike the other offsets, this one is an RVA, which is why the section's address is needed.
    Put<uint32_t>(b, dataEntry, rsrcRva + data);
    Put<uint32_t>(b, dataEntry + 4, static_cast<uint32_t>(r.data.size()));
    Put<uint16_t>(b, str, static_cast<uint16_t>(r.typeName.size()));
    for (size_t c = 0; c < r.typeName.size(); ++c) Put<uint16_t>(b, str + 2 + 2 * c, r.typeName[c]);
    std::memcpy(b.data() + data, r.data.data(), r.data.size());
    at = data + Align(static_cast<uint32_t>(r.data.size()), 8);
  }
  return b;
}

std::vector<uint8_t> PeBuilder::Build() const {
  const PeLayout l = Layout();
  std::vector<BuildSection> all = sections;
  // These must be appended in Layout's order, resources before relocations, because l.rva and
  // l.rawOffset are indexed by position in all.
  if (!resources.empty()) all.push_back({".rsrc", kRdata, RsrcBytes(l.rsrcRva), 0});
  if (!fixups.empty()) all.push_back({".reloc", 0x42000040, RelocBytes(l), 0});

  std::vector<uint8_t> b(l.sizeOfHeaders, 0);
  Put<uint16_t>(b, 0, 0x5A4D);
  Put<uint32_t>(b, 0x3C, l.lfanew);
  Put<uint32_t>(b, l.lfanew, 0x00004550);
  Put<uint16_t>(b, l.coff + 0, machine);
  Put<uint16_t>(b, l.coff + 2, static_cast<uint16_t>(all.size()));
  Put<uint16_t>(b, l.coff + 16, 240);
  Put<uint16_t>(b, l.coff + 18, 0x0022);  // executable, large address aware
  const uint32_t o = l.optional;
  Put<uint16_t>(b, o + 0, magic);
  Put<uint32_t>(b, o + 16, l.rva[entrySection] + entryOffset);
  Put<uint64_t>(b, o + 24, imageBase);
  Put<uint32_t>(b, o + 32, sectionAlignment);
  Put<uint32_t>(b, o + 36, fileAlignment);
  Put<uint32_t>(b, o + 56, l.sizeOfImage);
  Put<uint32_t>(b, o + 60, l.sizeOfHeaders);
  Put<uint16_t>(b, o + 68, subsystem);
  Put<uint16_t>(b, o + 70, 0x0040);  // dynamic base
  Put<uint32_t>(b, o + 108, 16);
  if (!resources.empty()) {
    // Data directories start at offset 112 with 8 bytes each. Index 2 is the resource table, and
    // index 5 below is the relocation table.
    Put<uint32_t>(b, o + 112 + 8 * 2, l.rsrcRva);
    Put<uint32_t>(b, o + 112 + 8 * 2 + 4, l.rsrcSize);
  }
  if (!fixups.empty()) {
    Put<uint32_t>(b, o + 112 + 8 * 5, l.relocRva);
    Put<uint32_t>(b, o + 112 + 8 * 5 + 4, l.relocSize);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    const uint32_t h = l.sectionTable + 40 * static_cast<uint32_t>(i);
    // A longer name is cut to 8 bytes; a shorter one keeps the zeros already there.
    std::memcpy(b.data() + h, all[i].name.data(), std::min<size_t>(8, all[i].name.size()));
    const uint32_t vsize = all[i].virtualSize ? all[i].virtualSize : static_cast<uint32_t>(all[i].data.size());
    Put<uint32_t>(b, h + 8, vsize);
    Put<uint32_t>(b, h + 12, l.rva[i]);
    Put<uint32_t>(b, h + 16, Align(static_cast<uint32_t>(all[i].data.size()), fileAlignment));
    Put<uint32_t>(b, h + 20, l.rawOffset[i]);
    Put<uint32_t>(b, h + 36, all[i].characteristics);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    b.resize(l.rawOffset[i], 0);
    b.insert(b.end(), all[i].data.begin(), all[i].data.end());
    b.resize(l.rawOffset[i] + Align(static_cast<uint32_t>(all[i].data.size()), fileAlignment), 0);
  }
  return b;
}

std::vector<uint8_t> LoadQwordAndReturn(uint32_t here, uint32_t target) {
  // The displacement counts from the end of the 7-byte mov. With here 0x1000 and target 0x2000 it
  // is 0xFF9.
  const int32_t disp = static_cast<int32_t>(target) - static_cast<int32_t>(here + 7);
  std::vector<uint8_t> code = {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0xC3};
  std::memcpy(code.data() + 3, &disp, 4);
  return code;
}

std::vector<uint8_t> ReturningImage(uint16_t subsystem, uint64_t status, bool withHii) {
  PeBuilder b;
  b.subsystem = subsystem;
  // Both sections get their final sizes now and are overwritten in place later, so the layout
  // computed in between stays valid for Build.
  b.AddSection({".text", kText, std::vector<uint8_t>(0x20, 0xCC), 0});
  b.AddSection({".data", kData, std::vector<uint8_t>(16, 0), 0});
  b.AddDir64(1, 8);  // a pointer to the code, so that the image is relocatable
  if (withHii) b.AddResource(u"HII", HiiPackageListBytes(0x42, {'h', 'i'}));
  const PeLayout l = b.Layout();
  std::vector<uint8_t> code = LoadQwordAndReturn(l.rva[0], l.rva[1]);
  std::copy(code.begin(), code.end(), b.sections[0].data.begin());
  std::memcpy(b.sections[1].data.data(), &status, 8);
  // The stored pointer assumes the preferred base, 0x180001000 here. The DIR64 fixup lets a loader
  // adjust it.
  const uint64_t pointer = b.imageBase + l.rva[0];
  std::memcpy(b.sections[1].data.data() + 8, &pointer, 8);
  return b.Build();
}

std::vector<uint8_t> HiiPackageListBytes(uint8_t guidFill, std::vector<uint8_t> payload) {
  std::vector<uint8_t> b(16, guidFill);
  const uint32_t stringPackage = 4 + static_cast<uint32_t>(payload.size());
  // A two-byte payload gives 20 + 6 + 4 = 30.
  const uint32_t total = 20 + stringPackage + 4;
  Put<uint32_t>(b, 16, total);
  // A package header packs a 24-bit length with the type in the top byte, so this one is
  // 0x04000006 for two bytes.
  Put<uint32_t>(b, 20, stringPackage | (0x04u << 24));
  b.insert(b.end(), payload.begin(), payload.end());
  Put<uint32_t>(b, b.size(), 4u | (0xDFu << 24));
  return b;
}

}  // namespace sim::loader::testing
