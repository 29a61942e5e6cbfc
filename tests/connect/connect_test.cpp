// ConnectDevicePathInstances, CollectPciHandlesByClass and step ConnectAllHandles with its
// floppy controller rule.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "bootmgr/connect/connect.h"
#include "bootmgr/steps/steps.h"
#include "common/pool.h"
#include "tests/connect/device_fixture.h"

namespace bm_test {
namespace {

using Texts = std::vector<std::string>;

// Two root bridges: PciRoot(0) produces Pci(2,0), which produces Mac(01); PciRoot(1) produces
// Pci(3,0).
class ConnectPathTest : public DeviceTest {
 protected:
  ConnectPathTest() {
    root0 = tree.AddController(Path({PciRoot(0)}));
    tree.AddChild(root0, Pci(2, 0));
    tree.AddChildOf(Path({PciRoot(0), Pci(2, 0)}), Mac(1));
    root1 = tree.AddController(Path({PciRoot(1)}));
    tree.AddChild(root1, Pci(3, 0));
  }
  EFI_HANDLE root0 = nullptr;
  EFI_HANDLE root1 = nullptr;
};

struct InstancesCase {
  const char* name;
  Bytes path;
  bool stallRoot0;
  Texts starts;
};

void PrintTo(const InstancesCase& c, std::ostream* os) { *os << c.name; }

class ConnectInstancesTable : public ConnectPathTest, public ::testing::WithParamInterface<InstancesCase> {};

// The path as another driver installed it: in memory the caller may only read (a write faults).
class ReadOnlyPath {
 public:
  explicit ReadOnlyPath(const Bytes& bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (bytes.size() + page_ - 1) / page_ * page_;
    base_ = static_cast<UINT8*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memcpy(base_, bytes.data(), bytes.size());
    mprotect(base_, size_, PROT_READ);
  }
  ~ReadOnlyPath() { munmap(base_, size_); }
  EFI_DEVICE_PATH_PROTOCOL* Path() const { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(base_); }

