// Whole boots of the default machine, in both driver flavours (host images and real .efi
// images), with the test disks attached: the boot ends with the loader a "BootOrder" option
// names, started from a short-form hard-drive path, from a bare removable device, or under a
// lower-case Boot#### name; a setup key during the POST delay is recorded in "BootFlow".
#include <gtest/gtest.h>

#include <optional>

#include <memory>

#include "bootmgr/bootflow/boot_flow.h"
#include "sim/devices/storage/storage.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "tests/bootflow/scripted_console.h"
#include "tests/bootoptions/option_bytes.h"
#include "tests/loadoptions/disks.h"
#include "tests/scenarios/driver_files.h"

namespace {

using namespace option_test;
using namespace sim::machine;
using loadopt_test::Disks;
using loadopt_test::kEspSignature;

// The GPT disk on SATA port 0 of the AHCI controller, the stick on xHCI root port 3.
class TestDisksComponent : public ComponentModel {
 public:
  std::string Name() const override { return "test disks"; }
  void Install(sim::Platform& platform) override {
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(Disks().Gpt, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
    storage_->AddUsbStick(sim::storage::DiskImage::OpenFile(Disks().Stick, {.read_only = true}), Xhci(), {3});
  }
  void Uninstall(sim::Platform&) override { storage_.reset(); }
  static Bytes Xhci() { return sim::storage::PciPath({{0x14, 0}}); }

 private:
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

// A keyboard whose keys are there from power-on.
class KeyboardComponent : public ComponentModel {
 public:
  explicit KeyboardComponent(std::vector<flow_test::ScriptedKey> keys) : keys_(std::move(keys)) {}
  std::string Name() const override { return "scripted keyboard"; }
  void Install(sim::Platform& platform) override {
    console_ = std::make_unique<flow_test::ScriptedConsoleIn>(platform, keys_);
  }
  void Uninstall(sim::Platform&) override {
    delivered_ = console_->Delivered();
    console_.reset();
  }
  // Keys read by the last boot.
  size_t Delivered() const { return delivered_; }

 private:
  size_t delivered_ = 0;
  std::vector<flow_test::ScriptedKey> keys_;
  std::unique_ptr<flow_test::ScriptedConsoleIn> console_;
};

struct GroupCounter {
  static void EFIAPI Notify(EFI_EVENT, void* context) { ++*static_cast<int*>(context); }
};

inline constexpr EFI_GUID kReadyToBootGroup = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

class FirstBoot : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    const std::optional<DriverFiles> files = scenario::DriverFilesFor(GetParam());
    if (!files) GTEST_SKIP() << "the efi images are not built (BUILD_EFI_IMAGES=OFF)";
    std::string error;
    ASSERT_TRUE(BuildDefaultMachine(machine, *files, &error)) << error;
    machine.AddComponent(std::make_shared<TestDisksComponent>());
    scenario::RegisterRecordingImages(
        machine,
        std::initializer_list<const char*>{"fallback-loader", "os-loader", "other-loader", "stick-loader", "option-driver"},
        started);
  }

  void SetGlobal(const std::u16string& name, const Bytes& data) {
    machine.SetVariable(name, EFI_GLOBAL_VARIABLE, 7, data);
  }
  void BootOrder(std::initializer_list<uint16_t> numbers) {
    Bytes b;
    for (uint16_t n : numbers) Put16(b, n);
    SetGlobal(u"BootOrder", b);
  }

  // A three-second POST delay and a key that is there from power-on.
  void SetPostDelayAndKey(EFI_INPUT_KEY key) {
    Bytes setup(kSetupVariableSize, 0);
    setup[kSetupPostDelayOffset] = 3;
    machine.SetVariable(u"Setup", kSetupVariableGuid, 7, setup);
    keyboard = std::make_shared<KeyboardComponent>(std::vector<flow_test::ScriptedKey>{{0, key}});
    machine.AddComponent(keyboard);
  }
  std::shared_ptr<KeyboardComponent> keyboard;

  BootRecord Boot() {
    RunOptions options;
    options.BeforeDispatch = [this](sim::Platform& platform, unsigned) {
      sim::ModelScope model(platform);
      EFI_EVENT event = nullptr;
      platform.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GroupCounter::Notify, &readyToBoot,
                                             &kReadyToBootGroup, &event);
    };
    options.AfterBoot = [this](sim::Platform& platform, const BootRecord&) {
      readyToBootReports = platform.StatusCodes().CountValue(0x03051001);
      if (const sim::Variable* v = platform.Variables().Find(u"BootFlow", kBootFlowVariableGuid)) bootFlow = *v;
    };
    std::vector<BootRecord> boots = BootRunner(machine).Run(options);
    return boots.at(0);
  }

  Machine machine;
  std::vector<std::string> started;
  int readyToBoot = 0;
  size_t readyToBootReports = 0;
  std::optional<sim::Variable> bootFlow;
};

