// ConnectDevicePath, ConnectDeviceClass and ConnectNetworkDevices.
#include <gtest/gtest.h>

#include <functional>

#include "bootmgr/policy/boot_manager_policy.h"
#include "bootmgr/steps/steps.h"
#include "tests/connect/device_fixture.h"

namespace bm_test {
namespace {

// Drives the Boot Manager Policy protocol against a simulated device tree and judges each call by
// what came into being. The fixture describes children in advance, and a path exists once the
// driver of its parent has been started. Tests call the protocol through Connect and ConnectClass,
// then look up paths with Exists or read the starts the tree recorded. Failures come from injected
// service errors or from a controller that accepts a path without producing it. The network tests
// first bring up the PCI functions themselves, because controllers are picked by their PCI I/O
// interface.
constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// PciRoot(0) produces a display Pci(2,0) (which produces its output child) and a network
// controller Pci(25,0) (which produces its MAC child).
class PolicyConnectTest : public DeviceTest {
 protected:
  PolicyConnectTest() {
    // The path members have default initializers, so display and nic are already set when this
    // body uses them as parents.
    root = tree.AddController(Path({PciRoot(0)}));
    tree.AddChild(root, Pci(2, 0));
    tree.AddChild(root, Pci(25, 0));
    tree.AddChildOf(display, Acpi(0x0A01));
    tree.AddChildOf(nic, Mac(1));
    RecordHandlesAtEntry();
  }
  EFI_STATUS Connect(const Bytes& path, bool recursive) {
    // The call gets its own mutable bytes, so the const path members stay intact whatever happens
    // to the buffer.
    Bytes copy = path;
    return gBootManagerPolicy.ConnectDevicePath(&gBootManagerPolicy, Dp(copy), recursive);
  }
  EFI_STATUS ConnectClass(EFI_GUID cls) { return gBootManagerPolicy.ConnectDeviceClass(&gBootManagerPolicy, &cls); }
  bool Exists(const Bytes& path) { return tree.Find(path) != nullptr; }

