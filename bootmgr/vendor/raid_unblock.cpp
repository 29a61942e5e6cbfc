// Freeing the RAID controllers: another driver keeps each RAID controller's device path open
// by driver, so that no RAID driver binds to it, until "RaidDriverBlockingStatus" asks for the
// controllers. Then every by-driver open of the device path is closed and the controller is
// connected again, recursively, so the RAID driver and what it produces come up.
#include "bootmgr/connect/connect.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/vendor/vendor_hooks.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/device_path.h"

namespace {

void ReleaseAndReconnect(EFI_HANDLE controller) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* raw = nullptr;
  UINTN entries = 0;
  if (!EFI_ERROR(bs->OpenProtocolInformation(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &raw, &entries))) {
    PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> info(raw);
    for (UINTN i = 0; i < entries; ++i) {
      if (info[i].Attributes != EFI_OPEN_PROTOCOL_BY_DRIVER) continue;
      bs->CloseProtocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, info[i].AgentHandle, info[i].ControllerHandle);
    }
  }
  bs->ConnectController(controller, nullptr, nullptr, TRUE);
}

}  // namespace

EFI_STATUS UnblockRaidDriver() {
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  EFI_STATUS status = CollectPciHandlesByClass(kRaidBaseClass, kRaidSubClass, &count, &raw);
  if (EFI_ERROR(status)) return status;
  PoolPtr<EFI_HANDLE> controllers(raw);

  UINT8 blocking = 0;
  UINTN size = sizeof(blocking);
  status = gImage.RuntimeServices->GetVariable(kRaidDriverBlockingStatusName, &kRaidDriverBlockingStatusGuid,
                                               nullptr, &size, &blocking);
  if (EFI_ERROR(status)) return status;
  if (blocking == 0) return EFI_SUCCESS;

  if (count > kMaxRaidControllers) count = kMaxRaidControllers;
  for (UINTN i = 0; i < count; ++i) ReleaseAndReconnect(controllers[i]);
  return EFI_SUCCESS;
}
