// Whole boots, in both driver flavours, of the default machine whose variables were written the
// way operating systems and their tools write them: options made by libefiboot (as efibootmgr
// makes them, non-ASCII names and load options included), a firmware updater's one-shot option
// that "BootOrder" does not list, "BootOrder" deleted, numbers listed twice, a Boot#### under the
// lower-case name, an option the OS hid, an inactive one, a whole-disk option. The boot manager
// must keep every byte the OS wrote, give its own options numbers nobody holds, and, once nothing
// changes, write nothing at all.
#include <gtest/gtest.h>

#include <functional>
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
#include "tests/saving/efiboot_options.h"
#include "tests/scenarios/driver_files.h"

namespace {

using namespace option_test;
using namespace sim::machine;
using loadopt_test::kDataSignature;
using loadopt_test::kEspSignature;

// A load option as efibootmgr makes it.
Bytes Efiboot(uint32_t attributes, const std::string& utf8, const Bytes& path, const Bytes& optional = {}) {
  return efiboot_test::LoadOption(attributes, utf8, path, optional);
}

Bytes Order(std::initializer_list<uint16_t> numbers) {
  Bytes b;
  for (uint16_t n : numbers) Put16(b, n);
  return b;
}

std::vector<uint16_t> Numbers(const Bytes& b) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(uint16_t(b[i] | b[i + 1] << 8));
  return out;
}

// The HII database, the GPT disk on SATA port 0 and, while `withStick` holds, the FAT stick
// (serial "STICK-7") on xHCI root port 3.
class Disks : public ComponentModel {
 public:
  std::string Name() const override { return "stored option disks"; }
  void Install(sim::Platform& platform) override {
    hii_ = std::make_unique<sim::HiiDatabase>(platform);
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Gpt, {.read_only = true}),
                      {.device_path = DiskPath()});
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
  static Bytes DiskPath() { return sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0); }
  static Bytes StickPath() { return sim::storage::UsbDevicePath(Xhci(), {3}); }

  bool withStick = true;

 private:
  std::unique_ptr<sim::HiiDatabase> hii_;
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

// What one boot left and did.
struct After {
  std::map<std::u16string, Bytes> global;  // every global variable
  sim::VariableStore::Counters writes;     // the writes the boot made
  BootRecord boot;
  std::vector<std::string> started;
  std::optional<Bytes> Get(const std::u16string& name) const {
    auto it = global.find(name);
    return it == global.end() ? std::nullopt : std::optional<Bytes>(it->second);
  }
  std::vector<uint16_t> Order() const { return Numbers(Get(u"BootOrder").value_or(Bytes{})); }
};

class StoredOptionBoots : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    const std::optional<DriverFiles> files = scenario::DriverFilesFor(GetParam());
    if (!files) GTEST_SKIP() << "the efi images are not built (BUILD_EFI_IMAGES=OFF)";
    std::string error;
    ASSERT_TRUE(BuildDefaultMachine(machine, *files, &error)) << error;
    disks = std::make_shared<Disks>();
    machine.AddComponent(disks);
    scenario::RegisterRecordingImages(
        machine, std::initializer_list<const char*>{"fallback-loader", "os-loader", "other-loader", "stick-loader"},
        started);
  }

  void SetGlobal(const std::u16string& name, const Bytes& data) { machine.SetVariable(name, EFI_GLOBAL_VARIABLE, 7, data); }

  // One boot on the store the previous boot left; `before` may change the store first, as an OS
  // would have done while it ran.
  After Boot(std::function<void(sim::VariableStore&)> before = {}, std::function<void(sim::Platform&)> arm = {}) {
    started.clear();
    After after;
    RunOptions options;
    if (!fromMachine) options.StartState = runner.FinalState();
    fromMachine = false;
    if (before || arm)
      options.BeforeDispatch = [before, arm](sim::Platform& platform, unsigned) {
        if (before) before(platform.Variables());
        if (arm) arm(platform);
      };
    options.AfterBoot = [&after](sim::Platform& platform, const BootRecord&) {
      for (const sim::Variable* v : platform.Variables().All())
        if (v->guid == EFI_GLOBAL_VARIABLE) after.global[v->name] = v->data;
      after.writes = platform.Variables().Writes();
    };
    after.boot = runner.Run(options).at(0);
    after.started = started;
    return after;
  }

  static Bytes EspLoader() { return Path({HardDrive(1, kEspSignature), FileNode(u"\\EFI\\x\\loader.efi")}); }
  static Bytes DataLoader() { return Path({HardDrive(2, kDataSignature), FileNode(u"\\EFI\\x\\loader.efi")}); }

  Machine machine;
  BootRunner runner{machine};
  bool fromMachine = false;  // the next boot starts from the machine's own store
  std::shared_ptr<Disks> disks;
  std::vector<std::string> started;

  friend struct StoredOptionBootsAccess;
};

