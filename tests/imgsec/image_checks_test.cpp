// The image check table and the two security protocols' entry points.
#include <vector>

#include "imgsec/deferred_images.h"
#include "imgsec/image_checks.h"
#include "imgsec/security.h"
#include "tests/imgsec/imgsec_world.h"

namespace imgsec_test {
namespace {

// Recording is a plain function without a context argument, so it reaches the running test's
// calls_ through this pointer. SetUp sets it and TearDown clears it; a recorder must not run
// outside that span.
std::vector<int>* gCalls = nullptr;
// Status returned by Recording<Id>, indexed by Id, which must therefore be below 4.
EFI_STATUS gAnswer[4] = {};

// Each Id makes a separate function, so one test can register several checks and read their order
// from the recorded ids.
template <int Id>
EFI_STATUS Recording(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN, BOOLEAN) {
  gCalls->push_back(Id);
  return gAnswer[Id];
}

class ImageCheckTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UtilityLayerInit(platform_.CoreImageHandle(), platform_.SystemTable());
    // The table is a global that outlives a test; without the reset, the counts and call orders
    // asserted below would include earlier registrations.
    ResetImageCheckTable();
    gCalls = &calls_;
    for (auto& a : gAnswer) a = EFI_SUCCESS;
  }
  void TearDown() override {
    gCalls = nullptr;
    UtilityLayerInit(nullptr, nullptr);
  }
  sim::Platform platform_;
  std::vector<int> calls_;
  std::vector<uint8_t> path_ = sim::loader::DevicePathBuilder().PciRoot(0).End();
  UINT8 image_[16] = {};
};

