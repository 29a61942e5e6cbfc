// Series of whole boots of the default machine, in both driver flavours, on one variable store,
// with the loader disks of loader_disks.h: the fixed disk holding Windows, ubuntu's shim and
// grub, a default loader, and Fedora's two shims gets its loader options at the first boot and
// keeps them at the next, without duplicates; "NewOptionPolicy" puts them first or last;
// "EfiOsBootOrder" follows "BootOrder"; a Windows To Go situation selects the fixed Windows for
// the boot after it.
#include <gtest/gtest.h>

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
#include "tests/osloader/loader_disks.h"
#include "tests/scenarios/driver_files.h"

namespace {

using namespace option_test;
using namespace sim::machine;
using namespace osloader_test;

constexpr EFI_GUID kOsLoaderVendor = {0x69ECC1BE, 0xA981, 0x446D, {0x8E, 0xB6, 0xAF, 0x0E, 0x53, 0xD0, 0x6C, 0xE8}};

// The HII database, the fixed disk on SATA port 0 and, when asked for, the Windows sticks on xHCI
// root ports 1 (32 GiB) and 2 (small).
class LoaderDisksComponent : public ComponentModel {
 public:
  std::string Name() const override { return "loader disks"; }
  void Install(sim::Platform& platform) override {
    hii_ = std::make_unique<sim::HiiDatabase>(platform);
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(Disks().Multi, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
    if (withLargeStick)
      storage_->AddUsbStick(sim::storage::DiskImage::OpenFile(Disks().WindowsLarge, {.read_only = true}), Xhci(), {1});
    if (withSmallStick)
      storage_->AddUsbStick(sim::storage::DiskImage::OpenFile(Disks().WindowsSmall, {.read_only = true}), Xhci(), {2});
  }
  void Uninstall(sim::Platform&) override {
    storage_.reset();
    hii_.reset();
  }
  static Bytes Xhci() { return sim::storage::PciPath({{0x14, 0}}); }

  bool withLargeStick = false;
  bool withSmallStick = false;

 private:
  std::unique_ptr<sim::HiiDatabase> hii_;
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

struct Saved {
  std::map<std::u16string, sim::Variable> boot;  // Boot####
  std::optional<Bytes> order, efiOsOrder, efiOsAttribute, bootNext;
};

std::vector<uint16_t> Numbers(const Bytes& b) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(uint16_t(b[i] | b[i + 1] << 8));
  return out;
}

class LoaderBoots : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    const std::optional<DriverFiles> files = scenario::DriverFilesFor(GetParam());
    if (!files) GTEST_SKIP() << "the efi images are not built (BUILD_EFI_IMAGES=OFF)";
    std::string error;
    ASSERT_TRUE(BuildDefaultMachine(machine, *files, &error)) << error;
    disks = std::make_shared<LoaderDisksComponent>();
    machine.AddComponent(disks);
    scenario::RegisterRecordingImages(machine, TestImageNames(), started);
  }

  BootRecord Boot() {
    started.clear();
    RunOptions options;
    options.StartState = runner.FinalState();
    options.AfterBoot = [this](sim::Platform& platform, const BootRecord&) {
      saved = Saved{};
      for (const sim::Variable* v : platform.Variables().All()) {
        if (v->guid == EFI_GLOBAL_VARIABLE) {
          if (v->name.size() == 8 && v->name.rfind(u"Boot", 0) == 0 && v->name != u"BootNext") saved.boot[v->name] = *v;
          if (v->name == u"BootOrder") saved.order = v->data;
          if (v->name == u"BootNext") saved.bootNext = v->data;
        } else if (v->guid == kOsLoaderVendor) {
          if (v->name == u"EfiOsBootOrder") saved.efiOsOrder = v->data;
          if (v->name == u"EfiOsAttribute") saved.efiOsAttribute = v->data;
        }
      }
    };
    return runner.Run(options).at(0);
  }
  // The description of Boot#### `number`, and the rest of the variable after it.
  std::u16string NameOf(uint16_t number) {
    char16_t name[9];
    for (int i = 0; i < 4; ++i) name[4 + i] = u"0123456789ABCDEF"[(number >> (12 - 4 * i)) & 0xF];
    name[0] = u'B', name[1] = u'o', name[2] = u'o', name[3] = u't', name[8] = 0;
    const auto it = saved.boot.find(name);
    if (it == saved.boot.end()) return u"(none)";
    std::u16string text;
    for (size_t i = 6; i + 1 < it->second.data.size(); i += 2) {
      const char16_t c = char16_t(it->second.data[i] | it->second.data[i + 1] << 8);
      if (c == 0) break;
      text.push_back(c);
    }
    return text;
  }
  std::vector<std::u16string> OrderNames() {
    std::vector<std::u16string> out;
    if (saved.order)
      for (uint16_t n : Numbers(*saved.order)) out.push_back(NameOf(n));
    return out;
  }
  void SetVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, const Bytes& data) {
    machine.SetVariable(name, guid, attributes, data);
  }

  // The hard-drive nodes of the disks' partitions (each 1 MiB, the first at sector 2048).
  static Bytes Esp() { return HardDrive(1, kMultiEspSignature, 2048, 2048); }
  static Bytes DataPartition() { return HardDrive(2, kMultiDataSignature, 4096, 2048); }
  static Bytes ShortForm(const Bytes& hd, const std::u16string& file) { return Path({hd, FileNode(file)}); }
  static inline const std::u16string kWindowsLoader = u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi";

  // A stored option for the default loader of the system partition, the policy, one boot.
  void BootWithPolicy(uint8_t policy) {
    Bytes order;
    Put16(order, 7);
    SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, 7, order);
    SetVariable(u"Boot0007", EFI_GLOBAL_VARIABLE, 7,
                LoadOption(LOAD_OPTION_ACTIVE, u"my disk", ShortForm(Esp(), u"\\EFI\\BOOT\\BOOTX64.EFI")));
    SetVariable(u"NewOptionPolicy", kOsLoaderVendor, 7, {policy});
    const BootRecord boot = Boot();
    ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
    EXPECT_EQ(saved.efiOsOrder, saved.order);
  }

  Machine machine;
  BootRunner runner{machine};
  std::shared_ptr<LoaderDisksComponent> disks;
  std::vector<std::string> started;
  Saved saved;
};