struct StoredOptionBootsAccess {
  static Bytes EspLoader() { return StoredOptionBoots::EspLoader(); }
  static Bytes DataLoader() { return StoredOptionBoots::DataLoader(); }
  static After BootWith(StoredOptionBoots& t, std::function<void(sim::VariableStore&)> before) {
    return t.Boot(std::move(before));
  }
};

// ---- Options the OS wrote ------------------------------------------------------------------------

TEST_P(StoredOptionBoots, EfibootmgrOptionsSurviveTwentyBootsByteIdenticalAndASteadyBootWritesNothing) {
  const std::map<std::u16string, Bytes> os = {
      // efibootmgr -c: a short-form loader path with a kernel command line, a name in UTF-8.
      {u"Boot0004", Efiboot(LOAD_OPTION_ACTIVE, "Débian GNU/Linux – ключ ✓", EspLoader(),
                            {'r', 0, 'o', 0, 'o', 0, 't', 0, '=', 0, '/', 0, 0, 0})},
      // Hidden by the OS, on the stick, with binary load options.
      {u"Boot0003", Efiboot(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, "Recovery", Disks::StickPath(), {0xDE, 0xAD, 0x00})},
      // efibootmgr -A: inactive.
      {u"Boot0007", Efiboot(0, "Inactive", DataLoader())},
      // A firmware updater's option that no order lists.
      {u"Boot0002", Efiboot(LOAD_OPTION_ACTIVE, "Linux Firmware Updater", DataLoader(), {0x5C, 0, 0x66, 0})},
  };
  for (const auto& [name, bytes] : os) SetGlobal(name, bytes);
  SetGlobal(u"BootOrder", Order({7, 4, 3}));

  std::optional<std::map<std::u16string, Bytes>> steady;
  for (int b = 1; b <= 20; ++b) {
    SCOPED_TRACE(b);
    const After after = Boot();
    ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
    // The inactive option is passed over; the first active one boots.
    EXPECT_EQ(after.started, std::vector<std::string>{"os-loader"});
    EXPECT_EQ(after.boot.Application->BootCurrent, 4);
    for (const auto& [name, bytes] : os) EXPECT_EQ(after.Get(name), bytes) << std::string(name.begin(), name.end());
    const std::vector<uint16_t> order = after.Order();
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(std::vector<uint16_t>(order.begin(), order.begin() + 3), (std::vector<uint16_t>{7, 4, 3}));
    if (b == 1) continue;
    // From the second boot on nothing changes, and nothing is written to flash.
    EXPECT_EQ(after.writes.nv_total, 0u);
    EXPECT_EQ(after.writes.identical, 0u);
    std::map<std::u16string, Bytes> nv;
    for (const auto& [name, bytes] : after.global)
      if (name.rfind(u"Boot", 0) == 0 && name != u"BootCurrent" && name != u"BootOptionSupport") nv[name] = bytes;
    if (steady) EXPECT_EQ(nv, *steady);
    steady = nv;
  }
}

