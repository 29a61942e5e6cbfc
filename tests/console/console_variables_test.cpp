// ConnectConsoleVariable, InstallConsoleMarker and the five console steps.
#include <gtest/gtest.h>

#include "bootmgr/console/console_variables.h"
#include "bootmgr/steps/steps.h"
#include "tests/connect/device_fixture.h"

namespace bm_test {
namespace {

constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A display controller Pci(2,0) and a keyboard controller Pci(20,0) under PciRoot(0); each has a
// console child that only a recursive connection produces.
sim::Platform::Options RoomForLargeVariables() {
  sim::Platform::Options o;
  o.variable_limits.max_variable_size = 0x20000;
  o.variable_limits.nv_capacity = 0x80000;
  return o;
}

class ConsoleTest : public DeviceTest {
 protected:
  ConsoleTest() : DeviceTest(RoomForLargeVariables()) {
    EFI_HANDLE root = tree.AddController(Path({PciRoot(0)}));
    tree.AddChild(root, Pci(2, 0));
    tree.AddChild(root, Pci(20, 0));
    tree.AddChildOf(display, Acpi(0x0A01));
    tree.AddChildOf(keyboard, Acpi(PNP0303));
  }
  bool Connected(const Bytes& controller) { return tree.Find(controller) != nullptr; }
  size_t MarkerCount(const EFI_GUID& marker) {
    size_t n = 0;
    for (EFI_HANDLE h : platform.Handles()) n += HasProtocol(h, marker) ? 1 : 0;
    return n;
  }

