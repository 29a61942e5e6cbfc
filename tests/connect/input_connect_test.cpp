// The input-device steps before "ConIn": ConnectPs2Devices (and the bridge it leaves for the
// floppy rule), ConnectFlaggedVendorDevices and ConnectUsbHostControllers.
#include <gtest/gtest.h>

#include <map>

#include "bootmgr/connect/connect.h"
#include "bootmgr/steps/steps.h"
#include "tests/connect/device_fixture.h"

namespace bm_test {
namespace {

constexpr uint32_t kPnp0F03 = EISA_PNP_ID(0x0F03);
constexpr EFI_GUID kVendorBusDevice = {0x61984EAE, 0x5D17, 0x458B, {0x92, 0x92, 0x7C, 0x7D, 0x0C, 0xBD, 0x09, 0x03}};
const uint8_t kVendorBusNode[16] = {0x7D, 0xB4, 0xB8, 0xB1, 0x3C, 0xA4, 0x13, 0x4F,
                                    0xBA, 0xA5, 0x22, 0x23, 0x40, 0xE5, 0x1E, 0x30};
constexpr uint8_t kMarker = 0x55;  // a node the tree produces below a connected device

class InputConnectTest : public DeviceTest {
 protected:
  // An ISA bridge at Pci(dev,0) whose keyboard and mouse nodes have a child of their own, which
  // exists only once the node itself has been connected.
  EFI_HANDLE AddIsaBridge(uint8_t dev) {
    const Bytes bridge = Path({PciRoot(0), Pci(dev, 0)});
    EFI_HANDLE h = tree.AddController(bridge);
    tree.AddPciIo(h, 0x06, 0x01);
    for (uint32_t hid : {PNP0303, kPnp0F03}) {
      tree.AddChild(h, Acpi(hid));
      tree.AddChildOf(Append(bridge, Acpi(hid)), Vendor(1, kMarker));
    }
    tree.AddChild(h, Acpi(PNP0604));
    tree.AddChildOf(Append(bridge, Acpi(PNP0604)), Vendor(1, kMarker));
    return h;
  }
  bool NodeConnected(uint8_t dev, uint32_t hid) {
    return tree.Find(Append(Append(Path({PciRoot(0), Pci(dev, 0)}), Acpi(hid)), Vendor(1, kMarker))) != nullptr;
  }

