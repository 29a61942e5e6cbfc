// Progress codes through the status code runtime protocol.
#pragma once

#include "uefi/pi_protocols.h"

// The identity this driver reports under (caller GUID of progress codes, origin of trace
// messages).
inline constexpr EFI_GUID kDriverCallerGuid = {
    0x8F4B8F82, 0x9B91, 0x4028, {0x86, 0xE6, 0xF4, 0xDB, 0x7D, 0x4C, 0x1D, 0xFF}};

// Reports progress code `value` (type EFI_PROGRESS_CODE, instance 0, no extended data). The
// protocol is located on first use.
//   EFI_UNSUPPORTED  the protocol or the boot services are not available
//   else the status of ReportStatusCode
EFI_STATUS ReportProgress(UINT32 value);
