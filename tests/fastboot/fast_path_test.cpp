// Step TryFastBoot on the storage models with the test disks: the gate checks, the fast path up
// to the launch of the target, the hand-over to the boot menu component, the console swap of
// console mode 2 and the fallback that undoes it; over a small device tree, the console
// connection steered by the policy's flags and the controllers and strings the fallback takes
// back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "bootmgr/bootflow/boot_flow.h"
#include "bootmgr/console/console_variables.h"
#include "bootmgr/fastboot/fast_boot.h"
#include "bootmgr/fastboot/fast_boot_records.h"
#include "bootmgr/fastboot/fast_connect.h"
#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/steps/steps.h"
#include "common/hw_seam.h"
#include "common/image_context.h"
#include "bootmgr/usb/usb_stack_layout.h"
#include "bootmgr/video/video.h"
#include "common/hii_strings.h"
#include "sim/hw/hardware_model.h"
#include "sim/services/boot_menu/boot_menu.h"
#include "uefi/protocols/misc.h"
#include "sim/services/fast_boot/fast_boot_component.h"
#include "sim/services/hii_database.h"
#include "sim/services/hii_packages.h"
#include "tests/connect/device_fixture.h"
#include "tests/loadoptions/launch_fixture.h"

namespace {

using namespace option_test;
using loadopt_test::kEspSignature;
using sim::fast_boot::FastBootComponent;
using sim::fast_boot::FastBootConfig;

// Shared by the target record and the Boot#### options of these tests, so a match between the two
// depends on the device part of the path and not on the file name.
const std::u16string kLoader = u"\\EFI\\x\\loader.efi";

// Each test edits `config` first and then calls Install, which builds the component from it. After
// that the live policy record is reached through component->Installed(). The defaults set in the
// constructor carry the path through to the launch once a target is given, so a test only has to
// change the field it is about.
class FastPathTest : public loadopt_test::LaunchTest {
 protected:
  FastPathTest() {
    // HardwareSeam is a global pointer. The old value is kept so that the destructor can put it
    // back before the hardware model, a member of this fixture, is gone.
    savedSeam = HardwareSeam;
    HardwareSeam = hardware.Ops();
    // The fast boot modules keep their state in globals such as gFastBoot, which outlive a test.
    // Without the two resets a test would start with the policy and flags of the one before.
    ResetFastConnectState();
    ResetFastBootState();
    config.Record.Enabled = 1;
    config.Record.Mode = 1;
    config.Record.DirectLaunch = 1;
    config.Record.LastBootValid = 1;
    // Matches the Boot0001 option that the launch tests store, so the order check finds the
    // recorded number at the head of BootOrder.
    config.Record.BootOptionNumber = 1;
    config.Record.ConsoleMode = 1;
    config.Record.StorageConnectMode = 2;  // no PCI bus here: the disk is there already
    // Attributes 7 are non-volatile, boot service and runtime access. The variable has to exist:
    // without it TryFastBoot returns EFI_NOT_FOUND before the gate.
    platform.Variables().Put(u"Setup", kFastBootSetupGuid, 7, Bytes(kFastBootSetupSize, 0));
    // Only its presence matters here. The fallback erases this record, so the tests read a
    // surviving LastBoot as proof that no fallback ran.
    platform.Variables().Put(u"LastBoot", kFastBootRecordGuid, 7, Bytes(kLastBootSize, 0));
  }
  ~FastPathTest() override {
    ResetFastBootState();
    HardwareSeam = savedSeam;
  }
  // Puts a variable; empty data removes it.
  void Set(const std::u16string& name, const EFI_GUID& guid, const Bytes& data) {
    // Because empty data means erase, a variable of zero length cannot be stored this way. The
    // case tables rely on this to write an absent variable as {}.
    if (data.empty())
      platform.Variables().Erase(name, guid);
    else
      platform.Variables().Put(name, guid, 7, data);
  }

  // The target record: the loader on the ESP of the SATA disk with `data` as load options.
  void TargetLoader(const Bytes& data = {}) {
    // The record is the full device path, a 32-bit length and then the load options. With five
    // option bytes the length is 5 and the five bytes follow; with none the length is 0 and the
    // record ends there.
    config.Target = WithNode(PartitionPath(1), FileNode(kLoader));
    Put32(config.Target, static_cast<uint32_t>(data.size()));
    Append(config.Target, data);
  }
  // Call it after the last change to `config` and before TryFastBoot. `component` is null until
  // then, so CallNames and component->Installed() must not be used earlier.
  void Install() {
    component = std::make_shared<FastBootComponent>(config);
    component->Install(platform);
  }
  void PutRuvo(const std::u16string& name, const Bytes& data) {
    platform.Variables().Put(name, kRuvoVariableGuid, 7, data);
  }
  bool HasLastBoot() { return platform.Variables().Find(u"LastBoot", kFastBootRecordGuid) != nullptr; }
  // Keeps the order of the calls, so comparing the whole list checks both which services were
  // called and in what sequence.
  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const auto& c : component->Calls()) names.push_back(c.Name);
    return names;
  }
  // Counts writes that match in kind, port and value. Other port traffic and other codes on the
  // same port are left out, so a result of 1 means the code was sent exactly once.
  size_t PostCodes() {
    size_t n = 0;
    for (const auto& a : hardware.Accesses())
      if (a.Kind == HwAccess::PortOut && a.Address == kPostCodePort && a.Value == kFastBootPostCode) ++n;
    return n;
  }
  // Plays the ready to boot signal of the normal boot that follows a fast path that gave up. A
  // recorder armed by the path writes its record at this point.
  void SignalReadyToBoot() { SignalReadyToBootForOption(0xFFFF); }

  FastBootConfig config;
  std::shared_ptr<FastBootComponent> component;
  sim::hw::HardwareModel hardware;
  const HardwareOps* savedSeam = nullptr;
};

// Install is not called, so there is no policy to locate. The surviving LastBoot shows that the
// return came without the fallback.
TEST_F(FastPathTest, WithoutPolicyNothingHappens) {
  EXPECT_EQ(TryFastBoot(), EFI_NOT_FOUND);
  EXPECT_TRUE(HasLastBoot());
  EXPECT_EQ(gFastBoot.Policy, nullptr);
}

// EFI_SUCCESS does not mean that something was started. A refusal at the gate returns it too, but
// the fallback then erases LastBoot; here the record stays, which tells the two exits apart.
TEST_F(FastPathTest, DisabledPolicyEndsAtOnce) {
  config.Record.Enabled = 0;
  Install();
  EXPECT_EQ(TryFastBoot(), EFI_SUCCESS);
  EXPECT_TRUE(HasLastBoot());
  EXPECT_TRUE(component->Calls().empty());
}

// BootNext is set on purpose: it would make the gate refuse, return EFI_SUCCESS and run the
// fallback. EFI_NOT_FOUND together with a kept LastBoot shows that the return comes before the
// gate is asked.
TEST_F(FastPathTest, MissingSetupEndsBeforeTheGate) {
  Set(u"Setup", kFastBootSetupGuid, {});
  platform.Variables().Put(u"BootNext", EFI_GLOBAL_VARIABLE, 7, {1, 0});
  Install();
  EXPECT_EQ(TryFastBoot(), EFI_NOT_FOUND);
  EXPECT_TRUE(HasLastBoot()) << "no fallback ran";
}

