// The status code runtime protocol and its log.
#include "sim/core/status_code.h"

#include <cstring>

#include "sim/core/internal.h"

namespace sim {

// Turns status code reports into records stamped with the virtual clock and keeps them in call
// order. ReportStatusCodeThunk builds a record and adds it to the platform's log, which the two
// counting methods scan from start to end. FillStatusCodeProtocol installs the thunk.
size_t StatusCodeLog::Count(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const {
  size_t n = 0;
  for (const auto& r : records_) n += r.type == type && r.value == value;
  return n;
}

size_t StatusCodeLog::CountValue(EFI_STATUS_CODE_VALUE value) const {
  size_t n = 0;
  for (const auto& r : records_) n += r.value == value;
  return n;
}

namespace {

EFIAPI EFI_STATUS ReportStatusCodeThunk(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                        UINT32 instance, const EFI_GUID* caller,
                                        EFI_STATUS_CODE_DATA* data) {
  ServiceCall c(ServiceCall::kProtocol, "ReportStatusCode");
  if (!c.Begin(Hex(type) + ", " + Hex(value) + ", " + std::to_string(instance)))
    return c.early_status();
  StatusCodeRecord r;
  r.type = type;
  r.value = value;
  r.instance = instance;
  // A null caller leaves caller_id empty, distinct from an all-zero GUID.
  if (caller) r.caller_id = *caller;
  r.time_ns = c.s.clock.Now();
  if (data) {
    EFI_STATUS_CODE_DATA header;
    std::memcpy(&header, data, sizeof header);
    if (header.HeaderSize < sizeof header) {
      c.s.Flag("ReportStatusCode", Hex(value), "status code data with a header shorter than its structure");
      // Returns before Add, so a rejected report is not logged.
      return c.Return(EFI_INVALID_PARAMETER);
    }
    r.data_type = header.Type;
    // Skips the header by its stated size, which may exceed the structure: HeaderSize 24 and Size
    // 8 copy bytes 24 to 31.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data) + header.HeaderSize;
    r.data.assign(bytes, bytes + header.Size);
  }
  c.s.status_codes.Add(std::move(r));
  return c.Return(EFI_SUCCESS);
}

}  // namespace

void FillStatusCodeProtocol(EFI_STATUS_CODE_RUNTIME_PROTOCOL& p) {
  p.ReportStatusCode = ReportStatusCodeThunk;
}

}  // namespace sim
