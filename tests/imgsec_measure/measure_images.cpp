/*
 * Makes test inputs in memory: image files written field by field into a zeroed buffer, and the
 * raw bytes of a disk image that an external builder produces. Header fields that BuildImage does
 * not set stay zero. GptDisk does its file work once and then hands out the same cached bytes,
 * which a caller must copy before changing.
 */
#include "tests/imgsec_measure/measure_images.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/disk_image/disk_image.h"

namespace measure_test {
namespace {

void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

}  // namespace

Bytes BuildImage(const PeShape& shape) {
  Bytes f(0x400, 0);
  // The pattern begins at 0x200, where 512 * 7 truncates to 0, and goes on with 7, 14 and so on,
  // so the section data is not uniform.
  for (size_t i = kSectionData; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
  if (shape.Te) {
    // TE header: "VZ", machine, one section, subsystem, StrippedSize 40 (nothing stripped
    // beyond the header itself), ImageBase; the section table follows at 40.
    Put16(f, 0, 0x5A56);
    Put16(f, 2, shape.Machine);
    f[4] = 1;
    f[5] = static_cast<uint8_t>(shape.Subsystem);
    Put16(f, 6, 40);
    Put64(f, 16, shape.ImageBase);
    std::memcpy(f.data() + 40, ".text\0\0\0", 8);
    Put32(f, 40 + 16, 0x200);  // SizeOfRawData
    Put32(f, 40 + 20, kSectionData);
    return f;
  }
  Put16(f, 0, 0x5A4D);
  Put32(f, 60, kPeOffset);
  Put32(f, kPeOffset, 0x00004550);
  // The 4-byte signature and the 20-byte file header put the optional header at 0x58. The section
  // table then starts at 0x138 for PE32 and at 0x148 for PE32+.
  const size_t opt = kPeOffset + 24;
  const uint16_t optionalSize = shape.Pe32 ? 224 : 240;
  Put16(f, kPeOffset + 4, shape.Machine);
  Put16(f, kPeOffset + 6, 1);
  Put16(f, kPeOffset + 20, optionalSize);
  Put16(f, opt, shape.Pe32 ? 0x10B : 0x20B);
  if (shape.Pe32) Put32(f, opt + 28, static_cast<uint32_t>(shape.ImageBase));
  else Put64(f, opt + 24, shape.ImageBase);
  Put32(f, opt + 32, 0x1000);  // SectionAlignment
  Put32(f, opt + 36, 0x200);   // FileAlignment
  Put32(f, opt + 56, 0x2000);  // SizeOfImage
  Put32(f, opt + 60, 0x200);   // SizeOfHeaders
  Put16(f, opt + 68, shape.Subsystem);
  // The four stack and heap sizes before this field grow from 4 to 8 bytes each in PE32+, which
  // moves it by 16 bytes.
  Put32(f, opt + (shape.Pe32 ? 92 : 108), 16);  // NumberOfRvaAndSizes
  const size_t section = opt + optionalSize;
  std::memcpy(f.data() + section, ".text\0\0\0", 8);
  Put32(f, section + 8, 0x200);    // VirtualSize
  Put32(f, section + 12, 0x1000);  // VirtualAddress
  Put32(f, section + 16, 0x200);   // SizeOfRawData
  Put32(f, section + 20, kSectionData);
  return f;
}

const Bytes& GptDisk() {
  static const Bytes disk = [] {
    disk_image::TempDir dir("measure_gpt");
    disk_image::DiskSpec spec;
    spec.disk_guid = "8E1D3D2A-0C8B-4F5E-9A61-2D6C7B1E0F11";
    spec.partitions.push_back({.size_bytes = 1 << 20, .gpt_type = "ef00", .name = "esp"});
    spec.partitions.push_back({.size_bytes = 1 << 20, .gpt_type = "0700", .name = "data"});
    const disk_image::BuiltDisk built = disk_image::BuildDisk(spec, dir.File("gpt.img"));
    std::ifstream in(built.path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }();
  return disk;
}

}  // namespace measure_test
