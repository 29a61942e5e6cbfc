// Whole boots of the default machine, with the platform's setup variables, across several resets
// on one variable store, in both flavours: another component's requests in "AUPN" between boots
// are taken up by the next boot, a snapshot is taken without a reset, and a write-back puts the
// settings back and resets at once, so the boot after it runs with them. Individual setting
// variables written between boots are applied and deleted by the next boot, which asks the
// platform reset protocol for a cold reset.
#include <optional>
#include <string>
#include <vector>

#include "sim/services/settings/platform_reset.h"
#include "sim/services/settings/setup_variables.h"
#include "tests/scenarios/scenario.h"

namespace {

using scenario::BootRecord;
using scenario::ScenarioTest;
using sim::machine::BootEnd;
using sim::settings::Request;
using sim::settings::Snapshot;
using Bytes = std::vector<uint8_t>;

constexpr size_t kFastBoot = 0x2;          // "Setup" byte of the fast boot setting
constexpr size_t kRestoreAllowed = 3046;   // "Setup" byte the boot manager publishes
constexpr size_t kMacSwitch = 0xBE3;       // "Setup" byte of the snapshots' last setting
constexpr size_t kAftpFastBoot = 0x21;  // a snapshot cut after it holds nothing of later rows
constexpr size_t kActpFastBoot = 0x21;

class SettingsScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    sim::settings::AddSetupVariables(machine_);
  }

  // What the store held at the end of each boot.
  struct Seen {
    Bytes Control, Aftp, Actp;
    std::optional<uint8_t> FastBoot, RestoreAllowed, MacSwitch;
  };

  std::vector<BootRecord> Boots(unsigned n, std::function<void(sim::VariableStore&, unsigned)> between) {
    seen_.clear();
    RunOptions options;
    options.BeforeDispatch = [between](sim::Platform& p, unsigned boot) { between(p.Variables(), boot); };
    options.AfterBoot = [this](sim::Platform& p, const BootRecord&) {
      sim::VariableStore& s = p.Variables();
      auto data = [&](const char16_t* name) {
        const sim::Variable* v = s.Find(name, sim::settings::kSnapshotVendorGuid);
        return v ? v->data : Bytes{};
      };
      seen_.push_back({data(u"AUPN"), data(u"AFTP"), data(u"ACTP"),
                       sim::settings::ByteOf(s, u"Setup", sim::settings::kSetupGuid, kFastBoot),
                       sim::settings::ByteOf(s, u"Setup", sim::settings::kSetupGuid, kRestoreAllowed),
                       sim::settings::ByteOf(s, u"Setup", sim::settings::kSetupGuid, kMacSwitch)});
    };
    return Boot(n, options);
  }

  using RunOptions = scenario::RunOptions;
  std::vector<Seen> seen_;
};

TEST_P(SettingsScenario, FirstBootCreatesTheVariablesAndAsksNothing) {
  std::vector<BootRecord> boots = Boots(1, [](sim::VariableStore&, unsigned) {});
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_NE(boots[0].End, BootEnd::Reset) << boots[0].Detail;
  Bytes control(16, 0xFF);
  control[2] = 1;
  EXPECT_EQ(seen_[0].Control, control);
  EXPECT_EQ(seen_[0].Aftp, Bytes(512, 0xFF));
  EXPECT_EQ(seen_[0].Actp, Bytes(512, 0xFF));
  EXPECT_EQ(seen_[0].RestoreAllowed, 0);
}

// Boot 2 takes "AFTP"; the setting changes; boot 3 writes it back and resets; boot 4 runs with
// the restored setting and finds nothing more to do.
TEST_P(SettingsScenario, AftpIsTakenThenWrittenBackWithAReset) {
  const uint8_t factory = sim::settings::DefaultContents(*sim::settings::FindSetupVariable(u"Setup"))[kFastBoot];
  std::vector<BootRecord> boots = Boots(4, [&](sim::VariableStore& s, unsigned boot) {
    if (boot == 2) ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Aftp, Request::Take));
    if (boot == 3) {
      ASSERT_TRUE(sim::settings::SetByte(s, u"Setup", sim::settings::kSetupGuid, kFastBoot, factory ^ 0xFF));
      ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Aftp, Request::WriteBack));
    }
  });
  ASSERT_EQ(boots.size(), 4u);
  ASSERT_EQ(seen_.size(), 4u);

  EXPECT_NE(boots[1].End, BootEnd::Reset) << boots[1].Detail;
  EXPECT_EQ(seen_[1].Control[0], 0x7F);
  EXPECT_EQ(seen_[1].Aftp[kAftpFastBoot], factory);
  EXPECT_EQ(Bytes(seen_[1].Aftp.begin() + 127, seen_[1].Aftp.begin() + 131), (Bytes{'R', 'U', 'V', 'O'}));
  EXPECT_EQ(seen_[1].RestoreAllowed, 0);  // published before the take

  ASSERT_EQ(boots[2].End, BootEnd::Reset) << boots[2].Detail;
  ASSERT_TRUE(boots[2].Reset.has_value());
  EXPECT_EQ(boots[2].Reset->type, EfiResetCold);
  EXPECT_EQ(seen_[2].Control[0], 0x7F);
  EXPECT_EQ(seen_[2].FastBoot, factory);
  EXPECT_EQ(seen_[2].RestoreAllowed, 1);

  EXPECT_NE(boots[3].End, BootEnd::Reset) << boots[3].Detail;
  EXPECT_EQ(seen_[3].FastBoot, factory);
  EXPECT_EQ(seen_[3].Control[0], 0x7F);
  EXPECT_EQ(seen_[3].RestoreAllowed, 1);
}

