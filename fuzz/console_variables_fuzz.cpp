// libFuzzer target for the console variables: "ConOut", "ConIn", "ErrOut" and the device lists
// "ConOutDev", "ConInDev", "ErrOutDev" (multi-instance device paths of any size), as the console
// steps connect them and derive the error output from them.
#include "fuzz/variable_steps.h"

namespace {
constexpr const char16_t* kNames[] = {u"ConOut", u"ConIn", u"ErrOut", u"ConOutDev", u"ConInDev", u"ErrOutDev"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunVariableSteps(data, size, kNames, [] {
    ConnectConOut();
    SignalConOutStarted();
    ConnectConIn();
    SignalConInStarted();
    UpdateErrOut();
  });
}
