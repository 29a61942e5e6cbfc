// The FAT reader on volumes made by mkfs.fat and mcopy (FAT12, FAT16, FAT32), and on copies of
// them damaged on purpose: chains that loop or leave the volume, long names whose checksum does
// not match, a full directory cluster followed by a stray entry, broken boot sectors.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "sim/devices/storage/fat.h"
#include "tests/sim_devices_storage/images.h"
#include "tests/sim_devices_storage/table_builder.h"

using namespace sim::storage;
using namespace storage_test;
using disk_image::Fat;

namespace {

// Keeps the image together with the volume mounted on it. The volume reads through a SpanReader
// made over bytes, so bytes must stay in place while fat is in use. Members are destroyed in
// reverse order, fat first.
struct Volume {
  std::vector<uint8_t> bytes;
  std::unique_ptr<FatVolume> fat;
};

// Reads a disk file once per FAT type and keeps it in a static map. The result is a copy, so a
// test can damage it without affecting later tests.
std::vector<uint8_t> FloppyBytes(Fat type) {
  static std::map<Fat, std::vector<uint8_t>> cache;
  auto it = cache.find(type);
  if (it == cache.end())
    it = cache.emplace(type, ReadAll(NamedDisk("fat" + std::to_string(static_cast<int>(type))).path)).first;
  return it->second;
}

Volume Mount(std::vector<uint8_t> bytes) {
  Volume v{std::move(bytes), nullptr};
  // Uses v.bytes because the parameter has been moved from. A failed mount is recorded and leaves
  // fat null, so callers check fat before they use it.
  auto fat = FatVolume::Mount(SpanReader(v.bytes), v.bytes.size());
  EXPECT_TRUE(fat.ok()) << (fat.ok() ? "" : fat.failure().what);
  if (fat.ok()) v.fat = std::move(fat.value());
  return v;
}

// Asks for the size given in the directory entry and shrinks the result if fewer bytes arrive, so
// a short read fails the caller's comparison.
std::vector<uint8_t> ReadFile(FatVolume& fat, const FatEntry& e) {
  std::vector<uint8_t> out(e.size);
  auto n = fat.Read(e, 0, out);
  EXPECT_TRUE(n.ok());
  if (n.ok()) out.resize(n.value());
  return out;
}

class FatTypes : public testing::TestWithParam<Fat> {};

TEST_P(FatTypes, FindsFilesCaseInsensitivelyAndReadsThem) {
  Volume v = Mount(FloppyBytes(GetParam()));
  ASSERT_TRUE(v.fat);
  EXPECT_EQ(static_cast<int>(v.fat->Geometry().type), static_cast<int>(GetParam()));
  EXPECT_EQ(v.fat->Label(), u"TESTVOL");

  auto loader = v.fat->Lookup(u"\\efi\\Boot\\bootx64.EFI");
  ASSERT_TRUE(loader.ok()) << loader.failure().what;
  EXPECT_EQ(ReadFile(*v.fat, loader.value()), Files().loader);

  auto lfn = v.fat->Lookup(u"\\a long FILE name.TXT");
  ASSERT_TRUE(lfn.ok()) << lfn.failure().what;
  EXPECT_EQ(lfn->name, u"A Long File Name.txt");
  EXPECT_EQ(ReadFile(*v.fat, lfn.value()), Files().long_file);
  // The short alias names the same file.
  auto alias = v.fat->Lookup(lfn->short_name);
  ASSERT_TRUE(alias.ok());
  // Equal first clusters show that both names lead to the same data, without reading it again.
  EXPECT_EQ(alias->first_cluster, lfn->first_cluster);

  // A file spanning many clusters, read whole and from an offset across cluster boundaries.
  auto big = v.fat->Lookup(u"data\\.\\..\\DATA\\big.bin");
  ASSERT_TRUE(big.ok()) << big.failure().what;
  EXPECT_EQ(ReadFile(*v.fat, big.value()), Files().big);
  std::vector<uint8_t> mid(1500);
  // Bytes 1000 to 2499 are wanted. With 512-byte clusters that begins inside the file's second
  // cluster and ends inside its fifth.
  auto n = v.fat->Read(big.value(), 1000, mid);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 1500u);
  EXPECT_TRUE(std::equal(mid.begin(), mid.end(), Files().big.begin() + 1000));
  std::vector<uint8_t> tail(100);
  // Ten bytes are left before the end of the file, so a request for 100 succeeds with a count of
  // 10.
  n = v.fat->Read(big.value(), Files().big.size() - 10, tail);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 10u);
}

