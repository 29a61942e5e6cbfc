// The standard device models of a machine as one outside component: at every boot it builds
// the PCI subsystem from the machine's PCI topology and installs the display, text console,
// keyboard, ISA, floppy and network drivers and the console splitter; at the end of the boot it
// removes them again. Per-device details that the topology does not carry (BARs, option ROMs,
// ISA devices, NIC settings, keyboards and their key scripts) come from DeviceSetConfig.
//
//   sim::devices::DeviceSetConfig cfg;
//   cfg.Isa.push_back({.RootUid = 0, .Path = {{0x1F, 0}}, .Config = {.Floppy = isa::FloppyKind::ControllerOnly}});
//   cfg.UsbKeyboards.push_back({.RootUid = 0, .Path = {{0x14, 0}}, .Port = 3, .Script = script});
//   auto devices = std::make_shared<sim::devices::DeviceSet>(machine.Pci(), cfg);
//   machine.AddComponent(devices);
#pragma once

#include <memory>
#include <vector>

#include "sim/devices/console/console_model.h"
#include "sim/devices/isa/floppy.h"
#include "sim/devices/isa/isa_bus.h"
#include "sim/devices/network/network.h"
#include "sim/devices/pci/pci_model.h"
#include "sim/machine/machine.h"

namespace sim::devices {

struct IsaBridgeSetup {
  uint32_t RootUid = 0;
  pci::DevFnPath Path;
  isa::IsaConfig Config;
  std::shared_ptr<console::KeyScript> KeyboardScript;  // strokes of the PS/2 keyboard
};

struct NicSetup {
  uint32_t RootUid = 0;
  pci::DevFnPath Path;
  network::NicConfig Config;
};

struct UsbKeyboardSetup {
  uint32_t RootUid = 0;
  pci::DevFnPath Path;  // the USB host controller
  uint8_t Port = 1;
  std::shared_ptr<console::KeyScript> Script;
};

struct DeviceSetConfig {
  std::vector<pci::FunctionSetup> Functions;
  std::vector<console::GraphicsMode> GraphicsModes = {{800, 600}, {1024, 768}};
  // Connectors of every display controller beyond the default one (ACPI _ADR values), and what
  // a started output shows before anyone draws on it.
  std::vector<uint32_t> ExtraDisplayOutputs;
  uint32_t DisplayInitialPixel = 0;
  std::vector<IsaBridgeSetup> Isa;
  std::vector<NicSetup> Nics;
  std::vector<UsbKeyboardSetup> UsbKeyboards;
  bool ConsolesListErrorOutput = true;  // the text consoles also appear in "ErrOutDev"
};

// The models of one boot.
struct DeviceSetBoot {
  DeviceSetBoot(Platform& platform, const std::vector<machine::PciRootBridge>& topology, const DeviceSetConfig& config);
  ~DeviceSetBoot();
  pci::PciModel Pci;
  console::ConsoleModel Consoles;
  isa::IsaBusDriver Isa;
  isa::FloppyDriver Floppy;
  network::NetworkDriver Network;
  std::vector<std::unique_ptr<console::UsbKeyboardPort>> UsbPorts;
};

class DeviceSet : public machine::ComponentModel {
 public:
  // `topology` is copied: later changes to the machine's description do not reach this set.
  DeviceSet(std::vector<machine::PciRootBridge> topology, DeviceSetConfig config = {});
  ~DeviceSet() override;
  std::string Name() const override { return "standard devices"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  // The models of the boot in progress (nullptr between boots).
  DeviceSetBoot* Current() { return boot_.get(); }
  DeviceSetConfig& Config() { return config_; }

 private:
  std::vector<machine::PciRootBridge> topology_;
  DeviceSetConfig config_;
  std::unique_ptr<DeviceSetBoot> boot_;
};

}  // namespace sim::devices
