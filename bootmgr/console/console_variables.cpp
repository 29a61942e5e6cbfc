// Console variables and the console-ready markers.
#include "bootmgr/console/console_variables.h"

#include "bootmgr/connect/connect.h"
#include "bootmgr/steps/steps.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/path_view.h"
#include "common/pool.h"
#include "common/variables.h"

namespace {

inline constexpr UINT32 kConsoleVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kDeviceListAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Reads the global variable `name` into a new pool buffer.
EFI_STATUS ReadGlobal(const CHAR16* name, PoolPtr<UINT8>& data, UINTN* size) {
  void* raw = nullptr;
  EFI_STATUS status = ReadVariableAlloc(name, &EFI_GLOBAL_VARIABLE, &raw, size);
  data.Reset(raw);
  return status;
}

EFI_STATUS WriteGlobal(const CHAR16* name, UINT32 attributes, UINTN size, void* data) {
  return gImage.RuntimeServices->SetVariable(const_cast<CHAR16*>(name), &EFI_GLOBAL_VARIABLE, attributes, size,
                                             data);
}

}  // namespace

void ConnectConsoleVariable(const CHAR16* name) {
  if (gImage.RuntimeServices == nullptr) return;
  void* raw = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadVariableInto(name, &EFI_GLOBAL_VARIABLE, nullptr, &size, &raw);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(raw);
  if (EFI_ERROR(status) || !path) return;
  // The variable's bytes must hold one well-formed device path; its instances are walked inside
  // them.
  if (!PathView(path.Get(), size).IsWellFormed()) return;
  ConnectDevicePathInstances(path.Get(), size);
}

void InstallConsoleMarker(const CHAR16* name, const EFI_GUID& marker) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return;
  if (name != nullptr) {
    if (gImage.RuntimeServices == nullptr) return;
    UINTN size = 0;
    EFI_STATUS probe = gImage.RuntimeServices->GetVariable(const_cast<CHAR16*>(name), &EFI_GLOBAL_VARIABLE,
                                                           nullptr, &size, nullptr);
    if (probe == EFI_NOT_FOUND) return;
  }
  void* existing = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&marker, nullptr, &existing))) return;
  EFI_HANDLE handle = gImage.ImageHandle;
  bs->InstallProtocolInterface(&handle, &marker, EFI_NATIVE_INTERFACE, nullptr);
}

EFI_STATUS ConnectConOut() {
  ConnectConsoleVariable(u"ConOut");
  return EFI_SUCCESS;
}

EFI_STATUS SignalConOutStarted() {
  InstallConsoleMarker(u"ConOutDev", ConsoleOutReadyMarker);
  return EFI_SUCCESS;
}

EFI_STATUS ConnectConIn() {
  ConnectConsoleVariable(u"ConIn");
  return EFI_SUCCESS;
}

EFI_STATUS SignalConInStarted() {
  InstallConsoleMarker(u"ConInDev", ConsoleInReadyMarker);
  return EFI_SUCCESS;
}

// Runs once every console driver has had its chance to start: both markers exist from here on,
// and the consoles found in this boot become the ones the next boot connects first.
EFI_STATUS UpdateErrOut() {
  InstallConsoleMarker(nullptr, ConsoleOutReadyMarker);
  InstallConsoleMarker(nullptr, ConsoleInReadyMarker);
  if (gImage.RuntimeServices == nullptr) return EFI_NOT_READY;

  PoolPtr<UINT8> conOutDev;
  UINTN conOutDevSize = 0;
  if (!EFI_ERROR(ReadGlobal(u"ConOutDev", conOutDev, &conOutDevSize)))
    WriteGlobal(u"ConOut", kConsoleVariableAttributes, conOutDevSize, conOutDev.Get());
  else
    conOutDev.Reset();

  {
    PoolPtr<UINT8> conInDev;
    UINTN conInDevSize = 0;
    if (!EFI_ERROR(ReadGlobal(u"ConInDev", conInDev, &conInDevSize)))
      WriteGlobal(u"ConIn", kConsoleVariableAttributes, conInDevSize, conInDev.Get());
  }

  PoolPtr<UINT8> errOutDev;
  UINTN errOutDevSize = 0;
  EFI_STATUS status = ReadGlobal(u"ErrOutDev", errOutDev, &errOutDevSize);
  if (status == EFI_NOT_FOUND) {
    // No driver listed an error-output device: error output follows console output.
    if (conOutDev) {
      WriteGlobal(u"ErrOutDev", kDeviceListAttributes, conOutDevSize, conOutDev.Get());
      WriteGlobal(u"ErrOut", kConsoleVariableAttributes, conOutDevSize, conOutDev.Get());
    }
  } else if (!EFI_ERROR(status)) {
    WriteGlobal(u"ErrOut", kConsoleVariableAttributes, errOutDevSize, errOutDev.Get());
  }
  return EFI_SUCCESS;
}
