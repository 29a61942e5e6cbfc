// The memory-type check: proposals for the next boot, the limit, and the cold reset on the first
// boot of a fresh variable store.
#include <cstring>

#include <functional>

#include "bootmgr/entry/protocols.h"
#include "bootmgr/steps/memory_type_check.h"
#include "bootmgr/steps/steps.h"
#include "sim/core/reset_run.h"
#include "tests/spine/fixture.h"
#include "uefi/hob.h"

namespace spine_test {
namespace {

struct ProposalCase {
  const char* name;
  UINT32 type, previous, current;
  UINT32 bsDataNow, entryPages;
  UINT32 wantNext;
  bool wantChange;
};

class ProposalTest : public ::testing::TestWithParam<ProposalCase> {};

TEST_P(ProposalTest, ProposesTheNextBucket) {
  const ProposalCase& c = GetParam();
  MemoryTypeRecord r = {c.type, c.previous, c.current, 0};
  bool changed = ProposeNextMemoryTypes(&r, 1, 524288, c.bsDataNow, c.entryPages);
  EXPECT_EQ(r.Next, c.wantNext);
  EXPECT_EQ(changed, c.wantChange);
}

INSTANTIATE_TEST_SUITE_P(
    Buckets, ProposalTest,
    ::testing::Values(
        ProposalCase{"RuntimeDataGrowsByAQuarter", EfiRuntimeServicesData, 0x100, 0x100, 0, 0, 0x140, true},
        ProposalCase{"SmallerUseKeepsTheBucket", EfiRuntimeServicesData, 0x300, 0x200, 0, 0, 0x300, false},
        ProposalCase{"NoUseKeepsTheBucket", EfiACPIMemoryNVS, 0x20, 0, 0, 0, 0x20, false},
        ProposalCase{"UseAboveTheLimitKeepsTheBucket", EfiACPIMemoryNVS, 0x20, 600000, 0, 0, 0x20, false},
        ProposalCase{"GrowthPastTheLimitProposesTheUseItself", EfiACPIMemoryNVS, 0x10, 500000, 0, 0, 500000, true},
        ProposalCase{"BootServicesDataRoundsUpTo256Pages", EfiBootServicesData, 0x800, 0, 0x5000 + 0x1234, 0x5000,
                     0x1300, true},
        ProposalCase{"BootServicesDataOnAMultipleStays", EfiBootServicesData, 0x800, 0, 0x5000 + 0x1300, 0x5000,
                     0x1300, true},
        ProposalCase{"BootServicesDataEqualToTheBucketIsNoChange", EfiBootServicesData, 0x1300, 0, 0x1234, 0x2000,
                     0x1300, false},
        ProposalCase{"UnknownBootServicesDataKeepsTheBucket", EfiBootServicesData, 0x800, 0, 0, 0x5000, 0x800,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProposalSum, AChangeIsReportedOnlyWhenTheSumFitsTheLimit) {
  MemoryTypeRecord r[2] = {{EfiRuntimeServicesData, 0x100, 0x100, 0}, {EfiACPIMemoryNVS, 0x300, 0x100, 0}};
  EXPECT_TRUE(ProposeNextMemoryTypes(r, 2, 0x440, 0, 0));   // 0x140 + 0x300
  EXPECT_FALSE(ProposeNextMemoryTypes(r, 2, 0x43F, 0, 0));
}

struct LimitCase {
  uint64_t systemMemory;
  UINT32 wantPages;
};
class LimitTest : public BootManagerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, HalfTheSystemMemoryAtMostTwoGiB) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  // Rebuild the GCD map: the machine's RAM plus a non-volatile range that never counts.
  sim::GcdMap& gcd = platform().Gcd();
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d : std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>(gcd.Map()))
    if (d.GcdMemoryType == EfiGcdMemoryTypeSystemMemory) gcd.RemoveMemorySpace(d.BaseAddress, d.Length);
  ASSERT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0x100000000ull, GetParam().systemMemory, 0xF), EFI_SUCCESS);
  ASSERT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0x800000000ull, 0x40000000, 0x800F), EFI_SUCCESS);
  EXPECT_EQ(MemoryTypeLimitPages(), GetParam().wantPages);
}

INSTANTIATE_TEST_SUITE_P(Memory, LimitTest,
                         ::testing::Values(LimitCase{8ull << 30, 524288}, LimitCase{2ull << 30, 262144},
                                           LimitCase{(1ull << 30) + 4096, 131073}));

// A machine whose memory type HOB says ACPI NVS 0x20 pages and runtime data 0x100, and whose
// configuration table says this boot used more NVS.
class MemoryTypeResetTest : public BootManagerTest {
 protected:
  explicit MemoryTypeResetTest(sim::Platform::Options o = {}) : BootManagerTest(std::move(o)) { Describe(platform()); }

