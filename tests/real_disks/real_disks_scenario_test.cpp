// Whole boots of the default machine, in both driver flavours, on one variable store, with disks
// the real tools built (sgdisk, mkfs.fat, mtools) and options as efibootmgr writes them
// (libefiboot): a fixed disk that moved to another SATA port behind a stored whole-path option,
// a USB stick moved to another port, loader names that are a directory or an empty file, an EFI
// system partition resized in place, and driver and system-preparation options in efibootmgr's
// short form.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/storage/storage.h"
#include "sim/loader/test_image.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "tests/bootoptions/option_bytes.h"
#include "tests/real_disks/efiboot_options.h"
#include "tests/scenarios/driver_files.h"
#include "tools/disk_image/disk_image.h"
#include "uefi/protocols/loaded_image.h"

namespace {

using namespace option_test;
using namespace sim::machine;

// ---- Disks ------------------------------------------------------------------------------------

constexpr char kWindowsEsp[] = "B1000001-00B1-00C1-D100-E1E1E1E1E1E1";
constexpr char kStickEsp[] = "B2000002-00B2-00C2-D200-E2E2E2E2E2E2";
constexpr char kDecoyEsp[] = "B3000003-00B3-00C3-D300-E3E3E3E3E3E3";
constexpr char kDebianEsp[] = "B4000004-00B4-00C4-D400-E4E4E4E4E4E4";
constexpr char kToolsEsp[] = "B5000005-00B5-00C5-D500-E5E5E5E5E5E5";

std::vector<uint8_t> App(const char* name) { return sim::loader::MakeTestImage(name, sim::loader::kSubsystemEfiApplication); }
std::vector<uint8_t> Driver(const char* name) {
  return sim::loader::MakeTestImage(name, sim::loader::kSubsystemEfiBootServiceDriver);
}

disk_image::Partition Esp(const char* guid, uint64_t size, std::vector<disk_image::FileEntry> files,
                          std::vector<std::string> directories = {}) {
  disk_image::Partition p;
  p.size_bytes = size;
  p.gpt_type = "ef00";
  p.unique_guid = guid;
  p.fat = disk_image::Fat::k12;
  p.sectors_per_cluster = 1;
  p.directories = std::move(directories);
  p.files = std::move(files);
  return p;
}

struct Disk {
  std::string Path;
  disk_image::PartitionLayout Esp;
};

Disk Build(const std::string& name, std::vector<disk_image::Partition> partitions) {
  static const disk_image::TempDir dir("real_disks_test");
  disk_image::DiskSpec spec;
  spec.partitions = std::move(partitions);
  const disk_image::BuiltDisk built = disk_image::BuildDisk(spec, dir.File(name));
  return {built.path, built.partitions.at(0)};
}

// The GUID's bytes as the GPT and a hard-drive node hold them.
Bytes GuidBytes(const std::string& text) {
  auto hex = [&](size_t at, size_t n) { return std::stoull(text.substr(at, n), nullptr, 16); };
  Bytes b;
  const uint32_t d1 = static_cast<uint32_t>(hex(0, 8));
  const uint16_t d2 = static_cast<uint16_t>(hex(9, 4)), d3 = static_cast<uint16_t>(hex(14, 4));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(d1 >> (8 * i)));
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(d2 >> (8 * i)));
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(d3 >> (8 * i)));
  const std::string tail = text.substr(19, 4) + text.substr(24, 12);
  for (size_t i = 0; i < 16; i += 2) b.push_back(static_cast<uint8_t>(std::stoul(tail.substr(i, 2), nullptr, 16)));
  return b;
}

// ---- Options as efibootmgr makes them ---------------------------------------------------------

Bytes ShortForm(const char* guid, const disk_image::PartitionLayout& esp, const std::string& file) {
  return real_disks::EfibootShortForm(esp.number, esp.start_lba, esp.block_count, GuidBytes(guid), file);
}
Bytes WholePath(uint16_t sataPort, const char* guid, const disk_image::PartitionLayout& esp, const std::string& file) {
  return real_disks::EfibootSataPath(0x17, sataPort, ShortForm(guid, esp, file));
}
Bytes LoadOptionOf(const Bytes& dp, const char* description) { return real_disks::EfibootLoadOption(dp, description); }

