// libFuzzer target for what the boot manager reads at its image entry: the three
// "DfciDeviceMenuConfig" records (of any size) and the flash area block, from the configuration
// table or from its GUID HOB; the device filters then run on the records.
#include "common/flash_area.h"
#include "fuzz/variable_steps.h"

namespace {
constexpr const char16_t* kNames[] = {u"DfciDeviceMenuConfig"};
constexpr fuzz::HobKind kHobs[] = {{EFI_HOB_TYPE_GUID_EXTENSION, &kFlashAreaGuid}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An input whose first byte is odd carries the block as configuration table (the rest after a
  // 16-bit length), the others as HOBs among the blocks.
  std::vector<uint8_t> table;
  size_t at = 0;
  if (size >= 3 && (data[0] & 1) != 0) {
    const size_t length = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    table.assign(data + 3, data + 3 + length);
    at = 3 + length;
  }
  return fuzz::RunVariableSteps(
      data + at, size - at, kNames, kHobs,
      [] {
        DiscoverBootDevices();
        FilterBootDevices();
      },
      [&](fuzz::Firmware& fw) {
        if (!table.empty()) fw.AddHobShapedTable(kFlashAreaGuid, table);
      });
}
