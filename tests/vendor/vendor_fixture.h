// The boot manager linked in (white box) on a platform with the platform reset protocol and the
// listener of the vendor milestones installed, and a way to run driver code that may reset the
// machine: a reset leaves the code's frames, as a real reset abandons them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "sim/core/reset_run.h"
#include "sim/services/settings/platform_reset.h"
#include "sim/services/vendor/platform_listener.h"
#include "tests/spine/fixture.h"

namespace vendor_test {

class VendorHookTest : public spine_test::BootManagerTest {
 protected:
  VendorHookTest() {
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    reset_->Install(platform());
    listener_->Install(platform());
  }
  ~VendorHookTest() override {
    if (!parked_) {
      listener_->Uninstall(platform());
      reset_->Uninstall(platform());
    }
  }

  // Runs `action` as driver code. The reset it made (then the last record of ResetLog()), or
  // nullopt when it returned. `atReset` runs inside the reset, before its frames are left.
  std::optional<sim::ResetRecord> Run(const std::function<void()>& action, std::function<void()> atReset = {}) {
    sim::Platform& p = platform();
    const bool reset = sim::RunUntilReset(
        p,
        [&action, &p] {
          sim::DriverScope driver(p);
          action();
        },
        atReset);
    if (!reset) return std::nullopt;
    parked_ = true;
    return platform().ResetLog().back();
  }

  std::vector<std::string> ResetCalls() {
    std::vector<std::string> out;
    for (const sim::settings::PlatformResetCall& c : reset_->Calls())
      out.push_back(c.Function + (c.Function == "Prepare" ? "" : " " + std::to_string(c.Value)));
    return out;
  }

  std::shared_ptr<sim::settings::PlatformResetComponent> reset_ =
      std::make_shared<sim::settings::PlatformResetComponent>();
  std::shared_ptr<sim::vendor::PlatformHookListener> listener_ = std::make_shared<sim::vendor::PlatformHookListener>();
  bool parked_ = false;
};

}  // namespace vendor_test