// The OS's options 0001 and 0002 are stored; `order` is "BootOrder" (none: deleted, as after
// efibootmgr -O). The options this boot creates (the fixed disk's "UEFI OS", the stick's) must
// take other numbers and leave both variables as they are.
void ExpectNewOptionsAvoidStoredNumbers(StoredOptionBoots& t, const std::optional<Bytes>& order);

TEST_P(StoredOptionBoots, WithoutBootOrderNewOptionsTakeNoStoredNumber) { ExpectNewOptionsAvoidStoredNumbers(*this, {}); }

TEST_P(StoredOptionBoots, AnOptionBootOrderDoesNotListKeepsItsNumber) {
  ExpectNewOptionsAvoidStoredNumbers(*this, Order({6}));
}

TEST_P(StoredOptionBoots, ANumberListedTwiceKeepsItsBytesAndItsFirstPlace) {
  // The first boot saves our own options: the disk's default loader and the stick.
  After after = Boot();
  ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
  const std::vector<uint16_t> ours = after.Order();
  ASSERT_EQ(ours.size(), 2u);
  const Bytes disk = *after.Get(u"Boot0001");
  // An OS lists ours twice, and its own option twice around it.
  const Bytes user = Efiboot(LOAD_OPTION_ACTIVE, "user", EspLoader());
  after = Boot([&](sim::VariableStore& store) {
    store.Put(u"Boot0009", EFI_GLOBAL_VARIABLE, 7, user);
    store.Put(u"BootOrder", EFI_GLOBAL_VARIABLE, 7, Order({1, 9, 1, 9, ours[1]}));
  });
  ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
  EXPECT_EQ(after.Get(u"Boot0001"), disk);
  EXPECT_EQ(after.Get(u"Boot0009"), user);
  EXPECT_EQ(after.Order(), (std::vector<uint16_t>{1, 9, ours[1]}));

  after = Boot();
  EXPECT_EQ(after.Get(u"Boot0001"), disk);
  EXPECT_EQ(after.writes.nv_total, 0u);
}

TEST_P(StoredOptionBoots, ALowerCaseOptionMovesToItsUpperCaseNameOnce) {
  const Bytes option = Efiboot(LOAD_OPTION_ACTIVE, "lower", EspLoader(), {9});
  SetGlobal(u"Boot003a", option);
  SetGlobal(u"BootOrder", Order({0x3A}));
  After after = Boot();
  ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
  EXPECT_EQ(after.boot.Application->BootCurrent, 0x3A);
  EXPECT_EQ(after.Get(u"Boot003A"), option);
  EXPECT_FALSE(after.Get(u"Boot003a").has_value());
  EXPECT_EQ(after.Order().at(0), 0x3A);

  after = Boot();
  EXPECT_EQ(after.Get(u"Boot003A"), option);
  EXPECT_EQ(after.writes.nv_total, 0u);
}

// Power lost at each flash write of the boot that moves the option to its upper-case name: the
// boot after it still finds the option, boots it, and leaves one copy under the upper-case name.
TEST_P(StoredOptionBoots, AResetAtEveryWriteOfTheMoveLosesNothingAndLeavesNoGhost) {
  const Bytes option = Efiboot(LOAD_OPTION_ACTIVE, "lower", EspLoader(), {9});
  SetGlobal(u"Boot003a", option);
  SetGlobal(u"BootOrder", Order({0x3A}));
  const After clean = Boot();
  const uint64_t writes = clean.writes.nv_total;
  ASSERT_GT(writes, 2u);
  for (uint64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE(k);
    for (auto point : {sim::FaultInjector::ResetPoint::BeforeWrite, sim::FaultInjector::ResetPoint::AfterWrite}) {
      fromMachine = true;  // from the store the test began with
      const After cut = Boot([&](sim::VariableStore&) {}, [&](sim::Platform& p) { p.Faults().ResetAtNvWrite(k, point); });
      ASSERT_EQ(cut.boot.End, BootEnd::Reset) << cut.boot.Detail;
      const After after = Boot();
      ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
      EXPECT_EQ(after.boot.Application->BootCurrent, 0x3A);
      EXPECT_EQ(after.Get(u"Boot003A"), option);
      EXPECT_FALSE(after.Get(u"Boot003a").has_value());
      EXPECT_EQ(after.Order().at(0), 0x3A);
    }
  }
}

