// The boot runner: the dispatch order and what each driver left, the ends of a boot (no BDS,
// Entry returning, a reset, an application from a boot option, a halt), the non-volatile store
// across boots, a Security2 refusal during dispatch, and the two driver flavours side by side.
#include "sim/machine/boot_runner.h"

#include <gtest/gtest.h>

#include <regex>

#include "sim/loader/device_path_util.h"
#include "sim/machine/default_machine.h"
#include "uefi/protocols/loaded_image.h"

namespace sim::machine {
namespace {

using loader::DevicePathBuilder;
using loader::MakeTestImage;

EFI_GUID FileGuid(uint8_t n) { return {0xABCD0000u + n, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, n}}; }

constexpr EFI_GUID kTestVendor = {0x1D3C6A2B, 0x4F5E, 0x4A11, {0x9B, 0x2C, 0x7D, 0x8E, 0x9F, 0xA0, 0xB1, 0xC2}};
constexpr EFI_GUID kMarker = {0x0F0E0D0C, 0x0B0A, 0x0908, {7, 6, 5, 4, 3, 2, 1, 0}};

// The BDS protocol of a test driver: Entry runs whatever the test put in `Script`.
struct TestBds {
  static inline std::function<void(EFI_SYSTEM_TABLE*)> Script;
  static inline EFI_SYSTEM_TABLE* SystemTable = nullptr;
  static inline EFI_HANDLE ImageHandle = nullptr;  // the driver that produced it
  static void EFIAPI Entry(EFI_BDS_ARCH_PROTOCOL*) {
    if (Script) Script(SystemTable);
  }
  static inline EFI_BDS_ARCH_PROTOCOL Protocol{&TestBds::Entry};
};

class BootRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { TestBds::Script = nullptr; }

  // A driver that is a test image running `entry`.
  void AddTestDriver(const std::string& name, DriverRole role, uint8_t id, loader::TestImageEntry entry) {
    machine_.TestImages().Register(name, std::move(entry));
    machine_.AddDriver({name, role, FileGuid(id), MakeTestImage(name, 11), 0});
  }
  // A driver that installs the test BDS protocol.
  void AddBdsDriver() {
    AddTestDriver("bds", DriverRole::BootManager, 99, [](EFI_HANDLE self, EFI_SYSTEM_TABLE* st) {
      TestBds::SystemTable = st;
      TestBds::ImageHandle = self;
      return st->BootServices->InstallProtocolInterface(&self, &EFI_BDS_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                        &TestBds::Protocol);
    });
  }

  Machine machine_;
};

