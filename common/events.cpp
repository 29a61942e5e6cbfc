/*
 * Creates events in the legacy-boot and ready-to-boot groups through one shared helper, which
 * checks its arguments and the firmware revision before it calls CreateEventEx.
 */
#include "common/events.h"

#include "common/image_context.h"

void EFIAPI EmptyNotify(EFI_EVENT, void*) {}

namespace {
EFI_STATUS CreateInGroup(const EFI_GUID& group, EFI_EVENT_NOTIFY notify, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_SYSTEM_TABLE* st = gImage.SystemTable;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (st == nullptr || bs == nullptr) return EFI_NOT_READY;
  // Boot services tables before UEFI 2.0 have no CreateEventEx entry, so the revision must be
  // tested before the call.
  if (st->Hdr.Revision < kEventGroupMinRevision) return EFI_UNSUPPORTED;
  return bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &group, event);
}
}  // namespace

EFI_STATUS OnLegacyBoot(EFI_EVENT_NOTIFY legacyBootHandler, EFI_EVENT* event) {
  if (legacyBootHandler == nullptr) return EFI_INVALID_PARAMETER;
  return CreateInGroup(EFI_EVENT_LEGACY_BOOT_GUID, legacyBootHandler, event);
}

EFI_STATUS OnReadyToBoot(EFI_EVENT_NOTIFY notify, EFI_EVENT* event) {
  // CreateEventEx refuses an EVT_NOTIFY_SIGNAL event without a notification function.
  return CreateInGroup(EFI_EVENT_GROUP_READY_TO_BOOT, notify != nullptr ? notify : EmptyNotify, event);
}
