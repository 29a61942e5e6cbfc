// Series of whole boots of the default machine, in both driver flavours, on one variable store:
// the GPT disk on SATA port 0 and, when plugged in, the FAT stick (serial number "STICK-7") on
// xHCI root port 3, both built by the real tools. The first boot with the stick saves a named
// Boot#### for it and a "BootOrder" naming it; a boot without the stick deletes our option for
// it, or hides the user's behind the missing-device marker until the stick is back.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/storage/storage.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "sim/services/hii_database.h"
#include "tests/bootoptions/option_bytes.h"
#include "tests/loadoptions/disks.h"
#include "tests/scenarios/driver_files.h"

namespace {

using namespace option_test;
using namespace sim::machine;
using loadopt_test::Disks;
using loadopt_test::kEspSignature;

constexpr EFI_GUID kNameIdentityGuid = {0x2D6447EF, 0x3BC9, 0x41A0, {0xAC, 0x19, 0x4D, 0x51, 0xD0, 0x1B, 0x4C, 0xE6}};
constexpr EFI_GUID kMissingDeviceGuid = {0x99E275E7, 0x75A0, 0x4B37, {0xA2, 0xE6, 0xC5, 0x38, 0x5E, 0x6C, 0x00, 0xCB}};

Bytes VendorPath(const EFI_GUID& guid, const std::u16string& text, bool withText) {
  Bytes payload(16);
  std::memcpy(payload.data(), &guid, 16);
  if (withText) {
    for (char16_t c : text) Put16(payload, c);
    Put16(payload, 0);
  }
  return Path({Node(1, 4, payload)});
}
// What the stick's option is called: the words of its path (a FAT volume on the whole stick,
// no partition).
constexpr char16_t kStickName[] = u"UEFI: USB";

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  Append(out, b);
  return out;
}

// The HII database and the disks; the stick only while `withStick` holds.
class StickAndDisk : public ComponentModel {
 public:
  std::string Name() const override { return "saving disks"; }
  void Install(sim::Platform& platform) override {
    // The HII database, so that the names are made of the driver's own words.
    hii_ = std::make_unique<sim::HiiDatabase>(platform);
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Gpt, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
    if (withStick) {
      EFI_HANDLE stick = storage_->AddUsbStick(
          sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Stick, {.read_only = true}), Xhci(), {3});
      storage_->AddUsbIo(stick, sim::storage::UsbIoModel::MassStorage(u"STICK-7"));
    }
  }
  void Uninstall(sim::Platform&) override {
    storage_.reset();
    hii_.reset();
  }
  static Bytes Xhci() { return sim::storage::PciPath({{0x14, 0}}); }

  bool withStick = true;

 private:
  std::unique_ptr<sim::HiiDatabase> hii_;
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

// The global Boot#### variables and "BootOrder" as a boot left them.
struct Saved {
  std::map<std::u16string, sim::Variable> boot;
  std::optional<std::vector<uint16_t>> order;
  bool Has(const std::u16string& name) const { return boot.count(name) != 0; }
};

class SavingBoots : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    const std::optional<DriverFiles> files = scenario::DriverFilesFor(GetParam());
    if (!files) GTEST_SKIP() << "the efi images are not built (BUILD_EFI_IMAGES=OFF)";
    std::string error;
    ASSERT_TRUE(BuildDefaultMachine(machine, *files, &error)) << error;
    disks = std::make_shared<StickAndDisk>();
    machine.AddComponent(disks);
    scenario::RegisterRecordingImages(
        machine, std::initializer_list<const char*>{"fallback-loader", "os-loader", "other-loader", "stick-loader"},
        started);
  }

  void SetGlobal(const std::u16string& name, const Bytes& data) {
    machine.SetVariable(name, EFI_GLOBAL_VARIABLE, 7, data);
  }

  // One boot on the store the previous boot left.
  BootRecord Boot(bool withStick) {
    disks->withStick = withStick;
    started.clear();
    RunOptions options;
    options.StartState = runner.FinalState();
    options.AfterBoot = [this](sim::Platform& platform, const BootRecord&) {
      saved = Saved{};
      for (const sim::Variable* v : platform.Variables().All()) {
        if (v->guid != EFI_GLOBAL_VARIABLE) continue;
        if (v->name.size() == 8 && v->name.rfind(u"Boot", 0) == 0 && v->name != u"BootNext") saved.boot[v->name] = *v;
        if (v->name == u"BootOrder") {
          std::vector<uint16_t> order;
          for (size_t i = 0; i + 1 < v->data.size(); i += 2)
            order.push_back(uint16_t(v->data[i] | v->data[i + 1] << 8));
          saved.order = order;
        }
      }
    };
    return runner.Run(options).at(0);
  }

  static Bytes StickPath() { return sim::storage::UsbDevicePath(StickAndDisk::Xhci(), {3}); }
  static Bytes Ours() { return Le32(0x4F420000); }

  Machine machine;
  BootRunner runner{machine};
  std::shared_ptr<StickAndDisk> disks;
  std::vector<std::string> started;
  Saved saved;
};