// The measuring check is registered first yet recorded last: registrations 0, 1, 2 run as 1, 2, 0,
// and the two verify checks keep their order.
TEST_F(ImageCheckTableTest, MeasureChecksRunAfterEveryOtherCheck) {
  RegisterImageCheck(Recording<0>, IMAGE_CHECK_MEASURE | IMAGE_CHECK_NEEDS_FILE);
  RegisterImageCheck(Recording<1>, IMAGE_CHECK_VERIFY);
  RegisterImageCheck(Recording<2>, IMAGE_CHECK_VERIFY | IMAGE_CHECK_NEEDS_FILE);
  EXPECT_EQ(RunImageChecks(0x0F, 0, Dp(path_), image_, sizeof(image_), FALSE), EFI_SUCCESS);
  EXPECT_EQ(calls_, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(ImageCheckTable.MeasureCount, 1u);
  EXPECT_EQ(ImageCheckTable.RegisteredOperations, 0x80000005u);
}

// Seventeen calls show that the first 16 entries survive the growth, and the final 1 shows that
// the new entry sits after them.
TEST_F(ImageCheckTableTest, SeventeenthRegistrationGrowsTheTableTo32) {
  for (int i = 0; i < 16; ++i) RegisterImageCheck(Recording<0>, IMAGE_CHECK_VERIFY);
  EXPECT_EQ(ImageCheckTable.Capacity, 16u);
  RegisterImageCheck(Recording<1>, IMAGE_CHECK_VERIFY);
  EXPECT_EQ(ImageCheckTable.Capacity, 32u);
  EXPECT_EQ(ImageCheckTable.Count, 17u);
  RunImageChecks(IMAGE_CHECK_VERIFY, 0, Dp(path_), image_, 1, FALSE);
  EXPECT_EQ(calls_.size(), 17u);
  EXPECT_EQ(calls_.back(), 1);
}

// The reset table has no room yet, so the first registration needs the pool and meets the fault.
// The same registration then succeeds, so a failure must leave nothing behind that blocks a retry.
TEST_F(ImageCheckTableTest, RegistrationThatCannotGrowLeavesTheTableAlone) {
  platform_.Faults().FailPoolAllocation(1);  // the next pool allocation fails
  {
    sim::DriverScope driver(platform_);
    EXPECT_EQ(RegisterImageCheck(Recording<0>, IMAGE_CHECK_VERIFY), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(ImageCheckTable.Count, 0u);
  EXPECT_EQ(RegisterImageCheck(Recording<0>, IMAGE_CHECK_VERIFY), EFI_SUCCESS);
}

// Without an image, 0x0F runs check 0 alone; check 2 runs once its own operation is asked for.
// With a one-byte image, checks 0 and 1 run. The recorders append, so calls_ is cleared between
// runs. A run with neither path nor buffer is refused.
TEST_F(ImageCheckTableTest, EligibilityFollowsTheBufferAndTheOperationsAsked) {
  RegisterImageCheck(Recording<0>, IMAGE_CHECK_VERIFY | IMAGE_CHECK_CONNECT);  // both kinds
  RegisterImageCheck(Recording<1>, IMAGE_CHECK_VERIFY);                        // images only
  RegisterImageCheck(Recording<2>, IMAGE_CHECK_AUTH_STATE);                    // no image only
  RunImageChecks(0x0F, 0, Dp(path_), nullptr, 0, FALSE);
  EXPECT_EQ(calls_, (std::vector<int>{0}));
  calls_.clear();
  RunImageChecks(IMAGE_CHECK_AUTH_STATE, 0, Dp(path_), nullptr, 0, FALSE);
  EXPECT_EQ(calls_, (std::vector<int>{2}));
  calls_.clear();
  RunImageChecks(0x0F, 0, Dp(path_), image_, 1, FALSE);
  EXPECT_EQ(calls_, (std::vector<int>{0, 1}));
  EXPECT_EQ(RunImageChecks(0x0F, 0, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
}

// Check 0 answers with a warning, which is not an error, so check 1 runs. Its EFI_ACCESS_DENIED
// ends the run and becomes the result, and check 2 is not reached.
TEST_F(ImageCheckTableTest, FirstErrorStopsTheRunWarningsDoNot) {
  RegisterImageCheck(Recording<0>, IMAGE_CHECK_VERIFY);
  RegisterImageCheck(Recording<1>, IMAGE_CHECK_VERIFY);
  RegisterImageCheck(Recording<2>, IMAGE_CHECK_VERIFY);
  gAnswer[0] = EFI_WARN_STALE_DATA;
  gAnswer[1] = EFI_ACCESS_DENIED;
  EXPECT_EQ(RunImageChecks(IMAGE_CHECK_VERIFY, 0, Dp(path_), image_, 1, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(calls_, (std::vector<int>{0, 1}));
}

// ---- The protocols on a started driver ----------------------------------------------------

struct PolicyStub {
  DeviceLoadPolicyProtocol Protocol;
  // The answers and the call count are static because Get is a plain function that ignores its
  // protocol argument. They keep their values between tests, so SetUp resets them.
  static inline EFI_STATUS Status = EFI_SUCCESS;
  static inline INT32 Verdict = 0;
  static inline int Calls = 0;
  static EFI_STATUS EFIAPI Get(DeviceLoadPolicyProtocol*, const EFI_DEVICE_PATH_PROTOCOL*, INT32* verdict) {
    ++Calls;
    *verdict = Verdict;
    // The verdict is written even when Status is an error, which lets a test combine a blocked
    // verdict with a failed call.
    return Status;
  }
};

class SecurityProtocolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion ends SetUp and the test body is skipped, so the tests can use both
    // protocol pointers without checking them.
    ASSERT_EQ(world_.StartDriver(), EFI_SUCCESS);
    sim::ModelScope model(world_.Platform());
    void* p = nullptr;
    ASSERT_EQ(world_.Bs()->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &p), EFI_SUCCESS);
    security2_ = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(p);
    ASSERT_EQ(world_.Bs()->LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, &p), EFI_SUCCESS);
    security_ = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(p);
    PolicyStub::Status = EFI_SUCCESS;
    PolicyStub::Verdict = 0;
    PolicyStub::Calls = 0;
  }
  // Kept out of SetUp so that a test can ask its question while no policy is present. The null
  // handle makes the boot service create a new one.
  void InstallPolicy() {
    sim::ModelScope model(world_.Platform());
    EFI_HANDLE h = nullptr;
    world_.Bs()->InstallProtocolInterface(&h, &kDeviceLoadPolicyProtocolGuid, EFI_NATIVE_INTERFACE, &policy_.Protocol);
  }
  World world_;
  EFI_SECURITY2_ARCH_PROTOCOL* security2_ = nullptr;
  EFI_SECURITY_ARCH_PROTOCOL* security_ = nullptr;
  PolicyStub policy_{{0x00010000, PolicyStub::Get}};
  std::vector<uint8_t> path_ = sim::loader::DevicePathBuilder().PciRoot(0).Pci(2, 0).End();
};

TEST_F(SecurityProtocolsTest, BothProtocolsShareOneHandleAndDeferredLoadHasItsOwn) {
  EXPECT_NE(gImageSecurity.SecurityHandle, nullptr);
  EXPECT_NE(gImageSecurity.DeferredImageHandle, nullptr);
  EXPECT_NE(gImageSecurity.SecurityHandle, gImageSecurity.DeferredImageHandle);
  const auto protocols = world_.Platform().ProtocolsOn(gImageSecurity.SecurityHandle);
  EXPECT_EQ(protocols.size(), 2u);
  // The table holds the device block check and, last, the measurement (verification is not armed).
  EXPECT_EQ(ImageCheckTable.Count, 2u);
  EXPECT_EQ(ImageCheckTable.Entries[0].Operations, IMAGE_CHECK_VERIFY | IMAGE_CHECK_CONNECT);
}

TEST_F(SecurityProtocolsTest, FileAuthenticationState) {
  EXPECT_EQ(security_->FileAuthenticationState(security_, EFI_AUTH_STATUS_TEST_FAILED, Dp(path_)), EFI_SUCCESS);
  EXPECT_EQ(security_->FileAuthenticationState(security_, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SecurityProtocolsTest, DeviceQuestionRunsOnlyTheDeviceBlockCheck) {
  InstallPolicy();
  PolicyStub::Verdict = kDevicePolicyBlocked;
  // A null buffer asks about the device at the path and not about an image; the blocked verdict
  // comes back as EFI_SECURITY_VIOLATION.
  EXPECT_EQ(security2_->FileAuthentication(security2_, Dp(path_), nullptr, 0, FALSE), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(PolicyStub::Calls, 1);
  // A device question is never deferred.
  EXPECT_EQ(gDeferredImages.Count, 0u);
}

// Blocking takes both a successful call and the blocked verdict: EFI_NOT_FOUND with that verdict
// passes, and so does success with verdict 2.
TEST_F(SecurityProtocolsTest, BlockedVerdictWithAnErrorStatusDoesNotBlock) {
  InstallPolicy();
  PolicyStub::Verdict = kDevicePolicyBlocked;
  PolicyStub::Status = EFI_NOT_FOUND;
  EXPECT_EQ(security2_->FileAuthentication(security2_, Dp(path_), nullptr, 0, FALSE), EFI_SUCCESS);
  PolicyStub::Status = EFI_SUCCESS;
  PolicyStub::Verdict = 2;
  EXPECT_EQ(security2_->FileAuthentication(security2_, Dp(path_), nullptr, 0, FALSE), EFI_SUCCESS);
}

// The first answer is success because no policy exists. The second call has to find the one
// installed in between, so the absence must not be remembered.
TEST_F(SecurityProtocolsTest, PolicyIsLocatedOnFirstUseAndRetriedWhileAbsent) {
  EXPECT_EQ(security2_->FileAuthentication(security2_, Dp(path_), nullptr, 0, FALSE), EFI_SUCCESS);
  InstallPolicy();
  PolicyStub::Verdict = kDevicePolicyBlocked;
  EXPECT_EQ(security2_->FileAuthentication(security2_, Dp(path_), nullptr, 0, FALSE), EFI_SECURITY_VIOLATION);
}

TEST_F(SecurityProtocolsTest, BothNullIsInvalid) {
  EXPECT_EQ(security2_->FileAuthentication(security2_, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
}

// Starting the driver leaves the count at 0, and the one marker installation after it gives 1.
TEST_F(SecurityProtocolsTest, OnlyMarkerInstallationsAfterTheEntryArm) {
  EXPECT_EQ(gImageSecurity.ArmingCount, 0u);
  world_.InstallMarker(kBdsStartedMarkerGuid, /*uninstall=*/true);
  EXPECT_EQ(gImageSecurity.ArmingCount, 1u);
}

// End of DXE is signalled before the lock marker is installed. Afterwards the event must be gone
// and no illegal-state code reported.
TEST_F(SecurityProtocolsTest, LockGuardWithNothingUntrustedLetsTheBootGoOn) {
  EXPECT_NE(gImageSecurity.ReadyToLockEvent, nullptr);  // the immediate first run kept it
  world_.SignalEndOfDxe();
  EXPECT_TRUE(gImageSecurity.EndOfDxeSeen);
  world_.InstallMarker(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, false);
  EXPECT_EQ(gImageSecurity.ReadyToLockEvent, nullptr);
  EXPECT_EQ(world_.Platform().StatusCodes().CountValue(kIllegalStateCodeValue), 0u);
}

}  // namespace
}  // namespace imgsec_test
