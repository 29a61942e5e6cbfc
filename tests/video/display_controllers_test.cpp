// Steps ConnectIntegratedGraphics and ConnectDisplayControllers on a real PCI subsystem with the
// display controller driver: which controllers are connected, in which order, and the black
// integrated graphics screen.
#include <gtest/gtest.h>

#include <algorithm>

#include "bootmgr/steps/steps.h"
#include "bootmgr/video/video.h"
#include "tests/video/video_fixture.h"

namespace {

using video_test::Display;
using video_test::kOnboard;
using video_test::kSplash;
using video_test::RootPort;
using Strings = std::vector<std::string>;

// Each test builds a PCI tree, calls one step directly and compares the device paths of the
// controllers the display driver started, in start order. The outcome depends on "SaSetup", the
// CPU signature and the host bridge, so these are in place before the step runs. The table-driven
// tests keep one platform for all their cases, and each pass drops display and pci and builds them
// anew.
class IntegratedGraphics : public video_test::VideoTest {};

TEST_F(IntegratedGraphics, OnlyTheEmbeddedDisplayAtBusZeroDeviceTwoIsConnected) {
  // Two of the rejected displays are onboard too, at function 1 and at device 3, so being onboard
  // is not enough to be connected.
  Build({Display(0x02, 0, kOnboard), Display(0x02, 1, kOnboard), Display(0x03, 0, kOnboard),
         RootPort(0x01, 0, {Display(0x00, 0)})});
  EXPECT_EQ(ConnectIntegratedGraphics(), EFI_SUCCESS);
  EXPECT_EQ(StartTexts(), (Strings{"PciRoot(0)/Pci(2,0)"}));
  EXPECT_EQ(OutputTexts(), (Strings{"PciRoot(0)/Pci(2,0)/Adr(80010100)"}));
}

TEST_F(IntegratedGraphics, AnAddInDisplayAtTheSameLocationIsNotIntegrated) {
  // The two properties are split: the display at Pci(2,0) is not onboard, and the onboard one sits
  // behind a root port. Neither is started, yet the step reports success.
  Build({Display(0x02, 0), RootPort(0x01, 0, {Display(0x00, 0, kOnboard)})});
  EXPECT_EQ(ConnectIntegratedGraphics(), EFI_SUCCESS);
  EXPECT_TRUE(StartTexts().empty());
}

struct ClearCase {
  const char* Name;
  bool SaSetup;
  uint8_t ClearByte;
  size_t Size;
  bool Cleared;
};

TEST_F(IntegratedGraphics, SaSetupByte58ClearsTheScreen) {
  const ClearCase cases[] = {
      {"byte 58 set", true, 1, 1401, true},
      {"byte 58 at 0xFF", true, 0xFF, 1401, true},
      {"byte 58 clear", true, 0, 1401, false},
      {"no SaSetup", false, 0, 0, false},
      {"SaSetup too short to hold byte 58", true, 1, 40, false},
  };
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(c.Name);
    display.reset();
    pci.reset();
    // The platform outlives the pass, so without this the case with no SaSetup would run on the
    // variable stored by the case before it.
    platform.Variables().Erase(u"SaSetup", kSaSetupVariableGuid);
    Build({Display(0x02, 0, kOnboard)});
    if (c.SaSetup) {
      std::vector<uint8_t> data(c.Size, 0);
      // A 40-byte variable has no byte 58; the check keeps the write inside the vector, and the
      // stored data ends before the flag.
      if (c.Size > kSaSetupClearScreenOffset) data[kSaSetupClearScreenOffset] = c.ClearByte;
      platform.Variables().Put(u"SaSetup", kSaSetupVariableGuid, 7, data);
    }
    ConnectIntegratedGraphics();
    sim::console::GraphicsOutputDevice* out = display->OutputOf(Handle({{0x02, 0}}));
    ASSERT_NE(out, nullptr);
    const auto& fb = out->FrameBuffer();
    if (c.Cleared) {
      ASSERT_EQ(out->Fills().size(), 1u);
      EXPECT_EQ(out->Fills()[0].Pixel, 0u);
      EXPECT_EQ(out->Fills()[0].X, 0u);
      EXPECT_EQ(out->Fills()[0].Y, 0u);
      EXPECT_EQ(out->Fills()[0].Width, 800u);
      EXPECT_EQ(out->Fills()[0].Height, 600u);
      EXPECT_TRUE(std::all_of(fb.begin(), fb.end(), [](uint32_t p) { return p == 0; }));
    } else {
      EXPECT_TRUE(out->Fills().empty());
      EXPECT_TRUE(std::all_of(fb.begin(), fb.end(), [](uint32_t p) { return p == kSplash; }));
    }
  }
}