// Power lost at each flash write of a boot that saves new options (the stick's, the disk's
// default loader) beside the OS's: the boot after it still boots the OS's first option, and every
// option the OS wrote is there, byte for byte, in its order.
TEST_P(StoredOptionBoots, AResetAtEveryWriteOfASavingBootLosesNoOptionOfTheOs) {
  const std::map<std::u16string, Bytes> os = {
      {u"Boot0004", Efiboot(LOAD_OPTION_ACTIVE, "Débian", EspLoader(), {'q', 0})},
      {u"Boot0007", Efiboot(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, "hidden", DataLoader())},
  };
  for (const auto& [name, bytes] : os) SetGlobal(name, bytes);
  SetGlobal(u"BootOrder", Order({4, 7}));
  const uint64_t writes = Boot().writes.nv_total;
  ASSERT_GT(writes, 2u);
  for (uint64_t k = 1; k <= writes; ++k) {
    for (auto point : {sim::FaultInjector::ResetPoint::BeforeWrite, sim::FaultInjector::ResetPoint::AfterWrite}) {
      SCOPED_TRACE(testing::Message() << "write " << k << (point == sim::FaultInjector::ResetPoint::AfterWrite ? " after" : " before"));
      fromMachine = true;
      const After cut = Boot({}, [&](sim::Platform& p) { p.Faults().ResetAtNvWrite(k, point); });
      ASSERT_EQ(cut.boot.End, BootEnd::Reset) << cut.boot.Detail;
      const After after = Boot();
      ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
      EXPECT_EQ(after.boot.Application->BootCurrent, 4);
      for (const auto& [name, bytes] : os) EXPECT_EQ(after.Get(name), bytes) << std::string(name.begin(), name.end());
      const std::vector<uint16_t> order = after.Order();
      ASSERT_GE(order.size(), 2u);
      EXPECT_EQ(std::vector<uint16_t>(order.begin(), order.begin() + 2), (std::vector<uint16_t>{4, 7}));
    }
  }
}

TEST_P(StoredOptionBoots, AnOptionTheOsHidStaysHiddenAfterItsStickWasAway) {
  const Bytes hidden = Efiboot(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, "Recovery", Disks::StickPath(), {1});
  const Bytes shown = Efiboot(LOAD_OPTION_ACTIVE, "Stick", Disks::StickPath(), {2});
  SetGlobal(u"Boot0003", hidden);
  SetGlobal(u"Boot0005", shown);
  SetGlobal(u"BootOrder", Order({3, 5}));
  for (bool stick : {true, false, false, true}) {
    SCOPED_TRACE(stick);
    disks->withStick = stick;
    const After after = Boot();
    ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
    const uint32_t attributes = after.Get(u"Boot0003")->at(0);
    EXPECT_NE(attributes & LOAD_OPTION_HIDDEN, 0u);
    if (stick) {
      EXPECT_EQ(after.Get(u"Boot0003"), hidden);
      EXPECT_EQ(after.Get(u"Boot0005"), shown);
    } else {
      EXPECT_NE(after.Get(u"Boot0003"), hidden);  // behind the missing-device marker
    }
  }
}