TEST_P(FatTypes, ListsDirectoriesWithDotEntries) {
  Volume v = Mount(FloppyBytes(GetParam()));
  ASSERT_TRUE(v.fat);
  auto root = v.fat->List(v.fat->Root());
  ASSERT_TRUE(root.ok());
  std::vector<std::u16string> names;
  for (const auto& e : root.value()) names.push_back(e.name);
  // The order is checked too. The root has no dot entries, and the volume label is not listed as a
  // file.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"EFI", u"A Long File Name.txt", u"data"}));

  auto efi = v.fat->Lookup(u"\\EFI");
  ASSERT_TRUE(efi.ok());
  auto sub = v.fat->List(efi.value());
  ASSERT_TRUE(sub.ok());
  names.clear();
  for (const auto& e : sub.value()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"Tools", u"BOOT"}));
}

TEST_P(FatTypes, RefusesPathsThatDoNotResolve) {
  Volume v = Mount(FloppyBytes(GetParam()));
  ASSERT_TRUE(v.fat);
  EXPECT_EQ(v.fat->Lookup(u"\\EFI\\BOOT\\missing.efi").error(), ParseError::kNotFound);
  // The root has no parent, so stepping above it is not found rather than staying at the root.
  EXPECT_EQ(v.fat->Lookup(u"\\..").error(), ParseError::kNotFound);
  // A file in the middle of a path has an error of its own, distinct from a missing name.
  EXPECT_EQ(v.fat->Lookup(u"\\EFI\\BOOT\\BOOTX64.EFI\\x").error(), ParseError::kNotADirectory);
}

INSTANTIATE_TEST_SUITE_P(Types, FatTypes, testing::Values(Fat::k12, Fat::k16, Fat::k32),
                         [](const auto& i) { return "Fat" + std::to_string(static_cast<int>(i.param)); });

// ---- Damaged volumes --------------------------------------------------------------------------

void SetFatEntry(std::vector<uint8_t>& bytes, const FatGeometry& g, uint32_t cluster, uint32_t value) {
  // Changes the table at fat_offset and leaves further copies of the FAT alone.
  size_t fat = g.fat_offset;
  switch (g.type) {
    case FatType::kFat12: {
      // An entry takes one and a half bytes. Cluster 4 starts at byte 6 and uses the low 12 bits
      // of the word there; cluster 5 starts at byte 7 and uses the high 12 bits. Byte 7 is shared,
      // so the neighbour's four bits are masked and written back.
      size_t off = fat + cluster + cluster / 2;
      uint16_t v = static_cast<uint16_t>(bytes[off] | (bytes[off + 1] << 8));
      v = (cluster & 1) ? static_cast<uint16_t>((v & 0x000F) | (value << 4)) : static_cast<uint16_t>((v & 0xF000) | (value & 0xFFF));
      Put16(bytes, off, v);
      break;
    }
    case FatType::kFat16: Put16(bytes, fat + cluster * 2, static_cast<uint16_t>(value)); break;
    case FatType::kFat32: Put32(bytes, fat + cluster * 4, value); break;
  }
}

struct ChainDamage {
  const char* name;
  // Gets the big file's chain; returns the FAT entry to change and its new value.
  std::function<std::pair<uint32_t, uint32_t>(const std::vector<uint32_t>&, const FatGeometry&)> damage;
  // The error that reading the whole file must report once the entry is changed.
  ParseError expect;
};

class ChainDamageTest : public testing::TestWithParam<std::tuple<Fat, ChainDamage>> {};

