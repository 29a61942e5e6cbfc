// Host driver images: the host flavour of a driver, a shared object that exports `EfiMain` (the
// UEFI entry point, ms_abi) and `HardwareSeam` (the image's `const HardwareOps*`).
//
// Two images alive at once never share statics, just as two loads of a PE image never share its
// data section: a load maps a new copy (the file's bytes written to a unique temporary path,
// opened there and the path removed at once) unless the process holds a copy of the same bytes
// that no live image uses, which it then takes again with its writable data set back to the
// bytes it was mapped with. Copies stay mapped for the life of the process. The image's
// HardwareSeam is pointed at the hardware the caller gives before anything in it runs.
//
// A host image carries its HII package list (if it has one) in an allocated section named
// ".hii", the host counterpart of a PE image's "HII" resource; HiiPackageList() points at it
// inside the loaded image.
//
//   std::unique_ptr<HostImage> image;
//   if (HostImage::Load(bytes, machine.Hardware().Ops(), image, &why) == EFI_SUCCESS)
//     image->Entry()(handle, systemTable);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/hw_seam.h"
#include "uefi/base.h"
#include "uefi/protocols/hii.h"
#include "uefi/system_table.h"

namespace sim::loader {

// In a firmware volume a host image travels in a freeform section of this subtype, where a
// PE32+ image has its PE32 section.
inline constexpr EFI_GUID kHostImageSectionGuid = {
    0x5D0E6B43, 0x2C1F, 0x4F0B, {0x8E, 0x6A, 0x3B, 0x91, 0xC4, 0x7D, 0x20, 0x55}};


// True when the bytes start with the ELF magic.
bool LooksLikeHostImage(std::span<const uint8_t> file);

// A host image as the firmware volumes of the host flavour carry it: a PE32+ x64 boot service
// driver whose headers any PE/COFF reader accepts (image base, subsystem 11, a one-byte ".text"
// section holding the entry point) and whose ".elf" section holds the shared object, so that
// image checks that read the headers or hash the file treat it like the efi flavour's image.
std::vector<uint8_t> WrapHostImage(std::span<const uint8_t> sharedObject);
// The shared object inside such an envelope (a file that parses as a PE image and has an ".elf"
// section whose raw data lies inside the file and starts with the ELF magic); empty otherwise.
std::span<const uint8_t> UnwrapHostImage(std::span<const uint8_t> file);

class HostImage {
 public:
  // Returns EFI_SUCCESS; EFI_LOAD_ERROR when the object cannot be loaded or lacks `EfiMain` or
  // `HardwareSeam`; EFI_OUT_OF_RESOURCES when no temporary copy could be written.
  static EFI_STATUS Load(std::span<const uint8_t> file, const HardwareOps* hardware, std::unique_ptr<HostImage>& out,
                         std::string* why = nullptr);

  ~HostImage();
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;

  EFI_IMAGE_ENTRY_POINT Entry() const { return entry_; }
  void* Base() const { return base_; }
  uint64_t Size() const { return size_; }
  // Host images are built as boot service drivers.
  uint16_t Subsystem() const { return 11; }
  // The image's own HardwareSeam variable.
  const HardwareOps** Seam() const { return seam_; }
  // The package list of the image's ".hii" section, inside the loaded image, or nullptr.
  const EFI_HII_PACKAGE_LIST_HEADER* HiiPackageList() const { return hii_; }

 private:
  HostImage() = default;
  void* handle_ = nullptr;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  const HardwareOps** seam_ = nullptr;
  void* base_ = nullptr;
  uint64_t size_ = 0;
  const EFI_HII_PACKAGE_LIST_HEADER* hii_ = nullptr;
};

// The ".hii" section of an ELF64 file: its virtual address (relative to the load address) and
// size. False when the file has no such allocated section or its headers do not hold together.
bool FindHiiSection(std::span<const uint8_t> file, uint64_t* address, uint64_t* size);

}  // namespace sim::loader
