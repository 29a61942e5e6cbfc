// Series of whole boots of the default machine, in both driver flavours, on one variable store:
// the GPT disk on SATA port 0 and, in the boots that plug it in, the FAT stick (serial number
// "STICK-7") on xHCI root port 3, both built by the real tools. Each boot shows one order being
// written or applied, and the next boot what it left: "DefaultBootOrder" follows the device
// groups, a "RuvoAssignedBootOrder" request ranks the stick first once and is gone, the ranking
// stays in "BootOrder", "ACTBootOrder" reorders "BootOrder" at every boot it is enabled, and a
// Windows To Go option stays visible while its stick is away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootmgr/steps/step_list.h"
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

constexpr EFI_GUID kDefaultBootOrderGuid = {
    0x45CF35F6, 0x0D6E, 0x4D04, {0x85, 0x6A, 0x03, 0x70, 0xA5, 0xB1, 0x6F, 0x53}};
constexpr EFI_GUID kAssignedBootOrderGuid = {
    0x607005D5, 0x3F75, 0x4B2E, {0x98, 0xF0, 0x85, 0xBA, 0x66, 0x79, 0x7A, 0x3E}};
constexpr EFI_GUID kActBootOrderGuid = {0xC38C3ABB, 0x9893, 0x4A9C, {0x85, 0x6E, 0x36, 0x60, 0x92, 0x18, 0xC6, 0x51}};
constexpr EFI_GUID kBootStepHookGuid = BOOT_STEP_HOOK_PROTOCOL_GUID;
constexpr EFI_GUID kMissingDeviceGuid = {0x99E275E7, 0x75A0, 0x4B37, {0xA2, 0xE6, 0xC5, 0x38, 0x5E, 0x6C, 0x00, 0xCB}};

#define STEP_NAME(name) #name,
constexpr const char* kStepNames[] = {BOOT_STEP_LIST(STEP_NAME)};
#undef STEP_NAME

size_t StepIndex(const char* name) {
  for (size_t i = 0; i < std::size(kStepNames); ++i)
    if (std::strcmp(kStepNames[i], name) == 0) return i;
  ADD_FAILURE() << "no step " << name;
  return 0;
}

std::vector<uint16_t> Numbers(const Bytes& data) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(uint16_t(data[i] | data[i + 1] << 8));
  return out;
}
Bytes NumberBytes(const std::vector<uint16_t>& numbers) {
  Bytes b;
  for (uint16_t n : numbers) Put16(b, n);
  return b;
}
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  Append(out, b);
  return out;
}
Bytes MarkerPath() {
  Bytes payload(16);
  std::memcpy(payload.data(), &kMissingDeviceGuid, 16);
  return Path({Node(1, 4, payload)});
}
// "ACTBootOrder": the names in their 20-byte slots, the enable byte, a byte not used here.
Bytes ActVariable(const std::vector<std::u16string>& names, uint8_t enable) {
  Bytes b(82, 0);
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t c = 0; c < names[i].size(); ++c) {
      b[20 * i + 2 * c] = static_cast<uint8_t>(names[i][c]);
      b[20 * i + 2 * c + 1] = static_cast<uint8_t>(names[i][c] >> 8);
    }
  b[80] = enable;
  return b;
}

Bytes Xhci() { return sim::storage::PciPath({{0x14, 0}}); }
Bytes StickPath() { return sim::storage::UsbDevicePath(Xhci(), {3}); }
// The user's options on the GPT disk: partition short forms with a file.
Bytes EspLoader() { return Path({HardDrive(1, loadopt_test::kEspSignature), FileNode(u"\\EFI\\x\\loader.efi")}); }
Bytes DataLoader() { return Path({HardDrive(2, loadopt_test::kDataSignature), FileNode(u"\\EFI\\x\\loader.efi")}); }
// A network boot option of a card this machine does not have.
Bytes AbsentNetwork() {
  Bytes mac(33, 0);
  mac[5] = 0x42;
  return Path({PciRoot(0), Pci(0x1F, 6), Node(3, 0x0B, mac)});
}

// What the bytes of a Boot#### say about where it leads.
struct SavedOption {
  uint32_t Attributes = 0;
  std::u16string Description;
  Bytes Paths;

