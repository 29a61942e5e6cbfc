/*
 * Builds device paths as byte strings and simulates a bus driver over a table of controllers, so
 * that tests can see which handles were started and what appeared. The boot services reach the
 * driver through the binding installed by the tree: Supported decides, Start logs the call and has
 * Produce turn child descriptions into handles, and Stop takes those handles away again. Installed
 * interfaces point into storage owned by the tree, so that storage must stay in place while the
 * handles live. The test base class sets up the loaded image and the utility layer, and resets the
 * global boot manager state before and after each test.
 */
#include "tests/connect/device_fixture.h"

#include <cstdio>
#include <cstring>

#include "bootmgr/connect/connect.h"
#include "bootmgr/entry/driver_state.h"
#include "bootmgr/policy/device_load_policy.h"
#include "common/image_context.h"

namespace bm_test {
namespace {

// Appends the low byte first, so the value 12 in 2 bytes becomes 0C 00. More than 8 bytes would
// shift past the width of the value.
void PutLe(Bytes& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The nodes of `p` up to and including its first end node of either kind.
Bytes InstanceBytes(const EFI_DEVICE_PATH_PROTOCOL* p) {
  const auto* start = reinterpret_cast<const uint8_t*>(p);
  const uint8_t* n = start;
  // The guard bounds the walk to 4096 nodes; a path with no end node by then gives an empty
  // result.
  for (int guard = 0; guard < 4096; ++guard) {
    const uint16_t len = static_cast<uint16_t>(n[2] | (n[3] << 8));
    // A length below 4 cannot cover the node's own header, and a zero would never advance, so such
    // a node is treated as the end. Its four header bytes are still included.
    if (n[0] == 0x7F || len < 4) return Bytes(start, n + 4);
    n += len;
  }
  return {};
}

}  // namespace

Bytes Node(uint8_t type, uint8_t subType, const Bytes& payload) {
  Bytes b = {type, subType};
  // The length field counts the 4-byte header too: an 8-byte ACPI payload gives 12. It is 16 bits
  // wide, which limits the payload to 65531 bytes.
  PutLe(b, payload.size() + 4, 2);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes PciRoot(uint32_t uid) { return Acpi(PNP0A03, uid); }
// The function comes before the device in the node, the reverse of the arguments: Pci(31, 0) is 01
// 01 06 00 00 1F.
Bytes Pci(uint8_t device, uint8_t function) { return Node(1, 1, {function, device}); }
Bytes Acpi(uint32_t hid, uint32_t uid) {
  Bytes p;
  PutLe(p, hid, 4);
  PutLe(p, uid, 4);
  return Node(2, 1, p);
}
Bytes Mac(uint8_t last) {
  // 32 address bytes and one interface type byte. Index 5 is the sixth address byte, found at
  // offset 9 of the whole node, where Text reads it.
  Bytes p(33, 0);
  p[5] = last;
  return Node(3, 11, p);
}
Bytes MemMap(uint64_t start, uint64_t end) {
  Bytes p;
  PutLe(p, 0, 4);
  PutLe(p, start, 8);
  PutLe(p, end, 8);
  return Node(1, 3, p);
}
Bytes Offset(uint64_t start, uint64_t end) {
  Bytes p;
  PutLe(p, 0, 4);
  PutLe(p, start, 8);
  PutLe(p, end, 8);
  return Node(4, 8, p);
}
Bytes Vendor(uint8_t type, uint8_t tag) {
  // Only the first GUID byte varies, which is enough to make nodes with different tags compare
  // unequal.
  Bytes p(16, 0x5A);
  p[0] = tag;
  return Node(type, 4, p);
}
// Takes bare nodes and adds the closing end node itself; a node list that already had one would
// end early.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes b;
  for (const Bytes& n : nodes) b.insert(b.end(), n.begin(), n.end());
  b.insert(b.end(), {0x7F, 0xFF, 0x04, 0x00});
  return b;
}
Bytes MultiPath(std::initializer_list<Bytes> instances) {
  Bytes b;
  for (const Bytes& i : instances) {
    b.insert(b.end(), i.begin(), i.end());
    // Each instance must arrive with its 4-byte end node, whose subtype is the third byte from the
    // end. All are first marked End-Instance, then the last is turned back into End-Entire, so the
    // list must not be empty.
    b[b.size() - 3] = 0x01;  // End-Instance
  }
  b[b.size() - 3] = 0xFF;  // the last one closes the path
  return b;
}
Bytes Append(const Bytes& path, const Bytes& node) {
  // Drops the last four bytes, which must be the end node, and writes a new one behind the added
  // node.
  Bytes b(path.begin(), path.end() - 4);
  b.insert(b.end(), node.begin(), node.end());
  b.insert(b.end(), {0x7F, 0xFF, 0x04, 0x00});
  return b;
}

std::string Text(const Bytes& path) {
  std::string out;
  size_t i = 0;
  // Stops at an end node of either kind, so only the first instance of a multi-instance path is
  // rendered and a bare end node gives an empty string.
  while (i + 4 <= path.size() && path[i] != 0x7F) {
    const uint8_t t = path[i], s = path[i + 1];
    const size_t len = path[i + 2] | (path[i + 3] << 8);
    if (len < 4 || i + len > path.size()) break;
    auto u32 = [&](size_t o) { return uint32_t(path[i + o]) | path[i + o + 1] << 8 | path[i + o + 2] << 16 | uint32_t(path[i + o + 3]) << 24; };
    char buf[64];
    // Root bridges share type and subtype with the other ACPI nodes and must be tested first. The
    // PNP number is the upper half of the ID, hence the shift by 16 in the next branch.
    if (t == 2 && s == 1 && u32(4) == PNP0A03)
      snprintf(buf, sizeof(buf), "PciRoot(%u)", u32(8));
    else if (t == 2 && s == 1)
      snprintf(buf, sizeof(buf), "Acpi(PNP%04X,%u)", u32(4) >> 16, u32(8));
    else if (t == 1 && s == 1)
      snprintf(buf, sizeof(buf), "Pci(%u,%u)", path[i + 5], path[i + 4]);
    else if (t == 3 && s == 11)
      snprintf(buf, sizeof(buf), "Mac(%02X)", path[i + 9]);
    else
      snprintf(buf, sizeof(buf), "Node(%u,%u)", t, s);
    if (!out.empty()) out += "/";
    out += buf;
    i += len;
  }
  return out;
}

// ---- DeviceTree -----------------------------------------------------------------------------------
DeviceTree::DeviceTree(sim::Platform& platform) : platform_(platform) {
  sim::ModelScope scope(platform_);
  // The callbacks receive only the protocol pointer and cast it back to Binding to find the tree,
  // so the protocol must stay at the start of that struct.
  binding_.tree = this;
  binding_.protocol = {Supported, Start, Stop, 0x10, nullptr, nullptr};
  platform_.BootServices()->InstallProtocolInterface(&driverHandle_, &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                                      EFI_NATIVE_INTERFACE, &binding_.protocol);
  // The handle is known only once the installation has filled it in. The installed interface is
  // this same object, so the boot services see the late values.
  binding_.protocol.ImageHandle = driverHandle_;
  binding_.protocol.DriverBindingHandle = driverHandle_;
}

DeviceTree::~DeviceTree() = default;

EFI_HANDLE DeviceTree::NewHandle(const Bytes& path) {
  sim::ModelScope scope(platform_);
  // Stored first because the device path interface is the address of these bytes, not a copy made
  // here.
  paths_.push_back(path);
  EFI_HANDLE h = nullptr;
  platform_.BootServices()->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, paths_.back().data(),
                                                              &kBusProtocol, &busIface_, nullptr);
  return h;
}

EFI_HANDLE DeviceTree::AddController(const Bytes& path) {
  EFI_HANDLE h = NewHandle(path);
  Controller& c = controllers_[h];
  c.path = path;
  // Pending children are copied and stay on file, so a controller that is stopped and later
  // produced again under the same path gets the same children.
  if (auto it = pendingChildren_.find(path); it != pendingChildren_.end()) c.children = it->second;
  return h;
}

void DeviceTree::AddChild(EFI_HANDLE parent, const Bytes& node, bool blockIo) {
  controllers_.at(parent).children.push_back({node, blockIo});
}

void DeviceTree::AddChildOf(const Bytes& parentPath, const Bytes& node, bool blockIo) {
  // A controller that exists takes the child at once; otherwise the description waits under the
  // parent's path until AddController creates it. Tests can thus describe a whole tree before
  // anything is connected.
  if (EFI_HANDLE h = Find(parentPath)) return AddChild(h, node, blockIo);
  pendingChildren_[parentPath].push_back({node, blockIo});
}

void DeviceTree::SetStalling(EFI_HANDLE controller, bool stalling) { controllers_.at(controller).stalling = stalling; }

std::vector<std::string> DeviceTree::StartTexts() const {
  std::vector<std::string> out;
  for (const StartRecord& r : starts_) {
    auto it = controllers_.find(r.Controller);
    std::string s = it == controllers_.end() ? "?" : Text(it->second.path);
    // No suffix means that Start was called without a remaining path. A lone end node is 4 bytes
    // long and shown as End, since Text would give nothing for it.
    if (r.Remaining) s += " <- " + (r.Remaining->size() == 4 ? std::string("End") : Text(*r.Remaining));
    out.push_back(s);
  }
  return out;
}

EFI_HANDLE DeviceTree::Find(const Bytes& path) const {
  // Stopped children keep their table entry, so the handle must be checked too, or a path could
  // resolve to a handle that is gone.
  for (const auto& [h, c] : controllers_)
    if (c.path == path && platform_.IsHandle(h)) return h;
  return nullptr;
}

namespace {
EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                          VOID* buffer) {
  auto* f = reinterpret_cast<DeviceTree::PciFunction*>(This);
  const size_t unit = width == EfiPciIoWidthUint8 ? 1 : width == EfiPciIoWidthUint16 ? 2 : width == EfiPciIoWidthUint32 ? 4 : 0;
  // Checks the whole range before copying, so a refused read leaves the buffer alone. Widths other
  // than plain 8, 16 and 32 bits have unit 0 and are refused too.
  if (unit == 0 || buffer == nullptr || offset + unit * count > sizeof(f->config)) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, f->config + offset, unit * count);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciAttributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op, UINT64,
                                UINT64* result) {
  auto* f = reinterpret_cast<DeviceTree::PciFunction*>(This);
  // Get and Supported answer with the same value; operations that would change attributes are
  // unsupported.
  if ((op == EfiPciIoAttributeOperationGet || op == EfiPciIoAttributeOperationSupported) && result != nullptr) {
    *result = f->attributes;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}
}  // namespace