TEST_F(BootRunnerTest, DispatchesImageSecurityThenBootManagerThenTheRestFromTheDriverVolume) {
  std::vector<std::string> order;
  std::vector<std::string> filePaths;
  auto driver = [&](const char* name, bool installs) {
    return [&, name, installs](EFI_HANDLE self, EFI_SYSTEM_TABLE* st) {
      order.push_back(name);
      void* li = nullptr;
      st->BootServices->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li);
      filePaths.push_back(sim::DevicePathText(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(li)->FilePath));
      if (!installs) return EFI_SUCCESS;
      EFI_HANDLE h = nullptr;
      st->BootServices->InstallProtocolInterface(&h, &kMarker, EFI_NATIVE_INTERFACE, nullptr);
      return st->BootServices->InstallProtocolInterface(&self, &kTestVendor, EFI_NATIVE_INTERFACE, nullptr);
    };
  };
  AddTestDriver("other1", DriverRole::Other, 1, driver("other1", false));
  AddTestDriver("manager", DriverRole::BootManager, 2, driver("manager", false));
  AddTestDriver("security", DriverRole::ImageSecurity, 3, driver("security", true));
  AddTestDriver("other2", DriverRole::Other, 4, [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    order.push_back("other2");
    return EFI_DEVICE_ERROR;
  });

  BootRunner runner(machine_);
  std::vector<BootRecord> boots = runner.Run({});
  ASSERT_EQ(boots.size(), 1u);
  const BootRecord& boot = boots[0];
  EXPECT_EQ(order, (std::vector<std::string>{"security", "manager", "other1", "other2"}));
  ASSERT_EQ(boot.Dispatched.size(), 4u);
  EXPECT_EQ(boot.Dispatched[0].Name, "security");
  EXPECT_EQ(boot.Dispatched[3].StartStatus, EFI_DEVICE_ERROR);
  for (const DispatchRecord& d : boot.Dispatched) {
    EXPECT_EQ(d.LoadStatus, EFI_SUCCESS);
    EXPECT_EQ(d.Kind, loader::ImageKind::Test);
  }
  // Loaded from the driver volume: the file path is the firmware file.
  EXPECT_EQ(filePaths[0], "FvFile(" + sim::GuidText(FileGuid(3)) + ")");
  // What "security" left: a protocol on its own image handle and a marker on a new handle
  // (listed in the order of the handles' creation).
  const auto& installed = boot.Dispatched[0].Installed;
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_FALSE(installed[0].NewHandle);
  EXPECT_EQ(installed[0].Protocol, kTestVendor);
  EXPECT_TRUE(installed[1].NewHandle);
  EXPECT_EQ(installed[1].Protocol, kMarker);
  EXPECT_GT(installed[1].HandleIndex, installed[0].HandleIndex);
  EXPECT_TRUE(boot.Dispatched[1].Installed.empty());

  EXPECT_EQ(boot.End, BootEnd::NoBdsProtocol);
  EXPECT_EQ(boot.Loads.size(), 4u);
}

TEST_F(BootRunnerTest, TwoBootsWithAResetBetweenThemKeepTheNonVolatileStore) {
  constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  machine_.SetVariable(u"Initial", kTestVendor, kNv, {1});
  machine_.SetVariable(u"VolatileAtPowerOn", kTestVendor, kVolatile, {2});
  AddBdsDriver();

  struct Seen {
    EFI_STATUS counter, scratch, initial, volatileAtPowerOn;
    UINT8 counterValue;
  };
  std::vector<Seen> seen;
  bool afterReset = false;
  TestBds::Script = [&](EFI_SYSTEM_TABLE* st) {
    EFI_RUNTIME_SERVICES* rt = st->RuntimeServices;
    Seen s{};
    UINT8 byte = 0;
    UINTN size = 1;
    s.counter = rt->GetVariable(u"Counter", &kTestVendor, nullptr, &size, &s.counterValue);
    size = 1;
    s.scratch = rt->GetVariable(u"Scratch", &kTestVendor, nullptr, &size, &byte);
    size = 1;
    s.initial = rt->GetVariable(u"Initial", &kTestVendor, nullptr, &size, &byte);
    size = 1;
    s.volatileAtPowerOn =
        rt->GetVariable(u"VolatileAtPowerOn", &kTestVendor, nullptr, &size, &byte);
    seen.push_back(s);
    if (seen.size() > 1) return;  // the second boot just returns
    UINT8 one = 1;
    rt->SetVariable(u"Counter", &kTestVendor, kNv, 1, &one);
    rt->SetVariable(u"Scratch", &kTestVendor, kVolatile, 1, &one);
    rt->SetVariable(u"Initial", &kTestVendor, kNv, 0, nullptr);
    rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    afterReset = true;
  };

  BootRunner runner(machine_);
  RunOptions options;
  options.Boots = 2;
  std::vector<BootRecord> boots = runner.Run(options);
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_FALSE(afterReset) << "ResetSystem does not return";
  EXPECT_EQ(boots[0].End, BootEnd::Reset);
  ASSERT_TRUE(boots[0].Reset.has_value());
  EXPECT_EQ(boots[0].Reset->type, EfiResetCold);
  EXPECT_EQ(boots[1].End, BootEnd::EntryReturned);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].counter, EFI_NOT_FOUND);
  EXPECT_EQ(seen[0].initial, EFI_SUCCESS);
  EXPECT_EQ(seen[0].volatileAtPowerOn, EFI_SUCCESS);
  // Second boot: the non-volatile write survived, the volatile one did not, the deletion of an
  // initial variable holds, and volatile variables of the platform are there again.
  EXPECT_EQ(seen[1].counter, EFI_SUCCESS);
  EXPECT_EQ(seen[1].counterValue, 1);
  EXPECT_EQ(seen[1].scratch, EFI_NOT_FOUND);
  EXPECT_EQ(seen[1].initial, EFI_NOT_FOUND);
  EXPECT_EQ(seen[1].volatileAtPowerOn, EFI_SUCCESS);

  // The first boot's record lists what it changed.
  std::vector<std::string> changes;
  for (const VariableChange& v : boots[0].Variables) changes.push_back(VariableChangeText(v));
  ASSERT_EQ(changes.size(), 3u) << ::testing::PrintToString(changes);
  EXPECT_EQ(boots[0].Variables[0].What, VariableChange::Created);
  EXPECT_EQ(boots[0].Variables[0].Name, u"Counter");
  EXPECT_EQ(boots[0].Variables[2].What, VariableChange::Deleted);
  EXPECT_TRUE(boots[1].Variables.empty());
  ASSERT_TRUE(runner.FinalState().has_value());
  EXPECT_EQ(runner.FinalState()->boots, 2u);
}