// The integrated graphics, cards behind the graphics root ports Pci(1,0) and Pci(6,0), and a
// card behind the chipset's root port Pci(0x1C,0).
class DisplayOrder : public video_test::VideoTest {
 protected:
  // The onboard display is second in this list, yet the tests expect it last; the other cards are
  // listed in the order the handle-order cases expect.
  void BuildMachine(uint16_t hostBridge = 0x1000) {
    Build({RootPort(0x01, 0, {Display(0x00, 0)}), Display(0x02, 0, kOnboard), RootPort(0x06, 0, {Display(0x00, 0)}),
           RootPort(0x1C, 0, {Display(0x00, 0)})},
          hostBridge);
  }
};

struct OrderCase {
  const char* Name;
  uint8_t PortOrder;      // SaSetup byte 178
  uint32_t Signature;     // CPUID leaf 1 EAX
  uint16_t HostBridge;
  Strings Expected;
};

TEST_F(DisplayOrder, SaSetupByte178PutsTheGraphicsPortsAfterTheOtherCards) {
  const std::string onboard = "PciRoot(0)/Pci(2,0)";
  const std::string port1 = "PciRoot(0)/Pci(1,0)/Pci(0,0)";
  const std::string port6 = "PciRoot(0)/Pci(6,0)/Pci(0,0)";
  const std::string chipset = "PciRoot(0)/Pci(28,0)/Pci(0,0)";
  // Value 2 puts the cards on graphics ports after the others. In the third case only Pci(6,0)
  // counts as such a port, so the card on Pci(1,0) stays ahead of the chipset's. The last case
  // keeps that CPU and host bridge but has value 0, and no port is moved.
  const OrderCase cases[] = {
      {"ports after others, three ports", 2, 0, 0x1000, {chipset, port1, port6, onboard}},
      {"ports after others, type 0", 2, 0x000906A0, 0x4601, {chipset, port1, port6, onboard}},
      {"ports after others, type 2: only Pci(6,0)", 2, 0x000906A0, 0x4602, {port1, chipset, port6, onboard}},
      {"other value: handle order, onboard last", 1, 0, 0x1000, {port1, port6, chipset, onboard}},
      {"zero: handle order, onboard last", 0, 0x000906A0, 0x4602, {port1, port6, chipset, onboard}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.Name);
    display.reset();
    pci.reset();
    BuildMachine(c.HostBridge);
    SetCpuSignature(c.Signature);
    SetSaSetup({{kSaSetupGraphicsPortOrderOffset, c.PortOrder}});
    EXPECT_EQ(ConnectDisplayControllers(), EFI_SUCCESS);
    EXPECT_EQ(StartTexts(), c.Expected);
  }
}

TEST_F(DisplayOrder, WithoutSaSetupNothingIsConnected) {
  BuildMachine();
  // Not even the onboard display is started here, whereas a SaSetup with byte 178 at zero still
  // connects all four.
  EXPECT_EQ(ConnectDisplayControllers(), EFI_SUCCESS);
  EXPECT_TRUE(StartTexts().empty());
}

}  // namespace
