// The PS/2 keyboard driver: binds the ISA device node of a keyboard controller (a handle with
// EFI_SIO_PROTOCOL whose device path ends in Acpi(PNP0303,uid)), installs the text input
// protocols on it and adds its device path to "ConInDev". The strokes come from the script
// set for that node's device path, or else from the driver's default script.
#pragma once

#include <map>
#include <memory>

#include "sim/devices/console/keyboard.h"
#include "sim/devices/pci/model_driver.h"

namespace sim::console {

using devices::PathBytes;

class Ps2KeyboardDriver : public devices::ModelDriver {
 public:
  static constexpr UINT32 kVersion = 0x10;
  explicit Ps2KeyboardDriver(Platform& platform);
  ~Ps2KeyboardDriver() override;

  void SetScript(const PathBytes& node_path, std::shared_ptr<KeyScript> script) { scripts_[node_path] = std::move(script); }
  std::shared_ptr<KeyScript>& DefaultScript() { return default_script_; }
  KeyboardDevice* KeyboardOn(EFI_HANDLE handle) const;

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) override;

 private:
  struct State {
    PathBytes Path;
    std::unique_ptr<KeyboardDevice> Keyboard;
  };
  std::map<PathBytes, std::shared_ptr<KeyScript>> scripts_;
  std::shared_ptr<KeyScript> default_script_ = std::make_shared<KeyScript>();
  std::map<EFI_HANDLE, State> states_;
};

}  // namespace sim::console
