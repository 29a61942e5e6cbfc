/*
 * Turns a GUID into a one-shot notification, through a briefly installed protocol or a temporary
 * event, so that a successful call leaves no handle or event behind.
 */
#include "bootmgr/steps/signals.h"

#include "common/events.h"
#include "common/image_context.h"

EFI_STATUS SignalProtocol(const EFI_GUID& protocol) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->InstallProtocolInterface(&handle, &protocol, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(status)) return status;
  return bs->UninstallProtocolInterface(handle, &protocol, nullptr);
}

EFI_STATUS SignalEventGroup(const EFI_GUID& group) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_EVENT event = nullptr;
  EFI_STATUS status = bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, &group, &event);
  if (EFI_ERROR(status)) return status;
  // Signaling one member signals the whole group, so this private event reaches the others.
  status = bs->SignalEvent(event);
  bs->CloseEvent(event);
  return status;
}
