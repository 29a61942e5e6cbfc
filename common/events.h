// Event-group registration: legacy boot and ready to boot. Both need a firmware of UEFI 2.0 or
// later (CreateEventEx) and create an EVT_NOTIFY_SIGNAL event at TPL_CALLBACK without context.
#pragma once

#include "uefi/system_table.h"

inline constexpr UINT32 kEventGroupMinRevision = 0x00020000;

// An event in the legacy-boot event group with `legacyBootHandler` as notification function
// (the driver's own legacy-boot handler).
//   EFI_UNSUPPORTED        system table revision below 2.0 (nothing is created)
//   EFI_INVALID_PARAMETER  NULL handler or event;  EFI_NOT_READY before UtilityLayerInit
//   else the status of CreateEventEx
EFI_STATUS OnLegacyBoot(EFI_EVENT_NOTIFY legacyBootHandler, EFI_EVENT* event);

// An event in the ready-to-boot event group; a NULL function is replaced by an empty one.
// Statuses as OnLegacyBoot.
EFI_STATUS OnReadyToBoot(EFI_EVENT_NOTIFY notify, EFI_EVENT* event);

// A notification function that does nothing (for signalling event groups).
void EFIAPI EmptyNotify(EFI_EVENT event, void* context);
