// The grouping, numbering and saving steps on records as the earlier steps leave them, with
// the driver's name strings registered, against the platform model's variable store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/saving/saving.h"
#include "bootmgr/steps/steps.h"
#include "tests/naming/naming_fixture.h"

namespace {

using namespace naming_test;

constexpr uint32_t Key(uint32_t position, uint32_t code) { return position << 16 | code; }

class SavingTest : public NamingTest {
 protected:
  // A record with `paths` (none when empty), as loading or discovery leaves it.
  BootOption* Add(const Bytes& paths, uint16_t number = kUnnumberedOption, uint32_t priority = kNoSortPriority,
                  bool firmwareCreated = false, const std::u16string& name = u"option") {
    BootOption* o = NewBootOption();
    if (!paths.empty()) {
      o->FilePathList = static_cast<UINT8*>(AllocBootPool(paths.size()));
      std::memcpy(o->FilePathList, paths.data(), paths.size());
      o->FilePathListLength = paths.size();
    }
    o->Description = static_cast<CHAR16*>(AllocBootPool((name.size() + 1) * 2));
    std::memcpy(o->Description, name.c_str(), (name.size() + 1) * 2);
    o->OptionNumber = number;
    o->SortPriority = priority;
    o->FirmwareCreated = firmwareCreated;
    return o;
  }
  // A new legacy option for the BBS entry, as CreateOptionsForNewDevices makes it (its path is
  // a NameIdentityPath; a stored legacy option starts with its BBS node).
  BootOption* Legacy(BBS_TABLE* entry, const Bytes& paths) {
    BootOption* o = Add(paths, kUnnumberedOption, kNoSortPriority, true);
    o->LegacyEntry = entry;
    o->LegacyIndex = 0;
    return o;
  }
  std::vector<BootOption*> Options() {
    std::vector<BootOption*> out;
    for (BootOption* o = BootOptionList.First; o != nullptr; o = o->Next) out.push_back(o);
    return out;
  }
  void PutGlobal(const std::u16string& name, const Bytes& data) {
    platform.Variables().Put(name, EFI_GLOBAL_VARIABLE, 7, data);
  }
  void Run(EFI_STATUS (*step)()) {
    sim::DriverScope driver(platform);
    step();
  }
  static Bytes UsbStick() { return Path({PciRoot(0), Pci(0x14, 0), Usb(3), HardDrive(1, {1})}); }
  static Bytes SataDisk() { return Path({PciRoot(0), Pci(0x17, 0), Sata(0), HardDrive(1, {2})}); }

