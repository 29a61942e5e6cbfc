// A FAT12/16/32 volume reader: the boot sector's BIOS parameter block, FAT chains (end marks,
// bad and free clusters, clusters out of range and chains that loop are refused), directories
// with VFAT long file names (checked against the short entry's checksum), case-insensitive
// look-up of '\'-separated paths with "." and "..", and file reads at an offset.
//
//   auto volume = sim::storage::FatVolume::Mount(reader, partition_bytes);
//   auto file = volume.value()->Lookup(u"\\EFI\\BOOT\\BOOTX64.EFI");
//   std::vector<uint8_t> data(file->size);
//   volume.value()->Read(file.value(), 0, data);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices/storage/parse_result.h"

namespace sim::storage {

enum class FatType { kFat12 = 12, kFat16 = 16, kFat32 = 32 };

inline constexpr uint8_t kFatAttrReadOnly = 0x01;
inline constexpr uint8_t kFatAttrHidden = 0x02;
inline constexpr uint8_t kFatAttrSystem = 0x04;
inline constexpr uint8_t kFatAttrVolumeId = 0x08;
inline constexpr uint8_t kFatAttrDirectory = 0x10;
inline constexpr uint8_t kFatAttrArchive = 0x20;
inline constexpr uint8_t kFatAttrLongName = 0x0F;

struct FatGeometry {
  FatType type = FatType::kFat12;
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t reserved_sectors = 0;
  uint32_t fat_count = 0;
  uint32_t root_entry_count = 0;  // FAT12/16 fixed root directory
  uint64_t total_sectors = 0;
  uint32_t sectors_per_fat = 0;
  uint32_t root_cluster = 0;  // FAT32
  uint32_t cluster_count = 0;  // data clusters, numbered 2 .. cluster_count + 1
  uint32_t volume_serial = 0;
  std::string bpb_label;  // BS_VolLab, trailing blanks removed
  uint64_t fat_offset = 0;       // bytes from the volume start
  uint64_t root_dir_offset = 0;  // FAT12/16
  uint64_t root_dir_bytes = 0;   // FAT12/16
  uint64_t data_offset = 0;
  uint32_t ClusterBytes() const { return bytes_per_sector * sectors_per_cluster; }
};

// The boot sector (at least 512 bytes) of a volume of `volume_bytes` bytes.
Result<FatGeometry> ParseFatBootSector(std::span<const uint8_t> sector, uint64_t volume_bytes);

// The checksum of an 11-byte short name that its long-name entries carry.
uint8_t LfnChecksum(std::span<const uint8_t, 11> short_name);

struct FatEntry {
  std::u16string name;        // the long name when present and valid, else the short name
  std::u16string short_name;  // "NAME.EXT" as stored (case bits applied)
  uint8_t attributes = 0;
  uint32_t first_cluster = 0;
  uint32_t size = 0;
  uint16_t create_time = 0, create_date = 0, access_date = 0, write_time = 0, write_date = 0;
  uint8_t create_tenths = 0;
  bool is_root = false;
  bool IsDirectory() const { return is_root || (attributes & kFatAttrDirectory) != 0; }
};

bool NamesEqualIgnoreCase(std::u16string_view a, std::u16string_view b);

class FatVolume {
 public:
  static Result<std::unique_ptr<FatVolume>> Mount(ByteReader reader, uint64_t volume_bytes);

  const FatGeometry& Geometry() const { return g_; }
  FatEntry Root() const;
  // The volume label: the root directory's volume-label entry, else the boot sector's.
  std::u16string Label();

  // The clusters of a chain starting at `first`, in order.
  Result<std::vector<uint32_t>> Chain(uint32_t first);
  // The FAT entry of `cluster`, as stored (masked to 28 bits on FAT32).
  Result<uint32_t> FatEntryOf(uint32_t cluster);
  Result<uint64_t> FreeClusters();

  // Entries of a directory in on-disk order: "." and ".." included, deleted entries, the volume
  // label and orphaned long-name entries left out.
  Result<std::vector<FatEntry>> List(const FatEntry& dir);
  Result<FatEntry> Find(const FatEntry& dir, std::u16string_view name);
  // Resolves `path` starting at the directory stack `from` (root first, then each directory
  // below it); a leading '\' starts at the root. Returns the stack of the entry found.
  Result<std::vector<FatEntry>> Resolve(std::vector<FatEntry> from, std::u16string_view path);
  Result<FatEntry> Lookup(std::u16string_view path);

  // Reads up to out.size() bytes of a file at `offset`; returns how many were read.
  Result<size_t> Read(const FatEntry& file, uint64_t offset, std::span<uint8_t> out);

 private:
  FatVolume(ByteReader reader, FatGeometry g) : reader_(std::move(reader)), g_(g) {}
  Result<std::vector<uint8_t>> DirectoryBytes(const FatEntry& dir);
  uint64_t ClusterOffset(uint32_t cluster) const {
    return g_.data_offset + uint64_t(cluster - 2) * g_.ClusterBytes();
  }

  ByteReader reader_;
  FatGeometry g_;
  std::vector<uint8_t> fat_sector_;
  uint64_t fat_sector_index_ = ~0ull;
};

}  // namespace sim::storage
