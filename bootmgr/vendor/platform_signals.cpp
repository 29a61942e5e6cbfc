// The platform's own milestones: an event group early in the boot, and a marker protocol once
// the PCI root bridges are connected again after End of DXE. The listeners are other platform
// components.
#include "bootmgr/steps/signals.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/vendor/vendor_hooks.h"

EFI_STATUS SignalPlatformEarlyEvent() { return SignalEventGroup(kPlatformEarlyEventGroupGuid); }

EFI_STATUS SignalPlatformNotify() { return SignalProtocol(kPlatformNotifyMarkerGuid); }
