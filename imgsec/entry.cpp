// Image entry point of the image security driver: the utility layer gets the image handle and
// the tables, every module of the driver starts from clean state, and the module entry
// installs the Security, Security2 and deferred image load protocols.
#include "common/image_context.h"
#include "common/image_export.h"
#include "imgsec/deferred_images.h"
#include "imgsec/image_checks.h"
#include "imgsec/image_origin.h"
#include "imgsec/measure/image_measure.h"
#include "imgsec/security.h"
#include "imgsec/verify/image_verify.h"

extern "C" IMAGE_EXPORT EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  UtilityLayerInit(imageHandle, systemTable);
  ResetImageOrigin();
  ResetImageCheckTable();
  ResetDeferredImages();
  ResetImageSecurity();
  ResetImageVerification();
  ResetImageMeasurement();
  if (systemTable == nullptr || systemTable->BootServices == nullptr) return EFI_SUCCESS;
  return ImageSecurityEntry();
}
