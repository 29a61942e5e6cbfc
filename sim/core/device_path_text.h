// The text of a device path for the model's records, traces, messages and bootsim: the standard
// text representation, written by the drivers' own formatter, so that what the model prints is
// what the firmware itself would print.
//
//   sim::DevicePathText(path)  // "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/
//                              //  HD(1,GPT,<guid>,0x800,0x17800)/\EFI\BOOT\BOOTX64.EFI"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/device_path.h"

namespace sim {

// Every node up to the end-of-path node, "/" between nodes and "," between instances. "(none)"
// for NULL; "(malformed)" when a node is shorter than its header or no end-of-path node lies
// within `limit` bytes. An end-only path gives an empty string.
std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit = 64 * 1024);
// The same for a path held in bytes; nothing beyond the vector is read.
std::string DevicePathText(const std::vector<uint8_t>& path);

}  // namespace sim