TEST_P(StoredOptionBoots, AWholeDiskOptionIsKeptAndBootsTheDisksRemovableMediaLoader) {
  // As a virtual machine's firmware writes it: the disk, no partition, no file.
  const Bytes whole = Efiboot(LOAD_OPTION_ACTIVE, "UEFI Disk", Disks::DiskPath());
  SetGlobal(u"Boot0004", whole);
  SetGlobal(u"BootOrder", Order({4}));
  for (int b = 0; b < 2; ++b) {
    const After after = Boot();
    ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
    EXPECT_EQ(after.Get(u"Boot0004"), whole);
    EXPECT_EQ(after.boot.Application->BootCurrent, 4);
    EXPECT_EQ(after.started, std::vector<std::string>{"fallback-loader"});
  }
}

TEST_P(StoredOptionBoots, BootNextIsTriedOnceBeforeBootOrder) {
  SetGlobal(u"Boot0004", Efiboot(LOAD_OPTION_ACTIVE, "disk", EspLoader()));
  SetGlobal(u"Boot0002", Efiboot(LOAD_OPTION_ACTIVE, "Firmware update", DataLoader()));
  SetGlobal(u"BootOrder", Order({4}));
  SetGlobal(u"BootNext", Order({2}));
  After after = Boot();
  ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
  EXPECT_EQ(after.started, std::vector<std::string>{"other-loader"});
  EXPECT_EQ(after.boot.Application->BootCurrent, 2);
  EXPECT_FALSE(after.Get(u"BootNext").has_value());

  after = Boot();
  EXPECT_EQ(after.started, std::vector<std::string>{"os-loader"});
  EXPECT_TRUE(after.Get(u"Boot0002").has_value());
}

// A store that has no room left: the OS filled it with options. Whatever this boot would write
// (the new stick's option, the longer "BootOrder", the marker in front of an option whose disk
// is away) fails for lack of space; the machine still boots its first bootable option, and no
// stored option is lost or drops out of "BootOrder".
TEST_P(StoredOptionBoots, AFullStoreStillBootsTheFirstOptionAndLosesNoStoredOption) {
  disks->withStick = false;
  std::map<std::u16string, Bytes> os;
  std::vector<uint16_t> numbers;
  for (uint16_t n = 0x10; n < 0x10 + 200; ++n) {
    const char16_t hex[] = u"0123456789ABCDEF";
    std::u16string name = u"Boot";
    for (int shift = 12; shift >= 0; shift -= 4) name += hex[(n >> shift) & 0xF];
    os[name] = Efiboot(LOAD_OPTION_ACTIVE, "OS entry " + std::to_string(n), EspLoader(), {uint8_t(n), 0});
    numbers.push_back(n);
  }
  for (const auto& [name, bytes] : os) SetGlobal(name, bytes);
  Bytes order;
  for (uint16_t n : numbers) Put16(order, n);
  SetGlobal(u"BootOrder", order);
  After after = Boot();
  ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
  const std::vector<uint16_t> settled = after.Order();
  // With 200 options too, a boot in which nothing changed writes nothing.
  after = Boot();
  EXPECT_EQ(after.writes.nv_total, 0u);
  EXPECT_EQ(after.Order(), settled);

  // The user's option for a stick that is away from now on, and the store made full.
  const Bytes user = Efiboot(LOAD_OPTION_ACTIVE, "my stick", Disks::StickPath());
  disks->withStick = true;  // a new stick appears: its option cannot be saved
  after = Boot([&](sim::VariableStore& store) {
    store.Put(u"Boot0009", EFI_GLOBAL_VARIABLE, 7, user);
    Bytes withUser = Order({9});
    for (uint16_t n : settled) Put16(withUser, n);
    store.Put(u"BootOrder", EFI_GLOBAL_VARIABLE, 7, withUser);
    sim::VariableLimits limits = store.GetLimits();
    limits.nv_capacity = store.UsedBytes(EFI_VARIABLE_NON_VOLATILE) + 16;
    store.SetLimits(limits);
  });
  ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
  EXPECT_EQ(after.started, std::vector<std::string>{"stick-loader"}) << "Boot0009 is first and its stick is there";
  for (const auto& [name, bytes] : os) EXPECT_EQ(after.Get(name), bytes) << std::string(name.begin(), name.end());
  EXPECT_EQ(after.Get(u"Boot0009"), user);
  std::vector<uint16_t> expected = {9};
  expected.insert(expected.end(), settled.begin(), settled.end());
  EXPECT_EQ(after.Order(), expected);

  // The stick goes again: the user's option cannot take its marker; it stays as it was.
  disks->withStick = false;
  after = Boot([](sim::VariableStore& store) {
    sim::VariableLimits limits = store.GetLimits();
    limits.nv_capacity = store.UsedBytes(EFI_VARIABLE_NON_VOLATILE) + 16;
    store.SetLimits(limits);
  });
  ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
  EXPECT_EQ(after.started, std::vector<std::string>{"os-loader"});
  EXPECT_EQ(after.Get(u"Boot0009"), user);
  EXPECT_EQ(after.Order(), expected);
}

