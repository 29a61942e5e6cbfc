#include "sim/core/reset_run.h"

#include <csetjmp>
#include <thread>

namespace sim {

namespace {

// The jump back to the start of the thread. Not inlined, so that the frame that calls setjmp
// holds nothing the jump could leave stale.
[[gnu::noinline]] bool RunOnThisThread(Platform& platform, const std::function<void()>& action,
                                       const std::function<void()>& atReset) {
  std::jmp_buf jump;
  platform.SetResetHandler([&jump, &atReset] {
    if (atReset) atReset();
    std::longjmp(jump, 1);
  });
  if (setjmp(jump) != 0) return true;
  action();
  return false;
}

}  // namespace

bool RunUntilReset(Platform& platform, const std::function<void()>& action, const std::function<void()>& atReset) {
  bool reset = false;
  std::thread code([&] { reset = RunOnThisThread(platform, action, atReset); });
  code.join();
  // The jump's target is gone: later resets are thrown again, as by default.
  platform.SetResetHandler([&platform] {
    const ResetRecord& r = platform.ResetLog().back();
    throw ResetRequested(r.type, r.status);
  });
  return reset;
}

}  // namespace sim
