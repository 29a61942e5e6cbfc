// libFuzzer target for the stored video output ("ZelGopOutputDp", a device path of any size) as
// the video steps read, connect and drop it.
#include "fuzz/variable_steps.h"

namespace {
constexpr const char16_t* kNames[] = {u"ZelGopOutputDp"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunVariableSteps(data, size, kNames, [] {
    ConnectVideoOutputPath();
    BindVideoOutputDriver();
  });
}
