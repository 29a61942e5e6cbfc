// Every report made through the status code runtime protocol, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "uefi/pi_protocols.h"

namespace sim {

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE type = 0;
  EFI_STATUS_CODE_VALUE value = 0;
  UINT32 instance = 0;
  std::optional<EFI_GUID> caller_id;
  std::optional<EFI_GUID> data_type;  // EFI_STATUS_CODE_DATA.Type when data came with it
  std::vector<uint8_t> data;          // the Size bytes after the data header
  uint64_t time_ns = 0;
};

class StatusCodeLog {
 public:
  const std::vector<StatusCodeRecord>& Records() const { return records_; }
  size_t Count(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const;
  // Reports whose value matches (class, subclass and operation), any type.
  size_t CountValue(EFI_STATUS_CODE_VALUE value) const;
  void Clear() { records_.clear(); }
  void Add(StatusCodeRecord record) { records_.push_back(std::move(record)); }

 private:
  std::vector<StatusCodeRecord> records_;
};

}  // namespace sim