// ---- The machine ------------------------------------------------------------------------------

struct Attach {
  std::string Image;
  bool Usb = false;
  uint8_t Port = 0;  // SATA port, or xHCI root port
  std::u16string Serial;
};

// The disks of the next boot, attached where the test says.
class DisksComponent : public ComponentModel {
 public:
  std::string Name() const override { return "real disks"; }
  void Install(sim::Platform& platform) override {
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    for (const Attach& a : disks) {
      auto image = sim::storage::DiskImage::OpenFile(a.Image, {.read_only = true});
      if (a.Usb) {
        EFI_HANDLE stick = storage_->AddUsbStick(image, sim::storage::PciPath({{0x14, 0}}), {a.Port});
        storage_->AddUsbIo(stick, sim::storage::UsbIoModel::MassStorage(a.Serial));
      } else {
        storage_->AddDisk(image, {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), a.Port)});
      }
    }
  }
  void Uninstall(sim::Platform&) override { storage_.reset(); }

  std::vector<Attach> disks;

 private:
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

struct StoredOption {
  uint16_t Number = 0;
  std::u16string Description;
  Bytes Paths;
};

class RealDisks : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    const std::optional<DriverFiles> files = scenario::DriverFilesFor(GetParam());
    if (!files) GTEST_SKIP() << "the efi images are not built (BUILD_EFI_IMAGES=OFF)";
    std::string error;
    ASSERT_TRUE(BuildDefaultMachine(machine, *files, &error)) << error;
    disks = std::make_shared<DisksComponent>();
    machine.AddComponent(disks);
    scenario::RegisterRecordingImages(machine,
                                      std::initializer_list<const char*>{"windows-loader", "stick-loader", "debian-grub",
                                                                         "debian-shim", "tools-loader", "disk-driver",
                                                                         "disk-sysprep"},
                                      started);
  }

  // One boot on the store the last one left; the Boot#### options and "BootOrder" it saved.
  BootRecord Boot() {
    started.clear();
    RunOptions options;
    options.StartState = runner.FinalState();
    options.BeforeDispatch = [this](sim::Platform& p, unsigned) {
      for (const auto& [name, data] : nextGlobals) p.Variables().Put(name, EFI_GLOBAL_VARIABLE, 7, data);
      nextGlobals.clear();
    };
    options.AfterBoot = [this](sim::Platform& p, const BootRecord&) {
      options_.clear();
      order.clear();
      for (const sim::Variable* v : p.Variables().All()) {
        if (v->guid != EFI_GLOBAL_VARIABLE) continue;
        if (v->name == u"BootOrder")
          for (size_t i = 0; i + 1 < v->data.size(); i += 2) order.push_back(uint16_t(v->data[i] | v->data[i + 1] << 8));
        if (v->name.size() != 8 || v->name.rfind(u"Boot", 0) != 0 || v->name == u"BootNext") continue;
        StoredOption o;
        o.Number = static_cast<uint16_t>(std::stoul(std::string(v->name.begin() + 4, v->name.end()), nullptr, 16));
        size_t at = 6;
        for (; at + 1 < v->data.size(); at += 2) {
          const char16_t c = char16_t(v->data[at] | v->data[at + 1] << 8);
          if (c == 0) break;
          o.Description.push_back(c);
        }
        const size_t listLength = v->data[4] | v->data[5] << 8;
        at += 2;
        if (at + listLength <= v->data.size()) o.Paths.assign(v->data.begin() + at, v->data.begin() + at + listLength);
        options_[o.Number] = o;
      }
    };
    return runner.Run(options).at(0);
  }
  void SetGlobal(const std::u16string& name, const Bytes& data) { machine.SetVariable(name, EFI_GLOBAL_VARIABLE, 7, data); }
  static Bytes Numbers(std::initializer_list<uint16_t> numbers) {
    Bytes b;
    for (uint16_t n : numbers) Put16(b, n);
    return b;
  }
  std::vector<const StoredOption*> Named(const std::u16string& description) const {
    std::vector<const StoredOption*> out;
    for (const auto& [n, o] : options_)
      if (o.Description == description) out.push_back(&o);
    return out;
  }
  std::vector<std::u16string> OrderNames() const {
    std::vector<std::u16string> out;
    for (uint16_t n : order) out.push_back(options_.count(n) ? options_.at(n).Description : u"(none)");
    return out;
  }

  Machine machine;
  BootRunner runner{machine};
  std::shared_ptr<DisksComponent> disks;
  std::vector<std::string> started;
  std::map<uint16_t, StoredOption> options_;
  std::vector<uint16_t> order;
  std::map<std::u16string, Bytes> nextGlobals;  // written into the store before the next boot
};

