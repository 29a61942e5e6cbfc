// Scenarios around End-of-DXE, played by the test in the boot manager's place: an option ROM
// held back before End-of-DXE and loaded again afterwards through the deferred image load
// protocol, and an untrusted image run before SMM is locked, which stops the platform.
#include <csetjmp>

#include "common/hw_seam.h"
#include "imgsec/deferred_images.h"
#include "imgsec/security.h"
#include "sim/loader/test_image.h"
#include "tests/imgsec/imgsec_world.h"

namespace imgsec_test {
namespace {

constexpr uint16_t kBootServiceDriver = 11;

class DeferralScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.Registry().Register("oprom", [this](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
      ++starts_;
      return EFI_SUCCESS;
    });
    rom_ = &world_.AddOptionRom({.Device = 3}, sim::loader::MakeTestImage("oprom", kBootServiceDriver));
    ASSERT_EQ(world_.StartDriver(), EFI_SUCCESS);
    world_.Images();
  }
  // The PCI bus hands the ROM's bytes with their path to LoadImage.
  EFI_STATUS LoadFromBuffer(EFI_HANDLE* image) {
    std::vector<uint8_t> path = rom_->ImagePath(0);
    std::vector<uint8_t> bytes = rom_->ImageBytes(0);
    return world_.Bs()->LoadImage(FALSE, world_.Platform().CoreImageHandle(), Dp(path), bytes.data(), bytes.size(),
                                  image);
  }
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* Deferred() {
    void* p = nullptr;
    sim::ModelScope model(world_.Platform());
    EXPECT_EQ(world_.Bs()->LocateProtocol(&EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, nullptr, &p), EFI_SUCCESS);
    return static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(p);
  }
  struct Info {
    EFI_STATUS Status;
    EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
    void* Image = reinterpret_cast<void*>(1);
    UINTN Size = 99;
    BOOLEAN BootPolicy = TRUE;
  };
  Info Get(UINTN index) {
    Info i;
    EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* d = Deferred();
    i.Status = d->GetImageInfo(d, index, &i.Path, &i.Image, &i.Size, &i.BootPolicy);
    return i;
  }

  World world_;
  sim::optionrom::PciOptionRomDevice* rom_ = nullptr;
  int starts_ = 0;
};

