// Steps ConnectVideoOutputPath and BindVideoOutputDriver, and the Start hook that makes each
// native display driver produce the stored output ("ZelGopOutputDp") first.
#include "bootmgr/connect/connect.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/video/video.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/graphics.h"

namespace {

// The first PCI function whose device path leads the stored path and whose driver is a native
// display driver; NULL when there is none.
EFI_HANDLE DisplayControllerOn(const EFI_DEVICE_PATH_PROTOCOL* stored) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &raw))) return nullptr;
  PoolPtr<EFI_HANDLE> handles(raw);
  for (UINTN i = 0; i < count; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL* own = PathOfHandle(handles[i]);
    if (own == nullptr || !PathBeginsWith(stored, own)) continue;
    EFI_PCI_IO_PROTOCOL* pciIo = PciIoOf(handles[i]);
    if (pciIo == nullptr) continue;
    EFI_HANDLE agent = nullptr;
    if (EFI_ERROR(FindControllerDriver(handles[i], &agent)) || EFI_ERROR(IsNativeDisplayDriver(agent, pciIo))) continue;
    return handles[i];
  }
  return nullptr;
}

void DeleteStoredVideoOutput() {
  gImage.RuntimeServices->SetVariable(kVideoOutputVariableName, &kVideoOutputVariableGuid, 0, 0, nullptr);
}

// The hook record of `binding`: the record of that very interface, else one whose binding starts
// with the same Supported function (a copy of the same driver's interface).
StartHookRecord* RecordOf(EFI_DRIVER_BINDING_PROTOCOL* binding) {
  for (StartHookRecord* r = gVideo.Hooks; r != nullptr; r = r->Next)
    if (r->Binding == binding) return r;
  for (StartHookRecord* r = gVideo.Hooks; r != nullptr; r = r->Next)
    if (r->Binding->Supported == binding->Supported) return r;
  return nullptr;
}

void HookDriver(EFI_HANDLE agent) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
  if (EFI_ERROR(bs->OpenProtocol(agent, &EFI_DRIVER_BINDING_PROTOCOL_GUID, reinterpret_cast<void**>(&binding),
                                 gImage.ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      binding == nullptr)
    return;
  // A driver that drives several display controllers is met once per controller; its binding is
  // hooked the first time only, so that no record ever saves the hook itself.
  if (binding->Start == HookedStart) return;
  auto* record = static_cast<StartHookRecord*>(AllocZeroedBootPool(sizeof(StartHookRecord)));
  if (record == nullptr) return;
  record->Binding = binding;
  record->SavedStart = binding->Start;
  binding->Start = HookedStart;
  StartHookRecord** tail = &gVideo.Hooks;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = record;
}

}  // namespace

EFI_STATUS EFIAPI HookedStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                              EFI_DEVICE_PATH_PROTOCOL* remaining) {
  if (This == nullptr) return EFI_NOT_FOUND;
  StartHookRecord* record = RecordOf(This);
  if (record == nullptr || record->SavedStart == nullptr) return EFI_NOT_FOUND;

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> stored(ReadStoredVideoOutput(nullptr));
  if (stored) {
    if (GraphicsOutputHasPath(stored.Get())) return EFI_ALREADY_STARTED;
    auto* output = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(LastPathNode(stored.Get()));
    if (record->SavedStart(This, controller, output) == EFI_SUCCESS) return EFI_SUCCESS;
  }
  return record->SavedStart(This, controller, remaining);
}

EFI_STATUS ConnectVideoOutputPath() {
  StoredOutput found = StoredOutput::Missing;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> stored(ReadStoredVideoOutput(&found));
  if (found == StoredOutput::Missing) return EFI_SUCCESS;
  // Bytes that are not one whole device path can never name a graphics output: they are not
  // walked, only dropped.
  if (found == StoredOutput::Malformed) {
    DeleteStoredVideoOutput();
    return EFI_SUCCESS;
  }

  ConnectDevicePathInstances(stored.Get());
  if (!GraphicsOutputHasPath(stored.Get())) {
    if (EFI_HANDLE controller = DisplayControllerOn(stored.Get())) {
      auto* output = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(LastPathNode(stored.Get()));
      gImage.BootServices->ConnectController(controller, nullptr, output, TRUE);
    }
  }
  if (!GraphicsOutputHasPath(stored.Get())) DeleteStoredVideoOutput();
  return EFI_SUCCESS;
}

EFI_STATUS BindVideoOutputDriver() {
  if (gVideo.OutputDriverBound) return EFI_SUCCESS;
  gVideo.OutputDriverBound = TRUE;

  // Without a usable stored output the hook would only ever pass the caller's request on.
  StoredOutput found = StoredOutput::Missing;
  FreePool(ReadStoredVideoOutput(&found));
  if (found != StoredOutput::Usable) return EFI_SUCCESS;

  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &raw)))
    return EFI_SUCCESS;
  PoolPtr<EFI_HANDLE> handles(raw);
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pciIo = PciIoOf(handles[i]);
    if (pciIo == nullptr) continue;
    EFI_HANDLE agent = nullptr;
    if (EFI_ERROR(FindControllerDriver(handles[i], &agent)) || EFI_ERROR(IsNativeDisplayDriver(agent, pciIo))) continue;
    HookDriver(agent);
  }
  return EFI_SUCCESS;
}
