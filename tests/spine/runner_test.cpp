// The runner: default "Timeout", handles and boot mode at entry, the step hook before every
// position, and the milestone signals in table order.
#include <string>

#include "bootmgr/entry/protocols.h"
#include "bootmgr/steps/steps.h"
#include "tests/spine/fixture.h"
#include "uefi/pi_protocols.h"
#include "uefi/protocols/boot_step_hook.h"

namespace spine_test {
namespace {

constexpr EFI_GUID kHookGuid = BOOT_STEP_HOOK_PROTOCOL_GUID;

// BeforeStep comes first because the installed interface pointer is read as a hook interface; the
// two fields after it belong to the test and are reached through self.
struct CountingHook {
  void (EFIAPI* BeforeStep)(CountingHook* self);
  int calls;
  size_t statusCodesAtLastCall;
};

class RunnerTest : public BootManagerTest {
 protected:
  explicit RunnerTest(sim::Platform::Options o = {}) : BootManagerTest(std::move(o)) {}

  // Goes the way the firmware does: the entry publishes the BDS protocol, which is then located
  // and called. It returns void because a gtest ASSERT can only leave a void function.
  void RunBds() {
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    EFI_BDS_ARCH_PROTOCOL* bds = nullptr;
    ASSERT_EQ(bs_->LocateProtocol(&EFI_BDS_ARCH_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&bds)), EFI_SUCCESS);
    sim::DriverScope driver(platform());
    bds->Entry(bds);
  }
};

TEST_F(RunnerTest, TheHookRunsOnceBeforeEachOfThe81Positions) {
  // Static, so the installed interface pointer still refers to a live object after the test body
  // returns.
  static CountingHook hook;
  hook.BeforeStep = [](CountingHook* self) EFIAPI {
    ++self->calls;
    self->statusCodesAtLastCall = sim::Platform::Current()->StatusCodes().Records().size();
  };
  // A static keeps its value when the test is repeated in one process, so the count must be reset.
  hook.calls = 0;
  {
    // The hook has to be installed before RunBds, or the first positions would run uncounted. The
    // braces end this scope before RunBds opens its driver scope.
    sim::ModelScope model(platform());
    EFI_HANDLE h = nullptr;
    bs_->InstallProtocolInterface(&h, &kHookGuid, EFI_NATIVE_INTERFACE, &hook);
  }
  RunBds();
  EXPECT_EQ(hook.calls, 81);
  EXPECT_EQ(kBootStepCount, 81u);
  // The table carries a null terminator behind its last step, so index 81 is readable and holds
  // nullptr.
  EXPECT_EQ(BootStepTable[kBootStepCount], nullptr);
}

TEST_F(RunnerTest, WithoutTimeoutOneSecondIsCreated) {
  RunBds();
  const sim::Variable* timeout = platform().Variables().Find(u"Timeout", EFI_GLOBAL_VARIABLE);
  ASSERT_NE(timeout, nullptr);
  // 7 is non-volatile (1), boot service access (2) and runtime access (4).
  EXPECT_EQ(timeout->attributes, 7u);
  // A little-endian UINT16 of 1, meaning one second.
  EXPECT_EQ(timeout->data, (std::vector<uint8_t>{1, 0}));
}

TEST_F(RunnerTest, AnExistingTimeoutOfAnySizeIsLeftAlone) {
  // Four bytes instead of the usual two: a step that checked the size would replace the variable
  // and fail the comparison below.
  platform().Variables().Put(u"Timeout", EFI_GLOBAL_VARIABLE, 7, {5, 0, 0, 0});
  RunBds();
  EXPECT_EQ(Var(u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0, 0, 0}));
}

TEST_F(RunnerTest, HandlesAtEntryAreEveryHandleWhenEntryStarts) {
  size_t before = platform().Handles().size();
  RunBds();
  // The entry itself added the protocol handle.
  EXPECT_EQ(gBds.HandlesAtEntryCount, before + 1);
  ASSERT_NE(gBds.HandlesAtEntry, nullptr);
  EXPECT_EQ(gBds.HandlesAtEntry[0], platform().Handles()[0]);
}

// Every milestone, as its listener saw it: what it was and how many progress codes had been
// reported by then.
struct Milestone {
  std::string name;
  size_t codes;
};
// The context argument of the notify function already carries the milestone's name, so the
// destination is reached through this global. It must point at a live vector before a listener can
// fire.
std::vector<Milestone>* gMilestones = nullptr;

