// The fast connection routines on the platform model: the PCI pass of FastPciConnection over
// the PCI model (skip table, console mode, the excepted NVMe controller, the 0:16.4 device),
// and the storage routines over the small bus driver fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "bootmgr/console/console_variables.h"
#include "bootmgr/fastboot/fast_boot_policy.h"
#include "bootmgr/fastboot/fast_connect.h"
#include "bootmgr/steps/shell_load_file.h"
#include "bootmgr/steps/steps.h"
#include "sim/devices/pci/model_driver.h"
#include "sim/devices/pci/pci_model.h"
#include "sim/services/fast_boot/fast_boot_component.h"
#include "tests/connect/device_fixture.h"

namespace {

using namespace bm_test;
using sim::fast_boot::FastBootComponent;
using sim::fast_boot::FastBootConfig;

// The producer's record and ours must agree byte for byte.
static_assert(sizeof(sim::fast_boot::PolicyRecord) == sizeof(FastBootPolicy));
// Equal sizes alone would not reveal fields that changed places. The component fills one type and
// the boot manager reads the other, so a shifted table size would make it misread the skip table.
static_assert(offsetof(sim::fast_boot::PolicyRecord, SkipClassTableSize) == offsetof(FastBootPolicy, SkipClassTableSize));

// Records every PCI controller it is started on (it binds to any PCI I/O handle once).
class RecordingPciDriver : public sim::devices::ModelDriver {
 public:
  explicit RecordingPciDriver(sim::Platform& p) : ModelDriver(p, "recording pci driver", 0x10) {}
  // Has to happen here: once the base destructor runs, calls no longer reach this class's Stop,
  // and `started` is gone.
  ~RecordingPciDriver() override { DisconnectAll(); }
  // The controllers now bound. The tests read it as the record of which functions a connection
  // reached.
  std::set<EFI_HANDLE> started;

 protected:
  EFI_STATUS Supported(EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) override {
    // Comes first so that connecting the same controller again does not start the driver twice.
    if (started.count(c) != 0) return EFI_ALREADY_STARTED;
    VOID* io = nullptr;
    // The lookup's own status is the answer, so a handle without PCI I/O is refused. Nothing is
    // opened, hence Start and Stop have nothing to close.
    return Bs()->HandleProtocol(c, const_cast<EFI_GUID*>(&EFI_PCI_IO_PROTOCOL_GUID), &io);
  }
  EFI_STATUS Start(EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) override {
    started.insert(c);
    return EFI_SUCCESS;
  }
  EFI_STATUS Stop(EFI_HANDLE c, UINTN, EFI_HANDLE*) override {
    started.erase(c);
    return EFI_SUCCESS;
  }
};

// classCode holds base class, subclass and programming interface from the top byte down: 0x010802
// is base 0x01, subclass 0x08, interface 0x02. The skip table works on the first two.
sim::machine::PciFunction Fn(uint8_t dev, uint8_t fn, uint32_t classCode) {
  sim::machine::PciFunction f;
  f.Device = dev;
  f.Function = fn;
  f.VendorId = 0x8086;
  f.DeviceId = 0x1000;
  f.ClassCode = classCode;
  return f;
}

// PciRoot(0): 00.0 host bridge, 01.0 root port -> bus 3: 00.0 NVMe, 02.0 network, 14.0 xHCI,
// 16.4 a communication controller, 17.0 SATA, 1C.0 root port -> bus 5: 00.0 NVMe.
std::vector<sim::machine::PciRootBridge> Topology() {
  sim::machine::PciRootBridge r;
  r.Uid = 0;
  r.Functions.push_back(Fn(0x00, 0, 0x060000));
  auto port = Fn(0x01, 0, 0x060400);
  port.SecondaryBus = 3;
  // The child has to be added before the port is pushed, because push_back copies the port as it
  // is at that moment.
  port.Children.push_back(Fn(0x00, 0, 0x010802));
  r.Functions.push_back(port);
  r.Functions.push_back(Fn(0x02, 0, 0x020000));
  r.Functions.push_back(Fn(0x14, 0, 0x0C0330));
  r.Functions.push_back(Fn(0x16, 4, 0x078000));
  r.Functions.push_back(Fn(0x17, 0, 0x010601));
  // Same shape as the port at device 1, with the same NVMe class behind it, so that the exception
  // test can tell the two by device number alone.
  auto other = Fn(0x1C, 0, 0x060400);
  other.SecondaryBus = 5;
  other.Children.push_back(Fn(0x00, 0, 0x010802));
  r.Functions.push_back(other);
  return {r};
}

// Runs the PCI pass against the topology above and reads the result from the recording driver.
// gFastConnect is global and outlives a test, so it is reset both before and after each one;
// otherwise a snapshot or bridge list could leak into the next test.
class PciPassTest : public DeviceTest {
 protected:
  PciPassTest() : pci(platform, Topology()) { ResetFastConnectState(); }
  ~PciPassTest() override {
    {
      sim::ModelScope model(platform);
      // The driver lets go of its controllers while their handles still exist; only then may the
      // PCI model take them away.
      driver.reset();
      pci.Uninstall();
    }
    ResetFastConnectState();
  }

