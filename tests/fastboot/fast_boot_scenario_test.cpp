// Series of whole boots of the default machine in both flavours with the test disks and a
// fast-boot policy component that derives its record from "LastBoot" and "FastBootOption", as
// the platform's policy module does: a full first boot records the last boot, the next boot
// takes the fast path and starts the same loader straight after TryFastBoot, every gate check
// that refuses falls back to the full boot, and a failed fast launch falls back and invalidates
// the records so that the boot after it is a full boot that records afresh.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bootmgr/fastboot/fast_boot.h"
#include "bootmgr/fastboot/fast_boot_records.h"
#include "bootmgr/steps/steps.h"
#include "sim/devices/storage/storage.h"
#include "sim/services/fast_boot/fast_boot_component.h"
#include "tests/bootoptions/option_bytes.h"
#include "tests/loadoptions/disks.h"
#include "tests/scenarios/scenario.h"
#include "uefi/protocols/boot_step_hook.h"

namespace {

using namespace option_test;
using sim::machine::BootEnd;
using sim::machine::VariableChange;

constexpr EFI_GUID kBootStepHookGuid = BOOT_STEP_HOOK_PROTOCOL_GUID;
const std::u16string kLoader = u"\\EFI\\x\\loader.efi";

using BootStepHook = BootStepHookProtocol;

size_t StepIndex(const char* name) {
  for (size_t i = 0; i < kBootStepCount; ++i)
    if (std::strcmp(BootStepNames[i], name) == 0) return i;
  return kBootStepCount;
}

// How many steps each boot reached (the hook is called before every step).
class StepCounter : public sim::machine::ComponentModel {
 public:
  std::string Name() const override { return "step counter"; }
  void Install(sim::Platform& platform) override {
    current_ = this;
    steps.push_back(0);
    EFI_HANDLE handle = nullptr;
    platform.BootServices()->InstallProtocolInterface(&handle, &kBootStepHookGuid, EFI_NATIVE_INTERFACE, &hook_);
  }
  void Uninstall(sim::Platform&) override { current_ = nullptr; }
  std::vector<size_t> steps;

 private:
  static void EFIAPI BeforeStep(BootStepHook*) { ++current_->steps.back(); }
  static inline StepCounter* current_ = nullptr;
  BootStepHook hook_{BeforeStep};
};

// The GPT disk on SATA port 0 of the AHCI controller.
class DiskComponent : public sim::machine::ComponentModel {
 public:
  std::string Name() const override { return "test disk"; }
  void Install(sim::Platform& platform) override {
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Gpt, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
  }
  void Uninstall(sim::Platform&) override { storage_.reset(); }

 private:
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

class FastBootScenarioTest : public scenario::ScenarioTest {
 protected:
  void SetUp() override {
    scenario::ScenarioTest::SetUp();
    if (HasFatalFailure()) return;
    machine_.AddComponent(std::make_shared<DiskComponent>());
    machine_.AddComponent(steps);
    sim::fast_boot::FastBootConfig config;
    config.FromRecords = true;
    config.Record.Enabled = 1;
    config.Record.Mode = 1;
    config.Record.DirectLaunch = 1;
    config.Record.VerifyBootOrder = 1;
    config.Record.ConsoleMode = 1;
    // The test disk stands on its own handles, not behind a PCI controller of the machine: the
    // storage connection by PCI class has nothing to do for it.
    config.Record.StorageConnectMode = 2;
    policy = std::make_shared<sim::fast_boot::FastBootComponent>(config);
    machine_.AddComponent(policy);
    machine_.TestImages().Register("os-loader", [this](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
      ++loaderStarts;
      return loaderStarts == failStart ? EFI_LOAD_ERROR : EFI_SUCCESS;
    });
    // The platform's setup variable, which TryFastBoot needs.
    machine_.SetVariable(u"Setup", kFastBootSetupGuid, 7, Bytes(kFastBootSetupSize, 0));
    Bytes order;
    Put16(order, 1);
    machine_.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, 7, order);
    machine_.SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, 7,
                         LoadOption(LOAD_OPTION_ACTIVE, u"disk",
                                    Path({HardDrive(1, loadopt_test::kEspSignature), FileNode(kLoader)}), {0xA5, 0x5A}));
  }

