// "BootState": a marker whose presence says that MarkBootStateAndNotify has run at least once
// since the variable store was last cleared.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID kBootStateVariableGuid = {
    0x60B5E939, 0x0FCF, 0x4227, {0xBA, 0x83, 0x6B, 0xBE, 0xD4, 0x5B, 0xC0, 0xE3}};

bool BootStateExists();
// Writes "BootState" (non-volatile, boot-service access, one byte); the status is not used.
void CreateBootState();
