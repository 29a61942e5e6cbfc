// Steps ConnectVideoOutputPath and BindVideoOutputDriver, the hooked Start, and the search for a
// controller's native display driver, on a real PCI subsystem with the display controller
// driver (whose controllers have a default output and kSecondOutput).
#include <gtest/gtest.h>

#include "bootmgr/steps/steps.h"
#include "bootmgr/video/video.h"
#include "common/image_context.h"
#include "sim/services/video/graphics_platform.h"
#include "tests/video/video_fixture.h"

namespace {

using video_test::AcpiAdr;
using video_test::Append;
using video_test::Bytes;
using video_test::Display;
using video_test::kOnboard;
using video_test::kSecondOutput;
using video_test::kUnknownOutput;
using video_test::RootPort;
using Strings = std::vector<std::string>;

class VideoOutput : public video_test::VideoTest {
 protected:
  // The integrated graphics and one add-in card behind Pci(1,0).
  void BuildMachine() { Build({Display(0x02, 0, kOnboard), RootPort(0x01, 0, {Display(0x00, 0)})}); }
  Bytes Onboard() const { return PathOf({{0x02, 0}}); }
  Bytes Card() const { return PathOf({{0x01, 0}, {0x00, 0}}); }
  EFI_HANDLE CardHandle() const { return Handle({{0x01, 0}, {0x00, 0}}); }

  void Connect(const Bytes& controller) {
    sim::ModelScope scope(platform);
    Bytes path = controller;
    EFI_DEVICE_PATH_PROTOCOL* remaining = video_test::Dp(path);
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(platform.BootServices()->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &h), EFI_SUCCESS);
    platform.BootServices()->ConnectController(h, nullptr, nullptr, TRUE);
  }
  EFI_DRIVER_BINDING_PROTOCOL* DisplayBinding() {
    sim::ModelScope scope(platform);
    VOID* b = nullptr;
    platform.BootServices()->HandleProtocol(display->Handle(), &EFI_DRIVER_BINDING_PROTOCOL_GUID, &b);
    return static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(b);
  }
  size_t HookCount() const {
    size_t n = 0;
    for (StartHookRecord* r = gVideo.Hooks; r != nullptr; r = r->Next) ++n;
    return n;
  }
};

// ---- Finding the driver ----------------------------------------------------------------------------
TEST_F(VideoOutput, TheControllersDriverIsTheOneThatHasItOpenByDriver) {
  BuildMachine();
  EFI_HANDLE agent = nullptr;
  EXPECT_EQ(FindControllerDriver(CardHandle(), &agent), EFI_NOT_FOUND);
  Connect(Card());
  ASSERT_EQ(FindControllerDriver(CardHandle(), &agent), EFI_SUCCESS);
  EXPECT_EQ(agent, display->Handle());
  EXPECT_EQ(FindControllerDriver(CardHandle(), nullptr), EFI_INVALID_PARAMETER);
  // The root port behind which the card sits is held by no driver (only by its children).
  EXPECT_EQ(FindControllerDriver(Handle({{0x01, 0}}), &agent), EFI_NOT_FOUND);
}

TEST_F(VideoOutput, ANativeDisplayDriverDrivesADisplayAndCarriesNoExclusionMark) {
  BuildMachine();
  EFI_PCI_IO_PROTOCOL* card = nullptr;
  EFI_PCI_IO_PROTOCOL* port = nullptr;
  {
    sim::ModelScope scope(platform);
    platform.BootServices()->HandleProtocol(CardHandle(), &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&card));
    platform.BootServices()->HandleProtocol(Handle({{0x01, 0}}), &EFI_PCI_IO_PROTOCOL_GUID,
                                            reinterpret_cast<VOID**>(&port));
  }
  EXPECT_EQ(IsNativeDisplayDriver(display->Handle(), card), EFI_SUCCESS);
  EXPECT_EQ(IsNativeDisplayDriver(display->Handle(), port), EFI_UNSUPPORTED);  // a bridge
  ASSERT_EQ(sim::video::MarkExcludedGraphicsDriver(platform, display->Handle()), EFI_SUCCESS);
  EXPECT_EQ(IsNativeDisplayDriver(display->Handle(), card), EFI_UNSUPPORTED);
}

