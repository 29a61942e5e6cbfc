// Image entry point of the boot manager driver.
//
// For now the entry does nothing but return EFI_SUCCESS: the driver-wide state, the firmware
// vendor name and the BDS architectural protocol are installed by the entry once the boot control
// flow is built. Nothing here pretends otherwise.
#include "common/image_export.h"
#include "uefi/base.h"

struct EFI_SYSTEM_TABLE;

extern "C" IMAGE_EXPORT EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  (void)imageHandle;
  (void)systemTable;
  return EFI_SUCCESS;
}
