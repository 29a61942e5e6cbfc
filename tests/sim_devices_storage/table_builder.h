// Partition tables built byte by byte for the parser tests: a GPT disk (protective MBR,
// primary and backup headers and entry arrays with their CRCs) and MBR sectors, with hooks to
// break any field afterwards.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/devices/storage/parse_result.h"
#include "uefi/protocols/block_io.h"

namespace storage_test {

// Copies with memcpy because many fields land on unaligned offsets. Bytes go out in host order,
// and b must already reach past off plus the value's size, since nothing grows it.
inline void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }
inline void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
inline void Put64(std::vector<uint8_t>& b, size_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); }

inline constexpr EFI_GUID kDataType = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

struct GptPart {
  EFI_GUID type;
  uint64_t start, end;
  uint8_t unique_tag;  // first byte of the partition GUID, the rest fixed
};

// Set the fields, call Build, then patch bytes directly and call Reseal where the header checksum
// should still match.
struct GptDisk {
  uint32_t block_size = 512;
  uint64_t blocks = 2048;
  uint32_t entry_count = 128;
  uint32_t entry_size = 128;
  std::vector<GptPart> parts;
  std::vector<uint8_t> bytes;

  uint64_t LastLba() const { return blocks - 1; }
  // Rounds up to whole blocks: 128 entries of 128 bytes are 16384 bytes, so 32 blocks of 512 or 4
  // of 4096.
  uint64_t ArrayBlocks() const { return (uint64_t(entry_count) * entry_size + block_size - 1) / block_size; }
  size_t At(uint64_t lba) const { return static_cast<size_t>(lba * block_size); }

  // Writes everything; call again after changing fields to rebuild.
  void Build() {
    bytes.assign(At(blocks), 0);
    // Protective MBR.
    size_t rec = 446;
    bytes[rec + 4] = 0xEE;
    Put32(bytes, rec + 8, 1);
    // The MBR size field has 32 bits, so larger disks are capped at its maximum.
    Put32(bytes, rec + 12, static_cast<uint32_t>(std::min<uint64_t>(blocks - 1, 0xFFFFFFFF)));
    Put16(bytes, 510, 0xAA55);
    // With the defaults, the primary array fills LBA 2 to 33, so usable space runs from 34 to
    // 2014. The backup array takes 2015 to 2046 and the backup header 2047.
    uint64_t first_usable = 2 + ArrayBlocks();
    uint64_t last_usable = LastLba() - 1 - ArrayBlocks();
    std::vector<uint8_t> array(size_t(entry_count) * entry_size, 0);
    for (size_t i = 0; i < parts.size(); ++i) {
      size_t e = i * entry_size;
      std::memcpy(&array[e], &parts[i].type, 16);
      for (int k = 0; k < 16; ++k) array[e + 16 + k] = static_cast<uint8_t>(0x10 + k);
      // Replaces the first byte the loop wrote, so two parts with the same tag get identical
      // partition GUIDs.
      array[e + 16] = parts[i].unique_tag;
      Put64(array, e + 32, parts[i].start);
      Put64(array, e + 40, parts[i].end);
      const char16_t name[] = u"part";
      std::memcpy(&array[e + 56], name, sizeof name);
    }
    // Covers every entry slot, including the zeroed unused ones, but not the padding up to a block
    // boundary.
    uint32_t array_crc = sim::storage::Crc32(array);
    std::memcpy(&bytes[At(2)], array.data(), array.size());
    std::memcpy(&bytes[At(LastLba() - ArrayBlocks())], array.data(), array.size());
    WriteHeader(1, LastLba(), 2, first_usable, last_usable, array_crc);
    // The backup swaps its own and the alternate LBA and points at its own array copy; both
    // headers share one array checksum.
    WriteHeader(LastLba(), 1, LastLba() - ArrayBlocks(), first_usable, last_usable, array_crc);
  }

  void WriteHeader(uint64_t my, uint64_t alt, uint64_t entries, uint64_t first, uint64_t last, uint32_t crc) {
    size_t h = At(my);
    Put64(bytes, h, EFI_PTAB_HEADER_ID);
    Put32(bytes, h + 8, EFI_GPT_HEADER_REVISION);
    Put32(bytes, h + 12, 92);
    Put64(bytes, h + 24, my);
    Put64(bytes, h + 32, alt);
    Put64(bytes, h + 40, first);
    Put64(bytes, h + 48, last);
    for (int k = 0; k < 16; ++k) bytes[h + 56 + k] = static_cast<uint8_t>(0xA0 + k);
    Put64(bytes, h + 72, entries);
    Put32(bytes, h + 80, entry_count);
    Put32(bytes, h + 84, entry_size);
    Put32(bytes, h + 88, crc);
    // Must come last, as the header checksum covers all the fields written above.
    Reseal(my);
  }

  // Recomputes a header's CRC after a field was changed.
  void Reseal(uint64_t lba) {
    size_t h = At(lba);
    uint32_t size;
    std::memcpy(&size, &bytes[h + 12], 4);
    // An out-of-range size leaves the old checksum in place, which also keeps the CRC span within
    // the block.
    if (size < 92 || size > block_size) return;
    // The checksum is defined over the header with its own field zeroed. The entry array's
    // checksum at offset 88 is not refreshed here.
    Put32(bytes, h + 16, 0);
    Put32(bytes, h + 16, sim::storage::Crc32(std::span<const uint8_t>(bytes).subspan(h, size)));
  }
};

// One MBR partition record.
inline void MbrRecord(std::vector<uint8_t>& sector, size_t index, uint8_t type, uint32_t start, uint32_t size,
                      uint8_t boot = 0) {
  // Indexes 0 to 3 give offsets 446, 462, 478 and 494, the last record ending right at the
  // signature. Other records stay untouched, so calls can be combined on one sector.
  size_t r = 446 + 16 * index;
  sector[r] = boot;
  sector[r + 4] = type;
  Put32(sector, r + 8, start);
  Put32(sector, r + 12, size);
  Put16(sector, 510, 0xAA55);
}

}  // namespace storage_test
