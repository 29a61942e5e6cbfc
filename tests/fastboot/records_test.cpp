// The fast boot records on the storage models: "LastBoot" and "FastBootOption" as the
// ready-to-boot recorder writes them, the record of one load option, and the invalidation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bootmgr/fastboot/fast_boot.h"
#include "bootmgr/fastboot/fast_boot_records.h"
#include "bootmgr/fastboot/fast_connect.h"
#include "sim/services/fast_boot/fast_boot_component.h"
#include "tests/loadoptions/launch_fixture.h"

namespace {

using namespace option_test;
using loadopt_test::kDataSignature;
using loadopt_test::kEspSignature;
using sim::fast_boot::FastBootComponent;
using sim::fast_boot::FastBootConfig;

const std::u16string kLoader = u"\\EFI\\x\\loader.efi";

// The helpers prepare variables on the simulated platform, the test calls one record function, and
// Find reads back what was stored under kFastBootRecordGuid. Boot#### and BootOrder go through
// PutGlobal instead. The functions under test also share the global gFastBoot, so a policy counts
// for a test only after InstallPolicy has put it there.
class RecordsTest : public loadopt_test::LaunchTest {
 protected:
  // gFastBoot and the fast connect state are globals that outlive a fixture, so each test starts
  // by clearing what an earlier one left.
  RecordsTest() {
    ResetFastConnectState();
    ResetFastBootState();
  }
  // This body runs before the component member and the base class are destroyed, so the global
  // state is reset while what it was taken from still exists.
  ~RecordsTest() override { ResetFastBootState(); }

  // Installs a policy and takes it as TryFastBoot would.
  void InstallPolicy(uint8_t lastBootValid, uint16_t number = 0) {
    FastBootConfig c;
    c.Record.Enabled = 1;
    c.Record.LastBootValid = lastBootValid;
    c.Record.BootOptionNumber = number;
    // One installed record per test; later calls change its fields.
    if (!component) {
      // The config matters on the first call only. Later calls reuse the installed component and
      // reach it through Installed(), which is why the fields are set again below.
      component = std::make_shared<FastBootComponent>(c);
      component->Install(platform);
    }
    component->Installed().LastBootValid = lastBootValid;
    component->Installed().BootOptionNumber = number;
    // Locating again on each call matters after ResetFastBootState, as in the loop of the
    // invalidation test.
    gFastBoot.Policy = LocateFastBootPolicy();
  }
  // The default attributes 7 are non-volatile, boot service and runtime access together.
  void Put(const std::u16string& name, const Bytes& data, uint32_t attributes = 7) {
    platform.Variables().Put(name, kFastBootRecordGuid, attributes, data);
  }
  const sim::Variable* Find(const std::u16string& name) { return platform.Variables().Find(name, kFastBootRecordGuid); }
  void BootOrder(std::initializer_list<uint16_t> numbers) {
    Bytes b;
    for (uint16_t n : numbers) Put16(b, n);
    PutGlobal(u"BootOrder", b);
  }
  void Option(uint16_t number, uint32_t attributes, const Bytes& path, const Bytes& data = {}) {
    const char16_t hex[] = u"0123456789ABCDEF";
    std::u16string n = u"Boot";
    // Takes the four hex digits from the highest down, in upper case: number 0x000A gives
    // "Boot000A".
    for (int shift = 12; shift >= 0; shift -= 4) n += hex[(number >> shift) & 0xF];
    PutGlobal(n, LoadOption(attributes, u"option", path, data));
  }
  // The option number is the first two bytes of the record, low byte first: 0x42, 0x00 reads as
  // 0x0042.
  static uint16_t NumberOf(const Bytes& record) { return static_cast<uint16_t>(record[0] | (record[1] << 8)); }
  static uint32_t RewrittenOf(const Bytes& record) {
    uint32_t v;
    // Copied bytewise because the field's offset in the byte vector need not be aligned for a
    // uint32_t.
    std::memcpy(&v, record.data() + kLastBootRewrittenOffset, 4);
    return v;
  }
  // The "FastBootOption" bytes for `path` and `data`.
  static Bytes Expected(const Bytes& path, const Bytes& data) {
    // The layout is the device path, a 32-bit length of the optional data, then the data. With no
    // data the length is still there, as four zero bytes.
    Bytes b = path;
    Put32(b, static_cast<uint32_t>(data.size()));
    Append(b, data);
    return b;
  }
  EFI_STATUS Write(const Bytes& option) { return WriteFastBootOption(option.data(), option.size()); }

