// The capsule steps against the platform model: CleanCapsuleVariables (hand-over variables,
// the cleanup hook, once per boot), PublishCapsuleTables over capsule HOBs, and RunCapsuleHook.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootmgr/steps/steps.h"
#include "common/config_tables.h"
#include "tests/capsule/capsule_fixture.h"

namespace capsule_test {
namespace {

using sim::capsule::CapsuleBytes;
using sim::capsule::CapsuleHobsModel;
using sim::capsule::CapsuleHooksModel;
using sim::capsule::MakeCapsule;

// Two distinct GUIDs let the tests tell grouping under one table from separate tables, and show
// whether trouble with one GUID affects the other.
constexpr EFI_GUID kGuidA = {0xAAAA0001, 0x1, 0x2, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kGuidB = {0xBBBB0002, 0x1, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr UINT32 kPopulate = CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE;
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Adds the two sides of a capsule step to the fixture: preparations made as the platform, under
// ModelScope, and the step itself made as the driver, under DriverScope. PowerOn has to come
// before any of these helpers, since they use the platform it creates.
class CapsuleStepsTest : public CapsuleTest {
 protected:
  // ModelScope keeps these writes out of the SetVariable count that the tests read: five variables
  // are seeded in the gap test, yet the count afterwards is 4. A failed assertion here leaves this
  // helper but does not stop the calling test.
  void SetCapsuleVariable(const std::u16string& name) {
    sim::ModelScope model(platform());
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(platform().RuntimeServices()->SetVariable(const_cast<CHAR16*>(name.c_str()),
                                                        &CAPSULE_UPDATE_DATA_VARIABLE_GUID, kNv, sizeof data, data),
              EFI_SUCCESS);
  }
  bool HasCapsuleVariable(const std::u16string& name) {
    return platform().Variables().Find(name, CAPSULE_UPDATE_DATA_VARIABLE_GUID) != nullptr;
  }
  // Steps are passed as plain functions and called inside the driver's scope, which ends before
  // the caller inspects the platform.
  template <class Step> EFI_STATUS Run(Step step) {
    sim::DriverScope driver(platform());
    return step();
  }
  // Gives no value when nothing is installed under the GUID, which the tests use to tell an absent
  // table from a published one.
  std::optional<std::vector<const EFI_CAPSULE_HEADER*>> Table(const EFI_GUID& guid) {
    return sim::capsule::CapsuleTable(platform(), guid);
  }
};

// ---- CleanCapsuleVariables ---------------------------------------------------------------------

TEST_F(CapsuleStepsTest, DeletesTheNumberedVariablesUpToTheFirstGap) {
  auto hooks = std::make_shared<CapsuleHooksModel>();
  PowerOn({hooks});
  // The names cover 0 (unnumbered), 1, 2, 4 and 10. With 3 missing, the loop deletes three
  // variables, fails on the fourth attempt and never gets to 4 or 10.
  for (const char16_t* name : {u"CapsuleUpdateData", u"CapsuleUpdateData1", u"CapsuleUpdateData2",
                               u"CapsuleUpdateData4", u"CapsuleUpdateData10"})
    SetCapsuleVariable(name);

  EXPECT_EQ(Run(CleanCapsuleVariables), EFI_SUCCESS);
  for (const char16_t* gone : {u"CapsuleUpdateData", u"CapsuleUpdateData1", u"CapsuleUpdateData2"})
    EXPECT_FALSE(HasCapsuleVariable(gone)) << std::string(gone, gone + std::char_traits<char16_t>::length(gone));
  EXPECT_TRUE(HasCapsuleVariable(u"CapsuleUpdateData4")) << "the missing 3 ends the loop";
  EXPECT_TRUE(HasCapsuleVariable(u"CapsuleUpdateData10"));
  EXPECT_EQ(platform().Faults().SetVariables(), 4u) << "three deletions and the one that found nothing";
  EXPECT_EQ(hooks->CleanupCalls(), (std::vector<uint64_t>{0}));
}

TEST_F(CapsuleStepsTest, WithoutTheFirstVariableOnlyTheHookAndThePublicationHappen) {
  auto hooks = std::make_shared<CapsuleHooksModel>();
  auto capsules = std::make_shared<CapsuleHobsModel>();
  capsules->Add(MakeCapsule(kGuidA, kPopulate, {9, 9}));
  PowerOn({hooks, capsules});
  // Number 1 alone is already behind a gap, because the unnumbered name is tried first. That
  // single attempt finds nothing and ends the loop, hence the count of 1 below.
  SetCapsuleVariable(u"CapsuleUpdateData1");

  EXPECT_EQ(Run(CleanCapsuleVariables), EFI_SUCCESS);
  EXPECT_TRUE(HasCapsuleVariable(u"CapsuleUpdateData1"));
  EXPECT_EQ(platform().Faults().SetVariables(), 1u);
  EXPECT_EQ(hooks->CleanupCalls().size(), 1u);
  // Nothing here calls PublishCapsuleTables directly, so the table shows that
  // CleanCapsuleVariables publishes as well, even when there was no variable to delete.
  ASSERT_TRUE(Table(kGuidA).has_value());
  EXPECT_EQ(*Table(kGuidA), (std::vector<const EFI_CAPSULE_HEADER*>{capsules->Header(0)}));
}

TEST_F(CapsuleStepsTest, RunsOncePerBoot) {
  auto hooks = std::make_shared<CapsuleHooksModel>();
  PowerOn({hooks});
  SetCapsuleVariable(u"CapsuleUpdateData");
  EXPECT_EQ(Run(CleanCapsuleVariables), EFI_SUCCESS);
  // The variable is put back so that a second pass would have something to delete. Its survival,
  // and not just the returned status, proves that the second call did nothing. PowerOn resets the
  // capsule state, which is what lets every test start with a first call.
  SetCapsuleVariable(u"CapsuleUpdateData");
  EXPECT_EQ(Run(CleanCapsuleVariables), EFI_SUCCESS);
  EXPECT_TRUE(HasCapsuleVariable(u"CapsuleUpdateData"));
  EXPECT_EQ(hooks->CleanupCalls().size(), 1u);
}

TEST_F(CapsuleStepsTest, WorksWithoutTheCleanupHook) {
  auto capsules = std::make_shared<CapsuleHobsModel>();
  capsules->Add(MakeCapsule(kGuidA, kPopulate));
  PowerOn({capsules});
  SetCapsuleVariable(u"CapsuleUpdateData");
  // A missing cleanup hook is not an error: the step still succeeds, and both the deletion and the
  // publication take place.
  EXPECT_EQ(Run(CleanCapsuleVariables), EFI_SUCCESS);
  EXPECT_FALSE(HasCapsuleVariable(u"CapsuleUpdateData"));
  EXPECT_TRUE(Table(kGuidA).has_value());
}

// ---- PublishCapsuleTables ----------------------------------------------------------------------

TEST_F(CapsuleStepsTest, CapsulesOfOneGuidShareOneTableInHobOrder) {
  // GUID A is interleaved with B and with an unflagged capsule, so grouping has to look past the
  // neighbouring HOB. A gets capsules 0, 2 and 4, B gets capsule 1, and capsule 3 is left out for
  // lack of the populate flag.
  auto capsules = std::make_shared<CapsuleHobsModel>();
  capsules->Add(MakeCapsule(kGuidA, kPopulate, {1}));                                   // 0
  capsules->Add(MakeCapsule(kGuidB, kPopulate | CAPSULE_FLAGS_PERSIST_ACROSS_RESET));  // 1
  capsules->Add(MakeCapsule(kGuidA, kPopulate, {2}));                                   // 2
  capsules->Add(MakeCapsule(kGuidA, CAPSULE_FLAGS_PERSIST_ACROSS_RESET, {3}));          // 3: no flag
  capsules->Add(MakeCapsule(kGuidA, kPopulate, {4}));                                   // 4
  PowerOn({capsules});
  // Both baselines are taken after PowerOn, which allocates the capsule work buffer itself;
  // otherwise that buffer would be mistaken for a table.
  const size_t pool = LivePool();
  const size_t traceStart = platform().Trace().Entries().size();

  EXPECT_EQ(Run(PublishCapsuleTables), EFI_SUCCESS);
  ASSERT_TRUE(Table(kGuidA).has_value());
  EXPECT_EQ(*Table(kGuidA), (std::vector<const EFI_CAPSULE_HEADER*>{capsules->Header(0), capsules->Header(2),
                                                                    capsules->Header(4)}));
  ASSERT_TRUE(Table(kGuidB).has_value());
  EXPECT_EQ(*Table(kGuidB), (std::vector<const EFI_CAPSULE_HEADER*>{capsules->Header(1)}));
  EXPECT_EQ(LivePool(), pool + 2) << "the two tables stay for the operating system";

  // The tables are runtime data of 8 + 8 n bytes.
  const auto& entries = platform().Trace().Entries();
  std::vector<std::string> allocations;
  for (size_t i = traceStart; i < entries.size(); ++i)
    if (entries[i].service == "AllocatePool") allocations.push_back(entries[i].args);
  ASSERT_EQ(allocations.size(), 2u);
  // A holds three pointers, 8 + 8 * 3 = 32 bytes, and B holds one, 8 + 8 * 1 = 16. The order shows
  // that tables are made in the order in which their GUIDs first appear, each allocated once at
  // its final size.
  EXPECT_EQ(allocations, (std::vector<std::string>{"RuntimeServicesData, 32", "RuntimeServicesData, 16"}));

  // A second publication finds both GUIDs taken and adds nothing.
  EXPECT_EQ(Run(PublishCapsuleTables), EFI_SUCCESS);
  EXPECT_EQ(LivePool(), pool + 2);
}

TEST_F(CapsuleStepsTest, AnExistingTableUnderTheGuidIsLeftAlone) {
  auto capsules = std::make_shared<CapsuleHobsModel>();
  capsules->Add(MakeCapsule(kGuidA, kPopulate));
  PowerOn({capsules});
  // Only the address matters, as a marker that can be recognised later. The publication must
  // neither replace this entry nor add the capsule to it.
  static UINT64 existing = 0x1234;
  {
    sim::ModelScope model(platform());
    ASSERT_EQ(platform().BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&kGuidA), &existing),
              EFI_SUCCESS);
  }
  EXPECT_EQ(Run(PublishCapsuleTables), EFI_SUCCESS);
  void* table = nullptr;
  {
    sim::DriverScope driver(platform());
    ASSERT_EQ(FindConfigTable(&kGuidA, &table), EFI_SUCCESS);
  }
  EXPECT_EQ(table, &existing);
}

TEST_F(CapsuleStepsTest, CapsulesWhoseSizesDoNotHoldTogetherAreNotPublished) {
  // Starts from a sound capsule of 28 header bytes and 16 payload bytes, 44 in all, and overwrites
  // its two size fields. An empty hobLength leaves the HOB at the capsule's real length.
  auto withHeader = [](UINT32 headerSize, UINT32 imageSize, std::optional<uint64_t> hobLength) {
    CapsuleBytes c = MakeCapsule(kGuidA, kPopulate, Bytes(16, 0x5A));
    std::memcpy(c.Bytes.data() + offsetof(EFI_CAPSULE_HEADER, HeaderSize), &headerSize, 4);
    std::memcpy(c.Bytes.data() + offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize), &imageSize, 4);
    c.HobLength = hobLength;
    return c;
  };
  struct Case {
    const char* name;
    CapsuleBytes capsule;
  };
  // Each case breaks one rule and sits next to its limit where it can: a 27-byte HOB or header
  // size is one short of 28, and an image size of 45 is one more than the 44 bytes present. In the
  // third case the image size, 36, is smaller than the header size, 40.
  const std::vector<Case> cases = {
      {"HOB shorter than a capsule header", withHeader(28, 44, 27)},
      {"header size below the header", withHeader(27, 44, std::nullopt)},
      {"image size below the header size", withHeader(40, 36, std::nullopt)},
      {"image size beyond the HOB", withHeader(28, 45, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capsules = std::make_shared<CapsuleHobsModel>();
    // The bad capsule comes first to show that it neither claims the GUID nor hides the sound one
    // after it, and comes again last to show that the collecting pass for a GUID checks sizes too.
    capsules->Add(c.capsule);                              // a malformed first capsule of GUID A
    capsules->Add(MakeCapsule(kGuidA, kPopulate, {7}));    // then a sound one
    capsules->Add(c.capsule);                              // and a malformed later one
    // A new platform for each case, so that a table from the previous round cannot satisfy the
    // lookup.
    PowerOn({capsules});
    EXPECT_EQ(Run(PublishCapsuleTables), EFI_SUCCESS);
    ASSERT_TRUE(Table(kGuidA).has_value());
    EXPECT_EQ(*Table(kGuidA), (std::vector<const EFI_CAPSULE_HEADER*>{capsules->Header(1)}));
  }
}

TEST_F(CapsuleStepsTest, ExhaustedPoolStopsThePublication) {
  auto capsules = std::make_shared<CapsuleHobsModel>();
  capsules->Add(MakeCapsule(kGuidA, kPopulate));
  capsules->Add(MakeCapsule(kGuidB, kPopulate));
  PowerOn({capsules});
  // Armed after PowerOn, whose own work buffer allocation would otherwise be the one to fail.
  platform().Faults().FailPoolAllocation(1);
  EXPECT_EQ(Run(PublishCapsuleTables), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Table(kGuidA).has_value());
  // B is missing as well because running out of memory ends the walk at A, unlike a failed
  // installation, which the next test covers.
  EXPECT_FALSE(Table(kGuidB).has_value());
}

TEST_F(CapsuleStepsTest, AFailedInstallationIsTheResultButTheWalkGoesOn) {
  auto capsules = std::make_shared<CapsuleHobsModel>();
  capsules->Add(MakeCapsule(kGuidA, kPopulate));
  capsules->Add(MakeCapsule(kGuidB, kPopulate));
  PowerOn({capsules});
  const size_t pool = LivePool();
  // Fails the first installation, the one for A. B's later success must not overwrite the error,
  // so the step returns EFI_OUT_OF_RESOURCES although one table is in place.
  platform().Faults().FailService("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Run(PublishCapsuleTables), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Table(kGuidA).has_value());
  EXPECT_TRUE(Table(kGuidB).has_value());
  EXPECT_EQ(LivePool(), pool + 1) << "the table that was not installed is freed";
}

// ---- RunCapsuleHook ----------------------------------------------------------------------------

TEST_F(CapsuleStepsTest, RunCapsuleHookReturnsTheHooksResult) {
  PowerOn();
  // With no models installed there is no hook protocol to find, and the step reports that as
  // EFI_NOT_FOUND.
  EXPECT_EQ(Run(RunCapsuleHook), EFI_NOT_FOUND);

  CapsuleHooksModel::Options options;
  // An error status is used so that a step that ignored the hook's answer and returned success
  // would be caught.
  options.ProcessStatus = EFI_ABORTED;
  auto hooks = std::make_shared<CapsuleHooksModel>(options);
  PowerOn({hooks});
  EXPECT_EQ(Run(RunCapsuleHook), EFI_ABORTED);
  EXPECT_EQ(hooks->ProcessCalls(), 1u);
  // The two hooks are separate: running the process hook must not set off the cleanup hook.
  EXPECT_TRUE(hooks->CleanupCalls().empty());
}

}  // namespace
}  // namespace capsule_test