TEST_P(SettingsScenario, ActpRequestsWaitForAftpAndThenRunTheSameWay) {
  const uint8_t factory = sim::settings::DefaultContents(*sim::settings::FindSetupVariable(u"Setup"))[kFastBoot];
  std::vector<BootRecord> boots = Boots(4, [&](sim::VariableStore& s, unsigned boot) {
    if (boot == 2) {
      // Both asked for at once: "AFTP" goes first, "ACTP" waits a boot.
      ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Aftp, Request::Take));
      ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Actp, Request::Take));
    }
    if (boot == 4) {
      ASSERT_TRUE(sim::settings::SetByte(s, u"Setup", sim::settings::kSetupGuid, kFastBoot, factory ^ 0xFF));
      ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Actp, Request::WriteBack));
    }
  });
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[1].Control[0], 0x7F);
  EXPECT_EQ(seen_[1].Control[1], 0xFD);
  EXPECT_EQ(seen_[1].Actp, Bytes(512, 0xFF));
  EXPECT_NE(boots[2].End, BootEnd::Reset) << boots[2].Detail;
  EXPECT_EQ(seen_[2].Control[1], 0x7F);
  EXPECT_EQ(seen_[2].Actp[kActpFastBoot], factory);
  EXPECT_EQ(Bytes(seen_[2].Actp.begin() + 126, seen_[2].Actp.begin() + 130), (Bytes{'R', 'U', 'V', 'O'}));
  ASSERT_EQ(boots[3].End, BootEnd::Reset) << boots[3].Detail;
  EXPECT_EQ(seen_[3].Control[1], 0x7F);
  EXPECT_EQ(seen_[3].FastBoot, factory);
}

TEST_P(SettingsScenario, ALockedWriteBackStaysPendingAcrossBoots) {
  std::vector<BootRecord> boots = Boots(3, [](sim::VariableStore& s, unsigned boot) {
    if (boot == 2) ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Aftp, Request::WriteBack));
  });
  ASSERT_EQ(seen_.size(), 3u);
  for (unsigned i = 1; i < 3; ++i) {
    EXPECT_NE(boots[i].End, BootEnd::Reset) << boots[i].Detail;
    EXPECT_EQ(seen_[i].Control[0], 0xFE);
    EXPECT_EQ(seen_[i].RestoreAllowed, 0);
  }
}

