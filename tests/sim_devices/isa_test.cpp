/*
 * Drives an ISA bus driver and a floppy driver through the UEFI boot services, on top of a
 * simulated PCI tree. Start configures the bridge at 1F.0, installs the PCI, ISA and floppy
 * drivers in that order and connects root bridge 0, which gives the bridge its handle. A test then
 * connects the bridge itself, recursively or with a remaining path, and checks the child nodes,
 * their protocols and the status codes.
 */
#include "sim/devices/isa/floppy.h"
#include "sim/devices/isa/isa_bus.h"

#include "fixture.h"
#include "uefi/protocols/block_io.h"

namespace sim::devtest {
namespace {

class IsaTest : public DevicesTest {
 protected:
  pci::PciModel pci{platform, DesktopTopology()};
  isa::IsaBusDriver isa{platform};
  // Takes isa as a constructor argument, so it has to stay declared after isa.
  isa::FloppyDriver floppy{platform, isa};
  PathBytes bridge_path = pci::PciDevicePath(0, {{0x1F, 0}});

  void Start(isa::IsaConfig config) {
    isa.Configure(bridge_path, std::move(config));
    pci.Install();
    ASSERT_EQ(isa.Install(), EFI_SUCCESS);
    ASSERT_EQ(floppy.Install(), EFI_SUCCESS);
    // Not recursive: the bridge gets its handle but stays unconnected, so a test decides how its
    // children are made.
    ASSERT_EQ(bs->ConnectController(pci.RootBridge(0)->Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  }
  EFI_HANDLE Bridge() { return pci.HandleOf(0, {{0x1F, 0}}); }
  PathBytes Node(uint32_t hid) { return devices::AppendNode(bridge_path, devices::AcpiNode(hid, 0)); }
};

// What the boot manager does with a floppy controller after connecting everything: find the
// controller node on the last ISA bridge, and remove it again when no drive gave it a block device.
struct FloppyCase {
  const char* name;
  isa::FloppyKind kind;
  uint32_t hid;
  bool block_io;
};

class FloppyTest : public IsaTest, public ::testing::WithParamInterface<FloppyCase> {};

TEST_P(FloppyTest, ControllerCarriesBlockIoOnlyWithADrive) {
  const FloppyCase& c = GetParam();
  Start({.Floppy = c.kind, .FloppyHid = c.hid});
  // Recursion matters here: the bridge driver creates the child nodes, and the floppy driver is
  // then offered the controller node among them.
  ASSERT_EQ(bs->ConnectController(Bridge(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  // The test sets only the floppy fields, so the other two nodes come from the defaults of
  // IsaConfig.
  EXPECT_EQ(isa.DevicesOf(Bridge()).size(), 3u);

  PathBytes remaining;
  EFI_HANDLE fdc = Locate(Node(c.hid), EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining);
  ASSERT_NE(fdc, nullptr);
  // Four bytes are a lone end node. A match that stopped at the bridge would also leave the
  // 12-byte ACPI node, 16 bytes in total.
  ASSERT_EQ(remaining.size(), 4u);  // matched completely
  EXPECT_TRUE(Has(fdc, EFI_SIO_PROTOCOL_GUID));
  EXPECT_EQ(Has(fdc, EFI_BLOCK_IO_PROTOCOL_GUID), c.block_io);
  // Holds without a drive too: the driver is tried on the node once, even when no block device
  // results.
  EXPECT_EQ(floppy.StartAttempts(), 1u);

  if (c.block_io) {
    auto* bio = Proto<EFI_BLOCK_IO_PROTOCOL>(fdc);
    EXPECT_EQ(bio->Media->LastBlock, isa::kFloppySectors - 1);
    EXPECT_TRUE(bio->Media->RemovableMedia);
    // The two buffers start out different, so a read that delivers nothing fails the comparison.
    std::vector<uint8_t> sector(512, 0xEE), back(512);
    ASSERT_EQ(bio->WriteBlocks(bio, bio->Media->MediaId, 17, 512, sector.data()), EFI_SUCCESS);
    ASSERT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 17, 512, back.data()), EFI_SUCCESS);
    EXPECT_EQ(back, sector);
    EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, isa::kFloppySectors, 512, back.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, 100, back.data()), EFI_BAD_BUFFER_SIZE);
    return;
  }
  // No drive: disconnecting the bridge from that one child removes the controller node only.
  ASSERT_EQ(bs->DisconnectController(Bridge(), nullptr, fdc), EFI_SUCCESS);
  EXPECT_FALSE(platform.IsHandle(fdc));
  // Locating yields the deepest handle along the path. With the controller node gone that is the
  // bridge, while the keyboard path below still ends at a handle of its own.
  EXPECT_EQ(Locate(Node(c.hid), EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining), Bridge());
  EXPECT_NE(Locate(Node(PNP0303), EFI_DEVICE_PATH_PROTOCOL_GUID), Bridge());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FloppyTest,
                         ::testing::Values(FloppyCase{"NoDrive", isa::FloppyKind::ControllerOnly, PNP0604, false},
                                           FloppyCase{"Drive", isa::FloppyKind::WithDrive, PNP0604, true},
                                           FloppyCase{"NoDrive0700", isa::FloppyKind::ControllerOnly, isa::PNP0700, false},
                                           FloppyCase{"Drive0700", isa::FloppyKind::WithDrive, isa::PNP0700, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IsaTest, BridgeProducesTheConfiguredNodesAndHonoursTheRemainingPath) {
  Start({.Keyboard = true, .Mouse = true, .Floppy = isa::FloppyKind::None});
  // A remaining path is relative to the controller being connected, so it begins with the child's
  // node and leaves out the bridge path.
  PathBytes mouse = devices::AppendNode(loader::DevicePathBuilder().End(), devices::AcpiNode(PNP0F03, 0));
  ASSERT_EQ(bs->ConnectController(Bridge(), nullptr, loader::AsDevicePath(mouse), FALSE), EFI_SUCCESS);
  ASSERT_EQ(isa.DevicesOf(Bridge()).size(), 1u);
  EXPECT_EQ(isa.DevicesOf(Bridge())[0]->Hid(), PNP0F03);
  // A node the bridge does not have.
  PathBytes fdc = devices::AppendNode(loader::DevicePathBuilder().End(), devices::AcpiNode(PNP0604, 0));
  EXPECT_EQ(bs->ConnectController(Bridge(), nullptr, loader::AsDevicePath(fdc), FALSE), EFI_NOT_FOUND);
  ASSERT_EQ(bs->ConnectController(Bridge(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The mouse made earlier is kept and the keyboard is added, giving two nodes and no duplicate.
  EXPECT_EQ(isa.DevicesOf(Bridge()).size(), 2u);

  // The keyboard node's resources: ports 0x60 and 0x64, IRQ 1.
  EFI_HANDLE k = Locate(Node(PNP0303), EFI_SIO_PROTOCOL_GUID);
  ASSERT_NE(k, nullptr);
  auto* sio = Proto<EFI_SIO_PROTOCOL>(k);
  ACPI_RESOURCE_HEADER_PTR list{};
  ASSERT_EQ(sio->GetResources(sio, &list), EFI_SUCCESS);
  // 0x47 is the ACPI tag of an I/O port descriptor with seven bytes after the tag. The low byte of
  // its base is at offset 2; the next descriptor starts at 8, so its base is at 10.
  EXPECT_EQ(list.Byte[0], 0x47);
  EXPECT_EQ(list.Byte[2], 0x60);
  EXPECT_EQ(list.Byte[10], 0x64);
  bs->FreePool(list.Byte);
  // The bridge decodes the legacy I/O ranges now.
  auto* io = Proto<EFI_PCI_IO_PROTOCOL>(Bridge());
  UINT64 attrs = 0;
  io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &attrs);
  EXPECT_TRUE(attrs & EFI_PCI_IO_ATTRIBUTE_ISA_IO);
  // Other bridges are not ISA bridges.
  EXPECT_EQ(bs->ConnectController(pci.HandleOf(0, {{0x1C, 0}}), nullptr, nullptr, FALSE), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace sim::devtest
