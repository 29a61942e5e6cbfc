// Steps ApplySettingsTableA and ApplySettingsTableB against the platform model: requests of the
// right size are copied into their setup variable and deleted, a cold reset is asked of the
// platform reset protocol when anything changed, and what is wrong or fails is left in place.
#include <memory>

#include "bootmgr/settings/setting_variables.h"
#include "sim/services/settings/platform_reset.h"
#include "tests/settings/snapshot_fixture.h"

namespace settings_test {
namespace {

using sim::settings::FindSetupVariable;
using sim::settings::kSetupGuid;

// Fixture for running one settings step against the model's variable store. A test stores requests
// with Ask, executes a step through Run, then compares the target bytes, the remaining requests
// and the recorded protocol calls. The reset protocol is installed for each test and removed by
// the destructor, so a test that uninstalls it puts it back before it ends.
class SettingRequestTest : public SnapshotTest {
 protected:
  SettingRequestTest() { reset_->Install(platform()); }
  ~SettingRequestTest() override { reset_->Uninstall(platform()); }

  void Ask(std::u16string_view name, Bytes value) { Store().Put(name, kSettingRequestGuid, kNvBsRt, value); }
  bool Asked(std::u16string_view name) { return Store().Find(name, kSettingRequestGuid) != nullptr; }
  // The lookup result and the returned byte are dereferenced unchecked, so the variable must be
  // one the model knows, be present in the store and reach past the offset.
  uint8_t ByteOf(std::u16string_view variable, size_t offset) {
    const sim::settings::SetupVariableSpec* spec = FindSetupVariable(variable);
    return *sim::settings::ByteOf(Store(), variable, spec->Guid, offset);
  }
  // Takes the byte from the model's default contents and not from the store, so it remains a valid
  // reference after a step has changed the variable.
  uint8_t Factory(std::u16string_view variable, size_t offset) {
    return sim::settings::DefaultContents(*FindSetupVariable(variable)).at(offset);
  }
  // The driver scope lasts for one step, while the store, pending faults and recorded calls carry
  // over. Two Run calls in a test thus act like two boots on the same variables.
  EFI_STATUS Run(EFI_STATUS (*step)()) {
    sim::DriverScope driver(platform());
    return step();
  }
  // Flattens each call to text such as "SetPendingReset 0", so one comparison covers the function,
  // its value and the number of calls.
  std::vector<std::string> ResetCalls() {
    std::vector<std::string> out;
    for (const sim::settings::PlatformResetCall& c : reset_->Calls())
      out.push_back(c.Function + " " + std::to_string(c.Value));
    return out;
  }

