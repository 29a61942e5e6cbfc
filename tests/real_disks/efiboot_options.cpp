/*
 * Builds UEFI device paths and load options as raw bytes through libefiboot. A path grows node by
 * node in one byte vector; the short form ends with its own End node, so it can stand alone or
 * close a SATA path. Either can then be wrapped into an active load option. A size of zero or
 * less, or a second call that disagrees with the first, throws.
 */
#include "tests/real_disks/efiboot_options.h"

extern "C" {
#include <efivar/efiboot.h>
}

#include <functional>
#include <stdexcept>

namespace real_disks {
namespace {

constexpr uint32_t kActive = 0x00000001;  // LOAD_OPTION_ACTIVE

// Appends one node made by a libefiboot maker (asked for its size first).
void Add(Bytes& dp, const std::function<ssize_t(uint8_t*, ssize_t)>& make) {
  const ssize_t n = make(nullptr, 0);
  if (n <= 0) throw std::runtime_error("libefiboot made no node");
  // Take the offset before the resize and the pointer after it, as growing may move the bytes: a
  // 42-byte hard-drive node goes to 0, the file node behind it to 42.
  const size_t at = dp.size();
  dp.resize(at + static_cast<size_t>(n));
  if (make(dp.data() + at, n) != n) throw std::runtime_error("libefiboot made a node of another size");
}

}  // namespace

Bytes EfibootShortForm(uint32_t number, uint64_t start, uint64_t count, const Bytes& signature, const std::string& file) {
  Bytes dp;
  Bytes sig = signature;
  std::string name = file;
  Add(dp, [&](uint8_t* b, ssize_t s) {
    return efidp_make_hd(b, s, number, start, count, sig.data(), EFIDP_HD_FORMAT_GPT, EFIDP_HD_SIGNATURE_GUID);
  });
  Add(dp, [&](uint8_t* b, ssize_t s) { return efidp_make_file(b, s, name.data()); });
  Add(dp, [](uint8_t* b, ssize_t s) { return efidp_make_end_entire(b, s); });
  return dp;
}

Bytes EfibootSataPath(uint8_t pciDevice, uint16_t sataPort, const Bytes& shortForm) {
  Bytes dp;
  Add(dp, [](uint8_t* b, ssize_t s) { return efidp_make_acpi_hid(b, s, EFIDP_ACPI_PCI_ROOT_HID, 0); });
  Add(dp, [&](uint8_t* b, ssize_t s) { return efidp_make_pci(b, s, pciDevice, 0); });
  // The -1 becomes 0xFFFF in the 16-bit port multiplier field: the disk is attached directly.
  Add(dp, [&](uint8_t* b, ssize_t s) { return efidp_make_sata(b, s, sataPort, -1, 0); });
  // shortForm must bring the End node; one added before it would cut the path short.
  dp.insert(dp.end(), shortForm.begin(), shortForm.end());
  return dp;
}

Bytes EfibootLoadOption(const Bytes& path, const std::string& description) {
  std::string text = description;
  auto* d = reinterpret_cast<unsigned char*>(text.data());
  auto* dp = reinterpret_cast<efidp>(const_cast<uint8_t*>(path.data()));
  const ssize_t n = efi_loadopt_create(nullptr, 0, kActive, dp, static_cast<ssize_t>(path.size()), d, nullptr, 0);
  if (n <= 0) throw std::runtime_error("libefiboot made no load option");
  Bytes out(static_cast<size_t>(n));
  if (efi_loadopt_create(out.data(), n, kActive, dp, static_cast<ssize_t>(path.size()), d, nullptr, 0) != n)
    throw std::runtime_error("libefiboot made a load option of another size");
  return out;
}

}  // namespace real_disks
