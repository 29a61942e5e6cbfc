// Where an image comes from, and which firmware volumes the platform trusts.
//
// Every decision of the image security driver starts from the origin of the image's device
// path. Files of trusted firmware volumes, option ROMs the platform embeds and images of the
// firmware's own load-file source are ORIGIN_TRUSTED_FIRMWARE; everything else is held back until
// End-of-DXE and verified.
//
// Which volumes are trusted is decided once per volume, when its EFI_FIRMWARE_VOLUME2_PROTOCOL
// appears: by the platform's flash layout (FlashAreaTable, areas with FLASH_AREA_TRUSTED), or
// by trust passed on from the volume it was extracted from (ParentHandle, FV HOBs). The answer
// is kept in TrustedFvList, so that ClassifyImageOrigin, which runs for every image, only walks
// the device path and searches that small array.
//
//   AcquireImageOriginFlashAreas();
//   StartTrustedFvTracking();
//   if (ClassifyImageOrigin(path) == ORIGIN_TRUSTED_FIRMWARE) ...
#pragma once

#include "common/flash_area_copy.h"
#include "uefi/system_table.h"

// Image origin values.
inline constexpr UINT32 ORIGIN_UNKNOWN = 0;
inline constexpr UINT32 ORIGIN_TRUSTED_FIRMWARE = 1;
inline constexpr UINT32 ORIGIN_OPTION_ROM = 2;
inline constexpr UINT32 ORIGIN_REMOVABLE_MEDIA = 3;
inline constexpr UINT32 ORIGIN_FIXED_MEDIA = 4;

// Attribute bit of a flash area whose firmware volumes are trusted.
inline constexpr UINT32 FLASH_AREA_TRUSTED = 0x200;

// Fields of one FlashAreaTable record (the record data of the flash area block).
inline constexpr UINTN kFlashAreaNameOffset = 0;
inline constexpr UINTN kFlashAreaStartOffset = 16;
inline constexpr UINTN kFlashAreaSizeOffset = 28;
inline constexpr UINTN kFlashAreaAttributesOffset = 36;
inline constexpr UINTN kFlashAreaRecordMinimum = 40;

// The vendor media node of the firmware's own load-file source (the built-in shell).
inline constexpr EFI_GUID kFirmwareLoadFileNodeGuid = {
    0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};

// Trust decisions pass on from a volume to the one it was extracted from; a chain longer than
// this (only a cycle of parents or HOBs makes one) is not trusted.
inline constexpr UINTN kMaxTrustChain = 16;

struct ImageOriginState {
  FlashAreaCopy FlashAreaTable;
  EFI_HANDLE* TrustedFvList;  // pool
  UINTN TrustedFvCount;
  UINTN TrustedFvCapacity;    // grows by kTrustedFvGrowth
  EFI_EVENT FvNotifyEvent;
  void* FvRegistration;
  EFI_EVENT ReadyToBootEvent;
  bool TrackingStarted;
};
inline constexpr UINTN kTrustedFvGrowth = 10;

extern constinit ImageOriginState gImageOrigin;

// Forgets everything (called by the image entry before anything else of this module).
void ResetImageOrigin();

// Fills FlashAreaTable the way both drivers acquire it: configuration table, else GUID HOB
// (then installed as configuration table), else built from the flash layout file. Without any
// of them the table stays empty and no volume is trusted. Returns the acquisition's status.
EFI_STATUS AcquireImageOriginFlashAreas();

// Watches installations of EFI_FIRMWARE_VOLUME2_PROTOCOL (the volumes already present
// included) and adds every trusted one to TrustedFvList, until the ready-to-boot event group is
// signalled; a second call does nothing.
void StartTrustedFvTracking();

// Whether the volume on `handle` is trusted: already listed; a device path node whose flash
// area is trusted; the volume it was found in (ParentHandle) is trusted; or an FV HOB of its
// base and length names a trusted volume it was extracted from.
bool IsTrustedFv(EFI_HANDLE handle);

// The EFI_FIRMWARE_VOLUME2_PROTOCOL handle whose device path ends in a firmware volume node of
// this name, or NULL.
EFI_HANDLE FindFvByName(const EFI_GUID* name);

// The origin of an image with this device path (NULL: ORIGIN_UNKNOWN). Allocates nothing.
UINT32 ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* path);

// Whether `handle` is in TrustedFvList.
bool InTrustedFvList(EFI_HANDLE handle);
