// Whole boots with both drivers meeting through their UEFI mechanisms: an add-in option ROM is
// held back until End of DXE and the boot manager loads it again afterwards; an untrusted image
// run between End of DXE and the SMM lock halts the machine; an image handed over as a buffer
// with no device path is held back the same way, and counts as untrusted after End of DXE.
#include "sim/devices/optionrom/option_rom_device.h"
#include "sim/loader/test_image.h"
#include "tests/scenarios/scenario.h"
#include "uefi/pi_protocols.h"

namespace scenario {
namespace {

constexpr EFI_GUID kRomLoaderFile = {0x7E57AB1E, 0x0001, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};

// An add-in card with an option ROM holding one driver image (a test image).
class AddInCard : public sim::machine::ComponentModel {
 public:
  explicit AddInCard(std::vector<uint8_t> rom) : rom_(std::move(rom)) {}
  std::string Name() const override { return "add-in card"; }
  void Install(sim::Platform& platform) override {
    card_ = std::make_unique<sim::optionrom::PciOptionRomDevice>(
        platform, sim::optionrom::PciOptionRomOptions{.Device = 3, .EmbeddedRom = false});
    card_->AddImage(0, 0x7FFF, rom_);
    card_->Install();
    path_ = card_->ImagePath(0);
  }
  void Uninstall(sim::Platform&) override { card_.reset(); }
  static inline std::vector<uint8_t> path_;

 private:
  std::vector<uint8_t> rom_;
  std::unique_ptr<sim::optionrom::PciOptionRomDevice> card_;
};

struct Counts {
  int romStarts = 0;
  std::vector<EFI_STATUS> earlyLoads;
};
Counts gCounts;
std::vector<uint8_t> gRomDriver;  // the driver image of the card's ROM

// LoadImage(FALSE, parent, NULL, buffer): a driver handing over image bytes it read itself.
EFI_STATUS LoadWithoutPath(EFI_BOOT_SERVICES* bs, EFI_HANDLE parent, EFI_HANDLE* image) {
  return bs->LoadImage(FALSE, parent, nullptr, gRomDriver.data(), gRomDriver.size(), image);
}

void EFIAPI RunCardDriver(EFI_EVENT event, void*) {
  EFI_BOOT_SERVICES* bs = sim::Platform::Current()->BootServices();
  bs->CloseEvent(event);
  EFI_HANDLE image = nullptr;
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(AddInCard::path_.data());
  if (bs->LoadImage(FALSE, sim::Platform::Current()->CoreImageHandle(), path, nullptr, 0, &image) == EFI_SUCCESS)
    bs->StartImage(image, nullptr, nullptr);
}

class ImageSecurityScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    gCounts = {};
    machine_.TestImages().Register("rom-driver", [](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
      ++gCounts.romStarts;
      return EFI_SUCCESS;
    });
    gRomDriver = sim::loader::MakeTestImage("rom-driver", 11);
    machine_.AddComponent(std::make_shared<AddInCard>(gRomDriver));
  }

  // A platform component whose notification runs at End of DXE, after the image security
  // driver has seen End of DXE (its event joins the group once the boot manager has started),
  // but before the SMM lock is taken.
  void AddLateLoader(EFI_EVENT_NOTIFY atEndOfDxe) {
    static EFI_EVENT_NOTIFY notify;
    notify = atEndOfDxe;
    machine_.AddComponent(std::make_shared<Component>("late loader", [](sim::Platform& p) {
      static const EFI_GUID kBdsStarted = {0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}};
      EFI_EVENT started = nullptr;
      p.BootServices()->CreateEvent(
          EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
          [](EFI_EVENT self, void*) EFIAPI {
            EFI_BOOT_SERVICES* bs = sim::Platform::Current()->BootServices();
            bs->CloseEvent(self);
            EFI_EVENT endOfDxe = nullptr;
            bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &EFI_END_OF_DXE_EVENT_GROUP_GUID,
                              &endOfDxe);
          },
          nullptr, &started);
      void* registration = nullptr;
      p.BootServices()->RegisterProtocolNotify(&kBdsStarted, started, &registration);
    }));
  }

  void ExpectHaltedWithTheIllegalStateCode() {
    std::vector<sim::StatusCodeRecord> codes;
    RunOptions options;
    options.HaltAfterPauses = 1000;
    options.AfterBoot = [&codes](sim::Platform& p, const BootRecord&) { codes = p.StatusCodes().Records(); };
    std::vector<BootRecord> boots = Boot(1, options);
    ASSERT_EQ(boots[0].End, sim::machine::BootEnd::Halted) << boots[0].Detail;
    EXPECT_EQ(gCounts.romStarts, 1);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back().value, 0x03050007u);
    EXPECT_EQ(codes.back().type, 0x90000002u);
  }

  // A firmware driver that tries the card's ROM twice during dispatch, as a PCI bus driver does
  // when it meets the card before End of DXE.
  void AddEarlyRomLoader() {
    machine_.TestImages().Register("rom-loader", [](EFI_HANDLE self, EFI_SYSTEM_TABLE* st) {
      for (int i = 0; i < 2; ++i) {
        EFI_HANDLE image = nullptr;
        auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(AddInCard::path_.data());
        gCounts.earlyLoads.push_back(st->BootServices->LoadImage(FALSE, self, path, nullptr, 0, &image));
      }
      return EFI_SUCCESS;
    });
    machine_.AddDriver({"rom-loader", sim::machine::DriverRole::Other, kRomLoaderFile,
                        sim::loader::MakeTestImage("rom-loader", 11), 0});
  }
};

