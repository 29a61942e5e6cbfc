/*
 * At boot start one zeroed page receives two records, the owner's pointing at the status record,
 * and the owner's address is published through the protocol interface. At boot end the status
 * bytes are saved before the page is given up, and page_ ties the two halves together.
 */
#include "sim/services/secure_setup/shared_status_record.h"

#include <cstring>
#include <stdexcept>

namespace sim::secure_setup {

void SharedStatusRecord::Install(Platform& platform) {
  ModelScope model(platform);
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  page_ = 0xFFFFFFFF;  // the record's address is a 32-bit field
  // AllocateMaxAddress reads page_ as the highest address allowed and replaces it with the page
  // found.
  if (bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &page_) != EFI_SUCCESS)
    throw std::runtime_error("shared status record: no page below 4 GiB");
  auto* base = reinterpret_cast<uint8_t*>(page_);
  std::memset(base, 0, EFI_PAGE_SIZE);
  // A page at 0x7F000000 gives 0x7F000800 here, which fits because of the limit above.
  const uint32_t address = static_cast<uint32_t>(page_ + kStatusOffset);
  std::memcpy(base + kOwnerOffset + SHARED_STATUS_ADDRESS_OFFSET, &address, sizeof address);
  std::memcpy(base + kStatusOffset, initial_.data(), initial_.size());
  interface_.OwnerRecord = base + kOwnerOffset;
  handle_ = nullptr;
  bs->InstallMultipleProtocolInterfaces(&handle_, &SHARED_STATUS_PROTOCOL_GUID, &interface_, nullptr);
}

void SharedStatusRecord::Uninstall(Platform& platform) {
  // A zero page_ means no boot is in progress, so nothing is recorded twice.
  if (page_ == 0) return;
  Head head;
  std::memcpy(head.data(), reinterpret_cast<const uint8_t*>(page_ + kStatusOffset), head.size());
  at_end_.push_back(head);
  if (Platform::Current() == &platform) {
    ModelScope model(platform);
    platform.BootServices()->UninstallMultipleProtocolInterfaces(handle_, &SHARED_STATUS_PROTOCOL_GUID, &interface_,
                                                                 nullptr);
    platform.BootServices()->FreePages(page_, 1);
  }
  handle_ = nullptr;
  page_ = 0;
}

}  // namespace sim::secure_setup
