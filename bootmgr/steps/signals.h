// Milestone signals that other firmware components wait for.
#pragma once

#include "uefi/base.h"

// Installs `protocol` with a NULL interface on a new handle and at once uninstalls it, so that
// the notifications registered on it fire.
EFI_STATUS SignalProtocol(const EFI_GUID& protocol);

// Creates an event in `group` (notify-signal, TPL_CALLBACK, empty notification), signals it and
// closes it.
EFI_STATUS SignalEventGroup(const EFI_GUID& group);
