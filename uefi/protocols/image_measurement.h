// The platform's image measurement service: builds the TCG events for what the image security
// driver hands it and extends the PCRs. Its members take no This argument.
//
// MeasurePeImage (Mode, ImageBuffer, ImageSize, ImageAddress, ImageType, Reserved, DevicePath):
//   measures one PE/COFF image. ImageAddress is the image's preferred base address (ImageBase),
//   ImageType its PE subsystem (10 application, 11 boot service driver, 12 runtime driver),
//   DevicePath the image's path or NULL. Mode and Reserved are the service's (0 from this system).
// MeasureGptOfDisk (DiskDevicePath): measures the GUID partition table of the disk with this
//   path. EFI_SUCCESS means the table has been handled: measured now, or measured before.
#pragma once

#include "uefi/device_path.h"

inline constexpr EFI_GUID IMAGE_MEASUREMENT_SERVICE_PROTOCOL_GUID = {
    0x8C4C9A41, 0xBF56, 0x4627, {0x9E, 0x0A, 0xC8, 0x38, 0x6D, 0x66, 0x11, 0x5C}};

typedef EFI_STATUS(EFIAPI* IMAGE_MEASUREMENT_MEASURE_PE_IMAGE)(UINT8 Mode, const VOID* ImageBuffer, UINTN ImageSize,
                                                                EFI_PHYSICAL_ADDRESS ImageAddress, UINT16 ImageType,
                                                                UINT64 Reserved,
                                                                const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
typedef EFI_STATUS(EFIAPI* IMAGE_MEASUREMENT_MEASURE_GPT_OF_DISK)(const EFI_DEVICE_PATH_PROTOCOL* DiskDevicePath);

struct IMAGE_MEASUREMENT_SERVICE_PROTOCOL {
  static constexpr EFI_GUID Guid = IMAGE_MEASUREMENT_SERVICE_PROTOCOL_GUID;
  IMAGE_MEASUREMENT_MEASURE_PE_IMAGE MeasurePeImage;
  VOID* Reserved;  // the second member; not used by this system
  IMAGE_MEASUREMENT_MEASURE_GPT_OF_DISK MeasureGptOfDisk;
};
static_assert(sizeof(IMAGE_MEASUREMENT_SERVICE_PROTOCOL) == 3 * sizeof(VOID*));
static_assert(offsetof(IMAGE_MEASUREMENT_SERVICE_PROTOCOL, MeasureGptOfDisk) == 2 * sizeof(VOID*));
