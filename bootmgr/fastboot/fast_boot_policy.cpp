// Lookup of the fast-boot policy protocols.
#include "bootmgr/fastboot/fast_boot_policy.h"

#include "common/image_context.h"

namespace {

// Asks the firmware's protocol database for a GUID on each call, with nothing cached, and turns
// absent boot services and a failed lookup into the same null result.
VOID* Locate(const EFI_GUID& guid) {
  if (gImage.BootServices == nullptr) return nullptr;
  VOID* interface = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return interface;
}

}  // namespace

FastBootPolicy* LocateFastBootPolicy() { return static_cast<FastBootPolicy*>(Locate(kFastBootPolicyGuid)); }

FastBootServices* LocateFastBootServices() {
  return static_cast<FastBootServices*>(Locate(kFastBootServicesGuid));
}
