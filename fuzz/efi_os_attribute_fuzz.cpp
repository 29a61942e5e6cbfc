// libFuzzer target for "EfiOsAttribute" and "EfiOsBootOrder" with the stored options: the
// Windows To Go steps over the loaded boot options, and the step that writes the OS order.
#include "fuzz/variable_steps.h"

namespace {
constexpr const char16_t* kNames[] = {u"EfiOsAttribute", u"EfiOsBootOrder", u"BootOrder", u"Boot0000", u"Boot0001",
                                      u"Boot0002", u"NewOptionPolicy", u"BootNext"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunVariableSteps(data, size, kNames, [] {
    InitBootOptionLists();
    LoadBootOrder();
    AddWindowsToGoOption();
    ArrangeWindowsToGoOptions();
    WriteEfiOsBootOrder();
  });
}
