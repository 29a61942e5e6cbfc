// Step WatchGopPlatformProtocol: the graphics platform value in "Setup" held within the graphics
// component's limit and handed to the component when it publishes its protocol.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>

#include "bootmgr/steps/steps.h"
#include "bootmgr/video/video.h"
#include "sim/services/video/graphics_platform.h"
#include "tests/video/video_fixture.h"

namespace {

using sim::video::GraphicsPlatformComponent;
using sim::video::GraphicsPlatformConfig;
using sim::video::PublishWhen;

// A simulated graphics component, given its limit, value and call results by the test, stands
// opposite the step. The step only sets up a watch; the work is done when the component publishes
// its protocol, so WatchThenPublish runs the step first, counts the live events, then publishes.
// Tests then check the value left in "Setup", the calls the component received, the
// "NBGopPlatformData" variable and, against that event count, whether the watch was closed.
class GopPlatformWatch : public video_test::VideoTest {
 protected:
  // Runs the step, then lets the component publish its protocol, as the graphics component does
  // once its output is up.
  void WatchThenPublish(GraphicsPlatformComponent& gfx) {
    {
      sim::DriverScope scope(platform);
      EXPECT_EQ(WatchGopPlatformProtocol(), EFI_SUCCESS);
    }
    // Taken while the watch exists and before the component is installed: WatchClosed needs
    // exactly this moment as its baseline.
    events_ = platform.LiveEvents();
    sim::ModelScope scope(platform);
    gfx.Install(platform);
    ASSERT_EQ(gfx.Publish(), EFI_SUCCESS);
  }
  // The argument is recorded even for a call that fails: a GetLimit that returns an error still
  // reads "GetLimit 100".
  std::vector<std::string> CallTexts(const GraphicsPlatformComponent& gfx) {
    std::vector<std::string> out;
    for (const auto& c : gfx.Calls()) out.push_back(c.Name + " " + std::to_string(c.Argument));
    return out;
  }
  std::optional<std::vector<uint8_t>> PlatformData(uint32_t* attributes) {
    const sim::Variable* v = platform.Variables().Find(u"NBGopPlatformData", kVideoSetupVariableGuid);
    if (v == nullptr) return std::nullopt;
    *attributes = v->attributes;
    return v->data;
  }
  // True when one event fewer is live than before the publication: 5 then 4 means closed, 5 then 5
  // means the watch stayed. Meaningful only after WatchThenPublish.
  bool WatchClosed() const { return platform.LiveEvents() + 1 == events_; }

