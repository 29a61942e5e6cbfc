// The boot option records and lists: list operations, the two orderings and the stable merge
// sort, and the legacy and built-in shell predicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "bootmgr/bootoptions/boot_option.h"
#include "tests/bootoptions/option_bytes.h"

namespace {

using namespace option_test;

// Most tests append records to the global BootOptionList, sort or drop them, and check both the
// order and the links; one does the same for the discovered device list. Sorting is checked
// against std::stable_sort and, separately, for its number of comparisons and for service calls.
// The lists are global, so loops that build several lists drop all records between rounds. The
// predicate tests at the end need no platform and work on byte paths and a record on the stack.
class BootOptionListTest : public PlatformTest {
 protected:
  // A record with the given keys; `tag` tells the records apart after sorting.
  BootOption* Add(uint32_t priority, uint16_t number, bool groupEntry, uint32_t groupKey, uint32_t tag) {
    BootOption* o = NewBootOption();
    EXPECT_NE(o, nullptr);
    o->SortPriority = priority;
    o->OptionNumber = number;
    o->IsGroupEntry = groupEntry;
    o->GroupKey = groupKey;
    o->Attributes = tag;  // the tag rides in a field the comparators never look at
    return o;
  }
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> t;
    for (const BootOption* o : Options()) t.push_back(o->Attributes);
    return t;
  }
  // First/Last, every Prev link and the count agree with the Next chain.
  void ExpectLinksConsistent() const {
    UINT64 count = 0;
    const BootOption* prev = nullptr;
    for (const BootOption* o = BootOptionList.First; o != nullptr; o = o->Next) {
      EXPECT_EQ(o->Prev, prev);
      prev = o;
      ++count;
    }
    // After the walk prev is the last record reached, or null for an empty list, so Last must be
    // null as well in that case.
    EXPECT_EQ(BootOptionList.Last, prev);
    EXPECT_EQ(BootOptionList.Count, count);
  }
};

TEST_F(BootOptionListTest, NewOptionsHaveTheirDefaultsAndAreAppended) {
  BootOption* a = NewBootOption();
  BootOption* b = NewBootOption();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->Attributes, LOAD_OPTION_ACTIVE);
  // 0xFFFF stands for "no number": EraseBootOption deletes no variable for it.
  EXPECT_EQ(a->OptionNumber, 0xFFFF);
  // The largest unsigned value, so an option that never gets a priority sorts behind those with a
  // smaller one.
  EXPECT_EQ(a->SortPriority, 0xFFFFFFFFu);
  EXPECT_EQ(a->GroupKey, 0xFFFFFFFFu);
  EXPECT_EQ(a->LegacyIndex, 0xFFFF);
  EXPECT_EQ(a->Description, nullptr);
  EXPECT_EQ(a->FilePathList, nullptr);
  EXPECT_EQ(a->LegacyEntry, nullptr);
  EXPECT_FALSE(a->FirmwareCreated);
  EXPECT_FALSE(a->IsGroupEntry);
  EXPECT_EQ(Options(), (std::vector<BootOption*>{a, b}));
  ExpectLinksConsistent();
}

TEST_F(BootOptionListTest, DroppingFirstMiddleAndLastKeepsTheLinks) {
  std::vector<BootOption*> o;
  for (uint32_t i = 0; i < 5; ++i) o.push_back(Add(0, 0, false, 0, i));
  // The three drops take the three link cases in turn: 2 joins its neighbours 1 and 3, 0 moves
  // First, and 4 moves Last.
  DropBootOption(o[2]);
  ExpectLinksConsistent();
  DropBootOption(o[0]);
  ExpectLinksConsistent();
  DropBootOption(o[4]);
  ExpectLinksConsistent();
  EXPECT_EQ(Tags(), (std::vector<uint32_t>{1, 3}));
}

TEST_F(BootOptionListTest, EraseDeletesTheVariableOfANumberedOptionOnly) {
  PutGlobal(u"Boot0003", {1, 2, 3});
  // Present so that the test would notice if the number 0xFFFF were turned into a variable name
  // and deleted.
  PutGlobal(u"BootFFFF", {1});
  BootOption* numbered = Add(0, 3, false, 0, 0);
  BootOption* unnumbered = Add(0, 0xFFFF, false, 0, 1);
  EraseBootOption(numbered);
  EraseBootOption(unnumbered);
  EXPECT_EQ(Global(u"Boot0003"), nullptr);
  EXPECT_NE(Global(u"BootFFFF"), nullptr);
  EXPECT_EQ(BootOptionList.Count, 0u);
}