// An OS tool deletes "AFTP" and asks for its write-back: the snapshot made anew holds no
// settings, so nothing is written back, nothing resets, and the write-back stays locked until a
// snapshot is taken; a snapshot cut after its first 34 bytes writes back only the settings it
// holds.
TEST_P(SettingsScenario, ASnapshotNotStoredWholeWritesBackNoSettingItDoesNotHold) {
  const Bytes factory = sim::settings::DefaultContents(*sim::settings::FindSetupVariable(u"Setup"));
  std::vector<BootRecord> boots = Boots(6, [&](sim::VariableStore& s, unsigned boot) {
    if (boot == 2) ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Aftp, Request::Take));
    if (boot == 5) {
      // The requester, told that no write-back is possible ("Setup" byte 3046 is 0), withdraws
      // it and asks for a snapshot instead.
      const sim::Variable* control = s.Find(u"AUPN", sim::settings::kSnapshotVendorGuid);
      ASSERT_NE(control, nullptr);
      Bytes c = control->data;
      c[0] = static_cast<uint8_t>((c[0] | 0x01) & ~0x02);
      s.Put(u"AUPN", sim::settings::kSnapshotVendorGuid, control->attributes, c);
    }
    if (boot == 3) {
      ASSERT_TRUE(sim::settings::SetByte(s, u"Setup", sim::settings::kSetupGuid, kFastBoot, factory[kFastBoot] ^ 0xFF));
      ASSERT_TRUE(sim::settings::SetByte(s, u"Setup", sim::settings::kSetupGuid, kMacSwitch, factory[kMacSwitch] ^ 0xFF));
      ASSERT_TRUE(s.Erase(u"AFTP", sim::settings::kSnapshotVendorGuid));
      ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Aftp, Request::WriteBack));
    }
    if (boot == 6) {
      const sim::Variable* aftp = s.Find(u"AFTP", sim::settings::kSnapshotVendorGuid);
      ASSERT_NE(aftp, nullptr);
      s.Put(u"AFTP", sim::settings::kSnapshotVendorGuid, aftp->attributes,
            Bytes(aftp->data.begin(), aftp->data.begin() + kAftpFastBoot + 1));
      ASSERT_TRUE(sim::settings::SetByte(s, u"Setup", sim::settings::kSetupGuid, kFastBoot, 0x5A));
      ASSERT_TRUE(sim::settings::SetByte(s, u"Setup", sim::settings::kSetupGuid, kMacSwitch, 0x5A));
      ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Aftp, Request::WriteBack));
    }
  });
  ASSERT_EQ(seen_.size(), 6u);
  EXPECT_NE(boots[2].End, BootEnd::Reset) << boots[2].Detail;
  EXPECT_EQ(seen_[2].FastBoot, factory[kFastBoot] ^ 0xFF);
  EXPECT_EQ(seen_[2].MacSwitch, factory[kMacSwitch] ^ 0xFF);
  EXPECT_EQ(seen_[2].Aftp, Bytes(512, 0xFF));
  EXPECT_EQ(seen_[2].Control[0], 0xFE);
  EXPECT_NE(boots[3].End, BootEnd::Reset) << boots[3].Detail;
  EXPECT_EQ(seen_[3].Control[0], 0xFE);
  EXPECT_EQ(seen_[3].RestoreAllowed, 0);
  EXPECT_NE(boots[4].End, BootEnd::Reset) << boots[4].Detail;
  EXPECT_EQ(seen_[4].Control[0], 0x7F);  // the take lifted the lock

  ASSERT_EQ(boots[5].End, BootEnd::Reset) << boots[5].Detail;
  EXPECT_EQ(seen_[5].Control[0], 0x7F);
  EXPECT_EQ(seen_[5].FastBoot, factory[kFastBoot] ^ 0xFF);  // as the snapshot of boot 5 holds it
  EXPECT_EQ(seen_[5].MacSwitch, 0x5A);                      // not held by the cut snapshot
}

// The store takes no variable as large as "Setup" for one boot: the write-back cannot write it,
// so it is neither acknowledged nor followed by a reset; the next boot writes it back and resets.
TEST_P(SettingsScenario, AWriteBackThatCannotWriteASetupVariableIsRetriedByTheNextBoot) {
  const uint8_t factory = sim::settings::DefaultContents(*sim::settings::FindSetupVariable(u"Setup"))[kFastBoot];
  std::vector<BootRecord> boots = Boots(4, [&](sim::VariableStore& s, unsigned boot) {
    if (boot == 2) ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Aftp, Request::Take));
    if (boot == 3) {
      ASSERT_TRUE(sim::settings::SetByte(s, u"Setup", sim::settings::kSetupGuid, kFastBoot, factory ^ 0xFF));
      ASSERT_TRUE(sim::settings::RaiseRequest(s, Snapshot::Aftp, Request::WriteBack));
      sim::VariableLimits limits = s.GetLimits();
      limits.max_variable_size = 4000;
      s.SetLimits(limits);
    }
  });
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_NE(boots[2].End, BootEnd::Reset) << boots[2].Detail;
  EXPECT_EQ(seen_[2].Control[0], 0x7E);
  EXPECT_EQ(seen_[2].FastBoot, factory ^ 0xFF);
  ASSERT_EQ(boots[3].End, BootEnd::Reset) << boots[3].Detail;
  EXPECT_EQ(seen_[3].Control[0], 0x7F);
  EXPECT_EQ(seen_[3].FastBoot, factory);
}

INSTANTIATE_FOR_BOTH_FLAVOURS(SettingsScenario);

}  // namespace

// ---- Individual setting variables -------------------------------------------------------------

