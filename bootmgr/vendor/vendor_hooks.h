// Vendor platform hooks: boot steps that signal other platform components at fixed points of the
// boot (an event group early on, a marker protocol after the root bridges), carry out the reset
// that the platform reset protocol keeps pending (early in the boot, or at the latest when the
// operating system loader calls ExitBootServices), and free the RAID controllers that another
// driver holds until "RaidDriverBlockingStatus" asks for them.
//
// The steps themselves (SignalPlatformEarlyEvent, HandlePendingPchReset, SignalPlatformNotify,
// RegisterExitBootServicesHook, UnblockRaidDriver) are declared with the others in
// bootmgr/steps/steps.h; this header holds what tests and peers share with them.
#pragma once

#include "uefi/protocols/platform_reset.h"
#include "uefi/system_table.h"

// Signalled by SignalPlatformEarlyEvent.
inline constexpr EFI_GUID kPlatformEarlyEventGroupGuid = {
    0xC9341466, 0x1A6C, 0x4DED, {0x89, 0xC2, 0x78, 0x12, 0xB0, 0x29, 0x9C, 0x45}};
// Installed and at once uninstalled by SignalPlatformNotify.
inline constexpr EFI_GUID kPlatformNotifyMarkerGuid = {
    0x7CE81409, 0x048F, 0x4507, {0xB6, 0x5D, 0x6C, 0x8F, 0x84, 0xA7, 0x45, 0xF9}};

// "RaidDriverBlockingStatus": one byte, written by another component; non-zero asks for the RAID
// controllers to be freed and reconnected.
inline constexpr EFI_GUID kRaidDriverBlockingStatusGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
inline constexpr CHAR16 kRaidDriverBlockingStatusName[] = u"RaidDriverBlockingStatus";
inline constexpr UINT8 kRaidBaseClass = 0x01;
inline constexpr UINT8 kRaidSubClass = 0x04;
// At most this many RAID controllers are freed.
inline constexpr UINTN kMaxRaidControllers = 256;

// The reset data of a platform-specific reset (type 3): "PCH_RESET" with its terminator, then
// the GUID that names the PCH reset.
inline constexpr EFI_GUID kPchResetGuid = {
    0x9DB31B4C, 0xF5EF, 0x48BB, {0x94, 0x2B, 0x18, 0x1F, 0x7E, 0x3A, 0x3E, 0x40}};
struct PchResetData {
  CHAR16 Text[10];
  EFI_GUID Guid;
};
static_assert(sizeof(PchResetData) == 36);
static_assert(offsetof(PchResetData, Guid) == 20);
inline constexpr PchResetData kPchResetData = {u"PCH_RESET", kPchResetGuid};

