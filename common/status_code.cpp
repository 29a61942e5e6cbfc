/*
 * Sends progress codes through a protocol that is located once and then cached until
 * ResetStatusCodeCache.
 */
#include "common/status_code.h"

#include "common/image_context.h"
#include "common/layer_state.h"

namespace {
constinit EFI_STATUS_CODE_RUNTIME_PROTOCOL* gStatusCode = nullptr;
}

void ResetStatusCodeCache() { gStatusCode = nullptr; }

EFI_STATUS ReportProgress(UINT32 value) {
  if (gStatusCode == nullptr) {
    EFI_BOOT_SERVICES* bs = gImage.BootServices;
    if (bs == nullptr) return EFI_UNSUPPORTED;
    void* p = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &p)) || p == nullptr)
      return EFI_UNSUPPORTED;
    // Cached only after a successful lookup, so a report made before the protocol exists fails and
    // the next one looks again.
    gStatusCode = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(p);
  }
  return gStatusCode->ReportStatusCode(EFI_PROGRESS_CODE, value, 0, &kDriverCallerGuid, nullptr);
}
