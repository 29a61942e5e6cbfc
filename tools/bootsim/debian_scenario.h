// bootsim's Secure Boot chain scenarios: the default machine with the Debian loaders on its
// disk (tools/debian_chain), booted with real applications running.
//   debian-secure-boot   shim, GRUB and the kernel's EFI stub to "operating system started"
//   debian-shim-in-dbx   the same with shim's hash in "dbx": refused, the boot goes on
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/machine/boot_runner.h"

namespace bootsim {

const std::vector<std::string>& DebianScenarios();
// Sets up `machine`, boots it once and prints the chain; `printBoot` prints the boot record as
// bootsim does for every boot. Returns the exit code.
int RunDebianScenario(sim::machine::Machine& machine, const std::string& scenario,
                      const std::function<void(const sim::machine::BootRecord&)>& printBoot);

}  // namespace bootsim
