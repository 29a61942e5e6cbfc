// Step SyncSettingsSnapshot and its operations against the platform model: the control variable's
// requests, the contents of a snapshot taken, a write-back and the reset after it, and what
// happens when reads and writes fail.
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "tests/settings/snapshot_fixture.h"

namespace settings_test {
namespace {

using sim::settings::kSnapshotVendorGuid;

const Bytes kSignature = {'R', 'U', 'V', 'O'};

Bytes Slice(const Bytes& b, size_t offset, size_t n) {
  if (offset + n > b.size()) return {};
  return Bytes(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + n));
}

std::string Text(const CHAR16* s) {
  std::string out;
  for (; *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// ---- The three variables ------------------------------------------------------------------------

TEST_F(SnapshotTest, FreshStoreCreatesTheVariablesFullOfFFAndRequestsNothing) {
  EXPECT_FALSE(RunStep());
  for (auto [name, size] : {std::pair{u"AUPN", 16u}, {u"AFTP", 512u}, {u"ACTP", 512u}}) {
    const sim::Variable* v = Store().Find(name, kSnapshotVendorGuid);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->attributes, kNvBsRt);
    Bytes expected(size, 0xFF);
    if (std::u16string_view(name) == u"AUPN") expected[2] = 1;  // set at every boot
    EXPECT_EQ(v->data, expected);
  }
  EXPECT_EQ(Var(u"Setup", sim::settings::kSetupGuid).at(kRestoreAllowedSetupOffset), 0);
  EXPECT_TRUE(platform().ResetLog().empty());
}

TEST_F(SnapshotTest, EnsureRecreatesOnlyWhatCannotBeRead) {
  struct Case {
    const char* what;
    std::optional<int> stored;  // bytes beyond (or, negative, short of) the expected size; empty: missing
    bool recreated;
  };
  const Case cases[] = {
      {"missing", std::nullopt, true},
      {"its size", 0, false},
      {"larger", 1, true},
      {"shorter", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [name, size] : {std::pair{u"AUPN", size_t{16}}, {u"AFTP", size_t{512}}, {u"ACTP", size_t{512}}}) {
      Store().Erase(name, kSnapshotVendorGuid);
      if (c.stored) Store().Put(name, kSnapshotVendorGuid, kNvBsRt, Bytes(static_cast<size_t>(static_cast<int>(size) + *c.stored), 0x5A));
    }
    {
      sim::DriverScope driver(platform());
      EnsureSnapshotVariables();
    }
    for (auto [name, size] : {std::pair{u"AUPN", size_t{16}}, {u"AFTP", size_t{512}}, {u"ACTP", size_t{512}}}) {
      // A shorter variable still reads ("AUPN": its missing bytes ask for nothing; a snapshot:
      // it holds the settings it has room for) and stays as stored.
      const size_t storedSize = c.stored ? static_cast<size_t>(static_cast<int>(size) + *c.stored) : 0;
      Bytes expected = c.recreated ? Bytes(size, 0xFF) : Bytes(storedSize, 0x5A);
      EXPECT_EQ(Snap(name), expected) << (size == 16 ? "AUPN" : "a snapshot");
    }
  }
}

// ---- The requests -------------------------------------------------------------------------------

enum Act { None, TakeAftp, TakeActp, WriteBackAftp, WriteBackActp };

struct RequestCase {
  const char* what;
  uint8_t b0, b1;
  Act act;
  uint8_t b0After, b1After;
};

class RequestTest : public SnapshotTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, ControlBytesSelectTheWork) {
  const RequestCase& c = GetParam();
  // Both snapshots hold a taken state, marked by a setting that differs from the live one.
  PutControl(0xFF, 0xFF);
  {
    sim::DriverScope driver(platform());
    ASSERT_EQ(EnsureSnapshotVariables(), EFI_SUCCESS);
    ASSERT_EQ(TakeSnapshot(AftpLayout), EFI_SUCCESS);
    ASSERT_EQ(TakeSnapshot(ActpLayout), EFI_SUCCESS);
  }
  ASSERT_TRUE(sim::settings::SetByte(Store(), u"Setup", sim::settings::kSetupGuid, 0x2, 0xAB));  // "FastBoot"
  Bytes aftp = Snap(u"AFTP"), actp = Snap(u"ACTP");
  // The snapshots are taken again below only if asked; make a take visible.
  ASSERT_TRUE(sim::settings::SetByte(Store(), u"CpuSetup", sim::settings::FindSetupVariable(u"CpuSetup")->Guid, 0x6,
                                     0xCD));  // "HyperThreading"
  PutControl(c.b0, c.b1);

