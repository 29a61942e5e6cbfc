// Where new loader options stand ("NewOptionPolicy"), the copy of "BootOrder" in
// "EfiOsBootOrder", and the Windows To Go mark with the next-boot selection that follows it.
#include "tests/osloader/osloader_fixture.h"

namespace osloader_test {
namespace {

class Placement : public OsLoaderTest {
 protected:
  Placement() { AddMultiDisk(); }
  // Two stored options, two new loader options and a new stick, as NumberNewOptions leaves them.
  void MakeList() {
    stored1 = Named(u"one", Path({Usb(1)}), false, 1);
    stored1->SortPriority = 0x100;
    stored2 = Named(u"two", Path({Usb(2)}), false, 2);
    stored2->SortPriority = 0x200;
    {
      sim::DriverScope driver(platform);
      ASSERT_TRUE(CreateOsLoaderOption(multiData, ShimLoaderTable[5].Preferred));
      ASSERT_TRUE(CreateOsLoaderOption(multiEsp, OsLoaderTable[0]));
    }
    fedora = Options()[2];
    windows = Options()[3];
    fedora->SortPriority = 0x201;
    windows->SortPriority = 0x202;
    stick = Named(u"UEFI: USB", Path({Usb(3)}), true, 5);
    stick->SortPriority = 0x203;
  }
  std::vector<uint32_t> Priorities() {
    return {stored1->SortPriority, stored2->SortPriority, fedora->SortPriority, windows->SortPriority,
            stick->SortPriority};
  }
  BootOption *stored1 = nullptr, *stored2 = nullptr, *fedora = nullptr, *windows = nullptr, *stick = nullptr;
};

TEST_F(Placement, NewOptionPolicyPutsTheNewLoaderOptionsFirstLastOrFromZeroInCreationOrder) {
  struct Case {
    const char* name;
    std::optional<Bytes> policy;
    std::vector<uint32_t> priorities;
  } cases[] = {
      {"absent", std::nullopt, {0x100, 0x200, 0x201, 0x202, 0x203}},
      {"0", Bytes{0}, {0x100, 0x200, 0x201, 0x202, 0x203}},
      {"not one byte", Bytes{1, 0}, {0x100, 0x200, 0x201, 0x202, 0x203}},
      {"1: first", Bytes{1}, {0x102, 0x202, 0x100, 0x101, 0x205}},
      {"2: last", Bytes{2}, {0x100, 0x200, 0x204, 0x205, 0x203}},
      {"7: from zero", Bytes{7}, {0x100, 0x200, 0, 1, 0x203}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeList();
    if (c.policy) SetOsVariable(u"NewOptionPolicy", *c.policy);
    Run(ApplyNewOptionPolicy);
    EXPECT_EQ(Priorities(), c.priorities);
    EXPECT_EQ(NewOsLoaderOptions.Count, 0u);
    EXPECT_EQ(NewOsLoaderOptions.Lists, nullptr);
    DropAllBootOptions();
    DeleteOsVariable(u"NewOptionPolicy");
  }
}

TEST_F(Placement, PuttingThemFirstStartsAtTheSmallestPriorityWhereverItStands) {
  MakeList();
  // The lowest place belongs to the second option, not to the first of the list.
  stored1->SortPriority = 0x180;
  stored2->SortPriority = 0x80;
  SetOsVariable(u"NewOptionPolicy", {1});
  Run(ApplyNewOptionPolicy);
  EXPECT_EQ(Priorities(), (std::vector<uint32_t>{0x182, 0x82, 0x80, 0x81, 0x205}));
}

TEST_F(Placement, AListThatNowBelongsToAnotherOptionIsNotPlaced) {
  MakeList();
  // The Fedora option was dropped and its list's address went to the stick's new list.
  stick->FilePathList = fedora->FilePathList;
  stick->FilePathListLength = fedora->FilePathListLength;
  fedora->FilePathList = static_cast<UINT8*>(AllocBootPool(4));
  std::memcpy(fedora->FilePathList, End().data(), 4);
  fedora->FilePathListLength = 4;
  SetOsVariable(u"NewOptionPolicy", {2});
  Run(ApplyNewOptionPolicy);
  EXPECT_EQ(stick->SortPriority, 0x203u);
  EXPECT_EQ(fedora->SortPriority, 0x201u);
  EXPECT_EQ(windows->SortPriority, 0x205u);  // the second place of the two
}

TEST_F(Placement, WithoutNewLoaderOptionsThePolicyChangesNothing) {
  stored1 = Named(u"one", Path({Usb(1)}), false, 1);
  stored1->SortPriority = 0x100;
  SetOsVariable(u"NewOptionPolicy", {1});
  Run(ApplyNewOptionPolicy);
  EXPECT_EQ(stored1->SortPriority, 0x100u);
}

TEST_F(OsLoaderTest, EfiOsBootOrderIsACopyOfBootOrder) {
  Run(WriteEfiOsBootOrder);
  EXPECT_EQ(OsVariable(u"EfiOsBootOrder"), nullptr);
  BootOrder({3, 1, 0x2A});
  Run(WriteEfiOsBootOrder);
  const sim::Variable* copy = OsVariable(u"EfiOsBootOrder");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->data, Order({3, 1, 0x2A}));
  EXPECT_EQ(copy->attributes, 3u);
}

// A failed access skips what it was for; no step reports it as an error of the boot.
TEST_F(OsLoaderTest, NoStepReportsAnError) {
  const auto status = [&](EFI_STATUS (*step)()) {
    sim::DriverScope driver(platform);
    return step();
  };
  // No "BootOrder", no file system at all.
  EXPECT_EQ(status(RemoveDuplicateDiskOptions), EFI_SUCCESS);
  EXPECT_EQ(status(DetectOsLoaders), EFI_SUCCESS);
  EXPECT_EQ(status(WriteEfiOsBootOrder), EFI_SUCCESS);
  // "BootOrder" there but no pool for the summaries; a copy or a mark that cannot be written.
  BootOrder({1});
  platform.Faults().FailPoolAllocation(2);
  EXPECT_EQ(status(RemoveDuplicateDiskOptions), EFI_SUCCESS);
  platform.Faults().Clear();
  platform.Faults().FailSetVariable(1);
  EXPECT_EQ(status(WriteEfiOsBootOrder), EFI_SUCCESS);
  platform.Faults().Clear();
  EXPECT_EQ(OsVariable(u"EfiOsBootOrder"), nullptr);
  SetOsVariable(u"EfiOsAttribute", Signed(1));
  platform.Faults().FailSetVariable(1);
  EXPECT_EQ(status(AddWindowsToGoOption), EFI_SUCCESS);
  platform.Faults().Clear();
  EXPECT_NE(OsVariable(u"EfiOsAttribute"), nullptr);  // the failed deletion left it
}

// Windows disks on SATA and on two USB sticks of 32 GiB and 3 MiB.
class WindowsToGo : public OsLoaderTest {
 protected:
  WindowsToGo() {
    AddMultiDisk();
    large = PartitionsOf(AddStick(Disks().WindowsLarge, 1)).at(0);
    small = PartitionsOf(AddStick(Disks().WindowsSmall, 2)).at(0);
  }
  BootOption* MatchedTo(EFI_HANDLE handle, const std::u16string& name, uint16_t number) {
    BootOption* o = Named(name, PathOf(handle), false, number);
    o->MatchedHandle = handle;
    return o;
  }
  EFI_HANDLE large = nullptr;
  EFI_HANDLE small = nullptr;
};

TEST_F(WindowsToGo, AToGoOptionBesideASmallAndALargeWindowsDiskMarksTheNextBoot) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::u16string>> options;  // 0 fixed ESP, 1 large, 2 small, 3 data partition
    bool marked;
  } cases[] = {
      {"to go, fixed, large", {{2, u"USB Entry for Windows To Go"}, {0, u"w"}, {1, u"l"}}, true},
      {"to go, small stick, large", {{0, u"USB Entry for Windows To Go"}, {2, u"s"}, {1, u"l"}}, true},
      // Once the large disk is seen no later USB disk is measured.
      {"large before small", {{0, u"USB Entry for Windows To Go"}, {1, u"l"}, {2, u"s"}}, false},
      {"no large disk", {{1, u"USB Entry for Windows To Go"}, {0, u"w"}, {2, u"s"}}, false},
      {"no to go option", {{0, u"w"}, {1, u"l"}, {2, u"s"}}, false},
      // The second to-go option is looked at like any other.
      {"two to go options", {{0, u"USB Entry for Windows To Go"}, {1, u"USB Entry for Windows To Go"},
                             {2, u"s"}}, false},
      // Without Windows on it a partition tells nothing.
      {"no Windows", {{0, u"USB Entry for Windows To Go"}, {3, u"d"}, {1, u"l"}}, false},
  };
  const EFI_HANDLE handles[] = {multiEsp, large, small, multiData};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t n = 1;
    for (const auto& [which, name] : c.options) MatchedTo(handles[which], name, n++);
    Run(AddWindowsToGoOption);
    const sim::Variable* mark = OsVariable(u"EfiOsAttribute");
    EXPECT_EQ(mark != nullptr, c.marked);
    if (mark != nullptr) {
      EXPECT_EQ(mark->data, Signed(1));
      EXPECT_EQ(mark->attributes, 3u);
      DeleteOsVariable(u"EfiOsAttribute");
    }
    EXPECT_FALSE(HasGlobal(u"BootNext"));
    DropAllBootOptions();
  }
}