void DeviceTree::AddPciIo(EFI_HANDLE handle, uint8_t baseClass, uint8_t subClass, uint64_t attributes) {
  static_assert(offsetof(PciFunction, io) == 0);
  PciFunction& f = pci_.emplace_back();
  // Members not set below stay null, so code under test can use only Read and Attributes of this
  // interface.
  std::memset(&f, 0, sizeof(f));
  f.io.Pci.Read = PciRead;
  f.io.Attributes = PciAttributes;
  f.config[0] = 0x86;
  f.config[1] = 0x80;
  // The class code is stored low byte first: subclass at 0x0A, base class at 0x0B. A USB
  // controller, 0x0C/0x03, reads as 03 0C from here.
  f.config[0x0A] = subClass;
  f.config[0x0B] = baseClass;
  f.attributes = attributes;
  sim::ModelScope scope(platform_);
  platform_.BootServices()->InstallProtocolInterface(&handle, &EFI_PCI_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &f.io);
}

DeviceTree::Controller* DeviceTree::ControllerOf(EFI_HANDLE handle) {
  auto it = controllers_.find(handle);
  return it == controllers_.end() ? nullptr : &it->second;
}

// Matches a child whose node is a byte prefix of the remaining path: Pci(2,0)/Mac(01) selects the
// child Pci(2,0), and Mac(01) is left for that child's own Start. With duplicate nodes the first
// one wins.
std::optional<size_t> DeviceTree::ChildFor(const Controller& c, const EFI_DEVICE_PATH_PROTOCOL* remaining) const {
  const Bytes first = InstanceBytes(remaining);
  for (size_t i = 0; i < c.children.size(); ++i) {
    const Bytes& n = c.children[i].node;
    if (first.size() >= n.size() && std::memcmp(first.data(), n.data(), n.size()) == 0) return i;
  }
  return std::nullopt;
}