  // Null until the first InstallPolicy; a test that never calls it runs without a policy
  // component.
  std::shared_ptr<FastBootComponent> component;
};

TEST_F(RecordsTest, ActiveOptionNeedsTheImageAndItsActiveBit) {
  struct Case {
    Bytes option;
    bool active;
  } cases[] = {
      {LoadOption(LOAD_OPTION_ACTIVE, u"a", Path({})), true},
      {LoadOption(LOAD_OPTION_ACTIVE | 0x8, u"a", Path({})), true},
      {LoadOption(0, u"a", Path({})), false},
      {LoadOption(0x8, u"a", Path({})), false},
      // An application is never booted without being chosen (efibootmgr's "-@ app" options).
      {LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP, u"a", Path({})), false},
      {LoadOption(LOAD_OPTION_ACTIVE | 0x0200, u"a", Path({})), false},  // a category of its own
      {Bytes{1, 0, 0}, false},  // too short to hold the attributes
  };
  for (const Case& c : cases) EXPECT_EQ(IsActiveOption(c.option.data(), c.option.size()), c.active);
  EXPECT_FALSE(IsActiveOption(nullptr, 16));
}

TEST_F(RecordsTest, LastBootFailedIsResetWithItsAttributesAndSize) {
  Put(u"LastBootFailed", {5, 0}, 3);  // two bytes, no runtime access
  ResetLastBootFailed();
  const sim::Variable* v = Find(u"LastBootFailed");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, 3u);
  // The value is cleared at its stored size of two bytes and not widened to the four that other
  // tests store.
  EXPECT_EQ(v->data, (Bytes{0, 0}));
}

TEST_F(RecordsTest, ResetLastBootFailedCreatesNothing) {
  ResetLastBootFailed();
  EXPECT_EQ(Find(u"LastBootFailed"), nullptr);
}

TEST_F(RecordsTest, InvalidationDeletesTheRecordOnlyWhenThePolicySaysItIsValid) {
  const Bytes record(kLastBootSize, 0x11);
  struct Case {
    int policy;  // -1: none located
    bool deleted;
  } cases[] = {{-1, false}, {0, false}, {1, true}};
  // The case without a policy comes first, before any component is installed. LastBootFailed and
  // TargetLaunched are cleared in all three cases; only the deletion of LastBoot depends on the
  // policy.
  for (const Case& c : cases) {
    ResetFastBootState();
    Put(u"LastBoot", record);
    Put(u"LastBootFailed", Le32(1));
    if (c.policy >= 0) InstallPolicy(static_cast<uint8_t>(c.policy));
    gFastBoot.TargetLaunched = 1;
    InvalidateFastBootRecords();
    EXPECT_EQ(gFastBoot.TargetLaunched, 0);
    EXPECT_EQ(Find(u"LastBoot") == nullptr, c.deleted) << "policy " << c.policy;
    ASSERT_NE(Find(u"LastBootFailed"), nullptr);
    EXPECT_EQ(Find(u"LastBootFailed")->data, Le32(0));
  }
}

TEST_F(RecordsTest, InvalidationAlsoDeletesARecordOfAnotherSize) {
  Put(u"LastBoot", Bytes(64, 0x22));
  InstallPolicy(1);
  InvalidateFastBootRecords();
  EXPECT_EQ(Find(u"LastBoot"), nullptr);
}

TEST_F(RecordsTest, ShortFormPathIsRecordedWithThePartitionsFullPath) {
  const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  // The short form starts at the partition and leaves out the hardware path before it. The record
  // must hold the expanded path, while the five data bytes are carried over as they are.
  ASSERT_EQ(Write(LoadOption(LOAD_OPTION_ACTIVE, u"disk", ShortForm(1, kEspSignature, kLoader), data)), EFI_SUCCESS);
  const sim::Variable* v = Find(u"FastBootOption");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, 7u);
  EXPECT_EQ(v->data, Expected(WithNode(PartitionPath(1), FileNode(kLoader)), data));
}

