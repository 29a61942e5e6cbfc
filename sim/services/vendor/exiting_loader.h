// An operating system loader as a test image: its entry reads the memory map and ends boot
// services with its key, as every loader does before it hands over to its kernel. A reset that
// the firmware carries out from an exit-boot-services notification ends the boot inside that
// call; otherwise the entry returns `afterExit` (the kernel "runs").
//
//   machine.TestImages().Register("exiting-loader", sim::vendor::ExitingLoader(&result));
#pragma once

#include <optional>

#include "sim/loader/test_image.h"

namespace sim::vendor {

// `exitStatus`, when given, receives what ExitBootServices returned.
loader::TestImageEntry ExitingLoader(std::optional<EFI_STATUS>* exitStatus = nullptr,
                                     EFI_STATUS afterExit = EFI_SUCCESS);

}  // namespace sim::vendor