namespace {

constexpr EFI_GUID kSettingRequestGuid = {0x40549AB1, 0x95A3, 0x49C0, {0xBF, 0x45, 0x2E, 0xC9, 0x10, 0xAF, 0x47, 0xD1}};

class SettingRequestScenario : public SettingsScenario {
 protected:
  void SetUp() override {
    SettingsScenario::SetUp();
    machine_.AddComponent(reset_);
  }
  std::shared_ptr<sim::settings::PlatformResetComponent> reset_ =
      std::make_shared<sim::settings::PlatformResetComponent>();
};

// A request written between boots is applied by the next boot, which asks for a cold reset; the
// boot after it finds nothing to do.
TEST_P(SettingRequestScenario, RequestsAreAppliedOnceAndAskForAReset) {
  std::vector<bool> requestsLeft;
  scenario::RunOptions options;
  options.BeforeDispatch = [](sim::Platform& p, unsigned boot) {
    if (boot != 2) return;
    p.Variables().Put(u"FastBoot", kSettingRequestGuid, sim::settings::kSetupAttributes, {0});
    p.Variables().Put(u"HyperThreading", kSettingRequestGuid, sim::settings::kSetupAttributes, {0});
    p.Variables().Put(u"VT", kSettingRequestGuid, sim::settings::kSetupAttributes, {0, 0});  // wrong size
  };
  std::vector<std::optional<uint8_t>> fastBoot, hyperThreading;
  options.AfterBoot = [&](sim::Platform& p, const BootRecord& record) {
    sim::VariableStore& s = p.Variables();
    fastBoot.push_back(sim::settings::ByteOf(s, u"Setup", sim::settings::kSetupGuid, kFastBoot));
    hyperThreading.push_back(
        sim::settings::ByteOf(s, u"CpuSetup", sim::settings::FindSetupVariable(u"CpuSetup")->Guid, 0x6));
    requestsLeft.push_back(s.Find(u"FastBoot", kSettingRequestGuid) != nullptr ||
                           s.Find(u"HyperThreading", kSettingRequestGuid) != nullptr);
    if (record.Index >= 2) EXPECT_NE(s.Find(u"VT", kSettingRequestGuid), nullptr);
  };
  std::vector<BootRecord> boots = Boot(3, options);
  ASSERT_EQ(boots.size(), 3u);
  EXPECT_EQ(reset_->PendingAtEnd(), (std::vector<uint8_t>{PLATFORM_RESET_NONE, PLATFORM_RESET_COLD,
                                                          PLATFORM_RESET_NONE}));
  EXPECT_EQ(fastBoot[1], 0);
  EXPECT_EQ(hyperThreading[1], 0);
  EXPECT_EQ(requestsLeft, (std::vector<bool>{false, false, false}));
  for (const BootRecord& b : boots) EXPECT_NE(b.End, BootEnd::Reset) << b.Detail;
}

// The store refuses to delete one request at every boot (as under a variable lock held by the
// component that wrote it). The first boot applies it and asks for a reset; the boots after it
// find the setting in place and ask for none, so the machine reaches its loader.
EFI_SET_VARIABLE gStoreSetVariable = nullptr;
EFI_STATUS EFIAPI LockedRequestSetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                          const VOID* data) {
  if (guid != nullptr && *guid == kSettingRequestGuid && name != nullptr && std::u16string_view(name) == u"FastBoot" &&
      (attributes == 0 || size == 0))
    return EFI_WRITE_PROTECTED;
  return gStoreSetVariable(name, guid, attributes, size, data);
}

TEST_P(SettingRequestScenario, ARequestTheStoreWillNotDeleteResetsOnceAndNotAtEveryBoot) {
  const uint8_t factory = sim::settings::DefaultContents(*sim::settings::FindSetupVariable(u"Setup"))[kFastBoot];
  scenario::RunOptions options;
  options.BeforeDispatch = [&](sim::Platform& p, unsigned boot) {
    if (boot == 1) p.Variables().Put(u"FastBoot", kSettingRequestGuid, sim::settings::kSetupAttributes, {uint8_t(factory ^ 1)});
    EFI_RUNTIME_SERVICES* rt = p.RuntimeServices();
    if (rt->SetVariable != LockedRequestSetVariable) {
      gStoreSetVariable = rt->SetVariable;
      rt->SetVariable = LockedRequestSetVariable;
    }
  };
  std::vector<std::optional<uint8_t>> fastBoot;
  std::vector<bool> requestLeft;
  options.AfterBoot = [&](sim::Platform& p, const BootRecord&) {
    fastBoot.push_back(sim::settings::ByteOf(p.Variables(), u"Setup", sim::settings::kSetupGuid, kFastBoot));
    requestLeft.push_back(p.Variables().Find(u"FastBoot", kSettingRequestGuid) != nullptr);
  };
  std::vector<BootRecord> boots = Boot(3, options);
  ASSERT_EQ(boots.size(), 3u);
  EXPECT_EQ(reset_->PendingAtEnd(), (std::vector<uint8_t>{PLATFORM_RESET_COLD, PLATFORM_RESET_NONE,
                                                          PLATFORM_RESET_NONE}));
  EXPECT_EQ(fastBoot, (std::vector<std::optional<uint8_t>>(3, uint8_t(factory ^ 1))));
  EXPECT_EQ(requestLeft, (std::vector<bool>{true, true, true}));
}

INSTANTIATE_FOR_BOTH_FLAVOURS(SettingRequestScenario);

}  // namespace
