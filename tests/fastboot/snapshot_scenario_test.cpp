// Whole boots of the default machine in both flavours: the step SnapshotHandlesForPlatform
// takes its snapshot of all handles, once, by itself, near the start of the boot, and the boot
// goes on with a fast-boot policy component present.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootmgr/steps/steps.h"
#include "sim/services/fast_boot/fast_boot_component.h"
#include "tests/scenarios/scenario.h"
#include "uefi/protocols/boot_step_hook.h"

namespace {

constexpr EFI_GUID kBootStepHookGuid = BOOT_STEP_HOOK_PROTOCOL_GUID;

using BootStepHook = BootStepHookProtocol;

size_t StepIndex(const char* name) {
  for (size_t i = 0; i < kBootStepCount; ++i)
    if (std::strcmp(BootStepNames[i], name) == 0) return i;
  return kBootStepCount;
}

// The trace position before every step of each boot.
class StepWatcher : public sim::machine::ComponentModel {
 public:
  std::string Name() const override { return "step watcher"; }
  void Install(sim::Platform& platform) override {
    current_ = this;
    platform_ = &platform;
    marks.emplace_back();
    EFI_HANDLE handle = nullptr;
    platform.BootServices()->InstallProtocolInterface(&handle, &kBootStepHookGuid, EFI_NATIVE_INTERFACE, &hook_);
  }
  void Uninstall(sim::Platform&) override {
    current_ = nullptr;
    platform_ = nullptr;
  }
  std::vector<std::vector<size_t>> marks;

 private:
  static void EFIAPI BeforeStep(BootStepHook*) {
    current_->marks.back().push_back(current_->platform_->Trace().Entries().size());
  }
  static inline StepWatcher* current_ = nullptr;
  sim::Platform* platform_ = nullptr;
  BootStepHook hook_{BeforeStep};
};

class SnapshotScenarioTest : public scenario::ScenarioTest {};

TEST_P(SnapshotScenarioTest, SnapshotStepLocatesAllHandlesOnce) {
  auto watcher = std::make_shared<StepWatcher>();
  sim::fast_boot::FastBootConfig config;
  config.Record.Enabled = 1;
  auto fastBoot = std::make_shared<sim::fast_boot::FastBootComponent>(config);
  machine_.AddComponent(watcher);
  machine_.AddComponent(fastBoot);
  const auto boots = Boot(1);
  ASSERT_EQ(boots.size(), 1u);
  const size_t step = StepIndex("SnapshotHandlesForPlatform");
  ASSERT_LT(step, kBootStepCount);
  ASSERT_EQ(watcher->marks.size(), 1u);
  ASSERT_GT(watcher->marks[0].size(), step + 1) << "the boot ran past the step";
  std::vector<std::string> calls;
  for (size_t e = watcher->marks[0][step]; e < watcher->marks[0][step + 1]; ++e) {
    const auto& entry = boots[0].Trace[e];
    if (entry.caller == sim::Caller::Driver && entry.depth == 0) calls.push_back(entry.service + "(" + entry.args + ")");
  }
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0].rfind("LocateHandleBuffer(", 0), 0u) << calls[0];
  EXPECT_NE(calls[0].find("All"), std::string::npos) << calls[0];
  // The snapshot step does not call the fast-boot services; the fast path is what calls them.
  EXPECT_TRUE(fastBoot->Calls().empty());
}

INSTANTIATE_FOR_BOTH_FLAVOURS(SnapshotScenarioTest);

}  // namespace
