// The PCI subsystem of one boot, built from a machine's PCI topology: one PciFunctionModel per
// function (bus numbers assigned depth first from each root bridge's BusBase unless the
// description fixes a bridge's SecondaryBus; BARs and option ROMs placed as resource allocation
// would: memory from 0x80000000, 64-bit memory from 0x4000000000, I/O from 0x2000, each
// aligned to its size), one root bridge handle per PciRootBridge, and the PCI bus driver.
//
//   std::vector<sim::pci::FunctionSetup> setup = {
//       {.RootUid = 0, .Path = {{0x02, 0}}, .Bars = {{{.Kind = BarKind::Mem32, .Size = 0x1000000}}}}};
//   sim::pci::PciModel pci(platform, machine.Pci(), setup);
//   pci.Install();                                  // root bridges + bus driver
//   platform.BootServices()->ConnectController(pci.RootBridges()[0]->Handle(), nullptr, nullptr, FALSE);
//   EFI_HANDLE gfx = pci.HandleOf(0, {{0x02, 0}});   // its PCI I/O handle
//
// Destroy the model before the platform; it stops the bus driver and removes its handles.
#pragma once

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "sim/devices/pci/pci_bus_driver.h"
#include "sim/devices/pci/pci_function.h"
#include "sim/devices/pci/root_bridge.h"

namespace sim::pci {

using DevFnPath = std::vector<std::pair<uint8_t, uint8_t>>;  // (device, function) from the root down

// What a function has beyond the machine description's identity data.
struct FunctionSetup {
  uint32_t RootUid = 0;
  DevFnPath Path;
  std::array<BarConfig, 6> Bars{};
  std::vector<uint8_t> OptionRom;
  uint32_t ConfigSpaceSize = 256;  // 4096 for a PCI Express function
  PciFunctionModel::ConfigHandler Config;
};

// PciRoot(uid)/Pci(d,f)/... as bytes.
devices::PathBytes PciDevicePath(uint32_t root_uid, const DevFnPath& path);

class PciModel {
 public:
  // Throws std::invalid_argument when the description does not hold together (duplicate
  // device/function, bus numbers beyond a root bridge's range, a setup naming no function).
  PciModel(Platform& platform, const std::vector<machine::PciRootBridge>& roots,
           const std::vector<FunctionSetup>& setup = {});
  ~PciModel();
  PciModel(const PciModel&) = delete;
  PciModel& operator=(const PciModel&) = delete;

  // Installs the root bridge handles and the bus driver; throws std::runtime_error on failure.
  void Install();
  // Disconnects the root bridges and removes what Install made (the destructor does it too).
  void Uninstall();

  const std::vector<std::unique_ptr<RootBridgeModel>>& RootBridges() const { return roots_; }
  RootBridgeModel* RootBridge(uint32_t uid) const;
  PciBusDriver& BusDriver() { return *bus_driver_; }

  PciFunctionModel* Find(uint32_t root_uid, const DevFnPath& path) const;
  PciFunctionModel* FindAt(const PciLocation& location) const;
  const std::vector<std::unique_ptr<PciFunctionModel>>& Functions() const { return functions_; }
  // The PCI I/O handle the bus driver made for the function (nullptr while there is none).
  EFI_HANDLE HandleOf(uint32_t root_uid, const DevFnPath& path) const;

 private:
  void Build(const machine::PciRootBridge& root, const std::vector<machine::PciFunction>& funcs, uint8_t bus,
             const DevFnPath& prefix, uint8_t& next_bus, std::vector<PciFunctionModel*>& under);
  void Place(PciFunctionModel& f);

  Platform& platform_;
  std::vector<std::unique_ptr<PciFunctionModel>> functions_;
  struct Entry {
    uint32_t RootUid;
    DevFnPath Path;
    PciFunctionModel* Function;
  };
  std::vector<Entry> index_;
  std::vector<std::unique_ptr<RootBridgeModel>> roots_;
  std::unique_ptr<PciBusDriver> bus_driver_;
  uint64_t next_mem32_ = 0x80000000ull;
  uint64_t next_mem64_ = 0x4000000000ull;
  uint64_t next_io_ = 0x2000;
  bool installed_ = false;
  const std::vector<FunctionSetup>* pending_setup_ = nullptr;  // while the constructor runs
};

}  // namespace sim::pci
