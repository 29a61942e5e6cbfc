// A console splitter in its simplest form: a driver binding of the lowest version, so that it
// comes last on a console handle, which takes every handle with
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL or EFI_SIMPLE_TEXT_INPUT_PROTOCOL (opened BY_DRIVER) and
// points the system table's ConOut/StdErr and ConIn (with their handles) at the first console
// of each kind that started. When that console stops, the next one still there takes its place
// (or NULL when none is left). The system table's CRC is kept up to date.
#pragma once

#include <vector>

#include "sim/devices/pci/model_driver.h"
#include "uefi/system_table.h"

namespace sim::console {

class ConsoleSplitter : public devices::ModelDriver {
 public:
  static constexpr UINT32 kVersion = 0x1;
  explicit ConsoleSplitter(Platform& platform);
  ~ConsoleSplitter() override;

  // The consoles taken, in the order they started.
  std::vector<EFI_HANDLE> Outputs() const;
  std::vector<EFI_HANDLE> Inputs() const;

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) override;

 private:
  struct Console {
    EFI_HANDLE Handle = nullptr;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out = nullptr;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* In = nullptr;
  };
  void Refresh();

  std::vector<Console> consoles_;
};

}  // namespace sim::console
