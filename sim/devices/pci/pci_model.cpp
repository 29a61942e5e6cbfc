/*
 * Turns a machine's PCI topology into function models, root bridges and a bus driver, and hands
 * out bus numbers and addresses on the way. The constructor builds the functions of each root
 * depth first, applies the caller's setup, places the BARs and ROMs, and then creates the root
 * bridges and the driver. functions_ owns the function models; the index and the root bridges hold
 * plain pointers into it. Nothing is visible to the firmware until Install, and Uninstall undoes
 * that in reverse order.
 */
#include "sim/devices/pci/pci_model.h"

#include <algorithm>
#include <stdexcept>

namespace sim::pci {

devices::PathBytes PciDevicePath(uint32_t root_uid, const DevFnPath& path) {
  loader::DevicePathBuilder b;
  b.PciRoot(root_uid);
  for (const auto& [dev, fn] : path) b.Pci(dev, fn);
  return b.End();
}

PciModel::PciModel(Platform& platform, const std::vector<machine::PciRootBridge>& roots,
                   const std::vector<FunctionSetup>& setup)
    : platform_(platform), pending_setup_(&setup) {
  // Functions first (with their setup), so that every BAR is known when addresses are handed out.
  std::vector<std::vector<PciFunctionModel*>> under(roots.size());
  for (size_t r = 0; r < roots.size(); ++r) {
    const machine::PciRootBridge& root = roots[r];
    // Find and RootBridge identify a root by its UID and return the first match, so a duplicate
    // would be unreachable.
    for (size_t o = 0; o < r; ++o)
      if (roots[o].Uid == root.Uid) throw std::invalid_argument("two PCI root bridges with one UID");
    if (root.BusLimit < root.BusBase) throw std::invalid_argument("PCI root bridge bus range is empty");
    uint8_t next_bus = root.BusBase;
    Build(root, root.Functions, root.BusBase, {}, next_bus, under[r]);
  }
  for (const FunctionSetup& s : setup) {
    PciFunctionModel* f = Find(s.RootUid, s.Path);
    if (!f) throw std::invalid_argument("PCI function setup names no function of the topology");
    for (unsigned i = 0; i < 6; ++i)
      if (s.Bars[i].Kind != BarKind::None) f->SetBar(i, s.Bars[i]);
    if (!s.OptionRom.empty()) f->SetOptionRom(s.OptionRom);
    if (s.Config.Read || s.Config.Write) f->SetConfigHandler(s.Config);
  }
  for (auto& f : functions_) Place(*f);
  for (size_t r = 0; r < roots.size(); ++r)
    roots_.push_back(std::make_unique<RootBridgeModel>(platform_, roots[r], under[r]));
  bus_driver_ = std::make_unique<PciBusDriver>(platform_, *this);
  // Build is the one reader of this pointer, so the caller's setup need not outlive the
  // constructor.
  pending_setup_ = nullptr;
}

PciModel::~PciModel() {
  if (Platform::Current() == &platform_) Uninstall();
}

// next_bus is the highest bus number used so far under this root and is shared by the whole
// recursion. With BusBase 0 and no fixed numbers, a first bridge gets bus 1, a bridge below it bus
// 2, and a second top-level bridge bus 3.
void PciModel::Build(const machine::PciRootBridge& root, const std::vector<machine::PciFunction>& funcs, uint8_t bus,
                     const DevFnPath& prefix, uint8_t& next_bus, std::vector<PciFunctionModel*>& under) {
  if (bus > root.BusLimit) throw std::invalid_argument("PCI bus number beyond the root bridge's range");
  for (size_t i = 0; i < funcs.size(); ++i) {
    const machine::PciFunction& d = funcs[i];
    if (d.Device >= 32 || d.Function >= 8) throw std::invalid_argument("PCI device or function number out of range");
    for (size_t j = 0; j < i; ++j)
      if (funcs[j].Device == d.Device && funcs[j].Function == d.Function)
        throw std::invalid_argument("two PCI functions at one device/function");
  }
  for (const machine::PciFunction& d : funcs) {
    DevFnPath path = prefix;
    path.push_back({d.Device, d.Function});
    uint32_t config_size = 256;
    for (const FunctionSetup& s : *pending_setup_)
      if (s.RootUid == root.Uid && s.Path == path) config_size = s.ConfigSpaceSize;
    auto f = std::make_unique<PciFunctionModel>(d, PciLocation{0, bus, d.Device, d.Function}, config_size);
    // Function 0 says whether the device has more functions.
    if (d.Function == 0)
      f->SetMultiFunction(std::any_of(funcs.begin(), funcs.end(), [&](const machine::PciFunction& o) {
        return o.Device == d.Device && o.Function != 0;
      }));
    PciFunctionModel* raw = f.get();
    functions_.push_back(std::move(f));
    index_.push_back({root.Uid, path, raw});
    under.push_back(raw);
    if (d.IsBridge()) {
      // Past bus 255 the cast wraps to 0, which the next check rejects.
      uint8_t secondary = d.SecondaryBus ? d.SecondaryBus : static_cast<uint8_t>(next_bus + 1);
      if (secondary <= bus) throw std::invalid_argument("PCI bridge's secondary bus not above its primary bus");
      next_bus = std::max(next_bus, secondary);
      Build(root, d.Children, secondary, path, next_bus, under);
      // The subordinate number is the highest bus below the bridge, known only after the
      // recursion: 2 for the first bridge in the example above.
      raw->SetBusNumbers(bus, secondary, next_bus);
    }
  }
}

void PciModel::Place(PciFunctionModel& f) {
  for (unsigned i = 0; i < f.BarCount(); ++i) {
    const BarConfig& b = f.Bar(i);
    uint64_t* next = b.Kind == BarKind::Io ? &next_io_ : b.Kind == BarKind::Mem64 ? &next_mem64_ : &next_mem32_;
    if (b.Kind == BarKind::None) continue;
    // Rounds up to a multiple of the size, a power of two: from 0x80001000, a 0x10000-byte BAR
    // lands at 0x80010000 and the next search starts at 0x80020000.
    uint64_t at = (*next + b.Size - 1) & ~(b.Size - 1);
    f.AssignBar(i, at);
    *next = at + b.Size;
  }
  if (uint64_t size = f.RomBarSize()) {
    uint64_t at = (next_mem32_ + size - 1) & ~(size - 1);
    f.AssignRom(static_cast<uint32_t>(at));
    next_mem32_ = at + size;
  }
}

void PciModel::Install() {
  if (installed_) return;
  for (auto& r : roots_)
    if (EFI_ERROR(r->Install())) throw std::runtime_error("cannot install a PCI root bridge handle");
  if (EFI_ERROR(bus_driver_->Install())) throw std::runtime_error("cannot install the PCI bus driver");
  installed_ = true;
}

// The root bridges are disconnected while the bus driver is still installed, so that it can stop
// and remove its child handles. The root bridge handles go last because the driver works on top of
// them.
void PciModel::Uninstall() {
  if (!installed_) return;
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  for (auto& r : roots_)
    if (r->Handle()) bs->DisconnectController(r->Handle(), nullptr, nullptr);
  bus_driver_->Uninstall();
  for (auto& r : roots_) r->Uninstall();
  installed_ = false;
}

RootBridgeModel* PciModel::RootBridge(uint32_t uid) const {
  for (const auto& r : roots_)
    if (r->Uid() == uid) return r.get();
  return nullptr;
}

PciFunctionModel* PciModel::Find(uint32_t root_uid, const DevFnPath& path) const {
  for (const Entry& e : index_)
    if (e.RootUid == root_uid && e.Path == path) return e.Function;
  return nullptr;
}

PciFunctionModel* PciModel::FindAt(const PciLocation& location) const {
  for (const auto& f : functions_)
    if (f->Location() == location) return f.get();
  return nullptr;
}

// Searches just the devices the driver made under this root bridge, so the result is null before
// the bridge is connected.
EFI_HANDLE PciModel::HandleOf(uint32_t root_uid, const DevFnPath& path) const {
  PciFunctionModel* f = Find(root_uid, path);
  RootBridgeModel* r = RootBridge(root_uid);
  if (!f || !r) return nullptr;
  for (PciIoDevice* d : bus_driver_->DevicesOf(r->Handle()))
    if (d->Location() == f->Location()) return d->Handle();
  return nullptr;
}

}  // namespace sim::pci
