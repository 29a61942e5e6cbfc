// Whole boots of the default machine, in both driver flavours, with the standard device models
// (an embedded integrated graphics and two add-in display cards, every display controller with a
// second connector) and the platform's graphics component: the stored display output that
// another component chose, the native drivers that produce it first, the stale choice dropped,
// and the graphics platform value kept within the component's limit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/pci/device_set.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "sim/services/video/graphics_platform.h"
#include "tests/scenarios/driver_files.h"

namespace {

using sim::machine::BootRecord;
using sim::machine::BootRunner;
using sim::machine::DriverFiles;
using sim::machine::Flavour;
using sim::machine::Machine;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kVideoOutputGuid = {0xC143929C, 0xBF5D, 0x423B, {0x99, 0x9B, 0x0F, 0x2D, 0xD2, 0xB6, 0x1F, 0xF7}};
constexpr EFI_GUID kSaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kDefaultOutput = 0x80010100;
constexpr uint32_t kSecondOutput = 0x80010200;
constexpr uint32_t kUnknownOutput = 0x8001DEAD;
constexpr size_t kSetupValueOffset = 3254;

std::optional<DriverFiles> FilesFor(Flavour flavour) { return scenario::DriverFilesFor(flavour); }

sim::machine::PciFunction Fn(uint8_t device, uint32_t classCode, uint16_t id, std::string name) {
  sim::machine::PciFunction f;
  f.Device = device;
  f.VendorId = 0xFACE;
  f.DeviceId = id;
  f.ClassCode = classCode;
  f.Name = std::move(name);
  return f;
}

// PciRoot(0)/Pci(device,0)[/Pci(0,0)]/AcpiAdr(adr).
Bytes OutputPath(uint8_t device, bool behindPort, uint32_t adr) {
  Bytes p = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, device};
  if (behindPort) p.insert(p.end(), {1, 1, 6, 0, 0, 0});
  p.insert(p.end(), {2, 3, 8, 0});
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(adr >> (8 * i)));
  p.insert(p.end(), {0x7F, 0xFF, 4, 0});
  return p;
}

// What the display driver did in one boot, taken when the boot is over and before the devices go.
struct DisplaySnapshot {
  std::vector<Bytes> Outputs;                 // device paths of the produced outputs
  std::vector<std::optional<Bytes>> Remaining;  // the remaining node of every Start
};

class Watcher : public sim::machine::ComponentModel {
 public:
  explicit Watcher(std::shared_ptr<sim::devices::DeviceSet> devices) : devices_(std::move(devices)) {}
  std::string Name() const override { return "display watcher"; }
  void Install(sim::Platform&) override {}
  void Uninstall(sim::Platform&) override {
    DisplaySnapshot s;
    if (sim::devices::DeviceSetBoot* boot = devices_->Current()) {
      for (auto* o : boot->Consoles.Display().Outputs()) s.Outputs.push_back(o->DevicePath());
      for (const auto& c : boot->Consoles.Display().Starts()) s.Remaining.push_back(c.Remaining);
    }
    boots.push_back(std::move(s));
  }
  std::vector<DisplaySnapshot> boots;

 private:
  std::shared_ptr<sim::devices::DeviceSet> devices_;
};

struct Rig {
  Machine machine;
  std::shared_ptr<sim::devices::DeviceSet> devices;
  std::shared_ptr<sim::video::GraphicsPlatformComponent> graphics;
  std::shared_ptr<Watcher> watcher;
};

