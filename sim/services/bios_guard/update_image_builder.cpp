/*
 * Lays out synthetic update images byte by byte. MakePackage yields one package, which PackageBody
 * and PackageCertificate cut apart again at the start of the certificate. RegionLine and OrderLine
 * format text for the spec without line ends, because BuildUpdateImage appends those when it joins
 * the text and the packages.
 */
#include "sim/services/bios_guard/update_image_builder.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "uefi/protocols/bios_guard.h"

namespace sim::bios_guard {

std::vector<uint8_t> MakePackage(uint8_t tag, uint32_t scriptSize, uint32_t dataSize) {
  // The two sizes overwrite part of the tag-filled header. Script 16 and data 64 give 48 + 16 + 64
  // + 524 = 652 bytes.
  std::vector<uint8_t> p(BIOS_GUARD_PACKAGE_HEADER_SIZE, tag);
  std::memcpy(p.data() + BIOS_GUARD_PACKAGE_SCRIPT_SIZE_OFFSET, &scriptSize, 4);
  std::memcpy(p.data() + BIOS_GUARD_PACKAGE_DATA_SIZE_OFFSET, &dataSize, 4);
  for (uint32_t i = 0; i < scriptSize; ++i) p.push_back(static_cast<uint8_t>(tag + i));
  for (uint32_t i = 0; i < dataSize; ++i) p.push_back(static_cast<uint8_t>((0x80 ^ tag) + i));
  for (size_t i = 0; i < BIOS_GUARD_CERTIFICATE_SIZE; ++i) p.push_back(static_cast<uint8_t>((0xC0 ^ tag) + i));
  return p;
}

std::vector<uint8_t> PackageBody(const std::vector<uint8_t>& package) {
  // The check keeps the iterator arithmetic in range; exactly 524 bytes give an empty body.
  if (package.size() < BIOS_GUARD_CERTIFICATE_SIZE) throw std::invalid_argument("not a package");
  return {package.begin(), package.end() - BIOS_GUARD_CERTIFICATE_SIZE};
}

std::vector<uint8_t> PackageCertificate(const std::vector<uint8_t>& package) {
  if (package.size() < BIOS_GUARD_CERTIFICATE_SIZE) throw std::invalid_argument("not a package");
  return {package.end() - BIOS_GUARD_CERTIFICATE_SIZE, package.end()};
}

std::string RegionLine(unsigned type, const std::string& name, unsigned count, const std::string& rest) {
  return std::to_string(type) + " " + name + " " + std::to_string(count) + rest;
}

std::string OrderLine(const std::vector<std::pair<uint8_t, uint8_t>>& pairs) {
  std::string line;
  char hex[5];
  for (const auto& [first, position] : pairs) {
    std::snprintf(hex, sizeof hex, "%02X%02X", first, position);
    line += hex;
  }
  return line;
}

std::vector<uint8_t> BuildUpdateImage(const UpdateImageSpec& spec) {
  if (spec.StartBytes.size() != 4 || spec.Signature.size() != 8 || spec.Marker.size() != 37)
    throw std::invalid_argument("fixed fields of the update image have fixed sizes");
  // Four bytes are held back for the header size, known only once the text is complete. For the
  // usage example in the header that is 54 fixed bytes, 10 for the order line and 18 for the
  // regions: 82.
  std::string text(4, '\0');
  text += spec.StartBytes;
  text += spec.Signature;
  text += spec.Kind;
  text += spec.Marker;
  text += spec.Order + "\r\n";
  for (const std::string& line : spec.Regions) text += line + "\r\n";
  text += spec.TextTail;
  const uint32_t headerSize = spec.HeaderSize.value_or(static_cast<uint32_t>(text.size()));
  std::memcpy(text.data(), &headerSize, 4);

  std::vector<uint8_t> image(text.begin(), text.end());
  for (const auto& package : spec.Packages) image.insert(image.end(), package.begin(), package.end());
  return image;
}

}  // namespace sim::bios_guard