  bool reset = RunStep();

  Bytes control = Control();
  EXPECT_EQ(control[0], c.b0After);
  EXPECT_EQ(control[1], c.b1After);
  EXPECT_EQ(control[2], 1);
  EXPECT_EQ(reset, c.act == WriteBackAftp || c.act == WriteBackActp);
  bool aftpTaken = Snap(u"AFTP")[0x7] == 0xCD;
  bool actpTaken = Snap(u"ACTP")[0x7] == 0xCD;
  EXPECT_EQ(aftpTaken, c.act == TakeAftp);
  EXPECT_EQ(actpTaken, c.act == TakeActp);
  if (c.act != TakeAftp) EXPECT_EQ(Snap(u"AFTP"), aftp);
  if (c.act != TakeActp) EXPECT_EQ(Snap(u"ACTP"), actp);
  uint8_t fastBoot = *sim::settings::ByteOf(Store(), u"Setup", sim::settings::kSetupGuid, 0x2);
  EXPECT_EQ(fastBoot != 0xAB, c.act == WriteBackAftp || c.act == WriteBackActp);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTest,
    ::testing::Values(
        RequestCase{"nothing", 0xFF, 0xFF, None, 0xFF, 0xFF},
        RequestCase{"take_aftp", 0xFD, 0xFF, TakeAftp, 0x7F, 0xFF},
        RequestCase{"take_aftp_keeps_other_bits", 0x3D, 0x00, TakeAftp, 0x3F, 0x00},
        RequestCase{"write_back_aftp", 0x7E, 0xFF, WriteBackAftp, 0x7F, 0xFF},
        RequestCase{"write_back_aftp_before_take", 0x7C, 0xFF, WriteBackAftp, 0x7D, 0xFF},
        RequestCase{"locked_write_back_stays", 0xFE, 0xFF, None, 0xFE, 0xFF},
        RequestCase{"actp_ignored_while_aftp_take_pending", 0xFD, 0xFD, TakeAftp, 0x7F, 0xFD},
        RequestCase{"actp_ignored_while_aftp_write_back_locked", 0xFE, 0x7E, None, 0xFE, 0x7E},
        RequestCase{"take_actp", 0xFF, 0xFD, TakeActp, 0xFF, 0x7F},
        RequestCase{"write_back_actp", 0xFF, 0x7E, WriteBackActp, 0xFF, 0x7F},
        RequestCase{"locked_actp_write_back_stays", 0x7F, 0xFE, None, 0x7F, 0xFE}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.what); });

TEST_F(SnapshotTest, TheSetupBytePublishesTheLockFromTheNextBootOn) {
  PutControl(0xFD, 0xFF);
  EXPECT_FALSE(RunStep());
  EXPECT_EQ(Control()[0], 0x7F);
  EXPECT_EQ(Var(u"Setup", sim::settings::kSetupGuid).at(kRestoreAllowedSetupOffset), 0);
  NextBoot();
  EXPECT_FALSE(RunStep());
  EXPECT_EQ(Var(u"Setup", sim::settings::kSetupGuid).at(kRestoreAllowedSetupOffset), 1);
}

// ---- A snapshot's contents ----------------------------------------------------------------------