  std::shared_ptr<sim::settings::PlatformResetComponent> reset_ =
      std::make_shared<sim::settings::PlatformResetComponent>();
};

TEST_F(SettingRequestTest, AOneByteRequestIsAppliedDeletedAndAsksForAColdReset) {
  Ask(u"FastBoot", {0});
  EXPECT_EQ(Run(ApplySettingsTableA), EFI_SUCCESS);
  EXPECT_EQ(ByteOf(u"Setup", 0x2), 0);
  EXPECT_FALSE(Asked(u"FastBoot"));
  EXPECT_EQ(ResetCalls(), (std::vector<std::string>{"SetPendingReset 0"}));
  EXPECT_EQ(reset_->Pending(), 0);
  // One byte was asked for, but the whole variable is written back, so its full length and its
  // attributes must survive.
  EXPECT_EQ(Var(u"Setup", kSetupGuid).size(), 4045u);
  EXPECT_EQ(Store().Find(u"Setup", kSetupGuid)->attributes, kNvBsRt);
}

TEST_F(SettingRequestTest, RequestsOfAnotherSizeAreIgnoredAndKept) {
  // The second pass replaces the two-byte request with a four-byte one under the same name.
  // Neither is a failure of the step: it returns success and leaves the request where it was.
  for (Bytes value : {Bytes{0, 0}, Bytes{0, 0, 0, 0}}) {
    Ask(u"FastBoot", value);
    EXPECT_EQ(Run(ApplySettingsTableA), EFI_SUCCESS);
    EXPECT_EQ(ByteOf(u"Setup", 0x2), Factory(u"Setup", 0x2));
    EXPECT_TRUE(Asked(u"FastBoot"));
  }
  EXPECT_TRUE(ResetCalls().empty());
}

TEST_F(SettingRequestTest, WithoutRequestsSetupIsRewrittenAsItIsAndNoResetIsAsked) {
  uint64_t writes = Store().Find(u"Setup", kSetupGuid)->writes;
  Bytes before = Var(u"Setup", kSetupGuid);
  EXPECT_EQ(Run(ApplySettingsTableA), EFI_SUCCESS);
  // Table A writes "Setup" even when no request was found, so the reset must depend on an applied
  // request and not on the write having happened.
  EXPECT_EQ(Store().Find(u"Setup", kSetupGuid)->writes, writes + 1);
  EXPECT_EQ(Var(u"Setup", kSetupGuid), before);
  EXPECT_EQ(Run(ApplySettingsTableB), EFI_SUCCESS);
  EXPECT_TRUE(ResetCalls().empty());
}

// Each case names the step whose table holds the setting. The store is not restored between cases,
// so earlier values stay in place while later ones are applied.
TEST_F(SettingRequestTest, SettingsLandAtTheirPlaces) {
  struct Case {
    const char16_t* name;
    const char16_t* variable;
    size_t offset;
    EFI_STATUS (*step)();
  };
  const Case cases[] = {
      {u"SetPointDevice", u"Setup", 0xBD8, ApplySettingsTableA},
      {u"EndorsementHierarchy", u"Setup", 0x1E, ApplySettingsTableA},
      {u"KbBacklightPresent", u"Setup", 0xFCA, ApplySettingsTableA},
      {u"SataInterfaceMode", u"PchSetup", 0x4A, ApplySettingsTableB},
      {u"StateAfterG3", u"PchSetup", 0x21, ApplySettingsTableB},
      {u"AesEnable", u"CpuSetup", 0xBB, ApplySettingsTableB},
      {u"ActiveSmallCoreCount", u"CpuSetup", 0x230, ApplySettingsTableB},
      // Not the "PchSetup" byte the snapshots keep under the same name.
      {u"PcieRootPortEn[0]", u"SaSetup", 0x279, ApplySettingsTableB},
      {u"PcieRootPortEn[2]", u"SaSetup", 0x27B, ApplySettingsTableB},
      {u"UsbProvision", u"MeSetup", 0x1D, ApplySettingsTableB},
      {u"TpmDeviceSelection", u"ZelWrapperSetup", 0x3, ApplySettingsTableB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(std::u16string_view(c.name).begin(), std::u16string_view(c.name).end()));
    // XOR with a nonzero constant cannot give back the factory value: 0x00 becomes 0x5A and 0x01
    // becomes 0x5B. An untouched byte therefore never passes for an applied one.
    uint8_t value = static_cast<uint8_t>(Factory(c.variable, c.offset) ^ 0x5A);
    Ask(c.name, {value});
    EXPECT_EQ(Run(c.step), EFI_SUCCESS);
    EXPECT_EQ(ByteOf(c.variable, c.offset), value);
    EXPECT_FALSE(Asked(c.name));
  }
  // Checked after the whole loop: the PcieRootPortEn requests went to "SaSetup" and must not have
  // reached this byte of "PchSetup" as well.
  EXPECT_EQ(ByteOf(u"PchSetup", 0x100), Factory(u"PchSetup", 0x100));
}

// The three requests land in three different variables, yet the reset is asked for once per run,
// not once per variable.
TEST_F(SettingRequestTest, TableBAppliesEveryGroupAndAsksForOneReset) {
  Ask(u"PchLan", {0});
  Ask(u"HyperThreading", {0});
  Ask(u"EnableVtd", {0});
  EXPECT_EQ(Run(ApplySettingsTableB), EFI_SUCCESS);
  EXPECT_EQ(ByteOf(u"PchSetup", 0xA), 0);
  EXPECT_EQ(ByteOf(u"CpuSetup", 0x6), 0);
  EXPECT_EQ(ByteOf(u"SaSetup", 0x7E), 0);
  EXPECT_EQ(ResetCalls(), (std::vector<std::string>{"SetPendingReset 0"}));
}

TEST_F(SettingRequestTest, AMissingTargetStopsTableBBeforeAnythingIsApplied) {
  // The request below is meant for "CpuSetup", which is intact. Losing the unrelated "MeSetup"
  // still stops it, so the step has to have all its targets at hand before it changes one.
  Store().Erase(u"MeSetup", FindSetupVariable(u"MeSetup")->Guid);
  Ask(u"HyperThreading", {0});
  EXPECT_EQ(Run(ApplySettingsTableB), EFI_NOT_FOUND);
  EXPECT_EQ(ByteOf(u"CpuSetup", 0x6), Factory(u"CpuSetup", 0x6));
  EXPECT_TRUE(Asked(u"HyperThreading"));
  EXPECT_TRUE(ResetCalls().empty());
}

// A changed setting needs the reset to follow, so both steps refuse at once when they cannot ask
// for it. The requests stay stored and can be applied on a later run.
TEST_F(SettingRequestTest, WithoutThePlatformResetProtocolNothingIsApplied) {
  reset_->Uninstall(platform());
  Ask(u"FastBoot", {0});
  Ask(u"VT", {0});
  EXPECT_EQ(Run(ApplySettingsTableA), EFI_NOT_FOUND);
  EXPECT_EQ(Run(ApplySettingsTableB), EFI_NOT_FOUND);
  EXPECT_TRUE(Asked(u"FastBoot"));
  EXPECT_TRUE(Asked(u"VT"));
  EXPECT_EQ(ByteOf(u"Setup", 0x2), Factory(u"Setup", 0x2));
  // Pairs with the Uninstall in the fixture's destructor.
  reset_->Install(platform());
}

TEST_F(SettingRequestTest, AFailedWriteBackKeepsTheRequestsForTheNextBoot) {
  Ask(u"FastBoot", {0});
  platform().Faults().FailSetVariable(1);  // the write-back of "Setup"
  // The request may be deleted only after its target was written. With the opposite order, this
  // failure would lose the setting for good.
  EXPECT_EQ(Run(ApplySettingsTableA), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Asked(u"FastBoot"));
  EXPECT_EQ(ByteOf(u"Setup", 0x2), Factory(u"Setup", 0x2));
  EXPECT_TRUE(ResetCalls().empty());
  // The fault is used up, so the same stored request now goes through without being asked again.
  EXPECT_EQ(Run(ApplySettingsTableA), EFI_SUCCESS);
  EXPECT_FALSE(Asked(u"FastBoot"));
  EXPECT_EQ(ByteOf(u"Setup", 0x2), 0);
}

// A reset is asked for only when a stored setting changes value. A request equal to what is
// stored is taken and deleted without one; a request the store refuses to delete (as under a
// variable lock) changes the setting once, and at the boots after that finds it in place.
struct NoChangeCase {
  const char* Name;
  EFI_STATUS (*Step)();
  const char16_t* Setting;
  const char16_t* Target;
  size_t Offset;
};
const NoChangeCase kNoChangeCases[] = {
    {"table A", ApplySettingsTableA, u"FastBoot", u"Setup", 0x2},
    {"table B", ApplySettingsTableB, u"HyperThreading", u"CpuSetup", 0x6},
};

TEST_F(SettingRequestTest, ARequestEqualToTheStoredValueIsDeletedWithoutAReset) {
  for (const NoChangeCase& c : kNoChangeCases) {
    SCOPED_TRACE(c.Name);
    Ask(c.Setting, {Factory(c.Target, c.Offset)});
    EXPECT_EQ(Run(c.Step), EFI_SUCCESS);
    EXPECT_FALSE(Asked(c.Setting));
    EXPECT_EQ(ByteOf(c.Target, c.Offset), Factory(c.Target, c.Offset));
  }
  EXPECT_TRUE(ResetCalls().empty());
}

TEST_F(SettingRequestTest, ARequestTheStoreWillNotDeleteCostsOneResetOnly) {
  for (const NoChangeCase& c : kNoChangeCases) {
    SCOPED_TRACE(c.Name);
    const uint8_t wanted = Factory(c.Target, c.Offset) ^ 0xFF;
    Ask(c.Setting, {wanted});
    std::vector<size_t> resets;
    for (int boot = 0; boot < 3; ++boot) {
      // Each target is written back and then its requests deleted: the delete is the second
      // write of table A and the third of table B ("PchSetup", "CpuSetup", then the request).
      platform().Faults().FailSetVariable(c.Step == ApplySettingsTableA ? 2 : 3, EFI_WRITE_PROTECTED);
      EXPECT_EQ(Run(c.Step), EFI_SUCCESS);
      platform().Faults().Clear();
      EXPECT_TRUE(Asked(c.Setting));
      EXPECT_EQ(ByteOf(c.Target, c.Offset), wanted);
      resets.push_back(ResetCalls().size());
    }
    EXPECT_EQ(resets, (std::vector<size_t>{1, 1, 1}));
    reset_->Uninstall(platform());
    reset_ = std::make_shared<sim::settings::PlatformResetComponent>();
    reset_->Install(platform());
  }
}

TEST_F(SettingRequestTest, AShortSetupKeepsItsSizeAndTheRequestsItCannotHold) {
  // 0x100 is 256 bytes in place of the usual 4045. The filler 0x33 makes the applied 0 at offset
  // 0x2 stand out.
  Store().Put(u"Setup", kSetupGuid, kNvBsRt, Bytes(0x100, 0x33));
  Ask(u"FastBoot", {0});       // 0x2: inside
  Ask(u"SmartSelfTest", {0});  // 0xC77: past the end
  // A request whose offset lies past the end (0xC77 is 3191) is skipped, neither failing the step
  // nor holding back the one that fits.
  EXPECT_EQ(Run(ApplySettingsTableA), EFI_SUCCESS);
  Bytes setup = Var(u"Setup", kSetupGuid);
  // Stops the test here on a wrong size, since the next line indexes into the copy.
  ASSERT_EQ(setup.size(), 0x100u);
  EXPECT_EQ(setup[0x2], 0);
  EXPECT_FALSE(Asked(u"FastBoot"));
  EXPECT_TRUE(Asked(u"SmartSelfTest"));
}

}  // namespace
}  // namespace settings_test
