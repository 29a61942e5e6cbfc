// ConnectController/DisconnectController with two small driver-binding models: a bus driver
// that creates two children (its device path plus one node each) and a leaf driver that binds
// to those children.
#include <cstring>
#include <string>
#include <vector>

#include "tests/sim_core/fixture.h"
#include "uefi/device_path.h"
#include "uefi/protocols/driver_model.h"

namespace sim_test {
namespace {

// Drives the platform's connect and disconnect logic through real binding protocols and checks
// both the resulting handles and the order of the callbacks. The fixture registers the drivers and
// makes a controller carrying a device path and kBusIo. Connecting it lets BusStart open kBusIo
// and publish child handles with kChildIo; LeafStart opens that and leaves kLeafDone on the child
// as proof that it ran. The Stop functions undo this from the leaf upwards. Callbacks append
// "name.call" to the list behind g_calls, which must be set before a driver can be called.
constexpr EFI_GUID kBusIo = {0xB05B05B0, 0x1, 0x1, {9, 9, 9, 9, 9, 9, 9, 1}};
constexpr EFI_GUID kChildIo = {0xC41DC41D, 0x1, 0x1, {9, 9, 9, 9, 9, 9, 9, 2}};
constexpr EFI_GUID kLeafDone = {0x1EAF1EAF, 0x1, 0x1, {9, 9, 9, 9, 9, 9, 9, 3}};

// Binding callbacks get no context but This, so the log is reached through a global. It points at
// the fixture's calls_ and is valid while a CoreDriverModel exists; Log does not check for null.
std::vector<std::string>* g_calls;

// One type serves both models; the leaf leaves children and paths empty. The installed binding
// protocol is the address of the member, so a Driver must stay where it was registered.
struct Driver {
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first: This points here
  EFI_BOOT_SERVICES* bs;
  const char* name;
  // Bus driver state: its children and their device paths.
  std::vector<EFI_HANDLE> children;
  // The children's installed device paths point into these buffers, so they must outlive the
  // children. BusStop leaves the entries in place: after a reconnect, index 0 is still the first
  // path ever built.
  std::vector<std::vector<uint8_t>> paths;
  // Its address is the kChildIo interface of all this driver's children; uninstalling needs that
  // same address. The value is not read.
  int child_iface = 7;
  int done_iface = 8;
};

Driver* Self(EFI_DRIVER_BINDING_PROTOCOL* This) { return reinterpret_cast<Driver*>(This); }
void Log(Driver* d, const std::string& what) { g_calls->push_back(std::string(d->name) + "." + what); }

// Length[1] stays 0 from the initializer, as the node is far shorter than 256 bytes. Node(2) is an
// 8-byte node, header and number, with ControllerNumber 2.
std::vector<uint8_t> Node(uint32_t n) {
  CONTROLLER_DEVICE_PATH c{};
  c.Header.Type = HARDWARE_DEVICE_PATH;
  c.Header.SubType = HW_CONTROLLER_DP;
  c.Header.Length[0] = sizeof c;
  c.ControllerNumber = n;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&c);
  return {b, b + sizeof c};
}
// A bare 4-byte header, its length stored low byte first.
const std::vector<uint8_t> kEnd = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// Path({0}) is one 8-byte node and the 4-byte end node, 12 bytes in all.
std::vector<uint8_t> Path(std::initializer_list<uint32_t> nodes) {
  std::vector<uint8_t> p;
  for (uint32_t n : nodes) {
    auto node = Node(n);
    p.insert(p.end(), node.begin(), node.end());
  }
  p.insert(p.end(), kEnd.begin(), kEnd.end());
  return p;
}

// Opens `guid` BY_DRIVER and closes it again: the usual Supported test.
EFI_STATUS TryOpen(Driver* d, EFI_HANDLE controller, const EFI_GUID& guid) {
  VOID* iface;
  // A BY_DRIVER open is refused while another driver holds the interface so, which makes Supported
  // turn down a controller that is already managed.
  EFI_STATUS st = d->bs->OpenProtocol(controller, &guid, &iface, d->binding.DriverBindingHandle,
                                      controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Closed again because Supported must leave no trace; Start makes its own open.
  if (st == EFI_SUCCESS)
    d->bs->CloseProtocol(controller, &guid, d->binding.DriverBindingHandle, controller);
  return st;
}

// Logs whatever the answer is, and ignores the remaining path, so BusStart alone decides what to
// do with it.
EFIAPI EFI_STATUS BusSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c,
                               EFI_DEVICE_PATH_PROTOCOL*) {
  Driver* d = Self(This);
  EFI_STATUS st = TryOpen(d, c, kBusIo);
  Log(d, "Supported");
  return st;
}

// Claims the bus first; if that fails, nothing has been logged or created. Then it builds one
// child per number in create, and BusStop takes them down again.
EFIAPI EFI_STATUS BusStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c,
                           EFI_DEVICE_PATH_PROTOCOL* remaining) {
  Driver* d = Self(This);
  EFI_HANDLE agent = d->binding.DriverBindingHandle;
  VOID* bus;
  EFI_STATUS st = d->bs->OpenProtocol(c, &kBusIo, &bus, agent, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (st != EFI_SUCCESS) return st;
  VOID* parent_path;
  d->bs->OpenProtocol(c, &EFI_DEVICE_PATH_PROTOCOL_GUID, &parent_path, agent, c,
                      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  std::string what = "Start";
  // With no remaining path both children are made. An end node empties the list, and another node
  // picks one child: Path({2}) gives {2}.
  std::vector<uint32_t> create = {1, 2};
  if (remaining) {
    auto* node = reinterpret_cast<CONTROLLER_DEVICE_PATH*>(remaining);
    if (remaining->Type == END_DEVICE_PATH_TYPE) create.clear();
    else create = {node->ControllerNumber};
    what += "(remaining)";
  }
  Log(d, what);
  // The installed paths use the inner vectors' heap buffers, which stay put when the outer vector
  // moves its elements; the reserve spares that move for the first eight.
  d->paths.reserve(8);
  for (uint32_t n : create) {
    auto* pp = static_cast<uint8_t*>(parent_path);
    // Adds up node lengths, low byte at +2 and high byte at +3, to find where the parent's end
    // node starts. For Path({0}) that is 8, so the child's path is 8 + 8 + 4 = 20 bytes.
    size_t len = 0;
    while (pp[len] != END_DEVICE_PATH_TYPE) len += pp[len + 2] | (pp[len + 3] << 8);
    std::vector<uint8_t> path(pp, pp + len);
    auto node = Node(n);
    path.insert(path.end(), node.begin(), node.end());
    path.insert(path.end(), kEnd.begin(), kEnd.end());
    d->paths.push_back(std::move(path));
    // A null handle asks the install to create a new one.
    EFI_HANDLE child = nullptr;
    d->bs->InstallMultipleProtocolInterfaces(&child, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                             d->paths.back().data(), &kChildIo, &d->child_iface,
                                             nullptr);
    VOID* x;
    // Records the child as a user of the parent's bus. DisconnectController finds the children to
    // stop through these records.
    d->bs->OpenProtocol(c, &kBusIo, &x, agent, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    d->children.push_back(child);
  }
  return EFI_SUCCESS;
}

// Works in two phases: a call with children destroys those listed and keeps the bus open, and a
// call with n == 0 releases the bus itself.
EFIAPI EFI_STATUS BusStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, UINTN n,
                          EFI_HANDLE* children) {
  Driver* d = Self(This);
  EFI_HANDLE agent = d->binding.DriverBindingHandle;
  Log(d, "Stop(" + std::to_string(n) + ")");
  if (n == 0) return d->bs->CloseProtocol(c, &kBusIo, agent, c);
  for (UINTN i = 0; i < n; ++i) {
    // Drops the BY_CHILD_CONTROLLER record while the child handle still exists; the uninstall
    // below removes its last protocols and with them the handle.
    d->bs->CloseProtocol(c, &kBusIo, agent, children[i]);
    VOID* path;
    // Uninstalling needs the exact pointer that was installed, so it is read back from the handle.
    d->bs->HandleProtocol(children[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    d->bs->UninstallMultipleProtocolInterfaces(children[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, path,
                                               &kChildIo, &d->child_iface, nullptr);
    // The handle is gone by now; its value is merely compared.
    std::erase(d->children, children[i]);
  }
  return EFI_SUCCESS;
}

// Logs before testing, so a refusal shows up too, as on the controller, which has no kChildIo.
EFIAPI EFI_STATUS LeafSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c,
                                EFI_DEVICE_PATH_PROTOCOL*) {
  Driver* d = Self(This);
  Log(d, "Supported");
  return TryOpen(d, c, kChildIo);
}

// Logs after the open succeeds, so "leaf.Start" in the list means that the child was really
// claimed.
EFIAPI EFI_STATUS LeafStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c,
                            EFI_DEVICE_PATH_PROTOCOL*) {
  Driver* d = Self(This);
  VOID* io;
  EFI_STATUS st = d->bs->OpenProtocol(c, &kChildIo, &io, d->binding.DriverBindingHandle, c,
                                      EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (st != EFI_SUCCESS) return st;
  Log(d, "Start");
  // The install takes the handle by address; a non-null one gets the interface added to it.
  EFI_HANDLE h = c;
  return d->bs->InstallProtocolInterface(&h, &kLeafDone, EFI_NATIVE_INTERFACE, &d->done_iface);
}

// Reverses LeafStart: the marker goes first, then the claim on kChildIo.
EFIAPI EFI_STATUS LeafStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, UINTN n, EFI_HANDLE*) {
  Driver* d = Self(This);
  Log(d, "Stop(" + std::to_string(n) + ")");
  d->bs->UninstallProtocolInterface(c, &kLeafDone, &d->done_iface);
  return d->bs->CloseProtocol(c, &kChildIo, d->binding.DriverBindingHandle, c);
}

// Sets up the drivers and an unconnected controller; each test makes its own ConnectController
// call. The leaf's version 0x20 outranks the bus's 0x10, which fixes who is asked first.
class CoreDriverModel : public PlatformTest {
 protected:
  CoreDriverModel() {
    g_calls = &calls_;
    bus_ = Register("bus", BusSupported, BusStart, BusStop, 0x10);
    leaf_ = Register("leaf", LeafSupported, LeafStart, LeafStop, 0x20);
    // A member, since the controller's installed path points at its bytes.
    root_path_ = Path({0});
    bs_->InstallMultipleProtocolInterfaces(&controller_, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                           root_path_.data(), &kBusIo, &bus_iface_, nullptr);
  }
  ~CoreDriverModel() override { g_calls = nullptr; }

  Driver* Register(const char* name, EFI_DRIVER_BINDING_PROTOCOL_SUPPORTED s,
                   EFI_DRIVER_BINDING_PROTOCOL_START st, EFI_DRIVER_BINDING_PROTOCOL_STOP sp,
                   UINT32 version) {
    // Allocated on its own so that the address held by the firmware survives growth of drivers_.
    auto d = std::make_unique<Driver>();
    d->binding = {s, st, sp, version, nullptr, nullptr};
    d->bs = bs_;
    d->name = name;
    EFI_HANDLE h = nullptr;
    bs_->InstallProtocolInterface(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                  &d->binding);
    // The handle is known only after the install. The firmware holds a pointer to the binding, so
    // it sees these values. Using one handle for both fields lets tests pass either as the image
    // handle.
    d->binding.ImageHandle = d->binding.DriverBindingHandle = h;
    drivers_.push_back(std::move(d));
    return drivers_.back().get();
  }
  bool Has(EFI_HANDLE h, const EFI_GUID& g) {
    VOID* x;
    return bs_->HandleProtocol(h, &g, &x) == EFI_SUCCESS;
  }

  std::vector<std::string> calls_;
  std::vector<std::unique_ptr<Driver>> drivers_;
  Driver* bus_;
  Driver* leaf_;
  std::vector<uint8_t> root_path_;
  EFI_HANDLE controller_ = nullptr;
  int bus_iface_ = 5;
};

TEST_F(CoreDriverModel, RecursiveConnectStartsTheBusThenTheLeafOnEachChild) {
  ASSERT_EQ(bs_->ConnectController(controller_, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(bus_->children.size(), 2u);
  for (EFI_HANDLE child : bus_->children) EXPECT_TRUE(Has(child, kLeafDone));
  // The leaf driver (higher version) is asked first about the controller and declines.
  EXPECT_EQ(calls_.front(), "leaf.Supported");
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "leaf.Start"), 2);
  // The children's device paths are the controller's plus one node.
  EFI_DEVICE_PATH_PROTOCOL* p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bus_->paths[1].data());
  // paths[1] is the second child's full path, so the search must end at that child rather than at
  // its sibling.
  EFI_HANDLE found;
  ASSERT_EQ(bs_->LocateDevicePath(&kChildIo, &p, &found), EFI_SUCCESS);
  EXPECT_EQ(found, bus_->children[1]);
  // Connecting again starts nothing new.
  calls_.clear();
  // The bus interface is still held BY_DRIVER, so no driver can start, and without recursion the
  // children are not visited.
  EXPECT_EQ(bs_->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(CoreDriverModel, NonRecursiveConnectLeavesTheChildrenUnconnected) {
  ASSERT_EQ(bs_->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(bus_->children.size(), 2u);
  EXPECT_FALSE(Has(bus_->children[0], kLeafDone));
  // The child is a controller in its own right and can be connected by a separate call.
  EXPECT_EQ(bs_->ConnectController(bus_->children[0], nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Has(bus_->children[0], kLeafDone));
}

TEST_F(CoreDriverModel, RemainingDevicePathReachesTheBusDriver) {
  auto remaining = Path({2});
  ASSERT_EQ(bs_->ConnectController(controller_, nullptr,
                                   reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(remaining.data()), TRUE),
            EFI_SUCCESS);
  ASSERT_EQ(bus_->children.size(), 1u);
  // Skips the controller's own node at the front of the copied path to reach the child's.
  EXPECT_EQ(reinterpret_cast<CONTROLLER_DEVICE_PATH*>(bus_->paths[0].data() + sizeof(CONTROLLER_DEVICE_PATH))
                ->ControllerNumber, 2u);
  EXPECT_TRUE(Has(bus_->children[0], kLeafDone));
  // The end node: start the bus, create no child.
  bs_->DisconnectController(controller_, nullptr, nullptr);
  // The cast fits the call's non-const parameter; BusStart just reads the node.
  EXPECT_EQ(bs_->ConnectController(controller_, nullptr,
                                   reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(kEnd.data())),
                                   TRUE),
            EFI_SUCCESS);
  EXPECT_TRUE(bus_->children.empty());
}

TEST_F(CoreDriverModel, DriverListFromTheCallerComesFirst) {
  // Version 0x1 would rank this driver last, so being asked first can come only from the list,
  // which ends at the null entry.
  Driver* other = Register("other", BusSupported, BusStart, BusStop, 0x1);
  EFI_HANDLE list[] = {other->binding.DriverBindingHandle, nullptr};
  ASSERT_EQ(bs_->ConnectController(controller_, list, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(calls_[0], "other.Supported");
  EXPECT_EQ(other->children.size(), 2u);
  EXPECT_TRUE(bus_->children.empty());  // the bus is taken BY_DRIVER by "other"
}

TEST_F(CoreDriverModel, DisconnectStopsChildrenFirstAndHonoursFilters) {
  ASSERT_EQ(bs_->ConnectController(controller_, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Copied because BusStop erases the handles from children.
  EFI_HANDLE first = bus_->children[0], second = bus_->children[1];
  // Only one child: the leaf on it stops, then the bus destroys that child.
  calls_.clear();
  ASSERT_EQ(bs_->DisconnectController(controller_, nullptr, first), EFI_SUCCESS);
  // No "bus.Stop(0)" here: the second child still needs the bus.
  EXPECT_EQ(calls_, (std::vector<std::string>{"leaf.Stop(0)", "bus.Stop(1)"}));
  EXPECT_FALSE(platform_.IsHandle(first));
  EXPECT_TRUE(Has(second, kLeafDone));
  // A driver that does not manage the controller: nothing happens.
  calls_.clear();
  // The leaf manages the children, not this controller, so the filter matches nothing and the call
  // still succeeds.
  EXPECT_EQ(bs_->DisconnectController(controller_, leaf_->binding.ImageHandle, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(calls_.empty());
  // Everything: the remaining child's leaf, the child, then the bus itself.
  ASSERT_EQ(bs_->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(calls_, (std::vector<std::string>{"leaf.Stop(0)", "bus.Stop(1)", "bus.Stop(0)"}));
  EXPECT_FALSE(platform_.IsHandle(second));
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info;
  UINTN n;
  ASSERT_EQ(bs_->OpenProtocolInformation(controller_, &kBusIo, &info, &n), EFI_SUCCESS);
  // The closes in BusStop left no open record on the bus interface, neither the driver's nor a
  // child's.
  EXPECT_EQ(n, 0u);
  bs_->FreePool(info);
  // The address of a local variable is not a handle.
  EXPECT_EQ(bs_->DisconnectController(&n, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CoreDriverModel, ExclusiveOpenDisconnectsTheDriverUsingTheInterface) {
  ASSERT_EQ(bs_->ConnectController(controller_, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE agent = nullptr;
  int x = 0;
  // Opening needs a valid agent handle; installing an otherwise unused protocol creates one.
  bs_->InstallProtocolInterface(&agent, &kProtoA, EFI_NATIVE_INTERFACE, &x);
  VOID* iface;
  // EXCLUSIVE makes the firmware disconnect the present BY_DRIVER holder before granting the open,
  // so the call succeeds where plain BY_DRIVER would be refused.
  EXPECT_EQ(bs_->OpenProtocol(controller_, &kBusIo, &iface, agent, controller_,
                              EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_TRUE(bus_->children.empty());
}

// The uninstall goes straight to the boot services, not through BusStop, so stopping the leaf is
// the firmware's doing.
TEST_F(CoreDriverModel, UninstallingAUsedInterfaceStopsItsDriverFirst) {
  ASSERT_EQ(bs_->ConnectController(controller_, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE child = bus_->children[0];
  VOID* path;
  bs_->HandleProtocol(child, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
  // The leaf holds kChildIo BY_DRIVER; uninstalling it disconnects the leaf first.
  EXPECT_EQ(bs_->UninstallProtocolInterface(child, &kChildIo, &bus_->child_iface), EFI_SUCCESS);
  EXPECT_FALSE(Has(child, kLeafDone));
  EXPECT_NE(std::find(calls_.begin(), calls_.end(), "leaf.Stop(0)"), calls_.end());
}

struct Override {
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL protocol;
  EFI_HANDLE image;
};
// OverrideGetDriver reads the image from here, so it must be set before the connect.
Override* g_override;

// Follows the protocol's iteration: null asks for the first image, and passing that image back
// asks for the next. There is one entry, so the second call ends the list.
EFIAPI EFI_STATUS OverrideGetDriver(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL*, EFI_HANDLE* image) {
  if (*image == nullptr) {
    *image = g_override->image;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

TEST_F(CoreDriverModel, BusSpecificOverrideComesBeforeTheVersionOrder) {
  // By version alone, 0x1 would come after the leaf and the bus.
  Driver* low = Register("low", BusSupported, BusStart, BusStop, 0x1);
  Override o{{OverrideGetDriver}, low->binding.ImageHandle};
  g_override = &o;
  EFI_HANDLE h = controller_;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, &EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID,
                                          EFI_NATIVE_INTERFACE, &o.protocol), EFI_SUCCESS);
  ASSERT_EQ(bs_->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(calls_.front(), "low.Supported");
  EXPECT_EQ(low->children.size(), 2u);
  // "low" already holds kBusIo BY_DRIVER, so the ordinary bus driver could not start.
  EXPECT_TRUE(bus_->children.empty());
}

TEST_F(CoreDriverModel, CallsOfADeviceModelsDriverAreTracedAsTheModels) {
  Driver* model_bus;
  {
    // The scope covers the registration alone; the connect below runs outside it, so the tracing
    // must follow who registered the driver. Version 0x100 puts this one ahead of the fixture's
    // bus.
    sim::ModelScope model(platform_);
    model_bus = Register("modelbus", BusSupported, BusStart, BusStop, 0x100);
  }
  // Drops the fixture's own installs, which would spoil the counts.
  platform_.Trace().Clear();
  ASSERT_EQ(bs_->ConnectController(controller_, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(model_bus->children.size(), 2u);
  // The bus model's InstallMultipleProtocolInterfaces are the model's, the leaf's OpenProtocol
  // calls on the children are the driver's.
  EXPECT_EQ(platform_.Trace().Count("InstallMultipleProtocolInterfaces", sim::Caller::Driver), 0u);
  // One per child made by BusStart.
  EXPECT_EQ(platform_.Trace().Count("InstallMultipleProtocolInterfaces", sim::Caller::Model), 2u);
  EXPECT_GT(platform_.Trace().Count("InstallProtocolInterface", sim::Caller::Driver), 0u);
}

}  // namespace
}  // namespace sim_test