  static std::optional<SavedOption> Parse(const Bytes& data) {
    if (data.size() < 8) return std::nullopt;
    SavedOption o;
    o.Attributes = data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
    const size_t pathLength = data[4] | data[5] << 8;
    size_t at = 6;
    for (; at + 1 < data.size(); at += 2) {
      const char16_t c = char16_t(data[at] | data[at + 1] << 8);
      if (c == 0) break;
      o.Description.push_back(c);
    }
    at += 2;
    if (at + pathLength > data.size()) return std::nullopt;
    o.Paths.assign(data.begin() + at, data.begin() + at + pathLength);
    return o;
  }
  bool Hidden() const { return (Attributes & LOAD_OPTION_HIDDEN) != 0; }
  bool StartsWith(const Bytes& path) const {
    const Bytes head(path.begin(), path.end() - 4);  // without its End node
    return Paths.size() >= head.size() && std::equal(head.begin(), head.end(), Paths.begin());
  }
};

// One boot as the variables and the step hook saw it.
struct BootView {
  std::map<uint16_t, SavedOption> Options;  // every Boot#### at the end of the boot
  std::optional<std::vector<uint16_t>> BootOrder;
  std::optional<sim::Variable> DefaultBootOrder;
  bool AssignedRequestLeft = false;
  std::optional<std::vector<uint16_t>> BootOrderBeforeAct;  // as WriteBootOptions left it
  std::vector<std::string> Started;
  BootRecord Record;

  // The number of the option whose first path leads to the stick.
  std::optional<uint16_t> Stick() const {
    for (const auto& [number, option] : Options)
      if (option.StartsWith(StickPath())) return number;
    return std::nullopt;
  }
  std::vector<uint16_t> Default() const {
    return DefaultBootOrder ? Numbers(DefaultBootOrder->data) : std::vector<uint16_t>{};
  }
};

size_t IndexOf(const std::vector<uint16_t>& order, uint16_t number) {
  return static_cast<size_t>(std::find(order.begin(), order.end(), number) - order.begin());
}
// The entries of `order` that are among `numbers`, in the order they stand.
std::vector<uint16_t> Only(const std::vector<uint16_t>& order, const std::vector<uint16_t>& numbers) {
  std::vector<uint16_t> out;
  for (uint16_t n : order)
    if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) out.push_back(n);
  return out;
}

using BootStepHook = BootStepHookProtocol;

// The disks (the stick only in the boots that plug it in) and a boot step hook that notes
// "BootOrder" just before ApplyActBootOrder.
class OrdersRig : public ComponentModel {
 public:
  std::string Name() const override { return "orders rig"; }
  void Install(sim::Platform& platform) override {
    current_ = this;
    platform_ = &platform;
    steps_ = 0;
    beforeAct.reset();
    const bool withStick = boot_ < stickInBoot.size() ? stickInBoot[boot_] : true;
    ++boot_;
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Gpt, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
    if (withStick) {
      EFI_HANDLE stick = storage_->AddUsbStick(
          sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Stick, {.read_only = true}), Xhci(), {3});
      storage_->AddUsbIo(stick, sim::storage::UsbIoModel::MassStorage(u"STICK-7"));
    }
    EFI_HANDLE handle = nullptr;
    platform.BootServices()->InstallProtocolInterface(&handle, &kBootStepHookGuid, EFI_NATIVE_INTERFACE, &hook_);
  }
  void Uninstall(sim::Platform&) override {
    storage_.reset();
    current_ = nullptr;
    platform_ = nullptr;
  }

  std::vector<bool> stickInBoot;  // by boot; plugged in after the last entry
  std::optional<std::vector<uint16_t>> beforeAct;

 private:
  static void EFIAPI BeforeStep(BootStepHook*) { current_->OnStep(); }
  void OnStep() {
    if (steps_++ != StepIndex("ApplyActBootOrder")) return;
    if (const sim::Variable* v = platform_->Variables().Find(u"BootOrder", EFI_GLOBAL_VARIABLE))
      beforeAct = Numbers(v->data);
  }

  static inline OrdersRig* current_ = nullptr;
  sim::Platform* platform_ = nullptr;
  size_t boot_ = 0;
  size_t steps_ = 0;
  std::unique_ptr<sim::storage::StorageModel> storage_;
  BootStepHook hook_{BeforeStep};
};