  std::vector<sim::machine::BootRecord> Run(unsigned boots, std::function<void(sim::Platform&, unsigned)> before = {}) {
    scenario::RunOptions options;
    options.BeforeDispatch = before;
    options.AfterBoot = [this](sim::Platform& platform, const sim::machine::BootRecord&) {
      const sim::Variable* v = platform.Variables().Find(u"LastBoot", kFastBootRecordGuid);
      lastBoot.push_back(v != nullptr ? v->data : Bytes{});
      std::map<std::u16string, Bytes> seen;
      for (const char16_t* name : {u"BootNext", u"OsIndications", u"OsIndicationsSupported", u"BootOptionSupport"})
        if (const sim::Variable* g = platform.Variables().Find(name, EFI_GLOBAL_VARIABLE)) seen[name] = g->data;
      if (const sim::Variable* flow = platform.Variables().Find(u"BootFlow", kBootFlowGuid)) seen[u"BootFlow"] = flow->data;
      globals.push_back(seen);
    };
    return Boot(boots, options);
  }

  static bool Changed(const sim::machine::BootRecord& boot, const std::u16string& name, VariableChange::Kind kind) {
    for (const VariableChange& v : boot.Variables)
      if (v.Name == name && v.What == kind) return true;
    return false;
  }
  size_t PostCodes(const sim::machine::BootRecord& boot) {
    size_t n = 0;
    const auto& accesses = machine_.Hardware().Accesses();
    for (size_t i = boot.FirstHardwareAccess; i < boot.EndHardwareAccess && i < accesses.size(); ++i)
      if (accesses[i].Kind == HwAccess::PortOut && accesses[i].Address == 0x80 && accesses[i].Value == 0xFB) ++n;
    return n;
  }
  // The loader started, and the boot went no further than `lastStep`.
  void ExpectLoaderStarted(const sim::machine::BootRecord& boot) {
    ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
    ASSERT_TRUE(boot.Application.has_value());
    EXPECT_EQ(boot.Application->TestName, "os-loader");
    EXPECT_EQ(boot.Application->BootCurrent, 1);
    EXPECT_EQ(boot.Application->LoadOptions, (Bytes{0xA5, 0x5A}));
  }

  std::shared_ptr<StepCounter> steps = std::make_shared<StepCounter>();
  std::shared_ptr<sim::fast_boot::FastBootComponent> policy;
  int loaderStarts = 0;
  int failStart = 0;  // the start of the loader (1-based over all boots) that fails
  std::vector<Bytes> lastBoot;
  std::vector<std::map<std::u16string, Bytes>> globals;  // after each boot
  static constexpr EFI_GUID kBootFlowGuid = {0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};
};

const size_t kTryFastBoot = StepIndex("TryFastBoot");

TEST_P(FastBootScenarioTest, FirstBootRecordsAndLaterBootsTakeTheFastPath) {
  const auto boots = Run(3);
  ASSERT_EQ(boots.size(), 3u);
  ASSERT_EQ(steps->steps.size(), 3u);

  // A full boot: the walk goes past TryFastBoot, and the normal ready to boot seeds the record.
  ExpectLoaderStarted(boots[0]);
  EXPECT_GT(steps->steps[0], kTryFastBoot + 1);
  EXPECT_TRUE(Changed(boots[0], u"LastBoot", VariableChange::Created));
  EXPECT_TRUE(Changed(boots[0], u"FastBootOption", VariableChange::Created));
  EXPECT_EQ(PostCodes(boots[0]), 0u);
  ASSERT_EQ(lastBoot[0].size(), kLastBootSize);
  EXPECT_EQ(lastBoot[0][0], 1);
  EXPECT_EQ(lastBoot[0][kLastBootFlagsOffset], kRecordFlagFastBootOption);

  // The fast boots: the loader starts from within TryFastBoot; no later step runs.
  for (size_t b = 1; b < 3; ++b) {
    SCOPED_TRACE(b + 1);
    ExpectLoaderStarted(boots[b]);
    EXPECT_EQ(steps->steps[b], kTryFastBoot + 1);
    EXPECT_EQ(PostCodes(boots[b]), 1u);
    EXPECT_EQ(boots[b].Application->DevicePathText.rfind("PciRoot(0x0)/Pci(0x17,0x0)/", 0), 0u)
        << boots[b].Application->DevicePathText;
    ASSERT_EQ(lastBoot[b].size(), kLastBootSize);
    EXPECT_EQ(lastBoot[b][kLastBootRewrittenOffset], 1) << "the record was rewritten";
    EXPECT_EQ(policy->Installed().InProgress, 1) << "the boot ended inside the fast path";
  }
  EXPECT_EQ(loaderStarts, 3);
  // What the hand-off publishes exists after the fast boots too.
  for (size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(globals[b][u"OsIndicationsSupported"], (Bytes{0x1F, 0, 0, 0, 0, 0, 0, 0})) << b + 1;
    EXPECT_EQ(globals[b][u"BootOptionSupport"], Le32(0x313)) << b + 1;
  }
  std::vector<std::string> calls;
  for (const auto& c : policy->Calls()) calls.push_back(c.Name);
  EXPECT_EQ(calls, (std::vector<std::string>{"ShouldAbandon", "BeforeLaunch", "ImageLoaded", "ShouldAbandon",
                                             "BeforeLaunch", "ImageLoaded"}));
}