class SnapshotContentTest : public SnapshotTest, public ::testing::WithParamInterface<const SnapshotLayout*> {};

TEST_P(SnapshotContentTest, TakeCopiesEverySettingAndSignsTheRest) {
  const SnapshotLayout& layout = *GetParam();
  Store().Put(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt, {3, 0, 1, 0, 2, 0});
  Store().Put(u"PlatformLang", EFI_GLOBAL_VARIABLE, kNvBsRt, {'e', 'n', '-', 'U', 'S', 0});
  PutControl(0xFF, 0xFF);
  {
    sim::DriverScope driver(platform());
    ASSERT_EQ(EnsureSnapshotVariables(), EFI_SUCCESS);
    ASSERT_EQ(TakeSnapshot(layout), EFI_SUCCESS);
  }
  Bytes snapshot = Snap(layout.Name);
  ASSERT_EQ(snapshot.size(), 512u);
  std::vector<bool> covered(512);
  for (const SnapshotSetting* r = layout.Settings; r->Name != nullptr; ++r) {
    const sim::Variable* v = Stored(TableEntry(r->Variable));
    ASSERT_NE(v, nullptr) << Text(r->Name);
    EXPECT_EQ(Slice(snapshot, r->SnapshotOffset, r->BytesSaved), Slice(v->data, r->VariableOffset, r->BytesSaved))
        << Text(r->Name);
    for (size_t i = 0; i < r->BytesSaved; ++i) covered[r->SnapshotOffset + i] = true;
  }
  EXPECT_EQ(Slice(snapshot, layout.SignatureOffset, 4), kSignature);
  for (size_t i = 0; i < 4; ++i) covered[layout.SignatureOffset + i] = true;
  for (size_t i = 0; i < 512; ++i)
    if (!covered[i]) EXPECT_EQ(snapshot[i], 0xFF) << "byte " << i;
  EXPECT_EQ(Store().Find(layout.Name, kSnapshotVendorGuid)->attributes, kNvBsRt);
}