// BootNext makes the gate refuse. The fallback then erases LastBoot and resets the failure count,
// but must leave BootNext in place, since the normal boot still has to honour it.
TEST_F(FastPathTest, GateRefusalRunsTheFallbackAndLeavesBootNext) {
  platform.Variables().Put(u"BootNext", EFI_GLOBAL_VARIABLE, 7, {1, 0});
  platform.Variables().Put(u"LastBootFailed", kFastBootRecordGuid, 7, Le32(3));
  Install();
  EXPECT_EQ(TryFastBoot(), EFI_SUCCESS);
  EXPECT_FALSE(HasLastBoot());
  // The count goes from 3 to 0 and the variable itself stays, unlike LastBoot, which is removed.
  EXPECT_EQ(platform.Variables().Find(u"LastBootFailed", kFastBootRecordGuid)->data, Le32(0));
  EXPECT_NE(Global(u"BootNext"), nullptr);
  EXPECT_TRUE(component->Calls().empty());
  EXPECT_EQ(component->Installed().InProgress, 0);
}

// The policy is found but its services are not. The path ends before it marks the boot as in
// progress or touches the records, so there is nothing for a fallback to undo.
TEST_F(FastPathTest, WithoutServicesNeitherPathNorFallbackRuns) {
  config.InstallServices = false;
  TargetLoader();
  Install();
  EXPECT_EQ(TryFastBoot(), EFI_NOT_FOUND);
  EXPECT_TRUE(HasLastBoot());
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(component->Installed().InProgress, 0);
}

// With LastBootValid at 0 there is no earlier boot to repeat. The path arms a recorder and returns
// EFI_UNSUPPORTED, and the record is written later, when the normal boot signals ready to boot.
TEST_F(FastPathTest, FirstBootArmsTheRecorderAndFallsBack) {
  config.Record.LastBootValid = 0;
  // The fixture's own record is removed first, so a LastBoot found at the end can only have been
  // written by the recorder.
  Set(u"LastBoot", kFastBootRecordGuid, {});
  PutGlobal(u"BootOrder", {1, 0});
  PutGlobal(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"disk", ShortForm(1, kEspSignature, kLoader)));
  TargetLoader();
  Install();
  EXPECT_EQ(TryFastBoot(), EFI_UNSUPPORTED);
  EXPECT_FALSE(HasLastBoot());
  EXPECT_TRUE(component->Calls().empty()) << "the path ended at the recorder";
  EXPECT_EQ(component->Installed().InProgress, 0);
  // The normal boot's ready to boot seeds the record, once.
  SignalReadyToBoot();
  // An ASSERT, because the next line dereferences the variable that is looked up.
  ASSERT_TRUE(HasLastBoot());
  EXPECT_EQ(platform.Variables().Find(u"LastBoot", kFastBootRecordGuid)->data[0], 1);
  EXPECT_NE(platform.Variables().Find(u"FastBootOption", kFastBootRecordGuid), nullptr);
}

// LastBootValid at 0 would arm the recorder, as in the first-boot test. With BootFlow at 4 the
// path stops earlier, which shows only later: the ready to boot signal writes no record.
TEST_F(FastPathTest, BootFlowStopsThePathBeforeTheRecorder) {
  platform.Variables().Put(u"BootFlow", kBootFlowVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Le32(4));
  config.Record.LastBootValid = 0;
  Install();
  EXPECT_EQ(TryFastBoot(), EFI_UNSUPPORTED);
  // Clears LastBoot whatever the path did with it, so that the check after the signal sees only
  // what the signal wrote. A bootable option is then stored, so an empty boot order cannot be the
  // reason for an absent record.
  Set(u"LastBoot", kFastBootRecordGuid, {});
  PutGlobal(u"BootOrder", {1, 0});
  PutGlobal(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"stick", stickPath));
  SignalReadyToBoot();
  EXPECT_FALSE(HasLastBoot()) << "no recorder was registered";
}

// Everything needed for a launch is present, including an active option that matches the target,
// so an empty start list can only come from the BootFlow value.
TEST_F(FastPathTest, AnyOtherBootFlowEndsThePathAtItsFirstEntry) {
  // With a valid record the path would go on to the launch; only its first entry stops these
  // values, before the recorder is armed.
  PutGlobal(u"BootOrder", {1, 0});
  PutGlobal(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"disk", ShortForm(1, kEspSignature, kLoader)));
  TargetLoader();
  Install();
  for (uint32_t flow : {1u, kBootFlowFastBootMenu}) {
    SCOPED_TRACE(flow);
    // The component is installed once for both values, so the module state is cleared before each
    // pass. The LastBoot record is not put back, and the second pass runs without it.
    ResetFastBootState();
    platform.Variables().Put(u"BootFlow", kBootFlowVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Le32(flow));
    EXPECT_EQ(TryFastBoot(), EFI_UNSUPPORTED);
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(component->Calls().empty());
    EXPECT_EQ(component->Installed().InProgress, 0);
  }
  // The fallback took the record; a recorder would seed a new one at ready to boot.
  platform.Variables().Erase(u"BootFlow", kBootFlowVariableGuid);
  // BootFlow has been erased by now, so it cannot be what keeps a recorder silent. The record must
  // be gone too, or the check after the signal would prove nothing.
  ASSERT_FALSE(HasLastBoot());
  SignalReadyToBoot();
  EXPECT_FALSE(HasLastBoot()) << "no recorder was registered";
}

// The whole path in one run: the order check passes, the target starts under its option number, it
// returns, and the fallback clears up.
TEST_F(FastPathTest, DirectLaunchStartsTheTargetWithItsLoadOptions) {
  const Bytes data = {1, 2, 3, 4, 5};
  TargetLoader(data);
  PutGlobal(u"BootOrder", {1, 0});
  PutGlobal(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"disk", ShortForm(1, kEspSignature, kLoader)));
  // The check passes by number alone: BootOrder begins with 0x0001 and BootOptionNumber is 1.
  config.Record.VerifyBootOrder = 1;
  // One recorded failure does not keep the path from launching, as the started image below shows.
  platform.Variables().Put(u"LastBootFailed", kFastBootRecordGuid, 7, Le32(1));
  Install();
  UINT8 launchedWhileRunning = 0;
  // The handler runs in place of the loader. IsLaunched has to be read from inside it, because the
  // fallback clears the flag before TryFastBoot returns.
  registry.Register("os-loader", [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    launchedWhileRunning = IsLaunched();
    loadopt_test::StartedImage s;
    s.Name = "os-loader";
    // Only the low byte of the 16-bit number is read, which is enough for option 1.
    if (const sim::Variable* v = Global(u"BootCurrent")) s.BootCurrent = static_cast<uint16_t>(v->data[0]);
    started.push_back(s);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(TryFastBoot(), EFI_ABORTED) << "the path always ends in the fallback";
  // An ASSERT, since the next check indexes the first started image.
  ASSERT_EQ(StartedNames(), std::vector<std::string>{"os-loader"});
  EXPECT_EQ(started[0].BootCurrent, 1);
  EXPECT_EQ(launchedWhileRunning, 1);
  EXPECT_EQ(IsLaunched(), 0) << "the fallback clears the flag";
  EXPECT_EQ(PostCodes(), 1u);
  // ImageLoaded comes last and belongs to the direct launch; the same launch reached with
  // DirectLaunch at 0 does not report it.
  EXPECT_EQ(CallNames(), (std::vector<std::string>{"ShouldAbandon", "BeforeLaunch", "ImageLoaded"}));
  EXPECT_EQ(platform.StatusCodes().CountValue(kProgressFastBootLoad), 1u);
  EXPECT_EQ(platform.StatusCodes().CountValue(kProgressReadyToBoot), 1u);
  // The target returned: the records are invalidated.
  EXPECT_FALSE(HasLastBoot());
  EXPECT_EQ(component->Installed().InProgress, 0);
}

// Calls Launch on its own, without the gate or the fallback. Its status is therefore the plain
// EFI_SUCCESS of the launch and not the EFI_ABORTED with which TryFastBoot ends.
TEST_F(FastPathTest, LaunchHandsTheOptionalDataToTheImage) {
  const Bytes data = {9, 8, 7};
  TargetLoader(data);
  Install();
  // Launch works on gFastBoot.Policy. TryFastBoot normally fills it in, so a test that calls a
  // later stage directly has to do so itself.
  gFastBoot.Policy = LocateFastBootPolicy();
  EXPECT_EQ(Launch(), EFI_SUCCESS);
  ASSERT_EQ(StartedNames(), std::vector<std::string>{"os-loader"});
  EXPECT_EQ(started[0].LoadOptions, data);
}

// A console output that records the two calls the launch makes.
struct RecordingConOut {
  // Static because the protocol's functions are plain function pointers with no object of this
  // type behind them. The list lasts beyond one test, so a user clears it first.
  static inline std::vector<std::string> calls;
  static EFI_STATUS EFIAPI Clear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
    calls.push_back("ClearScreen");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN visible) {
    calls.push_back(visible ? "EnableCursor(TRUE)" : "EnableCursor(FALSE)");
    return EFI_SUCCESS;
  }
};