class OrderBoots : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    const std::optional<DriverFiles> files = scenario::DriverFilesFor(GetParam());
    if (!files) GTEST_SKIP() << "the efi images are not built (BUILD_EFI_IMAGES=OFF)";
    std::string error;
    ASSERT_TRUE(BuildDefaultMachine(machine, *files, &error)) << error;
    rig = std::make_shared<OrdersRig>();
    machine.AddComponent(rig);
    scenario::RegisterRecordingImages(
        machine, std::initializer_list<const char*>{"fallback-loader", "os-loader", "other-loader", "stick-loader"},
        started);
  }

  void SetGlobal(const std::u16string& name, const Bytes& data) {
    machine.SetVariable(name, EFI_GLOBAL_VARIABLE, 7, data);
  }
  void StoreOption(uint16_t number, const std::u16string& description, const Bytes& paths) {
    const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text = u"Boot";
    for (int shift = 12; shift >= 0; shift -= 4) text.push_back(digits[(number >> shift) & 0xF]);
    SetGlobal(text, LoadOption(LOAD_OPTION_ACTIVE, description, paths));
  }

  // `boots` boots in a row on one store; `before` may change the store before each dispatch.
  std::vector<BootView> Boot(unsigned boots, std::function<void(sim::Platform&, unsigned)> before = {}) {
    std::vector<BootView> views;
    RunOptions options;
    options.Boots = boots;
    options.BeforeDispatch = [&](sim::Platform& platform, unsigned boot) {
      started.clear();
      if (before) before(platform, boot);
    };
    options.AfterBoot = [&](sim::Platform& platform, const BootRecord& record) {
      BootView view;
      for (const sim::Variable* v : platform.Variables().All()) {
        if (v->guid == EFI_GLOBAL_VARIABLE && v->name.size() == 8 && v->name.rfind(u"Boot", 0) == 0 &&
            v->name != u"BootNext") {
          const std::u16string digits = v->name.substr(4);
          if (auto option = SavedOption::Parse(v->data))
            view.Options[static_cast<uint16_t>(std::stoul(std::string(digits.begin(), digits.end()), nullptr, 16))] =
                *option;
        }
        if (v->guid == EFI_GLOBAL_VARIABLE && v->name == u"BootOrder") view.BootOrder = Numbers(v->data);
        if (v->guid == kDefaultBootOrderGuid && v->name == u"DefaultBootOrder") view.DefaultBootOrder = *v;
        if (v->guid == kAssignedBootOrderGuid && v->name == u"RuvoAssignedBootOrder") view.AssignedRequestLeft = true;
      }
      view.BootOrderBeforeAct = rig->beforeAct;
      view.Started = started;
      view.Record = record;
      views.push_back(std::move(view));
    };
    BootRunner(machine).Run(options);
    return views;
  }

  Machine machine;
  std::shared_ptr<OrdersRig> rig;
  std::vector<std::string> started;
};

TEST_P(OrderBoots, DefaultBootOrderFollowsTheDeviceGroupsAndTheNextBootRewritesIt) {
  // A network option whose card is gone (hidden at every boot), the data partition's loader,
  // the system partition's loader; the stick is new in the first boot and gone in the second.
  StoreOption(3, u"network", AbsentNetwork());
  StoreOption(8, u"data", DataLoader());
  StoreOption(6, u"disk", EspLoader());
  SetGlobal(u"BootOrder", NumberBytes({3, 8, 6}));
  rig->stickInBoot = {true, false};
  const std::vector<BootView> boots = Boot(2);
  ASSERT_EQ(boots.size(), 2u);

  const BootView& first = boots[0];
  ASSERT_TRUE(first.DefaultBootOrder.has_value());
  EXPECT_EQ(first.DefaultBootOrder->attributes, 7u);
  const std::optional<uint16_t> stick = first.Stick();
  ASSERT_TRUE(stick.has_value());
  const std::vector<uint16_t> order = first.Default();
  // Every saved option once; the disk's group (stored order kept within it), then the USB
  // group, then the hidden option.
  ASSERT_TRUE(first.BootOrder.has_value());
  EXPECT_EQ(order.size(), first.BootOrder->size());
  for (uint16_t number : *first.BootOrder) EXPECT_EQ(std::count(order.begin(), order.end(), number), 1) << number;
  ASSERT_TRUE(first.Options.at(3).Hidden());
  EXPECT_EQ(order.back(), 3);
  EXPECT_LT(IndexOf(order, 8), IndexOf(order, 6));
  EXPECT_LT(IndexOf(order, 6), IndexOf(order, *stick));
  // "BootOrder" itself keeps the stored order: the ordering is for other components.
  EXPECT_EQ(Only(*first.BootOrder, {3, 8, 6}), (std::vector<uint16_t>{3, 8, 6}));

  // Without the stick its option is gone, and so is its number in the new default order.
  const BootView& second = boots[1];
  EXPECT_FALSE(second.Stick().has_value());
  const std::vector<uint16_t> next = second.Default();
  EXPECT_EQ(std::count(next.begin(), next.end(), *stick), 0);
  EXPECT_EQ(next.back(), 3);
  EXPECT_LT(IndexOf(next, 8), IndexOf(next, 6));
  ASSERT_TRUE(second.BootOrder.has_value());
  EXPECT_EQ(next.size(), second.BootOrder->size());
}

