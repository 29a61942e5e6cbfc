// The GPT and MBR parsers against tables built byte by byte: good tables, and each kind of
// damage a disk can carry (bad CRCs, arrays past the end, fields out of range, loops).
#include <gtest/gtest.h>

#include <functional>

#include "sim/devices/storage/partition_table.h"
#include "tests/sim_devices_storage/table_builder.h"

using namespace sim::storage;
using namespace storage_test;

namespace {

// The same partition block numbers serve both block sizes. The disk has 4096 blocks of 512 bytes
// (2 MiB) or 1024 of 4096 bytes (4 MiB), so the second partition's last block, 899, stays below
// the backup table in either case. The last value of a part ends up in the low byte of its unique
// GUID.
GptDisk TwoPartitionDisk(uint32_t block_size = 512) {
  GptDisk d;
  d.block_size = block_size;
  d.blocks = block_size == 512 ? 4096 : 1024;
  d.parts = {{EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, 100, 199, 0x01}, {kDataType, 200, 899, 0x02}};
  d.Build();
  return d;
}

// ReadGpt takes the last block's number, 4095 on a 4096-block disk, whereas ReadMbr takes the
// block count.
Result<GptTable> Read(const GptDisk& d) { return ReadGpt(SpanReader(d.bytes), d.block_size, d.LastLba()); }

TEST(Gpt, ReadsPrimaryTableWithEntriesInArrayOrder) {
  for (uint32_t bs : {512u, 4096u}) {
    SCOPED_TRACE(bs);
    GptDisk d = TwoPartitionDisk(bs);
    auto t = Read(d);
    ASSERT_TRUE(t.ok()) << t.failure().what;
    EXPECT_FALSE(t->from_backup);
    ASSERT_EQ(t->partitions.size(), 2u);
    EXPECT_EQ(t->partitions[0].number, 1u);
    EXPECT_EQ(t->partitions[0].type_guid, EFI_PART_TYPE_EFI_SYSTEM_PART_GUID);
    EXPECT_EQ(t->partitions[0].start_lba, 100u);
    EXPECT_EQ(t->partitions[0].BlockCount(), 100u);
    EXPECT_EQ(t->partitions[0].unique_guid.Data1 & 0xFF, 0x01u);
    EXPECT_EQ(t->partitions[0].name, u"part");
    EXPECT_EQ(t->partitions[1].number, 2u);
    EXPECT_EQ(t->partitions[1].end_lba, 899u);
  }
}

// One way of damaging a two-partition disk, with the outcome expected. Cases that remain readable
// leave expect_error at {}, which the test then ignores.
struct GptDamage {
  const char* name;
  std::function<void(GptDisk&)> damage;
  bool expect_ok;            // still readable (from the backup)
  bool expect_backup;
  ParseError expect_error;   // when not readable
};

class GptDamageTest : public testing::TestWithParam<GptDamage> {};

TEST_P(GptDamageTest, IsRefusedOrRecoveredFromBackup) {
  GptDisk d = TwoPartitionDisk();
  GetParam().damage(d);
  auto t = Read(d);
  // Fatal on a mismatch, because the branches below use either the value or the error. The message
  // asks for failure() just when there is one.
  ASSERT_EQ(t.ok(), GetParam().expect_ok) << (t.ok() ? "" : t.failure().what);
  if (t.ok()) {
    EXPECT_EQ(t->from_backup, GetParam().expect_backup);
    EXPECT_EQ(t->partitions.size(), 2u);
  } else {
    EXPECT_EQ(t.error(), GetParam().expect_error) << t.failure().what;
  }
}

// Flips bits in one byte without resealing, so the stored CRC no longer matches. XOR with a
// nonzero value guarantees that the byte changes whatever it held.
void Corrupt(GptDisk& d, uint64_t lba, size_t off) { d.bytes[d.At(lba) + off] ^= 0x5A; }

// Damage to the primary copy alone is recovered from the backup, so the cases that must fail alter
// both copies. Where a field check other than the header size is the target, Reseal brings the
// header CRC up to date; otherwise the reader would stop at the checksum and the field would go
// untested.
INSTANTIATE_TEST_SUITE_P(
    Cases, GptDamageTest,
    testing::Values(
        GptDamage{"PrimaryHeaderCrc", [](GptDisk& d) { Corrupt(d, 1, 40); }, true, true, {}},
        GptDamage{"PrimarySignature", [](GptDisk& d) { Corrupt(d, 1, 0); }, true, true, {}},
        GptDamage{"PrimaryArrayCrc", [](GptDisk& d) { Corrupt(d, 2, 33); }, true, true, {}},
        GptDamage{"BothHeaderCrcs",
                  [](GptDisk& d) {
                    Corrupt(d, 1, 40);
                    Corrupt(d, d.LastLba(), 40);
                  },
                  false, false, ParseError::kBadChecksum},
        GptDamage{"BothArrayCrcs",
                  [](GptDisk& d) {
                    Corrupt(d, 2, 33);
                    // The backup array ends right before the backup header, so it starts
                    // ArrayBlocks() before the last block.
                    Corrupt(d, d.LastLba() - d.ArrayBlocks(), 33);
                  },
                  false, false, ParseError::kBadChecksum},
        // An entry array said to lie past the disk's end must not be read, even with a header
        // whose CRC is right.
        GptDamage{"ArrayPastTheEnd",
                  [](GptDisk& d) {
                    // Offset 72 holds the array's first block. 4095 - 3 = 4092 leaves just four
                    // blocks to the disk's end.
                    Put64(d.bytes, d.At(1) + 72, d.LastLba() - 3);
                    d.Reseal(1);
                    Put64(d.bytes, d.At(d.LastLba()) + 72, d.LastLba() - 3);
                    d.Reseal(d.LastLba());
                  },
                  false, false, ParseError::kOutOfBounds},
        GptDamage{"EntryCountOverflowsDisk",
                  [](GptDisk& d) {
                    for (uint64_t lba : {uint64_t(1), d.LastLba()}) {
                      // Offset 80 holds the entry count. At 128 bytes an entry this count means
                      // about 512 GiB, a product that does not fit in 32 bits.
                      Put32(d.bytes, d.At(lba) + 80, 0xFFFFFFFF);
                      d.Reseal(lba);
                    }
                  },
                  false, false, ParseError::kOutOfBounds},
        GptDamage{"HeaderSizeBeyondBlock",
                  [](GptDisk& d) {
                    // One byte more than the 512-byte block. No reseal is needed: kBadField rather
                    // than kBadChecksum is expected, so the size has to be checked before it
                    // bounds the CRC calculation.
                    for (uint64_t lba : {uint64_t(1), d.LastLba()}) Put32(d.bytes, d.At(lba) + 12, 513);
                  },
                  false, false, ParseError::kBadField},
        GptDamage{"EntrySizeNotPowerOfTwo",
                  [](GptDisk& d) {
                    for (uint64_t lba : {uint64_t(1), d.LastLba()}) {
                      Put32(d.bytes, d.At(lba) + 84, 96);
                      d.Reseal(lba);
                    }
                  },
                  false, false, ParseError::kBadField},
        GptDamage{"MyLbaWrongInPrimary",
                  [](GptDisk& d) {
                    // The header at block 1 claims to be at block 5. Its CRC is right, so it takes
                    // the comparison with the block it was read from to reject it.
                    Put64(d.bytes, d.At(1) + 24, 5);
                    d.Reseal(1);
                  },
                  true, true, {}},
        GptDamage{"LastUsablePastDisk",
                  [](GptDisk& d) {
                    for (uint64_t lba : {uint64_t(1), d.LastLba()}) {
                      Put64(d.bytes, d.At(lba) + 48, d.blocks + 10);
                      d.Reseal(lba);
                    }
                  },
                  false, false, ParseError::kOutOfBounds}),
    [](const testing::TestParamInfo<GptDamage>& i) { return std::string(i.param.name); });

// Bad entries are dropped one by one and the table still counts as good. In an overlap the earlier
// entry stays. Partition numbers come from the array position, so the survivors are 1 and 6, not 1
// and 2.
TEST(Gpt, LeavesOutEntriesOutsideTheUsableAreaReversedOrOverlapping) {
  GptDisk d;
  d.blocks = 4096;
  d.parts = {{kDataType, 100, 199, 1},
             {kDataType, 5000, 5100, 2},   // past the usable area
             {kDataType, 400, 300, 3},     // end before start
             {kDataType, 150, 250, 4},     // overlaps the first
             {kDataType, 1, 20, 5},        // inside the header and array
             {kDataType, 300, 399, 6}};
  d.Build();
  auto t = Read(d);
  ASSERT_TRUE(t.ok()) << t.failure().what;
  ASSERT_EQ(t->partitions.size(), 2u);
  EXPECT_EQ(t->partitions[0].number, 1u);
  EXPECT_EQ(t->partitions[1].number, 6u);
}

TEST(Gpt, HeaderParserRefusesShortBlock) {
  GptDisk d = TwoPartitionDisk();
  auto h = ParseGptHeader(std::span<const uint8_t>(d.bytes).subspan(512, 64), 1, d.LastLba());
  EXPECT_EQ(h.error(), ParseError::kTruncated);
}

TEST(Gpt, EntryParserRefusesArrayShorterThanHeaderSays) {
  GptDisk d = TwoPartitionDisk();
  auto h = ParseGptHeader(std::span<const uint8_t>(d.bytes).subspan(512, 512), 1, d.LastLba());
  ASSERT_TRUE(h.ok());
  // The header is whole and valid, and the array starts at byte 1024, but 1000 bytes cannot hold
  // the entries it declares.
  auto e = ParseGptEntries(h.value(), std::span<const uint8_t>(d.bytes).subspan(1024, 1000));
  EXPECT_EQ(e.error(), ParseError::kTruncated);
}

TEST(PartitionTable, ProtectiveMbrSelectsGpt) {
  GptDisk d = TwoPartitionDisk();
  auto t = ReadPartitionTable(SpanReader(d.bytes), 512, d.LastLba());
  ASSERT_TRUE(t.ok()) << t.failure().what;
  EXPECT_EQ(t->kind, PartitionTable::kGpt);
  EXPECT_TRUE(t->mbr.protective);
  EXPECT_EQ(t->gpt.partitions.size(), 2u);
}

// ---- MBR --------------------------------------------------------------------------------------

std::vector<uint8_t> Disk(uint64_t blocks) { return std::vector<uint8_t>(blocks * 512, 0); }

TEST(Mbr, ReadsPrimaryPartitionsAndSignature) {
  auto disk = Disk(1000);
  Put32(disk, 440, 0xCAFEF00D);
  MbrRecord(disk, 0, 0xEF, 10, 100, 0x80);
  // Slot 2 is the third slot, so this partition gets number 3 although slot 1 is empty.
  MbrRecord(disk, 2, 0x83, 200, 300);
  auto t = ReadMbr(SpanReader(disk), 512, 1000);
  ASSERT_TRUE(t.ok()) << t.failure().what;
  EXPECT_EQ(t->disk_signature, 0xCAFEF00Du);
  ASSERT_EQ(t->partitions.size(), 2u);
  EXPECT_EQ(t->partitions[0].number, 1u);
  EXPECT_TRUE(t->partitions[0].active);
  EXPECT_EQ(t->partitions[0].os_type, 0xEF);
  EXPECT_EQ(t->partitions[1].number, 3u);
  EXPECT_EQ(t->partitions[1].start_lba, 200u);
  EXPECT_EQ(t->partitions[1].block_count, 300u);
}

// The two records of an extended boot record use different bases. A logical partition counts from
// the record that describes it, giving 100 + 1 = 101 and 300 + 2 = 302, while the link counts from
// the start of the extended partition, giving 100 + 200 = 300. Logical partitions are numbered
// from 5, and the extended partition itself is not reported.
TEST(Mbr, WalksExtendedPartitionChain) {
  auto disk = Disk(2000);
  MbrRecord(disk, 0, 0x07, 10, 90);
  MbrRecord(disk, 1, 0x05, 100, 900);  // extended 100..999
  std::vector<uint8_t> ebr(512, 0);
  MbrRecord(ebr, 0, 0x83, 1, 99);      // logical at 101
  MbrRecord(ebr, 1, 0x05, 200, 300);   // next record at 300
  std::copy(ebr.begin(), ebr.end(), disk.begin() + 100 * 512);
  std::vector<uint8_t> ebr2(512, 0);
  MbrRecord(ebr2, 0, 0x0B, 2, 50);     // logical at 302
  std::copy(ebr2.begin(), ebr2.end(), disk.begin() + 300 * 512);
  auto t = ReadMbr(SpanReader(disk), 512, 2000);
  ASSERT_TRUE(t.ok()) << t.failure().what;
  ASSERT_EQ(t->partitions.size(), 3u);
  EXPECT_EQ(t->partitions[1].number, 5u);
  EXPECT_EQ(t->partitions[1].start_lba, 101u);
  EXPECT_EQ(t->partitions[2].number, 6u);
  EXPECT_EQ(t->partitions[2].start_lba, 302u);
  EXPECT_EQ(t->partitions[2].block_count, 50u);
}

struct MbrCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> make;
  ParseError expect;
};