// Options of every shape libefiboot can make: no name, a one-letter name, a long one, no load
// options, one byte, a few kilobytes, every attribute bit the OS may set (a forced reconnect, an
// application), a second device path behind the first. Each keeps its bytes over three boots,
// and once nothing changes nothing is written; the application option is never booted by
// itself.
TEST_P(StoredOptionBoots, OptionsOfEveryShapeKeepTheirBytes) {
  struct Shape {
    const char* what;
    Bytes bytes;
  };
  const Bytes twoPaths = [] {
    Bytes p = EspLoader();
    const Bytes second = DataLoader();
    p.insert(p.end(), second.begin(), second.end());
    return p;
  }();
  const Shape shapes[] = {
      {"an application", Efiboot(LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP, "tool", EspLoader(), {7})},
      {"no name", Efiboot(LOAD_OPTION_ACTIVE, "", DataLoader())},
      {"one letter", Efiboot(LOAD_OPTION_ACTIVE, "x", DataLoader(), {0})},
      {"a long name", Efiboot(LOAD_OPTION_ACTIVE, std::string(300, 'n'), DataLoader())},
      {"kilobytes of load options", Efiboot(LOAD_OPTION_ACTIVE, "big", DataLoader(), Bytes(3000, 0x5A))},
      {"forced reconnect", Efiboot(LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT, "reconnect", DataLoader())},
  };
  Bytes order;
  uint16_t number = 0x20;
  for (const Shape& shape : shapes) {
    char16_t name[] = u"Boot00__";
    name[6] = u"0123456789ABCDEF"[number >> 4];
    name[7] = u"0123456789ABCDEF"[number & 0xF];
    SetGlobal(name, shape.bytes);
    Put16(order, number++);
  }
  // A second device path: libefiboot writes what it is given.
  const Bytes second = [&] {
    Bytes b;
    Put32(b, LOAD_OPTION_ACTIVE);
    Put16(b, uint16_t(twoPaths.size()));
    for (char16_t c : std::u16string(u"two")) Put16(b, c);
    Put16(b, 0);
    b.insert(b.end(), twoPaths.begin(), twoPaths.end());
    return b;
  }();
  SetGlobal(u"Boot0030", second);
  Put16(order, 0x30);
  SetGlobal(u"BootOrder", order);

  for (int b = 1; b <= 3; ++b) {
    SCOPED_TRACE(b);
    const After after = Boot();
    ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
    // The application stands first; the option after it boots.
    EXPECT_EQ(after.started, std::vector<std::string>{"other-loader"});
    number = 0x20;
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.what);
      char16_t name[] = u"Boot00__";
      name[6] = u"0123456789ABCDEF"[number >> 4];
      name[7] = u"0123456789ABCDEF"[number & 0xF];
      EXPECT_EQ(after.Get(name), shape.bytes);
      ++number;
    }
    EXPECT_EQ(after.Get(u"Boot0030"), second);
    const std::vector<uint16_t> kept = after.Order();
    ASSERT_GE(kept.size(), 7u);
    EXPECT_EQ(std::vector<uint16_t>(kept.begin(), kept.begin() + 7),
              (std::vector<uint16_t>{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x30}));
    if (b > 1) EXPECT_EQ(after.writes.nv_total, 0u);
  }
}