TEST_P(SavingBoots, TheFirstBootSavesTheStickAndTheNextWithoutItDeletesOurOption) {
  BootRecord boot = Boot(true);
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  // The fixed disk gets no option from discovery, only "UEFI OS" for the default loader of its
  // system partition, made before the stick's: Boot0001. The stick gets Boot0002.
  ASSERT_EQ(saved.order, (std::vector<uint16_t>{1, 2}));
  ASSERT_TRUE(saved.Has(u"Boot0002"));
  const sim::Variable& option = saved.boot.at(u"Boot0002");
  EXPECT_EQ(option.attributes, 7u);
  // Its name, its path (the stick's own device path, then its identity) and our signature.
  EXPECT_EQ(option.data, LoadOption(LOAD_OPTION_ACTIVE, kStickName,
                                    Cat(StickPath(), VendorPath(kNameIdentityGuid, u"STICK-7", true)), Ours()));
  EXPECT_EQ(boot.Application->BootCurrent, 1);
  EXPECT_EQ(started, std::vector<std::string>{"fallback-loader"});

  boot = Boot(false);
  // Our option for a device that is gone is deleted with its variable; the disk's is left.
  EXPECT_FALSE(saved.Has(u"Boot0002"));
  EXPECT_EQ(saved.order, std::vector<uint16_t>{1});
  EXPECT_EQ(started, std::vector<std::string>{"fallback-loader"});
}

TEST_P(SavingBoots, TheUsersOptionIsHiddenWhileTheStickIsAwayAndComesBackWithIt) {
  Bytes order;
  Put16(order, 4);
  SetGlobal(u"BootOrder", order);
  const Bytes user = LoadOption(LOAD_OPTION_ACTIVE, u"my stick", StickPath());
  SetGlobal(u"Boot0004", user);

  BootRecord boot = Boot(true);
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  // The stick is matched to the user's option: no option of ours for it, the user's written
  // unchanged; the fixed disk's "UEFI OS" comes after it.
  EXPECT_EQ(saved.order, (std::vector<uint16_t>{4, 5}));
  EXPECT_EQ(saved.boot.size(), 2u);
  EXPECT_EQ(saved.boot.at(u"Boot0004").data, user);

  boot = Boot(false);
  // Kept, hidden behind the marker, and still listed; nothing can start it, the disk boots.
  EXPECT_EQ(saved.order, (std::vector<uint16_t>{4, 5}));
  ASSERT_TRUE(saved.Has(u"Boot0004"));
  EXPECT_EQ(saved.boot.at(u"Boot0004").data,
            LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, u"my stick",
                       Cat(VendorPath(kMissingDeviceGuid, u"", false), StickPath())));
  EXPECT_EQ(started, std::vector<std::string>{"fallback-loader"});

  boot = Boot(true);
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_EQ(saved.boot.at(u"Boot0004").data, user);
  EXPECT_EQ(boot.Application->BootCurrent, 4);
  EXPECT_EQ(started, std::vector<std::string>{"stick-loader"});
}

TEST_P(SavingBoots, ANewStickIsNumberedAfterTheStoredOptionsAndListedAfterTheDisk) {
  Bytes order;
  Put16(order, 6);
  SetGlobal(u"BootOrder", order);
  const Bytes disk =
      LoadOption(LOAD_OPTION_ACTIVE, u"disk", Path({HardDrive(1, kEspSignature), FileNode(u"\\EFI\\x\\loader.efi")}));
  SetGlobal(u"Boot0006", disk);

  BootRecord boot = Boot(true);
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  // The fixed disk's "UEFI OS" is made before the stick's option: 0007, then 0008.
  EXPECT_EQ(saved.order, (std::vector<uint16_t>{6, 7, 8}));
  EXPECT_EQ(saved.boot.at(u"Boot0006").data, disk);
  ASSERT_TRUE(saved.Has(u"Boot0008"));
  EXPECT_EQ(started, std::vector<std::string>{"os-loader"});

  // Without the stick our option goes and "BootOrder" closes up.
  boot = Boot(false);
  EXPECT_EQ(saved.order, (std::vector<uint16_t>{6, 7}));
  EXPECT_FALSE(saved.Has(u"Boot0008"));
  EXPECT_EQ(started, std::vector<std::string>{"os-loader"});
}

INSTANTIATE_TEST_SUITE_P(BothFlavours, SavingBoots, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                           return std::string(info.param == Flavour::Host ? "Host" : "Efi");
                         });

}  // namespace