// Whether the path holds the file node `file`.
bool NamesFile(const Bytes& paths, const std::u16string& file) {
  const Bytes node = FileNode(file);
  return std::search(paths.begin(), paths.end(), node.begin(), node.end()) != paths.end();
}

// ---- Boot options on real disks ---------------------------------------------------------------

// The disk moved from SATA port 0 to port 1 behind a stored whole-path option: that option no
// longer reaches the loader, so the short-form "Windows Boot Manager" is made and boots at once.
TEST_P(RealDisks, AFixedDiskMovedToAnotherPortBootsItsLoaderWithinOneBoot) {
  static const Disk windows =
      Build("windows.img", {Esp(kWindowsEsp, 1 << 20, {{"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", App("windows-loader")}})});
  const std::string loader = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
  SetGlobal(u"Boot0001", LoadOptionOf(WholePath(0, kWindowsEsp, windows.Esp, loader), "Windows"));
  SetGlobal(u"BootOrder", Numbers({1}));
  disks->disks = {{windows.Path, false, 1}};

  for (int boot = 1; boot <= 2; ++boot) {
    SCOPED_TRACE(boot);
    const BootRecord record = Boot();
    ASSERT_EQ(record.End, BootEnd::ApplicationStarted) << record.Detail;
    EXPECT_EQ(record.Application->TestName, "windows-loader");
    ASSERT_EQ(Named(u"Windows Boot Manager").size(), 1u);
    EXPECT_EQ(Named(u"Windows Boot Manager")[0]->Paths,
              ShortForm(kWindowsEsp, windows.Esp, loader));
  }
}

// The user's order [stick, Windows] holds after the stick moved from root port 3 to port 4: the
// stick keeps its option and number, and the option names the stick where it is now.
TEST_P(RealDisks, AUsbStickMovedToAnotherPortKeepsItsOptionNumberAndPlace) {
  static const Disk windows =
      Build("windows.img", {Esp(kWindowsEsp, 1 << 20, {{"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", App("windows-loader")}})});
  static const Disk stick = Build("stick.img", {Esp(kStickEsp, 1 << 20, {{"\\EFI\\BOOT\\BOOTX64.EFI", App("stick-loader")}})});
  disks->disks = {{windows.Path, false, 0}, {stick.Path, true, 3, u"STICK-42"}};
  Boot();
  ASSERT_EQ(Named(u"Windows Boot Manager").size(), 1u);
  const uint16_t windowsNumber = Named(u"Windows Boot Manager")[0]->Number;
  uint16_t stickNumber = 0xFFFF;
  std::u16string stickName;
  for (const auto& [n, o] : options_)
    if (o.Description.rfind(u"UEFI: ", 0) == 0) stickNumber = n, stickName = o.Description;
  ASSERT_NE(stickNumber, 0xFFFF);
  // The user puts the stick first (as "efibootmgr -o" would).
  nextGlobals[u"BootOrder"] = Numbers({stickNumber, windowsNumber});
  disks->disks = {{windows.Path, false, 0}, {stick.Path, true, 4, u"STICK-42"}};
  const BootRecord moved = Boot();
  ASSERT_EQ(moved.End, BootEnd::ApplicationStarted) << moved.Detail;
  EXPECT_EQ(moved.Application->TestName, "stick-loader");
  EXPECT_EQ(order, (std::vector<uint16_t>{stickNumber, windowsNumber}));
  ASSERT_TRUE(options_.count(stickNumber));
  EXPECT_EQ(options_[stickNumber].Description, stickName);
  const Bytes port4 = sim::storage::UsbDevicePath(sim::storage::PciPath({{0x14, 0}}), {4});
  EXPECT_TRUE(std::equal(port4.begin(), port4.end() - 4, options_[stickNumber].Paths.begin()));
}

