// Step ArrangeWindowsToGoOptions: Windows To Go options whose stick is away stay visible with
// their own paths; other options, ours, and every option after the second one named so are
// left as they are.
#include "bootmgr/discovery/discovery.h"
#include "tests/orders/orders_fixture.h"

namespace {

using namespace orders_test;

constexpr char16_t kWtg[] = u"USB Entry for Windows To Go";
constexpr char16_t kWtgLogo[] = u"USB Entry for Windows To Go Logo Test";

class WindowsToGoTest : public OrdersTest {
 protected:
  // A user's option as RemoveStaleOptions leaves it when its device is missing: hidden, the
  // marker in front of its paths.
  BootOption* Stale(const std::u16string& name, const Bytes& paths = UsbStick()) {
    return Add(Cat(MarkerPath(), paths), 1, name, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  }
};

TEST_F(WindowsToGoTest, BothNamesComeBackVisibleWithTheirOwnPaths) {
  const Bytes twoPaths = Cat(UsbStick(), Path({FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
  BootOption* wtg = Stale(kWtg);
  BootOption* logo = Stale(kWtgLogo, twoPaths);
  Run(ArrangeWindowsToGoOptions);
  EXPECT_EQ(wtg->Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(PathsOf(wtg), UsbStick());
  EXPECT_EQ(logo->Attributes, LOAD_OPTION_ACTIVE);
  // Only the first path (the marker) goes; the rest of the list keeps its order.
  EXPECT_EQ(PathsOf(logo), twoPaths);
}

TEST_F(WindowsToGoTest, OptionsThatAreNotStaleWindowsToGoOptionsAreLeftAlone) {
  BBS_TABLE entry{};
  entry.DeviceType = BBS_USB;
  struct Case {
    const char* what;
    BootOption* option;
  } cases[] = {
      {"another name", Stale(u"USB Entry for Windows")},
      {"a name that only begins like it", Stale(u"USB Entry for Windows To Go 2")},
      {"matched in this boot", Stale(kWtg)},
      {"with a legacy entry", Stale(kWtg)},
      {"a legacy path", Add(Path({Bbs(BBS_USB)}), 1, kWtg, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN)},
      {"without a name", Stale(kWtg)},
  };
  cases[2].option->MatchedHandle = reinterpret_cast<EFI_HANDLE>(0x1000);
  cases[3].option->LegacyEntry = &entry;
  FreePool(cases[5].option->Description);
  cases[5].option->Description = nullptr;
  std::vector<Bytes> before;
  for (const Case& c : cases) before.push_back(PathsOf(c.option));
  Run(ArrangeWindowsToGoOptions);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].option->Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN) << cases[i].what;
    EXPECT_EQ(PathsOf(cases[i].option), before[i]) << cases[i].what;
  }
}

TEST_F(WindowsToGoTest, AtMostTwoAreHandledAndOursCountAmongThem) {
  BootOption* ours = Stale(kWtg);
  ours->FirmwareCreated = TRUE;
  BootOption* second = Stale(kWtgLogo);
  BootOption* third = Stale(kWtg);
  Run(ArrangeWindowsToGoOptions);
  // Ours stays as it is, and counts.
  EXPECT_EQ(ours->Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  EXPECT_EQ(PathsOf(ours), Cat(MarkerPath(), UsbStick()));
  EXPECT_EQ(second->Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(PathsOf(second), UsbStick());
  EXPECT_EQ(third->Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  EXPECT_EQ(PathsOf(third), Cat(MarkerPath(), UsbStick()));
}

TEST_F(WindowsToGoTest, AnOptionItsOwnerHidStaysHidden) {
  // The marker RemoveStaleOptions puts in front of an option that was hidden already: one data
  // byte says so.
  Bytes marker = MarkerPath();
  marker.insert(marker.begin() + 20, kOwnerHiddenMark);
  marker[2] = 21;
  BootOption* hidden = Add(Cat(marker, UsbStick()), 1, kWtg, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  Run(ArrangeWindowsToGoOptions);
  EXPECT_EQ(hidden->Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  EXPECT_EQ(PathsOf(hidden), UsbStick());
}

TEST_F(WindowsToGoTest, OnlyTheMarkerIsEverTakenOff) {
  // Hidden without the marker in front (the prefixing failed): the first path is its own.
  const Bytes twoPaths = Cat(UsbStick(), Path({FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
  BootOption* unmarked = Add(twoPaths, 1, kWtg, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  // The marker with nothing behind it, and a marker whose path does not hold together.
  BootOption* markerOnly = Add(MarkerPath(), 2, kWtgLogo, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  Run(ArrangeWindowsToGoOptions);
  EXPECT_EQ(unmarked->Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(PathsOf(unmarked), twoPaths);
  EXPECT_EQ(markerOnly->Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(PathsOf(markerOnly), MarkerPath());

  DropAllBootOptions();
  Bytes broken = Cat(MarkerPath(), UsbStick());
  broken[20 + 2] = 0xF0;  // the marker's End node claims 240 bytes, past the list
  BootOption* cut = Add(broken, 3, kWtg, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  Run(ArrangeWindowsToGoOptions);
  EXPECT_EQ(PathsOf(cut), broken);
}

}  // namespace
