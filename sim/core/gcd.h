// The GCD memory space map of the DXE services: the processor's address space as ranges of a
// GCD memory type (non-existent until added), with capabilities, attributes and the owner of
// allocated ranges. I/O space services are not modelled (EFI_UNSUPPORTED).
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/dxe_services.h"

namespace sim {

class GcdMap {
 public:
  explicit GcdMap(uint8_t address_bits = 36);

  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length,
                            uint64_t capabilities);
  EFI_STATUS RemoveMemorySpace(uint64_t base, uint64_t length);
  EFI_STATUS AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocate_type, EFI_GCD_MEMORY_TYPE type,
                                 UINTN alignment, uint64_t length, uint64_t* base,
                                 EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS FreeMemorySpace(uint64_t base, uint64_t length);
  EFI_STATUS GetMemorySpaceDescriptor(uint64_t base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) const;
  EFI_STATUS SetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes);
  EFI_STATUS SetMemorySpaceCapabilities(uint64_t base, uint64_t length, uint64_t capabilities);

  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>& Map() const { return map_; }
  uint64_t Limit() const { return limit_; }

 private:
  // Splits descriptors so that base and base + length fall on boundaries; returns the index
  // range [first, last) covering the span, or false when the span leaves the address space.
  bool Isolate(uint64_t base, uint64_t length, size_t* first, size_t* last);
  void Merge();
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map_;
  uint64_t limit_;
};

}  // namespace sim
