// Running driver code that may reset the machine. ResetSystem never returns into the driver
// that called it: RunUntilReset runs `action` on a thread of its own, and a reset leaves the
// driver's frames (and the model's below them) with a long jump back to the start of that
// thread, as a real reset abandons them; the thread then ends. Nothing is left running or
// parked, so that the leak checker sees every buffer the abandoned frames were the last to
// hold. The frames are left without running destructors: model code that can be on the stack at
// a reset (the reset handler's callers) holds nothing on the heap at that point.
//
//   bool reset = sim::RunUntilReset(platform, [] { SyncSettingsSnapshot(); });
//   if (reset) ... platform.ResetLog().back() ...
#pragma once

#include <functional>

#include "sim/core/platform.h"

namespace sim {

// True when `action` ended in a reset (then the last entry of platform.ResetLog()), false when
// it returned. `atReset` (optional) runs inside the reset, before the frames are left. The
// platform's reset handler is the default one (throwing ResetRequested) afterwards.
bool RunUntilReset(Platform& platform, const std::function<void()>& action, const std::function<void()>& atReset = {});

}  // namespace sim
