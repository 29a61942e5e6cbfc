/*
 * Exercises a simulated PCI bus through the root bridge and PCI I/O protocols. A test builds the
 * desktop topology, optionally with per-function settings for BARs, configuration space size or
 * option ROM, and Install publishes the root bridges. PCI I/O handles appear only when a root
 * bridge is connected, so most tests call Build, then ConnectAll, then look up a function by root
 * and path. From there they check enumeration, configuration and BAR access, attributes and ROM
 * copying, along with the status codes for bad arguments.
 */
#include <algorithm>
#include <cstring>

#include "fixture.h"

namespace sim::devtest {
namespace {

using pci::BarConfig;
using pci::BarKind;

class PciTest : public DevicesTest {
 protected:
  // Null until Build runs, since the function settings differ from test to test and have to be
  // known at construction.
  std::unique_ptr<pci::PciModel> model;

  void Build(std::vector<pci::FunctionSetup> setup = {}) {
    model = std::make_unique<pci::PciModel>(platform, DesktopTopology(), setup);
    model->Install();
  }
  EFI_HANDLE Root(uint32_t uid) { return model->RootBridge(uid)->Handle(); }
  // Gives null when the function has no handle, for instance before its root bridge is connected.
  EFI_PCI_IO_PROTOCOL* Io(uint32_t uid, const pci::DevFnPath& path) {
    EFI_HANDLE h = model->HandleOf(uid, path);
    return h ? Proto<EFI_PCI_IO_PROTOCOL>(h) : nullptr;
  }
  // Connecting without recursion is enough, because the PCI driver itself walks through bridges to
  // the functions behind them.
  void ConnectAll() {
    for (auto& r : model->RootBridges()) ASSERT_EQ(bs->ConnectController(r->Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  }
};

TEST_F(PciTest, EnumeratesEveryFunctionBehindRootBridgesAndBridges) {
  Build();
  EXPECT_EQ(TextsWith(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID),
            (std::vector<std::string>{"PciRoot(0x0)", "PciRoot(0x1)"}));
  // Installing the model publishes root bridges only; function handles are the result of starting
  // the bus driver.
  EXPECT_TRUE(HandlesWith(EFI_PCI_IO_PROTOCOL_GUID).empty());
  ConnectAll();
  std::vector<std::string> got = TextsWith(EFI_PCI_IO_PROTOCOL_GUID);
  std::vector<std::string> want = {
      "PciRoot(0x0)/Pci(0x0,0x0)",  "PciRoot(0x0)/Pci(0x2,0x0)",  "PciRoot(0x0)/Pci(0x14,0x0)",
      "PciRoot(0x0)/Pci(0x19,0x0)", "PciRoot(0x0)/Pci(0x1C,0x0)", "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)",
      "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x1)", "PciRoot(0x0)/Pci(0x1F,0x0)", "PciRoot(0x0)/Pci(0x1F,0x3)",
      "PciRoot(0x1)/Pci(0x0,0x0)"};
  // Both lists are sorted, so the order in which handles were created plays no part in the
  // comparison.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // Bus numbers: the bridge's secondary bus, and the second root bridge's own range.
  UINTN seg, bus, dev, fn;
  // The protocol needs its own instance as first argument, hence the same lookup twice.
  ASSERT_EQ(Io(0, {{0x1C, 0}, {0x00, 1}})->GetLocation(Io(0, {{0x1C, 0}, {0x00, 1}}), &seg, &bus, &dev, &fn), EFI_SUCCESS);
  EXPECT_EQ(bus, 1u);
  EXPECT_EQ(dev, 0u);
  EXPECT_EQ(fn, 1u);
  EFI_PCI_IO_PROTOCOL* r1 = Io(1, {{0, 0}});
  ASSERT_EQ(r1->GetLocation(r1, &seg, &bus, &dev, &fn), EFI_SUCCESS);
  EXPECT_EQ(bus, 0x80u);
  EXPECT_EQ(r1->GetLocation(r1, nullptr, &bus, &dev, &fn), EFI_INVALID_PARAMETER);

  // A second connect adds nothing; disconnecting the root removes every function, bridged ones too.
  const size_t before = HandlesWith(EFI_PCI_IO_PROTOCOL_GUID).size();
  ConnectAll();
  EXPECT_EQ(HandlesWith(EFI_PCI_IO_PROTOCOL_GUID).size(), before);
  // Root bridge 1 was not disconnected, so its single function is what remains.
  EXPECT_EQ(bs->DisconnectController(Root(0), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(TextsWith(EFI_PCI_IO_PROTOCOL_GUID), (std::vector<std::string>{"PciRoot(0x1)/Pci(0x0,0x0)"}));
}

TEST_F(PciTest, FunctionsBehindABridgeAreItsChildrenToo) {
  Build();
  ConnectAll();
  EFI_HANDLE bridge = model->HandleOf(0, {{0x1C, 0}});
  UINTN count = 0;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
  ASSERT_EQ(bs->OpenProtocolInformation(bridge, &EFI_PCI_IO_PROTOCOL_GUID, &info, &count), EFI_SUCCESS);
  std::vector<EFI_HANDLE> children;
  // The list of opens can hold other kinds of use as well. An open by child controller records a
  // parent and child link, and its ControllerHandle is the child. The handles are copied out
  // before the pool buffer is freed.
  for (UINTN i = 0; i < count; ++i)
    if (info[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) children.push_back(info[i].ControllerHandle);
  bs->FreePool(info);
  EXPECT_EQ(children, (std::vector<EFI_HANDLE>{model->HandleOf(0, {{0x1C, 0}, {0, 0}}), model->HandleOf(0, {{0x1C, 0}, {0, 1}})}));
}

TEST_F(PciTest, RemainingDevicePathStartsOnlyWhatItNames) {
  Build();
  // The path is relative to the root bridge: first the bridge at 1C.0, then function 0.1 on the
  // bus behind it. The sibling 0.0 must not appear.
  PathBytes two = loader::DevicePathBuilder().Pci(0x1C, 0).Pci(0x00, 1).End();
  ASSERT_EQ(bs->ConnectController(Root(0), nullptr, loader::AsDevicePath(two), FALSE), EFI_SUCCESS);
  EXPECT_EQ(TextsWith(EFI_PCI_IO_PROTOCOL_GUID),
            (std::vector<std::string>{"PciRoot(0x0)/Pci(0x1C,0x0)", "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x1)"}));

  // An end node: the bus driver is started, nothing more is produced.
  PathBytes end = loader::DevicePathBuilder().End();
  EXPECT_EQ(bs->ConnectController(Root(0), nullptr, loader::AsDevicePath(end), FALSE), EFI_SUCCESS);
  // The steps of this test build on one another: handles made by an earlier connect stay, so the
  // count goes from 2 to 3 to 9.
  EXPECT_EQ(HandlesWith(EFI_PCI_IO_PROTOCOL_GUID).size(), 2u);

  // A function that does not exist: nothing changes.
  PathBytes none = loader::DevicePathBuilder().Pci(0x05, 0).End();
  EXPECT_EQ(bs->ConnectController(Root(0), nullptr, loader::AsDevicePath(none), FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(HandlesWith(EFI_PCI_IO_PROTOCOL_GUID).size(), 2u);

  // Not a PCI node: not this driver's business.
  PathBytes acpi = loader::DevicePathBuilder().Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, "\0\0\0\0", 4).End();
  EXPECT_EQ(bs->ConnectController(Root(0), nullptr, loader::AsDevicePath(acpi), FALSE), EFI_NOT_FOUND);

  // A bridge named last brings its whole bus; NULL brings the rest.
  PathBytes bridge = loader::DevicePathBuilder().Pci(0x1C, 0).End();
  EXPECT_EQ(bs->ConnectController(Root(0), nullptr, loader::AsDevicePath(bridge), FALSE), EFI_SUCCESS);
  // The bridge and function 0.1 were there already; function 0.0 is the new one.
  EXPECT_EQ(HandlesWith(EFI_PCI_IO_PROTOCOL_GUID).size(), 3u);
  EXPECT_EQ(bs->ConnectController(Root(0), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(EFI_PCI_IO_PROTOCOL_GUID).size(), 9u);

  // A first start with a path naming nothing leaves the root bridge unclaimed.
  EXPECT_EQ(bs->ConnectController(Root(1), nullptr, loader::AsDevicePath(none), FALSE), EFI_NOT_FOUND);
  // Disconnecting a controller that no driver manages succeeds and changes nothing.
  EXPECT_EQ(bs->DisconnectController(Root(1), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(EFI_PCI_IO_PROTOCOL_GUID).size(), 9u);
}

// Known fill bytes around every register show which bytes an access touched.
TEST_F(PciTest, ConfigurationSpaceRoundTripsTouchOnlyTheirBytes) {
  pci::FunctionSetup nic{.RootUid = 0, .Path = {{0x19, 0}}};
  // This size gives the mask checked in the sizing step further down.
  nic.Bars[0] = {.Kind = BarKind::Mem32, .Size = 0x2000};
  nic.Bars[2] = {.Kind = BarKind::Io, .Size = 0x20};
  Build({nic});
  ConnectAll();
  EFI_PCI_IO_PROTOCOL* io = Io(0, {{0x19, 0}});
  ASSERT_NE(io, nullptr);

  // Uses EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that
  // returns a value.
  auto read8 = [&](UINT32 off) {
    UINT8 v = 0;
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint8, off, 1, &v), EFI_SUCCESS);
    return v;
  };
  // Identity as the machine describes it.
  UINT32 id = 0, cls = 0;
  io->Pci.Read(io, EfiPciIoWidthUint32, 0, 1, &id);
  io->Pci.Read(io, EfiPciIoWidthUint32, 8, 1, &cls);
  // The vendor ID is the low half, 0xFACE, and the device ID the high half, 0x1000.
  EXPECT_EQ(id, 0x1000FACEu);
  // The dword at offset 8 keeps the revision in its low byte; the shift leaves the three class
  // code bytes.
  EXPECT_EQ(cls >> 8, 0x020000u);
  EXPECT_EQ(read8(0x0E), 0x00);  // single-function device, type 0 header

  struct Case {
    UINT32 offset;
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    UINT32 write;
    UINT32 expect;  // read back in the same width
  };
  // In the command row, writing 0xFFFF leaves 0x0547, which is bits 0, 1, 2, 6, 8 and 10: I/O,
  // memory, bus master, parity error response, SERR and interrupt disable. The read-only rows
  // write a value that differs from the expected one, so an accepted write would show.
  const Case cases[] = {
      {0x41, EfiPciIoWidthUint8, 0x5A, 0x5A},          // device-specific: storage
      {0x44, EfiPciIoWidthUint16, 0xBEEF, 0xBEEF},
      {0x48, EfiPciIoWidthUint32, 0x12345678, 0x12345678},
      {0x00, EfiPciIoWidthUint16, 0x1234, 0xFACE},     // vendor ID is read-only
      {0x04, EfiPciIoWidthUint16, 0xFFFF, 0x0547},     // command: only its implemented bits
      {0x3C, EfiPciIoWidthUint8, 0x0B, 0x0B},          // interrupt line
      {0x3D, EfiPciIoWidthUint8, 0x07, 0x01},          // interrupt pin is read-only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // The width constants for 8, 16 and 32 bits are 0, 1 and 2, so the shift gives 1, 2 and 4
    // bytes.
    const UINT32 bytes = 1u << c.width;
    // Fill the bytes around the register (where they are writable) with 0xA5.
    UINT8 before[8], after[8];
    for (int i = 0; i < 4; ++i) {
      UINT8 fill = 0xA5;
      // Offsets below 0x40 belong to the standard header and are not filled. For offset 0x41 the
      // four bytes before it are 0x3D to 0x40, of which only 0x40 is written. The test for at
      // least 4 keeps the unsigned subtraction from wrapping at offset 0.
      if (c.offset >= 4 && c.offset - 4 + i >= 0x40) io->Pci.Write(io, EfiPciIoWidthUint8, c.offset - 4 + i, 1, &fill);
      if (c.offset + bytes + i >= 0x40) io->Pci.Write(io, EfiPciIoWidthUint8, c.offset + bytes + i, 1, &fill);
    }
    // The neighbours are read back rather than assumed to be 0xA5, since header bytes keep their
    // own values.
    for (int i = 0; i < 4; ++i) {
      before[i] = c.offset >= 4 ? read8(c.offset - 4 + i) : 0;
      after[i] = read8(c.offset + bytes + i);
    }
    UINT32 v = c.write;
    ASSERT_EQ(io->Pci.Write(io, c.width, c.offset, 1, &v), EFI_SUCCESS);
    v = 0;
    ASSERT_EQ(io->Pci.Read(io, c.width, c.offset, 1, &v), EFI_SUCCESS);
    // A full dword has its own branch because shifting a 32-bit value by 32 is undefined. For two
    // bytes the mask is 0xFFFF.
    EXPECT_EQ(v & (bytes == 4 ? 0xFFFFFFFFu : ((1u << (8 * bytes)) - 1)), c.expect);
    for (int i = 0; i < 4; ++i) {
      if (c.offset >= 4) EXPECT_EQ(read8(c.offset - 4 + i), before[i]);
      // The byte exempted here is offset 6, the low status byte, which directly follows the
      // command register.
      if (c.offset + bytes + i != PCI_COMMAND_OFFSET + 2) EXPECT_EQ(read8(c.offset + bytes + i), after[i]);
    }
  }

  // BAR sizing: all-ones reads back the size mask with the type bits.
  UINT32 bar0 = 0, bar2 = 0, ones = 0xFFFFFFFF, sized = 0;
  io->Pci.Read(io, EfiPciIoWidthUint32, 0x10, 1, &bar0);
  io->Pci.Read(io, EfiPciIoWidthUint32, 0x18, 1, &bar2);
  // An 8 KiB BAR is aligned to its size, so the low 13 bits, type bits included, read as zero.
  EXPECT_EQ(bar0 & 0x1FFF, 0u);
  EXPECT_NE(bar0, 0u);
  // Bit 0 marks an I/O BAR and bit 1 is reserved as zero.
  EXPECT_EQ(bar2 & 0x3, 1u);
  io->Pci.Write(io, EfiPciIoWidthUint32, 0x10, 1, &ones);
  io->Pci.Read(io, EfiPciIoWidthUint32, 0x10, 1, &sized);
  // The mask is the complement of size minus one: 0x2000 - 1 is 0x1FFF, which gives 0xFFFFE000.
  EXPECT_EQ(sized, 0xFFFFE000u);
  // Puts the assigned address back, since sizing has overwritten it.
  io->Pci.Write(io, EfiPciIoWidthUint32, 0x10, 1, &bar0);

  // FIFO reads the same register repeatedly, fill writes one value across.
  UINT8 fill = 0x77;
  // Four one-byte writes go to 0x60 through 0x63, all from the single byte in the buffer.
  ASSERT_EQ(io->Pci.Write(io, EfiPciIoWidthFillUint8, 0x60, 4, &fill), EFI_SUCCESS);
  UINT32 four = 0;
  io->Pci.Read(io, EfiPciIoWidthUint32, 0x60, 1, &four);
  EXPECT_EQ(four, 0x77777777u);
  UINT8 fifo[3] = {};
  // Offset 0x0B is the base class byte. A normal read of three would go on to 0x0C and 0x0D; the
  // FIFO width stays on 0x0B and returns 0x02 again.
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthFifoUint8, 0x0B, 3, fifo), EFI_SUCCESS);
  EXPECT_EQ(fifo[0], 0x02);
  EXPECT_EQ(fifo[2], 0x02);

  // Out of range, misaligned, bad width, no buffer.
  UINT32 x = 0;
  // Two dwords from 0xFC end at 0x104, past the 0x100 limit. The buffer holds a single dword, so
  // the request has to be refused before anything is copied.
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0xFC, 2, &x), EFI_UNSUPPORTED);
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0x100, 1, &x), EFI_UNSUPPORTED);  // 256-byte space
  // 0x42 lies inside the space but is not a multiple of four.
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0x42, 1, &x), EFI_UNSUPPORTED);
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthMaximum, 0x40, 1, &x), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0x40, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PciTest, ExpressFunctionsHaveTheExtendedSpace) {
  // With 4096 bytes of configuration space the last dword is at 0xFFC, and 0x1000 is the first
  // offset outside.
  Build({{.RootUid = 0, .Path = {{0x1C, 0}, {0, 0}}, .ConfigSpaceSize = 4096}});
  ConnectAll();
  EFI_PCI_IO_PROTOCOL* io = Io(0, {{0x1C, 0}, {0, 0}});
  UINT32 v = 0xCAFEF00D, back = 0;
  ASSERT_EQ(io->Pci.Write(io, EfiPciIoWidthUint32, 0xFFC, 1, &v), EFI_SUCCESS);
  ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0xFFC, 1, &back), EFI_SUCCESS);
  EXPECT_EQ(back, v);
  EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0x1000, 1, &back), EFI_UNSUPPORTED);
}

