#include "sim/devices/storage/device_paths.h"

#include <cstdio>
#include <cstring>

namespace sim::storage {

namespace {

// The length in bytes 2 and 3 is little-endian and counts the header itself, so a 42-byte node
// stores 2A 00. size must be at least 4, and bytes a builder does not set stay zero.
std::vector<uint8_t> Node(uint8_t type, uint8_t sub, size_t size) {
  std::vector<uint8_t> n(size, 0);
  n[0] = type;
  n[1] = sub;
  n[2] = static_cast<uint8_t>(size & 0xFF);
  n[3] = static_cast<uint8_t>(size >> 8);
  return n;
}

template <class T>
void Put(std::vector<uint8_t>& n, size_t off, T v) {
  // T sets how many bytes are written, so callers must pass a value of the field's exact width and
  // keep off + sizeof v inside the node. memcpy avoids any alignment demand.
  std::memcpy(n.data() + off, &v, sizeof v);
}

uint16_t NodeLength(const uint8_t* p) { return static_cast<uint16_t>(p[2] | (p[3] << 8)); }


}  // namespace

PathBytes EndPath() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4); }

PathBytes PciPath(std::vector<std::pair<uint8_t, uint8_t>> dev_fn, uint32_t root_uid) {
  auto root = Node(ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH));
  // The explicit type fixes the field at four bytes whatever type the constant has.
  Put<uint32_t>(root, 4, PNP0A03);
  Put<uint32_t>(root, 8, root_uid);
  PathBytes path = Append(EndPath(), root);
  for (auto [dev, fn] : dev_fn) {
    auto pci = Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH));
    // The node stores function before device, the reverse of the pair's order and of the printed
    // text.
    pci[4] = fn;
    pci[5] = dev;
    path = Append(path, pci);
  }
  return path;
}

PathBytes Append(const PathBytes& path, const std::vector<uint8_t>& node) {
  return Append(path, node, false);
}

// The end node of path is cut off, the new bytes follow, and one end node closes the result. A
// 22-byte path plus a 10-byte SATA node gives 18 + 10 + 4 = 32 bytes. A malformed path contributes
// nothing, leaving just the added nodes.
PathBytes Append(const PathBytes& path, const PathBytes& more, bool more_has_end) {
  size_t size = DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), path.size());
  PathBytes out(path.begin(), path.begin() + (size >= 4 ? size - 4 : 0));
  size_t more_size = more.size();
  // With more_has_end, more is itself a full path: its own end node is dropped, and if malformed
  // it adds nothing. Otherwise its bytes are taken as they are, unchecked.
  if (more_has_end) {
    size_t s = DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(more.data()), more.size());
    more_size = s >= 4 ? s - 4 : 0;
  }
  out.insert(out.end(), more.begin(), more.begin() + more_size);
  PathBytes end = EndPath();
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

std::vector<uint8_t> SataNode(uint16_t hba_port, uint16_t multiplier_port, uint16_t lun) {
  auto n = Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH));
  Put(n, 4, hba_port);
  Put(n, 6, multiplier_port);
  Put(n, 8, lun);
  return n;
}

std::vector<uint8_t> NvmeNode(uint32_t namespace_id, uint64_t eui64) {
  auto n = Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH));
  Put(n, 4, namespace_id);
  Put(n, 8, eui64);
  return n;
}

std::vector<uint8_t> UsbNode(uint8_t parent_port, uint8_t interface_number) {
  auto n = Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH));
  n[4] = parent_port;
  n[5] = interface_number;
  return n;
}

std::vector<uint8_t> HardDriveNode(const HardDriveNodeFields& f) {
  auto n = Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH));
  Put(n, 4, f.partition_number);
  Put(n, 8, f.start_lba);
  Put(n, 16, f.block_count);
  // All 16 signature bytes are copied raw; signature_type tells a reader how to interpret them.
  std::memcpy(n.data() + 24, f.signature, 16);
  n[40] = f.mbr_type;
  n[41] = f.signature_type;
  return n;
}

// Returns the total length including the end node, or 0 if path is null, a node is broken or no
// end node appears within limit. An end-of-instance node does not stop the walk, so a
// multi-instance path is measured whole.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit) {
  if (!path) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  size_t off = 0;
  while (off + 4 <= limit) {
    uint16_t len = NodeLength(p + off);
    // A length under 4 could stall the walk, and one beyond the remaining bytes would leave the
    // buffer.
    if (len < 4 || len > limit - off) return 0;
    bool end = p[off] == END_DEVICE_PATH_TYPE && p[off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    off += len;
    if (end) return off;
  }
  return 0;
}

PathBytes CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  size_t size = DevicePathSize(path);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  // The copy includes the end node; null or malformed input gives an empty vector.
  return size ? PathBytes(p, p + size) : PathBytes{};
}

const EFI_DEVICE_PATH_PROTOCOL* LastNode(const EFI_DEVICE_PATH_PROTOCOL* path) {
  size_t size = DevicePathSize(path);
  // Size 0 is malformed and size 4 is a bare end node; neither has a last node to return.
  if (size <= 4) return nullptr;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  size_t off = 0, last = 0;
  // The walk stops when 4 bytes remain. For a 12-byte root, a 6-byte PCI node and the end, last
  // finishes at 12. The result points into the caller's path.
  while (off + 4 < size) {
    last = off;
    off += NodeLength(p + off);
  }
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + last);
}

}  // namespace sim::storage
