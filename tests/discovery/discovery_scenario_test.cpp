// Whole boots of the default machine, in both driver flavours, with the GPT disk on SATA and
// the FAT stick (serial number "STICK-7") on xHCI root port 3 that the real tools built. A
// watcher with the platform's boot step hook notes, before every step, which Boot####
// variables exist and how often the stick's string descriptors were read, so that each
// deletion and each identity lookup is tied to the step that made it.
//
// The identity a new option stores is read from the stick during CreateOptionsForNewDevices; a
// hidden user option is written back hidden, behind the missing-device marker.
#include <gtest/gtest.h>

#include <optional>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bootmgr/steps/steps.h"
#include "sim/devices/storage/storage.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "tests/bootoptions/option_bytes.h"
#include "tests/loadoptions/disks.h"
#include "tests/scenarios/driver_files.h"
#include "uefi/protocols/boot_step_hook.h"

namespace {

using namespace option_test;
using namespace sim::machine;
using loadopt_test::Disks;
using loadopt_test::kEspSignature;

constexpr EFI_GUID kBootStepHookGuid = BOOT_STEP_HOOK_PROTOCOL_GUID;
constexpr EFI_GUID kNameIdentityGuid = {0x2D6447EF, 0x3BC9, 0x41A0, {0xAC, 0x19, 0x4D, 0x51, 0xD0, 0x1B, 0x4C, 0xE6}};

size_t StepIndex(const char* name) {
  for (size_t i = 0; i < kBootStepCount; ++i)
    if (std::strcmp(BootStepNames[i], name) == 0) return i;
  ADD_FAILURE() << "no step " << name;
  return 0;
}

Bytes IdentityPath(const std::u16string& identity) {
  Bytes payload(16);
  std::memcpy(payload.data(), &kNameIdentityGuid, 16);
  for (char16_t c : identity) Put16(payload, c);
  Put16(payload, 0);
  return Path({Node(1, 4, payload)});
}
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  Append(out, b);
  return out;
}

using BootStepHook = BootStepHookProtocol;

struct StepMark {
  std::set<std::u16string> BootVariables;
  Bytes Boot0001;
  size_t StickStringReads = 0;
};