TEST_F(DeferralScenario, OptionRomDeferredUntilEndOfDxeThenReloaded) {
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadFromBuffer(&image), EFI_ACCESS_DENIED);
  EXPECT_EQ(LoadFromBuffer(&image), EFI_ACCESS_DENIED);
  EXPECT_EQ(gDeferredImages.Count, 1u);

  Info first = Get(0);
  ASSERT_EQ(first.Status, EFI_SUCCESS);
  EXPECT_EQ(sim::loader::CopyDevicePath(first.Path), rom_->ImagePath(0));
  EXPECT_EQ(first.Image, nullptr);
  EXPECT_EQ(first.Size, 0u);
  EXPECT_EQ(first.BootPolicy, FALSE);
  EXPECT_EQ(Get(1).Status, EFI_NOT_FOUND);

  // The boot manager's End-of-DXE step: the event group, then SMM ready to lock, then the
  // deferred images, loaded again by their paths and started.
  world_.SignalEndOfDxe();
  world_.InstallMarker(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, false);
  for (UINTN index = 0;; ++index) {
    Info info = Get(index);
    if (info.Status != EFI_SUCCESS) break;
    EFI_HANDLE reloaded = nullptr;
    ASSERT_EQ(world_.Bs()->LoadImage(info.BootPolicy, world_.Platform().CoreImageHandle(), info.Path, nullptr, 0,
                                     &reloaded),
              EFI_SUCCESS);
    EXPECT_EQ(world_.Bs()->StartImage(reloaded, nullptr, nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(gImageSecurity.UntrustedImageAfterEndOfDxe);
  // Index 1 does not compact: the started entry is still there.
  EXPECT_EQ(Get(1).Status, EFI_NOT_FOUND);
  EXPECT_EQ(gDeferredImages.Count, 1u);
  // Index 0 drops it first.
  EXPECT_EQ(Get(0).Status, EFI_NOT_FOUND);
  EXPECT_EQ(gDeferredImages.Count, 0u);
  // The lock came before the untrusted image: no halt, no report.
  EXPECT_EQ(world_.Platform().StatusCodes().CountValue(kIllegalStateCodeValue), 0u);
}

TEST_F(DeferralScenario, CompactionKeepsTheOrderOfWhatWasNotStarted) {
  auto& second = world_.AddOptionRom({.Device = 4}, sim::loader::MakeTestImage("oprom", kBootServiceDriver));
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadFromBuffer(&image), EFI_ACCESS_DENIED);
  std::vector<uint8_t> p2 = second.ImagePath(0), b2 = second.ImageBytes(0);
  EXPECT_EQ(world_.Bs()->LoadImage(TRUE, world_.Platform().CoreImageHandle(), Dp(p2), b2.data(), b2.size(), &image),
            EFI_ACCESS_DENIED);
  world_.SignalEndOfDxe();
  EXPECT_EQ(LoadFromBuffer(&image), EFI_SUCCESS);  // the first one runs again
  Info info = Get(0);
  ASSERT_EQ(info.Status, EFI_SUCCESS);
  EXPECT_EQ(sim::loader::CopyDevicePath(info.Path), p2);
  EXPECT_EQ(info.BootPolicy, TRUE);
  EXPECT_EQ(Get(1).Status, EFI_NOT_FOUND);
}

TEST_F(DeferralScenario, GetImageInfoRefusesNullArguments) {
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* d = Deferred();
  EFI_DEVICE_PATH_PROTOCOL* path;
  void* image;
  UINTN size;
  BOOLEAN policy;
  EXPECT_EQ(d->GetImageInfo(nullptr, 0, &path, &image, &size, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, nullptr, &image, &size, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, &path, nullptr, &size, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, &path, &image, nullptr, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d->GetImageInfo(d, 0, &path, &image, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DeferralScenario, TrustedImagesAreNeverDeferred) {
  auto& embedded = world_.AddOptionRom({.Device = 5, .EmbeddedRom = true},
                                       sim::loader::MakeTestImage("oprom", kBootServiceDriver));
  std::vector<uint8_t> p = embedded.ImagePath(0), b = embedded.ImageBytes(0);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(world_.Bs()->LoadImage(FALSE, world_.Platform().CoreImageHandle(), Dp(p), b.data(), b.size(), &image),
            EFI_SUCCESS);
  EXPECT_EQ(gDeferredImages.Count, 0u);
}

TEST_F(DeferralScenario, AfterEndOfDxeAPathNeverDeferredAlsoCounts) {
  world_.SignalEndOfDxe();
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(LoadFromBuffer(&image), EFI_SUCCESS);
  EXPECT_TRUE(gImageSecurity.UntrustedImageAfterEndOfDxe);
  EXPECT_EQ(gDeferredImages.Count, 0u);
}

TEST_F(DeferralScenario, ABufferWithNoDevicePathIsHeldBackThenCountsAsUntrusted) {
  std::vector<uint8_t> bytes = rom_->ImageBytes(0);
  auto load = [&] {
    EFI_HANDLE image = nullptr;
    return world_.Bs()->LoadImage(FALSE, world_.Platform().CoreImageHandle(), nullptr, bytes.data(), bytes.size(),
                                  &image);
  };
  EXPECT_EQ(load(), EFI_ACCESS_DENIED);
  EXPECT_EQ(load(), EFI_ACCESS_DENIED);
  EXPECT_EQ(gDeferredImages.Count, 0u);  // no path to load it again from
  EXPECT_FALSE(gImageSecurity.UntrustedImageAfterEndOfDxe);
  EXPECT_EQ(starts_, 0);
  world_.SignalEndOfDxe();
  EXPECT_EQ(load(), EFI_SUCCESS);
  EXPECT_TRUE(gImageSecurity.UntrustedImageAfterEndOfDxe);
  EXPECT_EQ(gDeferredImages.Count, 0u);
}

// ---- The halt --------------------------------------------------------------------------------

// Hardware whose pause instruction leaves the spinning driver: after enough pauses in a row the
// platform counts as halted and the test resumes at the jump point.
struct HaltingHardware {
  static inline std::jmp_buf Jump;
  static inline int Pauses = 0;
  static void EFIAPI Pause(void*) {
    if (++Pauses >= 1000) std::longjmp(Jump, 1);
  }
  HardwareOps Ops{};
  const HardwareOps* Saved = nullptr;
  HaltingHardware() {
    Ops.Pause = Pause;
    Saved = HardwareSeam;
    HardwareSeam = &Ops;
    Pauses = 0;
  }
  ~HaltingHardware() { HardwareSeam = Saved; }
};

TEST_F(DeferralScenario, UntrustedImageBeforeTheLockHaltsWithTheIllegalStateCode) {
  world_.SignalEndOfDxe();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadFromBuffer(&image), EFI_SUCCESS);
  ASSERT_EQ(world_.Bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);

  HaltingHardware hardware;
  bool halted = false;
  // The halt abandons the frames of the installation that ran the guard, as a halted machine
  // would.
  if (setjmp(HaltingHardware::Jump) == 0) {
    world_.InstallMarker(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, false);
  } else {
    halted = true;
  }
  EXPECT_TRUE(halted);
  EXPECT_GE(HaltingHardware::Pauses, 1000);
  const auto& records = world_.Platform().StatusCodes().Records();
  ASSERT_FALSE(records.empty());
  const sim::StatusCodeRecord& last = records.back();
  EXPECT_EQ(last.type, 0x90000002u);
  EXPECT_EQ(last.value, 0x03050007u);
  EXPECT_EQ(last.instance, 0u);
  ASSERT_TRUE(last.caller_id.has_value());
  EXPECT_EQ(*last.caller_id, kImageSecurityCallerGuid);
  EXPECT_TRUE(last.data.empty());
}

}  // namespace
}  // namespace imgsec_test
