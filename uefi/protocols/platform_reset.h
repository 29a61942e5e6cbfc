// The platform reset protocol of the chipset code: it keeps the reset that components ask for
// during the boot, to be carried out early in a later step or when boot services end. Its
// interface is a plain table of functions, in slot order.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID PLATFORM_RESET_PROTOCOL_GUID = {
    0x8761D0B4, 0x8EC4, 0x46B5, {0x86, 0xBA, 0x7E, 0x17, 0x83, 0x08, 0x52, 0x53}};

// GetPendingReset leaves this when no reset is pending.
inline constexpr UINT8 PLATFORM_RESET_NONE = 0xFF;
// SetPendingReset's type for a cold reset.
inline constexpr UINT8 PLATFORM_RESET_COLD = 0;

struct PlatformResetProtocol;
typedef EFI_STATUS(EFIAPI* PLATFORM_RESET_PREPARE)(PlatformResetProtocol* This);
typedef EFI_STATUS(EFIAPI* PLATFORM_RESET_SET_PENDING)(PlatformResetProtocol* This, UINT8 ResetType);
typedef EFI_STATUS(EFIAPI* PLATFORM_RESET_GET_PENDING)(PlatformResetProtocol* This, UINT8* ResetType);
typedef EFI_STATUS(EFIAPI* PLATFORM_RESET_SET_UPDATE_IN_PROGRESS)(PlatformResetProtocol* This, BOOLEAN InProgress);

struct PlatformResetProtocol {
  static constexpr EFI_GUID Guid = PLATFORM_RESET_PROTOCOL_GUID;
  PLATFORM_RESET_PREPARE Prepare;
  PLATFORM_RESET_SET_PENDING SetPendingReset;
  PLATFORM_RESET_GET_PENDING GetPendingReset;
  PLATFORM_RESET_SET_UPDATE_IN_PROGRESS SetUpdateInProgress;
};
static_assert(sizeof(PlatformResetProtocol) == 32);
