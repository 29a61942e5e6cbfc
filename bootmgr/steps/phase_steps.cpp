// Phase steps: the PCI root bridges, the images deferred until End of DXE, the DXE dispatcher,
// tagged reserved memory, and the boot-state marker.
#include "bootmgr/bootflow/boot_state.h"
#include "bootmgr/entry/driver_state.h"
#include "bootmgr/steps/steps.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/pi_protocols.h"
#include "uefi/protocols/pci.h"

namespace {

inline constexpr EFI_GUID kBootStateNotifyProtocolGuid = {
    0x93598EAC, 0xC62B, 0x4DBB, {0x96, 0x76, 0xE0, 0x5E, 0x8C, 0xC3, 0x84, 0x44}};

struct BootStateNotifyProtocol;
typedef EFI_STATUS(EFIAPI* BOOT_STATE_NOTIFY)();
// Only the position of Notify matters here. It takes no arguments, not even the interface pointer.
struct BootStateNotifyProtocol {
  void* First;
  BOOT_STATE_NOTIFY Notify;
};

// Reserved memory tagged for reclaim carries 0x03 in capability bits 56 to 58.
inline constexpr UINT64 kReclaimTagMask = 0x0700000000000000ull;
// A tag matches when bits 56 and 57 are set and bit 58 is clear; 0x07 in that byte does not match.
inline constexpr UINT64 kReclaimTag = 0x0300000000000000ull;
// Clears bits 56 to 58 and bit 63 of the capabilities.
inline constexpr UINT64 kReclaimCapabilityMask = 0x78FFFFFFFFFFFFFFull;

// Connects without recursion (FALSE), so drivers start on the root bridges themselves and the
// child devices they produce are left for later steps. A bridge that fails to connect does not
// stop the others; only a failed handle lookup is returned.
EFI_STATUS ConnectEveryRootBridge() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &count, &raw);
  if (EFI_ERROR(status)) return status;
  PoolPtr<EFI_HANDLE> handles(raw);
  for (UINTN i = 0; i < count; ++i) bs->ConnectController(handles[i], nullptr, nullptr, FALSE);
  return EFI_SUCCESS;
}

}  // namespace

// Both steps make the same pass; a later one lets drivers that arrived since the earlier one bind
// to the bridges.
EFI_STATUS ConnectRootBridgesEarly() { return ConnectEveryRootBridge(); }
EFI_STATUS ConnectRootBridges() { return ConnectEveryRootBridge(); }

EFI_STATUS LoadDeferredImages() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, nullptr, &count, &raw);
  if (EFI_ERROR(status)) return status;
  PoolPtr<EFI_HANDLE> handles(raw);
  for (UINTN h = 0; h < count; ++h) {
    EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* deferred = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[h], &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID,
                                     reinterpret_cast<void**>(&deferred))) ||
        deferred == nullptr)
      continue;
    // The index has no known upper bound: GetImageInfo fails once it passes the last deferred
    // image, and that error is what ends the loop.
    for (UINTN index = 0;; ++index) {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      void* image = nullptr;
      UINTN imageSize = 0;
      BOOLEAN bootOption = FALSE;
      if (EFI_ERROR(deferred->GetImageInfo(deferred, index, &path, &image, &imageSize, &bootOption))) break;
      // No source buffer: the image is read from its device again, and checked again.
      EFI_HANDLE imageHandle = nullptr;
      status = bs->LoadImage(bootOption, gImage.ImageHandle, path, nullptr, 0, &imageHandle);
      if (!EFI_ERROR(status)) {
        // The image's entry point runs before the next deferred image is loaded, and its result is
        // not looked at.
        bs->StartImage(imageHandle, nullptr, nullptr);
      } else if (status == EFI_SECURITY_VIOLATION && imageHandle != nullptr) {
        // With EFI_SECURITY_VIOLATION LoadImage can still have created a handle for an image that
        // may not be started, so the handle is unloaded to release its memory.
        bs->UnloadImage(imageHandle);
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunDxeDispatcher() {
  if (gBds.DxeServices == nullptr) return EFI_NOT_FOUND;
  return gBds.DxeServices->Dispatch();
}

EFI_STATUS ReclaimTaggedReservedMemory() {
  EFI_DXE_SERVICES* dxe = gBds.DxeServices;
  if (dxe == nullptr) return EFI_NOT_FOUND;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* raw = nullptr;
  EFI_STATUS status = dxe->GetMemorySpaceMap(&count, &raw);
  if (EFI_ERROR(status)) return status;
  PoolPtr<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map(raw);
  for (UINTN i = 0; i < count; ++i) {
    // The map is a copy made by GetMemorySpaceMap, so changing the real map below does not disturb
    // this walk.
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = map[i];
    if (d.GcdMemoryType != EfiGcdMemoryTypeReserved || (d.Capabilities & kReclaimTagMask) != kReclaimTag) continue;
    // The range has to leave the map first, since AddMemorySpace accepts only address space that
    // is not in use. If removal fails, the range stays reserved. For example, capabilities
    // 0x830000000000000F pass the tag test and come back as 0x0F, without the tag and the runtime
    // bit 63.
    if (!EFI_ERROR(dxe->RemoveMemorySpace(d.BaseAddress, d.Length)))
      dxe->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, d.BaseAddress, d.Length, d.Capabilities & kReclaimCapabilityMask);
  }
  return EFI_SUCCESS;
}

EFI_STATUS MarkBootStateAndNotify() {
  // Created only when absent, so an existing boot state is kept. The notification below is
  // optional, and its absence still counts as success.
  if (!BootStateExists()) CreateBootState();
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  BootStateNotifyProtocol* notify = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&kBootStateNotifyProtocolGuid, nullptr, reinterpret_cast<void**>(&notify))) ||
      notify == nullptr)
    return EFI_SUCCESS;
  // At TPL_CALLBACK, other callbacks of that level or lower wait until RestoreTPL, so none of them
  // interrupts the notification.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  notify->Notify();
  bs->RestoreTPL(old);
  return EFI_SUCCESS;
}
