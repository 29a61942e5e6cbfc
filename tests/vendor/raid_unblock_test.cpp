// Freeing the RAID controllers: with "RaidDriverBlockingStatus" non-zero every by-driver open of
// a RAID controller's device path is closed and the controller reconnected, so the RAID driver
// binds and its volume comes up; a zero, absent or unreadable status, or a machine without a
// RAID controller, changes nothing. Opens other than exactly by-driver stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bootmgr/steps/steps.h"
#include "bootmgr/vendor/vendor_hooks.h"
#include "sim/devices/pci/pci_model.h"
#include "sim/services/vendor/raid_controllers.h"
#include "tests/spine/fixture.h"
#include "uefi/protocols/block_io.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

sim::machine::PciFunction Function(uint8_t device, uint32_t classCode) {
  sim::machine::PciFunction f;
  f.Device = device;
  f.VendorId = 0xFACE;
  f.DeviceId = 0x1000 + device;
  f.ClassCode = classCode;
  return f;
}

class RaidUnblockTest : public spine_test::BootManagerTest {
 protected:
  // The PCI subsystem with `raidDevices` RAID controllers (and a SATA controller beside them),
  // connected recursively as the connect-all step leaves it: the blocking driver holds them.
  void Build(std::vector<uint8_t> raidDevices, bool block = true) {
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    sim::machine::PciRootBridge root;
    root.Functions.push_back(Function(0x17, 0x010601));
    for (uint8_t d : raidDevices) {
      root.Functions.push_back(sim::vendor::RaidControllerFunction(d, 0));
      config_.Volumes.push_back(
          {.Controller = {{d, 0}}, .Image = sim::storage::DiskImage::FromBytes(Bytes(1 << 20, 0))});
    }
    config_.Block = block;
    roots_ = {root};
    pci_ = std::make_unique<sim::pci::PciModel>(platform(), roots_);
    pci_->Install();
    raid_ = std::make_unique<sim::vendor::RaidModels>(platform(), config_);
    sim::ModelScope model(platform());
    bs_->ConnectController(pci_->RootBridges()[0]->Handle(), nullptr, nullptr, TRUE);
  }
  ~RaidUnblockTest() override {
    raid_.reset();
    pci_.reset();
  }

  void PutStatus(Bytes value) {
    platform().Variables().Put(u"RaidDriverBlockingStatus", sim::vendor::kRaidDriverBlockingStatusGuid, kBsRt,
                               std::move(value));
  }
  // The calls the step makes, counted by service.
  size_t StepCalls(const char* service) {
    return platform().Trace().Count(service, sim::Caller::Driver) - before_[service];
  }
  EFI_STATUS RunStep() {
    for (const char* s : {"GetVariable", "OpenProtocolInformation", "ConnectController", "CloseProtocol"})
      before_[s] = platform().Trace().Count(s, sim::Caller::Driver);
    sim::DriverScope driver(platform());
    return UnblockRaidDriver();
  }
  EFI_HANDLE Raid(uint8_t device) { return pci_->HandleOf(0, {{device, 0}}); }
  // The agents holding the device path of `controller` with exactly these attributes.
  std::vector<EFI_HANDLE> Holders(EFI_HANDLE controller, UINT32 attributes) {
    sim::ModelScope model(platform());
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
    UINTN n = 0;
    std::vector<EFI_HANDLE> out;
    if (EFI_ERROR(bs_->OpenProtocolInformation(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &info, &n))) return out;
    for (UINTN i = 0; i < n; ++i)
      if (info[i].Attributes == attributes) out.push_back(info[i].AgentHandle);
    bs_->FreePool(info);
    return out;
  }
  bool HasBlockIo(EFI_HANDLE h) {
    sim::ModelScope model(platform());
    void* iface = nullptr;
    return !EFI_ERROR(bs_->HandleProtocol(h, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface));
  }

  std::map<std::string, size_t> before_;
  sim::vendor::RaidConfig config_;
  std::vector<sim::machine::PciRootBridge> roots_;
  std::unique_ptr<sim::pci::PciModel> pci_;
  std::unique_ptr<sim::vendor::RaidModels> raid_;
};