// An option stored only under the lower-case form of its name, in a store with no room for the
// upper-case copy: the option stays where it is, "BootOrder" keeps it, and it boots.
TEST_P(StoredOptionBoots, AFullStoreKeepsALowerCaseOptionListedAndBootsIt) {
  disks->withStick = false;
  const Bytes option = Efiboot(LOAD_OPTION_ACTIVE, "lower", EspLoader(), {9});
  for (int b = 1; b <= 2; ++b) {
    SCOPED_TRACE(b);
    const After after = Boot([&](sim::VariableStore& store) {
      if (b == 1) {
        store.Put(u"Boot003a", EFI_GLOBAL_VARIABLE, 7, option);
        store.Put(u"BootOrder", EFI_GLOBAL_VARIABLE, 7, Order({0x3A}));
      }
      sim::VariableLimits limits = store.GetLimits();
      limits.nv_capacity = store.UsedBytes(EFI_VARIABLE_NON_VOLATILE) + 16;
      store.SetLimits(limits);
    });
    ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
    EXPECT_EQ(after.started, std::vector<std::string>{"os-loader"});
    EXPECT_EQ(after.Get(u"Boot003a"), option);
    EXPECT_FALSE(after.Get(u"Boot003A").has_value());
    EXPECT_EQ(after.Order(), std::vector<uint16_t>{0x3A});
  }
}

// "efibootmgr -b FFFF": the highest number is an option like any other. It keeps its number and
// its bytes, stays first in "BootOrder", and is not copied under another number.
TEST_P(StoredOptionBoots, OptionFFFFKeepsItsNumberAndItsPlace) {
  disks->withStick = false;
  const Bytes option = Efiboot(LOAD_OPTION_ACTIVE, "top", EspLoader(), {3});
  SetGlobal(u"BootFFFF", option);
  SetGlobal(u"BootOrder", Order({0xFFFF}));
  for (int b = 1; b <= 2; ++b) {
    SCOPED_TRACE(b);
    const After after = Boot();
    ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
    // It is started first. The launcher writes no "BootCurrent" for 0xFFFF, so the model does not
    // take that start for the hand-over, and the next option (the disk's default loader) follows.
    ASSERT_FALSE(after.started.empty());
    EXPECT_EQ(after.started.front(), "os-loader");
    EXPECT_EQ(after.Get(u"BootFFFF"), option);
    ASSERT_FALSE(after.Order().empty());
    EXPECT_EQ(after.Order().front(), 0xFFFF);
    for (const auto& [name, bytes] : after.global)
      if (name != u"BootFFFF") EXPECT_NE(bytes, option) << std::string(name.begin(), name.end());
  }
}

