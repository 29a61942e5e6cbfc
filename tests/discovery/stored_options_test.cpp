// Loading "BootOrder" and its Boot#### variables, and taking the missing-device marker off
// options hidden at the previous boot; hiding and erasing options whose device is gone.
#include "tests/discovery/discovery_fixture.h"

namespace discovery_test {
namespace {

// Prepares Boot#### variables or in-memory options, runs one step, and compares the option list,
// the path bytes and the variable store with what is expected. No device is set up: an option
// counts as found when a test fills its MatchedHandle or LegacyEntry by hand, and as stale
// otherwise. RemoveStaleOptions and StripMissingDeviceMarker are two halves of one cycle, the
// first putting the marker before a path and the second taking it off at the next boot, so the
// bytes must survive the round trip.
const Bytes kStickPath = Path({PciRoot(0), Pci(0x14, 0), Usb(3)});

// Attributes 1, FilePathListLength 3: ill-formed.
Bytes IllFormed() {
  // Starts from a valid option so that the length is its only defect.
  Bytes b = LoadOption(LOAD_OPTION_ACTIVE, u"bad", kStickPath);
  // The 16-bit little-endian list length follows the four attribute bytes. A length of 3 cannot
  // hold even one 4-byte node header.
  b[4] = 3;
  b[5] = 0;
  return b;
}

TEST_F(DiscoveryTest, LoadBootOrderReadsBothNameFormsAndDeletesIllFormedOptionsUnderTheNameRead) {
  SetGlobal(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"one", kStickPath));
  SetGlobal(u"Boot003a", LoadOption(LOAD_OPTION_ACTIVE, u"lower", kStickPath));
  SetGlobal(u"Boot0002", IllFormed());
  SetGlobal(u"Boot00ab", IllFormed());
  SetGlobal(u"Boot0007", LoadOption(LOAD_OPTION_ACTIVE, u"not listed", kStickPath));
  // 0005 does not exist; 0001 is listed twice.
  BootOrder({0x0001, 0x003A, 0x0002, 0x0005, 0x00AB, 0x0001});
  Run(InitBootOptionLists);
  Run(LoadBootOrder);

  std::vector<std::pair<uint16_t, uint32_t>> loaded;
  for (BootOption* o : Options()) loaded.push_back({o->OptionNumber, o->SortPriority});
  // A number listed twice is loaded once, at its first place.
  EXPECT_EQ(loaded, (std::vector<std::pair<uint16_t, uint32_t>>{{0x0001, 0x100}, {0x003A, 0x200}}));
  EXPECT_EQ(Text16(Options()[1]->Description), u"lower");
  EXPECT_FALSE(HasGlobal(u"Boot0002"));
  EXPECT_FALSE(HasGlobal(u"Boot00ab"));
  EXPECT_TRUE(HasGlobal(u"Boot0001"));
  EXPECT_TRUE(HasGlobal(u"Boot003a"));
  EXPECT_TRUE(HasGlobal(u"Boot0007"));
}

TEST_F(DiscoveryTest, LoadBootOrderWithoutBootOrderLoadsNothingAndAnOddByteIsNoEntry) {
  SetGlobal(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"one", kStickPath));
  // Boot0001 exists, but without BootOrder nothing leads to it. The list stays empty, so the count
  // of 1 further down comes from the second run alone.
  Run(LoadBootOrder);
  EXPECT_EQ(BootOptionList.Count, 0u);
  // Three bytes hold one whole entry, 0x0001; the last byte must not be completed with whatever
  // follows it.
  SetGlobal(u"BootOrder", {0x01, 0x00, 0x01});
  Run(LoadBootOrder);
  EXPECT_EQ(BootOptionList.Count, 1u);
}

TEST_F(DiscoveryTest, InitBootOptionListsEmptiesBothLists) {
  NewBootOption();
  NewDiscoveredDevice(nullptr, kNoLegacyIndex, nullptr);
  Run(InitBootOptionLists);
  EXPECT_EQ(BootOptionList.Count, 0u);
  EXPECT_EQ(BootOptionList.First, nullptr);
  EXPECT_EQ(DiscoveredDeviceList.Count, 0u);
  EXPECT_EQ(DiscoveredDeviceList.Last, nullptr);
}

struct StripCase {
  const char* name;
  // The path list before the step; expectList is compared with it byte for byte afterwards, length
  // included.
  Bytes list;
  uint32_t attributes;
  Bytes expectList;
  uint32_t expectAttributes;
};

