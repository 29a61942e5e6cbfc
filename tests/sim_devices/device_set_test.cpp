#include "sim/devices/pci/device_set.h"

#include "fixture.h"

namespace sim::devtest {
namespace {

// The standard devices as a machine installs them at each boot, connected the way a boot
// manager would: root bridges, then everything recursively.
TEST_F(DevicesTest, DeviceSetBuildsTheMachinesDevicesAtEachBoot) {
  auto keys = std::make_shared<console::KeyScript>();
  keys->Add({.AtNs = 1'000'000, .UnicodeChar = u'x'});
  devices::DeviceSetConfig cfg;
  cfg.Isa.push_back({.RootUid = 0, .Path = {{0x1F, 0}}, .Config = {.Floppy = isa::FloppyKind::ControllerOnly},
                     .KeyboardScript = keys});
  cfg.UsbKeyboards.push_back({.RootUid = 0, .Path = {{0x14, 0}}, .Port = 2});
  cfg.Nics.push_back({.RootUid = 0, .Path = {{0x19, 0}}, .Config = {.BootImage = {1, 2, 3}}});
  devices::DeviceSet set(DesktopTopology(), cfg);
  {
    ModelScope model(platform);
    set.Install(platform);
  }
  ASSERT_NE(set.Current(), nullptr);
  for (EFI_HANDLE h : HandlesWith(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID))
    ASSERT_EQ(bs->ConnectController(h, nullptr, nullptr, TRUE), EFI_SUCCESS);
  for (EFI_HANDLE h : platform.Handles())
    if (platform.IsHandle(h)) bs->ConnectController(h, nullptr, nullptr, TRUE);

  EXPECT_EQ(Instances(u"ConOutDev").size(), 2u);  // onboard and add-in display
  EXPECT_EQ(Instances(u"ErrOutDev"), Instances(u"ConOutDev"));
  EXPECT_EQ(Instances(u"ConInDev").size(), 2u);   // PS/2 and USB keyboards
  EXPECT_EQ(HandlesWith(EFI_LOAD_FILE_PROTOCOL_GUID).size(), 3u);
  ASSERT_NE(platform.SystemTable()->ConIn, nullptr);
  ASSERT_NE(platform.SystemTable()->ConOut, nullptr);

  // The PS/2 keyboard types what its script says.
  EFI_HANDLE ps2 = Locate(devices::AppendNode(pci::PciDevicePath(0, {{0x1F, 0}}), devices::AcpiNode(PNP0303, 0)),
                          EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID);
  ASSERT_NE(ps2, nullptr);
  auto* in = Proto<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(ps2);
  bs->Stall(2000);
  EFI_INPUT_KEY key{};
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'x');
  EXPECT_EQ(keys->Taken(), 0u);  // each boot replays the machine's script

  {
    ModelScope model(platform);
    set.Uninstall(platform);
  }
  EXPECT_EQ(set.Current(), nullptr);
  EXPECT_TRUE(HandlesWith(EFI_PCI_IO_PROTOCOL_GUID).empty());
  EXPECT_TRUE(HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID).empty());
  EXPECT_EQ(platform.SystemTable()->ConOut, nullptr);
}

}  // namespace
}  // namespace sim::devtest
