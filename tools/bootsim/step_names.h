// The boot manager's steps in the order it walks them, as bootsim names the positions it sees
// through the step hook (the hook itself learns only that the next step is about to run).
#pragma once

#include "bootmgr/steps/step_list.h"

#define BOOTSIM_STEP_NAME(name) #name,
inline constexpr const char* kBootStepNames[] = {BOOT_STEP_LIST(BOOTSIM_STEP_NAME)};
#undef BOOTSIM_STEP_NAME
inline constexpr unsigned kBootStepCount = sizeof(kBootStepNames) / sizeof(kBootStepNames[0]);
