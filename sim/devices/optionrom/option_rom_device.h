// PCI option ROM images as the PCI bus publishes them: on the PCI function's handle its device
// path (PciRoot(uid)/Pci(dev,fn)), a minimal EFI_PCI_IO_PROTOCOL and EFI_LOAD_FILE2_PROTOCOL that
// hands out each ROM image by the Offset(start,end) node following the function's path.
//
// PCI I/O here answers only Attributes: Get reports EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM when the
// ROM is part of the platform firmware (not on the add-in card), Supported reports it too; every
// other member answers EFI_UNSUPPORTED. RomImage and RomSize describe the first image.
//
//   sim::optionrom::PciOptionRomDevice card(platform, {.Device = 2, .EmbeddedRom = false});
//   card.AddImage(0x0, 0x7FFF, romBytes);
//   card.Install();
//   auto path = card.ImagePath(0);   // PciRoot(0x0)/Pci(0x2,0x0)/Offset(0x0,0x7FFF)
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/core/platform.h"

namespace sim::optionrom {

struct PciOptionRomOptions {
  uint32_t RootUid = 0;
  uint8_t Device = 0;
  uint8_t Function = 0;
  bool EmbeddedRom = false;
  // Get fails (EFI_DEVICE_ERROR) when set, as a device that stopped answering would.
  bool AttributesFail = false;
};

class PciOptionRomDevice {
 public:
  PciOptionRomDevice(Platform& platform, PciOptionRomOptions options);
  ~PciOptionRomDevice();
  PciOptionRomDevice(const PciOptionRomDevice&) = delete;
  PciOptionRomDevice& operator=(const PciOptionRomDevice&) = delete;

  // An image occupying [start, end] of the ROM (add before Install).
  void AddImage(uint64_t start, uint64_t end, std::vector<uint8_t> bytes);
  EFI_HANDLE Install();

  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<uint8_t>& DevicePath() const { return devicePath_; }
  // The function's path followed by the image's Offset node.
  std::vector<uint8_t> ImagePath(size_t index) const;
  const std::vector<uint8_t>& ImageBytes(size_t index) const;
  // How many times Attributes(Get) was asked.
  size_t AttributeQueries() const;

  struct Impl;

 private:
  Platform& platform_;
  std::unique_ptr<Impl> impl_;
  std::vector<uint8_t> devicePath_;
  EFI_HANDLE handle_ = nullptr;
};

// Offset(start, end): a media relative offset range node (no end node).
std::vector<uint8_t> OffsetNode(uint64_t start, uint64_t end);

}  // namespace sim::optionrom