TEST_F(DiscoveryTest, StripMissingDeviceMarkerGivesBackThePathAndShowsNonLegacyOptions) {
  const Bytes legacy = Path({Bbs(2)});
  // A vendor node in front is not enough to be taken for the marker; its GUID has to be the right
  // one.
  const Bytes otherVendor = Path({Node(1, 4, Bytes(16, 0x42))});
  // In the first row the attributes go from 1|8 = 9 to 1: HIDDEN goes and ACTIVE is kept. The
  // second row starts without ACTIVE and ends at 0, so stripping does not activate an option. A
  // marker with no path behind it stays, as removing it would leave an empty list.
  const StripCase cases[] = {
      {"hidden user option", Concat(MarkerPath(), kStickPath), LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, kStickPath,
       LOAD_OPTION_ACTIVE},
      {"two paths behind the marker", Concat(MarkerPath(), Concat(kStickPath, IdentityPath(u"S"))),
       LOAD_OPTION_HIDDEN, Concat(kStickPath, IdentityPath(u"S")), 0},
      {"legacy option stays hidden", Concat(MarkerPath(), legacy), LOAD_OPTION_HIDDEN, legacy, LOAD_OPTION_HIDDEN},
      {"the marker alone stays", MarkerPath(), LOAD_OPTION_HIDDEN, MarkerPath(), LOAD_OPTION_HIDDEN},
      {"another vendor node", Concat(otherVendor, kStickPath), LOAD_OPTION_HIDDEN, Concat(otherVendor, kStickPath),
       LOAD_OPTION_HIDDEN},
      {"hidden without marker", kStickPath, LOAD_OPTION_HIDDEN, kStickPath, LOAD_OPTION_HIDDEN},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.name);
    BootOption* o = Stored(c.list);
    o->Attributes = c.attributes;
    Run(StripMissingDeviceMarker);
    EXPECT_EQ(Data(o->FilePathList, o->FilePathListLength), c.expectList);
    EXPECT_EQ(o->Attributes, c.expectAttributes);
    DropBootOption(o);
  }
}

TEST_F(DiscoveryTest, StaleOptionsAreErasedWhenOursAndHiddenBehindTheMarkerOtherwise) {
  // Both variables exist beforehand, so the checks can tell a deleted one from one that was kept.
  SetGlobal(u"Boot0004", LoadOption(LOAD_OPTION_ACTIVE, u"ours", kStickPath, Signed(0x4F420000)));
  SetGlobal(u"Boot0005", LoadOption(LOAD_OPTION_ACTIVE, u"users", kStickPath));
  BootOption* ours = Stored(kStickPath, true, 4);
  BootOption* users = Stored(kStickPath, false, 5);
  BootOption* matched = Stored(kStickPath, true, 6);
  // A made-up non-null value that only has to mark the option as matched.
  matched->MatchedHandle = reinterpret_cast<EFI_HANDLE>(0x1000);
  BootOption* group = Stored(Path({Bbs(2)}), true, 7);
  group->IsGroupEntry = TRUE;
  BootOption* legacy = Stored(Path({Bbs(2)}), false, 8);
  BBS_TABLE entry{};
  // A legacy option counts as found through this pointer; its MatchedHandle stays null.
  legacy->LegacyEntry = &entry;
  (void)ours;

  Run(RemoveStaleOptions);
  // `ours` has left the list, so its fate is checked through its variable and no longer through
  // the pointer.
  EXPECT_EQ(Options(), (std::vector<BootOption*>{users, matched, group, legacy}));
  EXPECT_FALSE(HasGlobal(u"Boot0004"));
  EXPECT_TRUE(HasGlobal(u"Boot0005"));
  EXPECT_EQ(users->Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  EXPECT_EQ(Data(users->FilePathList, users->FilePathListLength), Concat(MarkerPath(), kStickPath));
  for (BootOption* o : {matched, group, legacy}) EXPECT_EQ(o->Attributes, LOAD_OPTION_ACTIVE);
  // The entry is a local of this test while the option remains on the list, so the pointer is
  // withdrawn before the next step.
  legacy->LegacyEntry = nullptr;

  // At the next boot the marker comes off again.
  Run(StripMissingDeviceMarker);
  EXPECT_EQ(Data(users->FilePathList, users->FilePathListLength), kStickPath);
  EXPECT_EQ(users->Attributes, LOAD_OPTION_ACTIVE);
}

TEST_F(DiscoveryTest, AHiddenOptionKeepsItsPathWhenTheMarkerCannotBeAddedAndUnnumberedOnesDeleteNothing) {
  BootOption* users = Stored(kStickPath, false, 5);
  {
    // The scope is opened by hand so that the fault can be armed right before the call: the first
    // pool allocation after it is the one that fails.
    sim::DriverScope driver(platform);
    platform.Faults().FailPoolAllocation(1);
    RemoveStaleOptions();
  }
  // Hiding does not depend on the marker: the flag is set even when the path has to stay unmarked.
  EXPECT_EQ(users->Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  EXPECT_EQ(Data(users->FilePathList, users->FilePathListLength), kStickPath);
  DropBootOption(users);

  // A list whose marker would no longer fit the variable's 16-bit length stays as it is.
  Bytes longPath = Path({Node(1, 4, Bytes(0xFFF0 - 8, 0x11))});
  // The path takes 4 + 0xFFE8 + 4 = 0xFFF0 bytes with its header and end node. That leaves 15
  // bytes up to 0xFFFF, less than a vendor node with its GUID needs.
  BootOption* big = Stored(longPath, false, 6);
  Run(RemoveStaleOptions);
  EXPECT_EQ(big->FilePathListLength, longPath.size());
  EXPECT_EQ(big->Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  DropBootOption(big);

  SetGlobal(u"BootFFFF", LoadOption(LOAD_OPTION_ACTIVE, u"x", kStickPath));
  // A firmware-created option without a number is stale and leaves the list, but erasing it must
  // not touch a variable, not even BootFFFF.
  Stored(kStickPath, true, kUnnumberedOption);
  Run(RemoveStaleOptions);
  EXPECT_EQ(BootOptionList.Count, 0u);
  EXPECT_TRUE(HasGlobal(u"BootFFFF"));
}

}  // namespace
}  // namespace discovery_test