class MbrDamageTest : public testing::TestWithParam<MbrCase> {};

TEST_P(MbrDamageTest, IsRefused) {
  auto disk = Disk(1000);
  GetParam().make(disk);
  auto t = ReadMbr(SpanReader(disk), 512, 1000);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), GetParam().expect) << t.failure().what;
}

// On the 1000-block disk, PastTheEnd has 10 + 991 = 1001, one block too many. StartPastTheEnd adds
// 0xFFFFFFF0 and 0x20, which in 32 bits would wrap to 0x10 and look valid. NoSignature clears
// bytes 510 and 511 last, since MbrRecord writes the signature.
INSTANTIATE_TEST_SUITE_P(
    Cases, MbrDamageTest,
    testing::Values(
        MbrCase{"NoSignature", [](auto& d) { MbrRecord(d, 0, 0x07, 10, 10); Put16(d, 510, 0); },
                ParseError::kBadSignature},
        MbrCase{"PastTheEnd", [](auto& d) { MbrRecord(d, 0, 0x07, 10, 991); }, ParseError::kOutOfBounds},
        MbrCase{"StartPastTheEnd", [](auto& d) { MbrRecord(d, 0, 0x07, 0xFFFFFFF0, 0x20); }, ParseError::kOutOfBounds},
        MbrCase{"Overlap", [](auto& d) { MbrRecord(d, 0, 0x07, 10, 100); MbrRecord(d, 1, 0x07, 50, 100); },
                ParseError::kBadField},
        MbrCase{"StartsAtBootRecord", [](auto& d) { MbrRecord(d, 0, 0x07, 0, 100); }, ParseError::kBadField},
        MbrCase{"BadBootIndicator", [](auto& d) { MbrRecord(d, 0, 0x07, 10, 100, 0x12); }, ParseError::kBadField},
        MbrCase{"ExtendedLoop",
                [](auto& d) {
                  MbrRecord(d, 0, 0x05, 100, 800);
                  std::vector<uint8_t> ebr(512, 0);
                  MbrRecord(ebr, 0, 0x83, 1, 50);
                  MbrRecord(ebr, 1, 0x05, 200, 100);  // -> 300
                  std::copy(ebr.begin(), ebr.end(), d.begin() + 100 * 512);
                  std::vector<uint8_t> ebr2(512, 0);
                  MbrRecord(ebr2, 0, 0x83, 1, 50);
                  // 100 + 200 = 300 again, so following links without noticing the repeat would
                  // never end.
                  MbrRecord(ebr2, 1, 0x05, 200, 100);  // back to 300 itself
                  std::copy(ebr2.begin(), ebr2.end(), d.begin() + 300 * 512);
                },
                ParseError::kChainLoop},
        MbrCase{"LogicalOutsideExtended",
                [](auto& d) {
                  MbrRecord(d, 0, 0x05, 100, 100);
                  std::vector<uint8_t> ebr(512, 0);
                  // 101 to 600 fits the disk but not the extended partition, which covers 100 to
                  // 199.
                  MbrRecord(ebr, 0, 0x83, 1, 500);
                  std::copy(ebr.begin(), ebr.end(), d.begin() + 100 * 512);
                },
                ParseError::kOutOfBounds}),
    [](const testing::TestParamInfo<MbrCase>& i) { return std::string(i.param.name); });

TEST(Mbr, TruncatedSectorIsRefused) {
  std::vector<uint8_t> sector(300, 0);
  EXPECT_EQ(ParseMbr(sector, 1000).error(), ParseError::kTruncated);
}

TEST(Mbr, ProtectiveRecordHidesThePartitions) {
  auto disk = Disk(1000);
  // The size is far beyond 1000 blocks, yet a protective record is exempt from the bounds check
  // applied to ordinary partitions.
  MbrRecord(disk, 0, 0xEE, 1, 0xFFFFFFFF);
  auto t = ReadMbr(SpanReader(disk), 512, 1000);
  ASSERT_TRUE(t.ok()) << t.failure().what;
  EXPECT_TRUE(t->protective);
  EXPECT_TRUE(t->partitions.empty());
}

}  // namespace