TEST_F(PciTest, RootBridgeConfigAccessReadsAllOnesWhereNothingAnswers) {
  Build();
  auto* rb = Proto<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL>(Root(0));
  UINT32 v = 0;
  // Goes through the root bridge by bus, device, function and register, so it needs no function
  // handle and no ConnectAll. An absent device is not an error at this level; callers tell it by
  // the all-ones value.
  ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, EFI_PCI_ADDRESS(0, 0x05, 0, 0), 1, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  ASSERT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, EFI_PCI_ADDRESS(0, 0x1F, 3, 8), 1, &v), EFI_SUCCESS);
  EXPECT_EQ(v >> 8, 0x040300u);
  UINT8 h = 0;
  rb->Pci.Read(rb, EfiPciWidthUint8, EFI_PCI_ADDRESS(0, 0x1F, 0, 0x0E), 1, &h);
  EXPECT_EQ(h, 0x80);  // function 0 of a multi-function device
  // A bus outside this root bridge's range.
  EXPECT_EQ(rb->Pci.Read(rb, EfiPciWidthUint32, EFI_PCI_ADDRESS(0x80, 0, 0, 0), 1, &v), EFI_INVALID_PARAMETER);
  UINT64 supports = 0;
  // At least one of the two outputs must be given; with both null there is nothing to return.
  EXPECT_EQ(rb->GetAttributes(rb, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rb->GetAttributes(rb, &supports, nullptr), EFI_SUCCESS);
}