// The disks, and a watcher on the boot step hook.
class DisksAndWatcher : public ComponentModel {
 public:
  std::string Name() const override { return "discovery disks and watcher"; }
  void Install(sim::Platform& platform) override {
    current_ = this;
    platform_ = &platform;
    marks.clear();
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(Disks().Gpt, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
    if (withStick) {
      EFI_HANDLE stick =
          storage_->AddUsbStick(sim::storage::DiskImage::OpenFile(Disks().Stick, {.read_only = true}), Xhci(), {3});
      usbIo_ = &storage_->AddUsbIo(stick, sim::storage::UsbIoModel::MassStorage(u"STICK-7"));
    }
    EFI_HANDLE handle = nullptr;
    platform.BootServices()->InstallProtocolInterface(&handle, &kBootStepHookGuid, EFI_NATIVE_INTERFACE, &hook_);
  }
  void Uninstall(sim::Platform&) override {
    usbIo_ = nullptr;
    storage_.reset();
    current_ = nullptr;
    platform_ = nullptr;
  }
  static Bytes Xhci() { return sim::storage::PciPath({{0x14, 0}}); }

  bool withStick = true;
  std::vector<StepMark> marks;  // one per step, taken just before it

  // The mark before the named step, and the one before the step after it.
  const StepMark& Before(const char* step) const { return marks.at(StepIndex(step)); }
  const StepMark& After(const char* step) const { return marks.at(StepIndex(step) + 1); }

 private:
  static void EFIAPI BeforeStep(BootStepHook*) { current_->OnStep(); }
  void OnStep() {
    StepMark m;
    for (const sim::Variable* v : platform_->Variables().All()) {
      if (v->guid == EFI_GLOBAL_VARIABLE && v->name.size() == 8 && v->name.rfind(u"Boot", 0) == 0 &&
          v->name != u"BootNext")
        m.BootVariables.insert(v->name);
      if (v->guid == EFI_GLOBAL_VARIABLE && v->name == u"Boot0001") m.Boot0001 = v->data;
    }
    m.StickStringReads = usbIo_ != nullptr ? usbIo_->StringReads() : 0;
    marks.push_back(std::move(m));
  }

  static inline DisksAndWatcher* current_ = nullptr;
  sim::Platform* platform_ = nullptr;
  BootStepHook hook_{BeforeStep};
  std::unique_ptr<sim::storage::StorageModel> storage_;
  sim::storage::UsbIoModel* usbIo_ = nullptr;
};

class DiscoveryBoot : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    const std::optional<DriverFiles> files = scenario::DriverFilesFor(GetParam());
    if (!files) GTEST_SKIP() << "the efi images are not built (BUILD_EFI_IMAGES=OFF)";
    std::string error;
    ASSERT_TRUE(BuildDefaultMachine(machine, *files, &error)) << error;
    disks = std::make_shared<DisksAndWatcher>();
    machine.AddComponent(disks);
    scenario::RegisterRecordingImages(
        machine, std::initializer_list<const char*>{"fallback-loader", "os-loader", "other-loader", "stick-loader"},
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
  BootRecord Boot() { return BootRunner(machine).Run({}).at(0); }

  static Bytes StickPath(uint8_t port) { return sim::storage::UsbDevicePath(DisksAndWatcher::Xhci(), {port}); }

  Machine machine;
  std::shared_ptr<DisksAndWatcher> disks;
  std::vector<std::string> started;
};

Bytes Ours() { return Le32(0x4F420000); }

TEST_P(DiscoveryBoot, OptionsOfGoneDevicesAreDeletedWhenOursAndKeptOtherwise) {
  BootOrder({1, 2, 3, 4, 5, 6});
  // The user's option and one of ours for a stick on port 5, which is not there.
  SetGlobal(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"old stick", StickPath(5)));
  SetGlobal(u"Boot0002", LoadOption(LOAD_OPTION_ACTIVE, u"UEFI: USB Hard Drive",
                                    Cat(StickPath(5), IdentityPath(u"GONE-1")), Ours()));
  // Ours for the stick that is there, with its identity; and one whose identity is another
  // stick's: a firmware-created option must match with every path.
  SetGlobal(u"Boot0003", LoadOption(LOAD_OPTION_ACTIVE, u"UEFI: USB Hard Drive",
                                    Cat(StickPath(3), IdentityPath(u"STICK-7")), Ours()));
  SetGlobal(u"Boot0004", LoadOption(LOAD_OPTION_ACTIVE, u"UEFI: USB Hard Drive",
                                    Cat(StickPath(3), IdentityPath(u"STICK-9")), Ours()));
  // Ill-formed: the file path list length runs past the variable.
  Bytes bad = LoadOption(LOAD_OPTION_ACTIVE, u"bad", StickPath(3));
  bad[4] = 0xFF;
  SetGlobal(u"Boot0005", bad);
  // The user's short-form option for the SATA disk's loader.
  SetGlobal(u"Boot0006", LoadOption(LOAD_OPTION_ACTIVE, u"disk",
                                    Path({HardDrive(1, kEspSignature), FileNode(u"\\EFI\\x\\loader.efi")})));
  Bytes marker(16);
  const EFI_GUID markerGuid = {0x99E275E7, 0x75A0, 0x4B37, {0xA2, 0xE6, 0xC5, 0x38, 0x5E, 0x6C, 0x00, 0xCB}};
  std::memcpy(marker.data(), &markerGuid, 16);
  const Bytes user1 = LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, u"old stick",
                                 Cat(Path({Node(1, 4, marker)}), StickPath(5)));

  const BootRecord boot = Boot();
  ASSERT_EQ(disks->marks.size(), kBootStepCount) << boot.Detail;

  // The ill-formed option is deleted before loading, already by the tidying of stored loader
  // options.
  EXPECT_TRUE(disks->Before("RemoveDuplicateDiskOptions").BootVariables.count(u"Boot0005"));
  EXPECT_FALSE(disks->Before("LoadBootOrder").BootVariables.count(u"Boot0005"));
  const std::set<std::u16string> beforeStale = {u"Boot0001", u"Boot0002", u"Boot0003", u"Boot0004", u"Boot0006"};
  EXPECT_EQ(disks->Before("RemoveStaleOptions").BootVariables, beforeStale);
  const std::set<std::u16string> afterStale = {u"Boot0001", u"Boot0003", u"Boot0006"};
  EXPECT_EQ(disks->After("RemoveStaleOptions").BootVariables, afterStale);
  // Saved at the end, with "UEFI OS" for the default loader of the fixed disk's system
  // partition, which discovery leaves to the OS loader detection.
  std::set<std::u16string> saved = afterStale;
  saved.insert(u"Boot0007");
  EXPECT_EQ(disks->marks.back().BootVariables, saved);
  // The user's option is kept, hidden behind the missing-device marker in front of its path.
  EXPECT_EQ(disks->marks.back().Boot0001, user1);

  // Matching read the stick's identity for the NameIdentityPaths of Boot0003 and Boot0004; the
  // stick matched Boot0003, so no new option was made for it and no identity read after that.
  EXPECT_GT(disks->After("MatchDevicesToOptions").StickStringReads,
            disks->Before("MatchDevicesToOptions").StickStringReads);
  EXPECT_EQ(disks->After("CreateOptionsForNewDevices").StickStringReads,
            disks->Before("CreateOptionsForNewDevices").StickStringReads);

  // The fallback boot: Boot0001 finds no device, Boot0003 starts the stick's loader.
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_EQ(boot.Application->BootCurrent, 3);
  EXPECT_EQ(started, std::vector<std::string>{"stick-loader"});
}