TEST_F(RecordsTest, FullPathNamingAFileAndTheShellAreRecordedUnchanged) {
  const Bytes full = WithNode(PartitionPath(1), FileNode(kLoader));
  ASSERT_EQ(Write(LoadOption(LOAD_OPTION_ACTIVE, u"disk", full)), EFI_SUCCESS);
  EXPECT_EQ(Find(u"FastBootOption")->data, Expected(full, {}));

  // A vendor media node with no file node after it. It still gets no default loader appended,
  // unlike the whole device in the next test.
  Bytes shell = Node(4, 3, {0x5C, 0xB9, 0x23, 0x50, 0x26, 0xDB, 0x9B, 0x42, 0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12});
  Append(shell, End());
  ASSERT_EQ(Write(LoadOption(LOAD_OPTION_ACTIVE, u"shell", shell, {7})), EFI_SUCCESS);
  EXPECT_EQ(Find(u"FastBootOption")->data, Expected(shell, {7}));
}

TEST_F(RecordsTest, WholeRemovableDeviceGetsTheDefaultLoaderWhenItOpens) {
  ASSERT_EQ(Write(LoadOption(LOAD_OPTION_ACTIVE, u"stick", stickPath)), EFI_SUCCESS);
  EXPECT_EQ(Find(u"FastBootOption")->data, Expected(WithNode(stickPath, FileNode(u"EFI\\BOOT\\BOOTx64.EFI")), {}));
  // A whole partitioned disk: the partition that holds the loader, as the launcher starts it.
  ASSERT_EQ(Write(LoadOption(LOAD_OPTION_ACTIVE, u"disk", diskPath, {4})), EFI_SUCCESS);
  EXPECT_EQ(Find(u"FastBootOption")->data,
            Expected(WithNode(PartitionPath(1), FileNode(u"EFI\\BOOT\\BOOTx64.EFI")), {4}));
}

TEST_F(RecordsTest, APathThatNamesItsLoaderIsRecordedWithTheLoaderOnce) {
  // USB(..)/\EFI\BOOT\BOOTX64.EFI as an OS installer writes it: no second file node.
  const Bytes named = WithNode(stickPath, FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI"));
  ASSERT_EQ(Write(LoadOption(LOAD_OPTION_ACTIVE, u"stick", named, {3})), EFI_SUCCESS);
  EXPECT_EQ(Find(u"FastBootOption")->data, Expected(named, {3}));
}

TEST_F(RecordsTest, OptionsThatCannotBeFastBootedGetNoRecord) {
  const Bytes partition2 = PartitionPath(2);  // a data partition without the default loader
  // An empty path would be refused for a different reason and hide what this case is about.
  ASSERT_FALSE(partition2.empty());
  const Bytes paths[] = {
      Path({PciRoot(0), Pci(0x1F, 6), Mac(1)}),
      Path({PciRoot(0), Pci(0x17, 0), Sata(1), CdRom()}),
      Path({Bbs(2)}),
      partition2,
      ShortForm(9, kDataSignature, kLoader),  // no such partition
  };
  for (const Bytes& path : paths) {
    EXPECT_NE(Write(LoadOption(LOAD_OPTION_ACTIVE, u"x", path)), EFI_SUCCESS);
    EXPECT_EQ(Find(u"FastBootOption"), nullptr);
  }
  // A malformed option: the file path list runs past the variable.
  Bytes broken = LoadOption(LOAD_OPTION_ACTIVE, u"x", stickPath);
  // No optional data follows the path, so the three missing bytes come out of its four-byte end
  // node.
  broken.resize(broken.size() - 3);
  EXPECT_EQ(Write(broken), EFI_UNSUPPORTED);
  EXPECT_EQ(Find(u"FastBootOption"), nullptr);
}

// Boot0003 is inactive and skipped, Boot0001 is recorded, and the active Boot0002 is not reached.
// The data {9, 9} belongs to Boot0001 alone, which ties FastBootOption to the same option as
// LastBoot.
TEST_F(RecordsTest, RecorderTakesTheFirstActiveOptionOfBootOrder) {
  InstallPolicy(0);
  BootOrder({3, 1, 2});
  Option(3, 0, ShortForm(1, kEspSignature, kLoader));
  Option(1, LOAD_OPTION_ACTIVE, ShortForm(1, kEspSignature, kLoader), {9, 9});
  Option(2, LOAD_OPTION_ACTIVE, stickPath);
  RecordLastBoot(nullptr, nullptr);
  const sim::Variable* last = Find(u"LastBoot");
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->data.size(), kLastBootSize);
  EXPECT_EQ(last->attributes, 7u);
  EXPECT_EQ(NumberOf(last->data), 1);
  EXPECT_EQ(last->data[kLastBootFlagsOffset], kRecordFlagFastBootOption);
  EXPECT_EQ(RewrittenOf(last->data), 0u);
  for (size_t i = 11; i < kLastBootSize; ++i) EXPECT_EQ(last->data[i], 0) << i;
  ASSERT_NE(Find(u"FastBootOption"), nullptr);
  EXPECT_EQ(Find(u"FastBootOption")->data, Expected(WithNode(PartitionPath(1), FileNode(kLoader)), {9, 9}));
}

