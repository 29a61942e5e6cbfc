/*
 * Turns the bytes of a FAT volume, fetched through a caller's reader, into geometry, cluster
 * chains, directory entries and file data. Mount checks the boot sector and keeps the geometry
 * that later offset and range calculations rely on. A path look-up runs from Resolve through Find
 * and List to DirectoryBytes, which follows Chain and so FatEntryOf, before ScanEntries decodes
 * the raw records. FatEntryOf keeps one FAT sector cached in the volume, so even look-ups change
 * shared state. Failures travel back as Result values, except in Label, which falls back to the
 * boot sector's text.
 */
#include "sim/devices/storage/fat.h"

#include <algorithm>
#include <unordered_set>

namespace sim::storage {

namespace {

bool PowerOfTwo(uint64_t v) { return v && (v & (v - 1)) == 0; }

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Subtracting 0x20 folds ASCII and Latin-1 letters, e.g. 0xE9 to 0xC9. 0xF7 is the division sign
// and has no capital; characters outside these ranges compare exactly.
char16_t Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  return c;
}

// Bytes of a short name are taken as Latin-1; names in this model's images are ASCII.
std::u16string ShortName(std::span<const uint8_t> e) {
  uint8_t raw[11];
  std::copy_n(e.begin(), 11, raw);
  // A first byte of 0xE5 marks a deleted entry, so a name that really starts with 0xE5 is stored
  // with 0x05 and changed back here.
  if (raw[0] == 0x05) raw[0] = 0xE5;
  bool lower_base = e[12] & 0x08, lower_ext = e[12] & 0x10;
  auto part = [&](int from, int len, bool lower) {
    std::u16string s;
    for (int i = from; i < from + len; ++i) {
      char16_t c = raw[i];
      if (lower && c >= u'A' && c <= u'Z') c += 0x20;
      s.push_back(c);
    }
    while (!s.empty() && s.back() == u' ') s.pop_back();
    return s;
  };
  std::u16string base = part(0, 8, lower_base), ext = part(8, 3, lower_ext);
  return ext.empty() ? base : base + u"." + ext;
}

}  // namespace

bool NamesEqualIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Rotates the running sum right by one bit and adds the next byte, modulo 256: from 0x01 with byte
// 0x41 the low bit becomes 0x80 and the result is 0xC1. The input must be the stored bytes, before
// ShortName's changes.
uint8_t LfnChecksum(std::span<const uint8_t, 11> n) {
  uint8_t sum = 0;
  for (uint8_t c : n) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + c);
  return sum;
}

