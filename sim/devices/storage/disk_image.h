// The bytes behind a simulated disk: an image file (read through pread/pwrite, so a large sparse
// image costs nothing until it is read) or a byte vector held in memory, with its block size.
//
//   auto disk = sim::storage::DiskImage::OpenFile("/tmp/x/disk.img", {.block_size = 512});
//   auto ram = sim::storage::DiskImage::FromBytes(std::move(bytes), {.read_only = true});
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/storage/parse_result.h"

namespace sim::storage {

class DiskImage {
 public:
  struct Options {
    uint32_t block_size = 512;  // 512 or 4096 (any power of two from 512 is accepted)
    bool read_only = false;
  };

  // Throws std::runtime_error when the file cannot be opened or the block size is unusable.
  static std::shared_ptr<DiskImage> OpenFile(const std::string& path, Options options);
  static std::shared_ptr<DiskImage> OpenFile(const std::string& path) { return OpenFile(path, Options{}); }
  static std::shared_ptr<DiskImage> FromBytes(std::vector<uint8_t> bytes, Options options);
  static std::shared_ptr<DiskImage> FromBytes(std::vector<uint8_t> bytes) { return FromBytes(std::move(bytes), Options{}); }
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  uint32_t BlockSize() const { return block_size_; }
  // Whole blocks only: a partial block at the end of a file is not part of the disk.
  uint64_t BlockCount() const { return size_ / block_size_; }
  uint64_t SizeBytes() const { return BlockCount() * block_size_; }
  bool ReadOnly() const { return read_only_; }
  const std::string& Path() const { return path_; }

  // Byte-granular access inside [0, SizeBytes()); false when the range leaves the disk or the
  // file operation fails. Write also fails on a read-only image.
  bool Read(uint64_t offset, std::span<uint8_t> out) const;
  bool Write(uint64_t offset, std::span<const uint8_t> data);
  bool Flush();

  // Counters for tests: how many reads and writes reached the image.
  uint64_t ReadCount() const { return reads_; }
  uint64_t WriteCount() const { return writes_; }

  ByteReader Reader() const;

 private:
  DiskImage() = default;
  int fd_ = -1;
  std::vector<uint8_t> bytes_;
  std::string path_;
  uint64_t size_ = 0;
  uint32_t block_size_ = 512;
  bool read_only_ = false;
  mutable uint64_t reads_ = 0;
  uint64_t writes_ = 0;
};

}  // namespace sim::storage
