// Whole boots of the default machine in both flavours with the vendor hooks' peers: the early
// event and the notify marker reach their listener once each, in that order; a PCH reset that a
// chipset component asks for early in the boot is carried out before End of DXE and the next
// boot runs on; a setting request made late in the boot ends in a cold reset when the loader
// exits boot services; and a RAID volume behind a held RAID controller comes up and boots only
// when "RaidDriverBlockingStatus" asks for the controllers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/pci/device_set.h"
#include "sim/devices/storage/storage.h"
#include "sim/loader/test_image.h"
#include "sim/services/settings/platform_reset.h"
#include "sim/services/settings/setup_variables.h"
#include "sim/services/vendor/exiting_loader.h"
#include "sim/services/vendor/platform_listener.h"
#include "sim/services/vendor/raid_controllers.h"
#include "tests/bootoptions/option_bytes.h"
#include "tests/scenarios/scenario.h"
#include "tools/disk_image/disk_image.h"

namespace {

using namespace option_test;
using scenario::BootRecord;
using scenario::RunOptions;
using sim::machine::BootEnd;

constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kPchResetGuid = {0x9DB31B4C, 0xF5EF, 0x48BB, {0x94, 0x2B, 0x18, 0x1F, 0x7E, 0x3A, 0x3E, 0x40}};
constexpr EFI_GUID kFastBootRecordGuid = {0xB540A530, 0x6978, 0x4DA7, {0x91, 0xCB, 0x72, 0x07, 0xD7, 0x64, 0xD2, 0x62}};
constexpr EFI_GUID kSettingRequestGuid = {0x40549AB1, 0x95A3, 0x49C0, {0xBF, 0x45, 0x2E, 0xC9, 0x10, 0xAF, 0x47, 0xD1}};
const Bytes kEspSignature = {0x21, 0x43, 0x65, 0x87, 0x09, 0xBA, 0xDC, 0xFE, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

// A GPT disk whose EFI system partition holds \EFI\BOOT\BOOTX64.EFI, the test image `loader`.
struct LoaderDisk {
  std::string Path;
  uint64_t Start = 0, Blocks = 0;
};
LoaderDisk BuildLoaderDisk(const std::string& loader) {
  static const disk_image::TempDir dir("vendor_test");
  disk_image::Partition esp;
  esp.size_bytes = 1u << 20;
  esp.gpt_type = "ef00";
  esp.unique_guid = "87654321-BA09-FEDC-1234-56789ABCDEF0";
  esp.fat = disk_image::Fat::k12;
  esp.sectors_per_cluster = 1;
  esp.files = {{"\\EFI\\BOOT\\BOOTX64.EFI", sim::loader::MakeTestImage(loader, sim::loader::kSubsystemEfiApplication)}};
  disk_image::DiskSpec spec;
  spec.partitions = {esp};
  disk_image::BuiltDisk built = disk_image::BuildDisk(spec, dir.File(loader + ".img"));
  return {built.path, built.partitions.at(0).start_lba, built.partitions.at(0).block_count};
}

Bytes BootFromEsp(const LoaderDisk& disk) {
  return LoadOption(LOAD_OPTION_ACTIVE, u"loader",
                    Path({HardDrive(1, kEspSignature, disk.Start, disk.Blocks), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
}

// A disk on SATA port 0 of the default machine's AHCI controller.
class SataDisk : public sim::machine::ComponentModel {
 public:
  explicit SataDisk(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "SATA disk"; }
  void Install(sim::Platform& platform) override {
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(path_, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
  }
  // After ExitBootServices the model only frees its memory.
  void Uninstall(sim::Platform&) override { storage_.reset(); }

 private:
  std::string path_;
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

class VendorScenario : public scenario::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    machine_.AddComponent(reset_);
    machine_.AddComponent(listener_);
  }
  void BootOrderOfOne(const Bytes& option) {
    machine_.SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, kNvBsRt, option);
    machine_.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt, {1, 0});
  }

  std::shared_ptr<sim::settings::PlatformResetComponent> reset_ =
      std::make_shared<sim::settings::PlatformResetComponent>();
  std::shared_ptr<sim::vendor::PlatformHookListener> listener_ = std::make_shared<sim::vendor::PlatformHookListener>();
};

TEST_P(VendorScenario, TheEarlyEventAndTheNotifyMarkerReachTheirListenerOnceEachInOrder) {
  std::vector<BootRecord> boots = Boot(1);
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_NE(boots[0].End, BootEnd::Reset) << boots[0].Detail;
  ASSERT_EQ(listener_->EarlyEvents().size(), 1u);
  ASSERT_EQ(listener_->NotifyMarkers().size(), 1u);
  EXPECT_EQ(listener_->EarlyEvents()[0].Tpl, TPL_CALLBACK);
  EXPECT_TRUE(listener_->NotifyMarkers()[0].MarkerInstalled);
  EXPECT_LT(listener_->EarlyEvents()[0].TraceEntries, listener_->NotifyMarkers()[0].TraceEntries);
}

TEST_P(VendorScenario, APchResetAskedForEarlyIsCarriedOutBeforeEndOfDxeAndTheNextBootRunsOn) {
  listener_->RequestResetOnEarlyEvent(3, /*boot=*/1);
  machine_.SetVariable(u"LastBootFailed", kFastBootRecordGuid, kNvBsRt, {1, 0, 0, 0});
  std::vector<BootRecord> boots = Boot(2);
  ASSERT_EQ(boots.size(), 2u);
  ASSERT_EQ(boots[0].End, BootEnd::Reset) << boots[0].Detail;
  ASSERT_TRUE(boots[0].Reset.has_value());
  EXPECT_EQ(boots[0].Reset->type, EfiResetPlatformSpecific);
  EXPECT_EQ(boots[0].Reset->text, u"PCH_RESET");
  ASSERT_TRUE(boots[0].Reset->platform_specific.has_value());
  EXPECT_EQ(std::memcmp(&*boots[0].Reset->platform_specific, &kPchResetGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(boots[0].Reset->data.size(), 36u);
  // The fast boot records were invalidated on the way.
  bool failedCleared = false;
  for (const auto& v : boots[0].Variables)
    if (v.Name == u"LastBootFailed" && v.Data == Bytes{0, 0, 0, 0}) failedCleared = true;
  EXPECT_TRUE(failedCleared);
  // The reset came before the marker after End of DXE; the second boot ran past it.
  ASSERT_EQ(listener_->NotifyMarkers().size(), 1u);
  EXPECT_EQ(listener_->NotifyMarkers()[0].Boot, 2u);
  EXPECT_NE(boots[1].End, BootEnd::Reset) << boots[1].Detail;
  EXPECT_EQ(listener_->ResetRequests(), std::vector<EFI_STATUS>{EFI_SUCCESS});
}

TEST_P(VendorScenario, ASettingRequestEndsInAColdResetWhenTheLoaderExitsBootServices) {
  static const LoaderDisk disk = BuildLoaderDisk("exiting-loader");
  sim::settings::AddSetupVariables(machine_);
  machine_.AddComponent(std::make_shared<SataDisk>(disk.Path));
  std::vector<std::optional<EFI_STATUS>> exits(3);
  unsigned boot = 0;
  machine_.TestImages().Register("exiting-loader", [&](EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
    return sim::vendor::ExitingLoader(&exits.at(boot))(image, st);
  });
  BootOrderOfOne(BootFromEsp(disk));
  RunOptions options;
  options.BeforeDispatch = [&](sim::Platform& p, unsigned index) {
    boot = index;
    if (index == 1) p.Variables().Put(u"FastBoot", kSettingRequestGuid, sim::settings::kSetupAttributes, {0x5A});
  };
  std::vector<std::optional<uint8_t>> fastBoot;
  options.AfterBoot = [&](sim::Platform& p, const BootRecord&) {
    fastBoot.push_back(sim::settings::ByteOf(p.Variables(), u"Setup", sim::settings::kSetupGuid, 2));
  };
  std::vector<BootRecord> boots = Boot(2, options);
  ASSERT_EQ(boots.size(), 2u);
  ASSERT_EQ(boots[0].End, BootEnd::Reset) << boots[0].Detail;
  EXPECT_EQ(boots[0].Reset->type, EfiResetCold);
  EXPECT_FALSE(exits[1].has_value());  // the reset ended the boot inside ExitBootServices
  EXPECT_EQ(fastBoot[0], 0x5A);
  // With nothing pending the loader's ExitBootServices goes through and the loader runs.
  ASSERT_EQ(boots[1].End, BootEnd::ApplicationStarted) << boots[1].Detail;
  EXPECT_EQ(boots[1].Application->TestName, "exiting-loader");
  EXPECT_EQ(exits[2], EFI_SUCCESS);
  // The hook touched nothing it must not once boot services were over.
  for (const BootRecord& b : boots)
    for (const sim::TraceEntry& e : b.Trace) EXPECT_FALSE(e.error) << b.Index << ": " << e.ToString();
  EXPECT_EQ(reset_->PendingAtEnd().back(), PLATFORM_RESET_NONE);
}

// A platform-specific reset that becomes pending late in the boot (here the loader's own
// request, just before it ends boot services) is carried out at ExitBootServices with its reset
// data, so that the platform knows which reset is meant.
TEST_P(VendorScenario, APlatformSpecificResetAtExitBootServicesCarriesItsResetData) {
  static const LoaderDisk disk = BuildLoaderDisk("pch-reset-loader");
  machine_.AddComponent(std::make_shared<SataDisk>(disk.Path));
  std::optional<EFI_STATUS> exit;
  machine_.TestImages().Register("pch-reset-loader", [&](EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
    reset_->SetPending(EfiResetPlatformSpecific);
    return sim::vendor::ExitingLoader(&exit)(image, st);
  });
  BootOrderOfOne(BootFromEsp(disk));
  std::vector<BootRecord> boots = Boot(1);
  ASSERT_EQ(boots.size(), 1u);
  ASSERT_EQ(boots[0].End, BootEnd::Reset) << boots[0].Detail;
  ASSERT_TRUE(boots[0].Reset.has_value());
  EXPECT_EQ(boots[0].Reset->type, EfiResetPlatformSpecific);
  EXPECT_EQ(boots[0].Reset->text, u"PCH_RESET");
  ASSERT_TRUE(boots[0].Reset->platform_specific.has_value());
  EXPECT_EQ(std::memcmp(&*boots[0].Reset->platform_specific, &kPchResetGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(boots[0].Reset->data.size(), 36u);
  EXPECT_FALSE(exit.has_value());  // the reset ended the boot inside ExitBootServices
}

class RaidScenario : public VendorScenario {
 protected:
  void SetUp() override {
    VendorScenario::SetUp();
    static const LoaderDisk disk = BuildLoaderDisk("raid-loader");
    machine_.Pci()[0].Functions.push_back(sim::vendor::RaidControllerFunction(0x0E, 0));
    machine_.AddComponent(std::make_shared<sim::devices::DeviceSet>(machine_.Pci()));
    raid_ = std::make_shared<sim::vendor::RaidControllers>();
    raid_->Config().Volumes.push_back(
        {.Controller = {{0x0E, 0}}, .Image = sim::storage::DiskImage::OpenFile(disk.Path, {.read_only = true})});
    machine_.AddComponent(raid_);
    machine_.TestImages().Register("raid-loader", [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
    BootOrderOfOne(BootFromEsp(disk));
  }
  std::shared_ptr<sim::vendor::RaidControllers> raid_;
};

TEST_P(RaidScenario, TheHeldRaidVolumeComesUpAndBootsWhenTheStatusAsks) {
  raid_->Config().BlockingStatus = 1;
  std::vector<BootRecord> boots = Boot(1);
  ASSERT_EQ(boots[0].End, BootEnd::ApplicationStarted) << boots[0].Detail;
  EXPECT_EQ(boots[0].Application->TestName, "raid-loader");
  EXPECT_EQ(boots[0].Application->DevicePathText.rfind("PciRoot(0x0)/Pci(0xE,0x0)/Sata(0x0,0xFFFF,0x0)", 0), 0u)
      << boots[0].Application->DevicePathText;
  ASSERT_EQ(raid_->Boots().size(), 1u);
  const sim::vendor::RaidBoot& r = raid_->Boots()[0];
  EXPECT_EQ(r.Blocked, std::vector<std::string>{"PciRoot(0x0)/Pci(0xE,0x0)"});
  EXPECT_EQ(r.Released, r.Blocked);
  EXPECT_EQ(r.Started, r.Blocked);
  EXPECT_EQ(r.Volumes.size(), 1u);
}

TEST_P(RaidScenario, WithoutTheStatusTheRaidControllersStayHeldAndTheVolumeNeverAppears) {
  for (std::optional<uint8_t> status : {std::optional<uint8_t>(0), std::optional<uint8_t>()}) {
    SCOPED_TRACE(status ? "zero" : "absent");
    raid_->Config().BlockingStatus = status;
    std::vector<BootRecord> boots = Boot(1);
    EXPECT_FALSE(boots[0].Application.has_value()) << boots[0].Detail;
    const sim::vendor::RaidBoot& r = raid_->Boots().back();
    EXPECT_EQ(r.Blocked.size(), 1u);
    EXPECT_TRUE(r.Released.empty());
    EXPECT_TRUE(r.Started.empty());
  }
}

INSTANTIATE_FOR_BOTH_FLAVOURS(VendorScenario);
INSTANTIATE_FOR_BOTH_FLAVOURS(RaidScenario);

}  // namespace
