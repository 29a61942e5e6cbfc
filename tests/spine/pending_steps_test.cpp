// The steps still to build. The list is printed so that every run shows what is left; it shrinks
// to nothing as the subsystems land.
#include <cstdio>

#include <gtest/gtest.h>

#include "bootmgr/steps/steps.h"

namespace {

TEST(BootSteps, TheTableHas81NamedStepsAndPrintsThoseStillToBuild) {
  ASSERT_EQ(BootStepTable[kBootStepCount], nullptr);
  int pending = 0;
  for (UINTN i = 0; i < kBootStepCount; ++i) {
    ASSERT_NE(BootStepTable[i], nullptr) << i;
    ASSERT_NE(BootStepNames[i], nullptr) << i;
    if (IsPendingBootStep(BootStepTable[i])) {
      std::printf("not built yet: step %2u %s\n", static_cast<unsigned>(i + 1), BootStepNames[i]);
      ++pending;
    }
  }
  // Every step is a distinct function, and the empty steps are built (they do nothing by design).
  for (UINTN i = 0; i < kBootStepCount; ++i)
    for (UINTN j = i + 1; j < kBootStepCount; ++j) EXPECT_NE(BootStepTable[i], BootStepTable[j]) << i << " " << j;
  EXPECT_FALSE(IsPendingBootStep(EmptyStep1));
  EXPECT_FALSE(IsPendingBootStep(SignalEndOfDxe));
  std::printf("%d of %u steps still to build\n", pending, static_cast<unsigned>(kBootStepCount));
}

}  // namespace
