// RAID controllers on the PCI model (base class 0x01, subclass 0x04) as a platform with a
// held-back RAID driver has them. At every boot the component installs two driver bindings:
// - the blocking driver (the higher version, so it is tried first): it opens each RAID
//   controller's device path BY_DRIVER the first time it meets the controller, which keeps every
//   other driver that asks for the device path by driver away from it. Once its open has been
//   taken from it, it leaves that controller alone for the rest of the boot;
// - the RAID driver: binds to a RAID controller whose device path it can open by driver and
//   produces one disk per configured volume below it, Sata(port, 0xFFFF, 0), whose partitions
//   and file systems come up when the controller is connected recursively.
// It also writes "RaidDriverBlockingStatus" at every boot when a value is configured, and it
// brings the partition and FAT drivers along unless the machine has them from elsewhere.
//
//   machine.Pci()[0].Functions.push_back(sim::vendor::RaidControllerFunction(0x0E, 0));
//   sim::vendor::RaidConfig cfg;
//   cfg.BlockingStatus = 1;
//   cfg.Volumes.push_back({.Controller = {{0x0E, 0}}, .Image = DiskImage::OpenFile(path)});
//   auto raid = std::make_shared<sim::vendor::RaidControllers>(cfg);
//   machine.AddComponent(std::make_shared<sim::devices::DeviceSet>(machine.Pci()));
//   machine.AddComponent(raid);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/pci/pci_model.h"
#include "sim/devices/storage/storage.h"
#include "sim/machine/machine.h"

namespace sim::vendor {

inline constexpr uint32_t kRaidClassCode = 0x010400;
inline constexpr EFI_GUID kRaidDriverBlockingStatusGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
// Attributes the component writes "RaidDriverBlockingStatus" with: volatile, boot-service and
// runtime access.
inline constexpr uint32_t kRaidBlockingStatusAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A RAID controller function for a machine's PCI topology.
machine::PciFunction RaidControllerFunction(uint8_t device, uint8_t function, std::string name = "RAID controller");

struct RaidVolume {
  uint32_t RootUid = 0;
  pci::DevFnPath Controller;  // the RAID controller it sits behind
  std::shared_ptr<storage::DiskImage> Image;
  uint16_t Port = 0;
};

struct RaidConfig {
  bool Block = true;                      // install the blocking driver
  std::optional<uint8_t> BlockingStatus;  // "RaidDriverBlockingStatus" written at every boot
  bool FileSystemDrivers = true;          // bring the partition and FAT drivers
  std::vector<RaidVolume> Volumes;
};

// What happened to the RAID controllers in one boot; controllers by device path text.
struct RaidBoot {
  std::vector<std::string> Blocked;   // the blocking driver took the controller
  std::vector<std::string> Released;  // ... and found later that its open had been taken
  std::vector<std::string> Started;   // the RAID driver started on the controller
  std::vector<std::string> Volumes;   // disks the RAID driver produced
};

class RaidBlockingDriver;
class RaidDriver;

// The two drivers of one boot on `platform`, without the component frame (for white-box tests).
class RaidModels {
 public:
  RaidModels(Platform& platform, const RaidConfig& config);
  ~RaidModels();
  RaidModels(const RaidModels&) = delete;
  RaidModels& operator=(const RaidModels&) = delete;
  RaidBoot& Record() { return record_; }
  // The disk handles the RAID driver has produced and still holds.
  std::vector<EFI_HANDLE> VolumeHandles() const;
  EFI_HANDLE BlockingDriverHandle() const;
  EFI_HANDLE RaidDriverHandle() const;

 private:
  RaidBoot record_;
  std::unique_ptr<storage::StorageModel> file_systems_;
  std::unique_ptr<RaidBlockingDriver> blocker_;
  std::unique_ptr<RaidDriver> raid_;
};

class RaidControllers : public machine::ComponentModel {
 public:
  explicit RaidControllers(RaidConfig config = {});
  ~RaidControllers() override;

  std::string Name() const override { return "RAID controllers"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  RaidConfig& Config() { return config_; }
  // One record per boot, in boot order (the boot in progress last).
  const std::vector<RaidBoot>& Boots() const { return boots_; }
  RaidModels* Current() { return current_.get(); }

 private:
  RaidConfig config_;
  std::unique_ptr<RaidModels> current_;
  std::vector<RaidBoot> boots_;
};

}  // namespace sim::vendor