struct CompareCase {
  const char* name;
  // priority, number, group entry, group key of a and b
  std::tuple<uint32_t, uint16_t, bool, uint32_t> a, b;
  int byGroupKey, bySortPriority;  // sign of the result
};

// Only the sign of a comparator's result has a meaning, so the size is dropped before comparing.
int Sign(INTN v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST_F(BootOptionListTest, ComparatorsOrderByTheirKeysUnsigned) {
  // ByGroupKey looks at the group key, then puts the group entry first, then looks at the
  // priority; the number plays no part. BySortPriority starts with the priority, uses the number
  // and the group entry for ties, and ignores the group key. In the last two rows a signed 32-bit
  // comparison would give the opposite order, since 0x80000000 and 0xFFFFFFFF would be negative.
  const CompareCase cases[] = {
      {"all equal", {5, 1, false, 2}, {5, 1, false, 2}, 0, 0},
      {"priority decides sort-priority order", {1, 9, false, 2}, {2, 1, false, 2}, -1, -1},
      {"number breaks a priority tie", {5, 1, false, 2}, {5, 2, false, 2}, 0, -1},
      {"group entry first on equal keys", {5, 1, false, 2}, {5, 1, true, 2}, 1, 1},
      {"group key before everything", {1, 1, true, 3}, {9, 9, false, 2}, 1, -1},
      {"group entry before a smaller priority", {9, 1, true, 2}, {1, 1, false, 2}, -1, 1},
      {"unsigned priorities", {0x80000000u, 1, false, 2}, {1, 1, false, 2}, 1, 1},
      {"unsigned group keys", {1, 1, false, 0xFFFFFFFFu}, {1, 1, false, 0}, 1, 0},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    BootOption* a = Add(std::get<0>(c.a), std::get<1>(c.a), std::get<2>(c.a), std::get<3>(c.a), 0);
    BootOption* b = Add(std::get<0>(c.b), std::get<1>(c.b), std::get<2>(c.b), std::get<3>(c.b), 1);
    EXPECT_EQ(Sign(ByGroupKey(a, b)), c.byGroupKey);
    // Swapping the arguments must flip the sign; a sort cannot give a definite order with a
    // comparator that breaks this.
    EXPECT_EQ(Sign(ByGroupKey(b, a)), -c.byGroupKey);
    EXPECT_EQ(Sign(BySortPriority(a, b)), c.bySortPriority);
    EXPECT_EQ(Sign(BySortPriority(b, a)), -c.bySortPriority);
    DropAllBootOptions();
  }
}

TEST_F(BootOptionListTest, SortPutsTheGroupEntryFirstAndKeepsEqualOptionsInOrder) {
  Add(0x100, 1, false, 0, 0);
  Add(0x100, 1, true, 0, 1);   // group entry with the same keys: goes first
  Add(0x100, 1, false, 0, 2);  // equal to tag 0: stays behind it
  Add(0x080, 2, false, 0, 3);
  // Tag 3 leads with priority 0x080. The other three tie on priority and number, so group entry 1
  // comes next, and 0 and 2 keep the order in which they were added.
  SortBootOptionList(BySortPriority);
  EXPECT_EQ(Tags(), (std::vector<uint32_t>{3, 1, 0, 2}));
  ExpectLinksConsistent();
}

TEST_F(BootOptionListTest, SortIsAStableSortForEveryLengthAndComparator) {
  // The fixed seed gives the same random sequence in every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (BootOptionComparator comparator : {BySortPriority, ByGroupKey}) {
    // Covers the empty list, a single record and lengths that are not powers of two, where merging
    // meets runs of unequal length.
    for (uint32_t n : {0u, 1u, 2u, 3u, 5u, 8u, 13u, 33u, 100u}) {
      SCOPED_TRACE(n);
      // The keys come from a few values only: each comparator can tell at most 24 records apart,
      // so 33 and 100 records are sure to contain ties, and ties are what a stable sort is about.
      for (uint32_t i = 0; i < n; ++i)
        Add(random() % 4 * 0x100, static_cast<uint16_t>(random() % 3), random() % 2, random() % 3, i);
      // Holds the record pointers rather than their keys, so the comparison below also notices two
      // equal records that changed places.
      std::vector<BootOption*> expected = Options();
      // std::stable_sort wants a "less than", which is a negative result of the comparator.
      std::stable_sort(expected.begin(), expected.end(),
                       [&](const BootOption* a, const BootOption* b) { return comparator(a, b) < 0; });
      SortBootOptionList(comparator);
      EXPECT_EQ(Options(), expected);
      ExpectLinksConsistent();
      DropAllBootOptions();
    }
  }
}

