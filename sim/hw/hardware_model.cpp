/*
 * Carries out the operations of the HardwareOps table on one machine's state. The table's
 * functions get the model back from their context pointer and forward to the member function of
 * the same operation, which looks up a mapped range or a table entry and appends one Access to
 * accesses_. Mapping rejects overlaps, and the lookup relies on that: at most one range can
 * contain an address.
 */
#include "sim/hw/hardware_model.h"

#include <stdexcept>

namespace sim::hw {
namespace {

HardwareModel& Of(void* ctx) { return *static_cast<HardwareModel*>(ctx); }

// Finds the range of `ranges` (keyed by start, each with a size) that contains `address`.
template <class Map, class SizeOf>
auto FindRange(Map& ranges, uint64_t address, SizeOf sizeOf) -> decltype(ranges.begin()) {
  // Callers pass addresses of the map's own key type, so the conversion is exact.
  auto it = ranges.upper_bound(static_cast<typename Map::key_type>(address));
  // upper_bound finds the first range that starts after the address, so the one before it is the
  // sole candidate; at begin() there is none.
  if (it == ranges.begin()) return ranges.end();
  --it;
  // Comparing the distance avoids computing the range's end. With ports 0x70 and 0x71 mapped, 0x71
  // gives 1 < 2 and hits, 0x72 gives 2 < 2 and misses.
  if (address - it->first < sizeOf(it->second)) return it;
  return ranges.end();
}

template <class Map, class SizeOf>
bool Overlaps(const Map& ranges, uint64_t first, uint64_t count, SizeOf sizeOf) {
  for (const auto& [start, range] : ranges) {
    // Both ranges are half-open, so neighbours may touch: 0x72 can be mapped right behind 0x70
    // with count 2.
    if (first < start + sizeOf(range) && start < first + count) return true;
  }
  return false;
}

}  // namespace

HardwareModel::HardwareModel() {
  // The table leads back to this very object, so a copied model would carry a table that still
  // drives the original; copying is therefore deleted.
  ops_.Context = this;
  ops_.PortIn = [](void* c, UINT16 port, UINT8 width) EFIAPI -> UINT64 { return Of(c).PortIn(port, width); };
  ops_.PortOut = [](void* c, UINT16 port, UINT8 width, UINT64 value) EFIAPI { Of(c).PortOut(port, width, value); };
  ops_.MmioRead = [](void* c, UINTN address, UINT8 width) EFIAPI -> UINT64 { return Of(c).MmioRead(address, width); };
  ops_.MmioWrite = [](void* c, UINTN address, UINT8 width, UINT64 value) EFIAPI { Of(c).MmioWrite(address, width, value); };
  ops_.ReadMsr = [](void* c, UINT32 index) EFIAPI -> UINT64 { return Of(c).ReadMsr(index); };
  ops_.Cpuid = [](void* c, UINT32 leaf, UINT32 subleaf, UINT32 out[4]) EFIAPI {
    CpuidLeaf r = Of(c).Cpuid(leaf, subleaf);
    out[0] = r.Eax;
    out[1] = r.Ebx;
    out[2] = r.Ecx;
    out[3] = r.Edx;
  };
  ops_.WriteBackInvalidate = [](void* c) EFIAPI { Of(c).WriteBackInvalidate(); };
  ops_.SaveAndDisableInterrupts = [](void* c) EFIAPI { return Of(c).SaveAndDisableInterrupts(); };
  ops_.RestoreInterrupts = [](void* c, bool wereEnabled) EFIAPI { Of(c).RestoreInterrupts(wereEnabled); };
  ops_.Pause = [](void* c) EFIAPI { Of(c).Pause(); };
}

void HardwareModel::MapPorts(uint16_t first, uint32_t count, PortHandler handler) {
  // The sum is formed in 32 bits because 0xFFFF + 1 would be 0 in 16. A range may end exactly at
  // 0x10000.
  if (count == 0 || uint32_t{first} + count > 0x10000) throw std::invalid_argument("port range out of the I/O space");
  if (Overlaps(ports_, first, count, [](const PortRange& r) { return uint64_t{r.Count}; }))
    throw std::invalid_argument("port range overlaps one already mapped");
  ports_[first] = PortRange{count, std::move(handler)};
}

void HardwareModel::MapMmio(uint64_t base, uint64_t size, MmioHandler handler) {
  // Also rejects size 0 and a range that ends exactly at the top of the address space, where the
  // sum becomes 0. The sums in Overlaps thus cannot wrap.
  if (size == 0 || base + size < base) throw std::invalid_argument("MMIO range wraps around");
  if (Overlaps(mmio_, base, size, [](const MmioRange& r) { return r.Size; }))
    throw std::invalid_argument("MMIO range overlaps one already mapped");
  mmio_[base] = MmioRange{size, std::move(handler)};
}

void HardwareModel::Record(HwAccess kind, uint8_t width, uint64_t address, uint64_t value) {
  accesses_.push_back(Access{kind, width, address, value, clock_ ? clock_() : 0});
}

uint64_t HardwareModel::PortIn(uint16_t port, uint8_t width) {
  uint64_t value = AllOnes(width);
  // Only the first port of an access is looked up; a wide access that runs past the end of its
  // range still goes whole to that range's handler.
  auto it = FindRange(ports_, port, [](const PortRange& r) { return uint64_t{r.Count}; });
  if (it != ports_.end() && it->second.Handler.Read)
    value = it->second.Handler.Read(static_cast<uint16_t>(port - it->first), width) & AllOnes(width);
  // Recorded after the handler has supplied the value, so accesses the handler itself makes
  // through this model come earlier in the list.
  Record(HwAccess::PortIn, width, port, value);
  return value;
}

void HardwareModel::PortOut(uint16_t port, uint8_t width, uint64_t value) {
  // Masked first, so that the record and the handler see the same value: 0x1FF at width 1 is 0xFF
  // in both.
  value &= AllOnes(width);
  Record(HwAccess::PortOut, width, port, value);
  auto it = FindRange(ports_, port, [](const PortRange& r) { return uint64_t{r.Count}; });
  if (it != ports_.end() && it->second.Handler.Write)
    it->second.Handler.Write(static_cast<uint16_t>(port - it->first), width, value);
}

uint64_t HardwareModel::MmioRead(uint64_t address, uint8_t width) {
  uint64_t value = AllOnes(width);
  auto it = FindRange(mmio_, address, [](const MmioRange& r) { return r.Size; });
  if (it != mmio_.end() && it->second.Handler.Read) value = it->second.Handler.Read(address - it->first, width) & AllOnes(width);
  Record(HwAccess::MmioRead, width, address, value);
  return value;
}

void HardwareModel::MmioWrite(uint64_t address, uint8_t width, uint64_t value) {
  value &= AllOnes(width);
  // Recorded before the handler runs, so accesses it triggers through this model follow the write
  // that caused them.
  Record(HwAccess::MmioWrite, width, address, value);
  auto it = FindRange(mmio_, address, [](const MmioRange& r) { return r.Size; });
  if (it != mmio_.end() && it->second.Handler.Write) it->second.Handler.Write(address - it->first, width, value);
}

uint64_t HardwareModel::ReadMsr(uint32_t index) {
  auto it = msrs_.find(index);
  uint64_t value = it == msrs_.end() ? 0 : it->second;
  Record(HwAccess::MsrRead, 8, index, value);
  return value;
}

CpuidLeaf HardwareModel::Cpuid(uint32_t leaf, uint32_t subleaf) {
  // The pair must match exactly: a leaf set for subleaf 0 reads as zeros for subleaf 1.
  auto it = cpuid_.find({leaf, subleaf});
  CpuidLeaf value = it == cpuid_.end() ? CpuidLeaf{0, 0, 0, 0} : it->second;
  Record(HwAccess::Cpuid, 4, leaf, subleaf);
  return value;
}

void HardwareModel::WriteBackInvalidate() { Record(HwAccess::Wbinvd, 0, 0, 0); }

bool HardwareModel::SaveAndDisableInterrupts() {
  bool was = interruptsEnabled_;
  interruptsEnabled_ = false;
  Record(HwAccess::IntSave, 0, 0, was);
  return was;
}

void HardwareModel::RestoreInterrupts(bool wereEnabled) {
  // False leaves the state as it is, which makes nesting work: the inner save returns false and
  // its restore keeps interrupts off, then the outer restore with true turns them on.
  if (wereEnabled) interruptsEnabled_ = true;
  Record(HwAccess::IntRestore, 0, 0, wereEnabled);
}

void HardwareModel::Pause() {
  // Recorded first, so the observer finds this pause already in Accesses().
  Record(HwAccess::Pause, 0, 0, 0);
  if (pauseObserver_) pauseObserver_();
}

}  // namespace sim::hw