// Launch hides the cursor for a target that draws its own screen, and registers for the shell
// protocol. If a shell is started after all, the notification brings back a usable text console.
TEST_F(FastPathTest, LaunchHidesTheCursorUntilAShellArrives) {
  RecordingConOut::calls.clear();
  // All other slots stay null, so a launch that used a further console function would call through
  // a null pointer here.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL out = {};
  out.ClearScreen = RecordingConOut::Clear;
  out.EnableCursor = RecordingConOut::Cursor;
  platform.SetConsoleOut(nullptr, &out);
  TargetLoader();
  Install();
  gFastBoot.Policy = LocateFastBootPolicy();
  EXPECT_EQ(Launch(), EFI_SUCCESS);
  EXPECT_EQ(RecordingConOut::calls, std::vector<std::string>{"EnableCursor(FALSE)"});
  static const EFI_GUID shell = {0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};
  static int shellInterface = 0;
  // Two installations on purpose. The first fires the notification; the second must add no calls,
  // which shows that the notification closed itself.
  for (int i = 0; i < 2; ++i) {
    sim::ModelScope model(platform);
    // A null handle makes the boot service create a new one, so each round adds a separate shell
    // interface and not a duplicate on the same handle.
    EFI_HANDLE handle = nullptr;
    platform.BootServices()->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&shell), EFI_NATIVE_INTERFACE,
                                                      &shellInterface);
  }
  // The first shell clears the screen and shows the cursor; the notification is gone after it.
  EXPECT_EQ(RecordingConOut::calls,
            (std::vector<std::string>{"EnableCursor(FALSE)", "ClearScreen", "EnableCursor(TRUE)"}));
  // `out` is a local variable, so the platform must drop its pointer before the function ends.
  platform.SetConsoleOut(nullptr, nullptr);
}

// BeforeLaunch is still called, but ShouldAbandon is not, and the target stays unstarted. The path
// still ends with EFI_ABORTED and the fallback, as it does after a real launch.
TEST_F(FastPathTest, ModeOtherThanOneLaunchesNothing) {
  config.Record.Mode = 0;
  TargetLoader();
  Install();
  EXPECT_EQ(TryFastBoot(), EFI_ABORTED);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(CallNames(), std::vector<std::string>{"BeforeLaunch"});
  EXPECT_FALSE(HasLastBoot());
}

// EFI_SUCCESS from ShouldAbandon means yes, abandon. The path then ends before BeforeLaunch with
// EFI_NOT_FOUND, but late enough for the fallback to run and erase LastBoot.
TEST_F(FastPathTest, AbandonByTheServicesEndsThePathBeforeTheLaunch) {
  config.ShouldAbandonStatus = EFI_SUCCESS;
  TargetLoader();
  Install();
  EXPECT_EQ(TryFastBoot(), EFI_NOT_FOUND);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(CallNames(), std::vector<std::string>{"ShouldAbandon"});
  EXPECT_FALSE(HasLastBoot());
}

TEST_F(FastPathTest, TargetVerifiedAgainstBootOrder) {
  // The short form of the target: the partition's own hard-drive node and the file.
  const Bytes partition = PartitionPath(1);
  // The path must hold more than its 4-byte end node. Otherwise the loop finds no node, and the
  // copy would start and stop at the same place.
  ASSERT_GT(partition.size(), 4u);
  size_t last = 0;
  // Steps from node to node by the 16-bit little-endian length in bytes 2 and 3 of each, and stops
  // at the end node. With nodes of 12, 6 and 42 bytes and the end node, 64 in all, it visits 0, 12
  // and 18; at 60 the condition 60 + 4 < 64 fails, so `last` is 18.
  for (size_t at = 0; at + 4 < partition.size(); at += partition[at + 2] | (partition[at + 3] << 8)) last = at;
  // Takes the last node alone, without the 4-byte end node. In the example above these are bytes
  // 18 to 59, the 42 bytes of the hard-drive node.
  Bytes shortForm(partition.begin() + last, partition.end() - 4);
  Append(shortForm, FileNode(kLoader));
  Append(shortForm, End());
  // A matching number is enough on its own: the first row passes although Boot0001 points at the
  // stick. In the second, the order 0x0005, 0x0006 skips inactive 5, option 6 matches the target
  // by its short form, and the record is renumbered to 6. A matching path on an inactive option
  // does not count, and a one-byte order holds no complete number. In each refused row
  // BootOptionNumber stays 1.
  struct Case {
    const char* name;
    Bytes order;
    std::vector<std::pair<std::u16string, Bytes>> options;
    EFI_STATUS expected;
    uint16_t number;  // BootOptionNumber afterwards
  } cases[] = {
      {"same number", {1, 0}, {{u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"a", stickPath)}}, EFI_SUCCESS, 1},
      {"renumbered, same path",
       {5, 0, 6, 0},
       {{u"Boot0005", LoadOption(0, u"off", stickPath)}, {u"Boot0006", LoadOption(LOAD_OPTION_ACTIVE, u"d", shortForm)}},
       EFI_SUCCESS,
       6},
      {"another device first", {2, 0}, {{u"Boot0002", LoadOption(LOAD_OPTION_ACTIVE, u"s", stickPath)}}, EFI_UNSUPPORTED, 1},
      {"nothing active", {2, 0}, {{u"Boot0002", LoadOption(0, u"s", shortForm)}}, EFI_UNSUPPORTED, 1},
      {"empty order", {1}, {}, EFI_UNSUPPORTED, 1},
      {"option missing", {3, 0}, {}, EFI_NOT_FOUND, 1},
  };
  TargetLoader();
  Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one variable store. An option left by an earlier row could otherwise satisfy
    // the row that expects its option to be absent.
    for (const char16_t* name : {u"BootOrder", u"Boot0001", u"Boot0002", u"Boot0003", u"Boot0005", u"Boot0006"})
      platform.Variables().Erase(name, EFI_GLOBAL_VARIABLE);
    // The renumbering row writes 6 into the installed record, so the number is put back before
    // each row.
    component->Installed().BootOptionNumber = 1;
    gFastBoot.Policy = LocateFastBootPolicy();
    PutGlobal(u"BootOrder", c.order);
    for (const auto& [name, bytes] : c.options) PutGlobal(name, bytes);
    EXPECT_EQ(VerifyTargetInBootOrder(), c.expected);
    EXPECT_EQ(component->Installed().BootOptionNumber, c.number);
  }
  platform.Variables().Erase(u"BootOrder", EFI_GLOBAL_VARIABLE);
  // An absent BootOrder gives EFI_NOT_FOUND, while one too short to hold a number gives
  // EFI_UNSUPPORTED.
  EXPECT_EQ(VerifyTargetInBootOrder(), EFI_NOT_FOUND) << "no BootOrder";
}

