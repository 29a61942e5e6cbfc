// Whole boots of the default machine, in both driver flavours, with the firmware update pieces:
// a capsule handed over in the HOBs is published as a configuration table and the capsule
// hand-over variables are gone after the boot; an update image handed to the BIOS Guard
// firmware management instance (by the platform's capsule hook, as a capsule processor would)
// is validated in SMM and written by BIOS Guard through the boot manager's own SetImage.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "sim/services/bios_guard/bios_guard_service.h"
#include "sim/services/bios_guard/update_image_builder.h"
#include "sim/services/capsule/capsule_models.h"
#include "tests/scenarios/driver_files.h"
#include "uefi/protocols/capsule_hooks.h"

namespace {

using sim::machine::BootRecord;
using sim::machine::BootRunner;
using sim::machine::Flavour;
using sim::machine::Machine;
using sim::machine::VariableChange;
using namespace sim::capsule;
using Bytes = std::vector<uint8_t>;

// Both capsules of the hand-over test carry this GUID, and it is also the key under which their
// configuration table is looked up after the boot.
constexpr EFI_GUID kCapsuleGuid = {0x3B8C8162, 0x188C, 0x46A4, {0xAE, 0xC9, 0xBE, 0x43, 0xF1, 0xD6, 0x56, 0x97}};
// The three attributes combine to 0x1 | 0x2 | 0x4 = 7, so the seeded variables are non-volatile
// and visible both to boot services code and at runtime.
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The progress callback is a plain function pointer without a context argument, so its reports
// have to land in a global. A test that counts them must clear it first, because both flavours can
// run in one process.
std::vector<UINTN> gProgress;
EFI_STATUS EFIAPI RecordProgress(UINTN completion) {
  gProgress.push_back(completion);
  return EFI_SUCCESS;
}

// Each test gets a fresh machine for the flavour in its parameter, adds its models and variables
// to it, and then runs the boot. The tests keep shared pointers to the models so that they can ask
// them afterwards what the driver did.
class CapsuleScenario : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    const auto files = scenario::DriverFilesFor(GetParam());
    // Skipping in SetUp also keeps the test body from running, so a tree without the images
    // reports a skip and not a failure. The fatal assertion below stops the body in the same way.
    if (!files) GTEST_SKIP() << "the efi images are not built in this tree";
    std::string error;
    ASSERT_TRUE(sim::machine::BuildDefaultMachine(machine_, *files, &error)) << error;
  }

  // Searches the changes recorded for one boot. The first entry with this name under the capsule
  // GUID decides the answer, and a variable with no entry counts as not deleted, so a hand-over
  // variable that was left alone fails the expectation.
  bool Deleted(const BootRecord& boot, const std::u16string& name) const {
    for (const VariableChange& v : boot.Variables)
      if (v.Name == name && v.Guid == CAPSULE_UPDATE_DATA_VARIABLE_GUID) return v.What == VariableChange::Deleted;
    return false;
  }

  Machine machine_;
};

TEST_P(CapsuleScenario, HandedOverCapsulesArePublishedAndTheirVariablesRemoved) {
  auto capsules = std::make_shared<CapsuleHobsModel>();
  capsules->Add(MakeCapsule(kCapsuleGuid, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, {1, 2, 3}));
  capsules->Add(MakeCapsule(kCapsuleGuid, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, {4, 5}));
  auto hooks = std::make_shared<CapsuleHooksModel>();
  machine_.AddComponent(capsules);
  machine_.AddComponent(hooks);
  // The names have to run on without a gap, since the deletion starts at the unnumbered name and
  // stops at the first number it cannot find. The contents do not feed the expected table, which
  // is compared with the HOB capsules alone.
  machine_.SetVariable(u"CapsuleUpdateData", CAPSULE_UPDATE_DATA_VARIABLE_GUID, kNv, {1, 0, 0, 0, 0, 0, 0, 0});
  machine_.SetVariable(u"CapsuleUpdateData1", CAPSULE_UPDATE_DATA_VARIABLE_GUID, kNv, {2, 0, 0, 0, 0, 0, 0, 0});

  std::optional<std::vector<const EFI_CAPSULE_HEADER*>> table;
  sim::machine::RunOptions options;
  // The table is read inside the callback because that is where the platform is handed out; Run
  // itself returns just the boot records.
  options.AfterBoot = [&](sim::Platform& platform, const BootRecord&) { table = CapsuleTable(platform, kCapsuleGuid); };
  const std::vector<BootRecord> boots = BootRunner(machine_).Run(options);
  ASSERT_EQ(boots.size(), 1u);

  ASSERT_TRUE(table.has_value()) << "no capsule table under the capsule's GUID";
  // This compares addresses, not contents: the table must point at the capsules where the HOBs
  // describe them, in the order they were added.
  EXPECT_EQ(*table, (std::vector<const EFI_CAPSULE_HEADER*>{capsules->Header(0), capsules->Header(1)}));
  EXPECT_TRUE(Deleted(boots[0], u"CapsuleUpdateData"));
  EXPECT_TRUE(Deleted(boots[0], u"CapsuleUpdateData1"));
  // One element means one cleanup call, and the recorded argument is 0.
  EXPECT_EQ(hooks->CleanupCalls(), (std::vector<uint64_t>{0}));
  EXPECT_EQ(hooks->ProcessCalls(), 1u);
  for (const auto& e : boots[0].Trace) EXPECT_FALSE(e.error) << e.ToString();
}

