// Device identity strings and the option paths built from them, the disk and network handle
// lookups, and the name refresh of firmware-created options.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "bootmgr/steps/steps.h"
#include "common/hw_seam.h"
#include "sim/hw/hardware_model.h"
#include "tests/naming/naming_fixture.h"

namespace naming_test {
namespace {

class IdentityTest : public NamingTest {};

TEST_F(IdentityTest, SataDiskGivesTheIdentifySerialFieldAsStored) {
  struct Case {
    EFI_GUID interface;
    std::u16string identity;
  } cases[] = {
      // ATA strings swap the bytes of each word; the field is taken as the disk stores it.
      {EFI_DISK_INFO_AHCI_INTERFACE_GUID, u"3S9ZBNK0            "},
      {EFI_DISK_INFO_IDE_INTERFACE_GUID, u"3S9ZBNK0            "},
      {EFI_DISK_INFO_USB_INTERFACE_GUID, u""},  // another kind of disk info is not read
  };
  // Gives each case a disk on a port of its own, so no two disks share a device path.
  uint16_t port = 0;
  for (const Case& c : cases) {
    EFI_HANDLE disk = AddGptDisk(sim::storage::SataDiskPath(Ahci(), port++));
    // The serial "S3Z9NB0K" becomes "3S9ZBNK0" in the field, followed by 12 spaces to fill its 20
    // bytes. The expected identity keeps both the swapped order and the padding.
    storage.AddAtaIdentity(disk, "S3Z9NB0K", "Model SATA SSD 512GB", c.interface);
    // The option holds the partition while the disk info sits on the whole disk, so the lookup has
    // to go from one to the other. The next check asks for the disk itself and makes sure the
    // model name never gets in.
    EXPECT_EQ(Identity(Option(PartitionOf(disk))), c.identity);
    EXPECT_EQ(Identity(Option(disk)).find(u"Model"), std::u16string::npos);
  }
  // Checks the simulator's own helper, on which the swapped strings expected above depend.
  EXPECT_EQ(sim::storage::AtaString("S3Z9NB0K", 8), (Bytes{'3', 'S', '9', 'Z', 'B', 'N', 'K', '0'}));
}

TEST_F(IdentityTest, UsbSerialNumberAndItsAbsence) {
  EFI_HANDLE stick = UsbStickWithPartition(u"AA00FF1234");
  EXPECT_EQ(Identity(Option(PartitionOf(stick))), u"AA00FF1234");

  // Serial-number index 0: the next readers are asked; the controller name answers.
  EFI_HANDLE plain = UsbStickWithPartition(u"", 4);
  EXPECT_EQ(Identity(Option(PartitionOf(plain))), u"");
  // The name is put on the stick, while the option holds its partition. The same partition now has
  // an identity, so the empty result before was not kept.
  NameController(plain, u"Stick Without Serial");
  EXPECT_EQ(Identity(Option(PartitionOf(plain))), u"Stick Without Serial");
}

TEST_F(IdentityTest, NvmeNamespaceAsksItsControllerForTheSerialNumber) {
  const Bytes nvmePci = Path({PciRoot(0), Pci(0x1D, 0)});
  // The serial ends in two spaces that the expected identity lacks: NVMe serials are trimmed,
  // unlike the ATA field.
  auto& nvme = storage.AddNvmeController(nvmePci, {.serial = "NV-7733  "});
  EFI_HANDLE ns = AddGptDisk(sim::storage::NvmeNamespacePath(nvmePci, 1, 0x1122334455667788));
  // The namespace node is the last messaging node of the namespace and of its partitions.
  EXPECT_EQ(Identity(Option(ns)), u"NV-7733");
  EXPECT_EQ(Identity(Option(PartitionOf(ns))), u"NV-7733");
  // Guards the call to back() below, and shows that the serial number came from a command to the
  // controller.
  ASSERT_FALSE(nvme.Commands().empty());
  const auto& cmd = nvme.Commands().back();
  // Opcode 6 on queue 0 is the Identify admin command. Namespace 0 with cdw10 = 1 asks for the
  // controller's data, which holds the serial number, in one 4096-byte block. The timeout counts
  // units of 100 ns, so 10000000 is one second.
  EXPECT_EQ(cmd.opcode, 6);
  EXPECT_EQ(cmd.namespace_id, 0u);
  EXPECT_EQ(cmd.queue, 0);
  EXPECT_EQ(cmd.cdw10, 1u);
  EXPECT_EQ(cmd.transfer_length, 4096u);
  EXPECT_EQ(cmd.timeout, 10000000u);
}

// A PCI function as the PCI bus driver publishes it: location and configuration space.
struct PciFunction {
  // Must stay the first member: From turns the protocol pointer back into the whole structure by a
  // plain cast.
  EFI_PCI_IO_PROTOCOL io{};
  UINTN bus, device, function;
  // The first configuration dword: vendor ID in the low half, device ID in the high half.
  // 0x282A8086 is vendor 8086, device 282A.
  uint32_t ids;
  static PciFunction* From(EFI_PCI_IO_PROTOCOL* p) { return reinterpret_cast<PciFunction*>(p); }
  static EFI_STATUS EFIAPI Location(EFI_PCI_IO_PROTOCOL* This, UINTN* s, UINTN* b, UINTN* d, UINTN* f) {
    *s = 0, *b = From(This)->bus, *d = From(This)->device, *f = From(This)->function;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH w, UINT32 offset, UINTN count,
                                VOID* buffer) {
    // Answers just one 32-bit read at offset 0. Any other way of reading the IDs gets an error,
    // which the identity check would then show.
    if (w != EfiPciIoWidthUint32 || offset != 0 || count != 1) return EFI_UNSUPPORTED;
    std::memcpy(buffer, &From(This)->ids, 4);
    return EFI_SUCCESS;
  }
};

TEST_F(IdentityTest, LegacyPciIdentityCountsTheAlikeEntriesBefore) {
  PciFunction other{{}, 0, 0x1F, 2, 0x0000AAAA};
  PciFunction raid{{}, 3, 0, 0, 0x282A8086};
  // Goes over pointers because the address of `io` is installed as the interface; a copy made by
  // the loop would be gone when the identity is read.
  for (PciFunction* f : {&other, &raid}) {
    f->io.GetLocation = PciFunction::Location;
    f->io.Pci.Read = PciFunction::Read;
    // The path carries no bus number, so bus 3 of the second function can be learned from
    // GetLocation alone.
    EFI_HANDLE h = AddPathHandle(Path({PciRoot(0), Pci(static_cast<uint8_t>(f->device), 0)}));
    sim::ModelScope scope(platform);
    ASSERT_EQ(platform.BootServices()->InstallProtocolInterface(&h, &EFI_PCI_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                                &f->io),
              EFI_SUCCESS);
  }
  BBS_TABLE table[4] = {};
  // Device and function stay 0 from the initializer, so these entries point at bus 3, device 0,
  // function 0, which is where `raid` reports itself.
  for (BBS_TABLE& e : table) e.Bus = 3, e.Class = 1, e.SubClass = 4, e.IBV1 = 7, e.IBV2 = 9;
  table[0].IBV2 = 10;  // not alike: ends the run
  BootOption* o = NewBootOption();
  o->LegacyEntry = &table[3];
  o->LegacyIndex = 3;
  // Counting back from entry 3, entries 2 and 1 are alike and entry 0 differs in IBV2, so the
  // count is 2. It keeps apart several devices behind one controller, which share the same IDs.
  EXPECT_EQ(Identity(o), u"282A8086;2");
  o->LegacyEntry = &table[0];
  o->LegacyIndex = 0;
  EXPECT_EQ(Identity(o), u"282A8086;0");
  o->LegacyIndex = kNoLegacyIndex;  // not a table entry: the description reader is next
  EXPECT_EQ(Identity(o), u"");
}

TEST_F(IdentityTest, LegacyDescriptionStringIsReadFromLegacyMemory) {
  sim::hw::HardwareModel hardware;
  const std::string text = "SATA: Model HDD   ";
  // Segment 0xC000 with offset 0 is linear address 0xC000 * 16 = 0xC0000, the start of this range.
  // Reads past the text return 0, which terminates the string.
  hardware.MapMmio(0xC0000, 0x1000, {[&](uint64_t offset, uint8_t) -> uint64_t {
                                        return offset < text.size() ? static_cast<uint8_t>(text[offset]) : 0;
                                      },
                                      nullptr});
  const HardwareOps* saved = HardwareSeam;
  // The seam is a global pointer and `hardware` is local, so the saved value has to be put back
  // before the test returns.
  HardwareSeam = hardware.Ops();
  BBS_TABLE entry{};
  entry.DescStringSegment = 0xC000;
  entry.DescStringOffset = 0;
  BootOption* o = NewBootOption();
  o->LegacyEntry = &entry;
  // The three spaces at the end of the stored text are gone from the identity.
  EXPECT_EQ(Identity(o), u"SATA: Model HDD");
  CHAR16 small[6];
  // Room for six characters means five plus the terminator. The text is cut to fit, and the
  // returned length leaves the terminator out.
  EXPECT_EQ(LegacyDescriptionIdentity(o, small, 6), 5u);
  EXPECT_EQ(std::u16string(small), u"SATA:");
  // With segment and offset both 0 the entry has no description string, and address 0 must not be
  // read as one.
  entry.DescStringSegment = 0;
  EXPECT_EQ(Identity(o), u"");
  HardwareSeam = saved;
}

TEST_F(IdentityTest, OptionPathsForUefiAndLegacyDevices) {
  // A device with a path but no identity: only its own path.
  EFI_HANDLE disk = AddGptDisk(sim::storage::SataDiskPath(Ahci(), 3));
  BootOption* plain = Option(PartitionOf(disk));
  ASSERT_TRUE(BuildOptionPaths(plain));
  // Compares the whole list, so an empty identity node added behind the device's path would fail
  // here.
  EXPECT_EQ(Data(plain->FilePathList, plain->FilePathListLength), PathOf(PartitionOf(disk)));

  // A legacy device: only the identity path, even with a handle.
  sim::hw::HardwareModel hardware;
  // Segment 0x9F00 is address 0x9F000; three bytes read as 'Z' and the following zeros end the
  // string, giving "ZZZ".
  hardware.MapMmio(0x9F000, 0x10, {[](uint64_t offset, uint8_t) -> uint64_t { return offset < 3 ? 'Z' : 0; }, nullptr});
  const HardwareOps* saved = HardwareSeam;
  HardwareSeam = hardware.Ops();
  BBS_TABLE entry{};
  entry.DescStringSegment = 0x9F00;
  // The option also gets the SATA disk's handle, whose path could be used; the legacy entry set
  // next must take precedence over it.
  BootOption* legacy = Option(disk);
  legacy->LegacyEntry = &entry;
  ASSERT_TRUE(BuildOptionPaths(legacy));
  EXPECT_EQ(Data(legacy->FilePathList, legacy->FilePathListLength), IdentityPath(u"ZZZ"));
  HardwareSeam = saved;

  // Nothing at all.
  BootOption* nothing = NewBootOption();
  // With neither a handle nor a legacy entry the call reports failure and leaves the option's list
  // null with length 0.
  EXPECT_FALSE(BuildOptionPaths(nothing));
  EXPECT_EQ(nothing->FilePathList, nullptr);
  EXPECT_EQ(nothing->FilePathListLength, 0u);
}

class HandlesTest : public NamingTest {};

TEST_F(HandlesTest, WholeDiskOfAPartitionAndOfAnythingElse) {
  EFI_HANDLE disk = AddGptDisk(sim::storage::SataDiskPath(Ahci(), 0));
  EFI_HANDLE partition = PartitionOf(disk);
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(WholeDiskHandle(partition), disk);
  EXPECT_EQ(WholeDiskHandle(disk), disk);
  EFI_HANDLE bare = AddPathHandle(Path({PciRoot(0), Pci(9, 0)}));
  // A handle that is no disk comes back unchanged, so the caller gets a usable handle here too.
  EXPECT_EQ(WholeDiskHandle(bare), bare);
}

TEST_F(HandlesTest, NetworkControllerNeedsLoadFileAndAnExactControllerPath) {
  Network n = AddNetwork(Path({PciRoot(0), Pci(0x19, 0), Mac(1)}), {Ipv6(), Uri()});
  // Starts at a value that is no IP version, so an output the lookup forgot to write would be
  // noticed.
  UINT8 ip = 0xEE;
  BOOLEAN uri = FALSE;
  // The load file handle's path continues behind the MAC node with an IPv6 and a URI node. The
  // lookup returns the handle that ends at the MAC node and reports 6 and TRUE from the nodes
  // behind it.
  EXPECT_EQ(NetworkBootController(n.loadFile, MSG_MAC_ADDR_DP, &ip, &uri), n.controller);
  EXPECT_EQ(ip, 6);
  EXPECT_TRUE(uri);
  // The controller itself: its MAC node is its last node.
  EXPECT_EQ(NetworkBootController(n.controller, MSG_MAC_ADDR_DP, &ip, &uri), n.controller);
  // No handle ends exactly at the MAC node: the lookup stops short, the handle itself comes back.
  EFI_HANDLE pci = AddPathHandle(Path({PciRoot(0), Pci(0x1A, 0)}));
  Bytes orphan = Path({PciRoot(0), Pci(0x1A, 0), Mac(2), Ipv4()});
  // Here the IPv4 node belongs to the controller's own path, so that handle ends one node too late
  // to match, and the PCI handle ends one node too early.
  Network lone = AddNetwork(Path({PciRoot(0), Pci(0x1A, 0), Mac(2), Ipv4()}), {});
  (void)pci;
  (void)orphan;
  EXPECT_EQ(NetworkBootController(lone.loadFile, MSG_MAC_ADDR_DP, &ip, &uri), lone.loadFile);
  // The path does hold an IPv4 node, yet no version is reported when the controller is not found.
  EXPECT_EQ(ip, 0);
}

class RefreshTest : public NamingTest {
 protected:
  // A stored firmware-created option, numbered, with name and paths from an earlier boot.
  BootOption* Stored(EFI_HANDLE matched, const std::u16string& name, const Bytes& paths, bool firmware = true,
                     UINT16 number = 1) {
    BootOption* o = NewBootOption();
    o->MatchedHandle = matched;
    o->FirmwareCreated = firmware;
    o->OptionNumber = number;
    // Room for the 16-bit characters plus the terminator, which the copy below takes along from
    // c_str().
    o->Description = static_cast<CHAR16*>(AllocBootPool((name.size() + 1) * 2));
    std::memcpy(o->Description, name.c_str(), (name.size() + 1) * 2);
    o->FilePathList = static_cast<UINT8*>(AllocBootPool(paths.size()));
    std::memcpy(o->FilePathList, paths.data(), paths.size());
    o->FilePathListLength = paths.size();
    return o;
  }
};

TEST_F(RefreshTest, FirmwareOptionsAreRenamedLoaderAndForeignOptionsKeepTheirs) {
  EFI_HANDLE stick = UsbStickWithPartition(u"SER-9");
  EFI_HANDLE partition = PartitionOf(stick);
  const Bytes old = Path({Usb(1)});
  const Bytes loaderPath = Path({HardDrive(1, Bytes(16, 3)), FileNode(u"\\EFI\\ubuntu\\shimx64.efi")});
  // The one option here that meets the conditions without special circumstances: firmware-created,
  // numbered, matched to a handle and no loader. Of the next four, each misses exactly one of
  // them.
  BootOption* renamed = Stored(partition, u"Old Name", old);
  BootOption* loader = Stored(partition, u"ubuntu", loaderPath);
  BootOption* foreign = Stored(partition, u"Mine", old, /*firmware=*/false);
  BootOption* unnumbered = Stored(partition, u"New", old, true, kUnnumberedOption);
  BootOption* unmatched = Stored(nullptr, u"Gone", old);
  // A loader name on a path without a file node is no loader option: it is renamed.
  BootOption* notLoader = Stored(partition, u"ubuntu", Path({HardDrive(1, Bytes(16, 3))}));

  EXPECT_EQ(RefreshOptionNames(), EFI_SUCCESS);
  EXPECT_EQ(Text16(renamed->Description), u"UEFI: USB Hard Drive, Partition 1");
  // The new list is the partition's own device path followed by the identity path, and nothing of
  // the old list remains.
  EXPECT_EQ(Data(renamed->FilePathList, renamed->FilePathListLength),
            Concat(PathOf(partition), IdentityPath(u"SER-9")));
  EXPECT_EQ(Text16(loader->Description), u"ubuntu");
  EXPECT_EQ(Data(loader->FilePathList, loader->FilePathListLength), loaderPath);
  EXPECT_EQ(Text16(notLoader->Description), u"UEFI: USB Hard Drive, Partition 1");
  for (BootOption* kept : {foreign, unnumbered, unmatched}) {
    // Names made by the refresh for this stick begin with "UEFI:", so the first five characters
    // tell whether an option was touched.
    EXPECT_NE(Text16(kept->Description).substr(0, 5), u"UEFI:");
    EXPECT_EQ(Data(kept->FilePathList, kept->FilePathListLength), old);
  }
}

TEST_F(RefreshTest, IsABootStepOfItsOwn) {
  EXPECT_FALSE(IsPendingBootStep(RefreshOptionNames));
  // Not being pending is not enough: the function must also stand in the step table.
  EXPECT_NE(std::find(std::begin(BootStepTable), std::end(BootStepTable), &RefreshOptionNames), std::end(BootStepTable));
}

TEST_F(RefreshTest, AnExhaustedPoolNeverLeavesAnOptionWithoutNameOrPaths) {
  EFI_HANDLE stick = UsbStickWithPartition(u"SER-5");
  EFI_HANDLE partition = PartitionOf(stick);
  const Bytes old = Path({Usb(1)});
  const Bytes own = PathOf(partition);
  const Bytes identity = IdentityPath(u"SER-5");
  const Bytes full = Concat(own, identity);
  bool sawFailure = false;
  // Lets a different allocation fail in each round, so the failure moves through the refresh step
  // by step. When k is larger than the number of allocations made, the refresh simply succeeds.
  for (uint64_t k = 1; k <= 12; ++k) {
    // Built before the failure is armed, so the allocations made in Stored do not count towards k.
    BootOption* o = Stored(partition, u"Old Name", old);
    platform.Faults().FailPoolAllocation(k);
    RefreshOptionNames();
    platform.Faults().Clear();
    const Bytes paths = Data(o->FilePathList, o->FilePathListLength);
    // Whatever of the two paths could be built, or the old list when neither could.
    EXPECT_TRUE(paths == old || paths == own || paths == identity || paths == full) << "allocation " << k;
    ASSERT_NE(o->Description, nullptr) << "allocation " << k;
    const std::u16string name = Text16(o->Description);
    EXPECT_TRUE(name == u"Old Name" || name == u"UEFI: USB Hard Drive, Partition 1") << "allocation " << k;
    // Notes whether any round really lost something. Without this, the test would pass even if no
    // allocation had ever failed.
    sawFailure |= paths != full || name == u"Old Name";
    // Leaves one option per round; options kept from earlier rounds would be refreshed as well and
    // shift which allocation is the k-th.
    DropBootOption(o);
  }
  EXPECT_TRUE(sawFailure);
}

TEST_F(RefreshTest, OldPathsStayWhenNothingCanBeBuilt) {
  // There is no handle and the entry is all zero, so neither a device path nor an identity can be
  // had. The old list must survive that, while the name is still replaced: the two are refreshed
  // independently.
  BBS_TABLE entry{};  // a legacy device with no identity at all
  const Bytes old = Path({Bbs(2)});
  BootOption* o = Stored(nullptr, u"Old", old);
  o->LegacyEntry = &entry;
  EXPECT_EQ(RefreshOptionNames(), EFI_SUCCESS);
  EXPECT_EQ(Data(o->FilePathList, o->FilePathListLength), old);
  EXPECT_EQ(Text16(o->Description), u"Hard Drive");
}

TEST_F(RefreshTest, OsLoaderPredicate) {
  const Bytes file = Path({HardDrive(2, Bytes(16, 1)), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  // A loader option needs both a known name and a path in which a file node goes with a hard-drive
  // node. A file node alone is not enough, and an End node at the front hides the nodes behind it.
  struct Case {
    std::u16string name;
    Bytes path;
    bool loader;
  } cases[] = {
      {u"UEFI OS", file, true},
      {u"Windows Boot Manager", file, true},
      {u"opensuse-secureboot", file, true},
      {u"debian", file, true},
      {u"Windows Boot Manager ", file, false},  // names compare exactly
      {u"ubuntu", Path({FileNode(u"\\x.efi")}), false},
      {u"ubuntu", Concat({0x7F, 0xFF, 4, 0}, file), false},  // an End node first
  };
  for (const Case& c : cases) {
    // Stored with no matched handle: the answer has to come from the name and the path list.
    BootOption* o = Stored(nullptr, c.name, c.path);
    EXPECT_EQ(IsOsLoaderBootOption(o), c.loader) << std::string(c.name.begin(), c.name.end());
  }
}

}  // namespace
}  // namespace naming_test
