/*
 * Arms one-shot faults and counts events to decide when they fire. Pool, page, variable and
 * non-volatile write faults compare a running count with an absolute target, while named services
 * count down. The counters run even with nothing armed, and Clear drops the faults but keeps the
 * counts.
 */
#include "sim/core/faults.h"

namespace sim {

void FaultInjector::FailPoolAllocation(uint64_t k, EFI_STATUS status) {
  // With 5 allocations seen, k = 2 stores 7, so the second one from now fails; k = 0 disarms.
  pool_ = {k ? pool_seen_ + k : 0, status};
}
void FaultInjector::FailPageAllocation(uint64_t k, EFI_STATUS status) {
  pages_ = {k ? pages_seen_ + k : 0, status};
}
void FaultInjector::FailSetVariable(uint64_t k, EFI_STATUS status) {
  setvar_ = {k ? setvar_seen_ + k : 0, status};
}
void FaultInjector::ResetAtNvWrite(uint64_t k, ResetPoint point, EFI_RESET_TYPE type) {
  nv_reset_at_ = k ? nv_seen_ + k : 0;
  nv_point_ = point;
  nv_type_ = type;
}
void FaultInjector::FailService(std::string service, uint64_t k, EFI_STATUS status) {
  if (k) services_.push_back({std::move(service), k, status});
}
void FaultInjector::Clear() {
  pool_ = pages_ = setvar_ = {};
  nv_reset_at_ = 0;
  services_.clear();
}

static std::optional<EFI_STATUS> Hit(uint64_t& seen, uint64_t& at, EFI_STATUS status) {
  ++seen;
  if (at && seen == at) {
    // Disarmed on firing, so the next event succeeds again.
    at = 0;
    return status;
  }
  return std::nullopt;
}

std::optional<EFI_STATUS> FaultInjector::OnPoolAllocation() {
  return Hit(pool_seen_, pool_.at, pool_.status);
}
std::optional<EFI_STATUS> FaultInjector::OnPageAllocation() {
  return Hit(pages_seen_, pages_.at, pages_.status);
}
std::optional<EFI_STATUS> FaultInjector::OnSetVariable() {
  return Hit(setvar_seen_, setvar_.at, setvar_.status);
}
std::optional<FaultInjector::NvReset> FaultInjector::OnNvWrite() {
  ++nv_seen_;
  if (nv_reset_at_ && nv_seen_ == nv_reset_at_) {
    nv_reset_at_ = 0;
    return NvReset{nv_point_, nv_type_};
  }
  return std::nullopt;
}
std::optional<EFI_STATUS> FaultInjector::OnService(std::string_view service) {
  for (auto it = services_.begin(); it != services_.end(); ++it) {
    if (it->service != service) continue;
    // When several faults name one service, a fault that fires returns at once and later entries
    // do not count that call.
    if (--it->remaining == 0) {
      EFI_STATUS s = it->status;
      services_.erase(it);
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace sim
