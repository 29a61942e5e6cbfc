// Whole boots of the default machine, in both driver flavours, with an xHCI and an EHCI
// controller model on the PCI bus and the USB stack component: what the stack and the
// controllers hold once the boot is over, and the hand-off to the stack's SMM part.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/pci/device_set.h"
#include "sim/devices/usb/ehci_controller.h"
#include "sim/devices/usb/usb_stack.h"
#include "sim/devices/usb/xhci_controller.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "tests/scenarios/driver_files.h"

namespace {

using sim::machine::BootRecord;
using sim::machine::BootRunner;
using sim::machine::DriverFiles;
using sim::machine::Flavour;
using sim::machine::Machine;

constexpr EFI_GUID kMemoryRecordProtocol = {
    0x3279A703, 0xBA93, 0x4CBC, {0xAD, 0x11, 0x5C, 0x2A, 0x82, 0xC9, 0x4A, 0x80}};
constexpr uint8_t kXhciDevice = 0x14;  // the default machine's xHCI controller
constexpr uint8_t kEhciDevice = 0x1D;

std::optional<DriverFiles> FilesFor(Flavour flavour) { return scenario::DriverFilesFor(flavour); }

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The first record pointer of an area (NULL without the area or the record).
const uint8_t* FirstRecord(const uint8_t* area) {
  return area == nullptr ? nullptr : reinterpret_cast<const uint8_t*>(Le64(area));
}

// What a finished boot left, seen from outside the boot manager (read before the platform and
// the pool holding the stack's areas go).
struct Outcome {
  bool MemoryRecordOnXhci = false;
  uint64_t RecordedHost = 0;
  uint64_t RecordedPages = 0;
  bool XhciPublished = false;
  uint64_t XhciHost = 0;
  uint64_t XhciPages = 0;
  uint8_t XhciProtocolCount = 0;
  bool EhciPublished = false;
  uint16_t EhciVendor = 0;
  uint16_t EhciDevice = 0;
};

class UsbScenario : public ::testing::TestWithParam<Flavour> {
 protected:
  bool Build(sim::usb::UsbStackConfig stackConfig) {
    std::optional<DriverFiles> files = FilesFor(GetParam());
    if (!files) return false;
    std::string error;
    if (!BuildDefaultMachine(machine_, *files, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    for (sim::machine::PciFunction& f : machine_.Pci()[0].Functions)
      if (f.Device == kXhciDevice) f.Attributes |= EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
    machine_.Pci()[0].Functions.push_back(sim::usb::EhciController::Function(kEhciDevice, 0, 0x0300, 0x0301));

    sim::usb::XhciConfig x;
    x.MaxSlots = 32;
    x.SetMaxScratchpads(4);
    x.Caps = {sim::usb::XhciLegacySupport(), sim::usb::XhciSupportedProtocol(2, 0, 1, 8),
              sim::usb::XhciSupportedProtocol(3, 0x10, 9, 4)};
    xhci_ = std::make_unique<sim::usb::XhciController>(x);
    ehci_ = std::make_unique<sim::usb::EhciController>(sim::usb::EhciConfig{});
    sim::devices::DeviceSetConfig config;
    config.Functions.push_back(xhci_->Setup(0, {{kXhciDevice, 0}}));
    config.Functions.push_back(ehci_->Setup(0, {{kEhciDevice, 0}}));
    devices_ = std::make_shared<sim::devices::DeviceSet>(machine_.Pci(), config);
    stack_ = std::make_shared<sim::usb::UsbStackModel>(stackConfig);
    machine_.AddComponent(devices_);
    machine_.AddComponent(stack_);
    return true;
  }

  BootRecord BootOnce(Outcome& out) {
    sim::machine::RunOptions options;
    options.AfterBoot = [&](sim::Platform& platform, const BootRecord&) {
      EFI_HANDLE xhci = devices_->Current()->Pci.HandleOf(0, {{kXhciDevice, 0}});
      void* iface = nullptr;
      if (!EFI_ERROR(platform.BootServices()->HandleProtocol(xhci, &kMemoryRecordProtocol, &iface))) {
        out.MemoryRecordOnXhci = true;
        out.RecordedHost = Le64(static_cast<const uint8_t*>(iface));
        out.RecordedPages = Le64(static_cast<const uint8_t*>(iface) + 8);
      }
      if (const uint8_t* xr = FirstRecord(stack_->XhciArea())) {
        out.XhciPublished = true;
        out.XhciHost = Le64(xr + 0x080);
        out.XhciPages = Le64(xr + 0x208);
        out.XhciProtocolCount = xr[0x200];
      }
      if (const uint8_t* er = FirstRecord(stack_->EhciArea())) {
        out.EhciPublished = true;
        out.EhciVendor = static_cast<uint16_t>(er[8] | (er[9] << 8));
        out.EhciDevice = static_cast<uint16_t>(er[10] | (er[11] << 8));
      }
    };
    std::vector<BootRecord> boots = BootRunner(machine_).Run(options);
    EXPECT_EQ(boots.size(), 1u);
    return boots.empty() ? BootRecord{} : boots[0];
  }

  Machine machine_;
  std::unique_ptr<sim::usb::XhciController> xhci_;
  std::unique_ptr<sim::usb::EhciController> ehci_;
  std::shared_ptr<sim::devices::DeviceSet> devices_;
  std::shared_ptr<sim::usb::UsbStackModel> stack_;
};

#define REQUIRE_BUILT(ok) \
  if (!(ok)) GTEST_SKIP() << "the efi images are not built in this tree"

TEST_P(UsbScenario, TheStackFindsItsControllersPreparedAndItsSmmPartIsCalled) {
  REQUIRE_BUILT(Build({.Flags = 0x00200000, .SwSmiValue = 0x44}));
  Outcome out;
  BootOnce(out);

  EXPECT_EQ(stack_->XhciCount(), 1u);
  EXPECT_EQ(stack_->EhciCount(), 1u);
  ASSERT_TRUE(out.XhciPublished);
  // 32 slots of 32-byte contexts: 279 pages, one array page, four scratchpad buffers.
  EXPECT_EQ(out.XhciPages, 284u);
  EXPECT_EQ(out.XhciProtocolCount, 1);  // the USB 3.1 protocol capability in the table
  ASSERT_TRUE(out.MemoryRecordOnXhci);
  EXPECT_EQ(out.RecordedHost, out.XhciHost);
  EXPECT_EQ(out.RecordedPages, 284u);
  ASSERT_TRUE(out.EhciPublished);
  EXPECT_EQ(out.EhciVendor, 0x0300);
  EXPECT_EQ(out.EhciDevice, 0x0301);

  // Taken from the BIOS before any USB driver ran.
  EXPECT_EQ(xhci_->LegacySupport() & ((1u << 16) | (1u << 24)), 0u);
  EXPECT_EQ(xhci_->LegacyControl() & ((1u << 0) | (1u << 13)), 0u);

  ASSERT_EQ(stack_->Smis().size(), 1u);
  EXPECT_EQ(stack_->Smis()[0].Mailbox[0], 0x36);
  EXPECT_EQ(stack_->Smis()[0].Mailbox[3], 2);
  EXPECT_EQ(stack_->Smis()[0].XhciCount, 1u);
  EXPECT_EQ(stack_->Smis()[0].EhciCount, 1u);
  EXPECT_EQ(stack_->SmmControl()->Triggers()[0].Command, 0x44);
}

TEST_P(UsbScenario, ABootTimeOnlyStackGetsNoMemoryRecordAndNoSmi) {
  REQUIRE_BUILT(Build({.Operation = 0x10}));
  Outcome out;
  BootOnce(out);
  EXPECT_TRUE(out.XhciPublished);
  EXPECT_FALSE(out.MemoryRecordOnXhci);
  EXPECT_EQ(stack_->EhciCount(), 0u);  // EHCI preparation was not asked for
  EXPECT_TRUE(stack_->Smis().empty());
}

INSTANTIATE_TEST_SUITE_P(Flavours, UsbScenario, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const auto& info) { return std::string(sim::machine::FlavourName(info.param)); });

}  // namespace