TEST_P(SnapshotContentTest, WriteBackRestoresEverySettingAndNothingElse) {
  const SnapshotLayout& layout = *GetParam();
  PutControl(0xFF, 0xFF);
  {
    sim::DriverScope driver(platform());
    ASSERT_EQ(EnsureSnapshotVariables(), EFI_SUCCESS);
    ASSERT_EQ(TakeSnapshot(layout), EFI_SUCCESS);
  }
  // Every byte of every setup variable changes; a write-back brings the settings back and only
  // those.
  std::map<std::u16string, Bytes> changed;
  for (const sim::settings::SetupVariableSpec& s : sim::settings::PlatformSetupVariables()) {
    Bytes data = Var(s.Name, s.Guid);
    for (uint8_t& b : data) b = static_cast<uint8_t>(~b);
    Store().Put(s.Name, s.Guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
    changed[s.Name] = data;
  }
  for (const SnapshotSetting* r = layout.Settings; r->Name != nullptr; ++r) {
    if (r->Variable == SetupVar::BootOrder || r->Variable == SetupVar::PlatformLang) continue;
    const SetupVariable& v = TableEntry(r->Variable);
    Bytes snapshot = Snap(layout.Name);
    std::copy_n(snapshot.begin() + r->SnapshotOffset, r->BytesSaved,
                changed[v.Name].begin() + r->VariableOffset);
  }
  BOOLEAN applied = FALSE;
  {
    sim::DriverScope driver(platform());
    EXPECT_EQ(RestoreSnapshot(layout, &applied), EFI_SUCCESS);
  }
  EXPECT_TRUE(applied);
  for (const sim::settings::SetupVariableSpec& s : sim::settings::PlatformSetupVariables()) {
    const sim::Variable* v = Store().Find(s.Name, s.Guid);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, changed[s.Name]) << std::string(s.Name.begin(), s.Name.end());
    // Written back with what the read found: attributes and size.
    EXPECT_EQ(v->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  }
  // Absent global variables are not created.
  EXPECT_EQ(Store().Find(u"BootOrder", EFI_GLOBAL_VARIABLE), nullptr);
  EXPECT_EQ(Store().Find(u"PlatformLang", EFI_GLOBAL_VARIABLE), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SnapshotContentTest, ::testing::Values(&AftpLayout, &ActpLayout),
                         [](const ::testing::TestParamInfo<const SnapshotLayout*>& info) {
                           return Text(info.param->Name);
                         });

TEST_F(SnapshotTest, MissingAndShortVariablesCountAsZeroAndLongOnesAreReadWhole) {
  Store().Erase(u"CpuSetup", sim::settings::FindSetupVariable(u"CpuSetup")->Guid);
  const EFI_GUID pch = sim::settings::FindSetupVariable(u"PchSetup")->Guid;
  Store().Put(u"PchSetup", pch, kNvBsRt, Bytes(0x200, 0x11));  // ends before "PchHdAudio" (0x590)
  Bytes setup(5000, 0x22);
  Store().Put(u"Setup", sim::settings::kSetupGuid, kNvBsRt, setup);
  PutControl(0xFD, 0xFF);
  EXPECT_FALSE(RunStep());
  Bytes aftp = Snap(u"AFTP");
  EXPECT_EQ(aftp[0x7], 0x00);   // "HyperThreading": no CpuSetup
  EXPECT_EQ(aftp[0x4], 0x00);   // "Txt"
  EXPECT_EQ(aftp[0x37], 0x11);  // "PcieRootPortEn[0]" lies inside the short PchSetup
  EXPECT_EQ(aftp[0x2E], 0x00);  // "PchHdAudio" lies past its end
  EXPECT_EQ(aftp[0x21], 0x22);  // "FastBoot" from the long Setup
  EXPECT_EQ(Control()[0], 0x7F);
  // The long "Setup" keeps its size; the publishing byte is written into it.
  EXPECT_EQ(Var(u"Setup", sim::settings::kSetupGuid).size(), 5000u);
}

TEST_F(SnapshotTest, WriteBackReplacesOnlyTheFirstBootOrderEntryAndTheSavedLanguageByte) {
  Store().Put(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt, {1, 0, 2, 0, 3, 0});
  Store().Put(u"PlatformLang", EFI_GLOBAL_VARIABLE, kNvBsRt, {'e', 'n', '-', 'U', 'S', 0});
  PutControl(0xFD, 0xFF);
  EXPECT_FALSE(RunStep());
  Store().Put(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt, {9, 0, 8, 0, 7, 0});
  Store().Put(u"PlatformLang", EFI_GLOBAL_VARIABLE, kNvBsRt, {'f', 'r', '-', 'F', 'R', 0});
  ASSERT_TRUE(sim::settings::RaiseRequest(Store(), sim::settings::Snapshot::Aftp, sim::settings::Request::WriteBack));
  EXPECT_TRUE(RunStep());
  EXPECT_EQ(Var(u"BootOrder", EFI_GLOBAL_VARIABLE), (Bytes{1, 0, 8, 0, 7, 0}));
  // The snapshot keeps one byte of the language; its next byte is nobody's and stays 0xFF in
  // "AFTP", so only the first byte goes back.
  EXPECT_EQ(Snap(u"AFTP")[1], 0xFF);
  EXPECT_EQ(Var(u"PlatformLang", EFI_GLOBAL_VARIABLE), (Bytes{'e', 'r', '-', 'F', 'R', 0}));
  EXPECT_EQ(Control()[0], 0x7F);
}

TEST_F(SnapshotTest, WriteBackRewritesAVariableWithoutSettingsAndLeavesMissingOnesAbsent) {
  PutControl(0xFD, 0xFF);
  EXPECT_FALSE(RunStep());
  const EFI_GUID tavrin = sim::settings::FindSetupVariable(u"TavrinSetup")->Guid;
  Store().Erase(u"WifiSetup", sim::settings::kSetupGuid);
  uint64_t tavrinWrites = Store().Find(u"TavrinSetup", tavrin)->writes;
  Bytes tavrinData = Var(u"TavrinSetup", tavrin);
  ASSERT_TRUE(sim::settings::RaiseRequest(Store(), sim::settings::Snapshot::Aftp, sim::settings::Request::WriteBack));
  EXPECT_TRUE(RunStep());
  EXPECT_EQ(Store().Find(u"TavrinSetup", tavrin)->writes, tavrinWrites + 1);
  EXPECT_EQ(Var(u"TavrinSetup", tavrin), tavrinData);
  EXPECT_EQ(Store().Find(u"WifiSetup", sim::settings::kSetupGuid), nullptr);
}

// ---- Refusals and failures ----------------------------------------------------------------------

TEST_F(SnapshotTest, AVariableThatCannotBeReadIsNotTouchedByAWriteBack) {
  PutControl(0xFD, 0xFF);
  EXPECT_FALSE(RunStep());
  ASSERT_TRUE(sim::settings::SetByte(Store(), u"Setup", sim::settings::kSetupGuid, 0x2, 0xAB));
  ASSERT_TRUE(sim::settings::RaiseRequest(Store(), sim::settings::Snapshot::Aftp, sim::settings::Request::WriteBack));
  // The step's first allocation holds "Setup" for the published byte, the second the stored
  // bytes it is compared with; the third, "Setup" for the write-back.
  platform().Faults().FailPoolAllocation(3);
  EXPECT_TRUE(RunStep());
  const sim::Variable* setup = Store().Find(u"Setup", sim::settings::kSetupGuid);
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->data.size(), 4045u);
  EXPECT_EQ(setup->data[0x2], 0xAB);
  // The others were written back.
  EXPECT_EQ(Control()[0], 0x7F);
}

TEST_F(SnapshotTest, AFailedAcknowledgementDoesNotReset) {
  PutControl(0xFD, 0xFF);
  EXPECT_FALSE(RunStep());
  ASSERT_TRUE(sim::settings::RaiseRequest(Store(), sim::settings::Snapshot::Aftp, sim::settings::Request::WriteBack));
  sim::NvState before = platform().TakeNvState();
  // A dry run counts the step's writes; the acknowledgement is the last before the reset.
  NextBoot();
  uint64_t start = platform().Faults().SetVariables();
  ASSERT_TRUE(RunStep());
  uint64_t writes = platform().Faults().SetVariables() - start;

  BootFrom(before);
  platform().Faults().FailSetVariable(writes);
  EXPECT_FALSE(RunStep());
  EXPECT_EQ(Control()[0], 0x7E);  // pending: the next boot writes back and resets
  EXPECT_TRUE(platform().ResetLog().empty());
  NextBoot();
  EXPECT_TRUE(RunStep());
  EXPECT_EQ(Control()[0], 0x7F);
}

TEST_F(SnapshotTest, AFailedSnapshotWriteLeavesTheTakeRequestPending) {
  PutControl(0xFD, 0xFF);
  sim::NvState before = platform().TakeNvState();
  uint64_t start = platform().Faults().SetVariables();
  EXPECT_FALSE(RunStep());
  uint64_t writes = platform().Faults().SetVariables() - start;  // ... snapshot, acknowledgement

  BootFrom(before);
  platform().Faults().FailSetVariable(writes - 1);
  EXPECT_FALSE(RunStep());
  EXPECT_EQ(Control()[0], 0xFD);
  EXPECT_EQ(Snap(u"AFTP"), Bytes(512, 0xFF));
  EXPECT_EQ(Var(u"Setup", sim::settings::kSetupGuid).at(kRestoreAllowedSetupOffset), 0);
}

// ---- Snapshots not stored whole, and write-backs that fail -------------------------------------

// Two settings that differ from the snapshot: "FastBoot" near its start and "MAC_switch", its
// last row (AFTP offsets 0x21 and 0x7E).
constexpr size_t kFastBoot = 0x2, kMacSwitch = 0xBE3;
constexpr size_t kAftpFastBoot = 0x21, kAftpMacSwitch = 0x7E;

TEST_F(SnapshotTest, AWriteBackPutsBackOnlyWhatTheStoredSnapshotHolds) {
  struct Case {
    const char* what;
    std::optional<size_t> stored;  // bytes of the taken snapshot left in the store; empty: deleted
    bool resets, fastBootBack, macSwitchBack;
  };
  const Case cases[] = {
      {"deleted", std::nullopt, false, false, false},
      {"larger than a snapshot", 600, false, false, false},
      {"cut before FastBoot", kAftpFastBoot, true, false, false},
      {"cut after FastBoot", kAftpFastBoot + 1, true, true, false},
      {"cut before the last setting", kAftpMacSwitch, true, true, false},
      {"settings and signature (131 bytes)", 131, true, true, true},
      {"one byte short (511 bytes)", 511, true, true, true},
  };
  PutControl(0xFD, 0xFF);
  EXPECT_FALSE(RunStep());
  const Bytes taken = Snap(u"AFTP");
  ASSERT_EQ(taken.size(), 512u);
  const sim::NvState before = platform().TakeNvState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BootFrom(before);
    Store().Erase(u"AFTP", kSnapshotVendorGuid);
    if (c.stored) {
      Bytes stored = taken;
      stored.resize(*c.stored, 0x00);
      Store().Put(u"AFTP", kSnapshotVendorGuid, kNvBsRt, stored);
    }
    const uint8_t fastBoot = Var(u"Setup", sim::settings::kSetupGuid).at(kFastBoot);
    const uint8_t macSwitch = Var(u"Setup", sim::settings::kSetupGuid).at(kMacSwitch);
    ASSERT_TRUE(sim::settings::SetByte(Store(), u"Setup", sim::settings::kSetupGuid, kFastBoot, fastBoot ^ 0x5A));
    ASSERT_TRUE(sim::settings::SetByte(Store(), u"Setup", sim::settings::kSetupGuid, kMacSwitch, macSwitch ^ 0x5A));
    std::map<std::u16string, Bytes> setupBefore;
    for (const SetupVariable& v : SetupVariableTable)
      if (const sim::Variable* stored = Stored(v)) setupBefore[v.Name] = stored->data;
    ASSERT_TRUE(sim::settings::RaiseRequest(Store(), sim::settings::Snapshot::Aftp, sim::settings::Request::WriteBack));

    EXPECT_EQ(RunStep(), c.resets);
    const Bytes setup = Var(u"Setup", sim::settings::kSetupGuid);
    EXPECT_EQ(setup.at(kFastBoot), c.fastBootBack ? fastBoot : fastBoot ^ 0x5A);
    EXPECT_EQ(setup.at(kMacSwitch), c.macSwitchBack ? macSwitch : macSwitch ^ 0x5A);
    if (!c.resets) {
      // A snapshot made anew is never written back: no setting changed, and its write-back
      // stays locked until a snapshot is taken (so the next boots do not write it back either).
      for (const SetupVariable& v : SetupVariableTable) {
        if (const sim::Variable* stored = Stored(v); stored != nullptr && v.Id != SetupVar::Setup)
          EXPECT_EQ(stored->data, setupBefore[v.Name]) << Text(v.Name);
      }
      EXPECT_EQ(Snap(u"AFTP"), Bytes(512, 0xFF));
      EXPECT_EQ(Control()[0], 0xFE);
      NextBoot();
      EXPECT_FALSE(RunStep());
      EXPECT_EQ(Var(u"Setup", sim::settings::kSetupGuid).at(kFastBoot), fastBoot ^ 0x5A);
      EXPECT_EQ(Var(u"Setup", sim::settings::kSetupGuid).at(kRestoreAllowedSetupOffset), 0);
    } else {
      EXPECT_EQ(Control()[0], 0x7F);
      EXPECT_EQ(Snap(u"AFTP").size(), *c.stored) << "the snapshot is left as it was stored";
    }
  }
}