TEST_P(DiscoveryBoot, ANewStickGetsAnOptionWithItsIdentityAndTheFixedDiskNone) {
  BootOrder({6});
  SetGlobal(u"Boot0006", LoadOption(LOAD_OPTION_ACTIVE, u"disk",
                                    Path({HardDrive(1, kEspSignature), FileNode(u"\\EFI\\x\\loader.efi")})));
  const BootRecord boot = Boot();
  ASSERT_EQ(disks->marks.size(), kBootStepCount) << boot.Detail;
  // Nothing stored names the stick: its serial number is read for the option created for it,
  // in the step that creates it.
  EXPECT_EQ(disks->After("MatchDevicesToOptions").StickStringReads, 0u);
  EXPECT_GT(disks->After("CreateOptionsForNewDevices").StickStringReads, 0u);
  // The stick's option is saved under the next free number after the fixed disk's "UEFI OS"
  // (made by the OS loader detection before it).
  EXPECT_EQ(disks->marks.back().BootVariables,
            (std::set<std::u16string>{u"Boot0006", u"Boot0007", u"Boot0008"}));
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_EQ(started, std::vector<std::string>{"os-loader"});
}

TEST_P(DiscoveryBoot, WithUsbForbiddenTheStickReachesNoStep) {
  // "DfciDeviceMenuConfig" with byte 2 (USB) 0 and byte 12 (network) 1.
  Bytes dfci(33, 1);
  dfci[2] = 0;
  machine.SetVariable(u"DfciDeviceMenuConfig",
                      EFI_GUID{0xE54011BF, 0x9F35, 0x4477, {0x9D, 0x62, 0xE2, 0xCC, 0x35, 0x15, 0xD0, 0x61}}, 7, dfci);
  BootOrder({3});
  SetGlobal(u"Boot0003", LoadOption(LOAD_OPTION_ACTIVE, u"UEFI: USB Hard Drive",
                                    Cat(StickPath(3), IdentityPath(u"STICK-7")), Ours()));
  const BootRecord boot = Boot();
  ASSERT_EQ(disks->marks.size(), kBootStepCount) << boot.Detail;
  // The stick was filtered out: ours for it is stale and goes, and no identity was read.
  EXPECT_TRUE(disks->Before("RemoveStaleOptions").BootVariables.count(u"Boot0003"));
  EXPECT_FALSE(disks->After("RemoveStaleOptions").BootVariables.count(u"Boot0003"));
  EXPECT_EQ(disks->marks.back().StickStringReads, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothFlavours, DiscoveryBoot, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                           return std::string(info.param == Flavour::Host ? "Host" : "Efi");
                         });

}  // namespace
