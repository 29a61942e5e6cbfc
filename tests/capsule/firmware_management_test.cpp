// The BIOS Guard firmware management takeover (step PatchFirmwareManagement) and the SetImage
// that replaces the instance's own: SMM validation, then the BIOS Guard update, with the fixed
// abort texts on failure.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootmgr/steps/steps.h"
#include "tests/capsule/capsule_fixture.h"

namespace capsule_test {
namespace {

using sim::capsule::FirmwareManagementModel;
using sim::capsule::FmpInstanceOptions;
using sim::capsule::SmmValidationModel;

// Checks which firmware management instance PatchFirmwareManagement takes over, and how the
// BiosGuardSetImage it installs there behaves. The takeover tests power on a model with chosen
// instances, run the step inside a DriverScope, then compare the SetImage pointers and the live
// pool count with what they were before. The SetImage tests start from an instance already patched
// in the fixture constructor. An image then passes SMM validation first and the BIOS Guard update
// second, so a failure in the first stage must leave the second untouched.
constexpr EFI_GUID kOtherImageType = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// The order of the types is the order of the descriptors, which matters because only the first one
// decides the takeover. An empty list gives an instance without descriptors.
FmpInstanceOptions Instance(std::vector<EFI_GUID> types) {
  FmpInstanceOptions o;
  o.ImageTypes = std::move(types);
  return o;
}

// Global because the progress callback is a plain function pointer and has no context argument to
// carry a vector.
std::vector<UINTN> gProgress;
EFI_STATUS EFIAPI RecordProgress(UINTN completion) {
  gProgress.push_back(completion);
  return EFI_SUCCESS;
}

class PatchTest : public CapsuleTest {
 protected:
  // The scope object lives until the step has returned its status, so the whole step runs as
  // driver code on the modelled platform.
  EFI_STATUS Patch() {
    sim::DriverScope driver(platform());
    return PatchFirmwareManagement();
  }
};

TEST_F(PatchTest, TakesOverTheFirstInstanceWhoseFirstDescriptorIsBiosGuard) {
  // Instance 0 has another type while 1 and 2 both match. Only 1 may change, which shows both that
  // a mismatch is passed over and that a second match is not taken. Two instances tried at two
  // calls each make the 4 calls expected below.
  auto fmp = std::make_shared<FirmwareManagementModel>(std::vector<FmpInstanceOptions>{
      Instance({kOtherImageType}), Instance({BiosGuardFmpImageType}), Instance({BiosGuardFmpImageType})});
  PowerOn({fmp});
  // Measured after power-on, so the comparison at the end covers only what the step itself
  // allocates.
  const size_t pool = LivePool();
  EXPECT_EQ(Patch(), EFI_SUCCESS);
  EXPECT_TRUE(fmp->SetImageIsOwn(0));
  EXPECT_EQ(fmp->Protocol(1)->SetImage, &BiosGuardSetImage);
  EXPECT_TRUE(fmp->SetImageIsOwn(2)) << "the walk stops after the instance it took over";
  // Two GetImageInfo calls for each instance tried; the descriptors, the package version
  // names and the handle buffer are all freed.
  EXPECT_EQ(fmp->GetImageInfoCalls(), 4u);
  EXPECT_EQ(LivePool(), pool);
}

// An unsuitable instance is skipped and is not an error, so each case expects EFI_SUCCESS together
// with an unchanged SetImage and an unchanged pool.
TEST_F(PatchTest, LeavesAloneWhatIsNotPlainlyTheBiosGuardInstance) {
  struct Case {
    const char* name;
    FmpInstanceOptions instance;
  };
  std::vector<Case> cases = {
      {"BIOS Guard type only in the second descriptor", Instance({kOtherImageType, BiosGuardFmpImageType})},
      {"GetImageInfo fails on the second call", [] {
         FmpInstanceOptions o;
         // By the second call the descriptor buffer has been allocated, so this case also proves
         // that the buffer is freed on the error path.
         o.InfoFailure = EFI_DEVICE_ERROR;
         return o;
       }()},
      {"reported size beyond the buffer it was given", [] {
         FmpInstanceOptions o;
         o.ReportedSize = 2 * sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
         return o;
       }()},
      {"reported size that ends before the image type", [] {
         FmpInstanceOptions o;
         // The type GUID starts at offset 4 because of its alignment and ends at 20, so 19 bytes
         // leave it one byte short.
         o.ReportedSize = 19;
         return o;
       }()},
      {"no descriptor at all", Instance({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model and a new power-on for each case keep one case's takeover state out of the next.
    auto fmp = std::make_shared<FirmwareManagementModel>(std::vector<FmpInstanceOptions>{c.instance});
    PowerOn({fmp});
    const size_t pool = LivePool();
    EXPECT_EQ(Patch(), EFI_SUCCESS);
    EXPECT_TRUE(fmp->SetImageIsOwn(0));
    EXPECT_EQ(LivePool(), pool);
  }
}

// Finding no instance at all is reported to the caller, unlike finding only unsuitable ones, which
// counts as success.
TEST_F(PatchTest, WithoutAnyInstanceTheLocateErrorIsTheResult) {
  PowerOn();
  EXPECT_EQ(Patch(), EFI_NOT_FOUND);
}

TEST_F(PatchTest, ExhaustedPoolForTheDescriptorsEndsTheStepAtOnce) {
  // The second instance would match. If it stays unpatched, the walk ended at the failed
  // allocation and did not merely skip the first instance.
  auto fmp = std::make_shared<FirmwareManagementModel>(
      std::vector<FmpInstanceOptions>{Instance({kOtherImageType}), Instance({BiosGuardFmpImageType})});
  PowerOn({fmp});
  const size_t pool = LivePool();
  // The first allocation is the handle buffer, the second the first instance's descriptors.
  platform().Faults().FailPoolAllocation(2);
  EXPECT_EQ(Patch(), EFI_SUCCESS);
  EXPECT_TRUE(fmp->SetImageIsOwn(1)) << "the second instance is never reached";
  // The one call is the first instance's first GetImageInfo. Its descriptor buffer is requested
  // after that call, so the failure comes before a second one.
  EXPECT_EQ(fmp->GetImageInfoCalls(), 1u);
  EXPECT_EQ(LivePool(), pool);
}

// ---- The replacement SetImage ------------------------------------------------------------------

class SetImageTest : public CapsuleTest {
 protected:
  // The models must be on the platform before the patch runs, since the step looks for instances
  // only at that moment. Progress is cleared because the vector outlives the fixture and would
  // carry counts over from an earlier test.
  SetImageTest()
      : fmp_(std::make_shared<FirmwareManagementModel>()), smm_(std::make_shared<SmmValidationModel>()) {
    PowerOn({fmp_, smm_});
    sim::DriverScope driver(platform());
    EXPECT_EQ(PatchFirmwareManagement(), EFI_SUCCESS);
    gProgress.clear();
  }

  // Image index 1 is the one the replacement accepts, so tests that are not about the index can
  // leave it out.
  EFI_STATUS SetImage(const Bytes& image, std::optional<std::u16string>* abort = nullptr, UINT8 index = 1) {
    return sim::capsule::SetImageByType(platform(), BiosGuardFmpImageType, image, RecordProgress, abort, index);
  }

  // Shared with the platform setup, so a test can change a model's behaviour and read its records
  // after power-on.
  std::shared_ptr<FirmwareManagementModel> fmp_;
  std::shared_ptr<SmmValidationModel> smm_;
};

TEST_F(SetImageTest, AValidatedImageIsWrittenByBiosGuard) {
  const Bytes image = UpdateImage(3);
  std::optional<std::u16string> abort;
  EXPECT_EQ(SetImage(image, &abort), EFI_SUCCESS);
  EXPECT_FALSE(abort.has_value());
  ASSERT_EQ(smm_->ValidatedImages().size(), 1u);
  // Compares the image as the SMM model received it, byte for byte, and so covers the cutting into
  // chunks as well.
  EXPECT_EQ(smm_->ValidatedImages()[0], image);
  EXPECT_EQ(guard_.Executions().size(), 3u);
  EXPECT_EQ(gProgress.size(), 3u) << "the caller's progress callback reaches the update";
  EXPECT_TRUE(fmp_->SetImageCalls().empty()) << "the instance's own SetImage is no longer called";
}

TEST_F(SetImageTest, WrongIndexOrNoImageIsRefusedBeforeAnythingReachesSmm) {
  std::optional<std::u16string> abort;
  // Indexes 2 and 0 lie on either side of the single valid index 1.
  EXPECT_EQ(SetImage(UpdateImage(), &abort, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetImage(UpdateImage(), &abort, 0), EFI_INVALID_PARAMETER);
  CHAR16* reason = nullptr;
  {
    sim::DriverScope driver(platform());
    // Called directly because the helper takes a byte vector and cannot express a null image with
    // a nonzero size.
    EXPECT_EQ(BiosGuardSetImage(fmp_->Protocol(0), 1, nullptr, 16, nullptr, nullptr, &reason), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(reason, nullptr);
  EXPECT_FALSE(abort.has_value());
  // No SMM call at all, not even a first chunk: the arguments are checked before any communication
  // starts.
  EXPECT_TRUE(smm_->Calls().empty());
  EXPECT_TRUE(guard_.Executions().empty());
}

TEST_F(SetImageTest, FailuresCarryTheirAbortText) {
  struct Case {
    const char* name;
    // Runs after the loop has restored the defaults, so it needs to set only the one thing that
    // fails.
    std::function<void()> arrange;
    EFI_STATUS expected;
    std::u16string text;
  };
  // The first two cases stop in the SMM stage and share its text. The third passes validation and
  // fails in the update, which has its own text, so the text tells which stage failed.
  const std::vector<Case> cases = {
      {"SMM refuses the image", [this] { smm_->SetVerdict(EFI_SECURITY_VIOLATION); }, EFI_SECURITY_VIOLATION,
       u"Bios Guard BIOS Fmp Validate fail!"},
      {"SMM communication fails", [this] { smm_->Options().CommunicateFailure = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, u"Bios Guard BIOS Fmp Validate fail!"},
      {"BIOS Guard not enabled", [this] { sim::bios_guard::SetProcessorSupport(hardware_, true, false); },
       EFI_UNSUPPORTED, u"Bios Guard BIOS Fmp update fail!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so earlier settings are undone here. Otherwise the
    // communication failure of the second case would hide the update failure that the third one is
    // after.
    smm_->SetVerdict(EFI_SUCCESS);
    smm_->Options().CommunicateFailure.reset();
    sim::bios_guard::SetProcessorSupport(hardware_, true, true);
    guard_.ClearExecutions();
    c.arrange();
    const size_t pool = LivePool();
    std::optional<std::u16string> abort;
    EXPECT_EQ(SetImage(UpdateImage(), &abort), c.expected);
    ASSERT_TRUE(abort.has_value());
    EXPECT_EQ(*abort, c.text);
    EXPECT_TRUE(guard_.Executions().empty()) << "nothing is written";
    EXPECT_EQ(LivePool(), pool) << "the caller freed the abort text; nothing else is left";
  }
}

TEST_F(SetImageTest, AbortTextThatCannotBeCopiedIsNull) {
  smm_->SetVerdict(EFI_SECURITY_VIOLATION);
  const Bytes image = UpdateImage();
  // A non-null start value makes the check below meaningful: the pointer can only end up null if
  // SetImage wrote it.
  CHAR16* reason = reinterpret_cast<CHAR16*>(uintptr_t{1});
  // The copy of the abort text is what fails here. The caller must still get the refusal status,
  // not an out-of-resources error.
  platform().Faults().FailPoolAllocation(1);
  {
    sim::DriverScope driver(platform());
    EXPECT_EQ(fmp_->Protocol(0)->SetImage(fmp_->Protocol(0), 1, image.data(), image.size(), nullptr, nullptr, &reason),
              EFI_SECURITY_VIOLATION);
  }
  EXPECT_EQ(reason, nullptr);
}

TEST_F(SetImageTest, NullAbortReasonIsNotWritten) {
  smm_->SetVerdict(EFI_SECURITY_VIOLATION);
  const Bytes image = UpdateImage();
  const size_t pool = LivePool();
  {
    sim::DriverScope driver(platform());
    // The last argument is the abort reason. With null there the status is still returned, and the
    // pool check shows that no text was allocated and lost.
    EXPECT_EQ(fmp_->Protocol(0)->SetImage(fmp_->Protocol(0), 1, image.data(), image.size(), nullptr, nullptr, nullptr),
              EFI_SECURITY_VIOLATION);
  }
  EXPECT_EQ(LivePool(), pool) << "no abort text is made for nobody";
}

}  // namespace
}  // namespace capsule_test
