// Driver-wide state of the boot manager: what the image entry establishes and the runner
// records, read by the boot steps. One plain, constant-initialised structure; the image entry
// re-initialises it, so every load of the image starts clean. The image handle and the
// firmware's tables live in the utility layer's gImage.
#pragma once

#include "uefi/dxe_services.h"
#include "uefi/system_table.h"

// The private copy of the platform's flash area records.
struct FlashAreaRecords {
  UINT8* Records;      // ArraySize bytes: consecutive records of RecordSize bytes each
  UINT32 RecordSize;   // bytes kept of each record
  UINT32 ArraySize;    // bytes of the array
  UINT8* End;          // Records + ArraySize
};

inline constexpr UINTN kDfciRecordSize = 33;
inline constexpr UINTN kCapsuleWorkBufferSize = 0x10048;

struct BootManagerState {
  EFI_DXE_SERVICES* DxeServices;
  FlashAreaRecords FlashAreaTable;
  UINT8 DfciDeviceMenuConfig[3][kDfciRecordSize];
  void* CapsuleWorkBuffer;
  UINT32 EntryBootServicesDataPages;
  // Set by ResetRequestProtocol.RequestReset; nothing clears it.
  BOOLEAN ResetRequested;

  // Recorded by Entry before the first step.
  UINTN HandlesAtEntryCount;
  EFI_HANDLE* HandlesAtEntry;
  UINT32 BootModeAtEntry;
  UINT32 OptionLoadMode;  // 3 in flash-update and recovery boot modes, else 1

  // Recorded by SignalEndOfDxe: the firmware volume handles present at End of DXE.
  UINTN FirmwareVolumeHandleCount;
  EFI_HANDLE* FirmwareVolumeHandles;

  BOOLEAN MemoryTypeCheckDone;
};

extern constinit BootManagerState gBds;

inline constexpr UINT32 kOptionLoadModeNormal = 1;
inline constexpr UINT32 kOptionLoadModeNone = 3;

// Pages of EfiBootServicesData in the current memory map; 0 when the map cannot be read or the
// sum does not fit 32 bits.
UINT32 MeasureBootServicesDataPages();
