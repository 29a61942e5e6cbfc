// The two protocols that steer fast boot: FastBootPolicy, a packed record of switches and
// pointers that another firmware component fills from its own records, and FastBootServices, a
// small table of functions. The boot manager only locates and reads them; it never installs
// either.
#pragma once

#include <stddef.h>

#include "uefi/system_table.h"

inline constexpr EFI_GUID kFastBootPolicyGuid = {
    0x0302CB4F, 0xAF05, 0x4A16, {0x99, 0xA9, 0x31, 0xAD, 0xCF, 0x87, 0x08, 0x90}};
inline constexpr EFI_GUID kFastBootServicesGuid = {
    0x42544F90, 0xB0C2, 0x42F2, {0x88, 0x4D, 0x27, 0x69, 0xAE, 0x65, 0x99, 0xC5}};

// The byte offsets are part of the interface (the producer is built separately): no padding,
// little endian, pointers unaligned where they fall. Unused bytes are kept as reserved fields.
#pragma pack(push, 1)
struct FastBootPolicy {
  UINT8 Enabled;              // 0x00
  UINT8 Mode;                 // 0x01  1: prepare and launch a UEFI target here
  UINT16 BootOptionNumber;    // 0x02
  UINT8 Reserved04[2];        // 0x04
  VOID* BootRecord;           // 0x06  device path, u32 m, m bytes of optional data
  UINT8 Reserved0E;           // 0x0E
  UINT8 LastBootValid;        // 0x0F
  UINT32 S4FastBoot;          // 0x10
  UINT8 Reserved14[8];        // 0x14
  UINT8 IgnoreS4Rule;         // 0x1C
  UINT8 VerifyBootOrder;      // 0x1D
  UINT8 Reserved1E;           // 0x1E
  UINT8 StorageConnectMode;   // 0x1F  0 by PCI class, 1 all IDE/SATA/RAID, else nothing
  UINT8 ConnectDisplays;      // 0x20
  UINT8 ConsoleMode;          // 0x21
  VOID* UsbDeviceTable;       // 0x22
  UINT8 UsbDeviceTableCount;  // 0x2A
  UINT8 Reserved2B[7];        // 0x2B
  UINT8 ConnectPs2;           // 0x32
  UINT8 ConnectVendorDevices; // 0x33
  UINT8 Reserved34[2];        // 0x34
  UINT8 ConnectSerial;        // 0x36
  UINT8 RecursiveNetworkConnect;  // 0x37
  UINT8 ConnectNvme;          // 0x38
  UINT8 Reserved39;           // 0x39
  VOID* SkipClassTable;       // 0x3A  two-byte entries: base class, subclass (0xFF: any)
  UINT64 SkipClassTableSize;  // 0x42  bytes
  UINT8 BlockedBySetupData;   // 0x4A
  UINT8 DirectLaunch;         // 0x4B
  UINT8 InProgress;           // 0x4C
};
#pragma pack(pop)
static_assert(sizeof(VOID*) == 8);
static_assert(offsetof(FastBootPolicy, Enabled) == 0x00);
static_assert(offsetof(FastBootPolicy, Mode) == 0x01);
static_assert(offsetof(FastBootPolicy, BootOptionNumber) == 0x02);
static_assert(offsetof(FastBootPolicy, BootRecord) == 0x06);
static_assert(offsetof(FastBootPolicy, LastBootValid) == 0x0F);
static_assert(offsetof(FastBootPolicy, S4FastBoot) == 0x10);
static_assert(offsetof(FastBootPolicy, IgnoreS4Rule) == 0x1C);
static_assert(offsetof(FastBootPolicy, VerifyBootOrder) == 0x1D);
static_assert(offsetof(FastBootPolicy, StorageConnectMode) == 0x1F);
static_assert(offsetof(FastBootPolicy, ConnectDisplays) == 0x20);
static_assert(offsetof(FastBootPolicy, ConsoleMode) == 0x21);
static_assert(offsetof(FastBootPolicy, UsbDeviceTable) == 0x22);
static_assert(offsetof(FastBootPolicy, UsbDeviceTableCount) == 0x2A);
static_assert(offsetof(FastBootPolicy, ConnectPs2) == 0x32);
static_assert(offsetof(FastBootPolicy, ConnectVendorDevices) == 0x33);
static_assert(offsetof(FastBootPolicy, ConnectSerial) == 0x36);
static_assert(offsetof(FastBootPolicy, RecursiveNetworkConnect) == 0x37);
static_assert(offsetof(FastBootPolicy, ConnectNvme) == 0x38);
static_assert(offsetof(FastBootPolicy, SkipClassTable) == 0x3A);
static_assert(offsetof(FastBootPolicy, SkipClassTableSize) == 0x42);
static_assert(offsetof(FastBootPolicy, BlockedBySetupData) == 0x4A);
static_assert(offsetof(FastBootPolicy, DirectLaunch) == 0x4B);
static_assert(offsetof(FastBootPolicy, InProgress) == 0x4C);
static_assert(sizeof(FastBootPolicy) == 0x4D);

// Slot 1: EFI_SUCCESS means the fast boot must be abandoned (the outputs are not used).
typedef EFI_STATUS(EFIAPI* FAST_BOOT_SHOULD_ABANDON)(VOID** First, VOID** Second);
// Slot 2: called by the last fast-path step before launching.
typedef VOID(EFIAPI* FAST_BOOT_BEFORE_LAUNCH)();
// Slot 3: called once the target image is loaded, when DirectLaunch is non-zero.
typedef VOID(EFIAPI* FAST_BOOT_IMAGE_LOADED)();

struct FastBootServices {
  FAST_BOOT_SHOULD_ABANDON ShouldAbandon;
  FAST_BOOT_BEFORE_LAUNCH BeforeLaunch;
  FAST_BOOT_IMAGE_LOADED ImageLoaded;
};
static_assert(offsetof(FastBootServices, ShouldAbandon) == 0);
static_assert(offsetof(FastBootServices, BeforeLaunch) == 8);
static_assert(offsetof(FastBootServices, ImageLoaded) == 16);

// LocateProtocol for each; NULL when it is not installed (or boot services are gone).
FastBootPolicy* LocateFastBootPolicy();
FastBootServices* LocateFastBootServices();
