// The DXE core's side of firmware volumes found after the first dispatch: memory-mapped firmware
// volumes (in the flash or in a recovery image copied to memory) that ProcessFirmwareVolume
// publishes and Dispatch then runs the drivers of.
//
// The component sets the platform's ProcessFirmwareVolume and Dispatch hooks at every boot.
// ProcessFirmwareVolume(address, size) finds the volume mapped at that address (none there, or a
// size smaller than the volume: EFI_VOLUME_CORRUPTED, as for bytes without a volume header),
// publishes it once per boot on a handle with its device path and FV2 protocol, and returns that
// handle. Dispatch loads and starts, through the boot services, every driver file
// (EFI_FV_FILETYPE_DRIVER) of the volumes published since the last dispatch, in file order, and
// returns EFI_NOT_FOUND when there was none, as a DXE dispatcher does.
//
//   auto dispatcher = std::make_shared<sim::secure_setup::ExtraVolumeDispatcher>();
//   dispatcher->MapVolume(0xFF0B0000, 0x200000, volume);   // a volume with DRIVER files
//   machine.AddComponent(dispatcher);
//   ... boot ...
//   dispatcher->Processed();   // every ProcessFirmwareVolume call, with its address
//   dispatcher->Started();     // every driver the dispatch ran
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/firmware_volume.h"
#include "sim/machine/machine.h"

namespace sim::secure_setup {

struct ProcessCall {
  unsigned Boot = 0;  // 1 for the first boot the component was installed in
  uint64_t Address = 0;
  uint64_t Size = 0;
  EFI_TPL Tpl = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

struct DispatchCall {
  unsigned Boot = 0;
  EFI_TPL Tpl = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

struct StartedDriver {
  unsigned Boot = 0;
  std::string Label;  // the file's label
  EFI_STATUS LoadStatus = EFI_SUCCESS;
  std::optional<EFI_STATUS> StartStatus;  // empty when the load failed
};

class ExtraVolumeDispatcher : public machine::ComponentModel {
 public:
  ExtraVolumeDispatcher();
  ~ExtraVolumeDispatcher() override;

  std::string Name() const override { return "extra volume dispatcher"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  // A volume of `length` bytes whose header lies at `address`.
  void MapVolume(uint64_t address, uint64_t length, machine::FirmwareVolume volume);

  const std::vector<ProcessCall>& Processed() const { return processed_; }
  const std::vector<DispatchCall>& Dispatches() const { return dispatches_; }
  const std::vector<StartedDriver>& Started() const { return started_; }

 private:
  struct Mapped {
    uint64_t Address = 0;
    uint64_t Length = 0;
    machine::FirmwareVolume Volume;
  };
  struct Published {
    const Mapped* Source = nullptr;
    std::unique_ptr<machine::FirmwareVolumeProducer> Producer;
    bool Dispatched = false;
  };

  EFI_STATUS Process(const VOID* header, UINTN size, EFI_HANDLE* handle);
  EFI_STATUS Dispatch();

  std::vector<std::unique_ptr<Mapped>> mapped_;
  std::vector<Published> published_;
  Platform* platform_ = nullptr;
  unsigned boot_ = 0;
  std::vector<ProcessCall> processed_;
  std::vector<DispatchCall> dispatches_;
  std::vector<StartedDriver> started_;
};

}  // namespace sim::secure_setup
