/*
 * Records the firmware tables in gImage, which the other helpers read for boot services, then
 * empties their caches.
 */
#include "common/image_context.h"

#include "common/layer_state.h"

constinit ImageContext gImage = {};

void UtilityLayerInit(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  gImage.ImageHandle = imageHandle;
  gImage.SystemTable = systemTable;
  // A null system table leaves both service pointers null, which the helpers check for.
  gImage.BootServices = systemTable != nullptr ? systemTable->BootServices : nullptr;
  gImage.RuntimeServices = systemTable != nullptr ? systemTable->RuntimeServices : nullptr;
  ResetConfigTableCaches();
  ResetPcdCache();
  ResetStatusCodeCache();
  ResetHiiStringCache();
  ResetTraceWriter();
}