TEST_P(ImageSecurityScenario, AnAddInRomIsDeferredUntilEndOfDxeAndThenLoadedByTheBootManager) {
  AddEarlyRomLoader();
  std::vector<BootRecord> boots = Boot();
  ASSERT_EQ(boots[0].End, sim::machine::BootEnd::EntryReturned) << boots[0].Detail;
  EXPECT_EQ(gCounts.earlyLoads, (std::vector<EFI_STATUS>{EFI_ACCESS_DENIED, EFI_ACCESS_DENIED}));
  // Two refused loads left one deferred entry, which the boot manager loaded and started once.
  EXPECT_EQ(gCounts.romStarts, 1);
}

TEST_P(ImageSecurityScenario, AnUntrustedImageRunBeforeTheSmmLockHaltsTheMachine) {
  AddLateLoader(RunCardDriver);
  ExpectHaltedWithTheIllegalStateCode();
}

TEST_P(ImageSecurityScenario, AnImageWithoutADevicePathIsHeldBackBeforeEndOfDxe) {
  machine_.TestImages().Register("buffer-loader", [](EFI_HANDLE self, EFI_SYSTEM_TABLE* st) {
    for (int i = 0; i < 2; ++i) {
      EFI_HANDLE image = nullptr;
      gCounts.earlyLoads.push_back(LoadWithoutPath(st->BootServices, self, &image));
    }
    return EFI_SUCCESS;
  });
  machine_.AddDriver({"buffer-loader", sim::machine::DriverRole::Other, kRomLoaderFile,
                      sim::loader::MakeTestImage("buffer-loader", 11), 0});
  std::vector<BootRecord> boots = Boot();
  ASSERT_EQ(boots[0].End, sim::machine::BootEnd::EntryReturned) << boots[0].Detail;
  EXPECT_EQ(gCounts.earlyLoads, (std::vector<EFI_STATUS>{EFI_ACCESS_DENIED, EFI_ACCESS_DENIED}));
  // With no path to load it again from, nothing was left for the boot manager to reload.
  EXPECT_EQ(gCounts.romStarts, 0);
}

TEST_P(ImageSecurityScenario, AnImageWithoutADevicePathRunBeforeTheSmmLockHaltsTheMachine) {
  AddLateLoader([](EFI_EVENT event, void*) EFIAPI {
    EFI_BOOT_SERVICES* bs = sim::Platform::Current()->BootServices();
    bs->CloseEvent(event);
    EFI_HANDLE image = nullptr;
    if (LoadWithoutPath(bs, sim::Platform::Current()->CoreImageHandle(), &image) == EFI_SUCCESS)
      bs->StartImage(image, nullptr, nullptr);
  });
  ExpectHaltedWithTheIllegalStateCode();
}

TEST_P(ImageSecurityScenario, WithoutLateImagesTheLockIsTakenAndTheBootGoesOn) {
  std::vector<BootRecord> boots = Boot();
  EXPECT_EQ(boots[0].End, sim::machine::BootEnd::EntryReturned) << boots[0].Detail;
  EXPECT_EQ(gCounts.romStarts, 0);
}

INSTANTIATE_FOR_BOTH_FLAVOURS(ImageSecurityScenario);

}  // namespace
}  // namespace scenario