// With DirectLaunch at 0 the boot menu component is started in place of the target. BootFlow
// carries the message to it: set for the duration of the call, then back at 0.
TEST_F(FastPathTest, HandOverRunsTheBootMenuWithBootFlowSevenAndInstallsFastBootLaunch) {
  config.Record.DirectLaunch = 0;
  TargetLoader();
  Install();
  // The menu gives control back without starting anything, so the path runs on into its fallback
  // and returns EFI_ABORTED.
  auto menu = std::make_shared<sim::boot_menu::BootMenuComponent>(sim::boot_menu::BootMenuBehaviour::ReturnAtOnce);
  menu->Install(platform);
  EXPECT_EQ(TryFastBoot(), EFI_ABORTED);
  ASSERT_EQ(menu->Calls().size(), 1u);
  ASSERT_TRUE(menu->Calls()[0].BootFlow.has_value());
  EXPECT_EQ(*menu->Calls()[0].BootFlow, Le32(kBootFlowFastBootMenu));
  // Read after the return: the variable is reset to 0 and not erased, and it is visible to boot
  // services only, so the operating system does not see it.
  const sim::Variable* flow = platform.Variables().Find(u"BootFlow", kBootFlowVariableGuid);
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->data, Le32(0));
  EXPECT_EQ(flow->attributes, static_cast<uint32_t>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  // The boot menu component gets the launch routine and can start the target later.
  VOID* interface = nullptr;
  {
    sim::ModelScope model(platform);
    ASSERT_EQ(platform.BootServices()->LocateProtocol(const_cast<EFI_GUID*>(&kFastBootLaunchProtocolGuid), nullptr,
                                                      &interface),
              EFI_SUCCESS);
  }
  auto* launch = static_cast<FastBootLaunchProtocol*>(interface);
  // The published function is Launch itself, not a copy or a wrapper, so a later call through the
  // protocol uses the same gFastBoot state.
  EXPECT_EQ(launch->Launch, &Launch);
  EXPECT_EQ(launch->IsLaunched(), 0);
  EXPECT_TRUE(started.empty()) << "the menu returned at once and Launch was not called";
  // `menu` is local to this test, so it is taken off the platform before it goes out of scope.
  menu->Uninstall(platform);
}

// When no boot menu component can be found, the path does not give up but starts the target
// itself. The service calls differ from a direct launch only at the end, where ImageLoaded is not
// reported.
TEST_F(FastPathTest, HandOverWithoutBootMenuGoesOnToTheLaunch) {
  config.Record.DirectLaunch = 0;
  TargetLoader();
  Install();
  EXPECT_EQ(TryFastBoot(), EFI_ABORTED);
  EXPECT_EQ(StartedNames(), std::vector<std::string>{"os-loader"});
  EXPECT_EQ(CallNames(), (std::vector<std::string>{"ShouldAbandon", "BeforeLaunch"})) << "no ImageLoaded call";
}

// ---- Gate checks ---------------------------------------------------------------------------------
class GateTest : public FastPathTest {
 protected:
  void WithBootMode(EFI_BOOT_MODE mode) {
    platform.Hobs().SetBootMode(mode);
    // The boot mode comes from the HOB list, and the utility layer is initialised again so that it
    // takes up the changed list. The capsule tests do the same after adding a capsule.
    UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable());
  }
  // One installed record per test; later calls copy the configured fields into it.
  void Policy() {
    // Installs only on the first call. Later calls copy just the three fields below, so a change
    // to another field of `config` after the first call has no effect on the live record.
    if (!component) Install();
    auto& r = component->Installed();
    r.IgnoreS4Rule = config.Record.IgnoreS4Rule;
    r.LastBootValid = config.Record.LastBootValid;
    r.S4FastBoot = config.Record.S4FastBoot;
    gFastBoot.Policy = LocateFastBootPolicy();
  }
};

