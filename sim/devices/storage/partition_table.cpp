/*
 * Turns the raw blocks of a disk into checked lists of partitions, for both GPT and MBR.
 * ReadPartitionTable starts with the MBR and goes on to the GPT only when a protective record is
 * present. The Read functions fetch blocks through the ByteReader and the Parse functions judge
 * bytes already in memory, so each length or LBA taken from the disk is checked before it steers
 * the next read. An ill-placed GPT entry is dropped alone, while a bad MBR record refuses the
 * whole table.
 */
#include "sim/devices/storage/partition_table.h"

#include <algorithm>
#include <set>

#include "uefi/protocols/block_io.h"

namespace sim::storage {

namespace {

// The fixed fields end with the entry array CRC, 4 bytes at offset 88.
constexpr size_t kGptHeaderBytes = 92;

bool IsZeroGuid(const EFI_GUID& g) { return g == EFI_PART_TYPE_UNUSED_GUID; }

// Reads `count` blocks at `lba`, refusing ranges that overflow or pass `last_lba`.
Result<std::vector<uint8_t>> ReadBlocks(const ByteReader& disk, uint32_t block_size, uint64_t last_lba,
                                        uint64_t lba, uint64_t bytes) {
  if (lba > last_lba) return Fail(ParseError::kOutOfBounds, "LBA past the end of the disk");
  // Rounds up to whole blocks: 16384 bytes in 512-byte blocks make 32, one byte more makes 33. The
  // buffer returned can therefore be longer than asked.
  uint64_t blocks = (bytes + block_size - 1) / block_size;
  // Comparing against the blocks left, instead of adding to lba, avoids overflow; the check above
  // keeps the subtraction from going below zero.
  if (blocks > last_lba - lba + 1) return Fail(ParseError::kOutOfBounds, "read past the end of the disk");
  // The size can come from an on-disk header, so it is capped at 4 GiB before anything is
  // allocated.
  if (bytes > (uint64_t(1) << 32)) return Fail(ParseError::kOutOfBounds, "read too large");
  std::vector<uint8_t> buf(blocks * block_size);
  if (!disk(lba * block_size, buf)) return Fail(ParseError::kIoError, "disk read failed");
  return buf;
}

}  // namespace

// ---- GPT --------------------------------------------------------------------------------------

Result<GptHeader> ParseGptHeader(std::span<const uint8_t> block, uint64_t my_lba, uint64_t last_lba) {
  // The span must be exactly one block, since its size serves as the block size further down.
  if (!Has(block, 0, kGptHeaderBytes)) return Fail(ParseError::kTruncated, "GPT header shorter than 92 bytes");
  if (Le64(block, 0) != EFI_PTAB_HEADER_ID) return Fail(ParseError::kBadSignature, "no \"EFI PART\" signature");
  uint32_t header_size = Le32(block, 12);
  if (header_size < kGptHeaderBytes || header_size > block.size())
    return Fail(ParseError::kBadField, "GPT HeaderSize outside 92..block size");
  // The CRC is defined with its own field set to zero, hence the working copy. It covers
  // HeaderSize bytes, not the whole block, so that size must be bounded first.
  std::vector<uint8_t> copy(block.begin(), block.begin() + header_size);
  copy[16] = copy[17] = copy[18] = copy[19] = 0;
  if (Crc32(copy) != Le32(block, 16)) return Fail(ParseError::kBadChecksum, "GPT header CRC32 mismatch");

  GptHeader h;
  h.my_lba = Le64(block, 24);
  h.alternate_lba = Le64(block, 32);
  h.first_usable_lba = Le64(block, 40);
  h.last_usable_lba = Le64(block, 48);
  h.disk_guid = GuidAt(block, 56);
  h.entry_lba = Le64(block, 72);
  h.entry_count = Le32(block, 80);
  h.entry_size = Le32(block, 84);
  h.entry_array_crc = Le32(block, 88);

  // Catches a header copied to the wrong place, such as the backup header found at LBA 1.
  if (h.my_lba != my_lba) return Fail(ParseError::kBadField, "GPT MyLBA does not name the block it is in");
  if (h.first_usable_lba > h.last_usable_lba) return Fail(ParseError::kBadField, "FirstUsableLBA after LastUsableLBA");
  if (h.last_usable_lba > last_lba) return Fail(ParseError::kOutOfBounds, "LastUsableLBA past the end of the disk");
  // A power of two shares no bit with its predecessor: 128 & 127 is 0, but 192 & 191 is 128 and is
  // refused.
  if (h.entry_size < sizeof(EFI_PARTITION_ENTRY) || (h.entry_size & (h.entry_size - 1)) != 0)
    return Fail(ParseError::kBadField, "SizeOfPartitionEntry is not 128 times a power of two");
  uint64_t block_size = block.size();
  uint64_t array_blocks = (h.EntryArrayBytes() + block_size - 1) / block_size;
  if (h.entry_lba > last_lba || array_blocks > last_lba - h.entry_lba + 1)
    return Fail(ParseError::kOutOfBounds, "partition entry array runs past the end of the disk");
  // Inclusive last block of the array. With 128 entries of 128 bytes and 512-byte blocks, an array
  // at LBA 2 ends at 33, so the usable area may begin at 34.
  uint64_t array_end = h.entry_lba + (array_blocks ? array_blocks - 1 : 0);
  bool before_usable = array_end < h.first_usable_lba;
  bool after_usable = h.entry_lba > h.last_usable_lba;
  // The array may lie on either side of the usable area, as the primary has it before and the
  // backup after. An empty array occupies nothing and skips the test.
  if (array_blocks && !before_usable && !after_usable)
    return Fail(ParseError::kBadField, "partition entry array overlaps the usable area");
  if (array_blocks && (h.entry_lba == 0 || (my_lba >= h.entry_lba && my_lba <= array_end)))
    return Fail(ParseError::kBadField, "partition entry array overlaps the MBR or the header");
  if (h.first_usable_lba <= my_lba && my_lba <= h.last_usable_lba)
    return Fail(ParseError::kBadField, "GPT header lies inside the usable area");
  return h;
}

Result<std::vector<GptPartition>> ParseGptEntries(const GptHeader& h, std::span<const uint8_t> array) {
  uint64_t bytes = h.EntryArrayBytes();
  if (!Has(array, 0, bytes)) return Fail(ParseError::kTruncated, "partition entry array shorter than its header says");
  // The CRC covers unused entries too, but not the padding that ReadBlocks adds to fill the last
  // block.
  if (Crc32(array.first(bytes)) != h.entry_array_crc)
    return Fail(ParseError::kBadChecksum, "partition entry array CRC32 mismatch");
  std::vector<GptPartition> out;
  for (uint32_t i = 0; i < h.entry_count; ++i) {
    // Widening i first keeps the product from wrapping at 32 bits.
    auto e = array.subspan(uint64_t(i) * h.entry_size, h.entry_size);
    GptPartition p;
    p.type_guid = GuidAt(e, 0);
    if (IsZeroGuid(p.type_guid)) continue;
    // Numbers follow the slot, not the count of partitions found: if slot 0 is empty, the entry in
    // slot 1 is still number 2.
    p.number = i + 1;
    p.unique_guid = GuidAt(e, 16);
    p.start_lba = Le64(e, 32);
    p.end_lba = Le64(e, 40);
    p.attributes = Le64(e, 48);
    // A name of all 36 characters has no terminator. The field ends at 56 + 72 = 128, the smallest
    // entry size accepted.
    for (size_t c = 0; c < 36; ++c) {
      char16_t ch = Le16(e, 56 + 2 * c);
      if (ch == 0) break;
      p.name.push_back(ch);
    }
    if (p.start_lba > p.end_lba || p.start_lba < h.first_usable_lba || p.end_lba > h.last_usable_lba) continue;
    // Both ends are inclusive, so 100..199 collides with 199..300 but not with 200..300. The entry
    // earlier in the table wins.
    bool overlaps = std::any_of(out.begin(), out.end(), [&](const GptPartition& q) {
      return p.start_lba <= q.end_lba && q.start_lba <= p.end_lba;
    });
    if (overlaps) continue;
    out.push_back(std::move(p));
  }
  return out;
}

Result<GptTable> ReadGpt(const ByteReader& disk, uint32_t block_size, uint64_t last_lba) {
  // Header and array are checked as one unit, so a damaged array also sends the caller to the
  // backup, even if the primary header is intact.
  auto read_table = [&](uint64_t lba) -> Result<GptTable> {
    auto block = ReadBlocks(disk, block_size, last_lba, lba, block_size);
    if (!block) return block.failure();
    auto header = ParseGptHeader(block.value(), lba, last_lba);
    if (!header) return header.failure();
    auto array = ReadBlocks(disk, block_size, last_lba, header->entry_lba, header->EntryArrayBytes());
    if (!array) return array.failure();
    auto entries = ParseGptEntries(header.value(), array.value());
    if (!entries) return entries.failure();
    GptTable t;
    t.header = header.value();
    t.partitions = std::move(entries.value());
    return t;
  };
  // The MBR, primary header and backup header need three separate blocks; with last_lba 1 both
  // headers would be the same block.
  if (last_lba < 2) return Fail(ParseError::kOutOfBounds, "disk too small for a GPT");
  auto primary = read_table(PRIMARY_PART_HEADER_LBA);
  if (primary) return primary;
  // The backup header sits in the disk's last block.
  auto backup = read_table(last_lba);
  // When both copies fail, the primary's failure is the one reported.
  if (!backup) return primary.failure();
  backup->from_backup = true;
  return backup;
}

// ---- MBR --------------------------------------------------------------------------------------

bool IsExtendedType(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }

namespace {

// Start and size are 32-bit on disk but held in 64 bits, so adding them cannot wrap. What start is
// relative to depends on the caller: the disk in sector 0, other bases in extended boot records.
struct RawRecord {
  uint8_t boot = 0;
  uint8_t type = 0;
  uint64_t start = 0;
  uint64_t size = 0;
};

Result<std::vector<RawRecord>> ParseRecords(std::span<const uint8_t> sector) {
  if (!Has(sector, 0, 512)) return Fail(ParseError::kTruncated, "boot record shorter than 512 bytes");
  if (Le16(sector, 510) != MBR_SIGNATURE) return Fail(ParseError::kBadSignature, "no 0xAA55 boot record signature");
  std::vector<RawRecord> out;
  for (size_t i = 0; i < MAX_MBR_PARTITIONS; ++i) {
    // The four 16-byte records run from 446 to 509, right up to the signature at 510.
    size_t off = 446 + 16 * i;
    out.push_back({sector[off], sector[off + 4], Le32(sector, off + 8), Le32(sector, off + 12)});
  }
  return out;
}

// Half-open ranges: 50 blocks at 100 and 10 blocks at 150 only touch, since 150 < 150 is false.
// Sizes must not be zero.
bool Overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

}  // namespace

Result<MbrTable> ParseMbr(std::span<const uint8_t> sector0, uint64_t total_blocks) {
  auto records = ParseRecords(sector0);
  if (!records) return records.failure();
  MbrTable t;
  t.disk_signature = Le32(sector0, 440);
  std::vector<MbrPartition> used;
  for (size_t i = 0; i < records->size(); ++i) {
    const RawRecord& r = records.value()[i];
    // Tested before the empty-record check, so a protective record of size zero still marks the
    // disk as GPT.
    if (r.type == kMbrTypeProtective) t.protective = true;
    if (r.type == 0 || r.size == 0) continue;
    if (r.boot != 0 && r.boot != MBR_ACTIVE_PARTITION) return Fail(ParseError::kBadField, "boot indicator neither 0 nor 0x80");
    if (r.type == kMbrTypeProtective) continue;  // spans the disk, may be clipped: not a partition
    if (r.start == 0) return Fail(ParseError::kBadField, "partition starts at the boot record");
    if (r.start > total_blocks || r.size > total_blocks - r.start)
      return Fail(ParseError::kOutOfBounds, "partition runs past the end of the disk");
    // The list holds extended partitions as well as primaries, so neither kind may overlap the
    // other.
    for (const auto& q : used)
      if (Overlap(r.start, r.size, q.start_lba, q.block_count)) return Fail(ParseError::kBadField, "partitions overlap");
    MbrPartition p{uint32_t(i + 1), r.type, r.boot == MBR_ACTIVE_PARTITION, r.start, r.size};
    used.push_back(p);
    (IsExtendedType(r.type) ? t.extended : t.partitions).push_back(p);
  }
  // The GPT is authoritative on such a disk, so ordinary records beside the protective one are
  // dropped. A malformed one has already failed the parse above.
  if (t.protective) {
    t.partitions.clear();
    t.extended.clear();
  }
  return t;
}

Result<MbrTable> ReadMbr(const ByteReader& disk, uint32_t block_size, uint64_t total_blocks) {
  // A zero count also arises when ReadPartitionTable adds one to an all-ones last_lba.
  if (block_size < 512 || total_blocks == 0) return Fail(ParseError::kOutOfBounds, "no room for a boot record");
  std::vector<uint8_t> sector(block_size);
  if (!disk(0, sector)) return Fail(ParseError::kIoError, "disk read failed");
  auto table = ParseMbr(sector, total_blocks);
  if (!table || table->protective) return table;
  // Numbers 1 to 4 belong to the slots of sector 0. Logical partitions count on from 5 across all
  // extended partitions.
  uint32_t next_number = 5;
  for (const MbrPartition& ext : table->extended) {
    // Each extended boot record holds one logical partition (relative to the record itself) and
    // the link to the next record (relative to the start of the extended partition).
    std::set<uint64_t> seen;
    uint64_t ebr = ext.start_lba;
    while (true) {
      if (!seen.insert(ebr).second) return Fail(ParseError::kChainLoop, "extended boot records link in a circle");
      // The sector buffer is reused for each record, which works because ParseRecords returns
      // copies.
      if (!disk(ebr * block_size, sector)) return Fail(ParseError::kIoError, "disk read failed");
      auto recs = ParseRecords(sector);
      if (!recs) return recs.failure();
      const RawRecord& logical = recs.value()[0];
      const RawRecord& link = recs.value()[1];
      if (logical.type != 0 && logical.size != 0) {
        // With an extended partition at 1000 and a link of 500, the record sits at 1500; a logical
        // start of 63 then gives 1563.
        uint64_t start = ebr + logical.start;
        if (logical.start == 0 || start < ebr || start > ext.start_lba + ext.block_count ||
            logical.size > ext.start_lba + ext.block_count - start)
          return Fail(ParseError::kOutOfBounds, "logical partition outside its extended partition");
        // The list holds primaries and earlier logical partitions but not the extended container,
        // which would overlap everything inside it.
        for (const auto& q : table->partitions)
          if (Overlap(start, logical.size, q.start_lba, q.block_count))
            return Fail(ParseError::kBadField, "partitions overlap");
        table->partitions.push_back({next_number++, logical.type, logical.boot == MBR_ACTIVE_PARTITION, start, logical.size});
      }
      // Only the link ends the chain; a record without a logical partition can still lead to
      // another.
      if (link.type == 0 || link.size == 0) break;
      if (!IsExtendedType(link.type)) return Fail(ParseError::kBadField, "extended boot record links to a non-extended record");
      uint64_t next = ext.start_lba + link.start;
      // A link of zero would lead back to the first record, and one below block_count keeps the
      // next record inside the extended partition.
      if (link.start == 0 || link.start >= ext.block_count) return Fail(ParseError::kOutOfBounds, "extended boot record link outside the extended partition");
      ebr = next;
    }
  }
  return table;
}

Result<PartitionTable> ReadPartitionTable(const ByteReader& disk, uint32_t block_size, uint64_t last_lba) {
  auto mbr = ReadMbr(disk, block_size, last_lba + 1);
  if (!mbr) return mbr.failure();
  PartitionTable t;
  t.mbr = mbr.value();
  if (mbr->protective) {
    auto gpt = ReadGpt(disk, block_size, last_lba);
    // A protective MBR with no valid GPT is a failure, not an empty MBR table.
    if (!gpt) return gpt.failure();
    t.kind = PartitionTable::kGpt;
    t.gpt = std::move(gpt.value());
  }
  return t;
}

}  // namespace sim::storage
