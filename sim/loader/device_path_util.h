// Device paths as the image loader handles them: measured with a bound (a node shorter than its
// header, or no end node within the bound, makes the path malformed), copied into owned bytes,
// built from the few nodes the loader and the machine need. Their text for records and the trace
// is sim::DevicePathText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/device_path_text.h"
#include "uefi/device_path.h"

namespace sim::loader {

using DevicePathBytes = std::vector<uint8_t>;

inline constexpr size_t kMaxDevicePathSize = 64 * 1024;

// Bytes of the path up to and including its end node; 0 when it is NULL or malformed.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit = kMaxDevicePathSize);
// The path's bytes (empty for NULL or malformed).
DevicePathBytes CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);
inline const EFI_DEVICE_PATH_PROTOCOL* AsDevicePath(const DevicePathBytes& b) {
  return b.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
}
inline EFI_DEVICE_PATH_PROTOCOL* AsDevicePath(DevicePathBytes& b) {
  return b.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(b.data());
}

uint16_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node);
inline const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(node) + NodeLength(node));
}
inline bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->Type == END_DEVICE_PATH_TYPE; }

// Building paths: nodes appended one after the other, End() closing the path.
class DevicePathBuilder {
 public:
  DevicePathBuilder& Node(uint8_t type, uint8_t subType, const void* body, size_t bodySize);
  DevicePathBuilder& Append(const EFI_DEVICE_PATH_PROTOCOL* path);  // its nodes, without its end
  DevicePathBuilder& PciRoot(uint32_t uid);
  DevicePathBuilder& Pci(uint8_t device, uint8_t function);
  DevicePathBuilder& FvVol(const EFI_GUID& volume);
  DevicePathBuilder& FvFile(const EFI_GUID& file);
  DevicePathBuilder& File(std::u16string_view path);
  DevicePathBytes End();

 private:
  DevicePathBytes bytes_;
};

// The file path nodes of `path` joined into one path ("\EFI\BOOT\BOOTX64.EFI"); false when the
// path holds any other node or is malformed.
bool FilePathText(const EFI_DEVICE_PATH_PROTOCOL* path, std::u16string& out);


}  // namespace sim::loader