// Range checks come before the layout arithmetic, which divides by the sector and cluster sizes.
// An accepted geometry keeps the FATs, the fixed root directory and the numbered clusters inside
// volume_bytes, so the readers below do not check the volume size again.
Result<FatGeometry> ParseFatBootSector(std::span<const uint8_t> s, uint64_t volume_bytes) {
  if (!Has(s, 0, 512)) return Fail(ParseError::kTruncated, "boot sector shorter than 512 bytes");
  if (s[0] != 0xEB && s[0] != 0xE9) return Fail(ParseError::kBadSignature, "no jump instruction at the boot sector's start");
  if (Le16(s, 510) != 0xAA55) return Fail(ParseError::kBadSignature, "no 0xAA55 boot sector signature");
  FatGeometry g;
  g.bytes_per_sector = Le16(s, 11);
  g.sectors_per_cluster = s[13];
  g.reserved_sectors = Le16(s, 14);
  g.fat_count = s[16];
  g.root_entry_count = Le16(s, 17);
  uint32_t total16 = Le16(s, 19), fat16 = Le16(s, 22), total32 = Le32(s, 32), fat32 = Le32(s, 36);
  // The 16-bit count wins when it is nonzero; zero there sends us to the 32-bit field. The FAT
  // size follows the same rule.
  g.total_sectors = total16 ? total16 : total32;
  g.sectors_per_fat = fat16 ? fat16 : fat32;
  if (!PowerOfTwo(g.bytes_per_sector) || g.bytes_per_sector < 512 || g.bytes_per_sector > 4096)
    return Fail(ParseError::kBadField, "BytsPerSec not 512, 1024, 2048 or 4096");
  if (!PowerOfTwo(g.sectors_per_cluster) || g.sectors_per_cluster > 128)
    return Fail(ParseError::kBadField, "SecPerClus not a power of two up to 128");
  if (g.ClusterBytes() > 65536) return Fail(ParseError::kBadField, "clusters larger than 64 KiB");
  if (g.reserved_sectors == 0) return Fail(ParseError::kBadField, "no reserved sectors");
  if (g.fat_count == 0) return Fail(ParseError::kBadField, "no FAT");
  if (g.sectors_per_fat == 0) return Fail(ParseError::kBadField, "FAT size zero");
  if (g.total_sectors == 0) return Fail(ParseError::kBadField, "sector count zero");
  if (g.total_sectors > volume_bytes / g.bytes_per_sector)
    return Fail(ParseError::kOutOfBounds, "volume larger than the partition holding it");

  uint64_t root_sectors = (uint64_t(g.root_entry_count) * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
  uint64_t meta = g.reserved_sectors + uint64_t(g.fat_count) * g.sectors_per_fat + root_sectors;
  if (meta >= g.total_sectors) return Fail(ParseError::kBadField, "no data area after the FATs and root directory");
  // A 2880-sector floppy with 1 reserved sector, two 9-sector FATs and 224 root entries (14
  // sectors) has 33 sectors of metadata, leaving 2847 one-sector clusters, so it is FAT12. The
  // type follows from this count alone.
  uint64_t clusters = (g.total_sectors - meta) / g.sectors_per_cluster;
  if (clusters == 0) return Fail(ParseError::kBadField, "no data clusters");
  if (clusters < 4085) g.type = FatType::kFat12;
  else if (clusters < 65525) g.type = FatType::kFat16;
  else g.type = FatType::kFat32;
  // Cluster numbers run to cluster_count + 1, so this limit makes 0x0FFFFFF6 the highest and keeps
  // real clusters below the bad-cluster mark 0x0FFFFFF7 that Chain tests for.
  if (clusters > 0x0FFFFFF5) return Fail(ParseError::kBadField, "more clusters than FAT32 can number");
  g.cluster_count = static_cast<uint32_t>(clusters);

  uint64_t fat_bits = uint64_t(g.sectors_per_fat) * g.bytes_per_sector * 8;
  // FatType values are entry widths in bits. The two extra entries are the reserved numbers 0 and
  // 1: the floppy's FAT holds 9 * 512 * 8 / 12 = 3072 entries for the 2849 needed.
  uint64_t entry_bits = static_cast<uint64_t>(g.type);
  if (fat_bits / entry_bits < clusters + 2) return Fail(ParseError::kBadField, "FAT too small for the clusters");

  size_t ext = 36;  // extended boot record of FAT12/16
  if (g.type == FatType::kFat32) {
    if (g.root_entry_count != 0 || fat16 != 0) return Fail(ParseError::kBadField, "FAT32 with a fixed root directory");
    g.root_cluster = Le32(s, 44);
    if (g.root_cluster < 2 || g.root_cluster > g.cluster_count + 1)
      return Fail(ParseError::kOutOfBounds, "root cluster outside the data area");
    ext = 64;
  } else if (g.root_entry_count == 0) {
    return Fail(ParseError::kBadField, "FAT12/16 without root directory entries");
  }
  if (s[ext + 2] == 0x29) {
    g.volume_serial = Le32(s, ext + 3);
    g.bpb_label = TrimRight(std::string(reinterpret_cast<const char*>(s.data()) + ext + 7, 11));
  }
  g.fat_offset = uint64_t(g.reserved_sectors) * g.bytes_per_sector;
  g.root_dir_offset = g.fat_offset + uint64_t(g.fat_count) * g.sectors_per_fat * g.bytes_per_sector;
  g.root_dir_bytes = g.type == FatType::kFat32 ? 0 : uint64_t(g.root_entry_count) * 32;
  g.data_offset = meta * g.bytes_per_sector;
  return g;
}

Result<std::unique_ptr<FatVolume>> FatVolume::Mount(ByteReader reader, uint64_t volume_bytes) {
  std::vector<uint8_t> sector(512);
  if (volume_bytes < 512) return Fail(ParseError::kTruncated, "volume smaller than a boot sector");
  if (!reader(0, sector)) return Fail(ParseError::kIoError, "boot sector read failed");
  auto g = ParseFatBootSector(sector, volume_bytes);
  if (!g) return g.failure();
  return std::unique_ptr<FatVolume>(new FatVolume(std::move(reader), g.value()));
}

FatEntry FatVolume::Root() const {
  FatEntry r;
  r.is_root = true;
  r.attributes = kFatAttrDirectory;
  r.first_cluster = g_.type == FatType::kFat32 ? g_.root_cluster : 0;
  return r;
}

// Builds the entry byte by byte, low byte first, because a FAT12 entry can straddle two sectors:
// cluster 341 starts at offset 341 + 170 = 511, so with 512-byte sectors its second byte is in the
// next one. Reads come from the first FAT copy.
Result<uint32_t> FatVolume::FatEntryOf(uint32_t cluster) {
  if (cluster < 2 || cluster > g_.cluster_count + 1) return Fail(ParseError::kOutOfBounds, "cluster outside the data area");
  uint64_t off;
  size_t width;
  switch (g_.type) {
    case FatType::kFat12: off = cluster + cluster / 2; width = 2; break;
    case FatType::kFat16: off = uint64_t(cluster) * 2; width = 2; break;
    default: off = uint64_t(cluster) * 4; width = 4; break;
  }
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    uint64_t byte = off + i;
    uint64_t sector = byte / g_.bytes_per_sector;
    if (sector != fat_sector_index_) {
      fat_sector_.resize(g_.bytes_per_sector);
      if (!reader_(g_.fat_offset + sector * g_.bytes_per_sector, fat_sector_)) {
        // A failed read may have overwritten part of the buffer, so the cache is marked empty; the
        // old index would otherwise vouch for wrong bytes.
        fat_sector_index_ = ~0ull;
        return Fail(ParseError::kIoError, "FAT read failed");
      }
      fat_sector_index_ = sector;
    }
    value |= uint32_t(fat_sector_[byte % g_.bytes_per_sector]) << (8 * i);
  }
  switch (g_.type) {
    // Two entries share three bytes. An odd cluster owns the upper 12 bits of the pair read and an
    // even one the lower 12: 0x1234 gives 0x123 or 0x234.
    case FatType::kFat12: return (cluster & 1) ? value >> 4 : value & 0x0FFF;
    case FatType::kFat16: return value & 0xFFFF;
    default: return value & 0x0FFFFFFF;
  }
}

