// "BootFlow", the firmware-private request word that steers the end of the boot (a setup key
// pressed during the POST delay, the fast path's hand-over), and the redirection of a legacy
// "BootNext" to a UEFI option of the same kind of device. The steps WaitForSetupHotKey,
// ResolveLegacyBootNext and SetLegacyBootNext are declared with the other steps in
// bootmgr/steps/steps.h.
#pragma once

#include "bootmgr/bootoptions/boot_option.h"

inline constexpr EFI_GUID kBootFlowVariableGuid = {
    0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};

// "BootFlow" values (u32, boot-service access only, so it does not survive a reset).
inline constexpr UINT32 kBootFlowNone = 0;
inline constexpr UINT32 kBootFlowSetupKey = 4;
inline constexpr UINT32 kBootFlowFastBootHandOver = 7;
inline constexpr UINT32 kBootFlowAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The platform's setup variables this module reads, with their sizes and the bytes used.
inline constexpr EFI_GUID kSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EFI_GUID kTavrinSetupVariableGuid = {
    0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
inline constexpr UINTN kSetupVariableSize = 4045;
inline constexpr UINTN kSetupPostDelayOffset = 3214;  // "FbPostTime", seconds
inline constexpr UINTN kTavrinSetupVariableSize = 257;
inline constexpr UINTN kTavrinSetupWaitEnableOffset = 256;

// BBS device types that stand for a kind of device a UEFI option can also boot.
inline constexpr UINT16 kBbsKindHardDisk = 0x80;
inline constexpr UINT16 kBbsKindCdRom = 0x81;
inline constexpr UINT16 kBbsKindUsbHardDisk = 0x82;
inline constexpr UINT16 kBbsKindNetwork = 0x83;
inline constexpr UINT16 kNoBbsKind = 0;

// The kind of device (kBbsKind...) of a UEFI option, from the first decisive node of its first
// device path; kNoBbsKind when none decides.
UINT16 DeviceKindOf(const BootOption* option);
// The BBS device type of an option whose first node is a BBS node; false for other options.
bool BbsDeviceTypeOf(const BootOption* option, UINT16* type);

// Forgets the pending legacy "BootNext" (ResolveLegacyBootNext starts with it too).
void ResetLegacyBootNext();