  size_t events_ = 0;
};

TEST_F(GopPlatformWatch, ASetupValueAboveTheLimitIsClampedAndHandedOver) {
  // 200 is over the limit of 100, so Setup becomes 100; the component's own 7 differs from that,
  // so it is sent SetValue 100.
  SetSetupValue(200, 4045, 3);
  GraphicsPlatformComponent gfx({.Limit = 100, .Value = 7, .When = PublishWhen::OnRequest});
  WatchThenPublish(gfx);
  uint32_t attributes = 0;
  size_t size = 0;
  EXPECT_EQ(SetupValue(&attributes, &size), 100u);
  EXPECT_EQ(attributes, 3u);  // written back as it was read
  EXPECT_EQ(size, 4045u);
  EXPECT_EQ(CallTexts(gfx), (std::vector<std::string>{"GetLimit 100", "GetValue 7", "SetValue 100"}));
  EXPECT_EQ(gfx.Value(), 100u);
  // This call overwrites `attributes`, so the check of Setup's attributes has to come before it.
  std::optional<std::vector<uint8_t>> data = PlatformData(&attributes);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(attributes, static_cast<uint32_t>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  EXPECT_TRUE(WatchClosed());
  // The notification ran where the variable services may be called.
  for (const auto& c : gfx.Calls()) EXPECT_EQ(c.Tpl, TPL_CALLBACK);
  // The streamed message is evaluated only when the check fails, so Errors()[0] is not reached on
  // an empty list.
  EXPECT_TRUE(platform.Trace().Errors().empty()) << platform.Trace().Errors()[0]->ToString();
}

struct WatchCase {
  const char* Name;
  UINT32 Revision;
  EFI_STATUS GetLimit;
  EFI_STATUS GetValue;
  std::optional<size_t> SetupSize;  // none: no "Setup"
  uint32_t Setup;
  uint32_t Component;
  std::vector<std::string> Calls;
  uint32_t SetupAfter;   // when Setup exists
  bool DataWritten;      // "NBGopPlatformData"
  bool Closed;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.Name; }

// Each case on a platform of its own: a watch that stays would see the next case's protocol.
class GopPlatformWatchOutcome : public GopPlatformWatch, public ::testing::WithParamInterface<WatchCase> {};

// The limit is 100 throughout. When GetLimit fails, 200 stays unclamped and nothing is handed
// over, yet the data variable is written and the watch closes. When GetValue fails, Setup has
// already been clamped to 100. Without a usable Setup the calls end after GetLimit and the watch
// stays. Revision 0 closes the watch with no call and no data written.
const WatchCase kWatchCases[] = {
      {"value within the limit, component agrees", 1, EFI_SUCCESS, EFI_SUCCESS, 4045, 50, 50,
       {"GetLimit 100", "GetValue 50"}, 50, true, true},
      {"value within the limit, component differs", 1, EFI_SUCCESS, EFI_SUCCESS, 4045, 50, 9,
       {"GetLimit 100", "GetValue 9", "SetValue 50"}, 50, true, true},
      {"value at the limit", 1, EFI_SUCCESS, EFI_SUCCESS, 4045, 100, 9,
       {"GetLimit 100", "GetValue 9", "SetValue 100"}, 100, true, true},
      {"revision 0: the protocol is not used", 0, EFI_SUCCESS, EFI_SUCCESS, 4045, 200, 9, {}, 200, false, true},
      {"no limit", 1, EFI_DEVICE_ERROR, EFI_SUCCESS, 4045, 200, 9, {"GetLimit 100"}, 200, true, true},
      {"no value: nothing handed over", 1, EFI_SUCCESS, EFI_UNSUPPORTED, 4045, 200, 9,
       {"GetLimit 100", "GetValue 9"}, 100, true, true},
      {"no Setup: the watch stays", 1, EFI_SUCCESS, EFI_SUCCESS, std::nullopt, 0, 9, {"GetLimit 100"}, 0, true, false},
      {"Setup too short for the value: the watch stays", 1, EFI_SUCCESS, EFI_SUCCESS, 3256, 0, 9, {"GetLimit 100"}, 0,
       true, false},
};

TEST_P(GopPlatformWatchOutcome, EachOutcome) {
  const WatchCase& c = GetParam();
  {
    if (c.SetupSize) SetSetupValue(c.Setup, *c.SetupSize);
    GraphicsPlatformComponent gfx({.Revision = c.Revision, .Limit = 100, .Value = c.Component,
                                   .GetLimitStatus = c.GetLimit, .GetValueStatus = c.GetValue,
                                   .When = PublishWhen::OnRequest});
    WatchThenPublish(gfx);
    EXPECT_EQ(CallTexts(gfx), c.Calls);
    if (c.SetupSize && *c.SetupSize == 4045) EXPECT_EQ(SetupValue(), c.SetupAfter);
    // A short Setup has no value to compare, so its write count shows that it was left alone.
    if (c.SetupSize && *c.SetupSize != 4045) {
      const sim::Variable* v = platform.Variables().Find(u"Setup", kVideoSetupVariableGuid);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->writes, 0u) << "a short Setup was written";
    }
    uint32_t attributes = 0;
    EXPECT_EQ(PlatformData(&attributes).has_value(), c.DataWritten);
    EXPECT_EQ(WatchClosed(), c.Closed);
    // The component is local to this block, so it is uninstalled before it is destroyed.
    sim::ModelScope scope(platform);
    gfx.Uninstall(platform);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GopPlatformWatchOutcome, ::testing::ValuesIn(kWatchCases),
                         [](const ::testing::TestParamInfo<WatchCase>& info) {
                           // GoogleTest accepts no spaces or punctuation in these names, so only
                           // letters and digits are kept. Case names must still differ once
                           // stripped, since duplicates are rejected.
                           std::string name;
                           for (const char* p = info.param.Name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

TEST_F(GopPlatformWatch, AWatchThatStaysRunsAgainAtTheNextInstallation) {
  GraphicsPlatformComponent gfx({.Limit = 100, .Value = 9, .When = PublishWhen::OnRequest});
  WatchThenPublish(gfx);  // no Setup yet
  EXPECT_FALSE(WatchClosed());
  EXPECT_EQ(gfx.Value(), 9u);
  // Another instance appears; the watch locates the protocol again and now finds Setup.
  SetSetupValue(150);
  GraphicsPlatformComponent other({.Limit = 120, .Value = 9, .When = PublishWhen::OnRequest});
  {
    sim::ModelScope scope(platform);
    other.Install(platform);
    ASSERT_EQ(other.Publish(), EFI_SUCCESS);
  }
  // The result is 100, not the 120 the second component allows: the watch still works with the
  // first one, whose limit cuts 150 to 100 and whose value goes from 9 to 100.
  EXPECT_EQ(SetupValue(), 100u);
  EXPECT_EQ(gfx.Value(), 100u);
  EXPECT_TRUE(WatchClosed());
}

TEST_F(GopPlatformWatch, NothingHappensBeforeThePublication) {
  SetSetupValue(200);
  sim::DriverScope scope(platform);
  EXPECT_EQ(WatchGopPlatformProtocol(), EFI_SUCCESS);
  // No component has published a limit, so even a value the other tests see clamped stays as it
  // was.
  EXPECT_EQ(SetupValue(), 200u);
  EXPECT_EQ(platform.Variables().Find(u"NBGopPlatformData", kVideoSetupVariableGuid), nullptr);
}

}  // namespace