  static void Describe(sim::Platform& p) {
    const EFI_MEMORY_TYPE_INFORMATION hob[] = {{EfiACPIMemoryNVS, 0x20}, {EfiRuntimeServicesData, 0x100}, {16, 0}};
    p.Hobs().AddGuidHob(EFI_MEMORY_TYPE_INFORMATION_GUID, hob, sizeof(hob));
    static const EFI_MEMORY_TYPE_INFORMATION used[] = {{EfiACPIMemoryNVS, 0x30}, {EfiRuntimeServicesData, 0x80}, {16, 0}};
    sim::ModelScope model(p);
    p.BootServices()->InstallConfigurationTable(&EFI_MEMORY_TYPE_INFORMATION_GUID, const_cast<EFI_MEMORY_TYPE_INFORMATION*>(used));
    p.Pcds().SetBool(sim::PcdKey{std::nullopt, 586}, true);
  }

  // Runs the entry and the step, then installs the protocol that marks the moment of boot.
  // Returns whether the machine reset.
  bool BootToTheCheckPoint() {
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    gBds.BootModeAtEntry = BOOT_WITH_FULL_CONFIGURATION;
    {
      sim::DriverScope driver(platform());
      WatchMemoryTypeInformation();
    }
    return ResetsWhen([&] { InstallMarker(kCheckPoint); });
  }

  // ResetSystem never returns into the driver that called it: a reset leaves the driver's frames
  // as they were, just as a real reset abandons them.
  bool ResetsWhen(const std::function<void()>& action) {
    const bool didReset = sim::RunUntilReset(platform(), action);
    if (didReset) EXPECT_EQ(platform().ResetLog().back().type, EfiResetCold);
    return didReset;
  }

  static constexpr EFI_GUID kCheckPoint = {0x3677770F, 0xEFB2, 0x43B2, {0xB8, 0xAE, 0xB3, 0x02, 0xE9, 0x60, 0x48, 0x82}};
};

TEST_F(MemoryTypeResetTest, FirstBootResetsOnceAndTheNextBootDoesNot) {
  ASSERT_TRUE(BootToTheCheckPoint());
  const sim::Variable* next = platform().Variables().Find(u"MemoryTypeInformation", EFI_MEMORY_TYPE_INFORMATION_GUID);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->attributes, 3u);
  ASSERT_EQ(next->data.size(), 24u);
  EFI_MEMORY_TYPE_INFORMATION proposed[3];
  std::memcpy(proposed, next->data.data(), 24);
  EXPECT_EQ(proposed[0].NumberOfPages, 0x3Cu);  // 0x30 + 0x30 / 4
  EXPECT_EQ(proposed[1].NumberOfPages, 0x100u);  // used less: unchanged
  EXPECT_NE(platform().Variables().Find(u"PreviousMemoryTypeInformation", EFI_MEMORY_TYPE_INFORMATION_GUID), nullptr);

  // The next boot finds "PreviousMemoryTypeInformation" and does not reset for the same reason.
  Reboot();
  Describe(platform());
  EXPECT_FALSE(BootToTheCheckPoint());
  EXPECT_TRUE(platform().ResetLog().empty());
}

TEST_F(MemoryTypeResetTest, WithoutThePcdThereIsNoReset) {
  platform().Pcds().SetBool(sim::PcdKey{std::nullopt, 586}, false);
  EXPECT_FALSE(BootToTheCheckPoint());
  EXPECT_NE(platform().Variables().Find(u"MemoryTypeInformation", EFI_MEMORY_TYPE_INFORMATION_GUID), nullptr);
}

TEST_F(MemoryTypeResetTest, AResetRequestMakesTheNextFiringReset) {
  platform().Pcds().SetBool(sim::PcdKey{std::nullopt, 586}, false);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  ResetRequestProtocol* reset = nullptr;
  ASSERT_EQ(bs_->LocateProtocol(&kResetRequestProtocolGuid, nullptr, reinterpret_cast<void**>(&reset)), EFI_SUCCESS);
  reset->RequestReset(reset);
  gBds.BootModeAtEntry = BOOT_WITH_FULL_CONFIGURATION;
  {
    sim::DriverScope driver(platform());
    WatchMemoryTypeInformation();
  }
  EXPECT_TRUE(ResetsWhen([&] { InstallMarker(kCheckPoint); }));
}

TEST_F(MemoryTypeResetTest, InS4ResumeFlashUpdateAndRecoveryNothingIsArmed) {
  for (EFI_BOOT_MODE mode : {BOOT_ON_S4_RESUME, BOOT_ON_FLASH_UPDATE, BOOT_IN_RECOVERY_MODE}) {
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    gBds.BootModeAtEntry = mode;
    gBds.ResetRequested = TRUE;
    size_t events = platform().LiveEvents();
    {
      sim::DriverScope driver(platform());
      WatchMemoryTypeInformation();
    }
    EXPECT_EQ(platform().LiveEvents(), events) << mode;
    EXPECT_FALSE(ResetsWhen([&] { InstallMarker(kCheckPoint); })) << mode;
  }
}

}  // namespace
}  // namespace spine_test