// A directory called shimx64.efi and an empty bootmgfw.efi are no loaders: debian's grubx64.efi
// beside the directory gets the option and boots; no "Windows Boot Manager" and, a loader being
// found, no "UEFI OS". A partition whose only \EFI\BOOT\BOOTX64.EFI is a directory gets nothing.
TEST_P(RealDisks, ADirectoryOrAnEmptyFileIsNoLoaderAndHidesNoOther) {
  disk_image::Partition second = Esp(kToolsEsp, 1 << 20, {}, {"\\EFI\\BOOT\\BOOTX64.EFI"});
  second.gpt_type = "0700";
  static const Disk decoy = Build("decoy.img", {Esp(kDecoyEsp, 1 << 20,
                                                    {{"\\EFI\\debian\\grubx64.efi", App("debian-grub")},
                                                     {"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", {}}},
                                                    {"\\EFI\\debian\\shimx64.efi"}),
                                                second});
  disks->disks = {{decoy.Path, false, 0}};
  const BootRecord record = Boot();
  ASSERT_EQ(record.End, BootEnd::ApplicationStarted) << record.Detail;
  EXPECT_EQ(record.Application->TestName, "debian-grub");
  ASSERT_EQ(Named(u"debian").size(), 1u);
  EXPECT_TRUE(NamesFile(Named(u"debian")[0]->Paths, u"\\EFI\\debian\\grubx64.efi"));
  EXPECT_TRUE(Named(u"Windows Boot Manager").empty());
  EXPECT_TRUE(Named(u"UEFI OS").empty());
  EXPECT_EQ(options_.size(), 1u);
}

// The system partition grew from 1 MiB to 2 MiB and kept its partition GUID: the "debian" option
// is matched and takes the new start and size; no second "debian" appears, at any later boot.
TEST_P(RealDisks, AResizedSystemPartitionKeepsOneOptionForItsLoader) {
  static const Disk before = Build("debian-1m.img", {Esp(kDebianEsp, 1 << 20, {{"\\EFI\\debian\\shimx64.efi", App("debian-shim")}})});
  static const Disk after = Build("debian-2m.img", {Esp(kDebianEsp, 2 << 20, {{"\\EFI\\debian\\shimx64.efi", App("debian-shim")}})});
  ASSERT_NE(before.Esp.block_count, after.Esp.block_count);
  disks->disks = {{before.Path, false, 0}};
  Boot();
  ASSERT_EQ(Named(u"debian").size(), 1u);
  const uint16_t number = Named(u"debian")[0]->Number;

  disks->disks = {{after.Path, false, 0}};
  for (int boot = 2; boot <= 3; ++boot) {
    SCOPED_TRACE(boot);
    const BootRecord record = Boot();
    ASSERT_EQ(record.End, BootEnd::ApplicationStarted) << record.Detail;
    EXPECT_EQ(record.Application->TestName, "debian-shim");
    ASSERT_EQ(Named(u"debian").size(), 1u);
    EXPECT_EQ(Named(u"debian")[0]->Number, number);
    EXPECT_EQ(Named(u"debian")[0]->Paths, ShortForm(kDebianEsp, after.Esp, "\\EFI\\debian\\shimx64.efi"));
  }
}

