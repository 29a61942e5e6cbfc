// Memory services of the platform model. Pool allocations are real host memory (drivers use
// them), recorded in a side table with their memory type and size; page allocations are
// page-aligned host mappings (mmap). GetMemoryMap describes the machine's RAM layout with every
// live allocation carved out of it, and the map key changes with every allocation and free.
//
// With physical memory (the mode operating-system loaders need, since they read the map and
// claim the conventional ranges they find by address), the conventional RAM of the layout is
// reserved as host mappings at its own addresses, and page allocations of every kind are carved
// from what the map shows free: AllocateAddress takes exactly the pages asked for when they are
// free conventional memory, AllocateMaxAddress and AllocateAnyPages the highest free pages below
// their limit. The addresses a loader sees are then real, below 4 GiB and in the map.
// Accounting per memory type lets a test assert that nothing leaked.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/core/trace.h"
#include "uefi/system_table.h"

namespace sim {

// One range of the machine's described physical layout (before any allocation).
struct RamRegion {
  uint64_t base = 0;
  uint64_t length = 0;
  EFI_MEMORY_TYPE type = EfiConventionalMemory;
  uint64_t attribute = 0;
};

class MemoryModel {
 public:
  struct Allocation {
    uint64_t address = 0;
    uint64_t size = 0;  // bytes (pages: a multiple of EFI_PAGE_SIZE)
    EFI_MEMORY_TYPE type = EfiBootServicesData;
    bool pages = false;
    uint64_t seq = 0;  // allocation order
    Caller caller = Caller::Driver;
  };

  // Live bytes and allocations, in total or of one memory type (pool and pages together).
  uint64_t LiveBytes(EFI_MEMORY_TYPE type) const;
  uint64_t LiveBytes() const;
  size_t LiveAllocations() const { return pool_.size() + pages_.size(); }
  size_t LiveAllocations(EFI_MEMORY_TYPE type) const;
  size_t LivePoolAllocations() const { return pool_.size(); }
  size_t LivePageAllocations() const { return pages_.size(); }
  // Only what drivers allocated (the model's own buffers left out).
  size_t LiveDriverAllocations() const;
  std::vector<Allocation> Live() const;  // in allocation order
  bool IsLivePool(const void* p) const { return pool_.count(reinterpret_cast<uint64_t>(p)) != 0; }
  const Allocation* FindPool(const void* p) const;

  UINTN MapKey() const { return map_key_; }
  const std::vector<RamRegion>& Layout() const { return layout_; }
  // The memory map as GetMemoryMap returns it: sorted, non-overlapping, adjacent ranges of the
  // same type and attributes merged.
  std::vector<EFI_MEMORY_DESCRIPTOR> BuildMemoryMap() const;
  static constexpr UINTN kDescriptorSize = 48;  // larger than the structure, as firmware does

  // The services' work (argument checks included); the platform adds tracing and faults.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer, Caller caller);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory, Caller caller);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS GetMemoryMap(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                          UINTN* descriptor_size, UINT32* descriptor_version) const;

  static bool ValidAllocationType(EFI_MEMORY_TYPE type);

  // Set up by the platform.
  // `physical`: reserve the conventional ranges at their addresses (false when that fails:
  // something of the host already lives there).
  bool Configure(std::vector<RamRegion> layout, uint64_t ram_bytes, bool physical = false);
  bool Physical() const { return !reserved_.empty(); }
  void ReleaseAll();  // frees every live allocation (platform teardown)
  ~MemoryModel() { ReleaseAll(); }

 private:
  uint64_t Available() const;
  EFI_STATUS AllocatePhysicalPages(EFI_ALLOCATE_TYPE type, uint64_t size, EFI_PHYSICAL_ADDRESS* memory);
  struct Reservation {
    uint64_t base, size;
  };
  std::vector<Reservation> reserved_;  // host mappings standing for the conventional RAM
  std::map<uint64_t, Allocation> pool_;   // by address
  std::map<uint64_t, Allocation> pages_;  // by address
  std::vector<RamRegion> layout_;
  uint64_t ram_bytes_ = 0;
  uint64_t used_bytes_ = 0;
  uint64_t seq_ = 0;
  UINTN map_key_ = 1;
};

}  // namespace sim
