// Load options as efibootmgr makes them, through its library (libefiboot's efi_loadopt_create).
// Kept apart from the firmware's own headers, whose UEFI names libefivar defines as macros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace efiboot_test {

// The EFI_LOAD_OPTION bytes libefiboot builds from the attributes, the UTF-8 description, the
// device path bytes (closed by an End-Entire node) and the optional data.
std::vector<uint8_t> LoadOption(uint32_t attributes, const std::string& utf8Description, const std::vector<uint8_t>& path,
                                const std::vector<uint8_t>& optionalData = {});

}  // namespace efiboot_test