// ---- ConnectVideoOutputPath --------------------------------------------------------------------------
TEST_F(VideoOutput, TheStoredOutputIsConnectedAndKept) {
  BuildMachine();
  const Bytes stored = Append(Card(), AcpiAdr(kSecondOutput));
  SetStoredOutput(stored);
  EXPECT_EQ(ConnectVideoOutputPath(), EFI_SUCCESS);
  EXPECT_EQ(OutputTexts(), (Strings{"PciRoot(0)/Pci(1,0)/Pci(0,0)/Adr(80010200)"}));
  EXPECT_EQ(StoredOutput(), stored);
}

TEST_F(VideoOutput, AStoredOutputThatNoLongerExistsIsDeleted) {
  BuildMachine();
  Connect(Onboard());  // a graphics output exists, just not the stored one
  SetStoredOutput(Append(Card(), AcpiAdr(kUnknownOutput)));
  EXPECT_EQ(ConnectVideoOutputPath(), EFI_SUCCESS);
  EXPECT_FALSE(StoredOutput().has_value());
  EXPECT_EQ(OutputTexts(), (Strings{"PciRoot(0)/Pci(2,0)/Adr(80010100)"}));
}

TEST_F(VideoOutput, AStoredOutputOfAControllerThatIsGoneIsDeleted) {
  BuildMachine();
  SetStoredOutput(Append(PathOf({{0x05, 0}}), AcpiAdr(kSecondOutput)));
  EXPECT_EQ(ConnectVideoOutputPath(), EFI_SUCCESS);
  EXPECT_FALSE(StoredOutput().has_value());
  EXPECT_TRUE(StartTexts().empty());
}

// When the walk along the stored path leaves the output missing, the display controller on the
// path is connected once more, recursively, with the output node, provided its driver is a
// native display driver.
TEST_F(VideoOutput, TheDisplayControllerOnThePathIsConnectedOnceMoreWhenItsDriverIsNative) {
  struct Case {
    const char* Name;
    bool Started;
    bool Excluded;
    size_t Connects;
  };
  const Case cases[] = {
      {"started by a native driver", true, false, 2},
      {"not started", false, false, 1},
      {"started by an excluded driver", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    display.reset();
    pci.reset();
    BuildMachine();
    if (c.Started) Connect(Card());
    if (c.Excluded) ASSERT_EQ(sim::video::MarkExcludedGraphicsDriver(platform, display->Handle()), EFI_SUCCESS);
    SetStoredOutput(Append(Card(), AcpiAdr(kUnknownOutput)));
    const size_t before = platform.Trace().Count("ConnectController", sim::Caller::Driver);
    ConnectVideoOutputPath();
    EXPECT_EQ(platform.Trace().Count("ConnectController", sim::Caller::Driver) - before, c.Connects);
    EXPECT_FALSE(StoredOutput().has_value());
  }
}

TEST_F(VideoOutput, BytesThatAreNoWholeDevicePathAreDroppedUnwalked) {
  BuildMachine();
  const Bytes card = Card();
  const Bytes cases[] = {
      {0x02, 0x01},                                         // half a header
      Bytes(card.begin(), card.end() - 4),                  // no end node
      Append(card, {0x02, 0x03, 0x40, 0x00, 0, 1, 1, 0x80}),  // a node running past the data
      {0x7F, 0xFF, 0x08, 0x00},                             // an end node longer than itself
  };
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE(video_test::Text(bytes));
    SetStoredOutput(bytes);
    EXPECT_EQ(ConnectVideoOutputPath(), EFI_SUCCESS);
    EXPECT_FALSE(StoredOutput().has_value());
    EXPECT_TRUE(StartTexts().empty());
  }
}