TEST_P(FastBootScenarioTest, FailedFastLaunchFallsBackAndInvalidatesTheRecords) {
  failStart = 2;  // the loader fails when the fast path starts it
  const auto boots = Run(3);
  ASSERT_EQ(boots.size(), 3u);
  // Boot 2: the fast launch fails, the fallback deletes the record, the normal boot starts the
  // loader again.
  ExpectLoaderStarted(boots[1]);
  EXPECT_GT(steps->steps[1], kTryFastBoot + 1);
  EXPECT_EQ(PostCodes(boots[1]), 1u);
  EXPECT_TRUE(Changed(boots[1], u"LastBoot", VariableChange::Deleted));
  EXPECT_TRUE(lastBoot[1].empty());
  // Boot 3: no record, so a full boot that records afresh.
  ExpectLoaderStarted(boots[2]);
  EXPECT_GT(steps->steps[2], kTryFastBoot + 1);
  EXPECT_EQ(PostCodes(boots[2]), 0u);
  EXPECT_TRUE(Changed(boots[2], u"LastBoot", VariableChange::Created));
  EXPECT_EQ(loaderStarts, 4);
}

// Is the boot a fast one: the loader started from within TryFastBoot.
bool WasFast(const StepCounter& steps, size_t boot) { return steps.steps[boot] == kTryFastBoot + 1; }

// A firmware updater's "BootNext" takes one boot; it is used up there, and once the next boot has
// recorded afresh the boots are fast again.
TEST_P(FastBootScenarioTest, OneBootNextNeverKeepsFastBootOffForGood) {
  const auto boots = Run(4, [](sim::Platform& p, unsigned boot) {
    if (boot == 2) p.Variables().Put(u"BootNext", EFI_GLOBAL_VARIABLE, 7, {1, 0});
  });
  ASSERT_EQ(boots.size(), 4u);
  EXPECT_FALSE(WasFast(*steps, 1));
  ExpectLoaderStarted(boots[1]);
  EXPECT_EQ(globals[1].count(u"BootNext"), 0u) << "the full boot takes the one-shot request";
  EXPECT_FALSE(WasFast(*steps, 2));
  EXPECT_EQ(lastBoot[2].size(), kLastBootSize);
  EXPECT_TRUE(WasFast(*steps, 3));
  ExpectLoaderStarted(boots[3]);
}

// EFI_OS_INDICATIONS_BOOT_TO_FW_UI: no fast boot, the boot reaches the hand-off (which tells the
// boot menu component as for a setup key), and the bit is cleared.
TEST_P(FastBootScenarioTest, AFirmwareUiRequestTakesAFullBootAndIsClearedThere) {
  const auto boots = Run(4, [](sim::Platform& p, unsigned boot) {
    if (boot == 2) p.Variables().Put(u"OsIndications", EFI_GLOBAL_VARIABLE, 7, {0x11, 0, 0, 0, 0, 0, 0, 0});
  });
  ASSERT_EQ(boots.size(), 4u);
  EXPECT_FALSE(WasFast(*steps, 1));
  EXPECT_GT(steps->steps[1], StepIndex("HandOffToBootManagerUi"));
  EXPECT_EQ(globals[1][u"OsIndications"], (Bytes{0x10, 0, 0, 0, 0, 0, 0, 0})) << "only the request bit goes";
  EXPECT_EQ(globals[1][u"BootFlow"], Le32(4));
  EXPECT_FALSE(WasFast(*steps, 2));
  EXPECT_TRUE(WasFast(*steps, 3));
}

// The request written with fewer than its eight bytes (by hand, or by a tool that writes the low
// bytes only): it refuses fast boot as the full value does, so it must be taken, and its bit
// cleared, as the full value is; otherwise every boot after it would be a full one.
TEST_P(FastBootScenarioTest, AShortFirmwareUiRequestIsTakenOnceToo) {
  for (const Bytes& request : {Bytes{0x11}, Bytes{0x11, 0, 0, 0}}) {
    SCOPED_TRACE(request.size());
    steps->steps.clear();
    lastBoot.clear();
    globals.clear();
    const auto boots = Run(4, [&](sim::Platform& p, unsigned boot) {
      if (boot == 2) p.Variables().Put(u"OsIndications", EFI_GLOBAL_VARIABLE, 7, request);
    });
    ASSERT_EQ(boots.size(), 4u);
    EXPECT_FALSE(WasFast(*steps, 1));
    EXPECT_GT(steps->steps[1], StepIndex("HandOffToBootManagerUi"));
    Bytes cleared = request;
    cleared[0] = 0x10;
    EXPECT_EQ(globals[1][u"OsIndications"], cleared) << "only the request bit goes";
    EXPECT_EQ(globals[1][u"BootFlow"], Le32(4));
    EXPECT_FALSE(WasFast(*steps, 2));
    EXPECT_TRUE(WasFast(*steps, 3));
  }
}