  const Bytes display = Path({PciRoot(0), Pci(2, 0)});
  const Bytes keyboard = Path({PciRoot(0), Pci(20, 0)});
};

// ---- ConnectConsoleVariable ------------------------------------------------------------------------
struct VariableCase {
  const char* name;
  Bytes data;
  bool displayConnected;
  bool keyboardConnected;
};
void PrintTo(const VariableCase& c, std::ostream* os) { *os << c.name; }

Bytes WithNodeLength(Bytes path, size_t nodeOffset, uint16_t length) {
  path[nodeOffset + 2] = static_cast<uint8_t>(length);
  path[nodeOffset + 3] = static_cast<uint8_t>(length >> 8);
  return path;
}

// Two instances whose nodes add up to more than 0x10000 bytes: the display path, then two vendor
// nodes of 0x8004 bytes each.
Bytes OversizedPath() {
  Bytes big = Node(1, 4, Bytes(0x8000, 0x11));
  return MultiPath({Path({PciRoot(0), Pci(2, 0)}), Path({big, big})});
}

const Bytes kDisplay = Path({PciRoot(0), Pci(2, 0)});
const Bytes kKeyboard = Path({PciRoot(0), Pci(20, 0)});

class ConnectVariableTable : public ConsoleTest, public ::testing::WithParamInterface<VariableCase> {};

TEST_P(ConnectVariableTable, ConnectsOnlyAWellFormedVariable) {
  const VariableCase& c = GetParam();
  SetGlobal(u"ConOut", kNv, c.data);
  ConnectConsoleVariable(u"ConOut");
  EXPECT_EQ(Connected(Append(kDisplay, Acpi(0x0A01))), c.displayConnected);
  EXPECT_EQ(Connected(Append(kKeyboard, Acpi(PNP0303))), c.keyboardConnected);
  EXPECT_EQ(Global(u"ConOut"), c.data) << "the variable is never changed";
}

INSTANTIATE_TEST_SUITE_P(
    ConOut, ConnectVariableTable,
    ::testing::Values(
        VariableCase{"OneInstance", kDisplay, true, false},
        VariableCase{"TwoInstances", MultiPath({kDisplay, kKeyboard}), true, true},
        // One node of type 6 in the second instance: the first is not connected either.
        VariableCase{"UnknownNodeType", MultiPath({kDisplay, Path({PciRoot(0), Node(6, 1, {0, 0})})}), false, false},
        // One node whose length field says 2.
        VariableCase{"NodeLengthTwo", MultiPath({kDisplay, WithNodeLength(kKeyboard, 12, 2)}), false, false},
        VariableCase{"NodesAboveLimit", OversizedPath(), false, false},
        // The data ends before an end node does.
        VariableCase{"NoEndNode", Bytes(kDisplay.begin(), kDisplay.end() - 4), false, false},
        // The last node of the second instance claims more bytes than the variable holds.
        VariableCase{"LengthPastTheData", WithNodeLength(MultiPath({kDisplay, kKeyboard}), 22 + 12, 0x40), false,
                     false}),
    [](const ::testing::TestParamInfo<VariableCase>& info) { return std::string(info.param.name); });

// The variable cut at every length: only the whole of it connects anything, and no cut is read
// past its end (the sanitizers watch the buffer the variable is read into).
TEST_F(ConsoleTest, AVariableCutShortConnectsNothing) {
  const Bytes whole = MultiPath({kDisplay, kKeyboard});
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    SetGlobal(u"ConOut", kNv, Bytes(whole.begin(), whole.begin() + cut));
    ConnectConsoleVariable(u"ConOut");
    EXPECT_TRUE(tree.Starts().empty());
  }
  SetGlobal(u"ConOut", kNv, whole);
  ConnectConsoleVariable(u"ConOut");
  EXPECT_TRUE(Connected(Append(kDisplay, Acpi(0x0A01))));
  EXPECT_TRUE(Connected(Append(kKeyboard, Acpi(PNP0303))));
}

TEST_F(ConsoleTest, MissingVariableConnectsNothing) {
  ConnectConsoleVariable(u"ConIn");
  EXPECT_TRUE(tree.Starts().empty());
  EXPECT_EQ(platform.Trace().Count("LocateDevicePath", sim::Caller::Driver), 0u);
}

TEST_F(ConsoleTest, StepsConnectConOutThenConIn) {
  SetGlobal(u"ConOut", kNv, kDisplay);
  SetGlobal(u"ConIn", kNv, kKeyboard);
  ConnectConOut();
  EXPECT_TRUE(Connected(Append(kDisplay, Acpi(0x0A01))));
  EXPECT_FALSE(Connected(Append(kKeyboard, Acpi(PNP0303))));
  ConnectConIn();
  EXPECT_TRUE(Connected(Append(kKeyboard, Acpi(PNP0303))));
}

// ---- Markers -------------------------------------------------------------------------------------------
TEST_F(ConsoleTest, SignalStepsInstallMarkersOnlyWhenTheDeviceListExists) {
  SignalConOutStarted();
  SignalConInStarted();
  EXPECT_EQ(MarkerCount(ConsoleOutReadyMarker), 0u);
  EXPECT_EQ(MarkerCount(ConsoleInReadyMarker), 0u);

  SetGlobal(u"ConOutDev", kVolatile, kDisplay);
  SignalConOutStarted();
  SignalConInStarted();
  EXPECT_TRUE(HasProtocol(image, ConsoleOutReadyMarker)) << "on the driver's own image handle";
  EXPECT_EQ(MarkerCount(ConsoleInReadyMarker), 0u);
}

TEST_F(ConsoleTest, UnreadableDeviceListStillInstallsTheMarker) {
  // Only "not found" holds the marker back; any other answer of the probe lets it through.
  platform.Faults().FailService("GetVariable", 1, EFI_DEVICE_ERROR);
  SignalConInStarted();
  EXPECT_TRUE(HasProtocol(image, ConsoleInReadyMarker));
}

TEST_F(ConsoleTest, MarkerInstalledElsewhereIsNotInstalledAgain) {
  EFI_HANDLE other = nullptr;
  {
    sim::ModelScope scope(platform);
    platform.BootServices()->InstallProtocolInterface(&other, &ConsoleInReadyMarker, EFI_NATIVE_INTERFACE, nullptr);
  }
  SetGlobal(u"ConInDev", kVolatile, kKeyboard);
  SignalConInStarted();
  UpdateErrOut();
  EXPECT_EQ(MarkerCount(ConsoleInReadyMarker), 1u);
  EXPECT_FALSE(HasProtocol(image, ConsoleInReadyMarker));
  // Installed once, the step that runs later does not try a second time either.
  SignalConOutStarted();
  UpdateErrOut();
  EXPECT_EQ(MarkerCount(ConsoleOutReadyMarker), 1u);
}

// ---- UpdateErrOut --------------------------------------------------------------------------------------
struct ErrOutCase {
  const char* name;
  std::optional<Bytes> conOutDev, conInDev, errOutDev;
  std::optional<Bytes> conOut, conIn, errOut;  // after the step
  std::optional<Bytes> errOutDevAfter;
};
void PrintTo(const ErrOutCase& c, std::ostream* os) { *os << c.name; }

const Bytes kOldConOut = Path({PciRoot(7)});
const Bytes kOldConIn = Path({PciRoot(8)});
const Bytes kOldErrOut = Path({PciRoot(9)});
const Bytes kSerial = Path({PciRoot(0), Pci(22, 3)});

class ErrOutTable : public ConsoleTest, public ::testing::WithParamInterface<ErrOutCase> {};

TEST_P(ErrOutTable, DeviceListsBecomeTheNextBootsConsoles) {
  const ErrOutCase& c = GetParam();
  SetGlobal(u"ConOut", kNv, kOldConOut);
  SetGlobal(u"ConIn", kNv, kOldConIn);
  SetGlobal(u"ErrOut", kNv, kOldErrOut);
  if (c.conOutDev) SetGlobal(u"ConOutDev", kVolatile, *c.conOutDev);
  if (c.conInDev) SetGlobal(u"ConInDev", kVolatile, *c.conInDev);
  if (c.errOutDev) SetGlobal(u"ErrOutDev", kVolatile, *c.errOutDev);

  UpdateErrOut();

  uint32_t attr = 0;
  EXPECT_EQ(Global(u"ConOut", &attr), c.conOut);
  EXPECT_EQ(attr, kNv);
  EXPECT_EQ(Global(u"ConIn", &attr), c.conIn);
  EXPECT_EQ(attr, kNv);
  EXPECT_EQ(Global(u"ErrOut", &attr), c.errOut);
  EXPECT_EQ(attr, kNv);
  EXPECT_EQ(Global(u"ErrOutDev", &attr), c.errOutDevAfter);
  if (c.errOutDevAfter) EXPECT_EQ(attr, kVolatile);
  // Both markers exist whatever was found.
  EXPECT_TRUE(HasProtocol(image, ConsoleOutReadyMarker));
  EXPECT_TRUE(HasProtocol(image, ConsoleInReadyMarker));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrOutTable,
    ::testing::Values(
        // No error-output list: error output follows console output, in both variables.
        ErrOutCase{"ErrOutDevAbsent", kDisplay, kKeyboard, std::nullopt, kDisplay, kKeyboard, kDisplay, kDisplay},
        // The drivers listed an error-output device: ErrOut copies it.
        ErrOutCase{"ErrOutDevPresent", kDisplay, kKeyboard, kSerial, kDisplay, kKeyboard, kSerial, kSerial},
        // Nothing found at all: every remembered console stays as it was.
        ErrOutCase{"NoDeviceLists", std::nullopt, std::nullopt, std::nullopt, kOldConOut, kOldConIn, kOldErrOut,
                   std::nullopt},
        // Only output devices: ConIn is left alone.
        ErrOutCase{"NoInputDevices", MultiPath({kDisplay, kSerial}), std::nullopt, std::nullopt,
                   MultiPath({kDisplay, kSerial}), kOldConIn, MultiPath({kDisplay, kSerial}),
                   MultiPath({kDisplay, kSerial})}),
    [](const ::testing::TestParamInfo<ErrOutCase>& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, UnreadableErrOutDevChangesNoErrorOutput) {
  SetGlobal(u"ConOutDev", kVolatile, kDisplay);
  SetGlobal(u"ErrOut", kNv, kOldErrOut);
  // GetVariable calls of the step: "ConOutDev" size and data, "ConInDev" (not found), then the
  // size query of "ErrOutDev", which fails.
  platform.Faults().FailService("GetVariable", 4, EFI_DEVICE_ERROR);
  UpdateErrOut();
  EXPECT_EQ(Global(u"ErrOut"), kOldErrOut);
  EXPECT_EQ(Global(u"ErrOutDev"), std::nullopt);
  EXPECT_EQ(Global(u"ConOut"), kDisplay);
}

}  // namespace
}  // namespace bm_test
