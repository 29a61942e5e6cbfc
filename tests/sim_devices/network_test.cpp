/*
 * Checks a network driver that puts a child handle with a MAC address node and the Load File
 * protocol below a PCI network function. A test may first configure a function's address, boot
 * image or link state, then connects the controllers and fetches the image, directly through
 * LoadFile or by way of LoadImage and StartImage on the child's path. The last test covers how a
 * remaining path decides whether the child is created.
 */
#include "sim/devices/network/network.h"
#include "sim/loader/image_services.h"

#include <cstring>

#include "fixture.h"

namespace sim::devtest {
namespace {

class NetworkTest : public DevicesTest {
 protected:
  pci::PciModel pci{platform, DesktopTopology()};
  network::NetworkDriver net{platform};
  PathBytes onboard = pci::PciDevicePath(0, {{0x19, 0}});
  PathBytes addin = pci::PciDevicePath(0, {{0x1C, 0}, {0, 0}});

  // Connects recursively, because the PCI driver must first create the function handles before the
  // network driver can start on them. Tests that use Configure call it before this.
  void Start() {
    pci.Install();
    ASSERT_EQ(net.Install(), EFI_SUCCESS);
    for (auto& r : pci.RootBridges()) ASSERT_EQ(bs->ConnectController(r->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  }
  network::MacDevice* Mac(const PathBytes& controller) { return net.MacOf(Locate(controller, EFI_PCI_IO_PROTOCOL_GUID)); }
  // Uses the two-call pattern: a null buffer of size 0 yields EFI_BUFFER_TOO_SMALL and the needed
  // size, then the second call fills the buffer. A five-byte image sets size to 5 and resizes out
  // to match. Any other first status is returned as it is and leaves out untouched.
  EFI_STATUS Load(network::MacDevice* mac, BOOLEAN policy, std::vector<uint8_t>& out) {
    PathBytes end = loader::DevicePathBuilder().End();
    UINTN size = 0;
    EFI_STATUS st = mac->Protocol()->LoadFile(mac->Protocol(), loader::AsDevicePath(end), policy, &size, nullptr);
    if (st != EFI_BUFFER_TOO_SMALL) return st;
    out.resize(size);
    return mac->Protocol()->LoadFile(mac->Protocol(), loader::AsDevicePath(end), policy, &size, out.data());
  }
};

TEST_F(NetworkTest, EachNetworkControllerGetsAMacChildWithLoadFile) {
  network::NicConfig cfg;
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(cfg.Mac, mac, 6);
  cfg.BootImage = {1, 2, 3, 4, 5};
  net.Configure(onboard, cfg);
  Start();
  std::vector<std::string> children = TextsWith(EFI_LOAD_FILE_PROTOCOL_GUID);
  EXPECT_EQ(children.size(), 3u);  // two on root 0, one on root 1

  network::MacDevice* m = Mac(onboard);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->DevicePath(), devices::AppendNode(onboard, devices::MacNode(mac, 1)));
  std::vector<uint8_t> got;
  ASSERT_EQ(Load(m, TRUE, got), EFI_SUCCESS);
  EXPECT_EQ(got, cfg.BootImage);
  EXPECT_EQ(Load(m, FALSE, got), EFI_UNSUPPORTED);
  UINTN size = 0;
  EXPECT_EQ(m->Protocol()->LoadFile(m->Protocol(), nullptr, TRUE, &size, nullptr), EFI_INVALID_PARAMETER);

  // No boot server answers for the add-in card; its address comes from its location.
  network::MacDevice* a = Mac(addin);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Load(a, TRUE, got), EFI_NOT_FOUND);
  // A first byte of 0x02 has the locally administered bit set, as fits an address that was not
  // configured.
  const uint8_t derived[6] = {0x02, 0x00, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(a->DevicePath(), devices::AppendNode(addin, devices::MacNode(derived, 1)));
}

TEST_F(NetworkTest, UnpluggedCableHasNoMedia) {
  net.Configure(onboard, {.BootImage = {1}, .LinkUp = false});
  Start();
  std::vector<uint8_t> got;
  // An image is configured, yet the missing link decides the result.
  EXPECT_EQ(Load(Mac(onboard), TRUE, got), EFI_NO_MEDIA);
}

TEST_F(NetworkTest, LoadImageBootsThroughTheMacChild) {
  loader::TestImageRegistry registry;
  int ran = 0;
  registry.Register("pxe-loader", [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ++ran;
    return EFI_SUCCESS;
  });
  // Gets the address of registry, which is declared earlier and therefore destroyed after images.
  loader::ImageServices images(platform, {.TestImages = &registry});
  net.Configure(onboard, {.BootImage = loader::MakeTestImage("pxe-loader", loader::kSubsystemEfiApplication)});
  // Only the controller's path is given: connecting it produces the MAC child.
  pci.Install();
  ASSERT_EQ(net.Install(), EFI_SUCCESS);
  ASSERT_EQ(bs->ConnectController(pci.RootBridge(0)->Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE nic = pci.HandleOf(0, {{0x19, 0}});
  ASSERT_EQ(bs->ConnectController(nic, nullptr, nullptr, TRUE), EFI_SUCCESS);
  PathBytes path = Mac(onboard)->DevicePath();
  EFI_HANDLE image = nullptr;
  // No source buffer is given, so the image has to come from the device path. The boot policy is
  // TRUE because the MAC child refuses FALSE with EFI_UNSUPPORTED.
  ASSERT_EQ(bs->LoadImage(TRUE, platform.CoreImageHandle(), loader::AsDevicePath(path), nullptr, 0, &image), EFI_SUCCESS);
  ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ran, 1);
  // One call asks for the size and one reads the data.
  EXPECT_EQ(Mac(onboard)->LoadFileCalls(), 2u);
}

TEST_F(NetworkTest, RemainingPathNamesTheMacChild) {
  Start();
  EFI_HANDLE nic = pci.HandleOf(0, {{0x19, 0}});
  // Start has already created the child, so it is removed first to make the following connects
  // start from nothing.
  ASSERT_EQ(bs->DisconnectController(nic, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(net.MacOf(nic), nullptr);
  const uint8_t wrong[6] = {0x02, 9, 9, 9, 9, 9};
  PathBytes w = devices::AppendNode(loader::DevicePathBuilder().End(), devices::MacNode(wrong, 1));
  EXPECT_EQ(bs->ConnectController(nic, nullptr, loader::AsDevicePath(w), FALSE), EFI_NOT_FOUND);
  PathBytes end = loader::DevicePathBuilder().End();
  // An end node lets the driver start without creating a child. The later connect with a null path
  // then creates it.
  ASSERT_EQ(bs->ConnectController(nic, nullptr, loader::AsDevicePath(end), FALSE), EFI_SUCCESS);
  EXPECT_EQ(net.MacOf(nic), nullptr);
  ASSERT_EQ(bs->ConnectController(nic, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_NE(net.MacOf(nic), nullptr);
}

}  // namespace
}  // namespace sim::devtest
