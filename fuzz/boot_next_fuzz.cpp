// libFuzzer target for "BootNext" with the stored options it may name: the boot option lists
// are loaded from "BootOrder" and Boot####, then the steps that resolve and set "BootNext" run
// over them, with "BootCurrent" and "OsIndications" of any size beside.
#include "fuzz/variable_steps.h"

namespace {
constexpr const char16_t* kNames[] = {u"BootNext", u"BootOrder", u"Boot0000", u"Boot0001", u"Boot0002",
                                      u"BootCurrent", u"OsIndications", u"Boot000a"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunVariableSteps(data, size, kNames, [] {
    InitBootOptionLists();
    LoadBootOrder();
    ResolveLegacyBootNext();
    StripMissingDeviceMarker();
    SetLegacyBootNext();
  });
}
