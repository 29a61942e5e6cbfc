/*
 * Measures, copies, builds and reads UEFI device paths held as packed runs of bytes.
 * DevicePathSize is the gate for the rest: CopyDevicePath, Append and FilePathText call it before
 * they copy or walk, and its zero is how a null or malformed path shows up there. The builder
 * gathers raw node bytes in one vector, which End() closes and moves out to the caller.
 */
#include "sim/loader/device_path_util.h"

#include <cstdio>
#include <cstring>

namespace sim::loader {

uint16_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<uint16_t>(node->Length[0] | (node->Length[1] << 8));
}

size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit) {
  if (!path) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  size_t size = 0;
  // The header must fit under the limit before its length is read, and the length test then keeps
  // the whole node inside. Refusing lengths below the header size makes each pass move forward.
  while (size + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= limit) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + size);
    const uint16_t length = NodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || size + length > limit) return 0;
    size += length;
    // An end node of another subtype only closes one instance, so it is counted and the walk goes
    // on.
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return size;
  }
  return 0;
}

DevicePathBytes CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const size_t size = DevicePathSize(path);
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  return size ? DevicePathBytes(p, p + size) : DevicePathBytes{};
}

DevicePathBuilder& DevicePathBuilder::Node(uint8_t type, uint8_t subType, const void* body, size_t bodySize) {
  const size_t length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + bodySize;
  bytes_.push_back(type);
  bytes_.push_back(subType);
  // The length includes the header, low byte first: a 16-byte GUID body gives 20, stored as 0x14,
  // 0x00.
  bytes_.push_back(static_cast<uint8_t>(length & 0xFF));
  bytes_.push_back(static_cast<uint8_t>(length >> 8));
  const auto* b = static_cast<const uint8_t*>(body);
  bytes_.insert(bytes_.end(), b, b + bodySize);
  return *this;
}

DevicePathBuilder& DevicePathBuilder::Append(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const size_t size = DevicePathSize(path);
  // Size 0 leaves the builder unchanged and keeps the subtraction below from wrapping.
  if (size < END_DEVICE_PATH_LENGTH) return *this;
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  bytes_.insert(bytes_.end(), p, p + size - END_DEVICE_PATH_LENGTH);
  return *this;
}

DevicePathBuilder& DevicePathBuilder::PciRoot(uint32_t uid) {
  uint32_t body[2] = {PNP0A03, uid};
  return Node(ACPI_DEVICE_PATH, ACPI_DP, body, sizeof body);
}

DevicePathBuilder& DevicePathBuilder::Pci(uint8_t device, uint8_t function) {
  // The node stores the function before the device, the reverse of the parameters.
  uint8_t body[2] = {function, device};
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, body, sizeof body);
}

DevicePathBuilder& DevicePathBuilder::FvVol(const EFI_GUID& volume) {
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &volume, sizeof volume);
}

DevicePathBuilder& DevicePathBuilder::FvFile(const EFI_GUID& file) {
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &file, sizeof file);
}

DevicePathBuilder& DevicePathBuilder::File(std::u16string_view path) {
  // The extra zeroed character ends the text: three characters make an 8-byte body.
  std::vector<uint8_t> body((path.size() + 1) * 2, 0);
  std::memcpy(body.data(), path.data(), path.size() * 2);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body.data(), body.size());
}

DevicePathBytes DevicePathBuilder::End() {
  Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
  return std::move(bytes_);
}

bool FilePathText(const EFI_DEVICE_PATH_PROTOCOL* path, std::u16string& out) {
  out.clear();
  if (!DevicePathSize(path)) return false;
  bool any = false;
  for (const auto* n = path; !IsEnd(n); n = NextNode(n)) {
    if (n->Type != MEDIA_DEVICE_PATH || n->SubType != MEDIA_FILEPATH_DP) return false;
    const size_t chars = (NodeLength(n) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / 2;
    const auto* text = reinterpret_cast<const uint8_t*>(n) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    std::u16string piece;
    for (size_t i = 0; i < chars; ++i) {
      char16_t c = static_cast<char16_t>(text[2 * i] | (text[2 * i + 1] << 8));
      if (!c) break;
      piece.push_back(c);
    }
    // Nodes join with one separator, as a path split over several nodes means.
    if (any && !out.empty() && out.back() != u'\\' && (piece.empty() || piece.front() != u'\\')) out.push_back(u'\\');
    out += piece;
    // Set for an empty piece too, so only a path without file nodes returns false here.
    any = true;
  }
  return any;
}


}  // namespace sim::loader
