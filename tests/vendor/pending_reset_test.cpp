// The platform milestones and the pending platform reset: the early event group and the notify
// marker reach their listener once each; a pending reset is carried out early with the fast
// boot records invalidated first (a PCH reset with its reset data), or at ExitBootServices for
// a reset asked for later in the boot; with nothing pending, or without the protocol, the boot
// goes on.
#include <cstring>
#include <string>
#include <vector>

#include "bootmgr/fastboot/fast_boot_records.h"
#include "bootmgr/settings/setting_variables.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/vendor/vendor_hooks.h"
#include "sim/services/settings/setup_variables.h"
#include "sim/services/vendor/exiting_loader.h"
#include "tests/vendor/vendor_fixture.h"

namespace {

using vendor_test::VendorHookTest;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kPchResetGuid = {0x9DB31B4C, 0xF5EF, 0x48BB, {0x94, 0x2B, 0x18, 0x1F, 0x7E, 0x3A, 0x3E, 0x40}};

// Builds the expected reset data byte by byte: nine characters as little-endian UTF-16 (18 bytes),
// a two-byte terminator and the 16 GUID bytes, 36 in all. This is the UEFI layout for a
// platform-specific reset, a null-terminated string followed by a GUID.
Bytes PchResetData() {
  Bytes b;
  for (char16_t c : std::u16string(u"PCH_RESET")) {
    b.push_back(static_cast<uint8_t>(c));
    // The high byte can be a constant zero because every character of the string is ASCII; a wider
    // character would lose its upper half here.
    b.push_back(0);
  }
  b.insert(b.end(), {0, 0});
  // The GUID goes in as it lies in memory, so on a little-endian host its first field starts with
  // 4C 1B B3 9D.
  const auto* g = reinterpret_cast<const uint8_t*>(&kPchResetGuid);
  b.insert(b.end(), g, g + sizeof(EFI_GUID));
  return b;
}

// ---- Milestones -----------------------------------------------------------------------------

TEST_F(VendorHookTest, TheEarlyEventGroupIsSignalledOnceAtCallbackLevelAndLeavesNoEventBehind) {
  // Run hands back the reset that ended the body, if there was one, so EXPECT_FALSE here means
  // that the step returned and the boot goes on.
  EXPECT_FALSE(Run([] { EXPECT_EQ(SignalPlatformEarlyEvent(), EFI_SUCCESS); }));
  ASSERT_EQ(listener_->EarlyEvents().size(), 1u);
  EXPECT_EQ(listener_->EarlyEvents()[0].Tpl, TPL_CALLBACK);
  EXPECT_TRUE(listener_->NotifyMarkers().empty());
  // The driver's own event was closed: a second signal of the group reaches the listener alone.
  EXPECT_EQ(platform().Trace().Count("CreateEventEx", sim::Caller::Driver),
            platform().Trace().Count("CloseEvent", sim::Caller::Driver));
}

TEST_F(VendorHookTest, TheNotifyMarkerIsSeenInstalledOnceAndIsGoneAfterTheStep) {
  EXPECT_FALSE(Run([] { EXPECT_EQ(SignalPlatformNotify(), EFI_SUCCESS); }));
  ASSERT_EQ(listener_->NotifyMarkers().size(), 1u);
  // Recorded by the listener at the moment it was notified; the lookup below then shows that the
  // marker was there only for the length of the step.
  EXPECT_TRUE(listener_->NotifyMarkers()[0].MarkerInstalled);
  EXPECT_TRUE(listener_->EarlyEvents().empty());
  sim::ModelScope model(platform());
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // On EFI_NOT_FOUND no handle buffer is allocated, so there is nothing to free afterwards.
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &sim::vendor::kPlatformNotifyMarker, nullptr, &count, &handles),
            EFI_NOT_FOUND);
}

