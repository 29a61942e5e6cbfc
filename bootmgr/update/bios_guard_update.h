// The BIOS Guard update: a complete, already validated firmware update image is fed, one signed
// package at a time, to the platform's BIOS Guard service, in the order and for the regions
// that the image's flash configuration text asks for.
//
//   EFI_STATUS status = BiosGuardUpdate(image, imageSize, progress);   // progress may be NULL
//
// What is updated:
//   update kind 'f'        every region, in line order;
//   update kinds 'a'..'e'  the regions the order line places, position by position: a region of
//                          type 1 always, one of type 9 only while bit 4 of the BIOS control
//                          bytes (PCI 0:31.0 and 0:31.5, offset 0xDC) is clear in both. When the
//                          order line cannot be used, the type-1 regions in line order.
// Updating a region updates every region of the same name. Each package goes to the service's
// buffer (header, script and data at its start, the certificate in the certificate area), then
// BIOS Guard is started by a write of 0 to the service's I/O port, and the caches are written
// back and invalidated. In flash-update and recovery boots the outcome BIOS Guard leaves in the
// buffer is read back and a non-zero one stops the update.
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/firmware_management.h"

// Statuses:
//   EFI_SUCCESS            every package asked for was handed over
//   EFI_INVALID_PARAMETER  Image NULL; bad signature, malformed region text, more than 50
//                          regions or more than 108 packages
//   EFI_UNSUPPORTED        BIOS Guard is not offered or not enabled by the processor
//   EFI_NOT_READY          unknown update kind; the service's buffer is unusable; no region
//                          or no package
//   EFI_ACCESS_DENIED      BIOS Guard reported a failure (flash-update or recovery boot only);
//                          nothing further was written
//   EFI_NOT_FOUND          a package that a region names does not lie inside the image;
//                          nothing further was written
//   EFI_BAD_BUFFER_SIZE    a package does not fit the service's update area; nothing further
//                          was written
//   EFI_ABORTED, EFI_UNSUPPORTED, EFI_INVALID_PARAMETER from an unusable order line (after the
//                          type-1 regions were updated)
//   EFI_OUT_OF_RESOURCES   pool exhausted while reading the region names
//   else the failure to locate the BIOS Guard service
EFI_STATUS BiosGuardUpdate(const VOID* Image, UINTN ImageSize, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress);

// Processor and chipset registers the update reads.
inline constexpr UINT32 kMsrPlatformInfo = 0xCE;           // bit 35: BIOS Guard offered
inline constexpr UINT64 kBiosGuardOffered = 1ull << 35;
inline constexpr UINT32 kMsrFirmwareProtectControl = 0x110;  // bit 1: BIOS Guard enabled
inline constexpr UINT64 kBiosGuardEnabled = 1ull << 1;
inline constexpr UINTN kLpcBiosControlAddress = 0xC00F80DC;  // PCI 0:31.0 offset 0xDC
inline constexpr UINTN kSpiBiosControlAddress = 0xC00FD0DC;  // PCI 0:31.5 offset 0xDC
inline constexpr UINT8 kBiosControlBit4 = 0x10;

inline constexpr UINT8 kFlashRegionType1 = 1;
inline constexpr UINT8 kFlashRegionType9 = 9;
