/*
 * Serves Block I/O, Block I/O 2 and Disk I/O on one handle. The static entry points recover the
 * object from the protocol pointer, and block requests pass through Check before they reach the
 * subclass's Transfer. Disk I/O turns byte ranges into whole-block calls on the same object's
 * Block I/O, so those calls are checked too. All paths share media_, which DiskDevice refreshes
 * from its image; the media id in it lets requests made for an earlier medium be refused.
 */
#include "sim/devices/storage/block_device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim::storage {

BlockDevice::BlockDevice(Platform& platform) : platform_(platform) {
  // From casts a protocol pointer back to its Wrap and reads self, which works because proto is
  // the first member. The protocols also point at media_ inside this object, so its address must
  // stay fixed while they are in use.
  block_io_.self = block_io2_.self = disk_io_.self = this;
  block_io_.proto = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &media_, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
  block_io2_.proto = {&media_, ResetEx, ReadBlocksEx, WriteBlocksEx, FlushBlocksEx};
  disk_io_.proto = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
}

// The order of the tests decides which status a caller sees: a missing medium hides a stale id,
// and a stale id hides write protection. Size and range are looked at last.
EFI_STATUS BlockDevice::Check(UINT32 media_id, EFI_LBA lba, UINTN size, const VOID* buffer, bool write) const {
  if (!media_.MediaPresent) return EFI_NO_MEDIA;
  if (media_id != media_.MediaId) return EFI_MEDIA_CHANGED;
  if (write && media_.ReadOnly) return EFI_WRITE_PROTECTED;
  // An empty request succeeds before buffer, alignment and LBA are tested, so a null buffer or an
  // LBA past the end is accepted here.
  if (size == 0) return EFI_SUCCESS;
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (size % media_.BlockSize) return EFI_BAD_BUFFER_SIZE;
  if (media_.IoAlign > 1 && reinterpret_cast<uintptr_t>(buffer) % media_.IoAlign) return EFI_INVALID_PARAMETER;
  UINT64 blocks = size / media_.BlockSize;
  // The first test keeps the subtraction from wrapping, and comparing against the blocks left
  // avoids computing lba + blocks, which could overflow. With LastBlock 99 and lba 98, two blocks
  // remain, so a request for three fails.
  if (lba > media_.LastBlock || blocks > media_.LastBlock - lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockDevice::Reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI BlockDevice::ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                          UINTN BufferSize, VOID* Buffer) {
  if (!This) return EFI_INVALID_PARAMETER;
  BlockDevice* d = From(This);
  EFI_STATUS st = d->Check(MediaId, Lba, BufferSize, Buffer, false);
  // An empty request ends here with success, so Transfer gets at least one whole block.
  if (EFI_ERROR(st) || BufferSize == 0) return st;
  return d->Transfer(false, Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI BlockDevice::WriteBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID* Buffer) {
  if (!This) return EFI_INVALID_PARAMETER;
  BlockDevice* d = From(This);
  EFI_STATUS st = d->Check(MediaId, Lba, BufferSize, Buffer, true);
  if (EFI_ERROR(st) || BufferSize == 0) return st;
  return d->Transfer(true, Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI BlockDevice::FlushBlocks(EFI_BLOCK_IO_PROTOCOL* This) {
  if (!This) return EFI_INVALID_PARAMETER;
  BlockDevice* d = From(This);
  // No media id is passed in, so presence is the one test made; DiskDevice::Flush relies on it
  // because it dereferences the image.
  if (!d->media_.MediaPresent) return EFI_NO_MEDIA;
  return d->Flush();
}

// Block I/O 2 transfers complete at once; a token with an event gets its status and a signal.
void BlockDevice::Complete(EFI_BLOCK_IO2_TOKEN* token, EFI_STATUS status) {
  // The status has to be stored before the signal, since the event's notification may read the
  // token as soon as it runs.
  token->TransactionStatus = status;
  ModelScope model(platform_);
  platform_.BootServices()->SignalEvent(token->Event);
}

EFI_STATUS EFIAPI BlockDevice::ResetEx(EFI_BLOCK_IO2_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI BlockDevice::ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                            EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, VOID* Buffer) {
  if (!This) return EFI_INVALID_PARAMETER;
  BlockDevice* d = From(This);
  EFI_STATUS st = d->Check(MediaId, Lba, BufferSize, Buffer, false);
  // A rejected request returns its error directly and the event is not signalled, so a caller must
  // not wait on it after an error return.
  if (EFI_ERROR(st)) return st;
  if (BufferSize) st = d->Transfer(false, Lba, BufferSize, Buffer);
  // Once checked, a request with an event returns EFI_SUCCESS even if the transfer failed; the
  // real result is in TransactionStatus. Without a token or event, the transfer status is returned
  // directly.
  if (Token && Token->Event) {
    d->Complete(Token, st);
    return EFI_SUCCESS;
  }
  return st;
}

EFI_STATUS EFIAPI BlockDevice::WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                             EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, VOID* Buffer) {
  if (!This) return EFI_INVALID_PARAMETER;
  BlockDevice* d = From(This);
  EFI_STATUS st = d->Check(MediaId, Lba, BufferSize, Buffer, true);
  if (EFI_ERROR(st)) return st;
  // An empty write skips Transfer but still completes the token below, with the success status
  // left by Check.
  if (BufferSize) st = d->Transfer(true, Lba, BufferSize, Buffer);
  if (Token && Token->Event) {
    d->Complete(Token, st);
    return EFI_SUCCESS;
  }
  return st;
}

EFI_STATUS EFIAPI BlockDevice::FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, EFI_BLOCK_IO2_TOKEN* Token) {
  if (!This) return EFI_INVALID_PARAMETER;
  BlockDevice* d = From(This);
  if (!d->media_.MediaPresent) return EFI_NO_MEDIA;
  EFI_STATUS st = d->Flush();
  // A flush failure follows the same rule as a transfer failure: through the token if it has an
  // event, otherwise as the return value.
  if (Token && Token->Event) {
    d->Complete(Token, st);
    return EFI_SUCCESS;
  }
  return st;
}

// Byte-granular access through this handle's own block I/O: whole blocks are read (and for a
// write, read, patched and written back) around the requested range.
EFI_STATUS BlockDevice::DiskTransfer(bool write, UINT32 media_id, UINT64 offset, UINTN size, VOID* buffer) {
  // These tests repeat the order used in Check but leave out block-size multiples and buffer
  // alignment, because the caller's range is in bytes and goes through the bounce buffer.
  if (!media_.MediaPresent) return EFI_NO_MEDIA;
  if (media_id != media_.MediaId) return EFI_MEDIA_CHANGED;
  if (write && media_.ReadOnly) return EFI_WRITE_PROTECTED;
  if (size == 0) return EFI_SUCCESS;
  if (!buffer) return EFI_INVALID_PARAMETER;
  const UINT64 bs = media_.BlockSize;
  const UINT64 media_bytes = (media_.LastBlock + 1) * bs;
  // Comparing with the bytes left after offset avoids overflow in offset + size. An offset equal
  // to the media size passes the first test but leaves room for no bytes.
  if (offset > media_bytes || size > media_bytes - offset) return EFI_INVALID_PARAMETER;
  EFI_BLOCK_IO_PROTOCOL* bio = BlockIo();
  auto* bytes = static_cast<uint8_t*>(buffer);
  // The last block is inclusive, and the -1 relies on size being nonzero. With 512-byte blocks,
  // offset 1000 and size 100, first is 1 and last is 1099 / 512 = 2.
  UINT64 first = offset / bs, last = (offset + size - 1) / bs;
  // Bounded chunks keep the bounce buffer small for large transfers.
  constexpr UINT64 kChunkBlocks = 256;
  std::vector<uint8_t> bounce;
  for (UINT64 lba = first; lba <= last;) {
    UINT64 count = std::min<UINT64>(kChunkBlocks, last - lba + 1);
    bounce.resize(count * bs);
    UINT64 chunk_start = lba * bs;
    // from and to clip the request to this chunk. In the example above the chunk covers bytes 512
    // to 1536, from is 1000 and to is 1100, so 100 bytes are copied at bounce offset 488.
    UINT64 from = std::max<UINT64>(offset, chunk_start);
    UINT64 to = std::min<UINT64>(offset + size, chunk_start + count * bs);
    bool partial = from != chunk_start || to != chunk_start + count * bs;
    // A write that covers the chunk completely needs no prior read. If either edge is partial the
    // whole chunk is read first, or the neighbouring bytes would be overwritten with stale bounce
    // contents.
    if (!write || partial) {
      EFI_STATUS st = bio->ReadBlocks(bio, media_id, lba, bounce.size(), bounce.data());
      // An error ends the loop at once; chunks already handled stay transferred and are not rolled
      // back.
      if (EFI_ERROR(st)) return st;
    }
    if (write) {
      std::memcpy(bounce.data() + (from - chunk_start), bytes + (from - offset), to - from);
      EFI_STATUS st = bio->WriteBlocks(bio, media_id, lba, bounce.size(), bounce.data());
      if (EFI_ERROR(st)) return st;
    } else {
      std::memcpy(bytes + (from - offset), bounce.data() + (from - chunk_start), to - from);
    }
    lba += count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockDevice::ReadDisk(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                        VOID* Buffer) {
  if (!This) return EFI_INVALID_PARAMETER;
  return From(This)->DiskTransfer(false, MediaId, Offset, BufferSize, Buffer);
}

EFI_STATUS EFIAPI BlockDevice::WriteDisk(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset,
                                         UINTN BufferSize, VOID* Buffer) {
  if (!This) return EFI_INVALID_PARAMETER;
  return From(This)->DiskTransfer(true, MediaId, Offset, BufferSize, Buffer);
}

// ---- DiskDevice -------------------------------------------------------------------------------

DiskDevice::DiskDevice(Platform& platform, std::shared_ptr<DiskImage> image, Options options)
    : BlockDevice(platform), image_(std::move(image)), options_(std::move(options)) {
  // The path is taken from options_, because the parameter has already been moved from.
  path_ = options_.device_path;
  // The measured size must equal the vector's size, so bytes after the end node, a missing end
  // node or a broken node length are refused.
  if (DevicePathSize(DevicePathProtocol(), path_.size()) != path_.size())
    throw std::invalid_argument("disk device path is not one well-formed path");
  media_.MediaId = options_.media_id;
  media_.RemovableMedia = options_.removable;
  media_.IoAlign = options_.io_align;
  media_.LogicalBlocksPerPhysicalBlock = 1;
  SetMedia();
}

void DiskDevice::SetMedia() {
  // MediaPresent mirrors image_, which is what lets Transfer and Flush use the pointer without a
  // null test.
  media_.MediaPresent = image_ != nullptr;
  media_.BlockSize = image_ ? image_->BlockSize() : 512;
  // LastBlock is an inclusive index: 2048 blocks give 2047. The count is tested first so that zero
  // does not wrap to the largest LBA.
  media_.LastBlock = image_ && image_->BlockCount() ? image_->BlockCount() - 1 : 0;
  media_.ReadOnly = options_.read_only || (image_ && image_->ReadOnly());
}

EFI_STATUS DiskDevice::Install() {
  ModelScope model(platform_);
  // A null handle_ asks the firmware to create a handle and store it here. The final nullptr ends
  // the argument list.
  return platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle_, &EFI_BLOCK_IO_PROTOCOL_GUID, BlockIo(), &EFI_BLOCK_IO2_PROTOCOL_GUID, BlockIo2(),
      &EFI_DISK_IO_PROTOCOL_GUID, DiskIo(), &EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePathProtocol(), nullptr);
}

EFI_STATUS DiskDevice::Uninstall() {
  if (!handle_) return EFI_SUCCESS;
  ModelScope model(platform_);
  EFI_STATUS st = platform_.BootServices()->UninstallMultipleProtocolInterfaces(
      handle_, &EFI_BLOCK_IO_PROTOCOL_GUID, BlockIo(), &EFI_BLOCK_IO2_PROTOCOL_GUID, BlockIo2(),
      &EFI_DISK_IO_PROTOCOL_GUID, DiskIo(), &EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePathProtocol(), nullptr);
  // The handle is kept on failure, so Uninstall can be tried again; after success a further call
  // does nothing.
  if (!EFI_ERROR(st)) handle_ = nullptr;
  return st;
}

EFI_STATUS DiskDevice::ChangeMedia(std::shared_ptr<DiskImage> image) {
  image_ = std::move(image);
  // The id goes up before the protocols are reinstalled, so drivers that start again see the new
  // value, and requests with the old id get EFI_MEDIA_CHANGED while a medium is present.
  ++media_.MediaId;
  SetMedia();
  if (!handle_) return EFI_SUCCESS;
  // Every protocol of the medium is reinstalled, so that each driver above (whichever of them
  // it holds BY_DRIVER) is stopped and started again on the new medium.
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // Old and new interface are the same pointer because only the contents of media_ changed. The
  // first failure skips the remaining reinstalls, while the new image and id stay in place.
  EFI_STATUS st = bs->ReinstallProtocolInterface(handle_, &EFI_DISK_IO_PROTOCOL_GUID, DiskIo(), DiskIo());
  if (!EFI_ERROR(st)) st = bs->ReinstallProtocolInterface(handle_, &EFI_BLOCK_IO2_PROTOCOL_GUID, BlockIo2(), BlockIo2());
  if (!EFI_ERROR(st)) st = bs->ReinstallProtocolInterface(handle_, &EFI_BLOCK_IO_PROTOCOL_GUID, BlockIo(), BlockIo());
  return st;
}

EFI_STATUS DiskDevice::Transfer(bool write, EFI_LBA lba, UINTN bytes, VOID* buffer) {
  // The image is addressed in bytes: LBA 8 with 512-byte blocks is offset 4096.
  uint64_t offset = lba * media_.BlockSize;
  bool ok = write ? image_->Write(offset, std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), bytes))
                  : image_->Read(offset, std::span<uint8_t>(static_cast<uint8_t*>(buffer), bytes));
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS DiskDevice::Flush() { return image_->Flush() ? EFI_SUCCESS : EFI_DEVICE_ERROR; }

}  // namespace sim::storage
