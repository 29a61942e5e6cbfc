// The console variables: connecting the consoles that "ConOut" and "ConIn" name, the two marker
// protocols that announce console output and input, and the hand-over of this boot's console
// devices into the variables of the next boot.
#pragma once

#include "uefi/base.h"

// Installed with a NULL interface on the driver's image handle, at most once in the system.
inline constexpr EFI_GUID ConsoleOutReadyMarker = {
    0xEF9A3971, 0xC1A0, 0x4A93, {0xBD, 0x40, 0x5A, 0xA1, 0x65, 0xF2, 0xDC, 0x3A}};
inline constexpr EFI_GUID ConsoleInReadyMarker = {
    0x2DF1E051, 0x906D, 0x4EFF, {0x86, 0x9D, 0x24, 0xE6, 0x53, 0x78, 0xFB, 0x9E}};

// Connects every instance of the multi-instance device path stored in the global variable
// `name`. A variable that is missing, unreadable or not a well-formed device path that fits its
// own data is ignored as a whole: nothing is connected and the variable is not changed.
void ConnectConsoleVariable(const CHAR16* name);

// Installs `marker` on the driver's image handle unless it exists already anywhere. With a
// variable name, only when that global variable is not reported missing.
void InstallConsoleMarker(const CHAR16* name, const EFI_GUID& marker);
