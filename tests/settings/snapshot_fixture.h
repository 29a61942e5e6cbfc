// A platform with the boot manager linked in, the platform's setup variables in its store, and
// step SyncSettingsSnapshot run as the runner runs it. A reset leaves the step's frames, as a
// real reset abandons the frames below it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootmgr/settings/settings_snapshot.h"
#include "sim/core/reset_run.h"
#include "bootmgr/steps/steps.h"
#include "sim/services/settings/setup_variables.h"
#include "tests/spine/fixture.h"

namespace settings_test {

using Bytes = std::vector<uint8_t>;
inline constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class SnapshotTest : public spine_test::BootManagerTest {
 protected:
  SnapshotTest() {
    for (const sim::settings::SetupVariableSpec& s : sim::settings::PlatformSetupVariables())
      Store().Put(s.Name, s.Guid, kNvBsRt, sim::settings::DefaultContents(s));
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  }

  sim::VariableStore& Store() { return platform().Variables(); }

  // The next boot, with this one's non-volatile store (or `state`), and the entry run again.
  void NextBoot() {
    Reboot();
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  }
  void BootFrom(sim::NvState state) {
    platform_.reset();
    sim::Platform::Options options;
    options.nv_state = std::move(state);
    PowerOn(std::move(options));
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  }

  // Runs `action` as driver code; true when it reset the machine (the reset is then cold).
  bool ResetsWhen(const std::function<void()>& action) {
    sim::Platform& p = platform();
    const bool didReset = sim::RunUntilReset(p, [&action, &p] {
      sim::DriverScope driver(p);
      action();
    });
    if (didReset) {
      EXPECT_EQ(platform().ResetLog().back().type, EfiResetCold);
      EXPECT_EQ(platform().ResetLog().back().status, EFI_SUCCESS);
    }
    return didReset;
  }

  bool RunStep() {
    return ResetsWhen([] { SyncSettingsSnapshot(); });
  }

  Bytes Snap(std::u16string_view name) { return Var(name, sim::settings::kSnapshotVendorGuid); }
  Bytes Control() { return Snap(u"AUPN"); }

  void PutControl(uint8_t b0, uint8_t b1) {
    Bytes control(kControlVariableSize, 0xFF);
    control[0] = b0;
    control[1] = b1;
    Store().Put(u"AUPN", sim::settings::kSnapshotVendorGuid, kNvBsRt, control);
  }

  const sim::Variable* Stored(const SetupVariable& v) { return Store().Find(v.Name, *v.Guid); }
  const SetupVariable& TableEntry(SetupVar id) {
    for (const SetupVariable& v : SetupVariableTable)
      if (v.Id == id) return v;
    ADD_FAILURE() << "no setup variable " << static_cast<int>(id);
    return SetupVariableTable[0];
  }
};

}  // namespace settings_test
