// Turns a machine file into a bootable machine: the default machine's drivers and topology
// (or the file's own PCI topology), the standard devices, the disks built with the real tools
// or opened from image files, network controllers, the boot menu and fast-boot components, the
// signature service and Secure Boot databases, the stand-in loaders, and the variables of the
// first power-on. Events between boots change the disks present or the non-volatile store.
//
//   MachineSetup setup(file, driverFiles);
//   if (!setup.Build(&error)) ...
//   sim::NvState store = setup.InitialStore(imported);
//   setup.ApplyEvents(file.Boots[1], store);      // before the second boot
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/machine/default_machine.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_file.h"
#include "sim/services/boot_menu/boot_menu.h"
#include "tools/disk_image/disk_image.h"

namespace bootsim {

class DiskSet;

class MachineSetup {
 public:
  MachineSetup(const sim::machine::MachineFile& file, sim::machine::DriverFiles drivers);
  ~MachineSetup();

  // Builds the machine and its disks. False with `error` when a driver image cannot be read, a
  // disk cannot be built or the machine lacks the controller a disk needs.
  bool Build(std::string* error);

  sim::machine::Machine& Machine() { return machine_; }
  const sim::boot_menu::BootMenuComponent* Menu() const { return menu_.get(); }
  const std::vector<std::string>& DiskLines() const { return diskLines_; }

  // The store of the first power-on: `imported` with the machine file's non-volatile variables
  // written over it, or, with nothing imported, the factory variables and the file's.
  sim::NvState InitialStore(std::optional<sim::NvState> imported) const;

  // Applies the events before a boot. False with `error` when one cannot be applied (a disk
  // that cannot be built).
  bool ApplyEvents(const sim::machine::BootSpec& boot, sim::NvState& store, std::string* error);

 private:
  bool Realise(const sim::machine::DiskSpec& spec, std::string& imagePath, std::string* error);
  std::vector<uint8_t> LoadOptionBytes(const sim::machine::LoadOptionSpec& option) const;

  const sim::machine::MachineFile& file_;
  sim::machine::DriverFiles drivers_;
  sim::machine::Machine machine_;
  std::unique_ptr<disk_image::TempDir> scratch_;
  std::shared_ptr<DiskSet> disks_;
  std::shared_ptr<sim::boot_menu::BootMenuComponent> menu_;
  std::vector<std::string> diskLines_;
  unsigned built_ = 0;
  size_t factoryVariables_ = 0;  // the first variables of the machine, those of the default board
  struct Layout {
    std::string Disk;
    disk_image::BuiltDisk Built;
    const sim::machine::DiskSpec* Spec;
  };
  std::vector<Layout> layouts_;
};

}  // namespace bootsim