TEST_P(OrderBoots, AnAssignedOrderPutsTheStickFirstOnceAndTheNextBootKeepsIt) {
  StoreOption(8, u"data", DataLoader());
  StoreOption(6, u"disk", EspLoader());
  SetGlobal(u"BootOrder", NumberBytes({8, 6}));
  // UEFI USB first, then UEFI hard drives, the rest unused.
  machine.SetVariable(u"RuvoAssignedBootOrder", kAssignedBootOrderGuid, 7, Le32(0xFFFFFF8A));
  const std::vector<BootView> boots = Boot(2);
  ASSERT_EQ(boots.size(), 2u);

  const BootView& first = boots[0];
  const std::optional<uint16_t> stick = first.Stick();
  ASSERT_TRUE(stick.has_value());
  ASSERT_TRUE(first.BootOrder.has_value());
  EXPECT_EQ(first.BootOrder->front(), *stick);
  EXPECT_LT(IndexOf(*first.BootOrder, 8), IndexOf(*first.BootOrder, 6));
  EXPECT_FALSE(first.AssignedRequestLeft);
  ASSERT_EQ(first.Record.End, BootEnd::ApplicationStarted) << first.Record.Detail;
  EXPECT_EQ(first.Record.Application->BootCurrent, *stick);
  EXPECT_EQ(first.Started, std::vector<std::string>{"stick-loader"});

  // No request any more: the stored order carries the ranking.
  const BootView& second = boots[1];
  EXPECT_EQ(second.BootOrder, first.BootOrder);
  EXPECT_EQ(second.Started, std::vector<std::string>{"stick-loader"});
}

TEST_P(OrderBoots, ARequestOfEightBytesChangesNothingAndStays) {
  StoreOption(8, u"data", DataLoader());
  SetGlobal(u"BootOrder", NumberBytes({8}));
  Bytes request = Le32(0xFFFFFF8A);
  Append(request, Le32(0));
  machine.SetVariable(u"RuvoAssignedBootOrder", kAssignedBootOrderGuid, 7, request);
  const std::vector<BootView> boots = Boot(2);
  ASSERT_EQ(boots.size(), 2u);
  for (const BootView& boot : boots) {
    const std::optional<uint16_t> stick = boot.Stick();
    ASSERT_TRUE(stick.has_value());
    ASSERT_TRUE(boot.BootOrder.has_value());
    EXPECT_EQ(Only(*boot.BootOrder, {8, *stick}), (std::vector<uint16_t>{8, *stick}));
    EXPECT_TRUE(boot.AssignedRequestLeft);
    EXPECT_EQ(boot.Started, std::vector<std::string>{"other-loader"});
  }
}

TEST_P(OrderBoots, AnEnabledActOrderReordersEveryBootAndTheLastOrderStaysWhenItIsDisabled) {
  StoreOption(8, u"data", DataLoader());
  StoreOption(6, u"disk", EspLoader());
  SetGlobal(u"BootOrder", NumberBytes({8, 6}));
  machine.SetVariable(u"ACTBootOrder", kActBootOrderGuid, 7, ActVariable({u"USB"}, 1));
  // The third boot finds the reordering switched off.
  const std::vector<BootView> boots = Boot(3, [](sim::Platform& platform, unsigned boot) {
    if (boot == 3) platform.Variables().Put(u"ACTBootOrder", kActBootOrderGuid, 7, ActVariable({u"USB"}, 0));
  });
  ASSERT_EQ(boots.size(), 3u);

  const BootView& first = boots[0];
  const std::optional<uint16_t> stick = first.Stick();
  ASSERT_TRUE(stick.has_value());
  ASSERT_TRUE(first.BootOrderBeforeAct.has_value());
  ASSERT_TRUE(first.BootOrder.has_value());
  // As WriteBootOptions wrote it: the disk's options in the stored order, the new stick after
  // them.
  const std::vector<uint16_t> before = *first.BootOrderBeforeAct;
  EXPECT_EQ(Only(before, {8, 6, *stick}), (std::vector<uint16_t>{8, 6, *stick}));
  // The USB pass swaps the stick into the first place, and what stood there into its place.
  std::vector<uint16_t> expected = before;
  std::swap(expected[0], expected[IndexOf(before, *stick)]);
  EXPECT_EQ(*first.BootOrder, expected);
  ASSERT_EQ(first.Record.End, BootEnd::ApplicationStarted) << first.Record.Detail;
  EXPECT_EQ(first.Started, std::vector<std::string>{"stick-loader"});

  // The second boot loads that order and finds nothing more to move.
  const BootView& second = boots[1];
  EXPECT_EQ(second.BootOrderBeforeAct, first.BootOrder);
  EXPECT_EQ(second.BootOrder, first.BootOrder);
  EXPECT_EQ(second.Started, std::vector<std::string>{"stick-loader"});

  // Switched off: "BootOrder" is what the stored order gives, with the stick still first.
  const BootView& third = boots[2];
  EXPECT_EQ(third.BootOrder, third.BootOrderBeforeAct);
  EXPECT_EQ(third.BootOrder, first.BootOrder);
}

