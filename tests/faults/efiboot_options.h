// Load options made by libefiboot, as efibootmgr writes them. Kept apart from the firmware
// headers: libefivar's headers define the UEFI names as macros of their own.
#pragma once

#include <cstdint>
#include <vector>

namespace sweep_test {

// An active load option "description" with the path HD(partition,GPT,signature,0x800,0x1000)/
// File(file), built by efidp_make_hd, efidp_make_file and efi_loadopt_create.
std::vector<uint8_t> EfibootOption(const char* description, uint32_t partition, const std::vector<uint8_t>& signature,
                                   const char* file);

}  // namespace sweep_test
