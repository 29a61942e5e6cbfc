// Device paths of storage devices, built as byte vectors: the PCI prefix of a controller
// (PciRoot(uid)/Pci(dev,fn)/...), the SATA, NVMe namespace and USB nodes of the disks behind it,
// and the hard-drive media node of a partition. Also a bounds-checked size of a path handed in
// from outside; their text for messages and tests is sim::DevicePathText.
//
//   auto ahci = sim::storage::PciPath({{0x17, 0}});                 // PciRoot(0x0)/Pci(0x17,0x0)
//   auto disk = sim::storage::Append(ahci, sim::storage::SataNode(0));
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/device_path_text.h"
#include "uefi/device_path.h"

namespace sim::storage {

using PathBytes = std::vector<uint8_t>;  // one device path, end node included

// An end-only path.
PathBytes EndPath();
// PciRoot(uid) followed by one Pci(dev,fn) node per bridge/device, then the end node.
PathBytes PciPath(std::vector<std::pair<uint8_t, uint8_t>> dev_fn, uint32_t root_uid = 0);
// `path` without its end node, then `node` (a single node, no end), then the end node.
PathBytes Append(const PathBytes& path, const std::vector<uint8_t>& node);
PathBytes Append(const PathBytes& path, const PathBytes& more_nodes, bool more_has_end);

std::vector<uint8_t> SataNode(uint16_t hba_port, uint16_t multiplier_port = SATA_HBA_DIRECT_CONNECT_FLAG,
                              uint16_t lun = 0);
std::vector<uint8_t> NvmeNode(uint32_t namespace_id, uint64_t eui64);
std::vector<uint8_t> UsbNode(uint8_t parent_port, uint8_t interface_number = 0);

struct HardDriveNodeFields {
  uint32_t partition_number = 0;
  uint64_t start_lba = 0;
  uint64_t block_count = 0;
  uint8_t signature[16] = {};
  uint8_t mbr_type = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  uint8_t signature_type = SIGNATURE_TYPE_GUID;
};
std::vector<uint8_t> HardDriveNode(const HardDriveNodeFields& f);

// Size in bytes of a path including its end node, walking at most `limit` bytes; 0 when a node
// is shorter than its header or the walk passes the limit without an end node.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit = 1 << 16);
PathBytes CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);
// The last node before the end node (nullptr for an end-only or malformed path).
const EFI_DEVICE_PATH_PROTOCOL* LastNode(const EFI_DEVICE_PATH_PROTOCOL* path);


}  // namespace sim::storage