TEST_P(OrderBoots, AnOptionOfNoActClassEndsThePassAndTheOrderStays) {
  // The hidden network option leads the list: its path now starts with the marker, which no
  // class names, so the USB pass ends at once.
  StoreOption(3, u"network", AbsentNetwork());
  StoreOption(8, u"data", DataLoader());
  SetGlobal(u"BootOrder", NumberBytes({3, 8}));
  machine.SetVariable(u"ACTBootOrder", kActBootOrderGuid, 7, ActVariable({u"USB"}, 1));
  const std::vector<BootView> boots = Boot(2);
  ASSERT_EQ(boots.size(), 2u);
  for (const BootView& boot : boots) {
    ASSERT_TRUE(boot.BootOrderBeforeAct.has_value());
    EXPECT_EQ(boot.BootOrder, boot.BootOrderBeforeAct);
    ASSERT_TRUE(boot.BootOrder.has_value());
    EXPECT_EQ(boot.BootOrder->front(), 3);
    EXPECT_EQ(boot.Options.at(3).Paths, Cat(MarkerPath(), AbsentNetwork()));
  }
}

TEST_P(OrderBoots, AWindowsToGoOptionStaysVisibleWhileItsStickIsAway) {
  StoreOption(4, u"USB Entry for Windows To Go", StickPath());
  StoreOption(5, u"my stick", StickPath());
  SetGlobal(u"BootOrder", NumberBytes({4, 5}));
  rig->stickInBoot = {false, false, true};
  const std::vector<BootView> boots = Boot(3);
  ASSERT_EQ(boots.size(), 3u);

  for (size_t i = 0; i < 2; ++i) {
    const BootView& away = boots[i];
    // Visible, with its own path, at each boot without the stick; the other option of the user
    // is hidden behind the marker.
    ASSERT_TRUE(away.Options.count(4)) << "boot " << i + 1;
    EXPECT_FALSE(away.Options.at(4).Hidden());
    EXPECT_EQ(away.Options.at(4).Paths, StickPath());
    EXPECT_TRUE(away.Options.at(5).Hidden());
    EXPECT_EQ(away.Options.at(5).Paths, Cat(MarkerPath(), StickPath()));
    ASSERT_TRUE(away.BootOrder.has_value());
    EXPECT_EQ(Only(*away.BootOrder, {4, 5}), (std::vector<uint16_t>{4, 5}));
    // Visible before hidden in the default order: the Windows To Go option is not hidden.
    EXPECT_EQ(Only(away.Default(), {4, 5}), (std::vector<uint16_t>{4, 5}));
    EXPECT_EQ(away.Default().back(), 5);
    // Nothing can reach the stick (the machine may still fall back to the disk's loader).
    EXPECT_EQ(std::count(away.Started.begin(), away.Started.end(), "stick-loader"), 0);
  }

  // Back with the stick: the option leads to it and starts it.
  const BootView& back = boots[2];
  ASSERT_EQ(back.Record.End, BootEnd::ApplicationStarted) << back.Record.Detail;
  EXPECT_EQ(back.Record.Application->BootCurrent, 4);
  EXPECT_EQ(back.Started, std::vector<std::string>{"stick-loader"});
  EXPECT_EQ(back.Options.at(4).Paths, StickPath());
}

INSTANTIATE_TEST_SUITE_P(BothFlavours, OrderBoots, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                           return std::string(info.param == Flavour::Host ? "Host" : "Efi");
                         });

}  // namespace
