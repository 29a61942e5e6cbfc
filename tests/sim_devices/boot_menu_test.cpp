/*
 * Exercises the boot menu protocol through the boot services and checks both the status it returns
 * and what the component recorded about the call. The tests install a component on the fixture's
 * platform, write the boot variables as raw bytes, run the protocol, then look at Calls() and at
 * the variables left behind. The component must be installed before Call() can find its protocol.
 * It is a local object while the platform belongs to the fixture, so it is uninstalled before the
 * test body ends.
 */
#include "sim/services/boot_menu/boot_menu.h"
#include "sim/devices/network/network.h"
#include "sim/loader/image_services.h"

#include <cstring>

#include "fixture.h"

namespace sim::devtest {
namespace {

using boot_menu::BootMenuBehaviour;
using boot_menu::BootMenuComponent;
using boot_menu::BootMenuProtocol;

// Packs a load option: 4 bytes of attributes, 2 bytes of path length, the description as
// little-endian UTF-16 with its NUL, then the path. With u"App" and a 30-byte path that is 6 + 8 +
// 30 = 44 bytes, and the length field holds 30.
std::vector<uint8_t> LoadOption(uint32_t attributes, const std::u16string& description, const PathBytes& path) {
  std::vector<uint8_t> v(6);
  std::memcpy(v.data(), &attributes, 4);
  const uint16_t len = static_cast<uint16_t>(path.size());
  std::memcpy(v.data() + 4, &len, 2);
  for (char16_t c : description + u'\0') v.insert(v.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  v.insert(v.end(), path.begin(), path.end());
  return v;
}

class BootMenuTest : public DevicesTest {
 protected:
  // Looks the protocol up anew on each call. A missing protocol also yields EFI_NOT_FOUND, the
  // same status as a menu with nothing to boot, so the EXPECT is what tells the two apart.
  EFI_STATUS Call() {
    VOID* p = nullptr;
    EXPECT_EQ(bs->LocateProtocol(&boot_menu::kBootMenuProtocolGuid, nullptr, &p), EFI_SUCCESS);
    return p ? static_cast<BootMenuProtocol*>(p)->Run() : EFI_NOT_FOUND;
  }
  void Put(const char16_t* name, std::vector<uint8_t> data, uint32_t attributes = 7) {
    platform.Variables().Put(name, EFI_GLOBAL_VARIABLE, attributes, std::move(data));
  }
};

TEST_F(BootMenuTest, AbsentInstallsNothingAndReturnAtOnceRecordsTheCall) {
  BootMenuComponent absent(BootMenuBehaviour::Absent);
  absent.Install(platform);
  VOID* p = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&boot_menu::kBootMenuProtocolGuid, nullptr, &p), EFI_NOT_FOUND);
  absent.Uninstall(platform);

  BootMenuComponent menu(BootMenuBehaviour::ReturnAtOnce, EFI_ABORTED);
  menu.Install(platform);
  const uint32_t flow = 7;
  // This variable lives under its own vendor GUID, so the Put helper, which is tied to the global
  // one, does not fit. Its first byte is compared with flow below.
  platform.Variables().Put(u"BootFlow", {0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}},
                           EFI_VARIABLE_BOOTSERVICE_ACCESS, {7, 0, 0, 0});
  EXPECT_EQ(Call(), EFI_ABORTED);
  ASSERT_EQ(menu.Calls().size(), 1u);
  EXPECT_EQ(menu.Calls()[0].Tpl, TPL_APPLICATION);
  ASSERT_TRUE(menu.Calls()[0].BootFlow.has_value());
  EXPECT_EQ((*menu.Calls()[0].BootFlow)[0], flow);
  EXPECT_FALSE(menu.Calls()[0].Booted.has_value());
  menu.Uninstall(platform);
  EXPECT_EQ(bs->LocateProtocol(&boot_menu::kBootMenuProtocolGuid, nullptr, &p), EFI_NOT_FOUND);
}