TEST_F(PciTest, AttributesFollowTheCommandRegisterAndThePlatform) {
  Build();
  ConnectAll();
  struct Case {
    pci::DevFnPath path;
    bool embedded_rom;
  };
  // The onboard function reports an embedded ROM and the one behind the bridge does not. The
  // remaining steps run the same way for both.
  for (const Case& c : {Case{{{0x19, 0}}, true}, Case{{{0x1C, 0}, {0, 0}}, false}}) {
    EFI_PCI_IO_PROTOCOL* io = Io(0, c.path);
    UINT64 supported = 0, current = 0;
    ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationSupported, 0, &supported), EFI_SUCCESS);
    ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &current), EFI_SUCCESS);
    EXPECT_EQ((supported & EFI_PCI_DEVICE_ENABLE), EFI_PCI_DEVICE_ENABLE);
    EXPECT_EQ((current & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0, c.embedded_rom);
    // Enumeration leaves I/O decoding, memory decoding and bus mastering off until a driver asks
    // for them.
    EXPECT_EQ(current & EFI_PCI_DEVICE_ENABLE, 0u);

    ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr), EFI_SUCCESS);
    UINT16 cmd = 0;
    io->Pci.Read(io, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &cmd);
    // The whole register is compared, so enabling these two attributes must set their two command
    // bits and no others: 0x2 | 0x4 is 0x6.
    EXPECT_EQ(cmd, EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER);
    // Disable clears just the named bits, so memory decoding has to survive it.
    ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr), EFI_SUCCESS);
    io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &current);
    EXPECT_EQ(current & EFI_PCI_DEVICE_ENABLE, EFI_PCI_IO_ATTRIBUTE_MEMORY);
    // Set replaces the decode bits; the embedded-ROM property stays.
    ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationSet, EFI_PCI_IO_ATTRIBUTE_IO, nullptr), EFI_SUCCESS);
    io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &current);
    EXPECT_EQ(current & EFI_PCI_DEVICE_ENABLE, EFI_PCI_IO_ATTRIBUTE_IO);
    EXPECT_EQ((current & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0, c.embedded_rom);

    // What the function does not support is refused and changes nothing.
    EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_VGA_IO, nullptr), EFI_UNSUPPORTED);
    UINT64 again = 0;
    io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &again);
    // Compares the complete attribute value, so a partly applied request would be noticed.
    EXPECT_EQ(again, current);
    EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationMaximum, 0, &again), EFI_INVALID_PARAMETER);
  }
}

