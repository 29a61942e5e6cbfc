// Step WaitForSetupHotKey: the POST delay on the virtual clock, with scripted key strokes.
#include <gtest/gtest.h>

#include <optional>

#include "bootmgr/bootflow/boot_flow.h"
#include "bootmgr/steps/steps.h"
#include "tests/bootflow/scripted_console.h"
#include "tests/bootoptions/option_bytes.h"

namespace {

using namespace option_test;
using flow_test::ScriptedConsoleIn;
using flow_test::ScriptedKey;

// The tests store the delay and the enable byte in variables, install a scripted console input and
// run WaitForSetupHotKey, then compare the virtual time that passed and the "BootFlow" variable
// with what they expect. The variables and the console must be in place before the step runs. The
// clock and the variable store belong to the platform and carry over from one table row to the
// next, so the table test clears and shifts them itself.
constexpr uint64_t kSecond = 1'000'000'000;

// At(1.5, SCAN_ESC) is due at 1,500,000,000 ns on the platform's clock; a caller that wants a time
// relative to the step adds the current time.
ScriptedKey At(double seconds, uint16_t scan, char16_t unicode = 0) {
  return {static_cast<uint64_t>(seconds * kSecond), {scan, unicode}};
}

class SetupHotKeyTest : public PlatformTest {
 protected:
  // The boot mode is part of the platform's options, so a derived fixture has to hand it over
  // here, at construction.
  explicit SetupHotKeyTest(sim::Platform::Options options = {}) : PlatformTest(options) {}