TEST_F(BootMenuTest, BootsTheFirstActiveBootOrderEntry) {
  pci::PciModel pci(platform, DesktopTopology());
  network::NetworkDriver net(platform);
  loader::TestImageRegistry registry;
  std::vector<uint8_t> current;
  // Captures the variable while the loader runs, because it is gone again once the menu returns.
  registry.Register("net-loader", [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    Var(u"BootCurrent", current);
    return EFI_LOAD_ERROR;  // the loader fails: the menu returns
  });
  loader::ImageServices images(platform, {.TestImages = &registry});
  PathBytes nic = pci::PciDevicePath(0, {{0x19, 0}});
  net.Configure(nic, {.BootImage = loader::MakeTestImage("net-loader", loader::kSubsystemEfiApplication)});
  pci.Install();
  ASSERT_EQ(net.Install(), EFI_SUCCESS);
  ASSERT_EQ(bs->ConnectController(pci.RootBridge(0)->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  PathBytes mac = net.MacOf(pci.HandleOf(0, {{0x19, 0}}))->DevicePath();

  PathBytes nowhere = pci::PciDevicePath(0, {{0x07, 0}});
  Put(u"BootOrder", {0x05, 0x00, 0x03, 0x00, 0x06, 0x00, 0x02, 0x00, 0x01, 0x00});
  // 0005 does not exist, 0003 is inactive, 0006 an application, 0002 is cut short, 0001 is the
  // one. "BootNext" names 0004 first: it is tried once (it cannot load), and deleted.
  Put(u"Boot0003", LoadOption(0, u"Inactive", mac));
  Put(u"Boot0006", LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP, u"App", mac));
  Put(u"BootNext", {0x04, 0x00});
  std::vector<uint8_t> broken = LoadOption(LOAD_OPTION_ACTIVE, u"Broken", mac);
  // Ten bytes are cut off the end while the length field keeps its old value, so the option claims
  // more path than it holds.
  broken.resize(broken.size() - 10);
  Put(u"Boot0002", broken);
  Put(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"Network", mac));
  Put(u"Boot0004", LoadOption(LOAD_OPTION_ACTIVE, u"Unlisted", nowhere));

  BootMenuComponent menu(BootMenuBehaviour::BootFirstActive);
  menu.Install(platform);
  EXPECT_EQ(Call(), EFI_LOAD_ERROR);
  ASSERT_EQ(menu.Calls().size(), 1u);
  const auto& call = menu.Calls()[0];
  EXPECT_EQ(call.BootNext, std::optional<uint16_t>(4));
  EXPECT_FALSE(platform.Variables().Find(u"BootNext", EFI_GLOBAL_VARIABLE));
  // Option 4 was tried first but did not load, so it does not count as booted. Option 1 loaded and
  // then failed in its own code, and that status is what the caller gets.
  EXPECT_EQ(call.Booted, std::optional<uint16_t>(1));
  EXPECT_EQ(call.LoadStatus, EFI_SUCCESS);
  EXPECT_EQ(call.StartStatus, EFI_LOAD_ERROR);
  EXPECT_EQ(call.Returned, EFI_LOAD_ERROR);
  EXPECT_EQ(current, (std::vector<uint8_t>{1, 0}));  // "BootCurrent" while the loader ran
  EXPECT_FALSE(platform.Variables().Find(u"BootCurrent", EFI_GLOBAL_VARIABLE));
  menu.Uninstall(platform);
}

TEST_F(BootMenuTest, NothingToBootReturnsNotFound) {
  BootMenuComponent menu(BootMenuBehaviour::BootFirstActive);
  menu.Install(platform);
  EXPECT_EQ(Call(), EFI_NOT_FOUND);
  // The first call had no order at all; now the order names an option that exists but lacks the
  // active attribute. Both end the same way, and both are recorded.
  Put(u"BootOrder", {0x01, 0x00});
  Put(u"Boot0001", LoadOption(0, u"Off", loader::DevicePathBuilder().PciRoot(0).End()));
  EXPECT_EQ(Call(), EFI_NOT_FOUND);
  EXPECT_EQ(menu.Calls().size(), 2u);
  EXPECT_FALSE(menu.Calls()[1].Booted.has_value());
  menu.Uninstall(platform);
}

}  // namespace
}  // namespace sim::devtest
