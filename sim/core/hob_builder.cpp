/*
 * Turns each added HOB into a finished, padded byte record and joins the records into one list on
 * request. The Add methods fill a typed structure, Record serializes it and Append stores it in
 * hobs_; boot mode and memory bounds are kept apart until Build writes them into the PHIT. Changes
 * call on_change after the state is updated, so a callback that calls Build sees the new contents.
 * ForEachHob is the reading side and works on any such list, independent of the builder.
 */
#include "sim/core/hob_builder.h"

#include <cstring>

namespace sim {
namespace {

// T must begin with the generic HOB header, since the header is written over the first bytes of
// the copied body. Callers therefore leave it zeroed.
template <class T>
std::vector<uint8_t> Record(UINT16 type, const T& body, const void* extra = nullptr,
                            size_t extra_size = 0) {
  // Rounds up to a multiple of 8, the spacing of HOBs: a 24-byte body with 5 extra bytes gives 29,
  // stored as 32. HobLength includes the zero padding, so a reader cannot tell the exact data size
  // from it.
  size_t len = (sizeof(T) + extra_size + 7) & ~size_t{7};
  std::vector<uint8_t> bytes(len, 0);
  std::memcpy(bytes.data(), &body, sizeof(T));
  // With no extra data the copy is skipped, so extra may be null then.
  if (extra_size) std::memcpy(bytes.data() + sizeof(T), extra, extra_size);
  auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(bytes.data());
  h->HobType = type;
  h->HobLength = static_cast<UINT16>(len);
  h->Reserved = 0;
  return bytes;
}

}  // namespace

void HobListBuilder::Append(std::vector<uint8_t> hob) {
  hobs_.push_back(std::move(hob));
  if (on_change) on_change();
}

void HobListBuilder::SetBootMode(EFI_BOOT_MODE mode) {
  boot_mode_ = mode;
  if (on_change) on_change();
}

void HobListBuilder::SetMemoryBounds(uint64_t bottom, uint64_t top, uint64_t free_bottom,
                                     uint64_t free_top) {
  bottom_ = bottom;
  top_ = top;
  free_bottom_ = free_bottom;
  free_top_ = free_top;
  if (on_change) on_change();
}

// 0xFFF8 is the largest multiple of 8 that fits in HobLength. A total above it would round up to
// 0x10000, which becomes 0 in 16 bits.
void HobListBuilder::AddGuidHob(const EFI_GUID& name, const void* data, size_t size) {
  // HobLength is 16 bits: the data of one GUID HOB is limited accordingly.
  if (size > 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)) size = 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE);
  EFI_HOB_GUID_TYPE h{};
  h.Name = name;
  Append(Record(EFI_HOB_TYPE_GUID_EXTENSION, h, data, size));
}

void HobListBuilder::AddFirmwareVolume(uint64_t base, uint64_t length) {
  EFI_HOB_FIRMWARE_VOLUME h{};
  h.BaseAddress = base;
  h.Length = length;
  Append(Record(EFI_HOB_TYPE_FV, h));
}

void HobListBuilder::AddFirmwareVolume2(uint64_t base, uint64_t length, const EFI_GUID& fv_name,
                                        const EFI_GUID& file_name) {
  EFI_HOB_FIRMWARE_VOLUME2 h{};
  h.BaseAddress = base;
  h.Length = length;
  h.FvName = fv_name;
  h.FileName = file_name;
  Append(Record(EFI_HOB_TYPE_FV2, h));
}

void HobListBuilder::AddFirmwareVolume3(uint64_t base, uint64_t length, uint32_t auth_status,
                                        bool extracted, const EFI_GUID& fv_name,
                                        const EFI_GUID& file_name) {
  EFI_HOB_FIRMWARE_VOLUME3 h{};
  h.BaseAddress = base;
  h.Length = length;
  h.AuthenticationStatus = auth_status;
  h.ExtractedFv = extracted ? TRUE : FALSE;
  h.FvName = fv_name;
  h.FileName = file_name;
  Append(Record(EFI_HOB_TYPE_FV3, h));
}