  // nullopt writes no variable at all, which is a different case from a stored 0. The rest of the
  // variable is zero.
  void PostDelay(std::optional<uint8_t> seconds) {
    if (!seconds) return;
    Bytes setup(kSetupVariableSize, 0);
    setup[kSetupPostDelayOffset] = *seconds;
    platform.Variables().Put(u"Setup", kSetupVariableGuid, 7, setup);
  }
  void WaitEnable(std::optional<uint8_t> enable) {
    if (!enable) return;
    Bytes tavrin(kTavrinSetupVariableSize, 0);
    tavrin[kTavrinSetupWaitEnableOffset] = *enable;
    platform.Variables().Put(u"TavrinSetup", kTavrinSetupVariableGuid, 7, tavrin);
  }
  const sim::Variable* BootFlow() { return platform.Variables().Find(u"BootFlow", kBootFlowVariableGuid); }
  // Runs the step; returns the virtual seconds it took.
  double Run() {
    const uint64_t start = platform.Clock().Now();
    WaitForSetupHotKey();
    return static_cast<double>(platform.Clock().Now() - start) / kSecond;
  }
};

TEST_F(SetupHotKeyTest, KeysDuringThePostDelay) {
  struct Case {
    const char* name;
    std::optional<uint8_t> delay;       // "FbPostTime"; nullopt: no "Setup"
    std::optional<uint8_t> waitEnable;  // byte 256 of "TavrinSetup"; nullopt: no variable
    std::vector<ScriptedKey> keys;
    double seconds;                     // how long the wait lasts
    bool setupRequested;                // "BootFlow" = 4 written
  };
  // The waits end on whole seconds: Escape at 1.5 s is noticed at 2 s. One key is taken per
  // second, so with 'a' at 0.1 s and F2 at 0.2 s the first second uses up 'a' and F2 ends the wait
  // at 2 s.
  const Case cases[] = {
      {"no key: the full delay", 5, 1, {}, 5, false},
      {"Escape in the second second ends the wait", 5, 1, {At(1.5, SCAN_ESC)}, 2, false},
      {"F2 in the first second", 5, 1, {At(0.5, SCAN_F2)}, 1, true},
      {"Delete in the third second", 5, 1, {At(2.5, SCAN_DELETE)}, 3, true},
      {"a key giving '.'", 5, 1, {At(3.2, SCAN_NULL, u'.')}, 4, true},
      {"other keys are passed over", 3, 1, {At(0.1, SCAN_NULL, u'a'), At(0.2, SCAN_F1)}, 3, false},
      {"one key per second", 5, 1, {At(0.1, SCAN_NULL, u'a'), At(0.2, SCAN_F2)}, 2, true},
      {"F2 after the delay is not seen", 2, 1, {At(2.5, SCAN_F2)}, 2, false},
      {"FbPostTime 0", 0, 1, {At(0.0, SCAN_F2)}, 0, false},
      {"wait disabled in TavrinSetup", 5, 0, {At(0.0, SCAN_F2)}, 0, false},
      {"no TavrinSetup: the wait stays enabled", 2, std::nullopt, {At(0.5, SCAN_F2)}, 1, true},
      {"no Setup: no wait", std::nullopt, 1, {At(0.0, SCAN_F2)}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a value rely on the variable being absent, and a "BootFlow" left by an earlier
    // row would look like a new request.
    platform.Variables().Erase(u"Setup", kSetupVariableGuid);
    platform.Variables().Erase(u"TavrinSetup", kTavrinSetupVariableGuid);
    platform.Variables().Erase(u"BootFlow", kBootFlowVariableGuid);
    PostDelay(c.delay);
    WaitEnable(c.waitEnable);
    // Key times count from the start of the step.
    std::vector<ScriptedKey> keys = c.keys;
    // The clock keeps running from row to row; without the shift, the keys of later rows would be
    // due at once.
    for (ScriptedKey& k : keys) k.AtNs += platform.Clock().Now();
    // Lives for one row: its destructor takes the console out again before the next row installs
    // its own.
    ScriptedConsoleIn conIn(platform, keys);
    EXPECT_DOUBLE_EQ(Run(), c.seconds);
    const sim::Variable* flow = BootFlow();
    if (c.setupRequested) {
      ASSERT_NE(flow, nullptr);
      EXPECT_EQ(flow->data, (Bytes{4, 0, 0, 0}));
      // Without the non-volatile bit the request does not survive a reset, and without the runtime
      // bit the operating system does not see it.
      EXPECT_EQ(flow->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    } else {
      EXPECT_EQ(flow, nullptr);
    }
  }
}

TEST_F(SetupHotKeyTest, WithoutConsoleInputTheDelayStillPasses) {
  PostDelay(3);
  // Makes sure the platform starts without a console, as the case depends on it.
  ASSERT_EQ(platform.SystemTable()->ConIn, nullptr);
  EXPECT_DOUBLE_EQ(Run(), 3);
  EXPECT_EQ(BootFlow(), nullptr);
}

TEST_F(SetupHotKeyTest, ASetupVariableTooShortForThePostDelayMeansNoWait) {
  // The variable ends just before the delay byte. It is filled with 5, so taking a neighbouring
  // byte for the delay would show up as a wait of five seconds.
  platform.Variables().Put(u"Setup", kSetupVariableGuid, 7, Bytes(kSetupPostDelayOffset, 5));
  ScriptedConsoleIn conIn(platform, {At(0, SCAN_F2)});
  EXPECT_DOUBLE_EQ(Run(), 0);
  // No read at all: the step returns before it asks the console for a key.
  EXPECT_EQ(conIn.Reads(), 0u);
}

class FlashUpdateBoot : public SetupHotKeyTest {
 protected:
  FlashUpdateBoot() : SetupHotKeyTest({.boot_mode = BOOT_ON_FLASH_UPDATE}) {}
};
class RecoveryBoot : public SetupHotKeyTest {
 protected:
  RecoveryBoot() : SetupHotKeyTest({.boot_mode = BOOT_IN_RECOVERY_MODE}) {}
};

TEST_F(FlashUpdateBoot, HasNoPostDelay) {
  PostDelay(5);
  // F2 is already due and the delay is set, so the boot mode alone explains that there is neither
  // a wait nor a request.
  ScriptedConsoleIn conIn(platform, {At(0, SCAN_F2)});
  EXPECT_DOUBLE_EQ(Run(), 0);
  EXPECT_EQ(BootFlow(), nullptr);
}

TEST_F(RecoveryBoot, HasNoPostDelay) {
  PostDelay(5);
  ScriptedConsoleIn conIn(platform, {At(0, SCAN_F2)});
  EXPECT_DOUBLE_EQ(Run(), 0);
  EXPECT_EQ(BootFlow(), nullptr);
}

}  // namespace