// The first boot: one option per loader, each the partition's hard-drive node and the file,
// ours; the second: the same options, nothing new.
TEST_P(LoaderBoots, TheFixedDiskGetsItsLoaderOptionsOnceAndKeepsThem) {
  BootRecord boot = Boot();
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  const std::vector<std::u16string> loaders = {u"Windows Boot Manager", u"ubuntu", u"Fedora"};
  EXPECT_EQ(OrderNames(), loaders);
  ASSERT_EQ(saved.boot.size(), 3u);
  // Each the partition's hard-drive node and the file, with our signature.
  const Bytes ours = Le32(0x4F420000);
  EXPECT_EQ(saved.boot.at(u"Boot0001").data,
            LoadOption(LOAD_OPTION_ACTIVE, u"Windows Boot Manager", ShortForm(Esp(), kWindowsLoader), ours));
  EXPECT_EQ(saved.boot.at(u"Boot0002").data,
            LoadOption(LOAD_OPTION_ACTIVE, u"ubuntu", ShortForm(Esp(), u"\\EFI\\ubuntu\\shimx64.efi"), ours));
  EXPECT_EQ(saved.boot.at(u"Boot0003").data,
            LoadOption(LOAD_OPTION_ACTIVE, u"Fedora", ShortForm(DataPartition(), u"\\EFI\\fedora\\shimx64.efi"), ours));
  EXPECT_EQ(saved.boot.at(u"Boot0001").attributes, 7u);
  EXPECT_EQ(saved.efiOsOrder, saved.order);
  EXPECT_EQ(started, std::vector<std::string>{"windows-loader"});
  EXPECT_EQ(boot.Application->BootCurrent, 1);

  const auto first = saved.boot;
  boot = Boot();
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_EQ(OrderNames(), loaders);
  ASSERT_EQ(saved.boot.size(), 3u);
  for (const auto& [name, v] : first) EXPECT_EQ(saved.boot.at(name).data, v.data);
  EXPECT_EQ(saved.efiOsOrder, saved.order);
  EXPECT_EQ(started, std::vector<std::string>{"windows-loader"});
}

