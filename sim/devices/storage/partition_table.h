// Partition tables of a disk: the GUID partition table (protective MBR, primary header with the
// backup as fallback, CRC32 of header and entry array, the entries) and the legacy master boot
// record (four primary partitions and the logical partitions of an extended one).
//
// The parsers take the disk as a ByteReader plus its block size and last LBA, and trust nothing
// they read: every LBA, count and size is checked against the disk and the table before use.
//
//   auto table = sim::storage::ReadPartitionTable(reader, 512, last_lba);
//   if (table) for (const auto& p : table->partitions) ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/storage/parse_result.h"
#include "uefi/base.h"

namespace sim::storage {

// ---- GPT --------------------------------------------------------------------------------------
struct GptHeader {
  uint64_t my_lba = 0;
  uint64_t alternate_lba = 0;
  uint64_t first_usable_lba = 0;
  uint64_t last_usable_lba = 0;
  EFI_GUID disk_guid{};
  uint64_t entry_lba = 0;
  uint32_t entry_count = 0;
  uint32_t entry_size = 0;
  uint32_t entry_array_crc = 0;
  uint64_t EntryArrayBytes() const { return uint64_t(entry_count) * entry_size; }
};

struct GptPartition {
  uint32_t number = 0;  // 1-based index of the entry in the array
  EFI_GUID type_guid{};
  EFI_GUID unique_guid{};
  uint64_t start_lba = 0;
  uint64_t end_lba = 0;  // inclusive
  uint64_t attributes = 0;
  std::u16string name;
  uint64_t BlockCount() const { return end_lba - start_lba + 1; }
};

struct GptTable {
  GptHeader header;
  bool from_backup = false;  // the primary header or array was bad
  std::vector<GptPartition> partitions;  // valid, used entries in array order
};

// `block` is the whole block read at `my_lba`; `last_lba` the disk's last block.
Result<GptHeader> ParseGptHeader(std::span<const uint8_t> block, uint64_t my_lba, uint64_t last_lba);
// `array` holds at least header.EntryArrayBytes() bytes read at header.entry_lba. Unused
// entries, entries outside the usable area, reversed entries and entries overlapping an earlier
// one are left out.
Result<std::vector<GptPartition>> ParseGptEntries(const GptHeader& header, std::span<const uint8_t> array);
// The primary table, or the backup when the primary header or its array is bad.
Result<GptTable> ReadGpt(const ByteReader& disk, uint32_t block_size, uint64_t last_lba);

// ---- MBR --------------------------------------------------------------------------------------
inline constexpr uint8_t kMbrTypeProtective = 0xEE;
inline constexpr uint8_t kMbrTypeEfiSystem = 0xEF;

struct MbrPartition {
  uint32_t number = 0;  // 1..4 primary, 5.. logical partitions in chain order
  uint8_t os_type = 0;
  bool active = false;
  uint64_t start_lba = 0;
  uint64_t block_count = 0;
};

struct MbrTable {
  uint32_t disk_signature = 0;
  bool protective = false;  // a GPT disk's protective MBR: the partitions are in the GPT
  std::vector<MbrPartition> partitions;  // primary (without extended containers) and logical
  std::vector<MbrPartition> extended;    // extended containers among the primary records
};

bool IsExtendedType(uint8_t os_type);
// The first 512 bytes of LBA 0. Records past the disk's end or overlapping each other make the
// whole record invalid (kOutOfBounds / kBadField), as a firmware refuses such a disk.
Result<MbrTable> ParseMbr(std::span<const uint8_t> sector0, uint64_t total_blocks);
// ParseMbr plus the chain of extended boot records (each link checked to stay inside the
// extended partition; a link back to an earlier record is kChainLoop).
Result<MbrTable> ReadMbr(const ByteReader& disk, uint32_t block_size, uint64_t total_blocks);

// ---- Either -----------------------------------------------------------------------------------
struct PartitionTable {
  enum Kind { kGpt, kMbr } kind = kMbr;
  GptTable gpt;  // kind == kGpt
  MbrTable mbr;  // kind == kMbr (and the protective MBR of a GPT disk)
};
// LBA 0 decides: a protective MBR means GPT, anything else a legacy MBR.
Result<PartitionTable> ReadPartitionTable(const ByteReader& disk, uint32_t block_size, uint64_t last_lba);

}  // namespace sim::storage