// Follows the links from first to an end mark. The whole chain is validated before it is returned,
// so callers can turn its clusters into offsets without checking them again.
Result<std::vector<uint32_t>> FatVolume::Chain(uint32_t first) {
  uint32_t bad, end_min;
  switch (g_.type) {
    case FatType::kFat12: bad = 0xFF7; end_min = 0xFF8; break;
    case FatType::kFat16: bad = 0xFFF7; end_min = 0xFFF8; break;
    default: bad = 0x0FFFFFF7; end_min = 0x0FFFFFF8; break;
  }
  std::vector<uint32_t> chain;
  std::unordered_set<uint32_t> seen;
  uint32_t c = first;
  while (true) {
    if (c < 2 || c > g_.cluster_count + 1) return Fail(ParseError::kOutOfBounds, "chain names a cluster outside the data area");
    if (!seen.insert(c).second) return Fail(ParseError::kChainLoop, "cluster chain loops");
    chain.push_back(c);
    auto next = FatEntryOf(c);
    if (!next) return next.failure();
    uint32_t n = next.value();
    // The end test comes before the next range check because end marks lie above the data area and
    // would be refused as out of bounds.
    if (n >= end_min) break;
    if (n == bad) return Fail(ParseError::kBadField, "chain runs into a bad cluster");
    if (n < 2) return Fail(ParseError::kBadField, "chain runs into a free cluster");
    c = n;
  }
  return chain;
}

Result<uint64_t> FatVolume::FreeClusters() {
  uint64_t free = 0;
  for (uint32_t c = 2; c <= g_.cluster_count + 1; ++c) {
    auto v = FatEntryOf(c);
    if (!v) return v.failure();
    if (v.value() == 0) ++free;
  }
  return free;
}

