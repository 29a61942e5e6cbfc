// Step WatchGopPlatformProtocol: when the platform's graphics component publishes its graphics
// platform protocol, the graphics platform value in "Setup" is held within the component's
// limit and handed to the component.
//
// The notification reads and writes variables, which the variable services allow up to
// TPL_CALLBACK only; it runs at that level.
#include "bootmgr/steps/steps.h"
#include "bootmgr/video/video.h"
#include "common/byte_reader.h"
#include "common/image_context.h"
#include "common/pool.h"

namespace {

void EFIAPI GopPlatformInstalled(EFI_EVENT event, void*) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  GraphicsPlatformProtocol* platform = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&kGraphicsPlatformProtocolGuid, nullptr, reinterpret_cast<void**>(&platform))) ||
      platform == nullptr)
    return;
  if (platform->Revision == 0) {
    bs->CloseEvent(event);
    return;
  }

  UINT16 data = kGopPlatformDataValue;
  if (EFI_ERROR(rt->SetVariable(kGopPlatformDataName, &kVideoSetupVariableGuid, kGopPlatformDataAttributes,
                                sizeof(data), &data)))
    return;

  UINT32 limit = 0;
  if (EFI_ERROR(platform->GetLimit(platform, &limit))) {
    bs->CloseEvent(event);
    return;
  }

  PoolPtr<UINT8> setup(AllocZeroedBootPool(kVideoSetupVariableSize));
  if (!setup) return;
  UINT32 attributes = 0;
  UINTN size = kVideoSetupVariableSize;
  if (EFI_ERROR(rt->GetVariable(u"Setup", &kVideoSetupVariableGuid, &attributes, &size, setup.Get()))) return;
  // A "Setup" too short to hold the value has no value to keep in line; it is treated as
  // unreadable rather than read past its end.
  UINT32 value = 0;
  if (!ByteReader(setup.Get(), size).Read(kSetupGraphicsPlatformOffset, value)) return;

  if (value > limit) {
    value = limit;
    CopyBytes(setup.Get() + kSetupGraphicsPlatformOffset, &value, sizeof(value));
    rt->SetVariable(u"Setup", &kVideoSetupVariableGuid, attributes, size, setup.Get());
  }

  UINT32 current = 0;
  if (!EFI_ERROR(platform->GetValue(platform, &current)) && current != value) platform->SetValue(platform, value);
  bs->CloseEvent(event);
}

}  // namespace

EFI_STATUS WatchGopPlatformProtocol() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GopPlatformInstalled, nullptr, &event)))
    return EFI_SUCCESS;
  void* registration = nullptr;
  if (EFI_ERROR(bs->RegisterProtocolNotify(&kGraphicsPlatformProtocolGuid, event, &registration)))
    bs->CloseEvent(event);
  return EFI_SUCCESS;
}
