// The one place that lists the boot steps whose work is not built yet.
//
// Each stands in BootStepTable under its own name and does nothing. When a step is built, its
// line goes from this list and its definition lives with the rest of its subsystem; the
// pending-steps test prints what is left.
#include "bootmgr/steps/steps.h"

#define BOOT_STEPS_NOT_BUILT(X) \

#define DEFINE_NOT_BUILT(name) \
  EFI_STATUS name() { return EFI_SUCCESS; }
BOOT_STEPS_NOT_BUILT(DEFINE_NOT_BUILT)
#undef DEFINE_NOT_BUILT

#define LIST_NOT_BUILT(name) name,
constinit const BootStep PendingBootSteps[] = {BOOT_STEPS_NOT_BUILT(LIST_NOT_BUILT) nullptr};
#undef LIST_NOT_BUILT

bool IsPendingBootStep(BootStep step) {
  for (const BootStep* p = PendingBootSteps; *p != nullptr; ++p)
    if (*p == step) return true;
  return false;
}