  std::vector<uint16_t> BootOrderVariable() {
    const sim::Variable* v = platform.Variables().Find(u"BootOrder", EFI_GLOBAL_VARIABLE);
    if (v == nullptr) return {};
    std::vector<uint16_t> out;
    for (size_t i = 0; i + 1 < v->data.size(); i += 2) out.push_back(uint16_t(v->data[i] | v->data[i + 1] << 8));
    return out;
  }
  const sim::Variable* BootVariable(const std::u16string& name) {
    return platform.Variables().Find(name, EFI_GLOBAL_VARIABLE);
  }
};

// ---- AssignBootGroups ----------------------------------------------------------------------

TEST_F(SavingTest, EachKindOfDeviceTakesItsPlaceInTheKey) {
  BBS_TABLE floppy{}, pcmcia{};
  floppy.DeviceType = 1;
  pcmcia.DeviceType = 4;
  struct Case {
    const char* what;
    Bytes paths;
    BBS_TABLE* entry;
    uint32_t key;  // for UEFI options the sequence number is added below
    bool uefi;
  } cases[] = {
      {"UEFI option with a floppy legacy entry", Path({FileNode(u"\\a.efi")}), &floppy, Key(0, 7), true},
      {"UEFI hard disk", SataDisk(), nullptr, Key(1, 8), true},
      {"UEFI CD/DVD", Path({PciRoot(0), Atapi(), CdRom()}), nullptr, Key(2, 9), true},
      {"UEFI option with a PCMCIA legacy entry", Path({PciRoot(0)}), &pcmcia, Key(3, 10), true},
      {"UEFI USB (the USB node comes before the hard-drive node)", UsbStick(), nullptr, Key(4, 11), true},
      {"UEFI network by MAC", Path({PciRoot(0), Pci(0x1F, 6), Mac(1)}), nullptr, Key(5, 12), true},
      {"UEFI network by IPv4 node", Path({PciRoot(0), Ipv4()}), nullptr, Key(5, 12), true},
      {"UEFI network by IPv6 node", Path({PciRoot(0), Ipv6()}), nullptr, Key(5, 12), true},
      {"another UEFI option", Path({FileNode(u"\\EFI\\x.efi")}), nullptr, Key(6, 13), true},
      {"the built-in shell", Path({ShellNode()}), nullptr, Key(7, 14), false},
      {"legacy hard disk", Path({Bbs(2)}), nullptr, Key(8, 1), false},
      {"legacy CD/DVD", Path({Bbs(3)}), nullptr, Key(9, 2), false},
      {"legacy floppy", Path({Bbs(1)}), nullptr, Key(10, 0), false},
      {"legacy network", Path({Bbs(6)}), nullptr, Key(11, 5), false},
      {"legacy PCMCIA: no place", Path({Bbs(4)}), nullptr, Key(0xFFFF, 3), false},
      {"legacy USB: no place", Path({Bbs(5)}), nullptr, Key(0xFFFF, 4), false},
      {"legacy BEV: no place", Path({Bbs(0x80)}), nullptr, Key(0xFFFF, 6), false},
  };
  for (const Case& c : cases) Add(c.paths)->LegacyEntry = c.entry;
  Run(AssignBootGroups);
  uint32_t sequence = 0x100;
  size_t i = 0;
  for (const BootOption* o : Options()) {
    const Case& c = cases[i++];
    const uint32_t expected = c.uefi ? c.key + sequence++ : c.key;
    EXPECT_EQ(o->GroupKey, expected) << c.what;
  }
}

TEST_F(SavingTest, OptionsWithoutKindKeepTheirKey) {
  BootOption* unknownBbs = Add(Path({Bbs(0x20)}));
  unknownBbs->GroupKey = 0x1234;
  BootOption* noPaths = Add({});
  // A legacy option without paths takes the device type of its legacy entry.
  BBS_TABLE disk{};
  disk.DeviceType = 2;
  BootOption* legacyNoPaths = Add({});
  legacyNoPaths->LegacyEntry = &disk;
  // A BBS node too short to hold its device type: the legacy entry's decides, or nothing.
  BootOption* shortBbs = Add(Path({Node(5, 1)}));
  BootOption* shortBbsWithEntry = Add(Path({Node(5, 1)}));
  shortBbsWithEntry->LegacyEntry = &disk;
  BootOption* usb = Add(UsbStick());
  Run(AssignBootGroups);
  EXPECT_EQ(unknownBbs->GroupKey, 0x1234u);
  EXPECT_EQ(noPaths->GroupKey, kNoGroupKey);
  EXPECT_EQ(legacyNoPaths->GroupKey, Key(8, 1));
  EXPECT_EQ(shortBbs->GroupKey, kNoGroupKey);
  EXPECT_EQ(shortBbsWithEntry->GroupKey, Key(8, 1));
  // Only UEFI options advance the sequence: the USB stick is the first.
  EXPECT_EQ(usb->GroupKey, Key(4, 11 + 0x100));
}

TEST_F(SavingTest, AWalkNeverLeavesTheFilePathList) {
  // A node whose length runs past the list: the walk ends there, as at an End node.
  Bytes paths = Path({PciRoot(0), Usb(3)});
  paths[12 + 2] = 0x40;  // the USB node, after the 12-byte PCI root node, claims 64 bytes
  BootOption* o = Add(paths);
  // A shell vendor node whose next node is cut off is not the shell.
  Bytes shell = ShellNode();
  BootOption* cut = Add(shell);
  Run(AssignBootGroups);
  EXPECT_EQ(o->GroupKey, Key(6, 13 + 0x100));
  EXPECT_EQ(cut->GroupKey, Key(6, 13 + 0x101));
}

// ---- NumberNewOptions ----------------------------------------------------------------------

TEST_F(SavingTest, NewOptionsTakeTheNextNumbersAndPrioritiesAfterTheirPredecessor) {
  for (uint16_t n = 0; n < 4; ++n) Add(SataDisk(), n, 0x100 * (n + 1));
  BootOption* a = Add(UsbStick());
  BootOption* b = Add(UsbStick());
  Run(AssignBootGroups);
  Run(NumberNewOptions);
  EXPECT_EQ(a->OptionNumber, 4);
  EXPECT_EQ(b->OptionNumber, 5);
  EXPECT_EQ(a->SortPriority, 0x401u);
  EXPECT_EQ(b->SortPriority, 0x402u);
}

TEST_F(SavingTest, NumberingStartsAtOneAndANewOptionFollowsTheOneBeforeItInTheList) {
  BootOption* first = Add(UsbStick());
  BootOption* stored = Add(SataDisk(), 7, 0x300);
  BootOption* after = Add(UsbStick());
  Run(AssignBootGroups);
  Run(NumberNewOptions);
  // The largest number is 7; the first new option comes before any numbered one.
  EXPECT_EQ(first->OptionNumber, 8);
  EXPECT_EQ(first->SortPriority, 1u);
  EXPECT_EQ(stored->SortPriority, 0x300u);
  EXPECT_EQ(after->OptionNumber, 9);
  EXPECT_EQ(after->SortPriority, 0x301u);

  DropAllBootOptions();
  BootOption* only = Add(UsbStick());
  Run(NumberNewOptions);
  EXPECT_EQ(only->OptionNumber, 1);
}

// A boot that lost power after writing its new option and before "BootOrder" left a Boot####
// that nothing lists. The same new option at the next boot takes that number back; any other
// stored variable keeps its number to itself.
TEST_F(SavingTest, ANewOptionTakesBackTheNumberOfItsOwnLeftOverVariable) {
  const Bytes ours = Le32(0x4F420000);
  struct Case {
    const char* what;
    Bytes stored;  // Boot0005, not in the list
    uint16_t expected;
  };
  const std::vector<Case> cases = {
      {"our own bytes", LoadOption(1, u"UEFI: USB", UsbStick(), ours), 5},
      {"another name", LoadOption(1, u"UEFI: USB stick", UsbStick(), ours), 6},
      {"another path", LoadOption(1, u"UEFI: USB", SataDisk(), ours), 6},
      {"without our signature", LoadOption(1, u"UEFI: USB", UsbStick()), 6},
      {"hidden", LoadOption(9, u"UEFI: USB", UsbStick(), ours), 6},
      {"cut short", Bytes{1, 0, 0, 0}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DropAllBootOptions();
    PutGlobal(u"Boot0005", c.stored);
    Add(SataDisk(), 4, 0x100);
    BootOption* stick = Add(UsbStick(), kUnnumberedOption, kNoSortPriority, true, u"UEFI: USB");
    Run(AssignBootGroups);
    Run(NumberNewOptions);
    EXPECT_EQ(stick->OptionNumber, c.expected);
  }
}

TEST_F(SavingTest, AdjacentNewLegacyDevicesOfOneKindShareANumber) {
  BBS_TABLE disks[2] = {}, cd{};
  disks[0].DeviceType = disks[1].DeviceType = 2;
  cd.DeviceType = 3;
  Add(SataDisk(), 2, 0x100);
  BootOption* d0 = Legacy(&disks[0], Path({Bbs(2)}));
  BootOption* d1 = Legacy(&disks[1], Path({Bbs(2)}));
  BootOption* c = Legacy(&cd, Path({Bbs(3)}));
  BootOption* usb = Add(UsbStick());
  BootOption* usb2 = Add(UsbStick());
  Run(AssignBootGroups);
  Run(NumberNewOptions);
  EXPECT_EQ(d0->OptionNumber, 3);
  EXPECT_EQ(d1->OptionNumber, 3);
  EXPECT_EQ(c->OptionNumber, 4);
  // UEFI options never share a key, so never a number.
  EXPECT_EQ(usb->OptionNumber, 5);
  EXPECT_EQ(usb2->OptionNumber, 6);
  EXPECT_EQ(d0->SortPriority, 0x101u);
  EXPECT_EQ(d1->SortPriority, 0x102u);
}

// Two built-in shell options share the shell's key but are no legacy group: the new one gets a
// number of its own instead of overwriting the stored one's variable.
TEST_F(SavingTest, ANewShellOptionDoesNotTakeTheNumberOfAStoredOne) {
  BootOption* stored = Add(Path({ShellNode()}), 3, 0x100);
  BootOption* fresh = Add(Path({ShellNode()}));
  Run(AssignBootGroups);
  ASSERT_EQ(stored->GroupKey, fresh->GroupKey);
  Run(NumberNewOptions);
  EXPECT_EQ(stored->OptionNumber, 3);
  EXPECT_EQ(fresh->OptionNumber, 4);
}

TEST_F(SavingTest, WrappingNumbersSkipThoseInUse) {
  Add(SataDisk(), 0xFFFE, 0x100);
  Add(SataDisk(), 0x0000, 0x200);
  BootOption* fresh = Add(UsbStick());
  Run(AssignBootGroups);
  Run(NumberNewOptions);
  // 0xFFFF means "unnumbered" and Boot0000 exists: the next free number is 0001.
  EXPECT_EQ(fresh->OptionNumber, 1);
}

// ---- SortBootOptions -----------------------------------------------------------------------

TEST_F(SavingTest, NewLegacyDisksGetOneNamedGroupEntry) {
  BBS_TABLE disks[2] = {};
  disks[0].DeviceType = disks[1].DeviceType = 2;
  BootOption* d0 = Legacy(&disks[0], Path({Bbs(2)}));
  BootOption* d1 = Legacy(&disks[1], Path({Bbs(2)}));
  BootOption* usb = Add(UsbStick());
  Run(AssignBootGroups);
  Run(NumberNewOptions);
  Run(SortBootOptions);
  std::vector<BootOption*> list = Options();
  ASSERT_EQ(list.size(), 4u);
  // Sorted by key: the USB stick (UEFI) first, then the disks; the new entry at the end.
  EXPECT_EQ(list[0], usb);
  EXPECT_EQ(list[1], d0);
  EXPECT_EQ(list[2], d1);
  BootOption* entry = list[3];
  EXPECT_TRUE(entry->IsGroupEntry);
  EXPECT_TRUE(entry->FirmwareCreated);
  EXPECT_EQ(entry->OptionNumber, d0->OptionNumber);
  EXPECT_EQ(entry->SortPriority, d0->SortPriority);
  EXPECT_EQ(entry->GroupKey, d0->GroupKey);
  EXPECT_EQ(Data(entry->FilePathList, entry->FilePathListLength), Path({Bbs(2)}));
  EXPECT_EQ(entry->FilePathListLength, 13u);
  EXPECT_EQ(Text16(entry->Description), u"Hard Drive");
}

TEST_F(SavingTest, AGroupEntryWithoutMembersIsErasedAndOneWithMembersKept) {
  PutGlobal(u"Boot0003", {1});
  PutGlobal(u"Boot0005", {1});
  BBS_TABLE disk{};
  disk.DeviceType = 2;
  // A stored hard-disk group whose disk is still there, and a CD/DVD group whose drive is gone.
  BootOption* hdEntry = Add(Path({Bbs(2)}), 3, 0x100, true);
  hdEntry->IsGroupEntry = TRUE;
  BootOption* hdMember = Add(Path({Bbs(2)}), 3, 0x200, true);
  hdMember->LegacyEntry = &disk;
  BootOption* cdEntry = Add(Path({Bbs(3)}), 5, 0x300, true);
  cdEntry->IsGroupEntry = TRUE;
  BootOption* usb = Add(UsbStick(), 6, 0x400);
  Run(AssignBootGroups);
  Run(NumberNewOptions);
  Run(SortBootOptions);
  EXPECT_EQ(Options(), (std::vector<BootOption*>{usb, hdEntry, hdMember}));
  EXPECT_NE(BootVariable(u"Boot0003"), nullptr);
  EXPECT_EQ(BootVariable(u"Boot0005"), nullptr);
}

TEST_F(SavingTest, AGroupOfALegacyOptionWithoutLegacyEntryTakesTheTypeOfItsBbsNode) {
  BootOption* stored = Add(Path({Bbs(3)}), 2, 0x100, true);
  Run(AssignBootGroups);
  Run(SortBootOptions);
  ASSERT_EQ(BootOptionList.Count, 2u);
  const BootOption* entry = BootOptionList.Last;
  EXPECT_TRUE(entry->IsGroupEntry);
  EXPECT_EQ(entry->OptionNumber, stored->OptionNumber);
  EXPECT_EQ(Data(entry->FilePathList, entry->FilePathListLength), Path({Bbs(3)}));
  EXPECT_EQ(Text16(entry->Description), u"CD/DVD Drive");
}

// ---- WriteBootOptions ----------------------------------------------------------------------

TEST_F(SavingTest, OptionsAreWrittenInPriorityOrderAndBootOrderListsThem) {
  Add(SataDisk(), 2, 0x200, false, u"disk");
  Add(UsbStick(), 9, 0x100, true, u"UEFI: USB Hard Drive");
  Run(WriteBootOptions);
  EXPECT_EQ(BootOrderVariable(), (std::vector<uint16_t>{9, 2}));
  const sim::Variable* disk = BootVariable(u"Boot0002");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->attributes, 7u);
  EXPECT_EQ(disk->data, LoadOption(1, u"disk", SataDisk()));
  const sim::Variable* stick = BootVariable(u"Boot0009");
  ASSERT_NE(stick, nullptr);
  EXPECT_EQ(stick->data, LoadOption(1, u"UEFI: USB Hard Drive", UsbStick(), Le32(0x4F420000)));
  EXPECT_EQ(BootVariable(u"BootOrder")->attributes, 7u);
}

TEST_F(SavingTest, ALegacyGroupIsWrittenAsOneVariableWithItsMembers) {
  BBS_TABLE disks[2] = {};
  disks[0].DeviceType = disks[1].DeviceType = 2;
  Add(SataDisk(), 1, 0x100, false, u"disk");
  Legacy(&disks[0], Concat(Path({Bbs(2)}), IdentityPath(u"DISK-A")));
  Legacy(&disks[1], Concat(Path({Bbs(2)}), IdentityPath(u"DISK-B")));
  Run(AssignBootGroups);
  Run(NumberNewOptions);
  Run(SortBootOptions);
  Run(WriteBootOptions);
  EXPECT_EQ(BootOrderVariable(), (std::vector<uint16_t>{1, 2}));
  const sim::Variable* group = BootVariable(u"Boot0002");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(BootVariable(u"Boot0003"), nullptr);

  // Read back: the group entry and both disks as its members, in the order they were found.
  DropAllBootOptions();
  UINT32 priority = 0x100;
  ASSERT_EQ(DecodeLoadOption(2, group->data.data(), group->data.size(), &priority), EFI_SUCCESS);
  std::vector<BootOption*> back = Options();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_TRUE(back[0]->IsGroupEntry);
  EXPECT_EQ(Text16(back[0]->Description), u"Hard Drive");
  EXPECT_EQ(Data(back[1]->FilePathList, back[1]->FilePathListLength),
            Concat(Path({Bbs(2)}), IdentityPath(u"DISK-A")));
  EXPECT_EQ(Data(back[2]->FilePathList, back[2]->FilePathListLength),
            Concat(Path({Bbs(2)}), IdentityPath(u"DISK-B")));
  EXPECT_TRUE(back[1]->FirmwareCreated && back[2]->FirmwareCreated);
}

TEST_F(SavingTest, OptionsThatAreNeverStoredAreLeftOut) {
  Add(Path({PciRoot(0), Pci(0x1F, 6), Mac(1), Ipv4(), Uri()}), 1, 0x100, true, u"UEFI: HTTP IPv4 Network");
  Add(UsbStick(), kUnnumberedOption, 0x200);
  Add({}, 3, 0x300);
  Add(SataDisk(), 4, 0x400, false, u"disk");
  // Only our own HTTP options are found anew at every boot; one the user named so is theirs.
  Add(Path({PciRoot(0), Pci(0x1F, 6), Mac(1), Ipv4(), Uri()}), 5, 0x500, false, u"UEFI: HTTP boot of my server");
  Run(WriteBootOptions);
  EXPECT_EQ(BootOrderVariable(), (std::vector<uint16_t>{4, 5}));
  EXPECT_EQ(BootVariable(u"Boot0001"), nullptr);
  EXPECT_EQ(BootVariable(u"Boot0003"), nullptr);
  EXPECT_EQ(BootVariable(u"BootFFFF"), nullptr);
  EXPECT_NE(BootVariable(u"Boot0005"), nullptr);
  // The HTTP option stays in the list for this boot.
  EXPECT_EQ(BootOptionList.Count, 5u);
}

TEST_F(SavingTest, AStoredOptionWhoseRewriteFailsKeepsItsOldBytesAndItsPlace) {
  Add(SataDisk(), 1, 0x100, false, u"one");
  Add(SataDisk(), 2, 0x200, false, u"two");
  Run(WriteBootOptions);
  const sim::Variable* stored = BootVariable(u"Boot0002");
  ASSERT_NE(stored, nullptr);
  const std::vector<uint8_t> before = stored->data;
  // The second option changed in this boot, and its write fails (a full store).
  Options()[1]->Attributes |= LOAD_OPTION_HIDDEN;
  platform.Faults().FailSetVariable(1, EFI_OUT_OF_RESOURCES);
  Run(WriteBootOptions);
  EXPECT_EQ(BootOrderVariable(), (std::vector<uint16_t>{1, 2}));
  ASSERT_NE(BootVariable(u"Boot0002"), nullptr);
  EXPECT_EQ(BootVariable(u"Boot0002")->data, before);
}

TEST_F(SavingTest, AFailedWriteLeavesNoGapInBootOrder) {
  Add(SataDisk(), 1, 0x100, false, u"one");
  Add(SataDisk(), 2, 0x200, false, u"two");
  Add(SataDisk(), 3, 0x300, false, u"three");
  platform.Faults().FailSetVariable(2);
  Run(WriteBootOptions);
  EXPECT_EQ(BootOrderVariable(), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(BootVariable(u"Boot0002"), nullptr);
}

// The stored options and "BootOrder" as a user's earlier boot left them, and this boot's records
// of the same options with a new one (Boot0003) in between.
class SavingOverStoredTest : public SavingTest {
 protected:
  void SetUp() override {
    PutGlobal(u"Boot0001", LoadOption(1, u"one", SataDisk()));
    PutGlobal(u"Boot0002", LoadOption(1, u"two", UsbStick()));
    PutGlobal(u"BootOrder", {0x02, 0x00, 0x01, 0x00});
    Add(UsbStick(), 2, 0x100, false, u"two");
    Add(UsbStick(), 3, 0x180, true, u"new");
    Add(SataDisk(), 1, 0x200, false, u"one");
  }
  void ExpectStoredUnchanged() {
    EXPECT_EQ(BootOrderVariable(), (std::vector<uint16_t>{2, 1}));
    EXPECT_EQ(BootVariable(u"Boot0001")->data, LoadOption(1, u"one", SataDisk()));
    EXPECT_EQ(BootVariable(u"Boot0002")->data, LoadOption(1, u"two", UsbStick()));
    EXPECT_EQ(BootVariable(u"Boot0003"), nullptr);
  }
};

TEST_F(SavingOverStoredTest, AListMarkedIncompleteIsNotWritten) {
  MarkBootOptionListIncomplete();
  Run(WriteBootOptions);
  ExpectStoredUnchanged();
}

// Whichever of the order's and the encodings' allocations fails, nothing is written.
TEST_F(SavingOverStoredTest, AnEncodingWithoutPoolWritesNothing) {
  uint64_t before = platform.Faults().PoolAllocations();
  Run(WriteBootOptions);
  const uint64_t allocations = platform.Faults().PoolAllocations() - before;
  ASSERT_GE(allocations, 5u) << "the order, the encodings' table and three encodings";
  for (uint64_t k = 1; k <= allocations; ++k) {
    SCOPED_TRACE(k);
    PutGlobal(u"Boot0001", LoadOption(1, u"one", SataDisk()));
    PutGlobal(u"Boot0002", LoadOption(1, u"two", UsbStick()));
    PutGlobal(u"BootOrder", {0x02, 0x00, 0x01, 0x00});
    platform.Variables().Erase(u"Boot0003", EFI_GLOBAL_VARIABLE);
    platform.Faults().FailPoolAllocation(k);
    Run(WriteBootOptions);
    platform.Faults().Clear();
    ExpectStoredUnchanged();
  }
}

// An option whose record cannot be laid out again keeps its variable and its place.
TEST_F(SavingOverStoredTest, AnOptionThatCannotBeEncodedKeepsItsPlace) {
  BootOption* two = Options()[0];
  two->FilePathListLength = 0x10000;
  Run(WriteBootOptions);
  two->FilePathListLength = UsbStick().size();
  EXPECT_EQ(BootOrderVariable(), (std::vector<uint16_t>{2, 3, 1}));
  EXPECT_EQ(BootVariable(u"Boot0002")->data, LoadOption(1, u"two", UsbStick()));
  ASSERT_NE(BootVariable(u"Boot0003"), nullptr);
}

TEST_F(SavingTest, AGroupThatCannotBeEncodedIsNotWrittenMemberByMember) {
  BBS_TABLE disk{};
  disk.DeviceType = 2;
  BootOption* entry = Add(Path({Bbs(2)}), 2, 0x100, true, u"Hard Drive");
  entry->IsGroupEntry = TRUE;
  // A member whose file path list is longer than a load option can state.
  BootOption* member = Add(Path({Bbs(2)}), 2, 0x100, true, u"disk");
  member->LegacyEntry = &disk;
  member->FilePathListLength = 0x10000;
  Add(SataDisk(), 4, 0x200, false, u"disk");
  Run(WriteBootOptions);
  EXPECT_EQ(BootOrderVariable(), (std::vector<uint16_t>{4}));
  EXPECT_EQ(BootVariable(u"Boot0002"), nullptr);
  member->FilePathListLength = Path({Bbs(2)}).size();
}

TEST_F(SavingTest, AMemberSortedAwayFromItsEntryIsStillWrittenInsideIt) {
  BBS_TABLE disk{};
  disk.DeviceType = 2;
  BootOption* entry = Add(Path({Bbs(2)}), 2, 0x100, true, u"Hard Drive");
  entry->IsGroupEntry = TRUE;
  // A later step gave a UEFI option a priority between the entry and its member.
  Add(SataDisk(), 4, 0x200, false, u"disk");
  BootOption* member = Add(Path({Bbs(2)}), 2, 0x300, true, u"legacy disk");
  member->LegacyEntry = &disk;
  Run(WriteBootOptions);
  EXPECT_EQ(BootOrderVariable(), (std::vector<uint16_t>{2, 4}));
  const sim::Variable* group = BootVariable(u"Boot0002");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->data, LoadOption(1, u"Hard Drive", Path({Bbs(2)}),
                                    Concat(Le32(0x4F470000), Member(1, u"legacy disk", Path({Bbs(2)})))));
}

// A member sorted before its entry: the entry takes the member's place and the group is still
// written as one variable headed by the entry.
TEST_F(SavingTest, AMemberSortedBeforeItsEntryIsStillWrittenInsideIt) {
  BBS_TABLE disk{};
  disk.DeviceType = 2;
  BootOption* member = Add(Path({Bbs(2)}), 2, 0x100, true, u"legacy disk");
  member->LegacyEntry = &disk;
  Add(SataDisk(), 4, 0x200, false, u"disk");
  BootOption* entry = Add(Path({Bbs(2)}), 2, 0x300, true, u"Hard Drive");
  entry->IsGroupEntry = TRUE;
  Run(WriteBootOptions);
  EXPECT_EQ(BootOrderVariable(), (std::vector<uint16_t>{2, 4}));
  const sim::Variable* group = BootVariable(u"Boot0002");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->data, LoadOption(1, u"Hard Drive", Path({Bbs(2)}),
                                    Concat(Le32(0x4F470000), Member(1, u"legacy disk", Path({Bbs(2)})))));
}

TEST_F(SavingTest, AnEmptyListDeletesBootOrder) {
  PutGlobal(u"BootOrder", {1, 0});
  Run(WriteBootOptions);
  EXPECT_EQ(BootVariable(u"BootOrder"), nullptr);
}

TEST(Ucs2Contains, FindsAPartAnywhere) {
  EXPECT_TRUE(Ucs2Contains(u"UEFI: HTTP IPv4 N", u"UEFI: HTTP "));
  EXPECT_TRUE(Ucs2Contains(u"x UEFI: HTTP ", u"UEFI: HTTP "));
  EXPECT_FALSE(Ucs2Contains(u"UEFI: HTTP", u"UEFI: HTTP "));
  EXPECT_FALSE(Ucs2Contains(u"UEFI: PXE IPv4", u"UEFI: HTTP "));
  EXPECT_FALSE(Ucs2Contains(nullptr, u"UEFI: HTTP "));
}

}  // namespace
