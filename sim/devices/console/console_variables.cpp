/*
 * Keeps lists of console devices in UEFI variables, each list stored as one multi-instance device
 * path. A change reads the whole variable, splits it into separately terminated paths, edits that
 * list and joins it again for writing. Nothing is cached between calls, so the variable is the
 * only copy.
 */
#include "sim/devices/console/console_variables.h"

#include <algorithm>
#include <string>

namespace sim::console {
namespace {

constexpr uint8_t kEndInstance[4] = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};
constexpr uint8_t kEndEntire[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

bool Read(Platform& platform, std::u16string_view name, std::vector<uint8_t>& data) {
  std::u16string n(name);
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();
  EFI_STATUS st = rt->GetVariable(reinterpret_cast<const CHAR16*>(n.c_str()), &EFI_GLOBAL_VARIABLE, &attributes,
                                  &size, nullptr);
  // The first call offers no buffer, so only EFI_BUFFER_TOO_SMALL means there is data to fetch. A
  // missing variable ends here as false.
  if (st != EFI_BUFFER_TOO_SMALL) return false;
  data.resize(size);
  st = rt->GetVariable(reinterpret_cast<const CHAR16*>(n.c_str()), &EFI_GLOBAL_VARIABLE, &attributes, &size,
                       data.data());
  return st == EFI_SUCCESS;
}

// Empty data is sent with attributes 0 and size 0, which SetVariable takes as a deletion.
EFI_STATUS Write(Platform& platform, std::u16string_view name, const std::vector<uint8_t>& data) {
  std::u16string n(name);
  return platform.RuntimeServices()->SetVariable(reinterpret_cast<const CHAR16*>(n.c_str()), &EFI_GLOBAL_VARIABLE,
                                                 data.empty() ? 0 : kConsoleDevAttributes, data.size(),
                                                 data.empty() ? nullptr : const_cast<uint8_t*>(data.data()));
}

}  // namespace

std::vector<PathBytes> SplitInstances(const std::vector<uint8_t>& data) {
  std::vector<PathBytes> out;
  PathBytes current;
  size_t at = 0;
  while (at + 4 <= data.size()) {
    // The length is little-endian and includes the 4-byte header: bytes 0C 00 mean 12. A length of
    // 0 would keep the loop from advancing, so anything under 4 rejects the whole list.
    const uint16_t len = static_cast<uint16_t>(data[at + 2] | (data[at + 3] << 8));
    if (len < 4 || at + len > data.size()) return {};
    if (data[at] == END_DEVICE_PATH_TYPE) {
      // Either kind of end node is replaced by end-of-entire-path, so each instance is a complete
      // path by itself.
      current.insert(current.end(), kEndEntire, kEndEntire + 4);
      out.push_back(std::move(current));
      current.clear();
      if (data[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return out;
    } else {
      current.insert(current.end(), data.begin() + at, data.begin() + at + len);
    }
    at += len;
  }
  return {};  // no end-of-entire-path node
}

std::vector<uint8_t> JoinInstances(const std::vector<PathBytes>& instances) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < instances.size(); ++i) {
    // Each instance's own end node has to come off first; left in place, it would end the joined
    // path after the first device.
    std::vector<uint8_t> nodes = devices::WithoutEnd(instances[i]);
    out.insert(out.end(), nodes.begin(), nodes.end());
    const uint8_t* end = i + 1 < instances.size() ? kEndInstance : kEndEntire;
    out.insert(out.end(), end, end + 4);
  }
  return out;
}

std::vector<PathBytes> ConsoleDevices(Platform& platform, std::u16string_view name) {
  ModelScope model(platform);
  std::vector<uint8_t> data;
  if (!Read(platform, name, data)) return {};
  return SplitInstances(data);
}

EFI_STATUS AddConsoleDevice(Platform& platform, std::u16string_view name, const PathBytes& path) {
  ModelScope model(platform);
  std::vector<uint8_t> data;
  std::vector<PathBytes> list;
  if (Read(platform, name, data)) list = SplitInstances(data);
  // Going through JoinInstances gives the path the same ending as the split instances, so a plain
  // byte comparison finds a duplicate.
  const PathBytes mine = JoinInstances({path});
  if (std::find(list.begin(), list.end(), mine) != list.end()) return EFI_SUCCESS;
  list.push_back(mine);
  return Write(platform, name, JoinInstances(list));
}

EFI_STATUS RemoveConsoleDevice(Platform& platform, std::u16string_view name, const PathBytes& path) {
  ModelScope model(platform);
  std::vector<uint8_t> data;
  if (!Read(platform, name, data)) return EFI_SUCCESS;
  std::vector<PathBytes> list = SplitInstances(data);
  const PathBytes mine = JoinInstances({path});
  auto it = std::find(list.begin(), list.end(), mine);
  // An ill-formed list splits into nothing, so it also ends here and is left as it was.
  if (it == list.end()) return EFI_SUCCESS;
  list.erase(it);
  return Write(platform, name, list.empty() ? std::vector<uint8_t>{} : JoinInstances(list));
}

}  // namespace sim::console