void HobListBuilder::AddCapsule(uint64_t base, uint64_t length) {
  EFI_HOB_UEFI_CAPSULE h{};
  h.BaseAddress = base;
  h.Length = length;
  Append(Record(EFI_HOB_TYPE_UEFI_CAPSULE, h));
}

void HobListBuilder::AddResource(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes,
                                 uint64_t start, uint64_t length, const EFI_GUID& owner) {
  EFI_HOB_RESOURCE_DESCRIPTOR h{};
  h.Owner = owner;
  h.ResourceType = type;
  h.ResourceAttribute = attributes;
  h.PhysicalStart = start;
  h.ResourceLength = length;
  Append(Record(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, h));
}

void HobListBuilder::AddMemoryAllocation(uint64_t base, uint64_t length, EFI_MEMORY_TYPE type,
                                         const EFI_GUID& name) {
  EFI_HOB_MEMORY_ALLOCATION h{};
  h.AllocDescriptor.Name = name;
  h.AllocDescriptor.MemoryBaseAddress = base;
  h.AllocDescriptor.MemoryLength = length;
  h.AllocDescriptor.MemoryType = type;
  Append(Record(EFI_HOB_TYPE_MEMORY_ALLOCATION, h));
}

void HobListBuilder::AddCpu(uint8_t memory_space_bits, uint8_t io_space_bits) {
  EFI_HOB_CPU h{};
  h.SizeOfMemorySpace = memory_space_bits;
  h.SizeOfIoSpace = io_space_bits;
  Append(Record(EFI_HOB_TYPE_CPU, h));
}

// Boot mode and memory bounds survive, so the next Build still writes them into the PHIT.
void HobListBuilder::Clear() {
  hobs_.clear();
  if (on_change) on_change();
}

std::vector<uint64_t> HobListBuilder::Build() const {
  size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  for (const auto& h : hobs_) total += h.size();
  // The division loses nothing: the records are padded to 8, and the PHIT and end header are 56
  // and 8 bytes. One 32-byte HOB gives 96 bytes, or 12 words, with the end HOB at offset 88.
  std::vector<uint64_t> storage(total / 8, 0);
  uint8_t* base = reinterpret_cast<uint8_t*>(storage.data());
  size_t at = 0;

  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit.Header.HobLength = sizeof phit;
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = boot_mode_;
  phit.EfiMemoryTop = top_;
  phit.EfiMemoryBottom = bottom_;
  phit.EfiFreeMemoryTop = free_top_;
  phit.EfiFreeMemoryBottom = free_bottom_;
  // Skips the PHIT's place for now; it is copied in last because the address of the end HOB is
  // known only after the other records are laid out.
  at += sizeof phit;
  for (const auto& h : hobs_) {
    std::memcpy(base + at, h.data(), h.size());
    at += h.size();
  }
  EFI_HOB_GENERIC_HEADER end{};
  end.HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end.HobLength = sizeof end;
  // This is an absolute address into storage. In a copy of the vector it would still point into
  // the original buffer.
  phit.EfiEndOfHobList = reinterpret_cast<uint64_t>(base + at);
  std::memcpy(base + at, &end, sizeof end);
  std::memcpy(base, &phit, sizeof phit);
  return storage;
}

// The visitor also gets the end HOB, and its reference points into the list, so it can read the
// body behind the header. HOBs before a malformed one have been visited by the time false is
// returned.
bool ForEachHob(const void* list, size_t size,
                const std::function<void(const EFI_HOB_GENERIC_HEADER&)>& visit) {
  const uint8_t* p = static_cast<const uint8_t*>(list);
  size_t at = 0;
  while (at + sizeof(EFI_HOB_GENERIC_HEADER) <= size) {
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, p + at, sizeof h);
    // Rejecting lengths below the header size also stops a zero length from looping forever.
    // Comparing with size - at cannot underflow, since at never passes size.
    if (h.HobLength < sizeof h || h.HobLength % 8 || h.HobLength > size - at) return false;
    visit(*reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p + at));
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return true;
    at += h.HobLength;
  }
  // Running out of bytes without an end HOB counts as malformed, and so does an empty list.
  return false;
}

}  // namespace sim