// For a plain boot BootNext decides. On an S4 resume the policy fields decide: S4FastBoot lets the
// path go on even with BootNext set, and IgnoreS4Rule lifts the refusal that S4 otherwise brings.
TEST_F(GateTest, BootNextAndBootMode) {
  struct Case {
    const char* name;
    EFI_BOOT_MODE mode;
    uint8_t ignoreS4, lastBootValid;
    uint32_t s4FastBoot;
    bool bootNext, expected;
  } cases[] = {
      {"plain", BOOT_WITH_FULL_CONFIGURATION, 0, 1, 0, false, true},
      {"BootNext", BOOT_WITH_FULL_CONFIGURATION, 0, 1, 0, true, false},
      {"S4 allowed despite BootNext", BOOT_ON_S4_RESUME, 0, 1, 1, true, true},
      {"S4 refused", BOOT_ON_S4_RESUME, 0, 1, 0, false, false},
      {"S4 rule ignored", BOOT_ON_S4_RESUME, 1, 1, 0, false, true},
      {"S4 without a valid record", BOOT_ON_S4_RESUME, 0, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithBootMode(c.mode);
    config.Record.IgnoreS4Rule = c.ignoreS4;
    config.Record.LastBootValid = c.lastBootValid;
    config.Record.S4FastBoot = c.s4FastBoot;
    Policy();
    // Rows without BootNext erase the variable, so the value from the row before does not carry
    // over.
    Set(u"BootNext", EFI_GLOBAL_VARIABLE, c.bootNext ? Bytes{1, 0} : Bytes{});
    EXPECT_EQ(BootNextAndModeCheck(gFastBoot.Setup), c.expected);
  }
}

// The check itself still passes in this boot mode. Its effect is on the records: LastBoot is
// erased, so a boot that updates the flash does not repeat what was recorded before.
TEST_F(GateTest, FlashUpdateInvalidatesTheRecordsFirst) {
  WithBootMode(BOOT_ON_FLASH_UPDATE);
  Policy();
  EXPECT_TRUE(BootNextAndModeCheck(gFastBoot.Setup));
  EXPECT_FALSE(HasLastBoot());
}

TEST_F(GateTest, CapsulesAndOsIndications) {
  Policy();
  EXPECT_TRUE(CapsuleAndOsIndicationsCheck(gFastBoot.Setup));
  PutGlobal(u"OsIndications", {2, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(CapsuleAndOsIndicationsCheck(gFastBoot.Setup));
  // The firmware's user interface is asked for: only a full boot reaches it.
  PutGlobal(u"OsIndications", {1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(CapsuleAndOsIndicationsCheck(gFastBoot.Setup));
  PutGlobal(u"OsIndications", {4, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(CapsuleAndOsIndicationsCheck(gFastBoot.Setup));
  Set(u"OsIndications", EFI_GLOBAL_VARIABLE, {});
  static uint64_t capsule[4] = {};
  platform.Hobs().AddCapsule(reinterpret_cast<uint64_t>(capsule), sizeof(capsule));
  UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable());
  EXPECT_FALSE(CapsuleAndOsIndicationsCheck(gFastBoot.Setup));
  EXPECT_TRUE(NoUpdateCapsulePending(gFastBoot.Setup)) << "not an update capsule";
}

TEST_F(GateTest, UpdateCapsuleIsPending) {
  // An FMP capsule's header begins with its GUID.
  static const EFI_GUID fmp = {0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}};
  static uint64_t capsule[4] = {};
  // Writes the 16 bytes at the start of the header, where the capsule's GUID stands. The other
  // fields stay zero, so the GUID alone makes the check refuse.
  std::memcpy(capsule, &fmp, sizeof(fmp));
  platform.Hobs().AddCapsule(reinterpret_cast<uint64_t>(capsule), sizeof(capsule));
  UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable());
  EXPECT_FALSE(NoUpdateCapsulePending(gFastBoot.Setup));
}

// The assigned order refuses by being present, whatever its size here. The two password variables
// refuse only when they exist and their first byte is 0.
TEST_F(GateTest, AssignedOrderAndPasswords) {
  EXPECT_TRUE(AssignedOrderCheck(gFastBoot.Setup));
  PutRuvo(u"RuvoAssignedBootOrder", Le32(0xFFFFFF8A));
  EXPECT_FALSE(AssignedOrderCheck(gFastBoot.Setup));
  PutRuvo(u"RuvoAssignedBootOrder", Bytes(8, 0xFF));
  EXPECT_FALSE(AssignedOrderCheck(gFastBoot.Setup)) << "an oversized request still refuses";

  // Only the first byte is judged, so extra data does not change the answer: {0, 7} refuses like
  // {0}, and {2, 0} passes like {1}. An absent variable passes.
  struct Case {
    Bytes value;  // empty: absent
    bool expected;
  } cases[] = {{{}, true}, {{0}, false}, {{1}, true}, {{0, 7}, false}, {{2, 0}, true}};
  for (const Case& c : cases) {
    // Both variables get the same bytes, because the two checks are expected to follow the same
    // rule, each on its own variable.
    Set(u"RuvoHddPasswordExist", kRuvoVariableGuid, c.value);
    Set(u"RuvoOpalPasswordExist", kRuvoVariableGuid, c.value);
    EXPECT_EQ(DiskPasswordCheck(gFastBoot.Setup), c.expected) << c.value.size();
    EXPECT_EQ(OpalPasswordCheck(gFastBoot.Setup), c.expected) << c.value.size();
  }
}

// The two fields of the variable both refuse when nonzero, but only one of them also sets
// BlockedBySetupData in the installed record. Policy comes first because that record has to be
// installed and located.
TEST_F(GateTest, SetupData) {
  Policy();
  EXPECT_TRUE(SetupDataCheck(gFastBoot.Setup)) << "absent";
  Bytes data(kTavrinSetupSize, 0);
  platform.Variables().Put(u"TavrinSetup", kTavrinSetupGuid, 7, data);
  EXPECT_TRUE(SetupDataCheck(gFastBoot.Setup));
  // Sets the second byte of the field and leaves the first at 0, so a check that read only one
  // byte would miss it.
  data[kTavrinSecondField + 1] = 1;
  platform.Variables().Put(u"TavrinSetup", kTavrinSetupGuid, 7, data);
  EXPECT_FALSE(SetupDataCheck(gFastBoot.Setup));
  EXPECT_EQ(component->Installed().BlockedBySetupData, 0);
  // The byte set in the second field is still there, so both conditions hold now.
  // BlockedBySetupData must be set all the same, and must not be skipped because the other field
  // already refuses.
  data[1] = 1;
  platform.Variables().Put(u"TavrinSetup", kTavrinSetupGuid, 7, data);
  EXPECT_FALSE(SetupDataCheck(gFastBoot.Setup));
  EXPECT_EQ(component->Installed().BlockedBySetupData, 1);
}

// ---- Console mode 2 --------------------------------------------------------------------------------
// A USB stack whose device-table function is the only slot used, and a console-state record.
struct UsbStackModel {
  static inline std::vector<uint8_t> table;  // 16 bytes per entry
  // One element for each set call, held as a copy, because the caller may free its buffer
  // afterwards.
  static inline std::vector<std::vector<uint8_t>> installed;
  static EFI_STATUS EFIAPI DeviceTable(VOID* t, UINT8* count, BOOLEAN get) {
    if (get) {
      if (t == nullptr) {
        *count = static_cast<UINT8>(table.size() / kUsbDeviceTableEntrySize);
      } else {
        // memcpy must not be given a null pointer even for zero bytes, and the data pointer of an
        // empty vector may be null.
        if (!table.empty()) std::memcpy(t, table.data(), table.size());
      }
      return EFI_SUCCESS;
    }
    // The count is in entries of 16 bytes, so a count of 2 copies 32 bytes.
    installed.emplace_back(static_cast<uint8_t*>(t), static_cast<uint8_t*>(t) + *count * kUsbDeviceTableEntrySize);
    return EFI_SUCCESS;
  }
  uint8_t interface[0x70] = {};
  UsbStackModel() {
    auto fn = &DeviceTable;
    // The interface is a raw byte array with the function at a fixed offset. The pointer is copied
    // in bytewise, as the array has no type or guaranteed alignment for it.
    std::memcpy(interface + kUsbStackDeviceTableOffset, &fn, sizeof(fn));
  }
};

// The swap and its undoing in one test: what FastBootConnectConsoles saves in gFastBoot is exactly
// what the fallback steps hand back.
TEST_F(FastPathTest, ConsoleModeTwoSwapsTheUsbTableAndTheFallbackRestoresIt) {
  UsbStackModel::table.clear();
  UsbStackModel::installed.clear();
  UsbStackModel stack;
  uint8_t consoleState[0x40] = {};
  // A recognisable nonzero value. It must be saved, read as 0 during the fast path and appear
  // again after the fallback.
  consoleState[kConsoleStateByteOffset] = 0x5C;
  // 32 bytes are two entries of 16, in line with the count of 2 set below.
  uint8_t policyTable[32] = {0xAA};
  config.Record.ConsoleMode = 2;
  config.Record.UsbDeviceTable = policyTable;
  config.Record.UsbDeviceTableCount = 2;
  Install();
  {
    sim::ModelScope model(platform);
    EFI_HANDLE h1 = nullptr, h2 = nullptr;
    platform.BootServices()->InstallProtocolInterface(&h1, const_cast<EFI_GUID*>(&kUsbStackProtocolGuid),
                                                      EFI_NATIVE_INTERFACE, stack.interface);
    platform.BootServices()->InstallProtocolInterface(&h2, const_cast<EFI_GUID*>(&kConsoleStateProtocolGuid),
                                                      EFI_NATIVE_INTERFACE, consoleState);
  }
  gFastBoot.Policy = LocateFastBootPolicy();
  FastBootConnectConsoles();
  EXPECT_EQ(consoleState[kConsoleStateByteOffset], 0);
  EXPECT_EQ(gFastBoot.SavedConsoleState, 0x5C);
  EXPECT_TRUE(gFastBoot.UsbTableSwapped);
  ASSERT_NE(gFastBoot.SavedUsbTable, nullptr);
  // The saved copy has a zeroed entry after the stack's own ones, so a table of 0 entries is saved
  // with a count of 0 + 1.
  EXPECT_EQ(gFastBoot.SavedUsbCount, 1) << "an empty table is saved as one zeroed entry";
  for (size_t i = 0; i < kUsbDeviceTableEntrySize; ++i) EXPECT_EQ(gFastBoot.SavedUsbTable[i], 0);
  ASSERT_EQ(UsbStackModel::installed.size(), 1u);
  EXPECT_EQ(UsbStackModel::installed[0], Bytes(policyTable, policyTable + 32));

  // The steps are held in an array that ends with a null pointer and are run in its order, without
  // the rest of TryFastBoot.
  for (const FastBootFallbackStep* step = FastBootFallback; *step != nullptr; ++step) (*step)();
  EXPECT_EQ(consoleState[kConsoleStateByteOffset], 0x5C);
  ASSERT_EQ(UsbStackModel::installed.size(), 2u);
  // The second set call hands back the saved table, here the single zeroed entry of 16 bytes.
  EXPECT_EQ(UsbStackModel::installed[1], Bytes(kUsbDeviceTableEntrySize, 0));
  EXPECT_FALSE(gFastBoot.UsbTableSwapped);
  EXPECT_EQ(gFastBoot.SavedUsbTable, nullptr);
}

// In mode 0 the path connects nothing itself. It reports the two console status codes and installs
// the ready markers, and the trace proves that the driver made no ConnectController call at any
// depth.
TEST_F(FastPathTest, ConsoleModeZeroOnlyReportsAndMarks) {
  config.Record.ConsoleMode = 0;
  Install();
  gFastBoot.Policy = LocateFastBootPolicy();
  // The console drivers have published their devices.
  PutGlobal(u"ConOutDev", Path({PciRoot(0), Pci(2, 0)}));
  PutGlobal(u"ConInDev", Path({PciRoot(0), Pci(0x14, 0)}));
  // A marker is a protocol on the core image handle. Its interface is of no interest, so a
  // successful lookup is the whole answer.
  auto marked = [&](const EFI_GUID& marker) {
    sim::ModelScope model(platform);
    VOID* unused = nullptr;
    return platform.BootServices()->HandleProtocol(platform.CoreImageHandle(), const_cast<EFI_GUID*>(&marker),
                                                   &unused) == EFI_SUCCESS;
  };
  // Checked beforehand, so that a marker seen later must come from FastBootConnectConsoles.
  ASSERT_FALSE(marked(ConsoleOutReadyMarker));
  ASSERT_FALSE(marked(ConsoleInReadyMarker));
  // Drops the entries made during the preparation; the loop at the end must judge only the one
  // call below.
  platform.Trace().Clear();
  FastBootConnectConsoles();
  EXPECT_EQ(platform.StatusCodes().CountValue(kProgressConsoleOut), 1u);
  EXPECT_EQ(platform.StatusCodes().CountValue(kProgressConsoleIn), 1u);
  EXPECT_TRUE(marked(ConsoleOutReadyMarker));
  EXPECT_TRUE(marked(ConsoleInReadyMarker));
  for (const auto& e : platform.Trace().Entries())
    EXPECT_FALSE(e.caller == sim::Caller::Driver && e.service == "ConnectController") << e.ToString();
}

// Both ports offer the Super I/O protocol, so only the ACPI id in the device path tells them
// apart. The keyboard port must cause no connection, the serial port at least one.
TEST_F(FastPathTest, SerialConsolesAreConnectedThroughTheSuperIoPortOfTheirKind) {
  config.Record.ConsoleMode = 0;
  config.Record.ConnectSerial = 1;
  Install();
  gFastBoot.Policy = LocateFastBootPolicy();
  // Only its address is used, as a non-null interface for the Super I/O protocol.
  static int sio = 0;
  auto addSio = [&](uint32_t hid) {
    Bytes acpi;
    Put32(acpi, hid);
    Put32(acpi, 0);
    // The installed device path points into these buffers, so they must outlive the lambda. When
    // the outer vector grows it moves its elements, and their heap data keeps its address.
    static std::vector<Bytes> paths;
    // Node type 2, subtype 1 is an ACPI node: the 32-bit hardware id followed by a unique id of 0.
    // The id has PNP in its low half and the device number in the high half, so 0x050141D0 is
    // PNP0501 and 0x030341D0 is PNP0303.
    paths.push_back(Path({PciRoot(0), Pci(0x1F, 0), Node(2, 1, acpi)}));
    sim::ModelScope model(platform);
    EFI_HANDLE handle = nullptr;
    platform.BootServices()->InstallMultipleProtocolInterfaces(
        &handle, const_cast<EFI_GUID*>(&EFI_SIO_PROTOCOL_GUID), &sio, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID),
        paths.back().data(), nullptr);
  };
  // Counts only calls made by the driver at the outermost level. Nested calls, made while another
  // service is running, have a depth above 0.
  auto connects = [&] {
    size_t n = 0;
    for (const auto& e : platform.Trace().Entries())
      if (e.caller == sim::Caller::Driver && e.depth == 0 && e.service == "ConnectController") ++n;
    return n;
  };
  addSio(0x030341D0);  // a PS/2 keyboard port: left alone
  platform.Trace().Clear();
  FastBootConnectConsoles();
  EXPECT_EQ(connects(), 0u);
  addSio(0x050141D0);  // a serial port
  platform.Trace().Clear();
  FastBootConnectConsoles();
  // The number of connect calls is not fixed, so one or more is enough. The keyboard port is still
  // installed, but it caused none in the first run.
  EXPECT_GE(connects(), 1u);
}

// ---- The path's connections over a small device tree -----------------------------------------------
// Controllers of the bus driver fixture, each producing one child when the driver starts on it:
// a RAID, a SATA and a USB host controller, a display controller, an ISA bridge (its children
// are the PS/2 keyboard and mouse nodes) and a device of the vendor bus.
constexpr EFI_GUID kVendorBusDevice = {0x61984EAE, 0x5D17, 0x458B, {0x92, 0x92, 0x7C, 0x7D, 0x0C, 0xBD, 0x09, 0x03}};
// These bytes open the payload of the vendor device's path node, where a vendor node carries its
// GUID. The fixture adds 24 zero bytes, which makes a payload of 40.
const uint8_t kVendorBusNode[16] = {0x7D, 0xB4, 0xB8, 0xB1, 0x3C, 0xA4, 0x13, 0x4F,
                                    0xBA, 0xA5, 0x22, 0x23, 0x40, 0xE5, 0x1E, 0x30};

// A string protocol in front of the model's (installed first, so the driver finds it) that
// records the package list every question names.
struct RecordingHiiStrings {
  // Null until WithStringPackage sets it. Both functions forward through it without a check, so no
  // string may be asked for before then.
  static inline EFI_HII_STRING_PROTOCOL* inner = nullptr;
  static inline std::vector<EFI_HII_HANDLE> asked;
  static EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL*, const CHAR8* language, EFI_HII_HANDLE list,
                                     EFI_STRING_ID id, EFI_STRING string, UINTN* size, EFI_FONT_INFO** font) {
    // Recorded before the question is passed on, so lookups that fail are in the list as well.
    asked.push_back(list);
    // The model must get its own protocol pointer, not this recorder's, because the first argument
    // is how a protocol function finds its instance.
    return inner->GetString(inner, language, list, id, string, size, font);
  }
  static EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE list, CHAR8* languages,
                                        UINTN* size) {
    asked.push_back(list);
    return inner->GetLanguages(inner, list, languages, size);
  }
  // The three null slots are the functions for new strings, changed strings and secondary
  // languages. Code that called one of them through this protocol would fail at a null pointer.
  EFI_HII_STRING_PROTOCOL protocol = {nullptr, GetString, nullptr, GetLanguages, nullptr};
};

class FastPathDevicesTest : public FastPathTest {
 protected:
  FastPathDevicesTest() {
    // The last two numbers are the PCI base class and subclass: 01/04 is RAID, 01/06 SATA, 0C/03
    // USB, 03/00 display and 06/01 an ISA bridge. The first is the device number, which keeps each
    // path unique.
    raid = Controller(0x0E, 0x01, 0x04, {Vendor(1)});
    sata = Controller(0x0F, 0x01, 0x06, {Vendor(1)});
    usb = Controller(0x0D, 0x0C, 0x03, {Vendor(1)});
    display = Controller(0x02, 0x03, 0x00, {Vendor(1)});
    isa = Controller(0x1F, 0x06, 0x01, {Acpi(0x030341D0), Acpi(0x0F0341D0)});
    Bytes node(kVendorBusNode, kVendorBusNode + 16);
    node.resize(16 + 24, 0);
    const Bytes path = Path({Node(1, 4, node)});
    vendor = tree.AddController(path);
    tree.AddChild(vendor, Vendor(1));
    // This controller is not made by Controller(), so it is entered by hand. DisconnectAll walks
    // this map and would otherwise leave it connected.
    pathOf[vendor] = path;
    sim::ModelScope model(platform);
    // The protocol goes on the existing handle with a null interface; its presence alone marks the
    // device as one of the vendor bus.
    platform.BootServices()->InstallProtocolInterface(&vendor, const_cast<EFI_GUID*>(&kVendorBusDevice),
                                                      EFI_NATIVE_INTERFACE, nullptr);
  }
  // The pointer is static and leads into `hii`, which is destroyed with the fixture. It is cleared
  // first, so that no later test can use it.
  ~FastPathDevicesTest() override { RecordingHiiStrings::inner = nullptr; }

  static Bytes Vendor(uint8_t tag) { return Node(1, 4, Bytes(16, tag)); }
  static Bytes Acpi(uint32_t hid) {
    Bytes payload;
    Put32(payload, hid);
    Put32(payload, 0);
    return Node(2, 1, payload);
  }
  EFI_HANDLE Controller(uint8_t dev, uint8_t base, uint8_t sub, std::vector<Bytes> children) {
    const Bytes path = Path({PciRoot(0), Pci(dev, 0)});
    EFI_HANDLE h = tree.AddController(path);
    tree.AddPciIo(h, base, sub);
    for (const Bytes& child : children) tree.AddChild(h, child);
    pathOf[h] = path;
    return h;
  }
  // The controller's first child exists: the driver is started on it.
  bool Produced(EFI_HANDLE controller) {
    // `at` throws for a handle that is not in the map, so a mistyped controller fails the test and
    // is not reported as having no child.
    const Bytes& path = pathOf.at(controller);
    const Bytes child = controller == isa ? Acpi(0x030341D0) : Vendor(1);
    // Looks at the present state of the tree: the child goes away again when the controller is
    // disconnected, so this turns false after a disconnect.
    return tree.Find(bm_test::Append(path, child)) != nullptr;
  }
  // The driver was started on the controller since the last ClearStarts.
  bool Started(EFI_HANDLE controller) {
    // Reads a log and not the present state: a start stays recorded after a disconnect, until
    // ClearStarts. The tests use it where the question is whether a connection was attempted at
    // all.
    for (const auto& s : tree.Starts())
      if (s.Controller == controller) return true;
    return false;
  }
  void DisconnectAll() {
    sim::ModelScope model(platform);
    // Null for both driver and child means every driver and all children of the controller.
    for (const auto& [h, path] : pathOf) platform.BootServices()->DisconnectController(h, nullptr, nullptr);
    // Comes last, so that the next case begins with an empty log as well as with disconnected
    // controllers.
    tree.ClearStarts();
  }
  void RunFallback() {
    for (const FastBootFallbackStep* step = FastBootFallback; *step != nullptr; ++step) (*step)();
  }
  // The driver's string package list on its image handle, and the HII database.
  void WithStringPackage() {
    // Kept in a member because the protocol on the image handle points at these bytes and does not
    // own them.
    packageList = sim::BuildPackageList(kFastBootSetupGuid, {sim::BuildStringPackage("en-US", {u"Hard Drive"})});
    {
      sim::ModelScope model(platform);
      EFI_HANDLE front = nullptr;
      platform.BootServices()->InstallProtocolInterface(&front, const_cast<EFI_GUID*>(&EFI_HII_STRING_PROTOCOL_GUID),
                                                        EFI_NATIVE_INTERFACE, &strings.protocol);
      EFI_HANDLE image = platform.CoreImageHandle();
      platform.BootServices()->InstallProtocolInterface(&image, const_cast<EFI_GUID*>(&EFI_HII_PACKAGE_LIST_PROTOCOL_GUID),
                                                        EFI_NATIVE_INTERFACE, packageList.data());
    }
    // Built after the recorder is installed, so that the model's own string protocol comes second.
    // `inner` can be set only now, as it belongs to this object.
    hii = std::make_unique<sim::HiiDatabase>(platform);
    RecordingHiiStrings::inner = hii->Strings();
    RecordingHiiStrings::asked.clear();
  }

  bm_test::DeviceTree tree{platform};
  std::map<EFI_HANDLE, Bytes> pathOf;
  EFI_HANDLE raid = nullptr, sata = nullptr, usb = nullptr, display = nullptr, isa = nullptr, vendor = nullptr;
  RecordingHiiStrings strings;
  Bytes packageList;
  std::unique_ptr<sim::HiiDatabase> hii;
};

// Runs only FastBootConnectConsoles, once for each row, and checks which controllers were touched.
// Each flag must bring its own kind of device and no other; storage must stay untouched in all
// rows.
TEST_F(FastPathDevicesTest, ConsoleConnectionFollowsThePolicyFlags) {
  platform.Variables().Put(u"SaSetup", kSaSetupVariableGuid, 7, Bytes(kSaSetupVariableSize, 0));
  Install();
  // The first five values are written to the policy, the last four say which kinds of device are
  // to be started. The display controller has two ways in: ConnectDisplays or Mode 1.
  struct Case {
    const char* name;
    uint8_t connectDisplays, mode, consoleMode, connectPs2, connectVendor;
    bool displays, ps2, vendorDevices, usbHosts;
  } cases[] = {
      {"nothing asked", 0, 0, 0, 0, 0, false, false, false, false},
      {"ConnectDisplays", 1, 0, 0, 0, 0, true, false, false, false},
      {"Mode 1 brings the displays", 0, 1, 0, 0, 0, true, false, false, false},
      {"ConnectPs2", 0, 0, 0, 1, 0, false, true, false, false},
      {"ConnectVendorDevices", 0, 0, 0, 0, 1, false, false, true, false},
      {"ConsoleMode 1", 0, 0, 1, 0, 0, false, false, false, true},
      {"ConsoleMode 3", 0, 0, 3, 0, 0, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& r = component->Installed();
    r.ConnectDisplays = c.connectDisplays;
    r.Mode = c.mode;
    r.ConsoleMode = c.consoleMode;
    r.ConnectPs2 = c.connectPs2;
    r.ConnectVendorDevices = c.connectVendor;
    // The rows share one component and one device tree. Module state and connections from the row
    // before are cleared here, or a device that is still connected could hide a missing or surplus
    // start.
    ResetFastBootState();
    gFastBoot.Policy = LocateFastBootPolicy();
    DisconnectAll();
    FastBootConnectConsoles();
    EXPECT_EQ(Started(display), c.displays);
    EXPECT_EQ(Started(isa), c.ps2);
    EXPECT_EQ(Produced(isa), c.ps2) << "the keyboard node";
    EXPECT_EQ(Started(vendor), c.vendorDevices);
    EXPECT_EQ(Started(usb), c.usbHosts);
    EXPECT_EQ(Produced(usb), c.usbHosts);
    EXPECT_FALSE(Started(raid) || Started(sata)) << "no storage here";
  }
}

// Saving needs the stack's entries plus one zeroed entry. 255 + 1 is 256, which wraps to 0 in a
// UINT8, so the swap is left out and the stack keeps its table. No console-state protocol is
// installed here either, and mode 2 has to manage without it.
TEST_F(FastPathDevicesTest, FullUsbTableIsLeftToTheStack) {
  // 255 entries and the trailing zero one do not fit the saved UINT8 count.
  UsbStackModel::table.assign(255 * kUsbDeviceTableEntrySize, 0x11);
  UsbStackModel::installed.clear();
  UsbStackModel stack;
  uint8_t policyTable[32] = {0xAA};
  config.Record.ConsoleMode = 2;
  config.Record.UsbDeviceTable = policyTable;
  config.Record.UsbDeviceTableCount = 2;
  Install();
  {
    sim::ModelScope model(platform);
    EFI_HANDLE h = nullptr;
    platform.BootServices()->InstallProtocolInterface(&h, const_cast<EFI_GUID*>(&kUsbStackProtocolGuid),
                                                      EFI_NATIVE_INTERFACE, stack.interface);
  }
  gFastBoot.Policy = LocateFastBootPolicy();
  FastBootConnectConsoles();
  EXPECT_TRUE(UsbStackModel::installed.empty()) << "the stack keeps its own table";
  // The flag is set even though no table was exchanged. The null SavedUsbTable is what shows that
  // there is nothing to hand back, and the fallback must respect it.
  EXPECT_TRUE(gFastBoot.UsbTableSwapped);
  EXPECT_EQ(gFastBoot.SavedUsbTable, nullptr);
  EXPECT_TRUE(Produced(usb)) << "the USB host controllers are connected anyway";

  RunFallback();
  EXPECT_TRUE(UsbStackModel::installed.empty()) << "nothing is handed back";
  EXPECT_FALSE(gFastBoot.UsbTableSwapped);
  EXPECT_FALSE(Produced(usb));
  // The table is static and would otherwise reach the next test that uses the USB stack model.
  UsbStackModel::table.clear();
}

// Runs the whole path and compares the state while the target runs with the state after the
// fallback. The SATA controller is the counterexample: it was connected by the same storage mode
// but must stay.
TEST_F(FastPathDevicesTest, FallbackRemovesTheStringsAndDisconnectsRaidAndUsb) {
  WithStringPackage();
  config.Record.ConsoleMode = 2;
  config.Record.StorageConnectMode = 1;  // every IDE, SATA and RAID controller
  TargetLoader();
  Install();
  // Sampled inside the image, because the fallback has already undone all three by the time
  // TryFastBoot returns.
  size_t listsWhileRunning = 0;
  bool raidWhileRunning = false, usbWhileRunning = false;
  registry.Register("os-loader", [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    listsWhileRunning = hii->Count();
    raidWhileRunning = Produced(raid);
    usbWhileRunning = Produced(usb);
    loadopt_test::StartedImage s;
    s.Name = "os-loader";
    started.push_back(s);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(TryFastBoot(), EFI_ABORTED);
  ASSERT_EQ(StartedNames(), std::vector<std::string>{"os-loader"});
  EXPECT_EQ(listsWhileRunning, 1u);
  EXPECT_TRUE(raidWhileRunning);
  EXPECT_TRUE(usbWhileRunning);
  // The target returned: what the path set up is undone.
  EXPECT_EQ(hii->Count(), 0u) << "the string package list is removed";
  // The stored handle is cleared along with the list, so nothing can use it again after the
  // database has dropped it.
  EXPECT_EQ(gFastBoot.HiiHandle, nullptr);
  EXPECT_FALSE(Produced(raid));
  EXPECT_FALSE(Produced(usb));
  EXPECT_TRUE(Produced(sata)) << "other storage controllers stay connected";
}

// The name lookup must not hold on to a list handle of its own. It is tried three times: while the
// target runs, after the fallback has removed the list, and after a new registration.
TEST_F(FastPathDevicesTest, NameLookupsForgetTheRemovedStringPackage) {
  WithStringPackage();
  TargetLoader();
  Install();
  EFI_HII_HANDLE registered = nullptr;
  std::u16string nameWhileRunning;
  registry.Register("os-loader", [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    registered = gFastBoot.HiiHandle;
    CHAR16 buffer[32] = {};
    // The size is in bytes and not characters: 32 CHAR16 give 64.
    UINTN size = sizeof(buffer);
    if (GetBootNameString(1, &size, buffer) == EFI_SUCCESS) nameWhileRunning = buffer;
    return EFI_SUCCESS;
  });
  EXPECT_EQ(TryFastBoot(), EFI_ABORTED);
  // Also proves that the handler ran, since it does not add itself to the list of started images.
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(nameWhileRunning, u"Hard Drive");

  // The list is gone: a lookup finds nothing and names the removed handle nowhere (the
  // database may give that handle to another list).
  RecordingHiiStrings::asked.clear();
  CHAR16 buffer[32] = {};
  UINTN size = sizeof(buffer);
  EXPECT_EQ(GetBootNameString(1, &size, buffer), EFI_NOT_FOUND);
  // EFI_NOT_FOUND alone is not enough, because a lookup with the stale handle could fail the same
  // way. The recorded questions show whether the old handle was still used.
  EXPECT_EQ(std::count(RecordingHiiStrings::asked.begin(), RecordingHiiStrings::asked.end(), registered), 0);

  // The normal boot registers the list again; names come from the new one.
  EFI_HII_HANDLE again = nullptr;
  ASSERT_EQ(RegisterBootNameStrings(platform.CoreImageHandle(), &again), EFI_SUCCESS);
  // The size is both input and output, and the failed lookup above may have changed it, so it is
  // set again to the full buffer.
  size = sizeof(buffer);
  EXPECT_EQ(GetBootNameString(1, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"Hard Drive");
}

}  // namespace
