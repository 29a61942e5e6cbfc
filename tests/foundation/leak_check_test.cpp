// The test processes run with the leak checker on: a process that loses a buffer does not end
// cleanly. Every test of the suite is a process of its own, so a leak anywhere fails its test.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FOUNDATION_TEST_HAS_LSAN 1
#endif
#endif

namespace {

#ifdef FOUNDATION_TEST_HAS_LSAN
// Loses a buffer: once this frame is gone, nothing refers to it.
[[gnu::noinline]] void LoseABuffer() {
  void* volatile p = std::malloc(1337);
  (void)p;
}

TEST(LeakChecker, AProcessThatLosesABufferFailsAtExit) {
  EXPECT_EXIT(
      {
        LoseABuffer();
        std::exit(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "LeakSanitizer: detected memory leaks");
}
#endif

}  // namespace