TEST_P(ChainDamageTest, ReadIsRefused) {
  auto [type, c] = GetParam();
  std::vector<uint8_t> bytes = FloppyBytes(type);
  // Mounts a copy, so bytes stays available for the damage while the intact volume supplies the
  // chain and the geometry.
  Volume good = Mount(bytes);
  ASSERT_TRUE(good.fat);
  auto big = good.fat->Lookup(u"\\data\\big.bin");
  ASSERT_TRUE(big.ok());
  auto chain = good.fat->Chain(big->first_cluster);
  ASSERT_TRUE(chain.ok());
  // The damage functions index the chain up to element 3, so a shorter chain would be read out of
  // range.
  ASSERT_GT(chain->size(), 4u);
  auto [cluster, value] = c.damage(chain.value(), good.fat->Geometry());
  SetFatEntry(bytes, good.fat->Geometry(), cluster, value);

  Volume bad = Mount(bytes);
  // Mounting still has to succeed: damage in a file's chain is found when the file is read.
  ASSERT_TRUE(bad.fat);
  std::vector<uint8_t> out(big->size);
  // The entry from the intact volume can be reused, since its directory data is the same in both
  // images.
  auto n = bad.fat->Read(big.value(), 0, out);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), c.expect) << n.failure().what;
}

// Runs five kinds of damage on three FAT types, 15 cases. LoopsBack makes the chain go through
// elements 0, 1, 2, 3 and back to 1. Data clusters are numbered from 2, so cluster_count + 1 is
// the highest valid number and cluster_count + 2 the first one outside the volume.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainDamageTest,
    testing::Combine(
        testing::Values(Fat::k12, Fat::k16, Fat::k32),
        testing::Values(
            ChainDamage{"LoopsBack", [](const auto& ch, const auto&) { return std::pair{ch[3], ch[1]}; },
                        ParseError::kChainLoop},
            ChainDamage{"PointsToItself", [](const auto& ch, const auto&) { return std::pair{ch[2], ch[2]}; },
                        ParseError::kChainLoop},
            ChainDamage{"LeavesTheVolume",
                        [](const auto& ch, const FatGeometry& g) { return std::pair{ch[1], g.cluster_count + 2}; },
                        ParseError::kOutOfBounds},
            ChainDamage{"EndsEarly",
                        [](const auto& ch, const FatGeometry& g) {
                          // These are end-of-chain marks in the entry width of each type. The
                          // chain then stops after two clusters while the file size still calls
                          // for more.
                          return std::pair{ch[1], g.type == FatType::kFat12 ? 0xFFFu : g.type == FatType::kFat16 ? 0xFFFFu : 0x0FFFFFFFu};
                        },
                        ParseError::kOutOfBounds},
            ChainDamage{"RunsIntoFreeCluster", [](const auto& ch, const auto&) { return std::pair{ch[1], 0u}; },
                        ParseError::kBadField})),
    [](const auto& i) {
      return "Fat" + std::to_string(static_cast<int>(std::get<0>(i.param))) + std::get<1>(i.param).name;
    });

// Offsets of the long-name entries in front of the short entry of `short_name` in the root.
std::vector<size_t> LongNameEntries(const std::vector<uint8_t>& bytes, const FatGeometry& g, FatVolume& fat) {
  std::vector<size_t> out;
  // FAT12 and FAT16 have a fixed root area. A FAT32 root lies in data clusters, which are numbered
  // from 2, and only its first cluster is scanned here.
  uint64_t start = g.root_dir_offset, size = g.root_dir_bytes;
  if (g.type == FatType::kFat32) {
    start = g.data_offset + uint64_t(g.root_cluster - 2) * g.ClusterBytes();
    size = g.ClusterBytes();
  }
  (void)fat;
  // Steps through 32-byte entries in disk order. Unused entries (first byte 0) and deleted ones
  // (0xE5) are skipped, and an attribute value of 0x0F in the low six bits marks a long-name
  // entry.
  for (uint64_t off = start; off + 32 <= start + size; off += 32)
    if (bytes[off] != 0 && bytes[off] != 0xE5 && (bytes[off + 11] & 0x3F) == 0x0F) out.push_back(off);
  return out;
}

