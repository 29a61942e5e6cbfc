// The platform's setup variables and the other side of the settings-snapshot requests.
//
// The setup browser and the chipset code own a set of setup variables ("Setup", "CpuSetup",
// "PchSetup", ...), each of a fixed size. AddSetupVariables gives a machine all of them, with
// contents that differ from byte to byte, so that a copy of a wrong byte shows.
//
// Another component (an operating-system tool, the setup browser) asks the boot manager for a
// settings snapshot or its write-back by clearing a bit of the control variable "AUPN"; the next
// boot acts on it. RaiseRequest and SetWriteBackLock do what that component does, between boots.
//
//   sim::settings::AddSetupVariables(machine);
//   runner.Run({.Boots = 3, .BeforeDispatch = [](sim::Platform& p, unsigned boot) {
//     if (boot == 2) sim::settings::RaiseRequest(p.Variables(), Snapshot::Aftp, Request::Take);
//   }});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/variables.h"
#include "sim/machine/machine.h"

namespace sim::settings {

inline constexpr EFI_GUID kSnapshotVendorGuid = {
    0x91B89306, 0x5BAC, 0x4AE0, {0xAA, 0xB3, 0x20, 0x7E, 0xC1, 0x2E, 0x98, 0x9B}};
inline constexpr EFI_GUID kSetupGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr uint32_t kSetupAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct SetupVariableSpec {
  std::u16string Name;
  EFI_GUID Guid{};
  size_t Size = 0;
};

// The setup variables of the platform, with the sizes its setup browser gives them.
const std::vector<SetupVariableSpec>& PlatformSetupVariables();
const SetupVariableSpec* FindSetupVariable(std::u16string_view name);

// The factory contents of one setup variable: a pattern of its own, no two neighbours equal.
std::vector<uint8_t> DefaultContents(const SetupVariableSpec& spec);

// Adds every setup variable, with its factory contents and attributes 7, to the variables the
// machine has at its first power-on.
void AddSetupVariables(machine::Machine& machine);

enum class Snapshot { Aftp, Actp };
enum class Request { Take, WriteBack };

// Clears the request bit in "AUPN" (byte 0 for "AFTP", byte 1 for "ACTP"; bit 1 to take, bit 0
// to write back). False when "AUPN" is not 16 bytes in the store.
bool RaiseRequest(VariableStore& store, Snapshot which, Request what);
// Sets or clears bit 7 of the snapshot's "AUPN" byte (1: no write-back allowed).
bool SetWriteBackLock(VariableStore& store, Snapshot which, bool locked);

// One byte of a stored variable, or nothing when the variable is missing or shorter.
std::optional<uint8_t> ByteOf(const VariableStore& store, std::u16string_view name, const EFI_GUID& guid,
                              size_t offset);
// Changes one byte of a stored variable as the setup browser would; false when it is missing
// or shorter.
bool SetByte(VariableStore& store, std::u16string_view name, const EFI_GUID& guid, size_t offset, uint8_t value);

}  // namespace sim::settings
