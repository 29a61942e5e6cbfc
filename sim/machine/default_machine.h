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

struct DriverFiles {
  std::string Bootmgr;
  std::string Imgsec;
};

// File names of the drivers in the driver firmware volume.
inline constexpr EFI_GUID kImgsecFile = {0x4A476AA4, 0x7084, 0x4AD2, {0xA2, 0x42, 0x2B, 0x95, 0x65, 0x91, 0xE0, 0xAA}};
inline constexpr EFI_GUID kBootmgrFile = {0x6CB75332, 0x566A, 0x44D7, {0xAE, 0xE9, 0x7F, 0xC2, 0xBE, 0x5E, 0x10, 0x28}};

// Where a build tree keeps the drivers of `flavour`, seen from `buildDir` (build/host).
DriverFiles DriverFilesIn(const std::string& buildDir, Flavour flavour);

// Describes the default machine with the driver images read from `files`. False (with `error`)
// when a driver file cannot be read.
bool BuildDefaultMachine(Machine& machine, const DriverFiles& files, std::string* error = nullptr);

}  // namespace sim::machine