void EFIAPI RecordMilestone(EFI_EVENT, void* context) {
  gMilestones->push_back({static_cast<const char*>(context), sim::Platform::Current()->StatusCodes().Records().size()});
}

TEST_F(RunnerTest, MilestonesAreSignalledInTableOrderAfterTheirProgressCodes) {
  std::vector<Milestone> seen;
  gMilestones = &seen;
  struct Listen {
    const char* name;
    EFI_GUID guid;
    bool group;
  };
  // The rows stand in the expected signalling order; the results are compared with them index by
  // index.
  const Listen listen[] = {
      {"bds-started", {0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}}, false},
      {"after-usb", {0xFCF26E41, 0xBDA6, 0x4633, {0xB5, 0x73, 0xD4, 0xB8, 0x0E, 0x6D, 0xD0, 0x78}}, true},
      {"end-of-dxe", EFI_END_OF_DXE_EVENT_GROUP_GUID, true},
      {"ready-to-lock", EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, false},
      {"after-consoles", {0x44B5984B, 0xC182, 0x4049, {0xB4, 0xDF, 0x9C, 0x01, 0xC8, 0x80, 0x8B, 0xE7}}, false},
      {"all-drivers-connected", {0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}}, false},
  };
  {
    sim::ModelScope model(platform());
    for (const Listen& l : listen) {
      EFI_EVENT e = nullptr;
      if (l.group) {
        // A group listener fires when the event group with this GUID is signalled.
        ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordMilestone, const_cast<char*>(l.name),
                                     &l.guid, &e),
                  EFI_SUCCESS);
      } else {
        // The other listeners use a plain event tied to a protocol GUID, which is signalled when
        // that protocol is installed.
        ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordMilestone, const_cast<char*>(l.name), &e),
                  EFI_SUCCESS);
        void* reg = nullptr;
        ASSERT_EQ(bs_->RegisterProtocolNotify(&l.guid, e, &reg), EFI_SUCCESS);
      }
    }
  }
  RunBds();

  // Asserted before the indexing below; a missed or repeated signal also shows up here.
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(seen[i].name, listen[i].name) << i;

  // The progress codes in order, and where each milestone stood among them.
  std::vector<uint32_t> codes;
  for (const sim::StatusCodeRecord& r : platform().StatusCodes().Records()) {
    // The low byte of the type holds the kind of code; the higher bits carry severity, which is
    // not compared.
    EXPECT_EQ(r.type & 0xFF, EFI_PROGRESS_CODE);
    codes.push_back(r.value);
  }
  // The first two values are equal, so the milestones between them are told apart by record count,
  // not by value. The last two are the local console and keyboard initialisation codes.
  const std::vector<uint32_t> want = {0x03051005, 0x03051005, 0x01030000, 0x01010000};
  ASSERT_EQ(codes, want);
  EXPECT_EQ(seen[0].codes, 1u);  // BDS started after its progress code
  EXPECT_EQ(seen[1].codes, 1u);
  EXPECT_EQ(seen[2].codes, 2u);  // End of DXE after the second one
  EXPECT_EQ(seen[3].codes, 2u);
  EXPECT_EQ(seen[4].codes, 4u);  // after both console progress codes
  EXPECT_EQ(seen[5].codes, 4u);
}

struct BootModeCase {
  EFI_BOOT_MODE mode;
  UINT32 optionLoadMode;
};
class OptionLoadModeTest : public RunnerTest, public ::testing::WithParamInterface<BootModeCase> {
 protected:
  // gtest sets the parameter before it constructs the fixture, so GetParam works here, where the
  // platform options have to be ready.
  OptionLoadModeTest() : RunnerTest(sim::Platform::Options{.boot_mode = GetParam().mode}) {}
};

TEST_P(OptionLoadModeTest, FollowsTheBootModeOfThePhitHob) {
  RunBds();
  EXPECT_EQ(gBds.BootModeAtEntry, GetParam().mode);
  EXPECT_EQ(gBds.OptionLoadMode, GetParam().optionLoadMode);
}

// Full configuration and S4 resume expect load mode 1; flash update and recovery expect 3.
INSTANTIATE_TEST_SUITE_P(BootModes, OptionLoadModeTest,
                         ::testing::Values(BootModeCase{BOOT_WITH_FULL_CONFIGURATION, 1},
                                           BootModeCase{BOOT_ON_S4_RESUME, 1}, BootModeCase{BOOT_ON_FLASH_UPDATE, 3},
                                           BootModeCase{BOOT_IN_RECOVERY_MODE, 3}));

}  // namespace
}  // namespace spine_test
