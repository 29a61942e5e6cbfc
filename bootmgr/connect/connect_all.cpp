// Step ConnectAllHandles: every handle present when the boot control flow started is connected
// recursively; then a floppy controller on the last ISA bridge that has no drive behind it is
// removed again, so that no empty floppy device is offered for boot.
#include "bootmgr/connect/connect.h"
#include "bootmgr/entry/driver_state.h"
#include "bootmgr/steps/steps.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/block_io.h"

namespace {

inline constexpr UINT32 kPnp0700 = EISA_PNP_ID(0x0700);  // floppy controller, PC standard
// The two identifiers a floppy controller node on an ISA bridge may carry, in the order tried.
inline constexpr UINT32 kFloppyControllerIds[] = {PNP0604, kPnp0700};

void DetachEmptyFloppyController() {
  if (LastIsaBridge.Handle == nullptr || LastIsaBridge.Path == nullptr) return;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  for (UINT32 hid : kFloppyControllerIds) {
    ACPI_HID_DEVICE_PATH node = {};
    node.Header.Type = ACPI_DEVICE_PATH;
    node.Header.SubType = ACPI_DP;
    SetNodeLength(&node.Header, sizeof(node));
    node.HID = hid;
    node.UID = 0;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(PathAddNode(LastIsaBridge.Path, &node.Header));
    if (!path) continue;
    EFI_DEVICE_PATH_PROTOCOL* remaining = path.Get();
    EFI_HANDLE controller = nullptr;
    if (EFI_ERROR(bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &controller)) ||
        remaining == nullptr || !IsEndEntireNode(remaining))
      continue;
    void* blockIo = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &blockIo)))
      bs->DisconnectController(LastIsaBridge.Handle, nullptr, controller);
    return;
  }
}

}  // namespace

EFI_STATUS ConnectEveryPresentHandle() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return EFI_NOT_READY;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  const EFI_STATUS status = bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &raw);
  if (EFI_ERROR(status)) return status;
  PoolPtr<EFI_HANDLE> handles(raw);
  for (UINTN i = 0; i < count; ++i) bs->ConnectController(handles[i], nullptr, nullptr, TRUE);
  DetachEmptyFloppyController();
  return EFI_SUCCESS;
}

EFI_STATUS ConnectAllHandles() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return EFI_NOT_READY;
  for (UINTN i = 0; i < gBds.HandlesAtEntryCount; ++i)
    bs->ConnectController(gBds.HandlesAtEntry[i], nullptr, nullptr, TRUE);
  DetachEmptyFloppyController();
  return EFI_SUCCESS;
}