// What the operating systems stored: Fedora's option on its second loader (first in the order),
// Windows' own option, and a firmware-made twin of it. Before loading, the twin goes and Fedora's
// option is switched to the preferred shim; no loader option of ours is made for either.
TEST_P(LoaderBoots, StoredLoaderOptionsAreTidiedBeforeLoading) {
  Bytes order;
  for (uint16_t n : {4, 1, 7}) Put16(order, n);
  SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, 7, order);
  SetVariable(u"Boot0004", EFI_GLOBAL_VARIABLE, 7,
              LoadOption(LOAD_OPTION_ACTIVE, u"fedora", ShortForm(DataPartition(), u"\\EFI\\fedora\\shim.efi")));
  SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, 7,
              LoadOption(LOAD_OPTION_ACTIVE, u"Windows Boot Manager", ShortForm(Esp(), kWindowsLoader),
                         Le32(0x4F420000)));
  const Bytes windows = LoadOption(LOAD_OPTION_ACTIVE, u"Windows Boot Manager",
                                   ShortForm(Esp(), u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI"));
  SetVariable(u"Boot0007", EFI_GLOBAL_VARIABLE, 7, windows);

  const BootRecord boot = Boot();
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_EQ(saved.boot.count(u"Boot0001"), 0u);
  EXPECT_EQ(saved.boot.at(u"Boot0004").data,
            LoadOption(LOAD_OPTION_ACTIVE, u"Fedora", ShortForm(DataPartition(), u"\\EFI\\fedora\\shimx64.efi")));
  EXPECT_EQ(saved.boot.at(u"Boot0007").data, windows);
  ASSERT_TRUE(saved.order.has_value());
  EXPECT_EQ(Numbers(*saved.order), (std::vector<uint16_t>{4, 7, 8}));
  EXPECT_EQ(OrderNames(), (std::vector<std::u16string>{u"Fedora", u"Windows Boot Manager", u"ubuntu"}));
  EXPECT_EQ(started, std::vector<std::string>{"fedora-shimx64"});
}

// The user's own option for the disk's default loader, and the policy for the new ones.
TEST_P(LoaderBoots, NewOptionPolicyOnePutsTheNewLoaderOptionsFirst) {
  BootWithPolicy(1);
  EXPECT_EQ(OrderNames(), (std::vector<std::u16string>{u"Windows Boot Manager", u"ubuntu", u"Fedora", u"my disk"}));
  EXPECT_EQ(started, std::vector<std::string>{"windows-loader"});
}

TEST_P(LoaderBoots, NewOptionPolicyTwoPutsTheNewLoaderOptionsLast) {
  BootWithPolicy(2);
  EXPECT_EQ(OrderNames(), (std::vector<std::u16string>{u"my disk", u"Windows Boot Manager", u"ubuntu", u"Fedora"}));
  EXPECT_EQ(started, std::vector<std::string>{"multi-fallback"});
}

// Stored options for the large stick, the fixed disk's Windows and the Windows To Go stick: a boot
// that sees them all marks "EfiOsAttribute" (again at every such boot); the first boot without
// the Windows To Go stick selects the fixed Windows, the first option of the previous order that
// is not on USB, as "BootNext", and clears the mark.
TEST_P(LoaderBoots, AWindowsToGoSituationSelectsTheFixedWindowsForTheNextBoot) {
  disks->withLargeStick = disks->withSmallStick = true;
  Bytes order;
  for (uint16_t n : {5, 7, 6}) Put16(order, n);
  SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, 7, order);
  SetVariable(u"Boot0005", EFI_GLOBAL_VARIABLE, 7,
              LoadOption(LOAD_OPTION_ACTIVE, u"large stick",
                         ShortForm(HardDrive(1, kLargeSignature, 2048, 2048), kWindowsLoader)));
  SetVariable(u"Boot0007", EFI_GLOBAL_VARIABLE, 7,
              LoadOption(LOAD_OPTION_ACTIVE, u"Windows Boot Manager", ShortForm(Esp(), kWindowsLoader)));
  SetVariable(u"Boot0006", EFI_GLOBAL_VARIABLE, 7,
              LoadOption(LOAD_OPTION_ACTIVE, u"USB Entry for Windows To Go",
                         ShortForm(HardDrive(1, kSmallSignature, 2048, 2048), kWindowsLoader)));

  BootRecord boot = Boot();
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_EQ(saved.efiOsAttribute, Le32(1));
  EXPECT_FALSE(saved.bootNext.has_value());
  // The system's Windows option stands for the fixed disk's Windows: no second one.
  EXPECT_EQ(OrderNames(), (std::vector<std::u16string>{u"large stick", u"Windows Boot Manager",
                                                       u"USB Entry for Windows To Go", u"ubuntu", u"Fedora"}));
  EXPECT_EQ(started, std::vector<std::string>{"large-windows"});

  boot = Boot();
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_EQ(saved.efiOsAttribute, Le32(1));
  EXPECT_FALSE(saved.bootNext.has_value());

  disks->withSmallStick = false;
  boot = Boot();
  ASSERT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  EXPECT_FALSE(saved.efiOsAttribute.has_value());
  // "BootNext" names the fixed Windows, and this boot takes the one-shot request: the fixed
  // Windows starts before "BootOrder" is tried, and the variable is used up.
  EXPECT_FALSE(saved.bootNext.has_value());
  EXPECT_EQ(started, std::vector<std::string>{"windows-loader"});
}

INSTANTIATE_TEST_SUITE_P(BothFlavours, LoaderBoots, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                           return std::string(info.param == Flavour::Host ? "Host" : "Efi");
                         });

}  // namespace