TEST_F(SnapshotTest, ATakeMakesAShortSnapshotWhole) {
  Store().Put(u"AFTP", kSnapshotVendorGuid, kNvBsRt, Bytes(100, 0x00));
  PutControl(0xFD, 0xFF);
  EXPECT_FALSE(RunStep());
  const Bytes aftp = Snap(u"AFTP");
  ASSERT_EQ(aftp.size(), 512u);
  EXPECT_EQ(Slice(aftp, 127, 4), kSignature);
  EXPECT_EQ(aftp[kAftpFastBoot], Var(u"Setup", sim::settings::kSetupGuid).at(kFastBoot));
  EXPECT_EQ(aftp[0x1], 0x00);    // nobody's byte the stored snapshot held stays
  EXPECT_EQ(aftp[0x200 - 1], 0xFF);  // past the stored bytes: as a new snapshot
  EXPECT_EQ(Control()[0], 0x7F);
}

TEST_F(SnapshotTest, AWriteBackWhoseSetupWriteFailsIsRetriedByTheNextBoot) {
  PutControl(0xFD, 0xFF);
  EXPECT_FALSE(RunStep());
  const uint8_t fastBoot = Var(u"Setup", sim::settings::kSetupGuid).at(kFastBoot);
  ASSERT_TRUE(sim::settings::SetByte(Store(), u"Setup", sim::settings::kSetupGuid, kFastBoot, fastBoot ^ 0x5A));
  ASSERT_TRUE(sim::settings::RaiseRequest(Store(), sim::settings::Snapshot::Aftp, sim::settings::Request::WriteBack));
  size_t restored = 0;  // the write-back writes each setup variable present once
  for (const SetupVariable& v : SetupVariableTable) restored += Stored(v) != nullptr ? 1 : 0;
  ASSERT_GT(restored, 2u);
  const sim::NvState before = platform().TakeNvState();
  // A dry run counts the step's writes: ..., one per setup variable, the acknowledgement.
  BootFrom(before);
  uint64_t start = platform().Faults().SetVariables();
  ASSERT_TRUE(RunStep());
  const uint64_t writes = platform().Faults().SetVariables() - start;
  ASSERT_GT(writes, restored);

  for (uint64_t k : {writes - restored, writes - restored / 2, writes - 1}) {
    SCOPED_TRACE(k);
    BootFrom(before);
    platform().Faults().FailSetVariable(k);
    EXPECT_FALSE(RunStep());
    EXPECT_EQ(Control()[0], 0x7E) << "the request stays for the next boot";
    EXPECT_TRUE(platform().ResetLog().empty());
    NextBoot();
    EXPECT_TRUE(RunStep());
    EXPECT_EQ(Control()[0], 0x7F);
    EXPECT_EQ(Var(u"Setup", sim::settings::kSetupGuid).at(kFastBoot), fastBoot);
  }
}

// A short "AUPN" keeps the request it holds; the bytes it lacks read as 0xFF (nothing asked).
TEST_F(SnapshotTest, AShortControlVariableKeepsItsRequest) {
  Store().Put(u"AUPN", kSnapshotVendorGuid, kNvBsRt, {0xFD});  // take "AFTP"
  EXPECT_FALSE(RunStep());
  const Bytes control = Control();
  ASSERT_EQ(control.size(), 16u);
  EXPECT_EQ(control[0], 0x7F) << "the take was carried out and acknowledged";
  EXPECT_EQ(control[1], 0xFF);
  EXPECT_EQ(control[2], 1);
}

}  // namespace
}  // namespace settings_test
