// libFuzzer target for the memory-type information: the GUID HOB with the previous boot's
// buckets (of any length), the variables "MemoryTypeInformation" and
// "PreviousMemoryTypeInformation", and the usage table the DXE core publishes (closed by its end
// entry, as the core builds it). The check proposes and writes the next boot's buckets.
#include "bootmgr/steps/memory_type_check.h"
#include "fuzz/variable_steps.h"

namespace {
constexpr const char16_t* kNames[] = {u"MemoryTypeInformation", u"PreviousMemoryTypeInformation", u"Setup"};
constexpr fuzz::HobKind kHobs[] = {{EFI_HOB_TYPE_GUID_EXTENSION, &EFI_MEMORY_TYPE_INFORMATION_GUID}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The last byte counts the 8-byte usage entries before it; the rest are the blocks.
  size_t blocks = size;
  std::vector<uint8_t> used;
  if (size != 0) {
    const size_t bytes = std::min<size_t>(size - 1, (data[size - 1] % 16) * 8);
    blocks = size - 1 - bytes;
    used.assign(data + blocks, data + blocks + bytes);
  }
  const UINT32 end[2] = {kMemoryTypeListEnd, 0};
  used.insert(used.end(), reinterpret_cast<const uint8_t*>(end), reinterpret_cast<const uint8_t*>(end) + 8);
  return fuzz::RunVariableSteps(
      data, blocks, kNames, kHobs,
      [] {
        BOOLEAN reset = FALSE;
        CheckMemoryTypeInformation(&reset);
        WatchMemoryTypeInformation();
      },
      [&](fuzz::Firmware& fw) { fw.AddTable(EFI_MEMORY_TYPE_INFORMATION_GUID, fw.Copy(used)); });
}
