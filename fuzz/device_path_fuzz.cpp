// libFuzzer target for the device path validity tests and the helpers that trust them: the
// input is a device path. It is followed in memory by 0x10004 zero bytes, more than any node
// length can jump, so a walk that runs past the input stops in the padding (a zero node ends
// every walk) instead of reading outside the allocation; anything beyond that is a fault ASan
// reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/device_path.h"
#include "common/image_context.h"
#include "fuzz/fuzz_pool.h"
#include "common/pool.h"

namespace {

void Init() { fuzz::InitFuzzPool(); }

constexpr size_t kPadding = 0x10004;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (Init(), true);
  (void)initialised;
  if (size > 0x20000) return 0;
  std::vector<uint8_t> bytes(size + kPadding, 0);
  std::memcpy(bytes.data(), data, size);
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());

  const bool valid = PathIsValid(path);
  const EFI_STATUS wellFormed = PathIsWellFormed(path);
  const UINTN pathSize = PathSize(path);
  const UINTN checked = PathSizeChecked(path);
  if (valid) {
    // A valid path ends with its End-Entire node inside what was walked.
    if (checked != pathSize || pathSize < 4) std::abort();
    EFI_DEVICE_PATH_PROTOCOL* copy = PathCopyChecked(path);
    if (copy == nullptr || std::memcmp(copy, path, pathSize) != 0 || !PathIsValid(copy)) std::abort();
    EFI_DEVICE_PATH_PROTOCOL* joined = PathJoin(copy, copy);
    if (joined == nullptr || !PathIsValid(joined) || PathSize(joined) != 2 * pathSize - 4) std::abort();
    EFI_DEVICE_PATH_PROTOCOL* instances = PathAddInstance(copy, copy);
    if (instances == nullptr || PathSize(instances) != 2 * pathSize) std::abort();
    FreePool(instances);
    FreePool(joined);
    FreePool(copy);
  } else if (checked != 0 || PathCopyChecked(path) != nullptr) {
    std::abort();
  }
  (void)wellFormed;
  if (pathSize > 0) FreePool(PathCopy(path));
  return 0;
}