TEST_P(CapsuleScenario, AnUpdateThroughTheBiosGuardInstanceIsValidatedInSmmAndWrittenByBiosGuard) {
  sim::bios_guard::SetProcessorSupport(machine_.Hardware(), true, true);
  auto guard = std::make_shared<sim::bios_guard::BiosGuardServiceModel>(machine_.Hardware());
  sim::bios_guard::BiosControlRegisters control(machine_.Hardware());
  auto fmp = std::make_shared<FirmwareManagementModel>();
  auto smm = std::make_shared<SmmValidationModel>();
  auto hooks = std::make_shared<CapsuleHooksModel>();
  for (const auto& c : std::vector<std::shared_ptr<sim::machine::ComponentModel>>{guard, fmp, smm, hooks})
    machine_.AddComponent(c);

  // An image of two regions and three packages, larger than one SMM chunk.
  sim::bios_guard::UpdateImageSpec spec;
  spec.Kind = 'f';
  spec.Regions = {sim::bios_guard::RegionLine(1, "BIOS", 2), sim::bios_guard::RegionLine(1, "ME", 1)};
  // The package size matters to the call count checked below: the whole image must be larger than
  // one SMM chunk but still fit in two.
  for (uint8_t tag = 1; tag <= 3; ++tag) spec.Packages.push_back(sim::bios_guard::MakePackage(tag, 64, 30000));
  const Bytes image = sim::bios_guard::BuildUpdateImage(spec);
  ASSERT_GT(image.size(), BIOS_GUARD_SMM_CHUNK_SIZE);

  // EFI_SUCCESS is zero, so starting from a different status makes the test fail if the hook never
  // runs.
  EFI_STATUS updated = EFI_NOT_STARTED;
  std::optional<std::u16string> abort;
  bool patchedWhenCalled = false;
  gProgress.clear();
  hooks->SetProcessAction([&](sim::Platform& platform) {
    // Sampled inside the hook, because the order is the point: the instance's SetImage must
    // already be replaced when the platform's hook looks for it. A check after the boot could not
    // tell when the replacement happened.
    patchedWhenCalled = !fmp->SetImageIsOwn(0);
    updated = SetImageByType(platform, BIOS_GUARD_FMP_IMAGE_TYPE_GUID, image, RecordProgress, &abort);
    return updated;
  });
  const std::vector<BootRecord> boots = BootRunner(machine_).Run({});
  ASSERT_EQ(boots.size(), 1u);

  EXPECT_TRUE(patchedWhenCalled) << "the takeover comes before the capsule hook";
  EXPECT_EQ(updated, EFI_SUCCESS);
  EXPECT_FALSE(abort.has_value());
  // The fake instance records calls to its own SetImage, so an empty list shows that the update
  // went through the replacement.
  EXPECT_TRUE(fmp->SetImageCalls().empty()) << "the instance's own SetImage was reached";
  ASSERT_EQ(smm->ValidatedImages().size(), 1u);
  EXPECT_EQ(smm->ValidatedImages()[0], image);
  EXPECT_EQ(smm->Calls().size(), 3u) << "two chunks and the validation";
  ASSERT_EQ(guard->Executions().size(), 3u);
  // Execution i must carry the body of package i, which checks the order across the region
  // boundary too: packages 1 and 2 belong to the first region and package 3 to the second.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(guard->Executions()[i].Package, sim::bios_guard::PackageBody(spec.Packages[i]));
  // Three packages give three progress reports; the completion values themselves are not checked.
  EXPECT_EQ(gProgress.size(), 3u);
  for (const auto& e : boots[0].Trace) EXPECT_FALSE(e.error) << e.ToString();
}

TEST_P(CapsuleScenario, AnImageTheSmmHandlerRefusesNeverReachesBiosGuard) {
  sim::bios_guard::SetProcessorSupport(machine_.Hardware(), true, true);
  auto guard = std::make_shared<sim::bios_guard::BiosGuardServiceModel>(machine_.Hardware());
  auto fmp = std::make_shared<FirmwareManagementModel>();
  auto smm = std::make_shared<SmmValidationModel>();
  // The model returns this status as the result of validation. The same value must come back from
  // SetImage below, so the refusal is neither swallowed nor turned into another error.
  smm->SetVerdict(EFI_SECURITY_VIOLATION);
  auto hooks = std::make_shared<CapsuleHooksModel>();
  for (const auto& c : std::vector<std::shared_ptr<sim::machine::ComponentModel>>{guard, fmp, smm, hooks})
    machine_.AddComponent(c);
  sim::bios_guard::UpdateImageSpec spec;
  spec.Regions = {sim::bios_guard::RegionLine(1, "BIOS", 1)};
  spec.Packages = {sim::bios_guard::MakePackage(1, 16, 16)};
  const Bytes image = sim::bios_guard::BuildUpdateImage(spec);

  EFI_STATUS updated = EFI_NOT_STARTED;
  std::optional<std::u16string> abort;
  hooks->SetProcessAction([&](sim::Platform& platform) {
    updated = SetImageByType(platform, BIOS_GUARD_FMP_IMAGE_TYPE_GUID, image, nullptr, &abort);
    return updated;
  });
  BootRunner(machine_).Run({});

  EXPECT_EQ(updated, EFI_SECURITY_VIOLATION);
  ASSERT_TRUE(abort.has_value());
  // The abort reason is matched as an exact string, so rewording it in the driver means changing
  // it here as well.
  EXPECT_EQ(*abort, u"Bios Guard BIOS Fmp Validate fail!");
  EXPECT_TRUE(guard->Executions().empty());
}

// The generator puts the flavour's name in the test name in place of an index. GoogleTest requires
// such names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Flavours, CapsuleScenario, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                           return std::string(sim::machine::FlavourName(info.param));
                         });

}  // namespace