// Once the record stands, a fast boot in which nothing changed writes nothing to flash: the
// record rewritten with the bytes it holds, the failure flag that reads 0, the published
// variables and the settings byte published in "Setup" are all left as they are.
TEST_P(FastBootScenarioTest, ASteadyFastBootWritesNothing) {
  std::vector<uint64_t> writes;
  scenario::RunOptions options;
  options.AfterBoot = [&](sim::Platform& platform, const sim::machine::BootRecord&) {
    writes.push_back(platform.Variables().Writes().nv_total);
  };
  const auto boots = Boot(4, options);
  ASSERT_EQ(boots.size(), 4u);
  for (size_t b = 2; b < 4; ++b) {
    SCOPED_TRACE(b + 1);
    ExpectLoaderStarted(boots[b]);
    EXPECT_TRUE(WasFast(*steps, b));
    EXPECT_EQ(writes[b], 0u);
  }
}

// Power lost at each flash write of the boot that records the target (before and after the
// write): the boots after it still start the loader, and the second of them is a fast one.
TEST_P(FastBootScenarioTest, AResetAtEveryWriteOfTheRecordingBootEndsInFastBoots) {
  uint64_t writes = 0;
  {
    scenario::RunOptions options;
    options.AfterBoot = [&](sim::Platform& platform, const sim::machine::BootRecord&) {
      writes = platform.Variables().Writes().nv_total;
    };
    Boot(1, options);
  }
  ASSERT_GT(writes, 1u);
  for (uint64_t k = 1; k <= writes; ++k) {
    for (auto point : {sim::FaultInjector::ResetPoint::BeforeWrite, sim::FaultInjector::ResetPoint::AfterWrite}) {
      SCOPED_TRACE(testing::Message() << "write " << k << (point == sim::FaultInjector::ResetPoint::AfterWrite ? " after" : " before"));
      steps->steps.clear();
      const auto boots = Run(3, [&](sim::Platform& p, unsigned boot) {
        if (boot == 1) p.Faults().ResetAtNvWrite(k, point);
      });
      ASSERT_EQ(boots.size(), 3u);
      ASSERT_EQ(boots[0].End, BootEnd::Reset) << boots[0].Detail;
      ExpectLoaderStarted(boots[1]);
      ExpectLoaderStarted(boots[2]);
      EXPECT_TRUE(WasFast(*steps, 2));
    }
  }
}