// The FAT12/16 root is a fixed region outside the data area; other directories, the FAT32 root
// included, are cluster chains joined in order. Length comes from the region or chain, and the
// result includes unused space after the last record.
Result<std::vector<uint8_t>> FatVolume::DirectoryBytes(const FatEntry& dir) {
  std::vector<uint8_t> bytes;
  if (dir.is_root && g_.type != FatType::kFat32) {
    bytes.resize(g_.root_dir_bytes);
    if (!reader_(g_.root_dir_offset, bytes)) return Fail(ParseError::kIoError, "root directory read failed");
    return bytes;
  }
  if (!dir.IsDirectory()) return Fail(ParseError::kNotADirectory, "not a directory");
  auto chain = Chain(dir.first_cluster);
  if (!chain) return chain.failure();
  uint32_t cb = g_.ClusterBytes();
  bytes.resize(chain->size() * uint64_t(cb));
  for (size_t i = 0; i < chain->size(); ++i) {
    if (!reader_(ClusterOffset(chain.value()[i]), std::span<uint8_t>(bytes).subspan(i * cb, cb)))
      return Fail(ParseError::kIoError, "directory cluster read failed");
  }
  return bytes;
}

namespace {

struct DirScan {
  std::vector<FatEntry> entries;
  std::u16string label;
  bool has_label = false;
};

// Long-name pieces are stored last piece first, ahead of their short entry, so expected counts
// down to 1 while lfn is filled from the back. A break in the run costs just the long name: the
// short entry is still listed under its short name.
DirScan ScanEntries(std::span<const uint8_t> bytes, FatType type) {
  DirScan out;
  std::u16string lfn;
  int expected = 0;  // sequence number the next long-name entry must carry; 0: none pending
  uint8_t checksum = 0;
  bool lfn_ok = false;
  auto reset = [&] { expected = 0; lfn_ok = false; lfn.clear(); };
  for (size_t off = 0; off + 32 <= bytes.size(); off += 32) {
    auto e = bytes.subspan(off, 32);
    if (e[0] == 0x00) break;  // no entries after this one
    if (e[0] == 0xE5) { reset(); continue; }
    uint8_t attr = e[11];
    if ((attr & 0x3F) == kFatAttrLongName) {
      int seq = e[0] & 0x1F;
      // 0x40 marks the piece stored first, which has the highest number and so fixes the buffer
      // length: 0x42 announces two pieces, 26 characters.
      if (e[0] & 0x40) {
        reset();
        lfn_ok = seq >= 1 && seq <= 20 && e[12] == 0 && Le16(e, 26) == 0;
        checksum = e[13];
        lfn.assign(size_t(seq) * 13, u'\0');
      } else if (expected == 0 || seq != expected - 1 || e[13] != checksum) {
        lfn_ok = false;
      }
      expected = seq;
      if (lfn_ok && seq >= 1) {
        static constexpr size_t kChars[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (size_t i = 0; i < 13; ++i) lfn[size_t(seq - 1) * 13 + i] = Le16(e, kChars[i]);
      }
      continue;
    }
    if (attr & kFatAttrVolumeId) {
      if (!(attr & kFatAttrDirectory) && !out.has_label) {
        std::u16string l;
        for (int i = 0; i < 11; ++i) l.push_back(e[i]);
        while (!l.empty() && l.back() == u' ') l.pop_back();
        out.label = l;
        out.has_label = true;
      }
      reset();
      continue;
    }
    FatEntry f;
    f.short_name = ShortName(e);
    f.name = f.short_name;
    uint8_t raw[11];
    std::copy_n(e.begin(), 11, raw);
    // The long name counts if the countdown reached piece 1 and the checksum matches this short
    // entry. Software unaware of long names can replace a short entry and leave old pieces in
    // front of it.
    if (lfn_ok && expected == 1 && LfnChecksum(std::span<const uint8_t, 11>(raw, 11)) == checksum) {
      // A name that fills its pieces exactly has no terminator; find then gives npos and substr
      // keeps all of it.
      auto end = lfn.find(u'\0');
      std::u16string name = lfn.substr(0, end);
      if (!name.empty()) f.name = name;
    }
    reset();
    f.attributes = attr;
    f.first_cluster = Le16(e, 26);
    if (type == FatType::kFat32) f.first_cluster |= uint32_t(Le16(e, 20)) << 16;
    f.size = Le32(e, 28);
    f.create_tenths = e[13];
    f.create_time = Le16(e, 14);
    f.create_date = Le16(e, 16);
    f.access_date = Le16(e, 18);
    f.write_time = Le16(e, 22);
    f.write_date = Le16(e, 24);
    if (f.IsDirectory()) f.size = 0;
    out.entries.push_back(std::move(f));
  }
  return out;
}

}  // namespace

Result<std::vector<FatEntry>> FatVolume::List(const FatEntry& dir) {
  auto bytes = DirectoryBytes(dir);
  if (!bytes) return bytes.failure();
  return ScanEntries(bytes.value(), g_.type).entries;
}

// An unreadable root directory is not an error here. has_label is tested rather than the text, so
// a blank label entry still wins over the boot sector.
std::u16string FatVolume::Label() {
  auto bytes = DirectoryBytes(Root());
  if (bytes) {
    DirScan scan = ScanEntries(bytes.value(), g_.type);
    if (scan.has_label) return scan.label;
  }
  if (g_.bpb_label == "NO NAME") return u"";
  return std::u16string(g_.bpb_label.begin(), g_.bpb_label.end());
}

// Either name matches, and the first match in disk order wins. The dot entries are skipped because
// Resolve handles them through its stack.
Result<FatEntry> FatVolume::Find(const FatEntry& dir, std::u16string_view name) {
  auto entries = List(dir);
  if (!entries) return entries.failure();
  for (const FatEntry& e : entries.value()) {
    if (e.name == u"." || e.name == u"..") continue;
    if (NamesEqualIgnoreCase(e.name, name) || NamesEqualIgnoreCase(e.short_name, name)) return e;
  }
  return Fail(ParseError::kNotFound, "no such entry");
}

// Ancestors stay on the stack, so ".." is a pop and needs no disk read: from root and A, the path
// "..\B" pops A and looks up B in the root. Empty parts are skipped, so an empty path returns the
// starting stack.
Result<std::vector<FatEntry>> FatVolume::Resolve(std::vector<FatEntry> stack, std::u16string_view path) {
  if (stack.empty() || (!path.empty() && path[0] == u'\\')) stack = {Root()};
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == u".") continue;
    if (!stack.back().IsDirectory()) return Fail(ParseError::kNotADirectory, "path goes through a file");
    if (part == u"..") {
      if (stack.size() == 1) return Fail(ParseError::kNotFound, "\"..\" above the root");
      stack.pop_back();
      continue;
    }
    auto next = Find(stack.back(), part);
    if (!next) return next.failure();
    stack.push_back(std::move(next.value()));
  }
  return stack;
}

