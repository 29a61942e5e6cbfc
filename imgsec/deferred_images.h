// Images held back until End-of-DXE, and EFI_DEFERRED_IMAGE_LOAD_PROTOCOL, through which the
// boot manager finds them again once End-of-DXE has passed.
//
// Before End-of-DXE every image that is not from trusted firmware is refused with
// EFI_ACCESS_DENIED and its device path remembered (once). After End-of-DXE images are let
// through to the image checks, and the driver notes that an untrusted image ran, which the lock
// guard turns into a halt if SMM has not been locked yet.
#pragma once

#include "uefi/pi_protocols.h"

struct DeferredImageEntry {
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;  // pool copy, owned by the table
  UINTN PathSize;                        // bytes of DevicePath, end node included
  BOOLEAN BootPolicy;                    // of the first refused load
  BOOLEAN Started;                       // let through after End-of-DXE
};

struct DeferredImageTable {
  DeferredImageEntry* Entries;  // pool, Count entries
  UINTN Count;
};

extern constinit DeferredImageTable gDeferredImages;
extern constinit EFI_DEFERRED_IMAGE_LOAD_PROTOCOL gDeferredImageLoad;

void ResetDeferredImages();

// The deferral step of FileAuthentication for an image that is not from trusted firmware.
//   EFI_SUCCESS        NULL path, or End-of-DXE has been seen (the image checks decide)
//   EFI_ACCESS_DENIED  before End-of-DXE: the image is deferred
EFI_STATUS DeferOrAdmit(const EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN bootPolicy);

// EFI_DEFERRED_IMAGE_LOAD_PROTOCOL.GetImageInfo. Index 0 first drops the entries already let
// through. The device path stays owned by the table; Image is always NULL and ImageSize 0.
//   EFI_INVALID_PARAMETER  a NULL argument;  EFI_NOT_FOUND  no entry at ImageIndex
EFI_STATUS EFIAPI GetDeferredImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                                       EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image,
                                       UINTN* ImageSize, BOOLEAN* BootPolicy);
