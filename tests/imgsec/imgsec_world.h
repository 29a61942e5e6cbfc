// A platform with the image security driver's host library started on it: the test plays the
// DXE core and the boot manager around the driver (installs devices, signals milestones, loads
// images through the platform's image services).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/flash_area.h"
#include "common/image_context.h"
#include "sim/core/platform.h"
#include "sim/devices/firmware/firmware_volume_device.h"
#include "sim/devices/optionrom/option_rom_device.h"
#include "sim/loader/device_path_util.h"
#include "sim/loader/image_services.h"
#include "uefi/system_table.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

namespace imgsec_test {

struct FlashAreaRecord {
  EFI_GUID Name{};
  uint64_t Start = 0;
  uint32_t Size = 0;
  uint32_t Attributes = 0;
};

// The flash area block's data as a GUID HOB carries it (after the HOB's GUID): format word,
// record data size 40, stride 48, reserved, then the records with their 8-byte prefix.
std::vector<uint8_t> FlashAreaHobData(const std::vector<FlashAreaRecord>& records);

inline const EFI_DEVICE_PATH_PROTOCOL* Dp(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}
inline EFI_DEVICE_PATH_PROTOCOL* Dp(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

class World {
 public:
  World();
  ~World();

  sim::Platform& Platform() { return platform_; }
  EFI_BOOT_SERVICES* Bs() { return platform_.BootServices(); }

  void AddFlashAreas(const std::vector<FlashAreaRecord>& records);
  // Runs the driver's image entry.
  EFI_STATUS StartDriver();

  sim::firmware::FirmwareVolumeDevice& AddVolume(sim::firmware::FirmwareVolumeOptions options, bool install = true);
  sim::optionrom::PciOptionRomDevice& AddOptionRom(sim::optionrom::PciOptionRomOptions options,
                                                   std::vector<uint8_t> image);

  // What the boot manager does at its milestones.
  void SignalEventGroup(const EFI_GUID& group);
  void SignalEndOfDxe() { SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID); }
  void SignalReadyToBoot() { SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT); }
  // Installs a protocol with a NULL interface on a new handle (and, when asked, removes it).
  void InstallMarker(const EFI_GUID& protocol, bool uninstall);

  // Image services over test images; the callables count their starts.
  sim::loader::ImageServices& Images();
  sim::loader::TestImageRegistry& Registry() { return registry_; }

 private:
  sim::Platform platform_;
  sim::loader::TestImageRegistry registry_;
  std::unique_ptr<sim::loader::ImageServices> images_;
  std::vector<std::unique_ptr<sim::firmware::FirmwareVolumeDevice>> volumes_;
  std::vector<std::unique_ptr<sim::optionrom::PciOptionRomDevice>> roms_;
};

}  // namespace imgsec_test