  // A vendor-bus device: the bus protocol and a path that starts with a hardware vendor node of
  // `guid` carrying `dataBytes` bytes of data; connecting it produces a marker child.
  EFI_HANDLE AddVendorDevice(const uint8_t (&guid)[16], size_t dataBytes, uint8_t tag) {
    Bytes payload(guid, guid + 16);
    for (size_t i = 0; i < dataBytes; ++i) payload.push_back(tag);
    const Bytes path = Path({Node(1, 4, payload)});
    EFI_HANDLE h = tree.AddController(path);
    original_[h] = path;
    tree.AddChild(h, Vendor(1, kMarker));
    EXPECT_EQ(platform.BootServices()->InstallProtocolInterface(&h, &kVendorBusDevice, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
    return h;
  }
  const uint8_t* PathBytes(EFI_HANDLE h) {
    void* dp = nullptr;
    platform.BootServices()->HandleProtocol(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp);
    return static_cast<const uint8_t*>(dp);
  }
  // The child's path follows the device's path as it was when the device was made.
  bool Produced(EFI_HANDLE parent) { return tree.Find(Append(original_[parent], Vendor(1, kMarker))) != nullptr; }
  std::map<EFI_HANDLE, Bytes> original_;
};

TEST_F(InputConnectTest, EveryIsaBridgeGetsItsPs2NodesAndTheLastIsRecorded) {
  EFI_HANDLE first = AddIsaBridge(0x1F);
  // A PCI-to-ISA bridge without a device path is passed over.
  EFI_HANDLE pathless = tree.AddController(Path({PciRoot(3)}));
  tree.AddPciIo(pathless, 0x06, 0x01);
  ASSERT_EQ(platform.BootServices()->UninstallProtocolInterface(pathless, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                const_cast<uint8_t*>(PathBytes(pathless))),
            EFI_SUCCESS);
  EFI_HANDLE second = AddIsaBridge(0x1E);

  EXPECT_EQ(ConnectPs2Devices(), EFI_SUCCESS);
  for (uint8_t dev : {0x1F, 0x1E}) {
    EXPECT_TRUE(NodeConnected(dev, PNP0303)) << int(dev);
    EXPECT_TRUE(NodeConnected(dev, kPnp0F03)) << int(dev);
    // The bridge itself is connected without recursion: its floppy node is not.
    EXPECT_FALSE(NodeConnected(dev, PNP0604)) << int(dev);
  }
  (void)first;
  EXPECT_EQ(LastIsaBridge.Handle, second);
  ASSERT_NE(LastIsaBridge.Path, nullptr);
  const Bytes expected = Path({PciRoot(0), Pci(0x1E, 0)});
  const auto* recorded = reinterpret_cast<const uint8_t*>(LastIsaBridge.Path);
  EXPECT_EQ(Bytes(recorded, recorded + expected.size()), expected);
}

TEST_F(InputConnectTest, WithoutIsaBridgesNothingIsRecorded) {
  EFI_HANDLE usb = tree.AddController(Path({PciRoot(0), Pci(0x14, 0)}));
  tree.AddPciIo(usb, 0x0C, 0x03);
  EXPECT_EQ(ConnectPs2Devices(), EFI_SUCCESS);
  EXPECT_EQ(LastIsaBridge.Handle, nullptr);
  EXPECT_TRUE(tree.Starts().empty());
}

TEST_F(InputConnectTest, OnlyVendorBusDevicesOfTheBusGuidAreFlaggedAndConnected) {
  const uint8_t otherGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EFI_HANDLE flagged = AddVendorDevice(kVendorBusNode, 24, 0);
  EFI_HANDLE other = AddVendorDevice(otherGuid, 24, 0);
  // Too short to hold the request byte: connected, but nothing is written past its node.
  EFI_HANDLE shortNode = AddVendorDevice(kVendorBusNode, 20, 0);

  EXPECT_EQ(ConnectFlaggedVendorDevices(), EFI_SUCCESS);
  EXPECT_EQ(PathBytes(flagged)[40], 1);
  EXPECT_TRUE(Produced(flagged));
  EXPECT_EQ(PathBytes(other)[40], 0);
  EXPECT_FALSE(Produced(other));
  EXPECT_TRUE(Produced(shortNode));
  EXPECT_EQ(PathBytes(shortNode)[40], 0x7F) << "the end node after the vendor node is untouched";
}

TEST_F(InputConnectTest, EveryUsbHostControllerIsConnectedRecursivelyAndNothingElse) {
  struct Fn {
    uint8_t dev, base, sub;
    bool connected;
  };
  const Fn fns[] = {{0x14, 0x0C, 0x03, true}, {0x1A, 0x0C, 0x03, true}, {0x1F, 0x0C, 0x05, false}, {0x19, 0x02, 0x00, false}};
  std::vector<EFI_HANDLE> h;
  for (const Fn& f : fns) {
    const Bytes path = Path({PciRoot(0), Pci(f.dev, 0)});
    h.push_back(tree.AddController(path));
    tree.AddPciIo(h.back(), f.base, f.sub);
    tree.AddChild(h.back(), Node(3, 5, {1, 0}));  // a USB port
    tree.AddChildOf(Append(path, Node(3, 5, {1, 0})), Vendor(1, kMarker));
  }
  EXPECT_EQ(ConnectUsbHostControllers(), EFI_SUCCESS);
  for (size_t i = 0; i < h.size(); ++i) {
    const Bytes port = Append(Path({PciRoot(0), Pci(fns[i].dev, 0)}), Node(3, 5, {1, 0}));
    EXPECT_EQ(tree.Find(Append(port, Vendor(1, kMarker))) != nullptr, fns[i].connected) << int(fns[i].dev);
  }
}

}  // namespace
}  // namespace bm_test
