/*
 * Looks up the two PCD protocols through the boot services in gImage and keeps each pointer found
 * until ResetPcdCache clears them.
 */
#include "common/pcd.h"

#include "common/image_context.h"
#include "common/layer_state.h"

namespace {
constinit PcdProtocols gPcd = {};

template <class T> T* Locate() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return nullptr;
  void* p = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&ProtocolGuid<T>, nullptr, &p))) return nullptr;
  return static_cast<T*>(p);
}
}  // namespace

void ResetPcdCache() { gPcd = {}; }

const PcdProtocols& PcdAccess() {
  // The pointers are tested separately, so one missing protocol neither hides nor repeats the
  // lookup of the other.
  if (gPcd.Pi == nullptr) gPcd.Pi = Locate<EFI_PCD_PROTOCOL>();
  if (gPcd.Platform == nullptr) gPcd.Platform = Locate<PCD_PROTOCOL>();
  return gPcd;
}
