// Builds a PI HOB list as real bytes: 8-byte aligned records with correct lengths, the phase
// handoff table first (with the boot mode and the memory bounds), the HOBs in the order they
// were added, and the end-of-list HOB last. The platform installs the result as the HOB list
// configuration table and rebuilds it whenever the builder changes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "uefi/hob.h"

namespace sim {

class HobListBuilder {
 public:
  void SetBootMode(EFI_BOOT_MODE mode);
  EFI_BOOT_MODE BootMode() const { return boot_mode_; }
  // The PHIT's memory bounds: the memory handed to DXE and the free part of it.
  void SetMemoryBounds(uint64_t bottom, uint64_t top, uint64_t free_bottom, uint64_t free_top);

  void AddGuidHob(const EFI_GUID& name, const void* data, size_t size);
  void AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data) {
    AddGuidHob(name, data.data(), data.size());
  }
  void AddFirmwareVolume(uint64_t base, uint64_t length);
  void AddFirmwareVolume2(uint64_t base, uint64_t length, const EFI_GUID& fv_name,
                          const EFI_GUID& file_name);
  void AddFirmwareVolume3(uint64_t base, uint64_t length, uint32_t authentication_status,
                          bool extracted, const EFI_GUID& fv_name, const EFI_GUID& file_name);
  void AddCapsule(uint64_t base, uint64_t length);
  void AddResource(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes, uint64_t start,
                   uint64_t length, const EFI_GUID& owner = {});
  void AddMemoryAllocation(uint64_t base, uint64_t length, EFI_MEMORY_TYPE type,
                           const EFI_GUID& name = {});
  void AddCpu(uint8_t memory_space_bits, uint8_t io_space_bits);
  void Clear();  // drops every HOB after the PHIT

  // The list's bytes (uint64_t storage keeps it 8-byte aligned). EfiEndOfHobList in the PHIT
  // holds the address of the end HOB inside the returned buffer, which a move keeps in place.
  std::vector<uint64_t> Build() const;
  size_t Count() const { return hobs_.size(); }

  // Set by the platform: called after every change.
  std::function<void()> on_change;

 private:
  void Append(std::vector<uint8_t> hob);
  std::vector<std::vector<uint8_t>> hobs_;
  EFI_BOOT_MODE boot_mode_ = BOOT_WITH_FULL_CONFIGURATION;
  uint64_t bottom_ = 0, top_ = 0, free_bottom_ = 0, free_top_ = 0;
};

// Walks a HOB list through bounds checks: every HOB is at least a header long and lies inside
// `size` bytes. Returns false at a malformed list.
bool ForEachHob(const void* list, size_t size,
                const std::function<void(const EFI_HOB_GENERIC_HEADER&)>& visit);

}  // namespace sim
