// libFuzzer target for the driver and system-preparation options: "DriverOrder" and
// "SysPrepOrder" with the Driver#### and SysPrep#### variables they name (upper- and lower-case
// hex), processed by the two steps that load and start them.
#include "fuzz/variable_steps.h"

namespace {
constexpr const char16_t* kNames[] = {u"DriverOrder", u"SysPrepOrder", u"Driver0000", u"Driver0001", u"Driver0002",
                                      u"Driver000A", u"Driver000a", u"SysPrep0000", u"SysPrep0001", u"SysPrep000B",
                                      u"SysPrep000b", u"DriverFFFF"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunVariableSteps(data, size, kNames, [] {
    ProcessDriverOrder();
    ProcessSysPrepOrder();
  });
}