TEST_F(RecordsTest, RecorderPassesOverInactiveAndApplicationOptions) {
  InstallPolicy(0);
  BootOrder({3, 4, 2});
  Option(3, 0, ShortForm(1, kEspSignature, kLoader));
  Option(4, LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP, ShortForm(1, kEspSignature, kLoader));
  Option(2, LOAD_OPTION_ACTIVE, stickPath);
  RecordLastBoot(nullptr, nullptr);
  ASSERT_NE(Find(u"LastBoot"), nullptr);
  EXPECT_EQ(NumberOf(Find(u"LastBoot")->data), 2);
}

TEST_F(RecordsTest, ALastBootOfAnotherSizeIsReplacedWholeByAFreshRecord) {
  InstallPolicy(0, 9);
  BootOrder({1});
  Option(1, LOAD_OPTION_ACTIVE, stickPath);
  for (size_t size : {size_t{1}, size_t{5}, kLastBootSize - 1, kLastBootSize + 1}) {
    SCOPED_TRACE(size);
    Put(u"LastBoot", Bytes(size, 0x33));
    RecordLastBoot(nullptr, nullptr);
    const sim::Variable* last = Find(u"LastBoot");
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(last->data.size(), kLastBootSize);
    EXPECT_EQ(NumberOf(last->data), 1);  // the option recorded afresh, not the policy's number
    EXPECT_EQ(RewrittenOf(last->data), 0u);
    for (size_t i = 11; i < kLastBootSize; ++i) EXPECT_EQ(last->data[i], 0) << i;
  }
}

// Records as the OS may leave them: every cut of a good "FastBootOption", sizes that do not add
// up, a "LastBoot" of another size. Each is deleted, and the boot goes the full way.
TEST_F(RecordsTest, RecordsThatDoNotHoldTogetherAreDeleted) {
  Option(1, LOAD_OPTION_ACTIVE, ShortForm(1, kEspSignature, kLoader), {9, 9});
  Bytes last(kLastBootSize, 0);
  last[0] = 1;
  last[kLastBootFlagsOffset] = kRecordFlagFastBootOption;
  const Bytes good = Expected(WithNode(PartitionPath(1), FileNode(kLoader)), {9, 9});
  Put(u"LastBoot", last);
  Put(u"FastBootOption", good);
  EXPECT_TRUE(FastBootRecordsHoldTogether());
  ASSERT_NE(Find(u"FastBootOption"), nullptr);

  std::vector<Bytes> bad;
  for (size_t cut = 1; cut < good.size(); ++cut) bad.emplace_back(good.begin(), good.begin() + cut);
  Bytes longer = good;
  longer.push_back(0);
  bad.push_back(longer);
  Bytes lying = good;
  lying[good.size() - 2 - 4] = 0xFF;  // the u32 size claims more than there is
  bad.push_back(lying);
  for (const Bytes& option : bad) {
    SCOPED_TRACE(option.size());
    Put(u"LastBoot", last);
    Put(u"FastBootOption", option);
    EXPECT_FALSE(FastBootRecordsHoldTogether());
    EXPECT_EQ(Find(u"FastBootOption"), nullptr);
    EXPECT_EQ(Find(u"LastBoot"), nullptr);
  }
  for (size_t size : {size_t{5}, kLastBootSize + 2}) {
    Put(u"LastBoot", Bytes(size, 0));
    Put(u"FastBootOption", good);
    EXPECT_FALSE(FastBootRecordsHoldTogether());
    EXPECT_EQ(Find(u"LastBoot"), nullptr);
  }
}