  EFI_HANDLE root = nullptr;
  const Bytes display = Path({PciRoot(0), Pci(2, 0)});
  const Bytes nic = Path({PciRoot(0), Pci(25, 0)});
  const Bytes nicMac = Append(nic, Mac(1));
  const Bytes output = Append(display, Acpi(0x0A01));
};

TEST_F(PolicyConnectTest, InterfaceRevision) { EXPECT_EQ(gBootManagerPolicy.Revision, 0x00010001u); }

TEST_F(PolicyConnectTest, ConnectsNodeByNodeThenTheDeviceAsAsked) {
  // One more level below each branch tells a plain connection from a recursive one: without
  // recursion the display's child appears but this grandchild does not.
  tree.AddChildOf(output, Vendor(1, 0x33));
  tree.AddChildOf(nicMac, Vendor(1, 0x44));

  EXPECT_EQ(Connect(display, false), EFI_SUCCESS);
  // Two starts are expected: the root with the remainder Pci(2,0), which produces the display,
  // then the display itself with no remainder.
  EXPECT_EQ(tree.StartTexts(), (std::vector<std::string>{"PciRoot(0) <- Pci(2,0)", "PciRoot(0)/Pci(2,0)"}));
  EXPECT_TRUE(Exists(output));
  EXPECT_FALSE(Exists(Append(output, Vendor(1, 0x33)))) << "not recursive: the children are not connected";

  EXPECT_EQ(Connect(nic, true), EFI_SUCCESS);
  EXPECT_TRUE(Exists(Append(nicMac, Vendor(1, 0x44))));
}

struct ConnectFailureCase {
  const char* name;
  Bytes path;
  // Whether the root's driver accepts a remainder it does not produce; without it the driver
  // refuses unknown children such as Pci(7,0).
  bool stall;
  EFI_STATUS expected;
};
void PrintTo(const ConnectFailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailureTable : public PolicyConnectTest, public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(ConnectFailureTable, ReportsWhyThePathWasNotReached) {
  const ConnectFailureCase& c = GetParam();
  tree.SetStalling(root, c.stall);
  EXPECT_EQ(Connect(c.path, true), c.expected);
  // At most one start covers the three cases: a stalled remainder may cost one start, and a second
  // would mean the same remainder was tried again.
  EXPECT_LE(tree.Starts().size(), 1u) << "no retries";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConnectFailureTable,
    ::testing::Values(
        // No handle lies on the path at all: LocateDevicePath's error.
        ConnectFailureCase{"NothingOnThePath", Path({PciRoot(9), Pci(1, 0)}), false, EFI_NOT_FOUND},
        // The driver takes the remainder but the remainder does not shrink.
        ConnectFailureCase{"RemainderNotShrinking", Path({PciRoot(0), Pci(7, 0)}), true, EFI_NOT_FOUND},
        // No driver takes the remainder: ConnectController's error.
        ConnectFailureCase{"RemainderRefused", Path({PciRoot(0), Pci(7, 0)}), false, EFI_NOT_FOUND}),
    [](const ::testing::TestParamInfo<ConnectFailureCase>& info) { return std::string(info.param.name); });

// The failures of the two services come back as they are, not as "not found".
TEST_F(PolicyConnectTest, PassesBackTheFailureOfEachService) {
  // The number selects which call fails, so 1 hits the first lookup, before anything is connected.
  platform.Faults().FailService("LocateDevicePath", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Connect(display, true), EFI_DEVICE_ERROR);
  platform.Faults().Clear();
  platform.Faults().FailService("ConnectController", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Connect(display, true), EFI_DEVICE_ERROR) << "the node-by-node connection";
  // The failing call was the one that should have made the root produce the display, so the
  // display must be absent.
  EXPECT_FALSE(Exists(display));
  platform.Faults().Clear();
  // The last, recursive connection of the device itself.
  platform.Faults().FailService("ConnectController", 2, EFI_ABORTED);
  EXPECT_EQ(Connect(display, true), EFI_ABORTED);
  // Call 1 connected the root and produced the display; call 2, on the display itself, failed.
  // What the first call built remains.
  EXPECT_TRUE(Exists(display));
}

// Connect-all, by a NULL path or by its class, connects every controller present at the call:
// also one created after the boot manager started (a hot-plugged card's root here), which the
// boot step's own connect-all, bound to the handles at its entry, leaves alone.
TEST_F(PolicyConnectTest, ConnectAllConnectsEveryControllerPresentAtTheCall) {
  struct Case {
    const char* name;
    std::function<EFI_STATUS()> connect;
    bool lateConnected;
  } cases[] = {
      {"NULL path", [] { return gBootManagerPolicy.ConnectDevicePath(&gBootManagerPolicy, nullptr, FALSE); }, true},
      {"connect-all class", [this] { return ConnectClass(EFI_BOOT_MANAGER_POLICY_CONNECT_ALL_GUID); }, true},
      {"boot step", [] { return ConnectAllHandles(); }, false},
  };
  uint32_t uid = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_HANDLE late = tree.AddController(Path({PciRoot(uid)}));
    tree.AddChild(late, Pci(3, 0));
    const Bytes lateChild = Path({PciRoot(uid++), Pci(3, 0)});
    EXPECT_EQ(c.connect(), EFI_SUCCESS);
    EXPECT_TRUE(Exists(output));
    EXPECT_TRUE(Exists(nicMac));
    EXPECT_EQ(Exists(lateChild), c.lateConnected);
  }
  // The handle search failing is reported, not passed off as a connection.
  platform.Faults().FailService("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ConnectClass(EFI_BOOT_MANAGER_POLICY_CONNECT_ALL_GUID), EFI_OUT_OF_RESOURCES);
}

// A notification function at TPL_CALLBACK asks for a connection.
struct NotifyRequest {
  Bytes path;
  // Empty until the notification has run, which keeps "not called" apart from any status the calls
  // return.
  std::optional<EFI_STATUS> pathStatus;
  std::optional<EFI_STATUS> classStatus;
};
void EFIAPI ConnectFromNotification(EFI_EVENT, VOID* context) {
  auto* r = static_cast<NotifyRequest*>(context);
  // Both calls are made whatever the first returns, so each entry point is checked for its own
  // refusal.
  r->pathStatus = gBootManagerPolicy.ConnectDevicePath(&gBootManagerPolicy, Dp(r->path), TRUE);
  EFI_GUID all = EFI_BOOT_MANAGER_POLICY_CONNECT_ALL_GUID;
  r->classStatus = gBootManagerPolicy.ConnectDeviceClass(&gBootManagerPolicy, &all);
}

TEST_F(PolicyConnectTest, RefusedFromANotificationFunction) {
  NotifyRequest request{display};
  EFI_EVENT event = nullptr;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ConnectFromNotification, &request, &event), EFI_SUCCESS);
  // The test runs at TPL_APPLICATION, below TPL_CALLBACK, so the notification has finished when
  // this returns and request can be read.
  ASSERT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  bs->CloseEvent(event);
  ASSERT_TRUE(request.pathStatus.has_value()) << "the notification ran";
  EXPECT_EQ(*request.pathStatus, EFI_UNSUPPORTED);
  EXPECT_EQ(request.classStatus, EFI_UNSUPPORTED);
  EXPECT_TRUE(tree.Starts().empty());
  EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
}

// ---- ConnectDeviceClass ------------------------------------------------------------------------------
TEST_F(PolicyConnectTest, ConsoleClassConnectsConOutAndConIn) {
  SetGlobal(u"ConOut", kNv, display);
  // The network controller stands in as the input console so that each variable has its own
  // evidence: output for ConOut, nicMac for ConIn.
  SetGlobal(u"ConIn", kNv, nic);
  EXPECT_EQ(ConnectClass(EFI_BOOT_MANAGER_POLICY_CONSOLE_GUID), EFI_SUCCESS);
  EXPECT_TRUE(Exists(output));
  EXPECT_TRUE(Exists(nicMac));
}

TEST_F(PolicyConnectTest, OtherClassesAreNotFound) {
  EXPECT_EQ(ConnectClass({0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}}), EFI_NOT_FOUND);
  // A null class is a bad parameter, while an unknown GUID is merely not found; neither may start
  // a driver.
  EXPECT_EQ(gBootManagerPolicy.ConnectDeviceClass(&gBootManagerPolicy, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(tree.Starts().empty());
}

// ---- ConnectNetworkDevices ---------------------------------------------------------------------------
class NetworkClassTest : public PolicyConnectTest {
 protected:
  // Brings the PCI functions into existence and gives them their PCI I/O interface, as the PCI
  // bus driver would; the network drivers have not run yet.
  void EnumeratePci(bool withNic, bool withDeadNic = false) {
    if (withDeadNic) tree.AddChild(root, Pci(26, 0));  // a network function no driver takes
    {
      sim::ModelScope scope(platform);
      // Not recursive: the root produces its PCI functions, but those are not started, so output
      // and nicMac do not exist yet.
      platform.BootServices()->ConnectController(root, nullptr, nullptr, FALSE);
    }
    // The handles can be found only after the connection above. The display gets 0x03 and both
    // network functions 0x02, with different last values, 0x00 and 0x80.
    tree.AddPciIo(tree.Find(display), 0x03, 0x00);
    if (withNic) tree.AddPciIo(tree.Find(nic), 0x02, 0x00);
    if (withDeadNic) tree.AddPciIo(tree.Find(Path({PciRoot(0), Pci(26, 0)})), 0x02, 0x80);
    // Drops the starts made by this preparation, so a test sees those of the call it checks.
    tree.ClearStarts();
  }
};

TEST_F(NetworkClassTest, ConnectsEveryNetworkControllerRecursively) {
  EnumeratePci(true, true);
  EXPECT_EQ(ConnectClass(EFI_BOOT_MANAGER_POLICY_NETWORK_GUID), EFI_SUCCESS) << "the first success counts";
  EXPECT_TRUE(Exists(nicMac));
  EXPECT_FALSE(Exists(output)) << "only network controllers";
}

TEST_F(NetworkClassTest, OnlyFailingControllersGiveTheLastFailure) {
  EnumeratePci(false, true);
  // Pci(25,0) exists here too but has no PCI I/O interface, so the failing call belongs to
  // Pci(26,0).
  platform.Faults().FailService("ConnectController", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(ConnectNetworkDevices(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Exists(nicMac));
}

TEST_F(NetworkClassTest, NoNetworkControllerIsNotFound) {
  // Leaves the display as the one function with a PCI I/O interface, so the search has a candidate
  // to reject and must not start it.
  EnumeratePci(false);
  EXPECT_EQ(ConnectClass(EFI_BOOT_MANAGER_POLICY_NETWORK_GUID), EFI_NOT_FOUND);
  EXPECT_TRUE(tree.Starts().empty());
}

}  // namespace
}  // namespace bm_test
