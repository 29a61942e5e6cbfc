// The floppy driver: binds floppy disk controller nodes (Acpi(PNP0604) or Acpi(PNP0700) with
// EFI_SIO_PROTOCOL) made by the IsaBusDriver. When a drive is attached it installs
// EFI_BLOCK_IO_PROTOCOL (removable, 512-byte sectors, 2880 of them) on the controller's handle;
// without a drive Start fails with EFI_NOT_FOUND and leaves the controller as it was, so the
// handle carries no block device.
#pragma once

#include <map>
#include <memory>

#include "sim/devices/isa/isa_bus.h"
#include "uefi/protocols/block_io.h"

namespace sim::isa {

inline constexpr uint32_t kFloppySectors = 2880;

class FloppyDrive {
 public:
  FloppyDrive(std::vector<uint8_t> image, bool media_present);
  EFI_BLOCK_IO_PROTOCOL* Protocol() { return &wrap_.proto; }
  const std::vector<uint8_t>& Image() const { return image_; }

 private:
  struct Wrap {
    EFI_BLOCK_IO_PROTOCOL proto;
    FloppyDrive* self;
  };
  static FloppyDrive* From(EFI_BLOCK_IO_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN);
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, VOID*);
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, VOID*);
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL*);
  EFI_STATUS Check(UINT32 media_id, EFI_LBA lba, UINTN size, VOID* buffer) const;

  Wrap wrap_{};
  EFI_BLOCK_IO_MEDIA media_{};
  std::vector<uint8_t> image_;
};

class FloppyDriver : public devices::ModelDriver {
 public:
  static constexpr UINT32 kVersion = 0x10;
  FloppyDriver(Platform& platform, IsaBusDriver& isa);
  ~FloppyDriver() override;
  FloppyDrive* DriveOn(EFI_HANDLE controller) const;
  unsigned StartAttempts() const { return attempts_; }

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) override;

 private:
  IsaBusDriver& isa_;
  std::map<EFI_HANDLE, std::unique_ptr<FloppyDrive>> drives_;
  unsigned attempts_ = 0;
};

}  // namespace sim::isa