// A read that fails for want of pool says nothing about the stored output: it is kept.
TEST_F(VideoOutput, AStoredOutputThatCannotBeReadIsKept) {
  BuildMachine();
  const Bytes stored = Append(Card(), AcpiAdr(kSecondOutput));
  SetStoredOutput(stored);
  platform.Faults().FailPoolAllocation(1);
  EXPECT_EQ(ConnectVideoOutputPath(), EFI_SUCCESS);
  platform.Faults().Clear();
  EXPECT_EQ(StoredOutput(), stored);
}

TEST_F(VideoOutput, WithoutAStoredOutputNothingHappens) {
  BuildMachine();
  const size_t writes = platform.Trace().Count("SetVariable");
  EXPECT_EQ(ConnectVideoOutputPath(), EFI_SUCCESS);
  EXPECT_EQ(platform.Trace().Count("SetVariable"), writes);
  EXPECT_EQ(platform.Trace().Count("ConnectController", sim::Caller::Driver), 0u);
}

// ---- BindVideoOutputDriver and the hooked Start --------------------------------------------------------
TEST_F(VideoOutput, EveryNativeDisplayDriverIsHookedOnceWhenAnOutputIsStored) {
  BuildMachine();
  Connect(Onboard());
  Connect(Card());
  EFI_DRIVER_BINDING_PROTOCOL* binding = DisplayBinding();
  const auto original = binding->Start;
  SetStoredOutput(Append(Card(), AcpiAdr(kSecondOutput)));
  EXPECT_EQ(BindVideoOutputDriver(), EFI_SUCCESS);
  EXPECT_EQ(binding->Start, &HookedStart);
  ASSERT_EQ(HookCount(), 1u);  // one driver behind two controllers: one record
  EXPECT_EQ(gVideo.Hooks->Binding, binding);
  EXPECT_EQ(gVideo.Hooks->SavedStart, original);
  // At most once per boot.
  EXPECT_EQ(BindVideoOutputDriver(), EFI_SUCCESS);
  EXPECT_EQ(HookCount(), 1u);
}

// Whatever allocation or binding lookup fails, a driver is either hooked with a record that
// holds its own Start, or left as it was: never hooked without a way back to its Start.
TEST_F(VideoOutput, AFailureOnTheWayLeavesTheDriverUnhooked) {
  BuildMachine();
  Connect(Card());
  SetStoredOutput(Append(Card(), AcpiAdr(kSecondOutput)));
  EFI_DRIVER_BINDING_PROTOCOL* binding = DisplayBinding();
  const auto original = binding->Start;
  size_t unhooked = 0;
  for (uint64_t k = 1; k <= 64; ++k) {
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE((kind == 0 ? "allocation " : "OpenProtocol ") + std::to_string(k));
      binding->Start = original;
      ResetVideoState();
      if (kind == 0) platform.Faults().FailPoolAllocation(k);
      else platform.Faults().FailService("OpenProtocol", k, EFI_UNSUPPORTED);
      EXPECT_EQ(BindVideoOutputDriver(), EFI_SUCCESS);
      platform.Faults().Clear();
      if (binding->Start == original) {
        EXPECT_EQ(HookCount(), 0u);
        ++unhooked;
      } else {
        EXPECT_EQ(binding->Start, &HookedStart);
        ASSERT_EQ(HookCount(), 1u);
        EXPECT_EQ(gVideo.Hooks->SavedStart, original);
      }
    }
  }
  EXPECT_GT(unhooked, 0u);
  binding->Start = original;
}