  // The boot as far as the fast PCI connection: the snapshot step, the PCI functions
  // enumerated, the fast-boot component and a driver for every PCI function present.
  void Run(FastBootConfig config, const Bytes& pchSetup = {}) {
    // The root bridges must exist before the snapshot, and the functions behind them are
    // enumerated only after it, so the snapshot is taken without their handles.
    pci.Install();
    // A failed assertion leaves only this helper; the calling test goes on with its own checks.
    ASSERT_EQ(SnapshotHandlesForPlatform(), EFI_SUCCESS);
    ASSERT_GT(gFastConnect.SnapshotCount, 0u);
    {
      sim::ModelScope model(platform);
      // Connecting each root without recursion enumerates its functions but connects no drivers to
      // them.
      for (auto& root : pci.RootBridges())
        platform.BootServices()->ConnectController(root->Handle(), nullptr, nullptr, FALSE);
      // Empty bytes mean that the variable does not exist at all, which is a different case from
      // one filled with zeros.
      if (!pchSetup.empty()) {
        platform.RuntimeServices()->SetVariable(const_cast<CHAR16*>(u"PchSetup"), const_cast<EFI_GUID*>(&kPchSetupGuid),
                                                7, pchSetup.size(), const_cast<uint8_t*>(pchSetup.data()));
      }
      component = std::make_shared<FastBootComponent>(config);
      component->Install(platform);
      // Installed after the enumeration, so what it records comes from the pass under test.
      driver = std::make_unique<RecordingPciDriver>(platform);
      driver->Install();
    }
    // Drops the calls made during the preparation, which would otherwise mix with those
    // NonRecursiveConnects counts.
    platform.Trace().Clear();
    FastPciConnection();
  }
  // Valid only after Run, which creates the driver. The path is looked up below the first root
  // bridge.
  bool Connected(const sim::pci::DevFnPath& path) {
    return driver->started.count(pci.HandleOf(0, path)) != 0;
  }
  // ConnectController calls of the boot manager itself without the recursive flag.
  size_t NonRecursiveConnects() {
    size_t n = 0;
    for (const auto& e : platform.Trace().Entries())
      if (e.caller == sim::Caller::Driver && e.depth == 0 && e.service == "ConnectController" &&
          e.args.find("recursive") == std::string::npos)
        ++n;
    return n;
  }
  // `skip` is a row of byte pairs, base class and then subclass, with 0xFF as subclass for any.
  // The defaults leave USB host controllers to be connected and the network recursively, so a test
  // changes just the setting it is about.
  static FastBootConfig Policy(std::vector<uint8_t> skip, uint8_t consoleMode = 1, uint8_t recursiveNet = 1) {
    FastBootConfig c;
    c.Record.Enabled = 1;
    c.Record.ConsoleMode = consoleMode;
    c.Record.RecursiveNetworkConnect = recursiveNet;
    c.SkipClasses = std::move(skip);
    return c;
  }
  static Bytes PchSetup(uint8_t b74, uint8_t b145) {
    // The full size with zeros everywhere but in the two bytes the exception looks at.
    Bytes b(kPchSetupSize, 0);
    b[74] = b74;
    b[145] = b145;
    return b;
  }