// A stick moved from root port 3 to port 4 while another stick written from the same image (the
// same partition GUID, another serial number) went into port 3: the moved stick keeps its option,
// its number and its place in the user's order, and the newcomer gets an option of its own.
TEST_P(RealDisks, AMovedStickKeepsItsOptionWhenAnotherStickTakesItsPort) {
  static const Disk windows =
      Build("windows.img", {Esp(kWindowsEsp, 1 << 20, {{"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", App("windows-loader")}})});
  static const Disk stick = Build("stick.img", {Esp(kStickEsp, 1 << 20, {{"\\EFI\\BOOT\\BOOTX64.EFI", App("stick-loader")}})});
  const Bytes port4 = sim::storage::UsbDevicePath(sim::storage::PciPath({{0x14, 0}}), {4});
  {
    disks->disks = {{windows.Path, false, 0}, {stick.Path, true, 3, u"STICK-42"}};
    Boot();
    ASSERT_EQ(Named(u"Windows Boot Manager").size(), 1u);
    const uint16_t windowsNumber = Named(u"Windows Boot Manager")[0]->Number;
    uint16_t stickNumber = 0xFFFF;
    std::u16string stickName;
    for (const auto& [n, o] : options_)
      if (o.Description.rfind(u"UEFI: ", 0) == 0) stickNumber = n, stickName = o.Description;
    ASSERT_NE(stickNumber, 0xFFFF);
    nextGlobals[u"BootOrder"] = Numbers({stickNumber, windowsNumber});
    disks->disks = {{windows.Path, false, 0}, {stick.Path, true, 4, u"STICK-42"}};
    disks->disks.push_back({stick.Path, true, 3, u"OTHER-7"});
    const BootRecord moved = Boot();
    ASSERT_EQ(moved.End, BootEnd::ApplicationStarted) << moved.Detail;
    EXPECT_EQ(moved.Application->TestName, "stick-loader");
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], stickNumber);
    EXPECT_EQ(order[1], windowsNumber);
    ASSERT_TRUE(options_.count(stickNumber));
    EXPECT_EQ(options_[stickNumber].Description, stickName);
    EXPECT_TRUE(std::equal(port4.begin(), port4.end() - 4, options_[stickNumber].Paths.begin()));
    int uefiOptions = 0;
    for (const auto& [n, o] : options_) uefiOptions += o.Description.rfind(u"UEFI: ", 0) == 0;
    EXPECT_EQ(uefiOptions, 2);
  }
}

// Two sticks written from one image with one serial number: the first keeps its option at port 3
// while its twin in port 4 gets one of its own; when only the twin is left, its own option boots
// it and the first stick's option does not become a copy of it.
TEST_P(RealDisks, TwinSticksOfOneSerialNumberKeepTwoOptions) {
  static const Disk stick = Build("stick.img", {Esp(kStickEsp, 1 << 20, {{"\\EFI\\BOOT\\BOOTX64.EFI", App("stick-loader")}})});
  disks->disks = {{stick.Path, true, 3, u"SAME-1"}};
  Boot();
  ASSERT_EQ(options_.size(), 1u);
  const uint16_t first = options_.begin()->first;
  const Bytes firstPaths = options_.begin()->second.Paths;
  disks->disks = {{stick.Path, true, 3, u"SAME-1"}, {stick.Path, true, 4, u"SAME-1"}};
  Boot();
  ASSERT_EQ(options_.size(), 2u);
  EXPECT_EQ(options_[first].Paths, firstPaths);
  disks->disks = {{stick.Path, true, 4, u"SAME-1"}};
  const BootRecord record = Boot();
  ASSERT_EQ(record.End, BootEnd::ApplicationStarted) << record.Detail;
  EXPECT_EQ(record.Application->TestName, "stick-loader");
  ASSERT_FALSE(options_.empty());
  for (auto o = options_.begin(); std::next(o) != options_.end(); ++o)
    EXPECT_NE(o->second.Paths, std::next(o)->second.Paths);
}

