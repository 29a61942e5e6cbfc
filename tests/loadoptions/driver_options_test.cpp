// Steps ProcessDriverOrder and ProcessSysPrepOrder on the test disks.
#include <gtest/gtest.h>

#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/steps/steps.h"
#include "tests/loadoptions/launch_fixture.h"

namespace {

using namespace option_test;
using loadopt_test::LaunchTest;

// Packs the option numbers two bytes apiece, the layout of an order variable: Order({1, 2, 3, 0xA,
// 5}) is ten bytes long.
Bytes Order(std::initializer_list<uint16_t> numbers) {
  Bytes b;
  for (uint16_t n : numbers) Put16(b, n);
  return b;
}

class DriverOptionsTest : public LaunchTest {
 protected:
  // The Secure Boot answer outlives a change of the variable, so it is dropped before and after
  // each test; otherwise one test's answer could decide the next one.
  DriverOptionsTest() { ResetSecureBootState(); }
  ~DriverOptionsTest() override { ResetSecureBootState(); }

  Bytes OnEsp(const std::u16string& file) { return WithNode(PartitionPath(1), FileNode(file)); }
  void SecureBoot(std::optional<uint8_t> value) {
    if (value) platform.Variables().PublishSecureBootState({.SecureBoot = *value, .SetupMode = 0});
    else platform.Variables().Erase(u"SecureBoot", EFI_GLOBAL_VARIABLE);
  }
  void RunBoth() {
    ProcessDriverOrder();
    ProcessSysPrepOrder();
  }
};

TEST_F(DriverOptionsTest, RunOnlyWithSecureBootOutsideFlashUpdateAndRecovery) {
  struct Case {
    const char* name;
    std::optional<uint8_t> secureBoot;
    UINT32 loadMode;
    bool runs;
  };
  const Case cases[] = {
      {"Secure Boot on, normal boot", 1, kOptionLoadModeNormal, true},
      {"Secure Boot off, normal boot", 0, kOptionLoadModeNormal, false},
      {"no SecureBoot variable", std::nullopt, kOptionLoadModeNormal, false},
      {"SecureBoot reads 2", 2, kOptionLoadModeNormal, false},
      {"Secure Boot on, flash update or recovery", 1, kOptionLoadModeNone, false},
  };
  PutGlobal(u"DriverOrder", Order({1}));
  PutGlobal(u"Driver0001", LoadOption(LOAD_OPTION_ACTIVE, u"drv", OnEsp(u"\\EFI\\drv\\driver.efi")));
  PutGlobal(u"SysPrepOrder", Order({1}));
  PutGlobal(u"SysPrep0001", LoadOption(LOAD_OPTION_ACTIVE, u"prep", OnEsp(u"\\EFI\\drv\\sysprep.efi")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the answer kept from the case before could decide this one.
    ResetSecureBootState();
    started.clear();
    SecureBoot(c.secureBoot);
    gBds.OptionLoadMode = c.loadMode;
    RunBoth();
    const std::vector<std::string> expected =
        c.runs ? std::vector<std::string>{"option-driver", "sysprep-app"} : std::vector<std::string>{};
    EXPECT_EQ(StartedNames(), expected);
  }
}

TEST_F(DriverOptionsTest, AnAbsentSecureBootVariableCountsAsDisabledForTheRestOfTheBoot) {
  PutGlobal(u"DriverOrder", Order({1}));
  PutGlobal(u"Driver0001", LoadOption(LOAD_OPTION_ACTIVE, u"drv", OnEsp(u"\\EFI\\drv\\driver.efi")));
  // This first query finds no variable and settles the answer as disabled. The variable stored
  // next says 1, yet the driver order is still skipped and the second query still says no.
  EXPECT_FALSE(IsSecureBootEnabled());
  SecureBoot(1);
  ProcessDriverOrder();
  EXPECT_FALSE(IsSecureBootEnabled());
  EXPECT_TRUE(started.empty());
}

TEST_F(DriverOptionsTest, OnlyActiveOptionsOfTheRightKindAreStarted) {
  SecureBoot(1);
  // 1: an application named as a driver; 2: inactive; 3: unreadable; 4: a driver under the
  // lower-case name; 5: a file that is not there.
  PutGlobal(u"DriverOrder", Order({1, 2, 3, 0xA, 5}));
  PutGlobal(u"Driver0001", LoadOption(LOAD_OPTION_ACTIVE, u"app", OnEsp(u"\\EFI\\drv\\app.efi")));
  // Names the same file as Driver000a, so wrongly starting this inactive option would show up as a
  // second "option-driver" in the list.
  PutGlobal(u"Driver0002", LoadOption(0, u"off", OnEsp(u"\\EFI\\drv\\driver.efi")));
  // The order holds 0xA, which is Driver000A in upper-case hex. Just the lower-case spelling is
  // stored, so this start proves that the second spelling is looked up too. The bytes {7, 7} are
  // the optional data that must reach the image.
  PutGlobal(u"Driver000a", LoadOption(LOAD_OPTION_ACTIVE, u"drv", OnEsp(u"\\EFI\\drv\\driver.efi"), {7, 7}));
  PutGlobal(u"Driver0005", LoadOption(LOAD_OPTION_ACTIVE, u"gone", OnEsp(u"\\EFI\\drv\\gone.efi")));
  // SysPrep: a driver named as an application, then the application.
  PutGlobal(u"SysPrepOrder", Order({1, 2}));
  // The same driver file that is accepted under Driver#### must be turned down here, since the
  // kind of image has to match the kind of option.
  PutGlobal(u"SysPrep0001", LoadOption(LOAD_OPTION_ACTIVE, u"drv", OnEsp(u"\\EFI\\drv\\driver.efi")));
  PutGlobal(u"SysPrep0002", LoadOption(LOAD_OPTION_ACTIVE, u"prep", OnEsp(u"\\EFI\\drv\\sysprep.efi"), {5}));
  RunBoth();
  // An assertion rather than an expectation, because the lines below index the first two records.
  ASSERT_EQ(StartedNames(), (std::vector<std::string>{"option-driver", "sysprep-app"}));
  EXPECT_EQ(started[0].LoadOptions, (Bytes{7, 7}));
  EXPECT_EQ(started[1].LoadOptions, (Bytes{5}));
  // The driver stays loaded; its load options are taken back once it has started.
  ASSERT_NE(started[0].LoadedImage, nullptr);
  // Reads the live protocol, not the record: the image saw two bytes at its start, and the size is
  // zero now. The pointer may be followed here because a driver that returned success stays
  // loaded.
  EXPECT_EQ(started[0].LoadedImage->LoadOptionsSize, 0u);
  EXPECT_EQ(started[0].LoadedImage->LoadOptions, nullptr);
  // None of these options carries LOAD_OPTION_FORCE_RECONNECT, so no controller may be
  // disconnected.
  EXPECT_EQ(platform.Trace().Count("DisconnectController", sim::Caller::Driver), 0u);
}

// A driver whose entry fails is unloaded by the core when StartImage returns: its load options
// are not touched afterwards (ASan watches).
TEST_F(DriverOptionsTest, AFailingDriverWithOptionsLeavesNothingBehindToTouch) {
  SecureBoot(1);
  results["option-driver"] = EFI_DEVICE_ERROR;
  const size_t before = images->LiveImages();
  PutGlobal(u"DriverOrder", Order({1}));
  PutGlobal(u"Driver0001", LoadOption(LOAD_OPTION_ACTIVE, u"drv", OnEsp(u"\\EFI\\drv\\driver.efi"), {1, 2}));
  ProcessDriverOrder();
  // The driver must really have run; had it never been loaded, the image count below would match
  // for the wrong reason.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].LoadOptions, (Bytes{1, 2}));
  EXPECT_EQ(images->LiveImages(), before);
}

TEST_F(DriverOptionsTest, ADriverOrderOfOneByteIsIgnored) {
  SecureBoot(1);
  // One byte cannot hold a 16-bit option number. Driver0001 exists, so a reader that took the lone
  // byte for the number 1 would start it and be caught.
  PutGlobal(u"DriverOrder", {1});
  PutGlobal(u"Driver0001", LoadOption(LOAD_OPTION_ACTIVE, u"drv", OnEsp(u"\\EFI\\drv\\driver.efi")));
  ProcessDriverOrder();
  EXPECT_TRUE(started.empty());
}

TEST_F(DriverOptionsTest, AReconnectFollowsOnlyAStartedDriverThatAsksForIt) {
  SecureBoot(1);
  static constexpr EFI_GUID kMarker = {0x3C0FFEE1, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::vector<EFI_HANDLE> atEntry(2, nullptr);
  // Taken by reference because InstallProtocolInterface creates a new handle when it is given a
  // null one and writes it back into the vector.
  for (EFI_HANDLE& h : atEntry) {
    sim::ModelScope model(platform);
    platform.BootServices()->InstallProtocolInterface(&h, &kMarker, EFI_NATIVE_INTERFACE, nullptr);
  }
  // gBds merely borrows the vector's storage, so both fields are cleared again at the end of the
  // test, before the vector goes away.
  gBds.HandlesAtEntry = atEntry.data();
  gBds.HandlesAtEntryCount = atEntry.size();
  PutGlobal(u"DriverOrder", Order({1, 2}));
  PutGlobal(u"Driver0001", LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT, u"reconnect",
                                      OnEsp(u"\\EFI\\drv\\driver.efi")));
  // Names the same file as Driver0001, so the one entry in `results` decides the outcome of both
  // drivers in a run.
  PutGlobal(u"Driver0002", LoadOption(LOAD_OPTION_ACTIVE, u"plain", OnEsp(u"\\EFI\\drv\\driver.efi")));

  results["option-driver"] = EFI_DEVICE_ERROR;  // the driver asking for the reconnect fails
  ProcessDriverOrder();
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(platform.Trace().Count("DisconnectController", sim::Caller::Driver), 0u);

  results.clear();
  ProcessDriverOrder();
  EXPECT_EQ(started.size(), 4u);
  // The records add up over both runs: two starts and no disconnect from the first, two starts and
  // two disconnects from the second. That is one pass over the two handles; a pass for the plain
  // driver as well would have given four.
  EXPECT_EQ(platform.Trace().Count("DisconnectController", sim::Caller::Driver), atEntry.size());
  gBds.HandlesAtEntry = nullptr;
  gBds.HandlesAtEntryCount = 0;
}

}  // namespace