// The sort relinks the records where they are: no service is called (so nothing is allocated),
// and a list of n records costs at most n * ceil(log2 n) comparisons, whatever the keys.
uint64_t gSortComparisons = 0;
// A comparator receives just the two records, so the count has to go through a global.
INTN CountedBySortPriority(const BootOption* a, const BootOption* b) {
  ++gSortComparisons;
  return BySortPriority(a, b);
}

TEST_F(BootOptionListTest, SortAllocatesNothingAndStaysWithinNLogNComparisons) {
  std::mt19937 random(11);
  // 64 is a power of two and 4097 lies one above another, where the rounded-up logarithm has just
  // grown to 13; the limit there is 4097 * 13 = 53261 comparisons.
  for (uint32_t n : {2u, 3u, 7u, 64u, 1000u, 4097u}) {
    SCOPED_TRACE(n);
    for (uint32_t i = 0; i < n; ++i)
      Add(static_cast<uint32_t>(random()), static_cast<uint16_t>(random()), random() % 8 == 0, 0, i);
    // Both baselines are taken after the records are added, so that only the sort is measured.
    const size_t calls = platform.Trace().Entries().size();
    const size_t live = platform.Memory().LiveDriverAllocations();
    gSortComparisons = 0;
    SortBootOptionList(CountedBySortPriority);
    // The live count below would miss a buffer that is allocated and freed again within the sort;
    // the call trace would show it.
    EXPECT_EQ(platform.Trace().Entries().size(), calls);
    EXPECT_EQ(platform.Memory().LiveDriverAllocations(), live);
    // Becomes the logarithm rounded up: for n = 7 the powers 1, 2 and 4 are too small and 8 is
    // enough, giving 3.
    uint64_t log2n = 0;
    while ((uint64_t{1} << log2n) < n) ++log2n;
    EXPECT_LE(gSortComparisons, n * log2n);
    const std::vector<BootOption*> sorted = Options();
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                               [](const BootOption* a, const BootOption* b) { return BySortPriority(a, b) < 0; }));
    ExpectLinksConsistent();
    DropAllBootOptions();
  }
}

