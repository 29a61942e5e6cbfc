// Pool and page allocations on host memory, and the memory map built from the machine's RAM
// layout with the live allocations carved out of it.
#include "sim/core/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

// Hands out real host memory through malloc and mmap while charging it against a simulated RAM
// budget. Every allocation is recorded by address in pool_ or pages_, added to used_bytes_, and
// bumps map_key_; the free calls undo the record and bump the key again. BuildMemoryMap keeps
// nothing between calls: it starts from layout_, overlays the live records and sorts and merges
// the result, which GetMemoryMap copies out with the current key. Configure has to run first,
// since the budget is zero until then.
constexpr uint64_t kRamAttributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

// Ranges of these types get EFI_MEMORY_RUNTIME added to their attributes in the map.
bool IsRuntimeType(UINT32 t) {
  return t == EfiRuntimeServicesCode || t == EfiRuntimeServicesData || t == EfiACPIMemoryNVS ||
         t == EfiPalCode;
}

struct Range {
  uint64_t start, end;  // [start, end)
  UINT32 type;
  uint64_t attr;
};

// Replaces whatever map holds inside r by r itself. An entry that r cuts through keeps its outer
// parts: [0, 100) overlaid with [40, 60) becomes [0, 40), [60, 100) and [40, 60). The result is
// unsorted, and r is added even where map had no entry, so a host mapping outside the RAM layout
// still shows up.
void Overlay(std::vector<Range>& map, const Range& r) {
  std::vector<Range> out;
  for (const Range& e : map) {
    if (e.end <= r.start || e.start >= r.end) {
      out.push_back(e);
      continue;
    }
    if (e.start < r.start) out.push_back({e.start, r.start, e.type, e.attr});
    if (e.end > r.end) out.push_back({r.end, e.end, e.type, e.attr});
  }
  out.push_back(r);
  map.swap(out);
}

}  // namespace

bool MemoryModel::ValidAllocationType(EFI_MEMORY_TYPE type) {
  // Compared as unsigned, so values from 0x80000000 up count as large rather than negative.
  UINT32 t = type;
  if (t >= 0x70000000u) return true;  // OEM and OS loader ranges
  if (t >= EfiMaxMemoryType) return false;
  return t != EfiConventionalMemory && t != EfiPersistentMemory && t != EfiUnacceptedMemoryType;
}

bool MemoryModel::Configure(std::vector<RamRegion> layout, uint64_t ram_bytes, bool physical) {
  (void)ram_bytes;
  layout_.clear();
  // A process cannot map its lowest pages: with physical memory they are reserved in the map.
  constexpr uint64_t kLowestMappable = 0x10000;
  for (const RamRegion& r : layout) {
    if (physical && r.type == EfiConventionalMemory && r.base < kLowestMappable) {
      const uint64_t cut = std::min(r.base + r.length, kLowestMappable);
      layout_.push_back({r.base, cut - r.base, EfiReservedMemoryType, r.attribute});
      if (cut < r.base + r.length) layout_.push_back({cut, r.base + r.length - cut, r.type, r.attribute});
      continue;
    }
    layout_.push_back(r);
  }
  ram_bytes_ = 0;
  for (const RamRegion& r : layout_)
    if (r.type == EfiConventionalMemory) ram_bytes_ += r.length;
  if (!physical) return true;
  for (const RamRegion& r : layout_) {
    if (r.type != EfiConventionalMemory) continue;
    void* p = mmap(reinterpret_cast<void*>(r.base), r.length, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != r.base) {
      if (p != MAP_FAILED) munmap(p, r.length);
      for (const Reservation& done : reserved_) munmap(reinterpret_cast<void*>(done.base), done.size);
      reserved_.clear();
      return false;
    }
    reserved_.push_back({r.base, r.length});
  }
  return true;
}