 private:
  UINT8* base_;
  size_t size_, page_;
};

TEST_P(ConnectInstancesTable, ConnectsWhatEachInstanceLeadsToWithoutWritingThePath) {
  const InstancesCase& c = GetParam();
  tree.SetStalling(root0, c.stallRoot0);
  const ReadOnlyPath path(c.path);
  ConnectDevicePathInstances(path.Path());
  EXPECT_EQ(tree.StartTexts(), c.starts);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConnectInstancesTable,
    ::testing::Values(
        // Exactly an existing handle: that handle, recursively, and nothing else.
        InstancesCase{"ExistingHandleRecursively", Path({PciRoot(0)}), false,
                      {"PciRoot(0)", "PciRoot(0)/Pci(2,0)"}},
        // Node by node down to the device, which is then connected recursively (it has no
        // children of its own).
        InstancesCase{"WalksNodeByNode", Path({PciRoot(0), Pci(2, 0), Mac(1)}), false,
                      {"PciRoot(0) <- Pci(2,0)/Mac(01)", "PciRoot(0)/Pci(2,0) <- Mac(01)"}},
        // The first instance names no handle at all; the second is still connected.
        InstancesCase{"FirstInstanceUnreachable",
                      MultiPath({Path({PciRoot(9), Pci(1, 0)}), Path({PciRoot(1), Pci(3, 0)})}), false,
                      {"PciRoot(1) <- Pci(3,0)"}},
        // Both instances of a two-instance path.
        InstancesCase{"TwoInstances", MultiPath({Path({PciRoot(1), Pci(3, 0)}), Path({PciRoot(0), Pci(2, 0)})}),
                      false, {"PciRoot(1) <- Pci(3,0)", "PciRoot(0) <- Pci(2,0)", "PciRoot(0)/Pci(2,0)"}},
        // The driver accepts the remainder but produces nothing: one attempt, then the next
        // instance.
        InstancesCase{"RemainderNotShrinking",
                      MultiPath({Path({PciRoot(0), Pci(7, 0)}), Path({PciRoot(1), Pci(3, 0)})}), true,
                      {"PciRoot(0) <- Pci(7,0)", "PciRoot(1) <- Pci(3,0)"}},
        // No driver takes the remainder: the instance is given up.
        InstancesCase{"RemainderRefused", Path({PciRoot(0), Pci(7, 0), Mac(1)}), false, {}},
        // An End-Instance node with a zero length ends the walk before anything is connected,
        // instead of naming the same instance forever.
        InstancesCase{"ZeroLengthEndInstance",
                      [] {
                        Bytes p = MultiPath({Path({PciRoot(1), Pci(3, 0)}), Path({PciRoot(0), Pci(2, 0)})});
                        p[18 + 2] = 0;  // PciRoot (12) + Pci (6), then the End-Instance node's length
                        return p;
                      }(),
                      false, {}}),
    [](const ::testing::TestParamInfo<InstancesCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectPathTest, NullPathDoesNothing) {
  ConnectDevicePathInstances(nullptr);
  EXPECT_TRUE(tree.Starts().empty());
  EXPECT_EQ(platform.Trace().Count("LocateDevicePath", sim::Caller::Driver), 0u);
}

// ---- CollectPciHandlesByClass ----------------------------------------------------------------------
class CollectPciTest : public DeviceTest {};

TEST_F(CollectPciTest, NullOutputsAreRefused) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EXPECT_EQ(CollectPciHandlesByClass(0x0C, 0x03, nullptr, &handles), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CollectPciHandlesByClass(0x0C, 0x03, &count, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CollectPciTest, KeepsOnlyTheClassInHandleOrder) {
  struct Fn {
    uint8_t dev, base, sub;
  };
  const Fn fns[] = {{0x14, 0x0C, 0x03}, {0x1F, 0x0C, 0x05}, {0x1A, 0x0C, 0x03}, {0x19, 0x02, 0x00}, {0x1D, 0x03, 0x0C}};
  std::vector<EFI_HANDLE> h;
  for (const Fn& f : fns) {
    h.push_back(tree.AddController(Path({PciRoot(0), Pci(f.dev, 0)})));
    tree.AddPciIo(h.back(), f.base, f.sub);
  }
  const size_t before = platform.Memory().LiveDriverAllocations();

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(CollectPciHandlesByClass(0x0C, 0x03, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], h[0]);
  EXPECT_EQ(handles[1], h[2]);
  EXPECT_TRUE(platform.Memory().IsLivePool(handles));
  FreePool(handles);

  // Subclass and base class must both match; nothing is left allocated when none does.
  handles = reinterpret_cast<EFI_HANDLE*>(0x1);
  EXPECT_EQ(CollectPciHandlesByClass(0x0C, 0x0C, &count, &handles), EFI_NOT_FOUND);
  EXPECT_EQ(handles, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(platform.Memory().LiveDriverAllocations(), before);
}

TEST_F(CollectPciTest, NoUsbControllersMeansNotFound) {
  EFI_HANDLE net = tree.AddController(Path({PciRoot(0), Pci(0x19, 0)}));
  tree.AddPciIo(net, 0x02, 0x00);
  UINTN count = 7;
  EFI_HANDLE* handles = nullptr;
  EXPECT_EQ(CollectPciHandlesByClass(0x0C, 0x03, &count, &handles), EFI_NOT_FOUND);
  EXPECT_EQ(handles, nullptr);
}

// ---- ConnectAllHandles -------------------------------------------------------------------------------
class ConnectAllTest : public DeviceTest {
 protected:
  // PciRoot(0) produces the ISA bridge Pci(31,0); the bridge produces the PS/2 keyboard and, when
  // asked for, a floppy controller node.
  void BuildIsa(uint32_t floppyHid, bool drive) {
    root = tree.AddController(Path({PciRoot(0)}));
    tree.AddChild(root, Pci(31, 0));
    bridgePath = Path({PciRoot(0), Pci(31, 0)});
    tree.AddChildOf(bridgePath, Acpi(PNP0303));
    if (floppyHid != 0) tree.AddChildOf(bridgePath, Acpi(floppyHid), drive);
  }
  EFI_HANDLE root = nullptr;
  Bytes bridgePath;
};

TEST_F(ConnectAllTest, ConnectsEveryHandleAtEntryRecursively) {
  BuildIsa(0, false);
  EFI_HANDLE other = tree.AddController(Path({PciRoot(1)}));
  tree.AddChild(other, Pci(3, 0));
  RecordHandlesAtEntry();
  // A controller that appears after the entry is not connected by itself.
  EFI_HANDLE late = tree.AddController(Path({PciRoot(2)}));
  tree.AddChild(late, Pci(4, 0));

  EXPECT_EQ(ConnectAllHandles(), EFI_SUCCESS);
  EXPECT_NE(tree.Find(Append(bridgePath, Acpi(PNP0303))), nullptr);
  EXPECT_NE(tree.Find(Path({PciRoot(1), Pci(3, 0)})), nullptr);
  EXPECT_EQ(tree.Find(Path({PciRoot(2), Pci(4, 0)})), nullptr);
  // Without an ISA bridge on record nothing is disconnected.
  EXPECT_EQ(platform.Trace().Count("DisconnectController", sim::Caller::Driver), 0u);
}

struct FloppyCase {
  const char* name;
  uint32_t hid;
  bool drive;
  bool stays;
};

void PrintTo(const FloppyCase& c, std::ostream* os) { *os << c.name; }

class FloppyTable : public ConnectAllTest, public ::testing::WithParamInterface<FloppyCase> {};

TEST_P(FloppyTable, FloppyControllerWithoutDriveIsDetached) {
  const FloppyCase& c = GetParam();
  BuildIsa(c.hid, c.drive);
  RecordHandlesAtEntry();
  // The PS/2 connection ran before and left the bridge on record.
  sim::ModelScope scope(platform);
  platform.BootServices()->ConnectController(root, nullptr, nullptr, FALSE);
  EFI_HANDLE bridge = tree.Find(bridgePath);
  ASSERT_NE(bridge, nullptr);
  RecordLastIsaBridge(bridge, Dp(bridgePath));
  bridgePath.assign(bridgePath.size(), 0xEE);  // the record keeps its own copy
  bridgePath = Path({PciRoot(0), Pci(31, 0)});

  { sim::DriverScope driver(platform); ConnectAllHandles(); }

  const Bytes floppy = Append(bridgePath, Acpi(c.hid));
  EXPECT_EQ(tree.Find(floppy) != nullptr, c.stays);
  EXPECT_NE(tree.Find(Append(bridgePath, Acpi(PNP0303))), nullptr) << "the keyboard stays";
  EXPECT_NE(tree.Find(bridgePath), nullptr) << "the bridge stays";
}

INSTANTIATE_TEST_SUITE_P(Floppy, FloppyTable,
                         ::testing::Values(FloppyCase{"Pnp0604NoDrive", PNP0604, false, false},
                                           FloppyCase{"Pnp0604WithDrive", PNP0604, true, true},
                                           FloppyCase{"Pnp0700NoDrive", EISA_PNP_ID(0x0700), false, false},
                                           FloppyCase{"Pnp0700WithDrive", EISA_PNP_ID(0x0700), true, true}),
                         [](const ::testing::TestParamInfo<FloppyCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectAllTest, BridgeWithoutFloppyLosesNothing) {
  BuildIsa(0, false);
  RecordHandlesAtEntry();
  ConnectAllHandles();
  EFI_HANDLE bridge = tree.Find(bridgePath);
  ASSERT_NE(bridge, nullptr);
  RecordLastIsaBridge(bridge, Dp(bridgePath));
  ConnectAllHandles();
  EXPECT_EQ(platform.Trace().Count("DisconnectController", sim::Caller::Driver), 0u);
  EXPECT_NE(tree.Find(Append(bridgePath, Acpi(PNP0303))), nullptr);
}

}  // namespace
}  // namespace bm_test
