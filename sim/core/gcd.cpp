/*
 * Keeps an address space as a sorted, gap-free list of descriptors in map_, covering 0 up to
 * limit_, and changes it by splitting and joining entries. To change a range, Isolate cuts the
 * list at the range's two ends, and the covered entries are written only once the request has
 * passed its checks. Merge then joins equal neighbours again, after a refusal too, so a refused
 * request leaves the map as it was. A non-null ImageHandle marks a range as allocated: adding and
 * removing change the type, allocating and freeing change the handles.
 */
#include "sim/core/gcd.h"

#include <algorithm>
#include <optional>

namespace sim {

// A shift by 64 is undefined, so widths of 64 and more use UINT64_MAX. For 36 bits the limit is
// 0x1000000000, the first address outside the space.
GcdMap::GcdMap(uint8_t address_bits)
    : limit_(address_bits >= 64 ? UINT64_MAX : (1ull << address_bits)) {
  map_.push_back({0, limit_, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr});
}

bool GcdMap::Isolate(uint64_t base, uint64_t length, size_t* first, size_t* last) {
  // Comparing length with limit_ - base, once base is known to be below limit_, avoids the
  // overflow that base + length could have.
  if (length == 0 || base >= limit_ || length > limit_ - base) return false;
  uint64_t end = base + length;
  // With one entry [0, 0x1000), base 0x400 and length 0x200, the first cut gives [0, 0x400) and
  // [0x400, 0x1000), the second splits the latter at 0x600. The result is first = 1, last = 2. A
  // cut already on a boundary changes nothing.
  for (uint64_t cut : {base, end}) {
    for (size_t i = 0; i < map_.size(); ++i) {
      auto& d = map_[i];
      if (cut > d.BaseAddress && cut < d.BaseAddress + d.Length) {
        auto right = d;
        right.BaseAddress = cut;
        right.Length = d.BaseAddress + d.Length - cut;
        d.Length = cut - d.BaseAddress;
        // The insertion can reallocate map_ and leave d dangling, so the scan stops here. A cut
        // lies inside one entry at most.
        map_.insert(map_.begin() + static_cast<long>(i) + 1, right);
        break;
      }
    }
  }
  *first = *last = map_.size();
  for (size_t i = 0; i < map_.size(); ++i) {
    if (map_[i].BaseAddress == base) *first = i;
    if (map_[i].BaseAddress + map_[i].Length == end) *last = i + 1;
  }
  return *first < *last;
}

// Joins neighbours that agree in everything but base and length. Addresses need no check because
// the entries are contiguous. Adjacent allocations with the same handles become one entry, so the
// map does not remember separate allocations.
void GcdMap::Merge() {
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> out;
  for (const auto& d : map_) {
    if (!out.empty()) {
      auto& p = out.back();
      if (p.GcdMemoryType == d.GcdMemoryType && p.Capabilities == d.Capabilities &&
          p.Attributes == d.Attributes && p.ImageHandle == d.ImageHandle &&
          p.DeviceHandle == d.DeviceHandle) {
        p.Length += d.Length;
        continue;
      }
    }
    out.push_back(d);
  }
  map_.swap(out);
}

EFI_STATUS GcdMap::AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length,
                                  uint64_t capabilities) {
  if (type == EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum || length == 0)
    return EFI_INVALID_PARAMETER;
  size_t a, b;
  if (!Isolate(base, length, &a, &b)) return EFI_UNSUPPORTED;
  EFI_STATUS st = EFI_SUCCESS;
  // A single entry that already exists refuses the whole span, before anything is written.
  for (size_t i = a; i < b; ++i)
    if (map_[i].GcdMemoryType != EfiGcdMemoryTypeNonExistent) st = EFI_ACCESS_DENIED;
  if (st == EFI_SUCCESS)
    for (size_t i = a; i < b; ++i) {
      map_[i].GcdMemoryType = type;
      map_[i].Capabilities = capabilities;
      map_[i].Attributes = 0;
    }
  Merge();
  return st;
}

