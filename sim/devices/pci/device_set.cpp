/*
 * Builds and tears down the whole set of device models for one boot. The DeviceSetBoot constructor
 * first hands the configuration to the models, then installs the PCI side, the consoles, the ISA,
 * floppy and network drivers, and last the USB keyboard ports. DeviceSet keeps the topology and
 * settings from boot to boot and makes a fresh DeviceSetBoot from them on each Install.
 */
#include "sim/devices/pci/device_set.h"

#include <stdexcept>

namespace sim::devices {

DeviceSetBoot::DeviceSetBoot(Platform& platform, const std::vector<machine::PciRootBridge>& topology,
                             const DeviceSetConfig& config)
    : Pci(platform, topology, config.Functions),
      Consoles(platform, config.GraphicsModes),
      Isa(platform),
      Floppy(platform, Isa),
      Network(platform) {
  for (const IsaBridgeSetup& s : config.Isa) {
    PathBytes bridge = pci::PciDevicePath(s.RootUid, s.Path);
    Isa.Configure(bridge, s.Config);
    // The script is filed under the bridge's path plus an ACPI PNP0303 node with UID 0, so it
    // applies to the keyboard at exactly that path.
    if (s.KeyboardScript)
      Consoles.Ps2Keyboard().SetScript(AppendNode(bridge, AcpiNode(PNP0303, 0)), s.KeyboardScript->Replay());
  }
  for (const NicSetup& s : config.Nics) Network.Configure(pci::PciDevicePath(s.RootUid, s.Path), s.Config);

  Consoles.GraphicsConsole().SetListsErrorOutput(config.ConsolesListErrorOutput);
  for (uint32_t adr : config.ExtraDisplayOutputs) Consoles.Display().AddOutput(adr);
  Consoles.Display().SetInitialPixel(config.DisplayInitialPixel);
  Pci.Install();
  Consoles.Install();
  if (EFI_ERROR(Isa.Install()) || EFI_ERROR(Floppy.Install()) || EFI_ERROR(Network.Install()))
    throw std::runtime_error("cannot install the ISA, floppy or network drivers");
  for (const UsbKeyboardSetup& s : config.UsbKeyboards) {
    auto port = std::make_unique<console::UsbKeyboardPort>(platform, pci::PciDevicePath(s.RootUid, s.Path), s.Port,
                                                           s.Script ? s.Script->Replay() : nullptr);
    if (EFI_ERROR(port->Install())) throw std::runtime_error("cannot install a USB keyboard");
    UsbPorts.push_back(std::move(port));
  }
}

DeviceSetBoot::~DeviceSetBoot() {
  // Stop the devices from the root down before the drivers go.
  UsbPorts.clear();
  Pci.Uninstall();
}

DeviceSet::DeviceSet(std::vector<machine::PciRootBridge> topology, DeviceSetConfig config)
    : topology_(std::move(topology)), config_(std::move(config)) {}

DeviceSet::~DeviceSet() = default;

void DeviceSet::Install(Platform& platform) {
  // The previous models must be gone before new ones are built; assignment alone would construct
  // the new set while the old one was still installed. If the constructor throws, boot_ stays
  // null.
  boot_.reset();
  boot_ = std::make_unique<DeviceSetBoot>(platform, topology_, config_);
}

void DeviceSet::Uninstall(Platform&) { boot_.reset(); }

}  // namespace sim::devices
