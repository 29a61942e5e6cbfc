// Image entry point of the image security driver.
//
// For now the entry does nothing but return EFI_SUCCESS: the Security and Security2 architectural
// protocols are installed by the entry once image checking is built. Nothing here pretends
// otherwise.
#include "common/image_export.h"
#include "uefi/base.h"

struct EFI_SYSTEM_TABLE;

extern "C" IMAGE_EXPORT EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  (void)imageHandle;
  (void)systemTable;
  return EFI_SUCCESS;
}
