// Fault injection: a test arms a fault, and the k-th matching event from then on (k = 1 is the
// very next one) fails or resets the machine. Only calls made by drivers count; what the model
// does for itself (under a ModelScope) is never failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/system_table.h"

namespace sim {

class FaultInjector {
 public:
  // The k-th pool allocation (AllocatePool, and the buffers services such as LocateHandleBuffer
  // allocate for their caller) returns `status`.
  void FailPoolAllocation(uint64_t k, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  // The k-th AllocatePages returns `status`.
  void FailPageAllocation(uint64_t k, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  // The k-th SetVariable returns `status` without touching the store.
  void FailSetVariable(uint64_t k, EFI_STATUS status = EFI_DEVICE_ERROR);
  // The k-th non-volatile write (a SetVariable on a non-volatile variable that passed every
  // check: creation, update, append, identical rewrite or deletion) resets the machine through
  // the reset handler, before the write reaches the store (power lost mid-write) or after it.
  enum class ResetPoint { BeforeWrite, AfterWrite };
  void ResetAtNvWrite(uint64_t k, ResetPoint point = ResetPoint::BeforeWrite,
                      EFI_RESET_TYPE type = EfiResetCold);
  // The k-th call of the named service ("LocateProtocol", "OpenProtocol", ...) returns `status`
  // without running.
  void FailService(std::string service, uint64_t k, EFI_STATUS status);
  void Clear();

  // How many of each the drivers made so far.
  uint64_t PoolAllocations() const { return pool_seen_; }
  uint64_t PageAllocations() const { return pages_seen_; }
  uint64_t SetVariables() const { return setvar_seen_; }
  uint64_t NvWrites() const { return nv_seen_; }

  // Used by the platform: each call counts one event and says whether it must fail.
  std::optional<EFI_STATUS> OnPoolAllocation();
  std::optional<EFI_STATUS> OnPageAllocation();
  std::optional<EFI_STATUS> OnSetVariable();
  struct NvReset {
    ResetPoint point;
    EFI_RESET_TYPE type;
  };
  std::optional<NvReset> OnNvWrite();
  std::optional<EFI_STATUS> OnService(std::string_view service);

 private:
  struct Armed {
    uint64_t at = 0;  // absolute count at which it fires; 0 = disarmed
    EFI_STATUS status = EFI_SUCCESS;
  };
  struct ServiceFault {
    std::string service;
    uint64_t remaining;
    EFI_STATUS status;
  };
  Armed pool_, pages_, setvar_;
  uint64_t pool_seen_ = 0, pages_seen_ = 0, setvar_seen_ = 0, nv_seen_ = 0;
  uint64_t nv_reset_at_ = 0;
  ResetPoint nv_point_ = ResetPoint::BeforeWrite;
  EFI_RESET_TYPE nv_type_ = EfiResetCold;
  std::vector<ServiceFault> services_;
};

}  // namespace sim