// The record stands for the Boot#### it names: when other bytes stand under that number the
// record is stale.
TEST_F(RecordsTest, ARecordOfABootOptionThatChangedIsStale) {
  Bytes last(kLastBootSize, 0);
  last[0] = 1;
  last[kLastBootFlagsOffset] = kRecordFlagFastBootOption;
  const Bytes recorded = Expected(WithNode(PartitionPath(1), FileNode(kLoader)), {9, 9});
  struct Case {
    const char* name;
    std::optional<Bytes> option;  // Boot0001; none: deleted
    bool valid;
  };
  const Case cases[] = {
      {"unchanged", LoadOption(LOAD_OPTION_ACTIVE, u"option", ShortForm(1, kEspSignature, kLoader), {9, 9}), true},
      {"other load options", LoadOption(LOAD_OPTION_ACTIVE, u"option", ShortForm(1, kEspSignature, kLoader), {9, 8}),
       false},
      {"another file", LoadOption(LOAD_OPTION_ACTIVE, u"option", ShortForm(1, kEspSignature, u"\\EFI\\y.efi"), {9, 9}),
       false},
      {"another partition", LoadOption(LOAD_OPTION_ACTIVE, u"option", ShortForm(2, kDataSignature, kLoader), {9, 9}),
       false},
      {"made inactive", LoadOption(0, u"option", ShortForm(1, kEspSignature, kLoader), {9, 9}), false},
      {"made an application",
       LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP, u"option", ShortForm(1, kEspSignature, kLoader), {9, 9}),
       false},
      {"deleted", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.Variables().Erase(u"Boot0001", EFI_GLOBAL_VARIABLE);
    if (c.option) PutGlobal(u"Boot0001", *c.option);
    Put(u"LastBoot", last);
    Put(u"FastBootOption", recorded);
    EXPECT_EQ(FastBootRecordsHoldTogether(), c.valid);
    EXPECT_EQ(Find(u"LastBoot") != nullptr, c.valid);
  }
}

// The platform's policy module (the fast-boot component model) makes nothing of records that do
// not hold together either.
TEST_F(RecordsTest, ThePolicyComponentTakesNoRecordThatDoesNotHoldTogether) {
  Bytes last(kLastBootSize, 0);
  last[0] = 1;
  last[kLastBootFlagsOffset] = kRecordFlagFastBootOption;
  const Bytes good = Expected(WithNode(PartitionPath(1), FileNode(kLoader)), {9, 9});
  for (size_t cut = 1; cut <= good.size(); ++cut) {
    SCOPED_TRACE(cut);
    Put(u"LastBoot", last);
    Put(u"FastBootOption", Bytes(good.begin(), good.begin() + cut));
    FastBootConfig c;
    c.FromRecords = true;
    FastBootComponent policy(c);
    policy.Install(platform);
    const bool whole = cut == good.size();
    EXPECT_EQ(policy.Installed().LastBootValid, whole ? 1 : 0);
    EXPECT_EQ(policy.Installed().BootRecord != nullptr, whole);
    policy.Uninstall(platform);
  }
}

TEST_F(RecordsTest, RecorderWritesNothingWithoutAnActiveOptionOrAfterAReadError) {
  InstallPolicy(0);
  BootOrder({3});
  Option(3, 0, stickPath);
  RecordLastBoot(nullptr, nullptr);
  EXPECT_EQ(Find(u"LastBoot"), nullptr);
  // An entry without its Boot#### ends the notification, even when a later one is active.
  BootOrder({7, 3});
  // Boot0003 is now active, so the missing Boot0007 ahead of it is the only thing that keeps a
  // record from being written.
  Option(3, LOAD_OPTION_ACTIVE, stickPath);
  RecordLastBoot(nullptr, nullptr);
  EXPECT_EQ(Find(u"LastBoot"), nullptr);
  EXPECT_EQ(Find(u"FastBootOption"), nullptr);
}