TEST_F(WindowsToGo, TheMarkedBootSelectsTheFirstPreviousOptionOffUsbAndClearsTheMark) {
  struct Case {
    const char* name;
    bool firstMatched;
    std::u16string secondName;
    Bytes previousOrder;
    uint32_t mark;
    std::optional<uint16_t> bootNext;
    bool markLeft;
  } cases[] = {
      {"the fixed disk after the stick", true, u"w", Order({1, 2, 3}), 1, 2, false},
      {"an unmatched option ends the walk", false, u"w", Order({1, 2, 3}), 1, std::nullopt, false},
      {"the to-go option ends the walk", true, u"USB Entry for Windows To Go", Order({1, 2, 3}), 1, std::nullopt,
       false},
      {"not in the previous order", true, u"w", Order({1, 3}), 1, std::nullopt, false},
      {"no previous order", true, u"w", Bytes{}, 1, std::nullopt, false},
      {"mark without bit 0", true, u"w", Order({1, 2, 3}), 2, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootOption* first = MatchedTo(small, u"s", 1);
    if (!c.firstMatched) first->MatchedHandle = nullptr;
    MatchedTo(multiEsp, c.secondName, 2);
    MatchedTo(multiData, u"d", 3);
    SetOsVariable(u"EfiOsAttribute", Signed(c.mark));
    if (!c.previousOrder.empty()) SetOsVariable(u"EfiOsBootOrder", c.previousOrder);
    Run(AddWindowsToGoOption);
    const std::optional<Bytes> next = Global(u"BootNext");
    EXPECT_EQ(next.has_value(), c.bootNext.has_value());
    if (c.bootNext) {
      EXPECT_EQ(*next, Order({*c.bootNext}));
      EXPECT_EQ(platform.Variables().Find(u"BootNext", EFI_GLOBAL_VARIABLE)->attributes, 7u);
    }
    EXPECT_EQ(OsVariable(u"EfiOsAttribute") != nullptr, c.markLeft);
    DeleteOsVariable(u"EfiOsAttribute");
    DeleteOsVariable(u"EfiOsBootOrder");
    DeleteGlobal(u"BootNext");
    DropAllBootOptions();
  }
}

}  // namespace
}  // namespace osloader_test