TEST_F(VideoOutput, NoDriverIsHookedWithoutAStoredOutputOrWhenItIsExcluded) {
  BuildMachine();
  Connect(Card());
  EFI_DRIVER_BINDING_PROTOCOL* binding = DisplayBinding();
  const auto original = binding->Start;
  EXPECT_EQ(BindVideoOutputDriver(), EFI_SUCCESS);
  EXPECT_EQ(binding->Start, original);
  EXPECT_EQ(HookCount(), 0u);

  ResetVideoState();
  SetStoredOutput(Append(Card(), AcpiAdr(kSecondOutput)));
  ASSERT_EQ(sim::video::MarkExcludedGraphicsDriver(platform, display->Handle()), EFI_SUCCESS);
  EXPECT_EQ(BindVideoOutputDriver(), EFI_SUCCESS);
  EXPECT_EQ(binding->Start, original);
  EXPECT_EQ(HookCount(), 0u);
}

TEST_F(VideoOutput, AHookedDriverProducesTheStoredOutputFirst) {
  BuildMachine();
  Connect(Onboard());
  SetStoredOutput(Append(Card(), AcpiAdr(kSecondOutput)));
  BindVideoOutputDriver();
  Connect(Card());
  EXPECT_EQ(StartTexts().back(), "PciRoot(0)/Pci(1,0)/Pci(0,0) <- Adr(80010200)");
  EXPECT_EQ(OutputTexts(), (Strings{"PciRoot(0)/Pci(2,0)/Adr(80010100)", "PciRoot(0)/Pci(1,0)/Pci(0,0)/Adr(80010200)"}));
}

TEST_F(VideoOutput, WithTheStoredOutputProducedTheHookReturnsAlreadyStartedWithoutTheDriver) {
  BuildMachine();
  SetStoredOutput(Append(Card(), AcpiAdr(kSecondOutput)));
  ConnectVideoOutputPath();
  BindVideoOutputDriver();
  const size_t starts = display->Starts().size();
  EFI_STATUS status;
  {
    sim::DriverScope scope(platform);
    status = HookedStart(DisplayBinding(), Handle({{0x02, 0}}), nullptr);
  }
  EXPECT_EQ(status, EFI_ALREADY_STARTED);
  EXPECT_EQ(display->Starts().size(), starts);
  // Connecting the integrated graphics now produces nothing there either.
  Connect(Onboard());
  EXPECT_EQ(display->OutputOf(Handle({{0x02, 0}})), nullptr);
}

TEST_F(VideoOutput, WhenTheDriverRefusesTheStoredOutputItStartsAsAsked) {
  BuildMachine();
  SetStoredOutput(Append(Card(), AcpiAdr(kUnknownOutput)));
  Connect(Onboard());
  BindVideoOutputDriver();
  const size_t before = display->Starts().size();
  Connect(Card());
  const Strings starts = StartTexts();
  ASSERT_EQ(starts.size(), before + 2);
  EXPECT_EQ(starts[before], "PciRoot(0)/Pci(1,0)/Pci(0,0) <- Adr(8001DEAD)");
  EXPECT_EQ(starts[before + 1], "PciRoot(0)/Pci(1,0)/Pci(0,0)");
  EXPECT_NE(display->OutputOf(CardHandle()), nullptr);
}

TEST_F(VideoOutput, TheHookFollowsTheVariableAsItIsNow) {
  BuildMachine();
  Connect(Onboard());
  SetStoredOutput(Append(Card(), AcpiAdr(kSecondOutput)));
  BindVideoOutputDriver();
  platform.Variables().Erase(u"ZelGopOutputDp", kVideoOutputVariableGuid);
  const size_t before = display->Starts().size();
  Connect(Card());
  const Strings starts = StartTexts();
  ASSERT_EQ(starts.size(), before + 1);
  EXPECT_EQ(starts.back(), "PciRoot(0)/Pci(1,0)/Pci(0,0)");
}

TEST_F(VideoOutput, AnUnhookedBindingIsNotFound) {
  BuildMachine();
  EFI_DRIVER_BINDING_PROTOCOL other = {};
  sim::DriverScope scope(platform);
  EXPECT_EQ(HookedStart(&other, CardHandle(), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(HookedStart(nullptr, CardHandle(), nullptr), EFI_NOT_FOUND);
}

}  // namespace