TEST_P(FirstBoot, StartsTheLoaderOfAShortFormHardDrivePath) {
  BootOrder({1});
  SetGlobal(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"disk",
                                    Path({HardDrive(1, kEspSignature), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")})));
  const BootRecord boot = Boot();
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  ASSERT_TRUE(boot.Application.has_value());
  EXPECT_EQ(boot.Application->TestName, "fallback-loader");
  EXPECT_EQ(boot.Application->BootCurrent, 1);
  // Started from the partition of the SATA disk, not from the short-form path.
  EXPECT_EQ(boot.Application->DevicePathText.rfind("PciRoot(0x0)/Pci(0x17,0x0)/", 0), 0u) << boot.Application->DevicePathText;
  EXPECT_EQ(started, std::vector<std::string>{"fallback-loader"});
  EXPECT_EQ(readyToBoot, 1);
  EXPECT_EQ(readyToBootReports, 1u);
}

TEST_P(FirstBoot, StartsTheRemovableMediaLoaderOfABareRemovableDevice) {
  BootOrder({2});
  SetGlobal(u"Boot0002", LoadOption(LOAD_OPTION_ACTIVE, u"stick",
                                    sim::storage::UsbDevicePath(TestDisksComponent::Xhci(), {3})));
  const BootRecord boot = Boot();
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_EQ(boot.Application->TestName, "stick-loader");
  EXPECT_EQ(boot.Application->BootCurrent, 2);
}

TEST_P(FirstBoot, TriesAnOptionThatExistsOnlyUnderItsLowerCaseName) {
  BootOrder({0x00AB});
  SetGlobal(u"Boot00ab", LoadOption(LOAD_OPTION_ACTIVE, u"lower",
                                    Path({HardDrive(1, kEspSignature), FileNode(u"\\EFI\\x\\loader.efi")})));
  const BootRecord boot = Boot();
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_EQ(boot.Application->TestName, "os-loader");
  EXPECT_EQ(boot.Application->BootCurrent, 0x00AB);
}

// Driver#### options run before the boot options, but only with Secure Boot on and outside
// flash-update and recovery boots.
struct DriverOptionCase {
  const char* name;
  bool secureBoot;
  EFI_BOOT_MODE bootMode;
  bool driverRuns;
};

TEST_P(FirstBoot, DriverOptionsRunOnlyWithSecureBootOutsideFlashUpdateAndRecovery) {
  const DriverOptionCase cases[] = {
      {"secure boot off", false, BOOT_WITH_FULL_CONFIGURATION, false},
      {"secure boot on", true, BOOT_WITH_FULL_CONFIGURATION, true},
      {"secure boot on, flash update", true, BOOT_ON_FLASH_UPDATE, false},
      {"secure boot on, recovery", true, BOOT_IN_RECOVERY_MODE, false},
  };
  for (const DriverOptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    machine.Variables().clear();
    started.clear();
    machine.PlatformOptions().boot_mode = c.bootMode;
    // The image security driver would refuse the unsigned test images with Secure Boot on; in
    // audit mode it only records them, and the boot manager still sees Secure Boot on.
    machine.SetSecureBootState(sim::SecureBootState{.SecureBoot = uint8_t(c.secureBoot ? 1 : 0),
                                                    .SetupMode = uint8_t(c.secureBoot ? 0 : 1),
                                                    .AuditMode = uint8_t(c.secureBoot ? 1 : 0)});
    BootOrder({1});
    SetGlobal(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"stick",
                                      sim::storage::UsbDevicePath(TestDisksComponent::Xhci(), {3})));
    Bytes order;
    Put16(order, 1);
    SetGlobal(u"DriverOrder", order);
    // A driver option names its file by the whole path: no short form is expanded for it.
    SetGlobal(u"Driver0001", LoadOption(LOAD_OPTION_ACTIVE, u"drv",
                                        WithNode(sim::storage::UsbDevicePath(TestDisksComponent::Xhci(), {3}),
                                                 FileNode(u"\\EFI\\drv\\driver.efi"))));
    const BootRecord boot = Boot();
    ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
    if (c.driverRuns) EXPECT_EQ(started, (std::vector<std::string>{"option-driver", "stick-loader"}));
    else EXPECT_EQ(started, std::vector<std::string>{"stick-loader"});
  }
}

// The POST delay with a key that is there from power-on; no "BootOrder" at power-on, so the
// boot ends with the option saved for the stick.
TEST_P(FirstBoot, F2DuringThePostDelayWritesBootFlow4) {
  SetPostDelayAndKey({SCAN_F2, 0});
  const BootRecord boot = Boot();
  EXPECT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  ASSERT_TRUE(bootFlow.has_value());
  EXPECT_EQ(bootFlow->data, (Bytes{4, 0, 0, 0}));
  EXPECT_EQ(bootFlow->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
}

TEST_P(FirstBoot, EscapeEndsThePostDelayWithoutWriting) {
  SetPostDelayAndKey({SCAN_ESC, 0});
  const BootRecord boot = Boot();
  EXPECT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_EQ(keyboard->Delivered(), 1u);  // the wait read the key
  EXPECT_FALSE(bootFlow.has_value());
}

INSTANTIATE_TEST_SUITE_P(Flavours, FirstBoot, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const ::testing::TestParamInfo<Flavour>& info) { return FlavourName(info.param); });

}  // namespace
