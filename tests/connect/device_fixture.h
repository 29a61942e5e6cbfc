// A small device tree on the platform model for the connection, console and policy tests.
//
// One bus driver (a real driver binding) produces children on request: each controller of the
// tree lists the child nodes it can produce. Connecting a controller with no remaining path
// produces all of them; with a remaining path, the one whose node starts it (nothing, and
// still success, for a controller marked as stalling, so the remainder never shrinks). Every
// Start is recorded. PCI functions carry a PCI I/O interface whose configuration space and
// attributes the test sets.
//
//   DeviceTest t;                       // platform, driver image handle, utility layer
//   EFI_HANDLE root = t.tree.AddController(Path({PciRoot(0)}));
//   t.tree.AddChild(root, Pci(2, 0));   // produced when root is connected
//   ConnectDevicePathInstances(...);
//   EXPECT_EQ(t.tree.Starts().size(), 1u);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "uefi/device_path.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/driver_model.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/pci.h"

namespace bm_test {

using Bytes = std::vector<uint8_t>;

// ---- Device path bytes ------------------------------------------------------------------------
Bytes Node(uint8_t type, uint8_t subType, const Bytes& payload = {});
Bytes PciRoot(uint32_t uid);
Bytes Pci(uint8_t device, uint8_t function);
Bytes Acpi(uint32_t hid, uint32_t uid = 0);
Bytes Mac(uint8_t last);
Bytes MemMap(uint64_t start, uint64_t end);
Bytes Offset(uint64_t start, uint64_t end);
Bytes Vendor(uint8_t type, uint8_t tag);
// Nodes followed by an End-Entire node.
Bytes Path(std::initializer_list<Bytes> nodes);
// Instances (each closed by its own end node) joined into one multi-instance path.
Bytes MultiPath(std::initializer_list<Bytes> instances);
// `path` without its End-Entire node, then `node`, then End-Entire.
Bytes Append(const Bytes& path, const Bytes& node);
// Text of the nodes up to the first end node: "PciRoot(0)/Pci(2,0)/Mac(01)".
std::string Text(const Bytes& path);

// The protocol the bus driver binds to.
inline constexpr EFI_GUID kBusProtocol = {0x7A1C0001, 0x55AA, 0x4B3C, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

struct StartRecord {
  EFI_HANDLE Controller = nullptr;
  std::optional<Bytes> Remaining;  // the remaining path handed to Start (up to its end node)
};

class DeviceTree {
 public:
  explicit DeviceTree(sim::Platform& platform);
  ~DeviceTree();
  DeviceTree(const DeviceTree&) = delete;
  DeviceTree& operator=(const DeviceTree&) = delete;

  // A controller that exists from the start (in the handle database at entry).
  EFI_HANDLE AddController(const Bytes& path);
  // A child node `parent` produces when connected; `blockIo` gives the child a Block I/O
  // interface (a drive behind a controller). Children may get children of their own through
  // AddChildOf(parentPath + node, ...).
  void AddChild(EFI_HANDLE parent, const Bytes& node, bool blockIo = false);
  void AddChildOf(const Bytes& parentPath, const Bytes& node, bool blockIo = false);
  // Start succeeds for a remaining path without producing anything.
  void SetStalling(EFI_HANDLE controller, bool stalling);
  // A PCI I/O interface on `handle` with base class, subclass and attributes.
  void AddPciIo(EFI_HANDLE handle, uint8_t baseClass, uint8_t subClass, uint64_t attributes = 0);

  // The handle whose device path is exactly `path`, or NULL.
  EFI_HANDLE Find(const Bytes& path) const;
  const std::vector<StartRecord>& Starts() const { return starts_; }
  // Each Start as "controller" or "controller <- remaining".
  std::vector<std::string> StartTexts() const;
  void ClearStarts() { starts_.clear(); }
  EFI_HANDLE DriverHandle() const { return driverHandle_; }

  // Driver binding callbacks.
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL protocol;
    DeviceTree* tree;
  };
  struct PciFunction {
    EFI_PCI_IO_PROTOCOL io;
    uint8_t config[256];
    uint64_t attributes;
  };

 private:
  struct ChildSpec {
    Bytes node;
    bool blockIo = false;
  };
  struct Controller {
    Bytes path;
    std::vector<ChildSpec> children;
    bool stalling = false;
    std::map<size_t, EFI_HANDLE> produced;  // child index -> handle
  };
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL* remaining);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                 EFI_DEVICE_PATH_PROTOCOL* remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN count,
                                EFI_HANDLE* children);
  Controller* ControllerOf(EFI_HANDLE handle);
  std::optional<size_t> ChildFor(const Controller& c, const EFI_DEVICE_PATH_PROTOCOL* remaining) const;
  EFI_HANDLE Produce(EFI_HANDLE parent, Controller& c, size_t index);
  EFI_HANDLE NewHandle(const Bytes& path);

  sim::Platform& platform_;
  EFI_HANDLE driverHandle_ = nullptr;
  Binding binding_{};
  std::map<EFI_HANDLE, Controller> controllers_;
  std::map<Bytes, std::vector<ChildSpec>> pendingChildren_;  // by parent path, not yet a handle
  std::deque<Bytes> paths_;                                   // device path storage
  std::deque<PciFunction> pci_;
  std::deque<EFI_BLOCK_IO_PROTOCOL> blockIo_;
  std::vector<StartRecord> starts_;
  uint8_t busIface_ = 0;
};

// The platform, the boot manager's image handle and the utility layer set up as the image entry
// leaves them; the driver-wide state of the connection and policy modules reset.
class DeviceTest : public ::testing::Test {
 protected:
  explicit DeviceTest(sim::Platform::Options options = {});
  ~DeviceTest() override;

  // Sets a global variable as the firmware or a console driver would.
  void SetGlobal(const std::u16string& name, uint32_t attributes, const Bytes& data);
  std::optional<Bytes> Global(const std::u16string& name, uint32_t* attributes = nullptr);
  // Records the handles present now as the handles at entry, as the runner does.
  void RecordHandlesAtEntry();
  bool HasProtocol(EFI_HANDLE handle, const EFI_GUID& protocol);

  sim::Platform platform;
  DeviceTree tree{platform};
  EFI_HANDLE image = nullptr;

 private:
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
  std::vector<EFI_HANDLE> handlesAtEntry_;
};

inline const EFI_DEVICE_PATH_PROTOCOL* Dp(const Bytes& b) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
}
inline EFI_DEVICE_PATH_PROTOCOL* Dp(Bytes& b) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(b.data()); }

}  // namespace bm_test