TEST_F(PciTest, BarAccessReachesTheRegistersOnlyWhileDecoding) {
  // Collects offset and value of each write that reaches the registers. The Write callback
  // captures it by reference, so it is declared before the model's setup.
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  pci::FunctionSetup nic{.RootUid = 0, .Path = {{0x1C, 0}, {0, 0}}};
  // The read callback puts the offset into its result, so the value read shows which register was
  // reached. Being 64 bits wide, the BAR takes up slots 0 and 1.
  nic.Bars[0] = {.Kind = BarKind::Mem64, .Size = 0x4000,
                 .Registers = {.Read = [](uint64_t off, uint8_t) -> uint64_t { return 0xAB000000u | off; },
                               .Write = [&](uint64_t off, uint8_t, uint64_t v) { writes.push_back({off, v}); }}};
  nic.Bars[2] = {.Kind = BarKind::Io, .Size = 0x20};
  Build({nic});
  ConnectAll();
  EFI_PCI_IO_PROTOCOL* io = Io(0, {{0x1C, 0}, {0, 0}});
  UINT32 v = 0;
  // Memory decoding is off after reset: the cycle goes nowhere and reads all-ones.
  ASSERT_EQ(io->Mem.Read(io, EfiPciIoWidthUint32, 0, 0x10, 1, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, EFI_PCI_DEVICE_ENABLE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(io->Mem.Read(io, EfiPciIoWidthUint32, 0, 0x10, 1, &v), EFI_SUCCESS);
  // 0xAB000000 | 0x10, which proves that the BAR-relative offset arrived at the callback.
  EXPECT_EQ(v, 0xAB000010u);
  UINT32 w = 0x55;
  // 0x3FFC is the last dword of the 0x4000-byte BAR.
  ASSERT_EQ(io->Mem.Write(io, EfiPciIoWidthUint32, 0, 0x3FFC, 1, &w), EFI_SUCCESS);
  EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint64_t>>{{0x3FFC, 0x55}}));
  // FIFO writes hit one register.
  UINT32 three[3] = {1, 2, 3};
  ASSERT_EQ(io->Mem.Write(io, EfiPciIoWidthFifoUint32, 0, 0x20, 3, three), EFI_SUCCESS);
  // Three writes follow the earlier one, making four. A normal write of three dwords would have
  // ended at offset 0x28.
  EXPECT_EQ(writes.back(), (std::pair<uint64_t, uint64_t>{0x20, 3}));
  EXPECT_EQ(writes.size(), 4u);

  // The I/O BAR is plain storage here.
  UINT16 port = 0x1234, back = 0;
  // A 16-bit access at 0x1E ends exactly at the BAR's size of 0x20.
  ASSERT_EQ(io->Io.Write(io, EfiPciIoWidthUint16, 2, 0x1E, 1, &port), EFI_SUCCESS);
  ASSERT_EQ(io->Io.Read(io, EfiPciIoWidthUint16, 2, 0x1E, 1, &back), EFI_SUCCESS);
  EXPECT_EQ(back, 0x1234);

  // The io flag selects the accessor, Io or Mem, so a BAR can also be addressed through the wrong
  // one.
  struct Bad {
    bool io;
    UINT8 bar;
    UINT64 offset;
    UINTN count;
    EFI_STATUS status;
  };
  // Two dwords from 0x3FFC end at 0x4004, four bytes too far. A header has BARs 0 to 5, so index 6
  // names none.
  const Bad bad[] = {
      {false, 0, 0x4000, 1, EFI_UNSUPPORTED},  // past the BAR
      {false, 0, 0x3FFC, 2, EFI_UNSUPPORTED},  // runs past the BAR
      {false, 0, 0x2, 1, EFI_UNSUPPORTED},     // misaligned
      {false, 1, 0, 1, EFI_UNSUPPORTED},       // upper half of the 64-bit BAR
      {false, 2, 0, 1, EFI_UNSUPPORTED},       // an I/O BAR through Mem
      {true, 0, 0, 1, EFI_UNSUPPORTED},        // a memory BAR through Io
      {false, 6, 0, 1, EFI_UNSUPPORTED},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(testing::Message() << int(b.bar) << " " << b.offset);
    // Large enough for the highest count in the table.
    UINT32 buf[2] = {};
    EFI_STATUS st = b.io ? io->Io.Read(io, EfiPciIoWidthUint32, b.bar, b.offset, b.count, buf)
                         : io->Mem.Read(io, EfiPciIoWidthUint32, b.bar, b.offset, b.count, buf);
    EXPECT_EQ(st, b.status);
  }
  EXPECT_EQ(io->Mem.Read(io, EfiPciIoWidthUint32, 0, 0, 1, nullptr), EFI_INVALID_PARAMETER);

  // GetBarAttributes describes the BAR the bus driver found.
  VOID* res = nullptr;
  ASSERT_EQ(io->GetBarAttributes(io, 0, nullptr, &res), EFI_SUCCESS);
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d;
  // The descriptor is copied out so that the pool buffer can be freed before the checks.
  std::memcpy(&d, res, sizeof d);
  bs->FreePool(res);
  // EXPECT_EQ takes its arguments by reference, which does not suit fields of a packed structure,
  // so they go through locals.
  const UINT8 type = d.ResType;
  const UINT64 len = d.AddrLen, granularity = d.AddrSpaceGranularity, min = d.AddrRangeMin;
  EXPECT_EQ(type, ACPI_ADDRESS_SPACE_TYPE_MEM);
  EXPECT_EQ(len, 0x4000u);
  // Granularity gives the address width, 64 for this Mem64 BAR.
  EXPECT_EQ(granularity, 64u);
  EXPECT_EQ(min, model->Find(0, {{0x1C, 0}, {0, 0}})->BarAddress(0));
  EXPECT_EQ(io->GetBarAttributes(io, 3, nullptr, &res), EFI_UNSUPPORTED);
  EXPECT_EQ(io->GetBarAttributes(io, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Builds one option ROM image of units * 512 bytes: the 55 AA signature, the pointer to the PCIR
// structure at 0x18 and, inside that structure, the length, code type and last-image indicator.
// The length is stored in one byte, so units must lie between 1 and 255.
std::vector<uint8_t> RomImage(size_t units, bool last, uint8_t code_type) {
  std::vector<uint8_t> img(units * 512, 0);
  img[0] = 0x55;
  img[1] = 0xAA;
  img[0x18] = 0x40;  // PCIR at 0x40
  std::memcpy(&img[0x40], "PCIR", 4);
  img[0x40 + 0x10] = static_cast<uint8_t>(units);
  img[0x40 + 0x14] = code_type;
  img[0x40 + 0x15] = last ? PCI_INDICATOR_LAST : 0;
  return img;
}

TEST_F(PciTest, OptionRomIsCopiedUpToTheLastImage) {
  std::vector<uint8_t> rom = RomImage(2, false, PCI_CODE_TYPE_PCAT_IMAGE);
  std::vector<uint8_t> efi = RomImage(3, true, PCI_CODE_TYPE_EFI_IMAGE);
  efi[0x100] = 0xEF;
  rom.insert(rom.end(), efi.begin(), efi.end());
  // Two units plus three units are 2560 bytes. The ROM handed to the model is 700 bytes longer, so
  // RomSize shows whether copying stopped at the image marked last.
  const size_t wanted = rom.size();
  rom.resize(rom.size() + 700, 0x99);  // trailing bytes after the last image
  Build({{.RootUid = 0, .Path = {{0x1C, 0}, {0, 1}}, .OptionRom = rom}});
  ConnectAll();
  EFI_PCI_IO_PROTOCOL* io = Io(0, {{0x1C, 0}, {0, 1}});
  ASSERT_EQ(io->RomSize, wanted);
  ASSERT_NE(io->RomImage, nullptr);
  EXPECT_EQ(0, std::memcmp(io->RomImage, rom.data(), wanted));
  // The ROM BAR is left disabled and functions without a ROM have none.
  UINT32 rombar = 0;
  io->Pci.Read(io, EfiPciIoWidthUint32, PCI_EXPANSION_ROM_BASE, 1, &rombar);
  // Bit 0 of the expansion ROM register enables its decoding.
  EXPECT_EQ(rombar & 1, 0u);
  EFI_PCI_IO_PROTOCOL* other = Io(0, {{0x19, 0}});
  EXPECT_EQ(other->RomSize, 0u);
  EXPECT_EQ(other->RomImage, nullptr);
}

TEST(PciModelTest, RefusesDescriptionsThatDoNotHoldTogether) {
  // This test has no fixture, so it brings its own platform.
  Platform platform;
  auto topo = DesktopTopology();
  topo[0].Functions.push_back(Fn(0x02, 0, 0x030000));  // second 02.0
  EXPECT_THROW(pci::PciModel(platform, topo), std::invalid_argument);
  // The topology has no function at 07.0 for this setup to apply to.
  EXPECT_THROW(pci::PciModel(platform, DesktopTopology(), {{.RootUid = 0, .Path = {{0x07, 0}}}}), std::invalid_argument);
  // 0x1001 is not a power of two, so no BAR size mask could express it.
  EXPECT_THROW(pci::PciModel(platform, DesktopTopology(), {{.RootUid = 0, .Path = {{0x19, 0}}, .Bars = {{{.Kind = BarKind::Mem32, .Size = 0x1001}}}}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace sim::devtest