// shimx64.efi is a directory on one system partition and a file on another disk's: each
// partition gets its own "debian", the first for grubx64.efi, the second for shimx64.efi.
TEST_P(RealDisks, ALoaderNameThatIsADirectoryOnOneDiskAndAFileOnAnother) {
  static const Disk dirDisk = Build("shim-dir.img", {Esp(kDecoyEsp, 1 << 20, {{"\\EFI\\debian\\grubx64.efi", App("debian-grub")}},
                                                         {"\\EFI\\debian\\shimx64.efi"})});
  static const Disk fileDisk =
      Build("shim-file.img", {Esp(kDebianEsp, 1 << 20, {{"\\EFI\\debian\\shimx64.efi", App("debian-shim")}})});
  {
    disks->disks = {{dirDisk.Path, false, 0}, {fileDisk.Path, false, 1}};
    for (int boot = 1; boot <= 2; ++boot) {
      SCOPED_TRACE(boot);
      Boot();
      const auto debian = Named(u"debian");
      ASSERT_EQ(debian.size(), 2u);
      int grub = 0, shim = 0;
      for (const StoredOption* o : debian) {
        if (NamesFile(o->Paths, u"\\EFI\\debian\\grubx64.efi")) {
          ++grub;
          EXPECT_EQ(o->Paths, ShortForm(kDecoyEsp, dirDisk.Esp, "\\EFI\\debian\\grubx64.efi"));
        }
        if (NamesFile(o->Paths, u"\\EFI\\debian\\shimx64.efi")) {
          ++shim;
          EXPECT_EQ(o->Paths, ShortForm(kDebianEsp, fileDisk.Esp, "\\EFI\\debian\\shimx64.efi"));
        }
      }
      EXPECT_EQ(grub, 1);
      EXPECT_EQ(shim, 1);
    }
  }
}

// The system partition shrank from 2 MiB to 1 MiB, and then grew back, keeping its GUID; the
// option made by grub-install (efibootmgr's short form, not the firmware's) is kept and no
// "debian" twin appears beside it.
TEST_P(RealDisks, AResizedSystemPartitionKeepsTheInstallersOption) {
  static const Disk big = Build("debian-2m-b.img", {Esp(kDebianEsp, 2 << 20, {{"\\EFI\\debian\\shimx64.efi", App("debian-shim")}})});
  static const Disk small = Build("debian-1m-b.img", {Esp(kDebianEsp, 1 << 20, {{"\\EFI\\debian\\shimx64.efi", App("debian-shim")}})});
  SetGlobal(u"Boot0004", LoadOptionOf(ShortForm(kDebianEsp, big.Esp, "\\EFI\\debian\\shimx64.efi"), "debian"));
  SetGlobal(u"BootOrder", Numbers({4}));
  int boot = 0;
  for (const Disk* d : {&big, &small, &small, &big}) {
    SCOPED_TRACE(++boot);
    disks->disks = {{d->Path, false, 0}};
    const BootRecord record = Boot();
    ASSERT_EQ(record.End, BootEnd::ApplicationStarted) << record.Detail;
    EXPECT_EQ(record.Application->TestName, "debian-shim");
    ASSERT_EQ(Named(u"debian").size(), 1u);
    EXPECT_EQ(Named(u"debian")[0]->Number, 4);
  }
}

// ---- Driver options ---------------------------------------------------------------------------

