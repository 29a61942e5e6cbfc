// The console device lists "ConOutDev", "ConInDev" and "ErrOutDev": volatile (attributes 6)
// multi-instance device paths under EFI_GLOBAL_VARIABLE that the console drivers keep as
// devices start and stop. Each device's path is one instance; it is appended once (never
// duplicated) when the device starts and taken out when it stops.
#pragma once

#include <string_view>
#include <vector>

#include "sim/core/platform.h"
#include "sim/devices/pci/model_driver.h"

namespace sim::console {

using devices::PathBytes;

inline constexpr UINT32 kConsoleDevAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The instances of a multi-instance path, each with an end-of-entire-path node; empty when the
// bytes do not form a well-formed path.
std::vector<PathBytes> SplitInstances(const std::vector<uint8_t>& data);
// Instances joined with end-of-instance nodes, the last closed with end-of-entire-path.
std::vector<uint8_t> JoinInstances(const std::vector<PathBytes>& instances);

// Appends `path` to the list variable `name` unless it is already one of its instances. An
// unreadable or ill-formed list is replaced by `path` alone. Returns the SetVariable status
// (EFI_SUCCESS when nothing had to change).
EFI_STATUS AddConsoleDevice(Platform& platform, std::u16string_view name, const PathBytes& path);
// Takes `path` out of the list; the variable is deleted when nothing is left.
EFI_STATUS RemoveConsoleDevice(Platform& platform, std::u16string_view name, const PathBytes& path);
// The list as it stands (empty when absent or ill-formed).
std::vector<PathBytes> ConsoleDevices(Platform& platform, std::u16string_view name);

}  // namespace sim::console