TEST_P(FatTypes, LongNameWithWrongChecksumFallsBackToShortName) {
  std::vector<uint8_t> bytes = FloppyBytes(GetParam());
  Volume good = Mount(bytes);
  ASSERT_TRUE(good.fat);
  auto lfn = good.fat->Lookup(u"\\" + std::u16string(kLongName.begin(), kLongName.end()));
  ASSERT_TRUE(lfn.ok());
  auto entries = LongNameEntries(bytes, good.fat->Geometry(), *good.fat);
  ASSERT_GE(entries.size(), 2u);
  // Byte 13 of a long-name entry holds the checksum of the short name it belongs to.
  for (size_t off : entries) bytes[off + 13] ^= 0x01;  // consistent among themselves, wrong for the short entry

  Volume bad = Mount(bytes);
  ASSERT_TRUE(bad.fat);
  EXPECT_EQ(bad.fat->Lookup(u"\\A Long File Name.txt").error(), ParseError::kNotFound);
  auto by_alias = bad.fat->Lookup(lfn->short_name);
  ASSERT_TRUE(by_alias.ok());
  // With the long name rejected, the entry remains reachable and reports its short name as its
  // name.
  EXPECT_EQ(by_alias->name, lfn->short_name);
}

TEST(FatDamage, LongNameWithBrokenSequenceIsIgnored) {
  std::vector<uint8_t> bytes = FloppyBytes(Fat::k12);
  Volume good = Mount(bytes);
  ASSERT_TRUE(good.fat);
  auto entries = LongNameEntries(bytes, good.fat->Geometry(), *good.fat);
  ASSERT_GE(entries.size(), 2u);
  // The name has 20 characters and an entry holds 13, so it takes two entries, numbered 2 and then
  // 1 on disk. A 5 in the second one breaks the countdown.
  bytes[entries[1]] = 0x05;  // sequence jumps
  Volume bad = Mount(bytes);
  ASSERT_TRUE(bad.fat);
  EXPECT_EQ(bad.fat->Lookup(u"\\A Long File Name.txt").error(), ParseError::kNotFound);
}

// A directory whose only cluster is full has no end mark; the cluster after it on disk is not
// part of the directory, whatever it holds.
TEST(FatDamage, EntriesPastTheDirectoryClusterAreNotRead) {
  std::vector<uint8_t> bytes = FloppyBytes(Fat::k12);
  Volume good = Mount(bytes);
  ASSERT_TRUE(good.fat);
  const FatGeometry& g = good.fat->Geometry();
  // The offsets below assume this size: 512 bytes hold 16 entries of 32 bytes.
  ASSERT_EQ(g.ClusterBytes(), 512u);
  auto tools = good.fat->Lookup(u"\\EFI\\Tools");
  ASSERT_TRUE(tools.ok());
  auto chain = good.fat->Chain(tools->first_cluster);
  ASSERT_TRUE(chain.ok());
  // A single cluster means that the directory ends where the next cluster begins.
  ASSERT_EQ(chain->size(), 1u);
  size_t dir = g.data_offset + size_t(tools->first_cluster - 2) * 512;
  // Writes 14 empty files named FC.TXT to FP.TXT. Names are space-padded to 8 + 3 characters
  // without a dot, and zeroing bytes 12 to 31 gives them size 0 and no first cluster.
  for (int i = 2; i < 16; ++i) {  // after "." and ".."
    size_t e = dir + 32 * i;
    std::memset(&bytes[e], ' ', 11);
    std::memcpy(&bytes[e], "F", 1);
    bytes[e + 1] = static_cast<uint8_t>('A' + i);
    std::memcpy(&bytes[e + 8], "TXT", 3);
    bytes[e + 11] = 0x20;
    std::memset(&bytes[e + 12], 0, 20);
  }
  // Puts a valid-looking entry at the start of the following cluster, where a reader running past
  // the directory would find it.
  size_t next = dir + 512;
  std::memset(&bytes[next], 0, 32);
  std::memcpy(&bytes[next], "GHOST   TXT", 11);
  bytes[next + 11] = 0x20;

  Volume v = Mount(bytes);
  ASSERT_TRUE(v.fat);
  auto list = v.fat->List(tools.value());
  ASSERT_TRUE(list.ok());
  // Two dot entries plus the 14 files. FP.TXT, looked up next, is in the last slot, so the final
  // entry is covered as well.
  EXPECT_EQ(list->size(), 16u);
  EXPECT_TRUE(v.fat->Lookup(u"\\EFI\\Tools\\FP.TXT").ok());
  EXPECT_EQ(v.fat->Lookup(u"\\EFI\\Tools\\GHOST.TXT").error(), ParseError::kNotFound);
}

