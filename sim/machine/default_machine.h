// The built-in default machine: a desktop-like PCI topology, the two drivers of this project in
// either flavour, and the variables a freshly flashed board starts with. bootsim boots it, and
// tests start from it.
//
//   Machine m;
//   std::string error;
//   if (!BuildDefaultMachine(m, Flavour::Efi, DefaultDriverFiles(Flavour::Efi, exeDir), &error)) ...
#pragma once

#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::machine {

enum class Flavour { Host, Efi };
const char* FlavourName(Flavour flavour);

// The drivers the default machine boots: the driver firmware volume the build made, or, when
// no volume is named, the two images, laid out by the model as files of the driver volume.
struct DriverFiles {
  std::string Bootmgr;
  std::string Imgsec;
  std::string Volume;
};

// File names of the drivers in the driver firmware volume (the build's defaults).
inline constexpr EFI_GUID kImgsecFile = {0x4A476AA4, 0x7084, 0x4AD2, {0xA2, 0x42, 0x2B, 0x95, 0x65, 0x91, 0xE0, 0xAA}};
inline constexpr EFI_GUID kBootmgrFile = {0x6CB75332, 0x566A, 0x44D7, {0xAE, 0xE9, 0x7F, 0xC2, 0xBE, 0x5E, 0x10, 0x28}};

// Where a build tree keeps the drivers of `flavour` and the driver volume holding them, seen
// from `buildDir` (build/host): firmware/drivers.fv for the efi flavour, firmware/drivers_host.fv
// for the host one.
DriverFiles DriverFilesIn(const std::string& buildDir, Flavour flavour);

// Describes the default machine with its drivers from `files`: the volume when one is named,
// else the two images. False (with `error`) when a file cannot be read or the volume is not
// one the model reads.
bool BuildDefaultMachine(Machine& machine, const DriverFiles& files, std::string* error = nullptr);

}  // namespace sim::machine