TEST_F(BootRunnerTest, AnApplicationStartedFromABootOptionEndsTheBoot) {
  AddBdsDriver();
  std::vector<std::string> ran;
  machine_.TestImages().Register("sysprep", [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ran.push_back("sysprep");
    return EFI_SUCCESS;
  });
  machine_.TestImages().Register("broken-loader", [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ran.push_back("broken-loader");
    return EFI_LOAD_ERROR;
  });
  machine_.TestImages().Register("os-loader", [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ran.push_back("os-loader");
    return EFI_SUCCESS;
  });
  const std::vector<uint8_t> sysprep = MakeTestImage("sysprep", 10);
  const std::vector<uint8_t> broken = MakeTestImage("broken-loader", 10);
  const std::vector<uint8_t> loader = MakeTestImage("os-loader", 10);
  const loader::DevicePathBytes path =
      DevicePathBuilder().PciRoot(0).Pci(0x17, 0).File(u"\\EFI\\BOOT\\BOOTX64.EFI").End();
  // The disk the loader is on, as its device model will publish it.
  loader::DevicePathBytes disk = DevicePathBuilder().PciRoot(0).Pci(0x17, 0).End();
  static const UINT8 kOptions[] = {'q', 0, 'u', 0, 'i', 0, 'e', 0, 't', 0};

  std::vector<EFI_STATUS> starts;
  bool afterLoader = false;
  TestBds::Script = [&](EFI_SYSTEM_TABLE* st) {
    EFI_BOOT_SERVICES* bs = st->BootServices;
    EFI_HANDLE diskHandle = nullptr;
    bs->InstallProtocolInterface(&diskHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, disk.data());
    auto launch = [&](const std::vector<uint8_t>& file) {
      EFI_HANDLE h = nullptr;
      bs->LoadImage(TRUE, TestBds::ImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(path.data())),
                    const_cast<uint8_t*>(file.data()), file.size(), &h);
      void* li = nullptr;
      bs->HandleProtocol(h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li);
      static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(li)->LoadOptions = const_cast<UINT8*>(kOptions);
      static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(li)->LoadOptionsSize = sizeof kOptions;
      starts.push_back(bs->StartImage(h, nullptr, nullptr));
    };
    launch(sysprep);  // no boot option yet: an application that returns
    UINT16 current = 3;
    st->RuntimeServices->SetVariable(u"BootCurrent", &EFI_GLOBAL_VARIABLE,
                                     EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 2, &current);
    launch(broken);  // a loader that fails comes back to the boot manager
    launch(loader);
    afterLoader = true;
  };

  BootRunner runner(machine_);
  std::vector<BootRecord> boots = runner.Run({});
  const BootRecord& boot = boots[0];
  EXPECT_EQ(ran, (std::vector<std::string>{"sysprep", "broken-loader", "os-loader"}));
  EXPECT_EQ(starts, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_LOAD_ERROR}));
  EXPECT_FALSE(afterLoader);
  EXPECT_EQ(boot.End, BootEnd::ApplicationStarted);
  ASSERT_TRUE(boot.Application.has_value());
  EXPECT_EQ(boot.Application->FilePath, "\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(boot.Application->DevicePath, path);
  EXPECT_EQ(boot.Application->DevicePathText, "PciRoot(0x0)/Pci(0x17,0x0)/\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(boot.Application->LoadOptions, std::vector<uint8_t>(std::begin(kOptions), std::end(kOptions)));
  EXPECT_EQ(boot.Application->BootCurrent, 3);
  EXPECT_EQ(boot.Application->TestName, "os-loader");
  EXPECT_NE(boot.Detail.find("Boot0003"), std::string::npos) << boot.Detail;
}

TEST_F(BootRunnerTest, ADriverSpinningInPauseHaltsTheMachine) {
  const HardwareOps* hw = machine_.Hardware().Ops();
  int spins = 0;
  AddTestDriver("waits", DriverRole::Other, 1, [&, hw](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    // Pausing between service calls is waiting, not halting.
    for (int i = 0; i < 50; ++i) {
      hw->Pause(hw->Context);
      st->BootServices->Stall(1);
    }
    return EFI_SUCCESS;
  });
  AddTestDriver("spins", DriverRole::Other, 2, [&, hw](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    for (;;) {
      hw->Pause(hw->Context);
      ++spins;
    }
    return EFI_SUCCESS;
  });
  BootRunner runner(machine_);
  RunOptions options;
  options.HaltAfterPauses = 20;
  std::vector<BootRecord> boots = runner.Run(options);
  EXPECT_EQ(boots[0].End, BootEnd::Halted);
  EXPECT_EQ(boots[0].Dispatched[0].StartStatus, EFI_SUCCESS);
  EXPECT_FALSE(boots[0].Dispatched[1].StartStatus.has_value());
  EXPECT_EQ(spins, 19);
  EXPECT_EQ(boots[0].EndHardwareAccess - boots[0].FirstHardwareAccess, 70u);
}

// A Security2 producer of other firmware that refuses one driver's file.
class RefusingSecurity2 : public ComponentModel {
 public:
  explicit RefusingSecurity2(std::vector<uint8_t> refused) : refused_(std::move(refused)) {}
  std::string Name() const override { return "refusing Security2"; }
  void Install(Platform& platform) override {
    self_ = this;
    EFI_HANDLE h = nullptr;
    platform.BootServices()->InstallProtocolInterface(&h, &EFI_SECURITY2_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                      &protocol_);
  }
  int asked = 0;

 private:
  static EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL*,
                                              VOID* file, UINTN size, BOOLEAN) {
    ++self_->asked;
    const auto* b = static_cast<const uint8_t*>(file);
    return std::vector<uint8_t>(b, b + size) == self_->refused_ ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
  }
  static inline RefusingSecurity2* self_ = nullptr;
  EFI_SECURITY2_ARCH_PROTOCOL protocol_{&FileAuthentication};
  std::vector<uint8_t> refused_;
};

