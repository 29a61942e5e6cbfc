// Disk images for the storage tests, made with the real tools. Under ctest a set-up test
// builds them all once into a directory named by STORAGE_TEST_IMAGES and a clean-up test
// removes it; a test program run by hand builds what it needs into its own temporary directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/disk_image/disk_image.h"

namespace storage_test {

// Deterministic contents of a given size.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed);

inline const std::string kLongName = "A Long File Name.txt";
inline constexpr char kDiskGuid[] = "5E5E5E5E-0000-4000-8000-000000000001";
inline constexpr char kEspGuid[] = "11111111-2222-4333-8444-555555555555";
inline constexpr char kDataGuid[] = "66666666-7777-4888-9999-AAAAAAAAAAAA";
inline constexpr uint32_t kMbrSignature = 0x11223344;

// The files every test volume holds.
struct VolumeFiles {
  std::vector<uint8_t> loader = Pattern(3000, 7);     // \EFI\BOOT\BOOTX64.EFI
  std::vector<uint8_t> long_file = Pattern(700, 9);   // \A Long File Name.txt
  std::vector<uint8_t> big = Pattern(20000, 11);      // \data\big.bin (many clusters)
  std::vector<uint8_t> readme = Pattern(100, 3);      // \readme.txt on the data partitions
};
const VolumeFiles& Files();

// The disks, by name:
//   "fat12", "fat16", "fat32"  one volume filling the disk (label TESTVOL), 512-byte clusters
//   "gpt12", "gpt16", "gpt32"  GPT: an ESP of that FAT type (label ESP, partition GUID kEspGuid)
//                              and a 1 MiB FAT12 data partition (label DATA, kDataGuid)
//   "mbr"                      MBR (signature kMbrSignature): a FAT12 ESP of 2 MiB (type 0xEF)
//                              and a 1 MiB FAT12 data partition (type 0x07)
//   "stick"                    a 1 MiB FAT12 volume without partition table (label STICK)
std::vector<std::string> DiskNames();
disk_image::DiskSpec DiskSpecOf(const std::string& name);
// Builds the disk on first use (or finds it built by the set-up test).
const disk_image::BuiltDisk& NamedDisk(const std::string& name);
std::vector<uint8_t> ReadAll(const std::string& path);

}  // namespace storage_test
