// The reset that the platform reset protocol keeps pending: carried out early in the boot by
// HandlePendingPchReset (which first invalidates the fast boot records, so that the boot after
// the reset is a full one), or, for a reset asked for later in the boot (the setting requests
// do so), by the exit-boot-services notification when the loader ends boot services.
#include "bootmgr/fastboot/fast_boot_records.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/vendor/vendor_hooks.h"
#include "common/hw.h"
#include "common/image_context.h"

namespace {

PlatformResetProtocol* LocatePlatformReset() {
  PlatformResetProtocol* reset = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateProtocol(&PLATFORM_RESET_PROTOCOL_GUID, nullptr,
                                                    reinterpret_cast<void**>(&reset))))
    return nullptr;
  return reset;
}

// The pending type, or PLATFORM_RESET_NONE. The byte is preset, so a protocol that leaves it
// alone reports nothing pending.
UINT8 PendingType(PlatformResetProtocol* reset) {
  UINT8 type = PLATFORM_RESET_NONE;
  reset->GetPendingReset(reset, &type);
  return type;
}

}  // namespace

// Asks ResetSystem for the reset `type` names (the pending type byte, passed on unchanged);
// a platform-specific reset carries kPchResetData. Returns only if ResetSystem does.
static void ResetForPendingType(UINT8 type) {
  const auto resetType = static_cast<EFI_RESET_TYPE>(type);
  if (resetType == EfiResetPlatformSpecific) {
    gImage.RuntimeServices->ResetSystem(resetType, EFI_SUCCESS, sizeof(kPchResetData), &kPchResetData);
  } else {
    gImage.RuntimeServices->ResetSystem(resetType, EFI_SUCCESS, 0, nullptr);
  }
}

EFI_STATUS HandlePendingPchReset() {
  PlatformResetProtocol* reset = LocatePlatformReset();
  if (reset == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = reset->Prepare(reset);
  if (EFI_ERROR(status)) return status;
  const UINT8 type = PendingType(reset);
  if (type == PLATFORM_RESET_NONE) return EFI_SUCCESS;
  InvalidateFastBootRecords();
  ResetForPendingType(type);
  // A reset that comes back leaves nothing sensible to do.
  for (;;) hw::CpuPause();
}

// The exit-boot-services notification that RegisterExitBootServicesHook arms: carries out a
// reset still pending when the loader ends boot services, then closes its own event. Without
// the platform reset protocol it returns and leaves the event open.
static void EFIAPI ExitBootServicesResetNotify(EFI_EVENT event, void*) {
  PlatformResetProtocol* reset = LocatePlatformReset();
  if (reset == nullptr) return;
  const UINT8 type = PendingType(reset);
  // The same request as early in the boot: a platform-specific reset carries its reset data here
  // too, since ResetSystem needs the string and GUID to know which reset is meant.
  if (type != PLATFORM_RESET_NONE) ResetForPendingType(type);
  gImage.BootServices->CloseEvent(event);
}

EFI_STATUS RegisterExitBootServicesHook() {
  EFI_EVENT event = nullptr;
  return gImage.BootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, ExitBootServicesResetNotify,
                                          nullptr, &event);
}