EFI_STATUS MemoryModel::AllocatePhysicalPages(EFI_ALLOCATE_TYPE type, uint64_t size, EFI_PHYSICAL_ADDRESS* memory) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = BuildMemoryMap();
  if (type == AllocateAddress) {
    const uint64_t want = *memory;
    if (want & EFI_PAGE_MASK) return EFI_NOT_FOUND;
    for (const EFI_MEMORY_DESCRIPTOR& d : map) {
      const uint64_t end = d.PhysicalStart + EFI_PAGES_TO_SIZE(d.NumberOfPages);
      if (d.Type == EfiConventionalMemory && d.PhysicalStart <= want && want + size <= end && want + size > want)
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  // The highest free pages below the limit, as firmware allocates top-down.
  const uint64_t limit = type == AllocateMaxAddress ? *memory : ~uint64_t{0};
  bool found = false;
  uint64_t best = 0;
  for (const EFI_MEMORY_DESCRIPTOR& d : map) {
    if (d.Type != EfiConventionalMemory) continue;
    uint64_t end = d.PhysicalStart + EFI_PAGES_TO_SIZE(d.NumberOfPages);
    if (limit != ~uint64_t{0} && end > limit + 1) end = (limit + 1) & ~uint64_t{EFI_PAGE_MASK};
    if (end < d.PhysicalStart + size) continue;
    const uint64_t at = end - size;
    if (!found || at > best) best = at;
    found = true;
  }
  if (!found) return type == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  *memory = best;
  return EFI_SUCCESS;
}

// Clamped at zero, because the unsigned subtraction would otherwise wrap to a huge budget.
uint64_t MemoryModel::Available() const { return ram_bytes_ > used_bytes_ ? ram_bytes_ - used_bytes_ : 0; }

EFI_STATUS MemoryModel::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer,
                                     Caller caller) {
  if (!buffer || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  if (size > Available()) return EFI_OUT_OF_RESOURCES;
  // malloc(0) may return null, which would look like exhaustion, so an empty request takes one
  // host byte. The record and the accounting still say 0 bytes.
  void* p = std::malloc(size ? size : 1);
  if (!p) return EFI_OUT_OF_RESOURCES;
  uint64_t addr = reinterpret_cast<uint64_t>(p);
  pool_[addr] = {addr, size, type, false, ++seq_, caller};
  used_bytes_ += size;
  ++map_key_;
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryModel::FreePool(VOID* buffer) {
  auto it = pool_.find(reinterpret_cast<uint64_t>(buffer));
  // Only the exact start address of a live allocation matches, so an interior pointer or a second
  // free is refused before it reaches std::free.
  if (!buffer || it == pool_.end()) return EFI_INVALID_PARAMETER;
  used_bytes_ -= it->second.size;
  std::free(buffer);
  pool_.erase(it);
  ++map_key_;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryModel::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                      UINTN pages, EFI_PHYSICAL_ADDRESS* memory, Caller caller) {
  if (!memory || type >= MaxAllocateType || !ValidAllocationType(memory_type))
    return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  if (pages > (1ull << 40) / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  uint64_t size = EFI_PAGES_TO_SIZE(pages);
  if (size > Available()) return EFI_OUT_OF_RESOURCES;
  const int prot = PROT_READ | PROT_WRITE;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  void* p = MAP_FAILED;
  if (Physical()) {
    EFI_PHYSICAL_ADDRESS at = *memory;
    EFI_STATUS s = AllocatePhysicalPages(type, size, &at);
    if (EFI_ERROR(s)) return s;
    p = reinterpret_cast<void*>(at);
  } else if (type == AllocateAnyPages) {
    p = mmap(nullptr, size, prot, flags, -1, 0);
  } else if (type == AllocateMaxAddress) {
    uint64_t max = *memory;
    p = mmap(nullptr, size, prot, flags, -1, 0);
    if (p != MAP_FAILED && reinterpret_cast<uint64_t>(p) + size - 1 > max) {
      munmap(p, size);
      p = mmap(nullptr, size, prot, flags | MAP_32BIT, -1, 0);
      if (p != MAP_FAILED && reinterpret_cast<uint64_t>(p) + size - 1 > max) {
        munmap(p, size);
        p = MAP_FAILED;
      }
    }
    if (p == MAP_FAILED) return EFI_NOT_FOUND;
  } else {
    uint64_t want = *memory;
    if (want & EFI_PAGE_MASK || want == 0) return EFI_NOT_FOUND;
    for (auto& [a, alloc] : pages_)
      if (want < a + alloc.size && a < want + size) return EFI_NOT_FOUND;
    p = mmap(reinterpret_cast<void*>(want), size, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED && reinterpret_cast<uint64_t>(p) != want) {
      munmap(p, size);  // an old kernel took the address as a hint
      p = MAP_FAILED;
    }
    if (p == MAP_FAILED) return EFI_NOT_FOUND;
  }
  if (p == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
  uint64_t addr = reinterpret_cast<uint64_t>(p);
  pages_[addr] = {addr, size, memory_type, true, ++seq_, caller};
  used_bytes_ += size;
  ++map_key_;
  *memory = addr;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryModel::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if ((memory & EFI_PAGE_MASK) || pages == 0) return EFI_INVALID_PARAMETER;
  uint64_t size = EFI_PAGES_TO_SIZE(pages);
  auto it = pages_.upper_bound(memory);
  if (it == pages_.begin()) return EFI_NOT_FOUND;
  --it;
  Allocation a = it->second;
  if (memory < a.address || memory + size > a.address + a.size) return EFI_NOT_FOUND;
  // Freed physical pages go back to the reservation, their contents dropped.
  if (Physical()) madvise(reinterpret_cast<void*>(memory), size, MADV_DONTNEED);
  else munmap(reinterpret_cast<void*>(memory), size);
  pages_.erase(it);
  // Freeing part of an allocation leaves the rest allocated.
  if (memory > a.address) {
    Allocation left = a;
    left.size = memory - a.address;
    pages_[left.address] = left;
  }
  if (memory + size < a.address + a.size) {
    Allocation right = a;
    right.address = memory + size;
    right.size = a.address + a.size - right.address;
    pages_[right.address] = right;
  }
  used_bytes_ -= size;
  ++map_key_;
  return EFI_SUCCESS;
}

std::vector<EFI_MEMORY_DESCRIPTOR> MemoryModel::BuildMemoryMap() const {
  std::vector<Range> map;
  for (const RamRegion& r : layout_) map.push_back({r.base, r.base + r.length, r.type, r.attribute});

  // Pool lives in pages of its memory type: carve them from the top of conventional memory.
  uint64_t pool_pages[EfiMaxMemoryType] = {};
  std::map<UINT32, uint64_t> oem_pool;
  for (auto& [addr, a] : pool_) {
    if (a.type < EfiMaxMemoryType)
      pool_pages[a.type] += a.size;
    else
      oem_pool[a.type] += a.size;
  }
  auto carve = [&](UINT32 type, uint64_t bytes) {
    uint64_t len = EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(bytes));
    if (!len) return;
    // The highest conventional range large enough.
    Range* best = nullptr;
    for (Range& r : map)
      if (r.type == EfiConventionalMemory && r.end - r.start >= len && (!best || r.start > best->start))
        best = &r;
    if (!best) return;
    Range piece{best->end - len, best->end, type, kRamAttributes | (IsRuntimeType(type) ? EFI_MEMORY_RUNTIME : 0)};
    Overlay(map, piece);
  };
  auto overlayPages = [&] {
    for (auto& [addr, a] : pages_)
      Overlay(map, {a.address, a.address + a.size, a.type,
                    kRamAttributes | (IsRuntimeType(a.type) ? EFI_MEMORY_RUNTIME : 0)});
  };
  // Physical page allocations are where they are; the pool's pages are then shown in what is
  // left, so that the map never offers a page that is in use.
  if (Physical()) overlayPages();
  for (UINT32 t = 0; t < EfiMaxMemoryType; ++t) carve(t, pool_pages[t]);
  for (auto& [t, bytes] : oem_pool) carve(t, bytes);
  if (!Physical()) overlayPages();

  std::sort(map.begin(), map.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> merged;
  for (const Range& r : map) {
    if (!merged.empty() && merged.back().end == r.start && merged.back().type == r.type &&
        merged.back().attr == r.attr)
      merged.back().end = r.end;
    else
      merged.push_back(r);
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (const Range& r : merged)
    out.push_back({r.type, r.start, 0, (r.end - r.start) >> EFI_PAGE_SHIFT, r.attr});
  return out;
}

EFI_STATUS MemoryModel::GetMemoryMap(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                     UINTN* descriptor_size, UINT32* descriptor_version) const {
  if (!map_size) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> descs = BuildMemoryMap();
  UINTN needed = descs.size() * kDescriptorSize;
  if (descriptor_size) *descriptor_size = kDescriptorSize;
  if (descriptor_version) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  // Tested before the null check on map, so a caller can ask for the size with a null buffer and a
  // size of 0. The key is not written on this path.
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map) return EFI_INVALID_PARAMETER;
  auto* out = reinterpret_cast<uint8_t*>(map);
  std::memset(out, 0, needed);
  // Entries are kDescriptorSize apart, not sizeof apart: entry 2 starts at byte 96. Callers must
  // step by the returned descriptor size; the gaps stay zero from the memset.
  for (size_t i = 0; i < descs.size(); ++i)
    std::memcpy(out + i * kDescriptorSize, &descs[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  *map_size = needed;
  if (map_key) *map_key = map_key_;
  return EFI_SUCCESS;
}

uint64_t MemoryModel::LiveBytes(EFI_MEMORY_TYPE type) const {
  uint64_t n = 0;
  for (auto& [a, x] : pool_)
    if (x.type == type) n += x.size;
  for (auto& [a, x] : pages_)
    if (x.type == type) n += x.size;
  return n;
}

uint64_t MemoryModel::LiveBytes() const { return used_bytes_; }

size_t MemoryModel::LiveAllocations(EFI_MEMORY_TYPE type) const {
  size_t n = 0;
  for (auto& [a, x] : pool_) n += x.type == type;
  for (auto& [a, x] : pages_) n += x.type == type;
  return n;
}

size_t MemoryModel::LiveDriverAllocations() const {
  size_t n = 0;
  for (auto& [a, x] : pool_) n += x.caller == Caller::Driver;
  for (auto& [a, x] : pages_) n += x.caller == Caller::Driver;
  return n;
}

std::vector<MemoryModel::Allocation> MemoryModel::Live() const {
  std::vector<Allocation> out;
  for (auto& [a, x] : pool_) out.push_back(x);
  for (auto& [a, x] : pages_) out.push_back(x);
  // The two tables are ordered by address, so seq restores the order of allocation across both.
  std::sort(out.begin(), out.end(), [](const Allocation& a, const Allocation& b) { return a.seq < b.seq; });
  return out;
}

const MemoryModel::Allocation* MemoryModel::FindPool(const void* p) const {
  auto it = pool_.find(reinterpret_cast<uint64_t>(p));
  return it == pool_.end() ? nullptr : &it->second;
}

void MemoryModel::ReleaseAll() {
  for (auto& [a, x] : pool_) std::free(reinterpret_cast<void*>(a));
  if (!Physical())
    for (auto& [a, x] : pages_) munmap(reinterpret_cast<void*>(a), x.size);
  for (const Reservation& r : reserved_) munmap(reinterpret_cast<void*>(r.base), r.size);
  reserved_.clear();
  pool_.clear();
  pages_.clear();
  used_bytes_ = 0;
}

}  // namespace sim
