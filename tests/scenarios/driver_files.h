// The drivers a whole-boot test runs: the host images, or the .efi files when the tree built
// them, from the driver volume the build made of them (FIRMWARE_DIR). The test's CMake target
// defines BOOTMGR_HOST_IMAGE and IMGSEC_HOST_IMAGE, and EFI_IMAGE_DIR when the efi images are
// built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/machine/default_machine.h"

namespace scenario {

// nullopt for the efi flavour in a tree without the efi images.
inline std::optional<sim::machine::DriverFiles> DriverFilesFor(sim::machine::Flavour flavour) {
#if defined(FIRMWARE_DIR)
  const std::string dir = FIRMWARE_DIR;
#else
  const std::string dir;
#endif
  auto volume = [&dir](const char* name) { return dir.empty() ? std::string() : dir + "/" + name; };
  if (flavour == sim::machine::Flavour::Host)
    return sim::machine::DriverFiles{BOOTMGR_HOST_IMAGE, IMGSEC_HOST_IMAGE, volume("drivers_host.fv")};
#if defined(EFI_IMAGE_DIR)
  return sim::machine::DriverFiles{std::string(EFI_IMAGE_DIR) + "/bootmgr/bootmgr.efi",
                                   std::string(EFI_IMAGE_DIR) + "/imgsec/imgsec.efi", volume("drivers.fv")};
#else
  return std::nullopt;
#endif
}

// Registers a test image for each name that appends its name to `started` when it runs and
// returns EFI_SUCCESS: the loaders and drivers a whole-boot test watches being started.
template <class Names>
void RegisterRecordingImages(sim::machine::Machine& machine, const Names& names, std::vector<std::string>& started) {
  for (const auto& name : names) {
    const std::string text(name);
    machine.TestImages().Register(text, [&started, text](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
      started.push_back(text);
      return EFI_SUCCESS;
    });
  }
}

}  // namespace scenario
