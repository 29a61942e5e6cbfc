// Measured boot: the image check that hands every image that passed the other checks, and the
// partition table of the disk it comes from, to the platform's image measurement service.
//
// An image from trusted firmware is measured only when it is an application, and without its
// device path. Any other image first offers the GUID partition table of its disk: the image's
// path is cut before each hard-drive node in turn (outermost first), and the first cut path
// that names a block device whose table the service accepts ends the search. This runs only when
// the platform has a TCG protocol or configuration value 490 asks for it. Then the image is
// measured with its device path.
//
//   RegisterImageCheck(ImageMeasurement, IMAGE_CHECK_MEASURE | IMAGE_CHECK_NEEDS_FILE);
#pragma once

#include "uefi/device_path.h"
#include "uefi/protocols/image_measurement.h"

// Platform configuration value (token-number PCD) that asks for partition table measurement
// even without a TCG protocol.
inline constexpr UINTN kPcdMeasureGptWithoutTcg = 490;

struct ImageMeasurementState {
  IMAGE_MEASUREMENT_SERVICE_PROTOCOL* Service;  // located on first use, then kept
};

extern constinit ImageMeasurementState gImageMeasurement;

// Forgets the cached service (called by the image entry).
void ResetImageMeasurement();

// What the measurement needs from an image's headers.
struct MeasuredImageInfo {
  EFI_PHYSICAL_ADDRESS ImageBase;
  UINT16 Subsystem;
};

// Reads the image's preferred base address and subsystem after the PE/COFF header reader has
// accepted the file (PE32, PE32+ or TE). Returns the reader's status: EFI_LOAD_ERROR for a file
// that is not a well-formed image, EFI_UNSUPPORTED for an unknown machine.
EFI_STATUS ReadMeasuredImageInfo(const void* buffer, UINTN size, MeasuredImageInfo* info);

// Offers the partition table of every disk on `path` (cut before each hard-drive node, in path
// order) to the service until one is accepted. Works on a copy; the path is not changed.
void MeasureGptOfImageDisk(IMAGE_MEASUREMENT_SERVICE_PROTOCOL* service, const EFI_DEVICE_PATH_PROTOCOL* path);

// The image check (IMAGE_CHECK_MEASURE | IMAGE_CHECK_NEEDS_FILE).
//   EFI_SUCCESS     measured, or nothing to measure (no service, no buffer)
//   EFI_LOAD_ERROR / EFI_UNSUPPORTED  the header reader rejected the file: the image is not loaded
EFI_STATUS ImageMeasurement(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file, void* fileBuffer,
                            UINTN fileSize, BOOLEAN bootPolicy);