EFI_STATUS GcdMap::RemoveMemorySpace(uint64_t base, uint64_t length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  size_t a, b;
  if (!Isolate(base, length, &a, &b)) return EFI_UNSUPPORTED;
  EFI_STATUS st = EFI_SUCCESS;
  for (size_t i = a; i < b; ++i) {
    // EFI_NOT_FOUND wins over EFI_ACCESS_DENIED whatever the order of the entries, since the
    // second is set only while the status is still success.
    if (map_[i].GcdMemoryType == EfiGcdMemoryTypeNonExistent) st = EFI_NOT_FOUND;
    else if (map_[i].ImageHandle && st == EFI_SUCCESS) st = EFI_ACCESS_DENIED;
  }
  if (st == EFI_SUCCESS)
    for (size_t i = a; i < b; ++i)
      map_[i] = {map_[i].BaseAddress, map_[i].Length, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
  Merge();
  return st;
}

EFI_STATUS GcdMap::AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocate_type,
                                       EFI_GCD_MEMORY_TYPE type, UINTN alignment, uint64_t length,
                                       uint64_t* base, EFI_HANDLE image, EFI_HANDLE device) {
  // image must not be null, because a null ImageHandle means free. alignment is an exponent, kept
  // below 64 for the shift: 12 gives 0x1000.
  if (!base || length == 0 || !image || allocate_type >= EfiGcdMaxAllocateType ||
      type == EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum || alignment >= 64)
    return EFI_INVALID_PARAMETER;
  const uint64_t align = 1ull << alignment;
  // The tested range may cross several descriptors; each one it overlaps must have the requested
  // type and no owner. The limit check comes first so that start + length cannot overflow.
  auto free_range = [&](uint64_t start) {
    if (start >= limit_ || length > limit_ - start) return false;
    for (const auto& d : map_) {
      uint64_t end = d.BaseAddress + d.Length;
      if (end <= start || d.BaseAddress >= start + length) continue;
      if (d.GcdMemoryType != type || d.ImageHandle) return false;
    }
    return true;
  };
  std::optional<uint64_t> found;
  const bool top_down = allocate_type == EfiGcdAllocateAnySearchTopDown ||
                        allocate_type == EfiGcdAllocateMaxAddressSearchTopDown;
  const bool bounded = allocate_type == EfiGcdAllocateMaxAddressSearchBottomUp ||
                       allocate_type == EfiGcdAllocateMaxAddressSearchTopDown;
  if (allocate_type == EfiGcdAllocateAddress) {
    if (*base & (align - 1) || !free_range(*base)) return EFI_NOT_FOUND;
    found = *base;
  } else {
    for (const auto& d : map_) {
      if (d.GcdMemoryType != type || d.ImageHandle || d.Length < length) continue;
      uint64_t lo = (d.BaseAddress + align - 1) & ~(align - 1);
      uint64_t hi_end = d.BaseAddress + d.Length;
      // In the bounded modes *base is the highest address the last byte may take, while hi_end is
      // exclusive: *base 0x4FFF gives hi_end 0x5000.
      if (bounded && hi_end - 1 > *base) hi_end = *base + 1;
      if (lo >= hi_end || hi_end - lo < length) continue;
      // For a free range [0x1000, 0x5000), length 0x1800 and alignment 12, top-down takes 0x3800
      // rounded down to 0x3000, bottom-up takes 0x1000.
      uint64_t pick = top_down ? ((hi_end - length) & ~(align - 1)) : lo;
      if (pick < lo) continue;
      if (!found || (top_down ? pick > *found : pick < *found)) found = pick;
    }
    if (!found) return EFI_NOT_FOUND;
  }
  size_t a, b;
  if (!Isolate(*found, length, &a, &b)) return EFI_NOT_FOUND;
  for (size_t i = a; i < b; ++i) {
    map_[i].ImageHandle = image;
    map_[i].DeviceHandle = device;
  }
  Merge();
  *base = *found;
  return EFI_SUCCESS;
}

EFI_STATUS GcdMap::FreeMemorySpace(uint64_t base, uint64_t length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  size_t a, b;
  if (!Isolate(base, length, &a, &b)) return EFI_UNSUPPORTED;
  EFI_STATUS st = EFI_SUCCESS;
  // Ownership is checked only as allocated or not. The span may be part of an allocation, in which
  // case the rest keeps its handles.
  for (size_t i = a; i < b; ++i)
    if (!map_[i].ImageHandle) st = EFI_NOT_FOUND;
  if (st == EFI_SUCCESS)
    for (size_t i = a; i < b; ++i) map_[i].ImageHandle = map_[i].DeviceHandle = nullptr;
  Merge();
  return st;
}

EFI_STATUS GcdMap::GetMemorySpaceDescriptor(uint64_t base,
                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) const {
  if (!out) return EFI_INVALID_PARAMETER;
  // The subtraction form needs no end address. The descriptor copied out is the whole merged
  // entry, which can start before base.
  for (const auto& d : map_)
    if (base >= d.BaseAddress && base - d.BaseAddress < d.Length) {
      *out = d;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS GcdMap::SetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  size_t a, b;
  if (!Isolate(base, length, &a, &b)) return EFI_UNSUPPORTED;
  EFI_STATUS st = EFI_SUCCESS;
  for (size_t i = a; i < b; ++i) {
    if (map_[i].GcdMemoryType == EfiGcdMemoryTypeNonExistent) st = EFI_NOT_FOUND;
    else if ((attributes & ~map_[i].Capabilities) && st == EFI_SUCCESS) st = EFI_UNSUPPORTED;
  }
  if (st == EFI_SUCCESS)
    for (size_t i = a; i < b; ++i) map_[i].Attributes = attributes;
  Merge();
  return st;
}

EFI_STATUS GcdMap::SetMemorySpaceCapabilities(uint64_t base, uint64_t length,
                                              uint64_t capabilities) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  size_t a, b;
  if (!Isolate(base, length, &a, &b)) return EFI_UNSUPPORTED;
  EFI_STATUS st = EFI_SUCCESS;
  // A capability cannot be withdrawn while the matching attribute is set on some entry of the
  // span.
  for (size_t i = a; i < b; ++i)
    if (map_[i].GcdMemoryType == EfiGcdMemoryTypeNonExistent ||
        (map_[i].Attributes & ~capabilities))
      st = EFI_UNSUPPORTED;
  if (st == EFI_SUCCESS)
    for (size_t i = a; i < b; ++i) map_[i].Capabilities = capabilities;
  Merge();
  return st;
}

}  // namespace sim