  sim::pci::PciModel pci;
  std::shared_ptr<FastBootComponent> component;
  std::unique_ptr<RecordingPciDriver> driver;
};

// Each pair is device and function, read from the root downwards: the bridge first, then the
// function on the bus behind it.
const sim::pci::DevFnPath kNvmeBehindPort1 = {{0x01, 0}, {0x00, 0}};
const sim::pci::DevFnPath kNvmeBehindPort1C = {{0x1C, 0}, {0x00, 0}};
const sim::pci::DevFnPath kNet = {{0x02, 0}};
const sim::pci::DevFnPath kXhci = {{0x14, 0}};
const sim::pci::DevFnPath kCommunication = {{0x16, 4}};
const sim::pci::DevFnPath kSata = {{0x17, 0}};

TEST_F(PciPassTest, EmptySkipTableConnectsAllButTheReservedFunctionAndFreesTheSnapshot) {
  Run(Policy({}));
  EXPECT_TRUE(Connected(kNet));
  EXPECT_TRUE(Connected(kXhci));
  EXPECT_TRUE(Connected(kSata));
  EXPECT_TRUE(Connected(kNvmeBehindPort1));
  EXPECT_TRUE(Connected(kNvmeBehindPort1C));
  // The table is empty, so it is not the policy that holds this function back; the pass itself
  // leaves out 0:16.4.
  EXPECT_FALSE(Connected(kCommunication));
  EXPECT_EQ(NonRecursiveConnects(), 0u);
  // Pointer and count are cleared together, so nothing later can walk a freed snapshot.
  EXPECT_EQ(gFastConnect.Snapshot, nullptr);
  EXPECT_EQ(gFastConnect.SnapshotCount, 0u);
  // Both console markers stand afterwards.
  VOID* iface = nullptr;
  EXPECT_EQ(platform.BootServices()->LocateProtocol(const_cast<EFI_GUID*>(&ConsoleOutReadyMarker), nullptr, &iface),
            EFI_SUCCESS);
  EXPECT_EQ(platform.BootServices()->LocateProtocol(const_cast<EFI_GUID*>(&ConsoleInReadyMarker), nullptr, &iface),
            EFI_SUCCESS);
}

TEST_F(PciPassTest, AnySubclassEntrySkipsEveryNetworkController) {
  // The network function has class 0x020000. Base 0x02 matches and 0xFF accepts its subclass 0x00.
  Run(Policy({0x02, 0xFF}));
  EXPECT_FALSE(Connected(kNet));
  EXPECT_TRUE(Connected(kSata));
}

TEST_F(PciPassTest, ExactEntrySkipsOnlyThatSubclass) {
  // SATA is 0x010601 and NVMe 0x010802: they share base class 0x01, so only the subclass keeps
  // NVMe connected.
  Run(Policy({0x01, 0x06}));
  EXPECT_FALSE(Connected(kSata));
  EXPECT_TRUE(Connected(kNvmeBehindPort1));
  EXPECT_TRUE(Connected(kNet));
}

TEST_F(PciPassTest, OddTableSizeReadsWholeEntriesOnly) {
  // Three bytes: one entry; the stray byte 0x0C must not pair with anything beyond the table.
  Run(Policy({0x02, 0xFF, 0x0C}));
  EXPECT_FALSE(Connected(kNet));
  // 0x0C is the base class of the xHCI controller, so a stray byte read as half an entry could
  // show up here.
  EXPECT_TRUE(Connected(kXhci));
}

TEST_F(PciPassTest, ConsoleModeZeroLeavesUsbHostControllersAlone) {
  // With an empty table, the console mode is the only reason left for passing over the xHCI
  // controller.
  Run(Policy({}, /*consoleMode=*/0));
  EXPECT_FALSE(Connected(kXhci));
  EXPECT_TRUE(Connected(kNet));
}

TEST_F(PciPassTest, NetworkIsConnectedNonRecursivelyUnlessAsked) {
  Run(Policy({}, 1, /*recursiveNet=*/0));
  EXPECT_TRUE(Connected(kNet));
  // One call for the one network function. It is still started, since the missing flag affects
  // only what lies below the controller.
  EXPECT_EQ(NonRecursiveConnects(), 1u);
}

struct ExceptionCase {
  const char* name;
  uint8_t b74, b145;
  bool behindPort1, behindPort1C;
};

// Joins the PCI fixture with a table of settings, so each row gets a fresh platform and a fresh
// global state.
class PciExceptionTest : public PciPassTest, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(PciExceptionTest, NvmeBehindRootPortOneIsExceptedOnlyWhenBothSettingsAreOne) {
  const ExceptionCase& c = GetParam();
  // Bridges are skipped too: a recursive connection of a bridge would reach the functions behind it.
  Run(Policy({0x01, 0x08, 0x06, 0x04}), PchSetup(c.b74, c.b145));
  EXPECT_EQ(Connected(kNvmeBehindPort1), c.behindPort1);
  // The bridge at 0:1C.0 is not device 1: its NVMe stays skipped.
  EXPECT_EQ(Connected(kNvmeBehindPort1C), c.behindPort1C);
  // Shows that the pass did its work, so an NVMe left unconnected was skipped and not simply never
  // reached.
  EXPECT_TRUE(Connected(kSata));
}

// The last row has 2 in the first byte: the setting must equal 1, and any other non-zero value
// does not count.
INSTANTIATE_TEST_SUITE_P(Settings, PciExceptionTest,
                         ::testing::Values(ExceptionCase{"both", 1, 1, true, false},
                                           ExceptionCase{"only74", 1, 0, false, false},
                                           ExceptionCase{"only145", 0, 1, false, false},
                                           ExceptionCase{"two", 2, 1, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciPassTest, WithoutPchSetupNothingIsExcepted) {
  Run(Policy({0x01, 0x08, 0x06, 0x04}));
  EXPECT_FALSE(Connected(kNvmeBehindPort1));
  // Guards the index below. The port at device 1 comes first; its secondary bus is 3 and no bridge
  // lies deeper, so the subordinate bus is 3 as well.
  ASSERT_GE(gFastConnect.BridgeCount, 1u);
  EXPECT_EQ(gFastConnect.Bridges[0].Secondary, 3);
  EXPECT_EQ(gFastConnect.Bridges[0].Subordinate, 3);
}

TEST_F(PciPassTest, WithoutPolicyNoPciFunctionIsConnected) {
  FastBootConfig c = Policy({});
  // The functions and the driver are still there, so an empty record means that the pass gave up
  // for lack of a policy.
  c.InstallPolicy = false;
  Run(c);
  EXPECT_TRUE(driver->started.empty());
}

TEST_F(PciPassTest, FailedSnapshotLeavesItEmpty) {
  // The step reports success all the same, so a failed snapshot does not show in its status; it
  // shows as a null pointer with a count of zero.
  platform.Faults().FailService("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SnapshotHandlesForPlatform(), EFI_SUCCESS);
  EXPECT_EQ(gFastConnect.SnapshotCount, 0u);
  EXPECT_EQ(gFastConnect.Snapshot, nullptr);
}

// ---- Storage routines on the bus driver fixture ----------------------------------------------

Bytes SataNode(uint16_t port) { return Node(3, 0x12, {uint8_t(port), uint8_t(port >> 8), 0xFF, 0xFF, 0, 0}); }
// `length` sets both the header field and the real size: 24 adds four zero bytes behind the GUID,
// and 8 cuts the GUID to its first four bytes. The header itself is never cut.
Bytes ShellNode(uint16_t length = 20) {
  Bytes n = Node(4, 3, Bytes(reinterpret_cast<const uint8_t*>(&kBuiltInShellVendorGuid),
                             reinterpret_cast<const uint8_t*>(&kBuiltInShellVendorGuid) + 16));
  n[2] = uint8_t(length);
  n[3] = uint8_t(length >> 8);
  n.resize(std::max<size_t>(length, 4), 0);
  return n;
}

// Uses the small bus tree instead of the PCI model. Controllers are added to the tree, the target
// path is handed over through the policy component, and the tree's list of starts tells what was
// connected, in which order and with which remaining path.
class StorageConnectTest : public DeviceTest {
 protected:
  StorageConnectTest() { ResetFastConnectState(); }
  ~StorageConnectTest() override { ResetFastConnectState(); }
  // An empty path gives a policy without a target, which differs from having no policy component
  // at all.
  void SetTarget(const Bytes& path) {
    FastBootConfig c;
    c.Record.Enabled = 1;
    c.Target = path;
    component = std::make_shared<FastBootComponent>(c);
    component->Install(platform);
  }
  // A controller at Pci(dev,0) of `base`/`sub` with one SATA drive behind it.
  EFI_HANDLE Controller(uint8_t dev, uint8_t base, uint8_t sub) {
    EFI_HANDLE h = tree.AddController(Path({PciRoot(0), Pci(dev, 0)}));
    // The class is read through PCI I/O, so a controller added without it cannot be classified.
    tree.AddPciIo(h, base, sub);
    tree.AddChild(h, SataNode(0), true);
    return h;
  }
  std::shared_ptr<FastBootComponent> component;
};

TEST_F(StorageConnectTest, ConnectsStorageClassesInOrderIdeSataRaid) {
  // Created in the reverse of the expected order, at rising device numbers, so the result can come
  // neither from handle order nor from bus order.
  EFI_HANDLE raid = Controller(1, 0x01, 0x04);
  EFI_HANDLE sata = Controller(2, 0x01, 0x06);
  EFI_HANDLE ide = Controller(3, 0x01, 0x01);
  Controller(4, 0x01, 0x08);  // NVMe: not a class of this routine
  ConnectStorageControllers();
  // An assertion, because the checks below index the list; the count also proves that the NVMe
  // controller was left alone.
  ASSERT_EQ(tree.Starts().size(), 3u);
  EXPECT_EQ(tree.Starts()[0].Controller, ide);
  EXPECT_EQ(tree.Starts()[1].Controller, sata);
  EXPECT_EQ(tree.Starts()[2].Controller, raid);
}

struct TargetCase {
  const char* name;
  uint8_t base, sub;
  // The expected starts as text, the remaining path behind the arrow where there was one.
  std::vector<std::string> starts;
};

class TargetControllerTest : public StorageConnectTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(TargetControllerTest, ConnectsByTheClassOfTheTargetController) {
  const TargetCase& c = GetParam();
  Controller(2, c.base, c.sub);
  // Must be started only when the target itself is a RAID controller.
  Controller(5, 0x01, 0x04);  // a RAID controller elsewhere
  SetTarget(Path({PciRoot(0), Pci(2, 0), SataNode(0)}));
  EXPECT_EQ(ConnectTargetController(), EFI_SUCCESS);
  EXPECT_EQ(tree.StartTexts(), c.starts);
}

// A SATA or IDE target is started alone with the drive's node as remaining path; Node(3,18) is the
// SATA node, 0x12 in hex. For a RAID target each RAID controller is started and no remaining path
// is given. NVMe starts nothing and still counts as success.
INSTANTIATE_TEST_SUITE_P(
    Classes, TargetControllerTest,
    ::testing::Values(
        TargetCase{"Sata", 0x01, 0x06, {"PciRoot(0)/Pci(2,0) <- Node(3,18)"}},
        TargetCase{"Ide", 0x01, 0x01, {"PciRoot(0)/Pci(2,0) <- Node(3,18)"}},
        TargetCase{"Raid", 0x01, 0x04, {"PciRoot(0)/Pci(2,0)", "PciRoot(0)/Pci(5,0)"}},
        TargetCase{"Nvme", 0x01, 0x08, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StorageConnectTest, TargetWithoutPciControllerIsAnError) {
  tree.AddController(Path({PciRoot(0), Pci(2, 0)}));  // no PCI I/O
  SetTarget(Path({PciRoot(0), Pci(2, 0), SataNode(0)}));
  EXPECT_EQ(ConnectTargetController(), EFI_NOT_FOUND);
  EXPECT_TRUE(tree.Starts().empty());
}

TEST_F(StorageConnectTest, ShellTargetNeedsNoController) {
  // The tree is empty, so success shows that the shell node is recognised before a controller is
  // looked for.
  SetTarget(Path({ShellNode()}));
  EXPECT_EQ(ConnectTargetController(), EFI_SUCCESS);
}

TEST_F(StorageConnectTest, MissingPolicyOrTargetIsNotFound) {
  // No component is installed yet, so there is no policy to read; the second call finds a policy
  // whose target is empty.
  EXPECT_EQ(ConnectTargetController(), EFI_NOT_FOUND);
  SetTarget({});
  EXPECT_EQ(ConnectTargetController(), EFI_NOT_FOUND);
}

TEST_F(StorageConnectTest, AlongDevicePathStopsWhenTheRemainderDoesNotShrink) {
  EFI_HANDLE h = Controller(2, 0x01, 0x06);
  // The controller is started, but the walk gets no further along the path. Without a check for
  // progress the routine would connect the same controller again and again.
  tree.SetStalling(h, true);
  Bytes path = Path({PciRoot(0), Pci(2, 0), SataNode(0)});
  ConnectAlongDevicePath(Dp(path));
  EXPECT_EQ(tree.StartTexts(), std::vector<std::string>{"PciRoot(0)/Pci(2,0) <- Node(3,18)"});
}

TEST_F(StorageConnectTest, AlongDevicePathWalksEveryInstanceAndRestoresTheEndNodes) {
  Controller(2, 0x01, 0x06);
  Controller(3, 0x01, 0x06);
  // No controller stands at the first instance, which must not end the walk over the others.
  Bytes path = MultiPath({Path({PciRoot(0), Pci(9, 0)}), Path({PciRoot(0), Pci(2, 0), SataNode(0)}),
                          Path({PciRoot(0), Pci(3, 0)})});
  // The routine works in the caller's buffer and cuts it at instance ends for a while, so the copy
  // is needed to show that each separator is put back.
  const Bytes before = path;
  ConnectAlongDevicePath(Dp(path));
  EXPECT_EQ(path, before);
  // The second path ends at its controller, so that start has no remaining path.
  EXPECT_EQ(tree.StartTexts(),
            (std::vector<std::string>{"PciRoot(0)/Pci(2,0) <- Node(3,18)", "PciRoot(0)/Pci(3,0)"}));
}

struct ShellCase {
  const char* name;
  Bytes path;
  bool shell;
};

// Needs no platform, as the function looks only at the bytes of the path.
TEST(StartsWithShellNode, ComparesTypeSubtypeAndGuidNotLength) {
  Bytes otherGuid = ShellNode();
  // Byte 4 is the first one behind the node header, so a single bit of the GUID differs.
  otherGuid[4] ^= 1;
  Bytes wrongSubtype = ShellNode();
  wrongSubtype[1] = 4;
  // A longer node still counts, but one of 8 bytes has room for only 4 of the 16 GUID bytes and is
  // refused. The node must also come first in the path.
  const ShellCase cases[] = {
      {"plain", Path({ShellNode()}), true},
      {"longer node", Path({ShellNode(24)}), true},
      {"other guid", Path({otherGuid}), false},
      {"other subtype", Path({wrongSubtype}), false},
      {"too short for a guid", Path({ShellNode(8)}), false},
      {"shell later", Path({PciRoot(0), ShellNode()}), false},
  };
  for (const ShellCase& c : cases) EXPECT_EQ(StartsWithShellNode(Dp(c.path)), c.shell) << c.name;
  EXPECT_FALSE(StartsWithShellNode(nullptr));
}

TEST_F(StorageConnectTest, ShellTargetInstallsTheShellLoadFileAndPollsTheAbortHook) {
  SetTarget(Path({ShellNode()}));
  EXPECT_EQ(PrepareUefiTarget(), EFI_SUCCESS);
  // Preparing the target asks the hook once, and its default answer lets the boot go on.
  ASSERT_EQ(component->Calls().size(), 1u);
  EXPECT_EQ(component->Calls()[0].Name, "ShouldAbandon");
  // The shell now stands on a handle of its own with its load-file interface.
  Bytes shellPath(reinterpret_cast<const uint8_t*>(&kBuiltInShellDevicePath),
                  reinterpret_cast<const uint8_t*>(&kBuiltInShellDevicePath) + sizeof(kBuiltInShellDevicePath));
  // LocateDevicePath moves this pointer along the path, so it gets a variable of its own.
  EFI_DEVICE_PATH_PROTOCOL* remaining = Dp(shellPath);
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(platform.BootServices()->LocateDevicePath(const_cast<EFI_GUID*>(&EFI_LOAD_FILE_PROTOCOL_GUID), &remaining,
                                                      &handle),
            EFI_SUCCESS);

  // Success from the hook means that the fast boot is to be abandoned, so the same target now
  // yields EFI_NOT_FOUND.
  component->Config().ShouldAbandonStatus = EFI_SUCCESS;
  EXPECT_EQ(PrepareUefiTarget(), EFI_NOT_FOUND);
}

TEST_F(StorageConnectTest, TargetWithoutBlockDeviceIsAnError) {
  Controller(2, 0x01, 0x08);
  // Names a controller that is not in the tree, with the file name "a" in 16-bit characters behind
  // it.
  SetTarget(Path({PciRoot(0), Pci(7, 0), Node(4, 4, {'a', 0, 0, 0})}));
  EXPECT_EQ(PrepareUefiTarget(), EFI_NOT_FOUND);
  // The error comes before the hook is asked.
  EXPECT_TRUE(component->Calls().empty());
}

TEST_F(StorageConnectTest, CheckTargetFileWithoutFileNodeIsADeviceError) {
  // Ends at the controller and so names no file; that is reported as a device error, not as a
  // missing file.
  Bytes path = Path({PciRoot(0), Pci(2, 0)});
  EXPECT_EQ(CheckTargetFile(image, Dp(path)), EFI_DEVICE_ERROR);
}

}  // namespace