TEST_F(RaidUnblockTest, TheBlockingDriverHoldsTheControllersUntilTheStatusAsks) {
  Build({0x0E, 0x0F});
  ASSERT_EQ(raid_->Record().Blocked.size(), 2u);
  EXPECT_TRUE(raid_->Record().Started.empty());
  PutStatus({1});
  EXPECT_EQ(RunStep(), EFI_SUCCESS);
  EXPECT_EQ(raid_->Record().Released, raid_->Record().Blocked);
  EXPECT_EQ(raid_->Record().Started,
            (std::vector<std::string>{"PciRoot(0x0)/Pci(0xE,0x0)", "PciRoot(0x0)/Pci(0xF,0x0)"}));
  for (uint8_t d : {0x0E, 0x0F}) {
    EXPECT_EQ(Holders(Raid(d), EFI_OPEN_PROTOCOL_BY_DRIVER), std::vector<EFI_HANDLE>{raid_->RaidDriverHandle()});
  }
  ASSERT_EQ(raid_->VolumeHandles().size(), 2u);
  for (EFI_HANDLE v : raid_->VolumeHandles()) EXPECT_TRUE(HasBlockIo(v));
}

TEST_F(RaidUnblockTest, AZeroAbsentOrWronglySizedStatusLeavesThemHeld) {
  struct Case {
    const char* Name;
    std::optional<Bytes> Status;
    EFI_STATUS Result;
  };
  for (const Case& c : {Case{"zero", Bytes{0}, EFI_SUCCESS}, Case{"absent", std::nullopt, EFI_NOT_FOUND},
                        Case{"two bytes", Bytes{1, 1}, EFI_BUFFER_TOO_SMALL}}) {
    SCOPED_TRACE(c.Name);
    raid_.reset();
    pci_.reset();
    config_ = {};
    Reboot();
    Build({0x0E});
    if (c.Status) PutStatus(*c.Status);
    EXPECT_EQ(RunStep(), c.Result);
    EXPECT_TRUE(raid_->Record().Released.empty());
    EXPECT_TRUE(raid_->Record().Started.empty());
    EXPECT_EQ(Holders(Raid(0x0E), EFI_OPEN_PROTOCOL_BY_DRIVER),
              std::vector<EFI_HANDLE>{raid_->BlockingDriverHandle()});
    EXPECT_EQ(StepCalls("ConnectController"), 0u);
  }
}

TEST_F(RaidUnblockTest, WithoutARaidControllerNothingIsReadOrConnected) {
  Build({});
  PutStatus({1});
  EXPECT_EQ(RunStep(), EFI_NOT_FOUND);
  EXPECT_EQ(StepCalls("GetVariable"), 0u);
  EXPECT_EQ(StepCalls("OpenProtocolInformation"), 0u);
  EXPECT_EQ(StepCalls("ConnectController"), 0u);
}

// Only opens that are exactly by driver are taken away: an exclusive driver keeps its hold, and
// so do opens by handle, which are no hold at all.
TEST_F(RaidUnblockTest, OnlyOpensExactlyByDriverAreClosed) {
  Build({0x0E}, /*block=*/false);
  EFI_HANDLE exclusiveAgent = nullptr, lookerAgent = nullptr;
  {
    sim::ModelScope model(platform());
    const EFI_GUID tag = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    bs_->InstallProtocolInterface(&exclusiveAgent, &tag, EFI_NATIVE_INTERFACE, nullptr);
    bs_->InstallProtocolInterface(&lookerAgent, &tag, EFI_NATIVE_INTERFACE, nullptr);
    void* iface = nullptr;
    // Exclusive access takes the controller from the RAID driver that bound to it.
    ASSERT_EQ(bs_->OpenProtocol(Raid(0x0E), &EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, exclusiveAgent, Raid(0x0E),
                                EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
              EFI_SUCCESS);
    ASSERT_EQ(bs_->OpenProtocol(Raid(0x0E), &EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, lookerAgent, nullptr,
                                EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
  }
  PutStatus({1});
  EXPECT_EQ(RunStep(), EFI_SUCCESS);
  EXPECT_EQ(Holders(Raid(0x0E), EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            std::vector<EFI_HANDLE>{exclusiveAgent});
  const std::vector<EFI_HANDLE> lookers = Holders(Raid(0x0E), EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_NE(std::find(lookers.begin(), lookers.end(), lookerAgent), lookers.end());
  EXPECT_EQ(StepCalls("ConnectController"), 1u);
  EXPECT_EQ(StepCalls("CloseProtocol"), 0u);
}

}  // namespace
