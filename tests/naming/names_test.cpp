// Boot option names: the words of device paths, the description builders in their order, the
// prefix and partition suffix, the built-in texts without the string package, and the length
// limit.
#include <gtest/gtest.h>

#include "tests/naming/naming_fixture.h"

namespace naming_test {
namespace {

std::u16string Words(const Bytes& path, UINTN capacity = kBootNameChars) {
  std::vector<CHAR16> buffer(capacity + 1, u'#');
  const UINTN n = PathWords(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), buffer.data(), capacity);
  std::u16string text(buffer.data(), n);
  EXPECT_EQ(buffer[n], 0);
  return text;
}

class PathWordsTest : public NamingTest {};

TEST_F(PathWordsTest, EachNodeKindGivesItsWord) {
  const Bytes sig(16, 0xAB);
  struct Case {
    const char* what;
    Bytes path;
    std::u16string words;
  } cases[] = {
      {"SATA disk partition", Path({PciRoot(0), Pci(0x17, 0), Sata(0), HardDrive(1, sig)}), u"Hard Drive"},
      {"USB stick partition", Path({PciRoot(0), Pci(0x14, 0), Usb(3), HardDrive(1, sig)}), u"USB Hard Drive"},
      {"ATAPI optical drive", Path({PciRoot(0), Pci(0x1F, 2), Atapi(), CdRom()}), u"ATAPI CD/DVD Drive"},
      {"SCSI disk", Path({PciRoot(0), Pci(3, 0), Scsi()}), u"SCSI"},
      {"network card", Path({PciRoot(0), Pci(0x19, 0), Mac(1), Ipv4()}), u"Network Card"},
      {"built-in shell", Path({ShellNode()}), u"Built-in EFI Shell"},
      {"BBS floppy", Path({Bbs(1)}), u"Removable Drive"},
      {"BBS hard disk", Path({Bbs(2)}), u"Hard Drive"},
      {"BBS CD-ROM", Path({Bbs(3)}), u"CD/DVD Drive"},
      {"BBS PCMCIA", Path({Bbs(4)}), u"PCMCIA Device"},
      {"BBS USB", Path({Bbs(5)}), u"USB"},
      {"BBS network", Path({Bbs(6)}), u"Network Card"},
      {"BBS BEV", Path({Bbs(0x80)}), u"BEV Device"},
      {"BBS other", Path({Bbs(0x33)}), u"Unknown Device"},
      {"no word at all", Path({PciRoot(0), Pci(2, 0)}), u""},
      {"words stop at the first End node", Concat(Path({Usb(1)}), Path({CdRom()})), u"USB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Words(c.path), c.words) << c.what;
}

TEST_F(PathWordsTest, ShortBufferKeepsWholeWordsOnly) {
  const Bytes path = Path({Usb(3), HardDrive(1, Bytes(16, 1))});
  EXPECT_EQ(Words(path, 5), u"USB");     // "Hard Drive" does not fit behind it
  EXPECT_EQ(Words(path, 4), u"USB");     // the blank no longer fits: nothing is cut off
  EXPECT_EQ(Words(path, 3), u"");        // "USB" and its terminator need 4
  EXPECT_EQ(Words(path, 15), u"USB Hard Drive");
}

TEST_F(PathWordsTest, StoredListIsWalkedOnlyWithinItsLength) {
  Bytes path = Path({Usb(3), HardDrive(1, Bytes(16, 1))});
  CHAR16 buffer[64];
  // Cut right after the USB node: the hard-drive node lies beyond the limit.
  EXPECT_EQ(PathWordsWithin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), 6 + 4, buffer, 64), 3u);
  EXPECT_EQ(std::u16string(buffer), u"USB");
}

// A stored list whose shell vendor node is followed by a firmware-file node cut to its header:
// the shell test, which reads that node's GUID, is not made.
TEST_F(PathWordsTest, AShellNodeFollowedByACutNodeIsNotReadPastTheList) {
  Bytes list = ShellNode();
  list.insert(list.end(), {4, 6, 20, 0});
  auto stored = std::make_unique<uint8_t[]>(list.size());  // exactly the list, for ASan
  std::copy(list.begin(), list.end(), stored.get());
  CHAR16 buffer[64];
  PathWordsWithin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(stored.get()), list.size(), buffer, 64);
  EXPECT_EQ(std::u16string(buffer), u"");
}

class NamesTest : public NamingTest {};

TEST_F(NamesTest, UsbStickWithoutControllerNameIsNamedByItsPathWords) {
  EFI_HANDLE stick = UsbStickWithPartition(u"USB-SERIAL-0042");
  EFI_HANDLE partition = PartitionOf(stick);
  ASSERT_NE(partition, nullptr);
  BootOption* o = Option(partition);
  EXPECT_EQ(NameOf(o), u"UEFI: USB Hard Drive, Partition 1");

  ASSERT_TRUE(BuildOptionPaths(o));
  const Bytes expected = Concat(PathOf(partition), IdentityPath(u"USB-SERIAL-0042"));
  EXPECT_EQ(Data(o->FilePathList, o->FilePathListLength), expected);
}

