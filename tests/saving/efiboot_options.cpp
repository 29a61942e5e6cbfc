/*
 * Packs attributes, description, device path and optional data into load option bytes by calling
 * efi_loadopt_create twice, first for the size, then to write.
 */
#include "tests/saving/efiboot_options.h"

#include <stdexcept>

extern "C" {
#include <efiboot.h>
}

namespace efiboot_test {

std::vector<uint8_t> LoadOption(uint32_t attributes, const std::string& utf8Description, const std::vector<uint8_t>& path,
                                const std::vector<uint8_t>& optionalData) {
  // The library takes non-const pointers, so it works on copies, which must live through both
  // calls.
  std::vector<uint8_t> pathCopy = path;
  std::vector<uint8_t> data = optionalData;
  std::string description = utf8Description;
  auto* text = reinterpret_cast<unsigned char*>(description.data());
  auto* dp = reinterpret_cast<efidp>(pathCopy.data());
  const auto dpSize = static_cast<ssize_t>(pathCopy.size());
  // Empty optional data is passed as null with length 0, so the option ends with its path.
  uint8_t* optional = data.empty() ? nullptr : data.data();
  const ssize_t size = efi_loadopt_create(nullptr, 0, attributes, dp, dpSize, text, optional, data.size());
  if (size <= 0) throw std::runtime_error("efi_loadopt_create refused the option");
  std::vector<uint8_t> out(static_cast<size_t>(size));
  if (efi_loadopt_create(out.data(), size, attributes, dp, dpSize, text, optional, data.size()) != size)
    throw std::runtime_error("efi_loadopt_create wrote another size");
  return out;
}

}  // namespace efiboot_test
