/*
 * Builds a boot option in two stages: a device path laid node by node in a scratch buffer, then
 * the load option around it.
 */
#include "tests/faults/efiboot_options.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <efivar/efiboot.h>
#include <efivar/efivar.h>
}

namespace sweep_test {

constexpr uint32_t kActive = 0x00000001;  // LOAD_OPTION_ACTIVE

std::vector<uint8_t> EfibootOption(const char* description, uint32_t partition, const std::vector<uint8_t>& signature,
                                   const char* file) {
  uint8_t sig[16] = {};
  // A signature under 16 bytes keeps trailing zeros; a longer one is cut.
  std::memcpy(sig, signature.data(), std::min<size_t>(sizeof(sig), signature.size()));
  std::vector<uint8_t> dp(1024);
  ssize_t at = efidp_make_hd(dp.data(), static_cast<ssize_t>(dp.size()), partition, 0x800, 0x1000, sig,
                             EFIDP_HD_FORMAT_GPT, EFIDP_HD_SIGNATURE_GUID);
  std::string name(file);
  // The running length is also the offset of the next node, and the end node must come last.
  if (at > 0) at += efidp_make_file(dp.data() + at, static_cast<ssize_t>(dp.size()) - at, name.data());
  if (at > 0) at += efidp_make_end_entire(dp.data() + at, static_cast<ssize_t>(dp.size()) - at);
  if (at <= 0) throw std::runtime_error("libefiboot could not build the device path");
  // The size is passed on as the path length, so the unused tail must go.
  dp.resize(static_cast<size_t>(at));
  // The + 1 keeps the terminating zero, since no text length is passed.
  std::vector<unsigned char> text(description, description + std::strlen(description) + 1);
  // A null buffer of size 0 only asks for the size needed.
  const ssize_t size = efi_loadopt_create(nullptr, 0, kActive, reinterpret_cast<efidp>(dp.data()),
                                          static_cast<ssize_t>(dp.size()), text.data(), nullptr, 0);
  if (size <= 0) throw std::runtime_error("efi_loadopt_create failed");
  std::vector<uint8_t> out(static_cast<size_t>(size));
  if (efi_loadopt_create(out.data(), size, kActive, reinterpret_cast<efidp>(dp.data()),
                         static_cast<ssize_t>(dp.size()), text.data(), nullptr, 0) != size)
    throw std::runtime_error("efi_loadopt_create failed");
  return out;
}

}  // namespace sweep_test