TEST_F(RecordsTest, RecorderReadsLowerCaseOptionNames) {
  InstallPolicy(0);
  BootOrder({0xA});
  // Written directly because Option() would produce the upper-case "Boot000A".
  PutGlobal(u"Boot000a", LoadOption(LOAD_OPTION_ACTIVE, u"stick", stickPath));
  RecordLastBoot(nullptr, nullptr);
  ASSERT_NE(Find(u"LastBoot"), nullptr);
  EXPECT_EQ(NumberOf(Find(u"LastBoot")->data), 0xA);
}

TEST_F(RecordsTest, BbsOptionIsRecordedWithoutFastBootOption) {
  InstallPolicy(0);
  BootOrder({4});
  Option(4, LOAD_OPTION_ACTIVE, Path({Bbs(2)}));
  RecordLastBoot(nullptr, nullptr);
  ASSERT_NE(Find(u"LastBoot"), nullptr);
  EXPECT_EQ(NumberOf(Find(u"LastBoot")->data), 4);
  // LastBoot is still created with the option's number, but without the flag that says a
  // FastBootOption goes with it. The network option in the next test leaves neither variable.
  EXPECT_EQ(Find(u"LastBoot")->data[kLastBootFlagsOffset], 0);
  EXPECT_EQ(Find(u"FastBootOption"), nullptr);
}

TEST_F(RecordsTest, PxeOptionLeavesNoRecord) {
  InstallPolicy(0);
  BootOrder({5});
  Option(5, LOAD_OPTION_ACTIVE, Path({PciRoot(0), Pci(0x1F, 6), Mac(1)}));
  RecordLastBoot(nullptr, nullptr);
  EXPECT_EQ(Find(u"LastBoot"), nullptr);
  EXPECT_EQ(Find(u"FastBootOption"), nullptr);
}

// The stored number 7 gives way to the policy's 0x42, not to the 1 that BootOrder would select.
// The rewritten field goes from 0 to 1, and the marker values in the flags and at bytes 3 and 20
// must survive.
TEST_F(RecordsTest, ExistingRecordIsRewrittenWithThePolicysNumberAndKeepsItsBytes) {
  InstallPolicy(1, 0x0042);
  Bytes record(kLastBootSize, 0);
  record[0] = 0x07;
  record[kLastBootFlagsOffset] = 0xF3;
  record[3] = 0x55;
  record[20] = 0x66;
  Put(u"LastBoot", record);
  BootOrder({1});
  Option(1, LOAD_OPTION_ACTIVE, stickPath);
  RecordLastBoot(nullptr, nullptr);
  const Bytes& now = Find(u"LastBoot")->data;
  EXPECT_EQ(NumberOf(now), 0x42);
  EXPECT_EQ(RewrittenOf(now), 1u);
  EXPECT_EQ(now[kLastBootFlagsOffset], 0xF3);
  EXPECT_EQ(now[3], 0x55);
  EXPECT_EQ(now[20], 0x66);
  EXPECT_EQ(Find(u"FastBootOption"), nullptr) << "only a new record writes the option";
}

TEST_F(RecordsTest, BootDeviceMenuInvalidatesAndRecordsNothing) {
  InstallPolicy(1);
  Put(u"LastBoot", Bytes(kLastBootSize, 0));
  // With this variable present the recorder drops the existing record, which the policy calls
  // valid, and ignores the active Boot0001 that it would otherwise record.
  Put(u"BbsPopupCalled", Le32(0x55AA55AA));
  BootOrder({1});
  Option(1, LOAD_OPTION_ACTIVE, stickPath);
  RecordLastBoot(nullptr, nullptr);
  EXPECT_EQ(Find(u"LastBoot"), nullptr);
  EXPECT_EQ(Find(u"FastBootOption"), nullptr);
}

TEST_F(RecordsTest, RecorderClosesItsEvent) {
  InstallPolicy(0);
  EFI_EVENT event = nullptr;
  {
    sim::ModelScope model(platform);
    // RecordLastBoot has the signature of an event notification, so it is registered as it stands.
    // The test then calls it by hand with the event instead of signalling it.
    ASSERT_EQ(platform.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordLastBoot, nullptr, &event),
              EFI_SUCCESS);
  }
  RecordLastBoot(event, nullptr);
  sim::ModelScope model(platform);
  EXPECT_EQ(platform.BootServices()->CheckEvent(event), EFI_INVALID_PARAMETER);
}

}  // namespace