TEST_F(BootOptionListTest, DiscoveredDevicesComeFromTheHandleDatabaseInOrder) {
  static constexpr EFI_GUID kMarker = {0x1F3D2C4B, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::vector<EFI_HANDLE> made;
  for (int i = 0; i < 3; ++i) {
    EFI_HANDLE h = nullptr;
    // A null handle makes the boot service create a new one, so each round yields another handle.
    // The interface may be null, as just the presence of the protocol matters here.
    ASSERT_EQ(platform.BootServices()->InstallProtocolInterface(&h, &kMarker, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
    made.push_back(h);
  }
  AddDevicesWithProtocol(kMarker);
  std::vector<EFI_HANDLE> listed;
  for (DiscoveredDevice* d = DiscoveredDeviceList.First; d != nullptr; d = d->Next) {
    listed.push_back(d->Handle);
    EXPECT_EQ(d->LegacyIndex, 0xFFFF);
    EXPECT_EQ(d->LegacyEntry, nullptr);
  }
  EXPECT_EQ(listed, made);
  EXPECT_EQ(DiscoveredDeviceList.Count, 3u);

  // Dropping the middle of three must leave the outer two linked to each other in both directions.
  DropDiscoveredDevice(DiscoveredDeviceList.First->Next);
  EXPECT_EQ(DiscoveredDeviceList.Count, 2u);
  EXPECT_EQ(DiscoveredDeviceList.First->Next, DiscoveredDeviceList.Last);
  EXPECT_EQ(DiscoveredDeviceList.Last->Prev, DiscoveredDeviceList.First);

  static constexpr EFI_GUID kNobody = {0x1F3D2C4C, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  AddDevicesWithProtocol(kNobody);
  // A protocol on no handle adds nothing, and the call leaves the devices already listed where
  // they are.
  EXPECT_EQ(DiscoveredDeviceList.Count, 2u);
}

// ---- Predicates ---------------------------------------------------------------------------------

Bytes ShellVendor() {
  // A media vendor node: 4 header bytes and the 16-byte GUID, 20 bytes in all.
  return Node(4, 3, {0x5C, 0xB9, 0x23, 0x50, 0x26, 0xDB, 0x9B, 0x42, 0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12});
}
// Just the first byte of the file GUID varies, so 0xB7 gives the shell file and 0xB8 a GUID that
// differs from it in that byte alone.
Bytes FirmwareFile(uint8_t firstByte) {
  return Node(4, 6, {firstByte, 0xD6, 0x7A, 0xC5, 0x15, 0x05, 0xA8, 0x40, 0x9D, 0x21, 0x55, 0x16, 0x52, 0x85, 0x4E, 0x37});
}

TEST(BuiltInShellPath, IsTheVendorNodeAloneOrWithTheShellFile) {
  struct Case {
    const char* name;
    Bytes path;
    bool expected;
  };
  Bytes longerVendor = ShellVendor();
  longerVendor.push_back(0);
  // The length field is raised along with the extra byte (4 + 16 + 1), so the node is consistent
  // in itself and fails only for not being exactly 20 bytes long.
  longerVendor[2] = 21;
  Bytes otherGuid = ShellVendor();
  // Index 10 lies inside the GUID, which takes up bytes 4 to 19; one flipped bit there is enough
  // to refuse the path.
  otherGuid[10] ^= 1;
  // In the end-instance row no End-Entire node follows, so the check has to accept an end node of
  // either kind and stop there.
  const Case cases[] = {
      {"vendor node alone", Path({ShellVendor()}), true},
      {"vendor node, end-instance", [] { Bytes p = ShellVendor(); Append(p, {0x7F, 0x01, 4, 0}); return p; }(), true},
      {"vendor node, shell file", Path({ShellVendor(), FirmwareFile(0xB7)}), true},
      {"vendor node, another file", Path({ShellVendor(), FirmwareFile(0xB8)}), false},
      {"vendor node, file path", Path({ShellVendor(), FileNode(u"\\shell.efi")}), false},
      {"vendor node one byte longer", Path({longerVendor}), false},
      {"another vendor GUID", Path({otherGuid}), false},
      {"other first node", Path({PciRoot(0), ShellVendor()}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsBuiltInShellPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(c.path.data())), c.expected);
  }
  EXPECT_FALSE(IsBuiltInShellPath(nullptr));
}

TEST(LegacyOption, FollowsTheFirstNodeOrTheLegacyEntry) {
  Bytes bbs = Path({Bbs(0x80)});
  Bytes uefi = Path({PciRoot(0), Pci(0x17, 0)});
  BBS_TABLE entry = {};
  // Stands outside the list and borrows its path from the byte vectors above, so it must not be
  // passed to the drop functions, which deal with list records.
  BootOption option = {};
  EXPECT_FALSE(IsLegacyOption(&option));
  // The entry is all zero: without a path, its presence decides and not its contents.
  option.LegacyEntry = &entry;
  EXPECT_TRUE(IsLegacyOption(&option));
  option.FilePathList = uefi.data();
  option.FilePathListLength = uefi.size();
  EXPECT_FALSE(IsLegacyOption(&option));  // the path decides once there is one
  option.FilePathList = bbs.data();
  option.FilePathListLength = bbs.size();
  // Cleared so that the BBS node at the start of the path is the only thing left that can make the
  // option a legacy one.
  option.LegacyEntry = nullptr;
  EXPECT_TRUE(IsLegacyOption(&option));
}

}  // namespace
