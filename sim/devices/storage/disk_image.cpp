/*
 * Serves byte-range reads and writes of a disk held either in a file or in memory. The factories
 * validate the block size and record the disk's size once; later range checks rely on that size. A
 * negative fd_ selects the memory buffer, otherwise the descriptor belongs to the object and is
 * closed with it.
 */
#include "sim/devices/storage/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::storage {

namespace {
void CheckBlockSize(uint32_t bs) {
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 1536 & 1535 is 1024
  // and is rejected.
  if (bs < 512 || (bs & (bs - 1)) != 0) throw std::runtime_error("disk block size must be a power of two from 512");
}
}  // namespace

std::shared_ptr<DiskImage> DiskImage::OpenFile(const std::string& path, Options options) {
  CheckBlockSize(options.block_size);
  int fd = ::open(path.c_str(), (options.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open disk image " + path + ": " + std::strerror(errno));
  struct stat st {};
  // No DiskImage owns the descriptor yet, so it has to be closed by hand before throwing.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot stat disk image " + path);
  }
  std::shared_ptr<DiskImage> d(new DiskImage());
  d->fd_ = fd;
  d->path_ = path;
  d->size_ = static_cast<uint64_t>(st.st_size);
  d->block_size_ = options.block_size;
  d->read_only_ = options.read_only;
  return d;
}

std::shared_ptr<DiskImage> DiskImage::FromBytes(std::vector<uint8_t> bytes, Options options) {
  CheckBlockSize(options.block_size);
  std::shared_ptr<DiskImage> d(new DiskImage());
  // Must precede the move, which takes the contents out of bytes.
  d->size_ = bytes.size();
  d->bytes_ = std::move(bytes);
  d->block_size_ = options.block_size;
  d->read_only_ = options.read_only;
  return d;
}

DiskImage::~DiskImage() {
  if (fd_ >= 0) ::close(fd_);
}

bool DiskImage::Read(uint64_t offset, std::span<uint8_t> out) const {
  // Subtracting avoids overflow in offset + size. With 1024 bytes, offset 1000 and length 32 fail
  // because only 24 remain.
  if (offset > SizeBytes() || out.size() > SizeBytes() - offset) return false;
  ++reads_;
  if (fd_ < 0) {
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return true;
  }
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance after shrinking since it was opened; out may
    // then be partly filled.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool DiskImage::Write(uint64_t offset, std::span<const uint8_t> data) {
  if (read_only_) return false;
  if (offset > SizeBytes() || data.size() > SizeBytes() - offset) return false;
  ++writes_;
  if (fd_ < 0) {
    if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return true;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool DiskImage::Flush() { return fd_ < 0 || read_only_ || ::fsync(fd_) == 0; }

// The reader captures this without sharing ownership, so the image must outlive it.
ByteReader DiskImage::Reader() const {
  return [this](uint64_t offset, std::span<uint8_t> out) { return Read(offset, out); };
}

}  // namespace sim::storage
