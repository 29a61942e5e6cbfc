// BootStepTable: the whole boot device selection phase, one step after the other.
#include "bootmgr/steps/steps.h"

#define BOOT_STEP_ENTRY(name) name,
constinit const BootStep BootStepTable[kBootStepCount + 1] = {BOOT_STEP_LIST(BOOT_STEP_ENTRY) nullptr};
#undef BOOT_STEP_ENTRY

#define BOOT_STEP_NAME(name) #name,
constinit const char* const BootStepNames[kBootStepCount] = {BOOT_STEP_LIST(BOOT_STEP_NAME)};
#undef BOOT_STEP_NAME

#define BOOT_STEP_ONE(name) +1
static_assert((0 BOOT_STEP_LIST(BOOT_STEP_ONE)) == kBootStepCount, "the step list and the table size disagree");
#undef BOOT_STEP_ONE

// The four empty steps keep their places: the step hook runs before every position.
EFI_STATUS EmptyStep1() { return EFI_SUCCESS; }
EFI_STATUS EmptyStep2() { return EFI_SUCCESS; }
EFI_STATUS EmptyStep3() { return EFI_SUCCESS; }
EFI_STATUS EmptyStep4() { return EFI_SUCCESS; }
