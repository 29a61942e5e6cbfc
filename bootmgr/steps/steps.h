// The boot steps: every function of BootStepTable, in table order.
// Each step takes no arguments; the runner ignores what it returns.
#pragma once

#include "bootmgr/steps/step_list.h"
#include "uefi/base.h"

typedef EFI_STATUS (*BootStep)();

// The fixed, ordered, NULL-terminated table the runner walks: 81 steps and the NULL entry.
inline constexpr UINTN kBootStepCount = 81;
extern const BootStep BootStepTable[kBootStepCount + 1];
// The name of each step, same order (diagnostics and tests).
extern const char* const BootStepNames[kBootStepCount];

// Steps whose work is not built yet (see pending_steps.cpp): NULL-terminated.
extern const BootStep PendingBootSteps[];
bool IsPendingBootStep(BootStep step);

#define DECLARE_BOOT_STEP(name) EFI_STATUS name();
BOOT_STEP_LIST(DECLARE_BOOT_STEP)
#undef DECLARE_BOOT_STEP