// Driver0001 and SysPrep0001 as "efibootmgr -r" and its SysPrep counterpart write them by
// default, HD(...)/File(...), are started from the partition where it is now, before the boot
// option. (Audit mode lets the unsigned test images through while the boot manager sees Secure
// Boot on.)
TEST_P(RealDisks, ShortFormDriverAndSysPrepOptionsAreStarted) {
  static const Disk tools = Build("tools.img", {Esp(kToolsEsp, 1 << 20,
                                                    {{"\\EFI\\tools\\driver.efi", Driver("disk-driver")},
                                                     {"\\EFI\\tools\\prep.efi", App("disk-sysprep")},
                                                     {"\\EFI\\BOOT\\BOOTX64.EFI", App("tools-loader")}})});
  machine.SetSecureBootState(sim::SecureBootState{.SecureBoot = 1, .SetupMode = 0, .AuditMode = 1});
  disks->disks = {{tools.Path, false, 2}};
  SetGlobal(u"DriverOrder", Numbers({1}));
  SetGlobal(u"Driver0001", LoadOptionOf(ShortForm(kToolsEsp, tools.Esp, "\\EFI\\tools\\driver.efi"), "disk driver"));
  SetGlobal(u"SysPrepOrder", Numbers({1}));
  SetGlobal(u"SysPrep0001", LoadOptionOf(ShortForm(kToolsEsp, tools.Esp, "\\EFI\\tools\\prep.efi"), "disk sysprep"));
  const BootRecord record = Boot();
  ASSERT_EQ(record.End, BootEnd::ApplicationStarted) << record.Detail;
  EXPECT_EQ(started, (std::vector<std::string>{"disk-driver", "disk-sysprep", "tools-loader"}));
}

// A short-form Driver#### and SysPrep#### with optional data behind their path (as "efibootmgr
// -r -@" appends it): the image is started from the partition where it is now and finds the
// optional data, to the byte, as its load options.
TEST_P(RealDisks, ShortFormOptionsHandTheirOptionalDataToTheImage) {
  static const Disk tools = Build("tools-data.img", {Esp(kToolsEsp, 1 << 20,
                                                         {{"\\EFI\\tools\\driver.efi", Driver("data-driver")},
                                                          {"\\EFI\\tools\\prep.efi", App("data-sysprep")},
                                                          {"\\EFI\\BOOT\\BOOTX64.EFI", App("tools-loader")}})});
  std::map<std::string, Bytes> seen;
  for (const char* name : {"data-driver", "data-sysprep"}) {
    const std::string text(name);
    machine.TestImages().Register(text, [&seen, text](EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
      void* p = nullptr;
      Bytes options;
      if (st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &p) == EFI_SUCCESS && p != nullptr) {
        const auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(p);
        const auto* at = static_cast<const uint8_t*>(loaded->LoadOptions);
        if (at != nullptr) options.assign(at, at + loaded->LoadOptionsSize);
      }
      seen[text] = options;
      return EFI_SUCCESS;
    });
  }
  machine.SetSecureBootState(sim::SecureBootState{.SecureBoot = 1, .SetupMode = 0, .AuditMode = 1});
  disks->disks = {{tools.Path, false, 1}};
  const Bytes driverData = {'-', 'v', 0, 0xFF, 0x10};
  const Bytes prepData = {0x01};
  Bytes driver = LoadOptionOf(ShortForm(kToolsEsp, tools.Esp, "\\EFI\\tools\\driver.efi"), "data driver");
  driver.insert(driver.end(), driverData.begin(), driverData.end());
  Bytes prep = LoadOptionOf(ShortForm(kToolsEsp, tools.Esp, "\\EFI\\tools\\prep.efi"), "data sysprep");
  prep.insert(prep.end(), prepData.begin(), prepData.end());
  SetGlobal(u"DriverOrder", Numbers({2}));
  SetGlobal(u"Driver0002", driver);
  SetGlobal(u"SysPrepOrder", Numbers({3}));
  SetGlobal(u"SysPrep0003", prep);
  const BootRecord record = Boot();
  ASSERT_EQ(record.End, BootEnd::ApplicationStarted) << record.Detail;
  EXPECT_EQ(record.Application->TestName, "tools-loader");
  ASSERT_TRUE(seen.count("data-driver"));
  ASSERT_TRUE(seen.count("data-sysprep"));
  EXPECT_EQ(seen["data-driver"], driverData);
  EXPECT_EQ(seen["data-sysprep"], prepData);
}

INSTANTIATE_TEST_SUITE_P(Flavours, RealDisks, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const ::testing::TestParamInfo<Flavour>& info) { return FlavourName(info.param); });

}  // namespace