class VideoScenario : public ::testing::TestWithParam<Flavour> {
 protected:
  // The default machine with its integrated graphics soldered on, a card behind the graphics
  // root port Pci(1,0) and one behind the chipset root port Pci(0x1D,0); "SaSetup" asks for the
  // graphics ports after the other cards; "Setup" holds graphics platform value 200.
  std::unique_ptr<Rig> Build(std::optional<Bytes> storedOutput) {
    std::optional<DriverFiles> files = FilesFor(GetParam());
    if (!files) return nullptr;
    auto rig = std::make_unique<Rig>();
    std::string error;
    if (!BuildDefaultMachine(rig->machine, *files, &error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    auto& functions = rig->machine.Pci()[0].Functions;
    for (auto& f : functions)
      if (f.Device == 0x02) f.Attributes |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
    sim::machine::PciFunction port = Fn(0x01, 0x060400, 0x0A00, "graphics root port");
    port.SecondaryBus = 2;
    port.Children.push_back(Fn(0x00, 0x030000, 0x0A01, "graphics card"));
    functions.push_back(port);
    sim::machine::PciFunction chipsetPort = Fn(0x1D, 0x060400, 0x0B00, "chipset root port");
    chipsetPort.SecondaryBus = 3;
    chipsetPort.Children.push_back(Fn(0x00, 0x030000, 0x0B01, "second graphics card"));
    functions.push_back(chipsetPort);

    Bytes saSetup(1401, 0);
    saSetup[178] = 2;
    rig->machine.SetVariable(u"SaSetup", kSaSetupGuid, kNv, saSetup);
    Bytes setup(4045, 0);
    const uint32_t value = 200;
    std::memcpy(&setup[kSetupValueOffset], &value, 4);
    rig->machine.SetVariable(u"Setup", kSetupGuid, kNv, setup);
    if (storedOutput) rig->machine.SetVariable(u"ZelGopOutputDp", kVideoOutputGuid, kNv, *storedOutput);

    sim::devices::DeviceSetConfig config;
    config.ExtraDisplayOutputs = {kSecondOutput};
    rig->devices = std::make_shared<sim::devices::DeviceSet>(rig->machine.Pci(), config);
    rig->graphics = std::make_shared<sim::video::GraphicsPlatformComponent>(
        sim::video::GraphicsPlatformConfig{.Limit = 100, .Value = 7});
    rig->watcher = std::make_shared<Watcher>(rig->devices);
    rig->machine.AddComponent(rig->watcher);  // first: it looks at the devices before they go
    rig->machine.AddComponent(rig->devices);
    rig->machine.AddComponent(rig->graphics);
    return rig;
  }

  static const sim::machine::VariableChange* Change(const BootRecord& boot, const std::u16string& name,
                                                    const EFI_GUID& guid) {
    for (const auto& v : boot.Variables)
      if (v.Name == name && v.Guid == guid) return &v;
    return nullptr;
  }
  static bool Has(const std::vector<Bytes>& outputs, const Bytes& path) {
    for (const Bytes& o : outputs)
      if (o == path) return true;
    return false;
  }
};

#define REQUIRE_RIG(rig) \
  if (!(rig)) GTEST_SKIP() << "the efi images are not built in this tree"

TEST_P(VideoScenario, TheStoredOutputIsTheOneTheNativeDriversProduce) {
  const Bytes chosen = OutputPath(0x01, true, kSecondOutput);
  auto rig = Build(chosen);
  REQUIRE_RIG(rig);
  std::vector<BootRecord> boots = BootRunner(rig->machine).Run({.Boots = 1});
  ASSERT_EQ(boots.size(), 1u);
  ASSERT_EQ(rig->watcher->boots.size(), 1u);
  const DisplaySnapshot& s = rig->watcher->boots[0];

  // The chosen connector of the card is up; the integrated graphics, connected before the
  // drivers were bound, shows its default output; the other card, reached after the chosen
  // output existed, produced none.
  EXPECT_TRUE(Has(s.Outputs, chosen));
  EXPECT_TRUE(Has(s.Outputs, OutputPath(0x02, false, kDefaultOutput)));
  EXPECT_FALSE(Has(s.Outputs, OutputPath(0x1D, true, kDefaultOutput)));
  EXPECT_FALSE(Has(s.Outputs, OutputPath(0x1D, true, kSecondOutput)));
  EXPECT_EQ(s.Outputs.size(), 2u);
  const auto* stored = Change(boots[0], u"ZelGopOutputDp", kVideoOutputGuid);
  EXPECT_TRUE(stored == nullptr || stored->What != sim::machine::VariableChange::Deleted);
}

TEST_P(VideoScenario, AStaleChoiceIsDroppedAndTheNextBootPrefersNoOutput) {
  auto rig = Build(OutputPath(0x01, true, kUnknownOutput));
  REQUIRE_RIG(rig);
  std::vector<BootRecord> boots = BootRunner(rig->machine).Run({.Boots = 2});
  ASSERT_EQ(boots.size(), 2u);
  ASSERT_EQ(rig->watcher->boots.size(), 2u);
  const auto* stored = Change(boots[0], u"ZelGopOutputDp", kVideoOutputGuid);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->What, sim::machine::VariableChange::Deleted);

  // The second boot asks no driver for a particular output: every display controller comes up
  // with its default one.
  const DisplaySnapshot& second = rig->watcher->boots[1];
  for (const auto& r : second.Remaining)
    EXPECT_FALSE(r.has_value() && (*r)[0] == 2 && (*r)[1] == 3) << "a Start was asked for one output";
  EXPECT_TRUE(Has(second.Outputs, OutputPath(0x01, true, kDefaultOutput)));
  EXPECT_TRUE(Has(second.Outputs, OutputPath(0x1D, true, kDefaultOutput)));
  EXPECT_TRUE(Has(second.Outputs, OutputPath(0x02, false, kDefaultOutput)));
}

TEST_P(VideoScenario, TheGraphicsPlatformValueIsKeptWithinTheLimit) {
  auto rig = Build(std::nullopt);
  REQUIRE_RIG(rig);
  std::vector<BootRecord> boots = BootRunner(rig->machine).Run({.Boots = 1});
  ASSERT_EQ(boots.size(), 1u);
  std::vector<std::string> calls;
  for (const auto& c : rig->graphics->Calls()) calls.push_back(c.Name + " " + std::to_string(c.Argument));
  EXPECT_EQ(calls, (std::vector<std::string>{"GetLimit 100", "GetValue 7", "SetValue 100"}));
  const auto* setup = Change(boots[0], u"Setup", kSetupGuid);
  ASSERT_NE(setup, nullptr);
  ASSERT_EQ(setup->Data.size(), 4045u);
  uint32_t value = 0;
  std::memcpy(&value, &setup->Data[kSetupValueOffset], 4);
  EXPECT_EQ(value, 100u);
  EXPECT_EQ(setup->Attributes, kNv);
  // The graphics component's calls came from a notification at a level where the variable
  // services may be used: the model caught no misuse in the whole boot.
  for (const auto& c : rig->graphics->Calls()) EXPECT_LE(c.Tpl, TPL_CALLBACK);
  for (const auto& e : boots[0].Trace) EXPECT_FALSE(e.error) << e.ToString();
}

INSTANTIATE_TEST_SUITE_P(Flavours, VideoScenario, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                           return std::string(sim::machine::FlavourName(info.param));
                         });

}  // namespace