TEST_F(BootRunnerTest, ADriverTheSecurityCheckRefusesStaysLoadedButUnstarted) {
  bool refusedRan = false;
  AddTestDriver("trusted", DriverRole::Other, 1, [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
  AddTestDriver("untrusted", DriverRole::Other, 2, [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    refusedRan = true;
    return EFI_SUCCESS;
  });
  auto security = std::make_shared<RefusingSecurity2>(MakeTestImage("untrusted", 11));
  machine_.AddComponent(security);
  std::vector<BootRecord> boots = BootRunner(machine_).Run({});
  ASSERT_EQ(boots[0].Dispatched.size(), 2u);
  EXPECT_EQ(boots[0].Dispatched[0].StartStatus, EFI_SUCCESS);
  EXPECT_EQ(boots[0].Dispatched[1].LoadStatus, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(boots[0].Dispatched[1].Kind, loader::ImageKind::Test) << "loaded all the same";
  EXPECT_FALSE(boots[0].Dispatched[1].StartStatus.has_value());
  EXPECT_FALSE(refusedRan);
  EXPECT_EQ(security->asked, 2);
  EXPECT_NE(boots[0].Loads[1].Handle, nullptr) << "the refused image's handle was returned";
}

#if defined(EFI_IMAGE_DIR)
// The trace of a boot with addresses blanked out: what a driver sees must not depend on where
// its image was mapped.
std::vector<std::string> Normalised(const std::vector<TraceEntry>& trace) {
  static const std::regex kAddress("0x[0-9a-fA-F]{5,}");
  std::vector<std::string> out;
  for (const TraceEntry& e : trace)
    out.push_back(std::string(e.caller == Caller::Driver ? "driver " : "model ") + std::to_string(e.depth) + " " +
                  e.service + "(" + std::regex_replace(e.args, kAddress, "ADDR") + ") -> " +
                  (e.status ? StatusName(*e.status) : "-"));
  return out;
}

// Both flavours boot from the driver volumes the build made, of one format.
TEST(BootRunnerFlavours, RealEfiImagesAndHostImagesGiveTheSameBoots) {
  std::vector<std::vector<BootRecord>> runs;
  for (Flavour flavour : {Flavour::Host, Flavour::Efi}) {
    DriverFiles files;
    files.Volume = std::string(FIRMWARE_DIR) + (flavour == Flavour::Host ? "/drivers_host.fv" : "/drivers.fv");
    Machine machine;
    std::string error;
    ASSERT_TRUE(BuildDefaultMachine(machine, files, &error)) << error;
    RunOptions options;
    options.Boots = 2;
    runs.push_back(BootRunner(machine).Run(options));
  }
  const auto& host = runs[0];
  const auto& efi = runs[1];
  ASSERT_EQ(host.size(), 2u);
  ASSERT_EQ(efi.size(), 2u);
  for (size_t b = 0; b < 2; ++b) {
    SCOPED_TRACE("boot " + std::to_string(b + 1));
    ASSERT_EQ(host[b].Dispatched.size(), 2u);
    EXPECT_EQ(host[b].Dispatched[0].Name, "imgsec");
    EXPECT_EQ(host[b].Dispatched[1].Name, "bootmgr");
    EXPECT_EQ(host[b].Dispatched[0].Kind, loader::ImageKind::Host);
    EXPECT_EQ(efi[b].Dispatched[0].Kind, loader::ImageKind::Pe);
    EXPECT_TRUE(host[b].NotDispatched.empty());
    EXPECT_TRUE(efi[b].NotDispatched.empty());
    for (size_t d = 0; d < 2; ++d) {
      EXPECT_EQ(host[b].Dispatched[d].LoadStatus, efi[b].Dispatched[d].LoadStatus);
      EXPECT_EQ(host[b].Dispatched[d].StartStatus, efi[b].Dispatched[d].StartStatus);
      ASSERT_EQ(host[b].Dispatched[d].Installed.size(), efi[b].Dispatched[d].Installed.size());
      for (size_t i = 0; i < host[b].Dispatched[d].Installed.size(); ++i)
        EXPECT_EQ(InstalledText(host[b].Dispatched[d].Installed[i]), InstalledText(efi[b].Dispatched[d].Installed[i]));
    }
    EXPECT_EQ(host[b].End, efi[b].End);
    EXPECT_EQ(host[b].Detail, efi[b].Detail);
    std::vector<std::string> hv, ev;
    for (const VariableChange& v : host[b].Variables) hv.push_back(VariableChangeText(v));
    for (const VariableChange& v : efi[b].Variables) ev.push_back(VariableChangeText(v));
    EXPECT_EQ(hv, ev);
    EXPECT_EQ(Normalised(host[b].Trace), Normalised(efi[b].Trace));
    EXPECT_FALSE(host[b].Trace.empty());
  }
}
#endif

}  // namespace
}  // namespace sim::machine
