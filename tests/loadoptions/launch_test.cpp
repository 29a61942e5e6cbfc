// The launcher of one boot option and its fall-backs, the ready-to-boot signal, and
// BootFromBootOrder, on the test disks.
#include <gtest/gtest.h>

#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/steps/steps.h"
#include "tests/loadoptions/launch_fixture.h"

namespace {

using namespace option_test;
using loadopt_test::kDataSignature;
using loadopt_test::kEspSignature;
using loadopt_test::LaunchTest;

// Empty optional data is passed as a null pointer with size 0. The path is handed over as a
// pointer into the caller's bytes, so they must live until the launch returns.
EFI_STATUS Launch(const Bytes& path, uint16_t number, const Bytes& optional = {}) {
  return LaunchLoadOption(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), number,
                          optional.empty() ? nullptr : optional.data(), static_cast<UINT32>(optional.size()));
}

class LauncherTest : public LaunchTest {};

TEST_F(LauncherTest, StartsTheImageThePathOrItsFallBackNames) {
  struct Case {
    const char* name;
    Bytes path;
    EFI_STATUS status;
    const char* image;  // nullptr: nothing started
  };
  const Case cases[] = {
      {"full path", WithNode(PartitionPath(1), FileNode(u"\\EFI\\x\\loader.efi")), EFI_SUCCESS, "os-loader"},
      {"short form, first partition", ShortForm(1, kEspSignature, u"\\EFI\\x\\loader.efi"), EFI_SUCCESS, "os-loader"},
      {"short form, second partition", ShortForm(2, kDataSignature, u"\\EFI\\x\\loader.efi"), EFI_SUCCESS,
       "other-loader"},
      {"short form, file missing", ShortForm(1, kEspSignature, u"\\EFI\\x\\missing.efi"), EFI_SUCCESS,
       "fallback-loader"},
      {"short form, bare partition", ShortForm(1, kEspSignature, u""), EFI_SUCCESS, "fallback-loader"},
      {"short form, no partition of that number", ShortForm(2, kEspSignature, u"\\EFI\\x\\loader.efi"),
       EFI_NOT_FOUND, nullptr},
      {"bare removable device", stickPath, EFI_SUCCESS, "stick-loader"},
      {"bare partition", PartitionPath(1), EFI_SUCCESS, "fallback-loader"},
      // A whole disk boots the removable-media loader of its first partition that has one.
      {"whole partitioned disk", diskPath, EFI_SUCCESS, "fallback-loader"},
      {"a driver, not an application", ShortForm(1, kEspSignature, u"\\EFI\\drv\\driver.efi"), EFI_UNSUPPORTED,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    platform.Variables().Erase(u"BootCurrent", EFI_GLOBAL_VARIABLE);
    EXPECT_EQ(Launch(c.path, 0x0042), c.status);
    if (c.image == nullptr) {
      EXPECT_TRUE(started.empty());
      EXPECT_EQ(Global(u"BootCurrent"), nullptr);  // nothing was about to boot
    } else {
      ASSERT_EQ(StartedNames(), std::vector<std::string>{c.image});
      EXPECT_EQ(started[0].BootCurrent, 0x0042);
      EXPECT_TRUE(started[0].LoadOptions.empty());
    }
  }
}

TEST_F(LauncherTest, AnImageThatIsNoApplicationIsGivenBack) {
  // The status alone would not show whether the loaded driver was unloaded again; the count of
  // live images does.
  const size_t before = images->LiveImages();
  EXPECT_EQ(Launch(ShortForm(1, kEspSignature, u"\\EFI\\drv\\driver.efi"), 1), EFI_UNSUPPORTED);
  EXPECT_EQ(images->LiveImages(), before);
}

TEST_F(LauncherTest, HandsTheOptionalDataToTheImageAndReturnsItsStatus) {
  results["os-loader"] = EFI_LOAD_ERROR;
  EXPECT_EQ(Launch(ShortForm(1, kEspSignature, u"\\EFI\\x\\loader.efi"), 7, {1, 2, 3}), EFI_LOAD_ERROR);
  // One start only: once the named image has run and failed, its status is returned and the
  // fall-back loader is not tried.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].LoadOptions, (Bytes{1, 2, 3}));
}

// Stands in for the platform's image authentication and turns down whatever file it is asked
// about.
EFI_STATUS EFIAPI RefuseEverything(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN,
                                   BOOLEAN) {
  return EFI_SECURITY_VIOLATION;
}

TEST_F(LauncherTest, ARefusedImageIsNeitherStartedNorLeftLoaded) {
  // Static, because the handle database keeps the pointer and the platform outlives the test body.
  static EFI_SECURITY2_ARCH_PROTOCOL security2 = {RefuseEverything};
  EFI_HANDLE handle = nullptr;
  {
    sim::ModelScope model(platform);
    ASSERT_EQ(platform.BootServices()->InstallProtocolInterface(&handle, &EFI_SECURITY2_ARCH_PROTOCOL_GUID,
                                                                EFI_NATIVE_INTERFACE, &security2),
              EFI_SUCCESS);
  }
  const size_t before = images->LiveImages();
  EXPECT_EQ(Launch(ShortForm(1, kEspSignature, u"\\EFI\\x\\loader.efi"), 1), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(started.empty());
  // With EFI_SECURITY_VIOLATION, LoadImage still hands back an image handle, so the launcher has
  // to unload it although the load counts as failed. This check would find the leftover.
  EXPECT_EQ(images->LiveImages(), before);
  EXPECT_EQ(Global(u"BootCurrent"), nullptr);
}

// Counts the notifications in the int passed as context, which must live as long as the event can
// be signalled.
struct GroupWatch {
  static void EFIAPI Notify(EFI_EVENT, void* context) { ++*static_cast<int*>(context); }
};

TEST_F(LauncherTest, ReadyToBootSetsBootCurrentSignalsTheGroupAndReportsProgress) {
  // The test's own event joins the group, so it is notified whichever event the boot manager uses
  // to signal it.
  static constexpr EFI_GUID kReadyToBootGroup = {
      0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
  int signalled = 0;
  EFI_EVENT watch = nullptr;
  {
    sim::ModelScope model(platform);
    ASSERT_EQ(platform.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GroupWatch::Notify, &signalled,
                                                     &kReadyToBootGroup, &watch),
              EFI_SUCCESS);
  }
  SignalReadyToBootForOption(0x0102);
  const sim::Variable* current = Global(u"BootCurrent");
  ASSERT_NE(current, nullptr);
  // The number 0x0102 is stored low byte first. Its two bytes differ, so a swapped order would be
  // noticed.
  EXPECT_EQ(current->data, (Bytes{0x02, 0x01}));
  EXPECT_EQ(current->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(platform.StatusCodes().CountValue(0x03051001), 1u);

  // 0xFFFF names no option: "BootCurrent" stays, the signal and the report still happen.
  SignalReadyToBootForOption(0xFFFF);
  EXPECT_EQ(Global(u"BootCurrent")->data, (Bytes{0x02, 0x01}));
  EXPECT_EQ(signalled, 2);
  // Both counters run on from the first call, so 2 means exactly one more report.
  EXPECT_EQ(platform.StatusCodes().CountValue(0x03051001), 2u);
}

// ---- BootFromBootOrder ----------------------------------------------------------------------------

Bytes Order(std::initializer_list<uint16_t> numbers) {
  Bytes b;
  for (uint16_t n : numbers) Put16(b, n);
  return b;
}

TEST_F(LauncherTest, BootFromBootOrderWithoutBootOrderReturnsAtOnce) {
  // Bootable disks are attached, yet nothing is started: without the variable there is no search
  // for other devices.
  EXPECT_EQ(BootFromBootOrder(), EFI_NOT_FOUND);
  EXPECT_TRUE(started.empty());
}

TEST_F(LauncherTest, BootFromBootOrderTriesEveryNonLegacyEntryInTurn) {
  // Boot0005 does not exist; Boot00AB exists only under its lower-case name; Boot0002 is a
  // legacy option; Boot0003 is inactive and hidden, Boot0006 an application: neither boots by
  // itself; Boot0004 is a removable device, listed twice and tried once.
  PutGlobal(u"BootOrder", Order({0x0005, 0x00AB, 0x0002, 0x0003, 0x0006, 0x0004, 0x0004}));
  PutGlobal(u"Boot0006", LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP, u"app",
                                    ShortForm(1, kEspSignature, u"\\EFI\\x\\loader.efi")));
  PutGlobal(u"Boot00ab", LoadOption(1, u"data", ShortForm(2, kDataSignature, u"\\EFI\\x\\loader.efi")));
  PutGlobal(u"Boot0002", LoadOption(1, u"legacy", Path({Bbs(0x80)})));
  PutGlobal(u"Boot0003",
            LoadOption(LOAD_OPTION_HIDDEN, u"os", ShortForm(1, kEspSignature, u"\\EFI\\x\\loader.efi"), {1, 2, 3}));
  PutGlobal(u"Boot0004", LoadOption(1, u"stick", stickPath));
  results["other-loader"] = EFI_LOAD_ERROR;  // the loader fails: the next entry is tried
  results["os-loader"] = EFI_ABORTED;

  EXPECT_EQ(BootFromBootOrder(), EFI_SUCCESS);
  ASSERT_EQ(StartedNames(), (std::vector<std::string>{"other-loader", "stick-loader"}));
  EXPECT_EQ(started[0].BootCurrent, 0x00AB);
  EXPECT_EQ(started[1].BootCurrent, 0x0004);
}

TEST_F(LauncherTest, BootFromBootOrderTakesBootNextOnceFirstWhateverItsAttributes) {
  PutGlobal(u"BootOrder", Order({0x0004}));
  PutGlobal(u"Boot0004", LoadOption(1, u"stick", stickPath));
  // A firmware updater's one-shot option, inactive and named by "BootNext" alone.
  PutGlobal(u"Boot0002",
            LoadOption(0, u"updater", ShortForm(1, kEspSignature, u"\\EFI\\x\\loader.efi"), {7, 7}));
  PutGlobal(u"BootNext", Order({0x0002}));
  results["os-loader"] = EFI_ABORTED;  // it returns: "BootOrder" follows

  EXPECT_EQ(BootFromBootOrder(), EFI_SUCCESS);
  ASSERT_EQ(StartedNames(), (std::vector<std::string>{"os-loader", "stick-loader"}));
  EXPECT_EQ(started[0].BootCurrent, 0x0002);
  EXPECT_EQ(started[0].LoadOptions, (Bytes{7, 7}));
  EXPECT_EQ(Global(u"BootNext"), nullptr);

  // Used up: the next fallback goes by "BootOrder" alone; a "BootNext" of another size is
  // deleted without being tried.
  started.clear();
  PutGlobal(u"BootNext", Bytes{2, 0, 0});
  EXPECT_EQ(BootFromBootOrder(), EFI_SUCCESS);
  EXPECT_EQ(StartedNames(), std::vector<std::string>{"stick-loader"});
  EXPECT_EQ(Global(u"BootNext"), nullptr);
}

TEST_F(LauncherTest, BootFromBootOrderSkipsOptionsThatDoNotHoldTogether) {
  Bytes unterminated = LoadOption(1, u"stick", stickPath);
  // Six bytes hold the attributes (4) and the path list length (2). The four left are the
  // characters "st" with no terminator, so a reader that does not check the size would run past
  // the end.
  unterminated.resize(6 + 4);  // the description runs to the end of the variable
  // Cutting four bytes removes the End node, so a walk over the nodes finds no end within the path
  // list.
  Bytes openPath = LoadOption(1, u"open", Bytes(stickPath.begin(), stickPath.end() - 4));
  PutGlobal(u"BootOrder", Order({1, 2, 3}));
  PutGlobal(u"Boot0001", unterminated);
  PutGlobal(u"Boot0002", openPath);
  PutGlobal(u"Boot0003", LoadOption(1, u"stick", stickPath));
  BootFromBootOrder();
  ASSERT_EQ(StartedNames(), std::vector<std::string>{"stick-loader"});
  // The three options were made from the same stick path, so the image name cannot tell them
  // apart; the number shows that the intact one was started.
  EXPECT_EQ(started[0].BootCurrent, 3);
}

}  // namespace