TEST_F(VendorHookTest, AFailedEventCreationEndsTheEarlyEventStep) {
  platform().Faults().FailService("CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  // Starts as success so that the check below can hold only if the step itself returned the
  // injected error.
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_FALSE(Run([&] { status = SignalPlatformEarlyEvent(); }));
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(listener_->EarlyEvents().empty());
  EXPECT_EQ(platform().Trace().Count("SignalEvent", sim::Caller::Driver), 0u);
}

// ---- HandlePendingPchReset ------------------------------------------------------------------

class PendingResetTest : public VendorHookTest {
 protected:
  PendingResetTest() {
    // Records of a fast boot that the invalidation must reset; no FastBootPolicy is located this
    // early, so "LastBoot" stays.
    platform().Variables().Put(u"LastBootFailed", kFastBootRecordGuid, kNvBsRt, {1, 0, 0, 0});
    // The uniform 0x11 fill makes a change to any byte of the record show up in the comparisons
    // below.
    platform().Variables().Put(u"LastBoot", kFastBootRecordGuid, kNvBsRt, Bytes(kLastBootSize, 0x11));
  }
  // Reads the variable anew on each call, which lets a test sample it at the instant of the reset
  // as well as afterwards.
  Bytes LastBootFailed() { return Var(u"LastBootFailed", kFastBootRecordGuid); }
};

TEST_F(PendingResetTest, NothingPendingLeavesTheBootAndTheFastBootRecordsAlone) {
  EXPECT_FALSE(Run([] { EXPECT_EQ(HandlePendingPchReset(), EFI_SUCCESS); }));
  // The whole call log is compared, so the order counts, Prepare before the query, and an extra
  // call would fail the test too.
  EXPECT_EQ(ResetCalls(), (std::vector<std::string>{"Prepare", "GetPendingReset 255"}));
  EXPECT_EQ(LastBootFailed(), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(Var(u"LastBoot", kFastBootRecordGuid), Bytes(kLastBootSize, 0x11));
  EXPECT_TRUE(platform().ResetLog().empty());
}

TEST_F(PendingResetTest, APlatformSpecificResetInvalidatesTheRecordsFirstAndCarriesThePchResetData) {
  // 3 is EfiResetPlatformSpecific, the one type for which this step attaches reset data.
  reset_->SetPending(3);
  Bytes failedAtReset;
  // The second callable samples the record when the reset happens; reading it only after Run could
  // not tell whether the invalidation came before the reset.
  std::optional<sim::ResetRecord> r =
      Run([] { HandlePendingPchReset(); }, [&] { failedAtReset = LastBootFailed(); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, EfiResetPlatformSpecific);
  EXPECT_EQ(r->status, EFI_SUCCESS);
  EXPECT_EQ(r->data, PchResetData());
  EXPECT_EQ(r->text, u"PCH_RESET");
  ASSERT_TRUE(r->platform_specific.has_value());
  // EFI_GUID is a plain C struct without a comparison of its own, hence the bytewise compare of
  // the unwrapped optional.
  EXPECT_EQ(std::memcmp(&*r->platform_specific, &kPchResetGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(failedAtReset, (Bytes{0, 0, 0, 0}));  // reset before the reset
  EXPECT_EQ(Var(u"LastBoot", kFastBootRecordGuid), Bytes(kLastBootSize, 0x11));
}

TEST_F(PendingResetTest, EveryOtherTypeIsPassedOnUnchangedWithoutData) {
  // 0, 1 and 2 are the cold, warm and shutdown types of UEFI; 7 and 0xFE lie outside the
  // enumeration and show that the step neither rejects nor maps unknown values.
  for (uint8_t type : {0, 1, 2, 7, 0xFE}) {
    // The cast makes the trace print a number; a uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(type));
    reset_->SetPending(type);
    std::optional<sim::ResetRecord> r = Run([] { HandlePendingPchReset(); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(static_cast<unsigned>(r->type), type);
    EXPECT_TRUE(r->data.empty());
    EXPECT_EQ(LastBootFailed(), (Bytes{0, 0, 0, 0}));
    // The next power-on, for the next type.
    listener_ = std::make_shared<sim::vendor::PlatformHookListener>();
    // A new component starts without the pending type and the call log of the round just finished.
    reset_ = std::make_shared<sim::settings::PlatformResetComponent>();
    Reboot();
    parked_ = false;
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    // The new objects are unknown to the rebooted platform until installed; without this the next
    // round would find no protocol and end without a reset.
    reset_->Install(platform());
    listener_->Install(platform());
    // The finished round left this record at 0. Without setting it back to 1, the next check for
    // zero would pass even if the step wrote nothing.
    platform().Variables().Put(u"LastBootFailed", kFastBootRecordGuid, kNvBsRt, {1, 0, 0, 0});
  }
}

TEST_F(PendingResetTest, AFailingPrepareEndsTheStepBeforeThePendingResetIsRead) {
  // A cold reset is pending, so a step that carried on past the failed Prepare would be caught by
  // a reset and by a longer call log.
  reset_->SetPending(0);
  reset_->SetPrepareStatus(EFI_DEVICE_ERROR);
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_FALSE(Run([&] { status = HandlePendingPchReset(); }));
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_EQ(ResetCalls(), (std::vector<std::string>{"Prepare"}));
  EXPECT_EQ(LastBootFailed(), (Bytes{1, 0, 0, 0}));
}

TEST_F(PendingResetTest, WithoutThePlatformResetProtocolTheStepDoesNothing) {
  reset_->Uninstall(platform());
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_FALSE(Run([&] { status = HandlePendingPchReset(); }));
  // The missing protocol is reported as an error status, yet no reset follows and the fast boot
  // records keep their contents.
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(LastBootFailed(), (Bytes{1, 0, 0, 0}));
  reset_->Install(platform());
}

// ---- The exit-boot-services hook ------------------------------------------------------------

class ExitHookTest : public VendorHookTest {
 protected:
  // The hook armed, then the loader ends boot services. The reset it caused, if any.
  std::optional<sim::ResetRecord> ArmAndExit(std::optional<EFI_STATUS>* exit = nullptr) {
    // Any value but success will do: if the body never got as far as the registration, the check
    // after Run fails.
    EFI_STATUS armed = EFI_NOT_STARTED;
    EFI_HANDLE image = image_;
    EFI_SYSTEM_TABLE* st = platform().SystemTable();
    auto r = Run([&] {
      armed = RegisterExitBootServicesHook();
      // The loader receives the image handle and system table as an image entry point would, and
      // stores the status of its exit call through the pointer when one is given.
      sim::vendor::ExitingLoader(exit)(image, st);
    });
    EXPECT_EQ(armed, EFI_SUCCESS);
    return r;
  }
};

TEST_F(ExitHookTest, AResetAskedForDuringTheBootHappensWhenTheLoaderExitsBootServices) {
  for (uint8_t type : {0, 1, 2, 3}) {
    SCOPED_TRACE(static_cast<int>(type));
    reset_->SetPending(type);
    std::optional<sim::ResetRecord> r = ArmAndExit();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(static_cast<unsigned>(r->type), type);
    EXPECT_EQ(r->status, EFI_SUCCESS);
    // A platform-specific reset names itself through its reset data, at this point as early on.
    if (type == EfiResetPlatformSpecific) {
      EXPECT_EQ(r->data, PchResetData());
      EXPECT_EQ(r->text, u"PCH_RESET");
    } else {
      EXPECT_TRUE(r->data.empty());
    }
    reset_ = std::make_shared<sim::settings::PlatformResetComponent>();
    listener_ = std::make_shared<sim::vendor::PlatformHookListener>();
    Reboot();
    parked_ = false;
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    reset_->Install(platform());
    listener_->Install(platform());
  }
}

TEST_F(ExitHookTest, WithNothingPendingBootServicesEndAndTheHookClosesItsEvent) {
  std::optional<EFI_STATUS> exit;
  EXPECT_FALSE(ArmAndExit(&exit).has_value());
  // The optional is empty until the loader stores a status, so this also proves that the exit call
  // returned.
  EXPECT_EQ(exit, EFI_SUCCESS);
  EXPECT_FALSE(platform().BootServicesActive());
  // The hook only queries the pending type; the Prepare call belongs to the early step.
  EXPECT_EQ(ResetCalls(), (std::vector<std::string>{"GetPendingReset 255"}));
  EXPECT_EQ(platform().Trace().Count("CloseEvent", sim::Caller::Driver), 1u);
}

TEST_F(ExitHookTest, WithoutTheProtocolBootServicesEndAndTheEventStaysOpen) {
  reset_->Uninstall(platform());
  std::optional<EFI_STATUS> exit;
  EXPECT_FALSE(ArmAndExit(&exit).has_value());
  EXPECT_EQ(exit, EFI_SUCCESS);
  // The close depends on the protocol being found: with it and nothing pending the count is 1,
  // without it 0.
  EXPECT_EQ(platform().Trace().Count("CloseEvent", sim::Caller::Driver), 0u);
  EXPECT_TRUE(platform().ResetLog().empty());
}

TEST_F(ExitHookTest, AFailedEventCreationIsTheStepsResult) {
  // This step creates its event with CreateEvent, the early event step with CreateEventEx; the
  // injected fault has to name the service that the step under test really calls.
  platform().Faults().FailService("CreateEvent", 1, EFI_OUT_OF_RESOURCES);
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_FALSE(Run([&] { status = RegisterExitBootServicesHook(); }));
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
}

// The setting requests ask for a cold reset late in the boot; it is carried out when the loader
// ends boot services, with "Setup" already holding the new value.
TEST_F(ExitHookTest, ASettingRequestEndsInAColdResetAtExitBootServices) {
  // Gives the setup variables their default contents first, so that the request has a "Setup" to
  // change.
  for (const sim::settings::SetupVariableSpec& s : sim::settings::PlatformSetupVariables())
    platform().Variables().Put(s.Name, s.Guid, kNvBsRt, sim::settings::DefaultContents(s));
  platform().Variables().Put(u"FastBoot", kSettingRequestGuid, kNvBsRt, {0x5A});
  EFI_HANDLE image = image_;
  EFI_SYSTEM_TABLE* st = platform().SystemTable();
  // Filled only if a reset happens, with byte 2 of "Setup" as it stands at that moment.
  std::optional<uint8_t> fastBootAtReset;
  std::optional<sim::ResetRecord> r = Run(
      [&] {
        // The hook can be armed before any reset is asked for, because it reads the pending type
        // only when boot services end.
        RegisterExitBootServicesHook();
        ApplySettingsTableA();
        sim::vendor::ExitingLoader()(image, st);
      },
      [&] { fastBootAtReset = sim::settings::ByteOf(platform().Variables(), u"Setup", sim::settings::kSetupGuid, 2); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, EfiResetCold);
  // The request value 0x5A has travelled from the "FastBoot" request variable into "Setup" before
  // the reset, so the next boot starts with the new setting.
  EXPECT_EQ(fastBootAtReset, 0x5A);
}

}  // namespace
