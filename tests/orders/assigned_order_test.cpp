// Step ApplyAssignedBootOrder: the class of each option, the priorities the request gives, the
// "BootOrder" that WriteBootOptions then writes, and the requests that are not applied.
#include "tests/orders/orders_fixture.h"

namespace {

using namespace orders_test;

class AssignedOrderTest : public OrdersTest {
 protected:
  // The default attributes, 7, are non-volatile, boot service and runtime access together.
  void Request(const Bytes& data, uint32_t attributes = 7) {
    PutVariable(u"RuvoAssignedBootOrder", ASSIGNED_BOOT_ORDER_GUID, data, attributes);
  }
  const sim::Variable* Pending() { return Variable(u"RuvoAssignedBootOrder", ASSIGNED_BOOT_ORDER_GUID); }
  // Values come in list order, not sorted by priority, so each expected vector lines up with the
  // order of the Add calls.
  std::vector<uint32_t> Priorities() {
    std::vector<uint32_t> out;
    for (const BootOption* o : Options()) out.push_back(o->SortPriority);
    return out;
  }
};

TEST_F(AssignedOrderTest, EachOptionHasTheClassOfItsDevice) {
  const int kNone = -1;
  BBS_TABLE entry{};
  entry.DeviceType = BBS_HARDDISK;
  // The node is a bare 4-byte header, and the device type would start right after it.
  Bytes shortBbs = Path({Node(5, 1)});  // too short to hold the device type
  Bytes runaway = Path({PciRoot(0), Usb(3), HardDrive(1, {1})});
  // Offset 12 + 6 + 2 is the low byte of the node's length. The walk stops there but keeps the
  // class the USB node already gave, 10.
  runaway[12 + 6 + 2] = 0xF0;  // the hard-drive node, after the root and USB nodes, runs past the list
  // Two instances in the first device path: the second one's node decides.
  Bytes instances = Path({PciRoot(0)});
  // Cuts off the 4-byte end node so that an end-instance node and a second instance can follow.
  instances.resize(instances.size() - 4);
  Append(instances, EndInstance());
  Append(instances, Path({Pci(0x17, 0), HardDrive(1, {1})}));
  // The expected numbers are the class codes a request carries in its 4-bit positions: 0 to 3 for
  // legacy devices, 8 to 11 for UEFI ones.
  struct Case {
    const char* what;
    Bytes paths;
    int expected;
  } cases[] = {
      {"legacy hard disk", Path({Bbs(2)}), 0},
      {"legacy CD-ROM", Path({Bbs(3)}), 1},
      {"legacy floppy", Path({Bbs(1)}), 2},
      {"legacy PCMCIA", Path({Bbs(4)}), 2},
      {"legacy USB", Path({Bbs(5)}), 2},
      {"legacy embedded network", Path({Bbs(6)}), 3},
      {"legacy BEV device", Path({Bbs(0x80)}), 3},
      {"legacy of another BBS type", Path({Bbs(0x20)}), kNone},
      {"legacy with a BBS node too short for its type", shortBbs, kNone},
      {"UEFI hard drive", SataDisk(), 8},
      {"UEFI partition short form", ShortHardDrive(2), 8},
      {"UEFI CD-ROM", CdDrive(), 9},
      {"a hard drive behind USB stays USB", UsbStick(), 10},
      {"a CD-ROM behind USB stays USB", Path({PciRoot(0), Usb(1), CdRom()}), 10},
      {"UEFI network by MAC", Network(), 11},
      {"UEFI network by IPv4", Path({PciRoot(0), Mac(1), Ipv4()}), 11},
      {"UEFI network by IPv6", Path({PciRoot(0), Ipv6()}), 11},
      {"a later decisive node overrides: hard drive after MAC", Path({Mac(1), HardDrive(1, {1})}), 8},
      {"a later decisive node overrides: MAC after USB", Path({Usb(1), Mac(1)}), 11},
      {"an end-instance node is passed over", instances, 8},
      {"the built-in shell", Path({ShellNode()}), kNone},
      {"a file path alone", Path({FileNode(u"\\a.efi")}), kNone},
      {"a node running past the list ends the walk", runaway, 10},
      {"only the first device path counts", Cat(Path({FileNode(u"\\a.efi")}), SataDisk()), kNone},
  };
  for (const Case& c : cases) {
    BootOption* o = Add(c.paths);
    AssignedClass found;
    const bool has = AssignedClassOf(o, &found);
    // When there is no class, found is not read, as nothing has initialised it here.
    if (c.expected == kNone) {
      EXPECT_FALSE(has) << c.what;
    } else {
      ASSERT_TRUE(has) << c.what;
      EXPECT_EQ(static_cast<int>(found), c.expected) << c.what;
    }
  }
  // A legacy option without paths has no class, whatever its legacy entry says.
  BootOption* noPaths = Add({});
  // The entry says hard disk, which would be class 0 if it were consulted; the class comes from
  // the path list alone.
  noPaths->LegacyEntry = &entry;
  AssignedClass found;
  EXPECT_FALSE(AssignedClassOf(noPaths, &found));
}

TEST_F(AssignedOrderTest, UsbThenHardDiskThenEveryOtherOptionInListOrder) {
  Add(Network(), 1);
  Add(SataDisk(), 2);
  Add(UsbStick(3), 3);
  Add(CdDrive(), 4);
  Add(ShortHardDrive(5), 5);
  Add(UsbStick(4), 6);
  Add(Path({ShellNode()}), 7);
  // Positions are read from the lowest 4 bits up: 0xA puts UEFI USB at position 0, 8 puts UEFI
  // hard drives at position 1, and the F positions match no option here.
  Request(Le32(0xFFFFFF8A));
  Run(ApplyAssignedBootOrder);
  // A ranked option gets its position in the high half and a running count in the low half. The
  // count is shared by all ranked classes: disk 2 takes 0, stick 3 takes 1, disk 5 takes 2, stick
  // 6 takes 3. Options whose class is not named count separately from 0xFF000000, which puts them
  // last.
  EXPECT_EQ(Priorities(), (std::vector<uint32_t>{0xFF000000, 0x00010000, 0x00000001, 0xFF000001, 0x00010002,
                                                 0x00000003, 0xFF000002}));
  EXPECT_EQ(Pending(), nullptr);
  Run(WriteBootOptions);
  // Ascending priority gives the written order: 0x00000001 and 0x00000003 are the sticks 3 and 6,
  // then come the disks 2 and 5, then the rest as listed.
  EXPECT_EQ(OrderOf(u"BootOrder", EFI_GLOBAL_VARIABLE), (std::vector<uint16_t>{3, 6, 2, 5, 1, 4, 7}));
}

TEST_F(AssignedOrderTest, AClassTakesTheFirstPositionThatNamesItAndLegacyClassesRankToo) {
  Add(Path({Bbs(BBS_CDROM)}), 1);
  Add(Path({Bbs(BBS_HARDDISK)}), 2);
  Add(UsbStick(), 3);
  Add(Path({Bbs(BBS_USB)}), 4);
  // Positions: 0 legacy hard disk, 1 UEFI USB, 2 legacy CD-ROM, 3 UEFI USB again, 4-7 unused.
  Request(Le32(0xCCCCA1A0));
  Run(ApplyAssignedBootOrder);
  // UEFI USB keeps position 1 although position 3 names it again. The legacy USB option has class
  // 2, which no position names, so it falls to the 0xFF000000 range.
  EXPECT_EQ(Priorities(), (std::vector<uint32_t>{0x00020000, 0x00000001, 0x00010002, 0xFF000000}));
}

TEST_F(AssignedOrderTest, TheRequestIsDeletedWithTheAttributesItWasStoredWith) {
  Add(UsbStick(), 1);
  // These attributes lack runtime access, unlike the default 7, so the deletion is tried on a
  // request stored differently from the others.
  Request(Le32(0xFFFFFFFA), EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  Run(ApplyAssignedBootOrder);
  EXPECT_EQ(Pending(), nullptr);
  EXPECT_EQ(Options()[0]->SortPriority, 0u);
}

TEST_F(AssignedOrderTest, ARequestLargerThanFourBytesIsNotAppliedAndStays) {
  // The first four bytes alone would be a valid request, USB then hard disk, so only the size
  // keeps it from being applied. The preset priorities would show a change.
  const Bytes data{0x8A, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  Add(UsbStick(), 1)->SortPriority = 0x100;
  Add(SataDisk(), 2)->SortPriority = 0x200;
  Request(data);
  Run(ApplyAssignedBootOrder);
  EXPECT_EQ(Priorities(), (std::vector<uint32_t>{0x100, 0x200}));
  ASSERT_NE(Pending(), nullptr);
  EXPECT_EQ(Pending()->data, data);
}

// A shorter request reads as a u32 whose missing high bytes are 0: it is applied and deleted.
TEST_F(AssignedOrderTest, AShorterRequestIsAppliedWithItsMissingBytesZeroAndDeleted) {
  for (const Bytes& data : {Bytes{0x8A, 0xFF}, Bytes{0x8A}}) {
    // Records left from the previous round would appear in Priorities and use up counts.
    DropAllBootOptions();
    Add(SataDisk(), 2)->SortPriority = 0x200;
    Add(UsbStick(), 1)->SortPriority = 0x100;
    Request(data);
    Run(ApplyAssignedBootOrder);
    // The two bytes read as 0x0000FF8A and the single one as 0x0000008A. The zero positions name
    // the legacy hard disk, which no option here is, so both give the same result. The disk takes
    // count 0 because it is listed first, though it ranks second.
    EXPECT_EQ(Priorities(), (std::vector<uint32_t>{0x00010000, 0x00000001})) << data.size() << " bytes";
    EXPECT_EQ(Pending(), nullptr) << data.size() << " bytes";
  }
}

TEST_F(AssignedOrderTest, WithoutARequestNothingChanges) {
  Add(UsbStick(), 1)->SortPriority = 0x100;
  const uint64_t writes = platform.Variables().Writes().total;
  Run(ApplyAssignedBootOrder);
  EXPECT_EQ(Priorities(), std::vector<uint32_t>{0x100});
  // The unchanged write total shows that the step does not even attempt a deletion that reaches
  // the store.
  EXPECT_EQ(platform.Variables().Writes().total, writes);
}

}  // namespace