// The record's Boot#### was changed by the OS (other load options under the same number), or the
// record itself was cut: the next boot is a full one that records afresh, and the one after is
// fast with what the option now holds.
TEST_P(FastBootScenarioTest, ARecordThatNoLongerHoldsMakesOneFullBootThatRecordsAfresh) {
  struct Case {
    const char* name;
    std::function<void(sim::Platform&)> change;
    Bytes loadOptions;  // of the fast boot that follows
  };
  const Bytes path = Path({HardDrive(1, loadopt_test::kEspSignature), FileNode(kLoader)});
  const Case cases[] = {
      {"the option changed",
       [path](sim::Platform& p) {
         p.Variables().Put(u"Boot0001", EFI_GLOBAL_VARIABLE, 7, LoadOption(LOAD_OPTION_ACTIVE, u"disk", path, {1}));
       },
       {1}},
      {"the record was cut",
       [](sim::Platform& p) {
         Bytes cut = p.Variables().Find(u"FastBootOption", kFastBootRecordGuid)->data;
         cut.resize(cut.size() / 2);
         p.Variables().Put(u"FastBootOption", kFastBootRecordGuid, 7, cut);
       },
       {0xA5, 0x5A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps->steps.clear();
    lastBoot.clear();
    globals.clear();
    // Each run starts from the machine's own store, without records.
    const auto boots = Run(3, [&](sim::Platform& p, unsigned boot) {
      if (boot == 2) c.change(p);
    });
    ASSERT_EQ(boots.size(), 3u);
    EXPECT_FALSE(WasFast(*steps, 0));
    EXPECT_FALSE(WasFast(*steps, 1));
    EXPECT_EQ(lastBoot[1].size(), kLastBootSize) << "recorded afresh";
    EXPECT_TRUE(WasFast(*steps, 2));
    ASSERT_TRUE(boots[2].Application.has_value());
    EXPECT_EQ(boots[2].Application->LoadOptions, c.loadOptions);
  }
}

// The first boot records; before the second, `refuse` makes one check answer false.
class FastBootGateScenarioTest : public FastBootScenarioTest {
 protected:
  void ExpectRefusedSecondBoot(std::function<void(sim::Platform&)> refuse) {
    const auto boots = Run(2, [&](sim::Platform& p, unsigned boot) {
      if (boot == 2) refuse(p);
    });
    ASSERT_EQ(boots.size(), 2u);
    ASSERT_EQ(lastBoot[0].size(), kLastBootSize) << "the first boot records";
    // Boot 2: refused; the fallback deletes the valid record and the full boot runs.
    EXPECT_EQ(boots[1].End, BootEnd::ApplicationStarted) << boots[1].Detail;
    EXPECT_GT(steps->steps[1], kTryFastBoot + 1);
    EXPECT_EQ(PostCodes(boots[1]), 0u);
    EXPECT_TRUE(Changed(boots[1], u"LastBoot", VariableChange::Deleted));
    EXPECT_TRUE(lastBoot[1].empty());
    EXPECT_EQ(policy->Installed().InProgress, 0);
    EXPECT_EQ(loaderStarts, 2);
    for (const auto& call : policy->Calls()) EXPECT_NE(call.Name, "BeforeLaunch") << "no fast path ran";
  }
};

TEST_P(FastBootGateScenarioTest, BootNextRefuses) {
  ExpectRefusedSecondBoot([](sim::Platform& p) { p.Variables().Put(u"BootNext", EFI_GLOBAL_VARIABLE, 7, {1, 0}); });
}

TEST_P(FastBootGateScenarioTest, FileCapsuleDeliveryRefuses) {
  ExpectRefusedSecondBoot(
      [](sim::Platform& p) { p.Variables().Put(u"OsIndications", EFI_GLOBAL_VARIABLE, 7, {4, 0, 0, 0, 0, 0, 0, 0}); });
}

TEST_P(FastBootGateScenarioTest, CapsuleHobRefuses) {
  static uint64_t capsule[4] = {};
  ExpectRefusedSecondBoot(
      [](sim::Platform& p) { p.Hobs().AddCapsule(reinterpret_cast<uint64_t>(capsule), sizeof(capsule)); });
}

TEST_P(FastBootGateScenarioTest, PendingAssignedOrderRefuses) {
  ExpectRefusedSecondBoot([](sim::Platform& p) {
    p.Variables().Put(u"RuvoAssignedBootOrder", kRuvoVariableGuid, 7, Le32(0xFFFFFF8A));
  });
}

TEST_P(FastBootGateScenarioTest, DiskPasswordRefuses) {
  ExpectRefusedSecondBoot([](sim::Platform& p) { p.Variables().Put(u"RuvoHddPasswordExist", kRuvoVariableGuid, 7, {0}); });
}

TEST_P(FastBootGateScenarioTest, OpalPasswordRefuses) {
  ExpectRefusedSecondBoot([](sim::Platform& p) { p.Variables().Put(u"RuvoOpalPasswordExist", kRuvoVariableGuid, 7, {0}); });
}

TEST_P(FastBootGateScenarioTest, SetupDataRefusesAndMarksThePolicy) {
  ExpectRefusedSecondBoot([](sim::Platform& p) {
    Bytes data(kTavrinSetupSize, 0);
    data[0] = 'x';
    p.Variables().Put(u"TavrinSetup", kTavrinSetupGuid, 7, data);
  });
  EXPECT_EQ(policy->Installed().BlockedBySetupData, 1);
}

TEST_P(FastBootGateScenarioTest, CorruptedRomDataWarningRefusesUnderTheAntiTamperCheck) {
  ExpectRefusedSecondBoot([](sim::Platform& p) {
    Bytes setup(kFastBootSetupSize, 0);
    setup[kSetupAntiTamperFirmwareCheck] = 1;
    p.Variables().Put(u"Setup", kFastBootSetupGuid, 7, setup);
    p.Variables().Put(u"RuvoWarningRomdataCorrupted", kRuvoVariableGuid, 7, {1});
  });
}

INSTANTIATE_FOR_BOTH_FLAVOURS(FastBootScenarioTest);
INSTANTIATE_FOR_BOTH_FLAVOURS(FastBootGateScenarioTest);

}  // namespace