// Pairs a change to the boot sector with the error that parsing must then return.
struct BootDamage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  ParseError expect;
};

class BootSectorTest : public testing::TestWithParam<BootDamage> {};

TEST_P(BootSectorTest, IsRefused) {
  std::vector<uint8_t> bytes = FloppyBytes(Fat::k12);
  std::vector<uint8_t> sector(bytes.begin(), bytes.begin() + 512);
  GetParam().damage(sector);
  // The parser gets just the sector, with the size of the volume passed separately for its bounds
  // checks.
  auto g = ParseFatBootSector(sector, bytes.size());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), GetParam().expect) << g.failure().what;
}

// Each case alters a valid sector in one respect. LargerThanPartition clears the 16-bit sector
// count so that the 32-bit one applies, with 0x10000 sectors, or 32 MiB at 512 bytes each.
// FatTooSmallForClusters leaves one sector of FAT, which holds 341 entries of 12 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootSectorTest,
    testing::Values(
        BootDamage{"NoSignature", [](auto& s) { s[510] = 0; }, ParseError::kBadSignature},
        BootDamage{"NoJump", [](auto& s) { s[0] = 0; }, ParseError::kBadSignature},
        BootDamage{"SectorSizeZero", [](auto& s) { Put16(s, 11, 0); }, ParseError::kBadField},
        BootDamage{"SectorSizeOdd", [](auto& s) { Put16(s, 11, 768); }, ParseError::kBadField},
        BootDamage{"ClusterSizeNotPowerOfTwo", [](auto& s) { s[13] = 3; }, ParseError::kBadField},
        BootDamage{"NoReservedSectors", [](auto& s) { Put16(s, 14, 0); }, ParseError::kBadField},
        BootDamage{"NoFats", [](auto& s) { s[16] = 0; }, ParseError::kBadField},
        BootDamage{"LargerThanPartition", [](auto& s) { Put16(s, 19, 0); Put32(s, 32, 0x10000); }, ParseError::kOutOfBounds},
        BootDamage{"FatsFillTheVolume", [](auto& s) { Put16(s, 22, 2000); }, ParseError::kBadField},
        BootDamage{"FatTooSmallForClusters", [](auto& s) { Put16(s, 22, 1); }, ParseError::kBadField},
        BootDamage{"NoRootEntries", [](auto& s) { Put16(s, 17, 0); }, ParseError::kBadField}),
    [](const testing::TestParamInfo<BootDamage>& i) { return std::string(i.param.name); });

TEST(FatBootSector, ShortSectorIsTruncated) {
  std::vector<uint8_t> s(100, 0);
  // The length is checked before the content: an all-zero sector of full length would lack the
  // signature instead.
  EXPECT_EQ(ParseFatBootSector(s, 1 << 20).error(), ParseError::kTruncated);
}

TEST(FatChecksum, MatchesTheShortNameAlgorithm) {
  // Each step rotates the sum right by one and adds the next byte.
  const uint8_t name[11] = {'B', 'O', 'O', 'T', 'X', '6', '4', ' ', 'E', 'F', 'I'};
  // Computes the expected value independently of the reader. The first two steps give 0x42 for B,
  // then 0x21 + 0x4F = 0x70 for O. The cast to eight bits drops both the carry and the bits
  // shifted out on the left.
  uint8_t sum = 0;
  for (uint8_t c : name) sum = static_cast<uint8_t>(((sum >> 1) | (sum << 7)) + c);
  EXPECT_EQ(LfnChecksum(std::span<const uint8_t, 11>(name, 11)), sum);
}

}  // namespace