EFI_HANDLE DeviceTree::Produce(EFI_HANDLE parent, Controller& c, size_t index) {
  // A child that is still alive is reused, so starting a controller again makes no second handle
  // for the same node.
  if (auto it = c.produced.find(index); it != c.produced.end() && platform_.IsHandle(it->second)) return it->second;
  // Copied, because AddController below adds to the table that holds the original.
  const ChildSpec spec = c.children[index];
  const Bytes childPath = Append(c.path, spec.node);
  EFI_HANDLE child = AddController(childPath);
  sim::ModelScope scope(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  if (spec.blockIo) {
    EFI_BLOCK_IO_PROTOCOL& b = blockIo_.emplace_back();
    b = {};
    bs->InstallProtocolInterface(&child, &EFI_BLOCK_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &b);
  }
  void* iface = nullptr;
  // This open records the parent and child relation. The boot services follow it to connect
  // recursively and to pass the children to Stop.
  bs->OpenProtocol(parent, &kBusProtocol, &iface, driverHandle_, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  controllers_.at(parent).produced[index] = child;
  return child;
}

EFI_STATUS EFIAPI DeviceTree::Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                        EFI_DEVICE_PATH_PROTOCOL* remaining) {
  DeviceTree* t = reinterpret_cast<Binding*>(This)->tree;
  Controller* c = t->ControllerOf(controller);
  if (c == nullptr || c->children.empty()) return EFI_UNSUPPORTED;
  // Without a remaining path the controller counts as started only when every child exists. One
  // that produced a single child for a path can therefore be started again for the rest.
  if (remaining == nullptr) return c->produced.size() == c->children.size() ? EFI_ALREADY_STARTED : EFI_SUCCESS;
  // An end node asks for no child and a stalling controller takes any remainder; both are accepted
  // without looking for a match.
  if (remaining->Type == 0x7F || c->stalling) return EFI_SUCCESS;
  std::optional<size_t> index = t->ChildFor(*c, remaining);
  if (!index) return EFI_UNSUPPORTED;
  return c->produced.count(*index) ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeviceTree::Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                    EFI_DEVICE_PATH_PROTOCOL* remaining) {
  DeviceTree* t = reinterpret_cast<Binding*>(This)->tree;
  Controller* c = t->ControllerOf(controller);
  if (c == nullptr) return EFI_UNSUPPORTED;
  StartRecord record{controller, std::nullopt};
  // Logged before anything is produced, so attempts without a result show up as well. The bytes
  // are copied because the caller may change its path afterwards.
  if (remaining != nullptr) record.Remaining = InstanceBytes(remaining);
  t->starts_.push_back(record);
  {
    sim::ModelScope scope(t->platform_);
    void* iface = nullptr;
    // Marks the controller as managed by this driver, so that a disconnect reaches Stop. The
    // result is ignored because a repeated Start finds it already open.
    t->platform_.BootServices()->OpenProtocol(controller, &kBusProtocol, &iface, t->driverHandle_, controller,
                                              EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  if (remaining == nullptr) {
    for (size_t i = 0; i < c->children.size(); ++i) t->Produce(controller, *t->ControllerOf(controller), i);
  } else if (remaining->Type != 0x7F && !c->stalling) {
    if (std::optional<size_t> index = t->ChildFor(*c, remaining)) t->Produce(controller, *c, *index);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeviceTree::Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN count,
                                   EFI_HANDLE* children) {
  DeviceTree* t = reinterpret_cast<Binding*>(This)->tree;
  sim::ModelScope scope(t->platform_);
  EFI_BOOT_SERVICES* bs = t->platform_.BootServices();
  Controller* c = t->ControllerOf(controller);
  // A disconnect first calls with the children to remove, then with count 0, where only the
  // driver's own open is left to release.
  if (count == 0) return bs->CloseProtocol(controller, &kBusProtocol, t->driverHandle_, controller);
  for (UINTN i = 0; i < count; ++i) {
    EFI_HANDLE child = children[i];
    bs->CloseProtocol(controller, &kBusProtocol, t->driverHandle_, child);
    // A handle disappears with its last protocol, so removing them all is what makes Find miss the
    // child.
    for (const EFI_GUID& g : t->platform_.ProtocolsOn(child)) {
      void* iface = nullptr;
      bs->HandleProtocol(child, &g, &iface);
      bs->UninstallProtocolInterface(child, &g, iface);
    }
    // Forgetting the child lets Supported accept the controller again and the next Start produce a
    // new handle.
    if (c != nullptr) std::erase_if(c->produced, [&](const auto& kv) { return kv.second == child; });
  }
  return EFI_SUCCESS;
}

// ---- DeviceTest -----------------------------------------------------------------------------------
DeviceTest::DeviceTest(sim::Platform::Options options) : platform(std::move(options)) {
  {
    sim::ModelScope scope(platform);
    loadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loadedImage_.SystemTable = platform.SystemTable();
    platform.BootServices()->InstallProtocolInterface(&image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                      &loadedImage_);
  }
  // Needs the image handle, which the installation above has just created.
  UtilityLayerInit(image, platform.SystemTable());
  gBds = BootManagerState{};
  ResetConnectState();
  ResetDeviceLoadPolicy();
}

DeviceTest::~DeviceTest() {
  // The entry handle list points into this object's own vector, so the global state is cleared
  // before the members go away.
  gBds = BootManagerState{};
  ResetConnectState();
  ResetDeviceLoadPolicy();
  UtilityLayerInit(nullptr, nullptr);
}

void DeviceTest::SetGlobal(const std::u16string& name, uint32_t attributes, const Bytes& data) {
  sim::ModelScope scope(platform);
  // The variable services take a non-const name pointer, hence the copy. A failed assertion here
  // leaves only this helper, not the calling test.
  std::u16string n = name;
  ASSERT_EQ(platform.RuntimeServices()->SetVariable(n.data(), &EFI_GLOBAL_VARIABLE, attributes, data.size(),
                                                    const_cast<uint8_t*>(data.data())),
            EFI_SUCCESS);
}

std::optional<Bytes> DeviceTest::Global(const std::u16string& name, uint32_t* attributes) {
  sim::ModelScope scope(platform);
  std::u16string n = name;
  UINTN size = 0;
  EFI_STATUS s = platform.RuntimeServices()->GetVariable(n.data(), &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr);
  // A size query on an existing variable must report a too small buffer; any other status,
  // including success with no data, is returned as absent.
  if (s != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  Bytes data(size);
  UINT32 attr = 0;
  if (platform.RuntimeServices()->GetVariable(n.data(), &EFI_GLOBAL_VARIABLE, &attr, &size, data.data()) != EFI_SUCCESS)
    return std::nullopt;
  if (attributes != nullptr) *attributes = attr;
  return data;
}

void DeviceTest::RecordHandlesAtEntry() {
  // The global state borrows this vector, so a second call replaces the list. Handles created
  // later are not in it.
  handlesAtEntry_ = platform.Handles();
  gBds.HandlesAtEntry = handlesAtEntry_.data();
  gBds.HandlesAtEntryCount = handlesAtEntry_.size();
}

bool DeviceTest::HasProtocol(EFI_HANDLE handle, const EFI_GUID& protocol) {
  // Tests for a live handle first, so a removed child answers false.
  if (!platform.IsHandle(handle)) return false;
  for (const EFI_GUID& g : platform.ProtocolsOn(handle))
    if (g == protocol) return true;
  return false;
}

}  // namespace bm_test
