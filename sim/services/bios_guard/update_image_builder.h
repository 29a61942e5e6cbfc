// Builds BIOS Guard update images for tests: the text header (signature, update kind,
// configuration marker, order line, region lines, each line ending in CR LF) with the header
// size at offset 0 pointing just past it, followed by the packages.
//
//   using namespace sim::bios_guard;
//   UpdateImageSpec spec;
//   spec.Kind = 'a';
//   spec.Order = OrderLine({{0, 1}, {0, 0}});          // region 1 first, then region 0
//   spec.Regions = {RegionLine(1, "BIOS", 2), RegionLine(1, "ME", 1)};
//   spec.Packages = {MakePackage(1, 16, 64), MakePackage(2, 16, 64), MakePackage(3, 8, 8)};
//   std::vector<uint8_t> image = BuildUpdateImage(spec);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim::bios_guard {

// A signed BIOS Guard package: a 48-byte header (script size at 28, data size at 32, the other
// bytes `tag`), the script (bytes tag, tag+1, ...), the data (bytes 0x80 ^ tag, ...), and a
// 524-byte certificate (bytes 0xC0 ^ tag, ...). Every package built with another tag differs.
std::vector<uint8_t> MakePackage(uint8_t tag, uint32_t scriptSize, uint32_t dataSize);
// The header, script and data of a package (what BIOS Guard finds at the buffer's start).
std::vector<uint8_t> PackageBody(const std::vector<uint8_t>& package);
// Its certificate (the last 524 bytes).
std::vector<uint8_t> PackageCertificate(const std::vector<uint8_t>& package);

// "<type> <name> <count>" followed by `rest` (without the line end).
std::string RegionLine(unsigned type, const std::string& name, unsigned count, const std::string& rest = "");
// The order line's hexadecimal digits for the pairs (first byte, position), upper case.
std::string OrderLine(const std::vector<std::pair<uint8_t, uint8_t>>& pairs);

struct UpdateImageSpec {
  std::string StartBytes = std::string("\x01\x00\x00\x00", 4);  // offset 4: not interpreted
  std::string Signature = "_ZELPFAT";            // 8 bytes
  char Kind = 'f';
  std::string Marker = "ZEL_BIOS_GUARD_FLASH_CONFIGURATIONSII";  // 37 bytes
  std::string Order;                        // the order line, without its line end
  std::vector<std::string> Regions;         // region lines, without their line ends
  std::string TextTail;                     // raw bytes after the last region line
  std::optional<uint32_t> HeaderSize;       // default: the end of the text
  std::vector<std::vector<uint8_t>> Packages;
};

std::vector<uint8_t> BuildUpdateImage(const UpdateImageSpec& spec);

}  // namespace sim::bios_guard
