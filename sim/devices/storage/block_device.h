// One handle of a block device as the platform model presents it: EFI_BLOCK_IO_PROTOCOL,
// EFI_BLOCK_IO2_PROTOCOL, EFI_DISK_IO_PROTOCOL and EFI_DEVICE_PATH_PROTOCOL. The block
// protocols check what a real device checks (media present, media id, buffer size a multiple of
// the block size, range inside the media, read-only media) and hand the transfer to the
// subclass; disk I/O is byte-granular on top of this handle's own block I/O.
//
// DiskDevice is a whole disk backed by a DiskImage; the partition driver's children are the
// other kind (partition_driver.h).
#pragma once

#include <cstdint>
#include <memory>

#include "sim/core/platform.h"
#include "sim/devices/storage/device_paths.h"
#include "sim/devices/storage/disk_image.h"
#include "uefi/protocols/block_io.h"

namespace sim::storage {

class BlockDevice {
 public:
  explicit BlockDevice(Platform& platform);
  virtual ~BlockDevice() = default;
  BlockDevice(const BlockDevice&) = delete;
  BlockDevice& operator=(const BlockDevice&) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  const PathBytes& DevicePath() const { return path_; }
  const EFI_BLOCK_IO_MEDIA& Media() const { return media_; }
  EFI_BLOCK_IO_PROTOCOL* BlockIo() { return &block_io_.proto; }
  EFI_BLOCK_IO2_PROTOCOL* BlockIo2() { return &block_io2_.proto; }
  EFI_DISK_IO_PROTOCOL* DiskIo() { return &disk_io_.proto; }
  EFI_DEVICE_PATH_PROTOCOL* DevicePathProtocol() {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path_.data());
  }

 protected:
  // Transfers of whole blocks inside the media, already checked.
  virtual EFI_STATUS Transfer(bool write, EFI_LBA lba, UINTN bytes, VOID* buffer) = 0;
  virtual EFI_STATUS Flush() = 0;

  Platform& platform_;
  EFI_HANDLE handle_ = nullptr;
  PathBytes path_;
  EFI_BLOCK_IO_MEDIA media_{};

 private:
  template <class P>
  struct Wrap {
    P proto;
    BlockDevice* self;
  };
  static BlockDevice* From(EFI_BLOCK_IO_PROTOCOL* p) { return reinterpret_cast<Wrap<EFI_BLOCK_IO_PROTOCOL>*>(p)->self; }
  static BlockDevice* From(EFI_BLOCK_IO2_PROTOCOL* p) { return reinterpret_cast<Wrap<EFI_BLOCK_IO2_PROTOCOL>*>(p)->self; }
  static BlockDevice* From(EFI_DISK_IO_PROTOCOL* p) { return reinterpret_cast<Wrap<EFI_DISK_IO_PROTOCOL>*>(p)->self; }

  EFI_STATUS Check(UINT32 media_id, EFI_LBA lba, UINTN size, const VOID* buffer, bool write) const;
  EFI_STATUS DiskTransfer(bool write, UINT32 media_id, UINT64 offset, UINTN size, VOID* buffer);
  void Complete(EFI_BLOCK_IO2_TOKEN* token, EFI_STATUS status);

  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                      VOID* Buffer);
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                       VOID* Buffer);
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL* This);
  static EFI_STATUS EFIAPI ResetEx(EFI_BLOCK_IO2_PROTOCOL* This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                        EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, VOID* Buffer);
  static EFI_STATUS EFIAPI WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                         EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, VOID* Buffer);
  static EFI_STATUS EFIAPI FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, EFI_BLOCK_IO2_TOKEN* Token);
  static EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                    VOID* Buffer);
  static EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                     VOID* Buffer);

  Wrap<EFI_BLOCK_IO_PROTOCOL> block_io_;
  Wrap<EFI_BLOCK_IO2_PROTOCOL> block_io2_;
  Wrap<EFI_DISK_IO_PROTOCOL> disk_io_;
};

// A whole disk: its handle carries the block device protocols and the disk's device path (the
// controller's path plus the Sata/NVMe/USB node, see device_paths.h).
class DiskDevice : public BlockDevice {
 public:
  struct Options {
    PathBytes device_path;     // required: where the disk sits
    bool removable = false;    // USB sticks, card readers
    uint32_t media_id = 1;
    bool read_only = false;    // in addition to a read-only image
    uint32_t io_align = 0;
  };
  DiskDevice(Platform& platform, std::shared_ptr<DiskImage> image, Options options);

  // Installs the protocols on a new handle (under ModelScope). Returns the install status.
  EFI_STATUS Install();
  // Removes them again (drivers on the handle are stopped by the platform first).
  EFI_STATUS Uninstall();

  // Swaps the medium (nullptr: no medium) and reinstalls block I/O, as a removable device does
  // on a media change: the media id goes up and the drivers above reconnect.
  EFI_STATUS ChangeMedia(std::shared_ptr<DiskImage> image);
  const std::shared_ptr<DiskImage>& Image() const { return image_; }

 protected:
  EFI_STATUS Transfer(bool write, EFI_LBA lba, UINTN bytes, VOID* buffer) override;
  EFI_STATUS Flush() override;

 private:
  void SetMedia();
  std::shared_ptr<DiskImage> image_;
  Options options_;
};

}  // namespace sim::storage
