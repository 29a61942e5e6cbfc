/*
 * Serves block reads and writes from a floppy image held in memory, on the handles of floppy
 * controller nodes found by the ISA bus driver. Start opens the node's EFI_SIO_PROTOCOL BY_DRIVER
 * and keeps it open for as long as a drive is stored in drives_; Stop withdraws the block
 * protocol, closes the node and then frees the drive. Block calls arrive at static functions that
 * recover the drive from the interface pointer and let Check vet the request before they touch the
 * image.
 */
#include "sim/devices/isa/floppy.h"

#include <cstring>

namespace sim::isa {

// ---- FloppyDrive -------------------------------------------------------------------------------

FloppyDrive::FloppyDrive(std::vector<uint8_t> image, bool media_present) : image_(std::move(image)) {
  // Short images are padded with zeros and long ones cut to 2880 * 512 = 1474560 bytes, so the
  // limit Check derives from LastBlock is also the limit of the vector.
  image_.resize(static_cast<size_t>(kFloppySectors) * 512, 0);
  media_.MediaId = 1;
  media_.RemovableMedia = TRUE;
  media_.MediaPresent = media_present ? TRUE : FALSE;
  media_.BlockSize = 512;
  media_.LastBlock = kFloppySectors - 1;
  // From() casts the protocol pointer back to Wrap, which works because proto is its first member.
  // The drive must stay at one address while the protocol is installed.
  wrap_.self = this;
  wrap_.proto.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  wrap_.proto.Media = &media_;
  wrap_.proto.Reset = Reset;
  wrap_.proto.ReadBlocks = ReadBlocks;
  wrap_.proto.WriteBlocks = WriteBlocks;
  wrap_.proto.FlushBlocks = FlushBlocks;
}

// Media state is tested before the arguments, so an empty drive answers EFI_NO_MEDIA even for a
// null buffer. A size of zero passes when the buffer is set and the LBA is in range.
EFI_STATUS FloppyDrive::Check(UINT32 media_id, EFI_LBA lba, UINTN size, VOID* buffer) const {
  if (!media_.MediaPresent) return EFI_NO_MEDIA;
  if (media_id != media_.MediaId) return EFI_MEDIA_CHANGED;
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (size % media_.BlockSize) return EFI_BAD_BUFFER_SIZE;
  // Comparing block counts avoids an overflow of lba + count, and testing lba first keeps the
  // subtraction from wrapping. At LBA 2879 one block is left, so a size of 1024 (two blocks) is
  // refused.
  if (lba > media_.LastBlock || size / media_.BlockSize > media_.LastBlock + 1 - lba) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FloppyDrive::Reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI FloppyDrive::ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                                          VOID* Buffer) {
  FloppyDrive* self = From(This);
  EFI_STATUS st = self->Check(MediaId, Lba, Size, Buffer);
  if (st != EFI_SUCCESS) return st;
  std::memcpy(Buffer, self->image_.data() + Lba * 512, Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FloppyDrive::WriteBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                                           VOID* Buffer) {
  FloppyDrive* self = From(This);
  EFI_STATUS st = self->Check(MediaId, Lba, Size, Buffer);
  if (st != EFI_SUCCESS) return st;
  std::memcpy(self->image_.data() + Lba * 512, Buffer, Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FloppyDrive::FlushBlocks(EFI_BLOCK_IO_PROTOCOL*) { return EFI_SUCCESS; }

// ---- FloppyDriver ------------------------------------------------------------------------------

FloppyDriver::FloppyDriver(Platform& platform, IsaBusDriver& isa)
    : ModelDriver(platform, "floppy", kVersion), isa_(isa) {}

// Must run here: in the base destructor drives_ and this class's overrides would already be gone.
FloppyDriver::~FloppyDriver() { DisconnectAll(); }

FloppyDrive* FloppyDriver::DriveOn(EFI_HANDLE controller) const {
  auto it = drives_.find(controller);
  return it == drives_.end() ? nullptr : it->second.get();
}

EFI_STATUS FloppyDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  IsaDevice* node = isa_.DeviceOn(controller);
  if (!node || (node->Hid() != PNP0604 && node->Hid() != PNP0700)) return EFI_UNSUPPORTED;
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_SIO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  // The open was a probe; releasing it lets Start open the protocol itself.
  Close(controller, EFI_SIO_PROTOCOL_GUID, controller);
  return EFI_SUCCESS;
}

EFI_STATUS FloppyDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  ++attempts_;
  const IsaConfig* cfg = nullptr;
  if (!isa_.DeviceOn(controller, &cfg)) return EFI_UNSUPPORTED;
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_SIO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  // The controller answers, but a drive has to answer the recalibrate for a block device.
  if (cfg->Floppy != FloppyKind::WithDrive) {
    Close(controller, EFI_SIO_PROTOCOL_GUID, controller);
    return EFI_NOT_FOUND;
  }
  // The drive gets its own copy of the image, so writes are lost on Stop and the next Start begins
  // with the configured contents.
  auto drive = std::make_unique<FloppyDrive>(cfg->FloppyImage, cfg->MediaPresent);
  EFI_HANDLE h = controller;
  st = Bs()->InstallMultipleProtocolInterfaces(&h, &EFI_BLOCK_IO_PROTOCOL_GUID, drive->Protocol(), nullptr);
  if (EFI_ERROR(st)) {
    Close(controller, EFI_SIO_PROTOCOL_GUID, controller);
    return st;
  }
  drives_[controller] = std::move(drive);
  return EFI_SUCCESS;
}

EFI_STATUS FloppyDriver::Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE*) {
  auto it = drives_.find(controller);
  // A controller this driver no longer holds has nothing left to stop.
  if (it == drives_.end()) return count ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  // The installed interface points into the drive, so it has to go before the erase below. If that
  // fails, the drive and the open protocol are both kept.
  EFI_STATUS st = Bs()->UninstallMultipleProtocolInterfaces(controller, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                            it->second->Protocol(), nullptr);
  if (EFI_ERROR(st)) return EFI_DEVICE_ERROR;
  Close(controller, EFI_SIO_PROTOCOL_GUID, controller);
  drives_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace sim::isa