Result<FatEntry> FatVolume::Lookup(std::u16string_view path) {
  auto stack = Resolve({Root()}, path);
  if (!stack) return stack.failure();
  return stack->back();
}

// An offset at or past the recorded size gives 0 bytes and no error. That test precedes Chain
// because an empty file can have first cluster 0, which Chain refuses.
Result<size_t> FatVolume::Read(const FatEntry& file, uint64_t offset, std::span<uint8_t> out) {
  if (file.IsDirectory()) return Fail(ParseError::kBadField, "a directory has no file data");
  if (offset >= file.size || out.empty()) return size_t(0);
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), file.size - offset));
  auto chain = Chain(file.first_cluster);
  if (!chain) return chain.failure();
  uint32_t cb = g_.ClusterBytes();
  // Rounds up to the clusters the size calls for; this one check keeps index inside the chain in
  // the loop below.
  uint64_t needed = (uint64_t(file.size) + cb - 1) / cb;
  if (chain->size() < needed) return Fail(ParseError::kOutOfBounds, "cluster chain shorter than the file");
  size_t done = 0;
  while (done < n) {
    uint64_t pos = offset + done;
    size_t index = static_cast<size_t>(pos / cb);
    uint32_t in_cluster = static_cast<uint32_t>(pos % cb);
    // Each step stops at a cluster edge: with 4096-byte clusters, 6000 bytes from offset 1000
    // split into 3096 and 2904.
    size_t take = std::min<size_t>(n - done, cb - in_cluster);
    if (!reader_(ClusterOffset(chain.value()[index]) + in_cluster, out.subspan(done, take)))
      return Fail(ParseError::kIoError, "file data read failed");
    done += take;
  }
  return n;
}

}  // namespace sim::storage