// The OS's options for a stick that goes away, one of them hidden by the OS: while the stick is
// away a boot in which nothing changed writes nothing; power lost at each flash write of the
// boot in which it went loses neither option, and once the stick is back both hold the bytes
// the OS wrote.
TEST_P(StoredOptionBoots, OptionsOfAStickThatWentAwayAreWrittenOnceAndComeBackWhole) {
  const Bytes hidden = Efiboot(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, "Recovery", Disks::StickPath(), {1});
  const Bytes shown = Efiboot(LOAD_OPTION_ACTIVE, "Stick", Disks::StickPath(), {2});
  SetGlobal(u"Boot0003", hidden);
  SetGlobal(u"Boot0005", shown);
  SetGlobal(u"BootOrder", Order({3, 5}));
  ASSERT_EQ(Boot().boot.End, BootEnd::ApplicationStarted);
  const std::optional<sim::NvState> withStick = runner.FinalState();

  disks->withStick = false;
  const After away = Boot();
  ASSERT_EQ(away.boot.End, BootEnd::ApplicationStarted) << away.boot.Detail;
  const uint64_t writes = away.writes.nv_total;
  ASSERT_GT(writes, 0u);
  for (int b = 0; b < 2; ++b) {
    const After steady = Boot();
    ASSERT_EQ(steady.boot.End, BootEnd::ApplicationStarted) << steady.boot.Detail;
    EXPECT_EQ(steady.writes.nv_total, 0u);
    EXPECT_EQ(steady.Get(u"Boot0003"), away.Get(u"Boot0003"));
    EXPECT_EQ(steady.Get(u"Boot0005"), away.Get(u"Boot0005"));
  }

  for (uint64_t k = 1; k <= writes; ++k) {
    for (auto point : {sim::FaultInjector::ResetPoint::BeforeWrite, sim::FaultInjector::ResetPoint::AfterWrite}) {
      SCOPED_TRACE(testing::Message() << "write " << k << (point == sim::FaultInjector::ResetPoint::AfterWrite ? " after" : " before"));
      disks->withStick = false;
      RunOptions options;
      options.StartState = withStick;
      options.BeforeDispatch = [&](sim::Platform& p, unsigned) { p.Faults().ResetAtNvWrite(k, point); };
      ASSERT_EQ(runner.Run(options).at(0).End, BootEnd::Reset);
      disks->withStick = true;
      const After back = Boot();
      ASSERT_EQ(back.boot.End, BootEnd::ApplicationStarted) << back.boot.Detail;
      EXPECT_EQ(back.started, std::vector<std::string>{"stick-loader"});
      EXPECT_EQ(back.Get(u"Boot0003"), hidden);
      EXPECT_EQ(back.Get(u"Boot0005"), shown);
      const std::vector<uint16_t> order = back.Order();
      ASSERT_GE(order.size(), 2u);
      EXPECT_EQ(std::vector<uint16_t>(order.begin(), order.begin() + 2), (std::vector<uint16_t>{3, 5}));
    }
  }
}

void ExpectNewOptionsAvoidStoredNumbers(StoredOptionBoots& t, const std::optional<Bytes>& order) {
  const Bytes updater = Efiboot(LOAD_OPTION_ACTIVE, "Firmware update", StoredOptionBootsAccess::DataLoader(), {1, 2, 3, 4});
  const Bytes other = Efiboot(LOAD_OPTION_ACTIVE, "other", StoredOptionBootsAccess::EspLoader());
  const After after = StoredOptionBootsAccess::BootWith(t, [&](sim::VariableStore& store) {
    store.Put(u"Boot0001", EFI_GLOBAL_VARIABLE, 7, updater);
    store.Put(u"Boot0002", EFI_GLOBAL_VARIABLE, 7, other);
    store.Put(u"Boot0006", EFI_GLOBAL_VARIABLE, 7, other);
    if (order) store.Put(u"BootOrder", EFI_GLOBAL_VARIABLE, 7, *order);
  });
  ASSERT_EQ(after.boot.End, BootEnd::ApplicationStarted) << after.boot.Detail;
  EXPECT_EQ(after.Get(u"Boot0001"), updater);
  EXPECT_EQ(after.Get(u"Boot0002"), other);
  const std::vector<uint16_t> numbers = after.Order();
  EXPECT_GE(numbers.size(), 2u);
  for (uint16_t n : numbers) {
    EXPECT_NE(n, 1);
    EXPECT_NE(n, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(BothFlavours, StoredOptionBoots, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                           return std::string(info.param == Flavour::Host ? "Host" : "Efi");
                         });

}  // namespace