TEST_F(NamesTest, ControllerNameOfTheWholeDiskNamesAPartition) {
  EFI_HANDLE disk = AddGptDisk(sim::storage::SataDiskPath(Ahci(), 0));
  NameController(disk, u"Model Disk  ");
  BootOption* o = Option(PartitionOf(disk));
  EXPECT_EQ(NameOf(o), u"UEFI: Model Disk, Partition 1");
}

TEST_F(NamesTest, NetworkBootNamesTellProtocolAndIpVersion) {
  struct Case {
    std::vector<Bytes> tail;
    std::u16string name;
  } cases[] = {
      {{Ipv4()}, u"UEFI: PXE IPv4 Model NIC"},
      {{Ipv6()}, u"UEFI: PXE IPv6 Model NIC"},
      {{Ipv4(), Uri()}, u"UEFI: HTTP IPv4 Model NIC"},
      {{Ipv6(), Uri()}, u"UEFI: HTTP IPv6 Model NIC"},
  };
  uint8_t slot = 1;
  for (const Case& c : cases) {
    const Bytes path = Path({PciRoot(0), Pci(0x19, slot++), Mac(7)});
    Network n = AddNetwork(path, c.tail);
    NameController(n.controller, u"Model NIC");
    EXPECT_EQ(NameOf(Option(n.loadFile)), c.name);
  }
}

TEST_F(NamesTest, WifiLoadFileIsNamedWithBuiltInTextsAndPathWords) {
  // No controller name: the controller-name builder has nothing, the Wi-Fi builder names it.
  Network n = AddNetwork(Path({PciRoot(0), Pci(0x14, 3), Mac(2), Wifi()}), {Ipv6(), Uri()});
  EXPECT_EQ(NameOf(Option(n.loadFile)), u"UEFI: HTTP IP6 Network Card");
  // Without path words the Wi-Fi builder gives nothing either.
  Network bare = AddNetwork(Path({PciRoot(0), Pci(0x14, 4), Wifi()}), {Ipv4()});
  EXPECT_EQ(NameOf(Option(bare.loadFile)), u"UEFI: Unknown Device");
}

TEST_F(NamesTest, OwnFilePathListNamesAnUnmatchedOption) {
  BootOption* o = NewBootOption();
  const Bytes path = Path({PciRoot(0), Pci(0x1F, 2), Atapi(), CdRom()});
  o->FilePathList = static_cast<UINT8*>(AllocBootPool(path.size()));
  std::memcpy(o->FilePathList, path.data(), path.size());
  o->FilePathListLength = path.size();
  EXPECT_EQ(NameOf(o), u"UEFI: ATAPI CD/DVD Drive");
}

TEST_F(NamesTest, LegacyOptionsHaveNoPrefixAndNoSuffix) {
  BBS_TABLE entry{};
  BootOption* device = NewBootOption();
  device->LegacyEntry = &entry;  // no handle, no path
  EXPECT_EQ(NameOf(device), u"Unknown Device");

  BootOption* group = NewBootOption();
  const Bytes bbs = Path({Bbs(2)});
  group->FilePathList = static_cast<UINT8*>(AllocBootPool(bbs.size()));
  std::memcpy(group->FilePathList, bbs.data(), bbs.size());
  group->FilePathListLength = bbs.size();
  group->IsGroupEntry = TRUE;
  EXPECT_EQ(NameOf(group), u"Hard Drive");
}

TEST_F(NamesTest, NothingKnownGivesUnknownDeviceWithPrefix) {
  EFI_HANDLE h = AddPathHandle(Path({PciRoot(0), Pci(5, 0)}));
  EXPECT_EQ(NameOf(Option(h)), u"UEFI: Unknown Device");
}

TEST_F(NamesTest, DescriptionNeverExceeds1023Characters) {
  EFI_HANDLE disk = AddGptDisk(sim::storage::SataDiskPath(Ahci(), 1));
  NameController(disk, std::u16string(3000, u'x'));
  BootOption* o = Option(PartitionOf(disk));
  const std::u16string name = NameOf(o);
  ASSERT_EQ(name.size(), 1023u);
  EXPECT_EQ(name.substr(0, 6), u"UEFI: ");
  EXPECT_EQ(name.back(), u'x');
}

class NamesWithoutStringsTest : public NamingTest {
 protected:
  NamesWithoutStringsTest() : NamingTest(/*registerStrings=*/false) {}
};

TEST_F(NamesWithoutStringsTest, BuiltInTextsNameNetworkBootAndTheSuffixIsLeftOut) {
  Network n = AddNetwork(Path({PciRoot(0), Pci(0x19, 0), Mac(9)}), {Ipv4()});
  NameController(n.controller, u"Model NIC");
  EXPECT_EQ(NameOf(Option(n.loadFile)), u"UEFI: PXE IP4 Model NIC");

  EFI_HANDLE disk = AddGptDisk(sim::storage::SataDiskPath(Ahci(), 0));
  NameController(disk, u"Model Disk");
  EXPECT_EQ(NameOf(Option(PartitionOf(disk))), u"UEFI: Model Disk");

  // Path words have no built-in texts: the last resort names a stick without a controller name.
  EFI_HANDLE stick = UsbStickWithPartition(u"");
  EXPECT_EQ(NameOf(Option(PartitionOf(stick))), u"UEFI: Unknown Device");
}

}  // namespace
}  // namespace naming_test
