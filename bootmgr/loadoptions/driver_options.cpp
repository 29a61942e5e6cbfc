// Steps ProcessDriverOrder and ProcessSysPrepOrder: the drivers of "DriverOrder" and the
// system-preparation applications of "SysPrepOrder". Both run only with Secure Boot enabled,
// and never during a flash update or in recovery mode.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/entry/driver_state.h"
#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/loadoptions/option_variables.h"
#include "bootmgr/steps/steps.h"
#include "common/byte_reader.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/loaded_image.h"

namespace {

bool OptionsMayRun() {
  if (gBds.OptionLoadMode == kOptionLoadModeNone) return false;
  if (gBds.OptionLoadMode == kOptionLoadModeNormal && !IsSecureBootEnabled()) return false;
  return true;
}

bool IsDriverCode(UINT32 type) { return type == EfiBootServicesCode || type == EfiRuntimeServicesCode; }
bool IsApplicationCode(UINT32 type) { return type == EfiLoaderCode; }

// Loads the option's image and starts it when its code type passes `startable`; the image's
// load options hold the optional data while it runs (and, with `takeBackOptions`, are cleared
// again afterwards). *started receives whether StartImage succeeded.
void RunOption(const LoadOptionView& option, bool (*startable)(UINT32), bool takeBackOptions, bool* started) {
  *started = false;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = bs->LoadImage(FALSE, gImage.ImageHandle, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(option.FilePath),
                                    nullptr, 0, &image);
  // A short-form path names its partition by its hard-drive node only: load the image again from
  // the partition where it is now, as a boot option would be.
  if (EFI_ERROR(status) && status != EFI_SECURITY_VIOLATION) {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> expanded(ExpandShortFormPath(option.FilePath));
    if (expanded) {
      image = nullptr;
      status = bs->LoadImage(FALSE, gImage.ImageHandle, expanded.Get(), nullptr, 0, &image);
    }
  }
  if (EFI_ERROR(status)) {
    // A refused image is still loaded and cannot be started: give it back.
    if (status == EFI_SECURITY_VIOLATION && image != nullptr) bs->UnloadImage(image);
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&loaded))) ||
      loaded == nullptr)
    return;
  // An image of the wrong kind stays loaded and is not started.
  if (!startable(loaded->ImageCodeType)) return;

  const bool withOptions = option.OptionalDataSize != 0;
  if (withOptions) {
    loaded->LoadOptionsSize = option.OptionalDataSize;
    loaded->LoadOptions = const_cast<UINT8*>(option.OptionalData);
  }
  status = bs->StartImage(image, nullptr, nullptr);
  *started = !EFI_ERROR(status);
  // A driver that stays resident gives the options back; an image the core unloaded when its
  // entry returned (an application, a failing driver) is gone, and its record with it.
  if (withOptions && takeBackOptions) {
    loaded = nullptr;
    if (!EFI_ERROR(bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&loaded))) &&
        loaded != nullptr) {
      loaded->LoadOptionsSize = 0;
      loaded->LoadOptions = nullptr;
    }
  }
}

// Runs every active option that `orderName` lists. True when a started option asked for the
// controllers to be reconnected.
bool RunOrder(const CHAR16* orderName, OptionKind kind, bool (*startable)(UINT32), bool takeBackOptions) {
  VariableBuffer order = {};
  VariableBuffer option = {};
  UINTN orderSize = 0;
  bool reconnect = false;
  if (!EFI_ERROR(ReadGlobalVariable(orderName, order, &orderSize)) && orderSize >= sizeof(UINT16)) {
    const ByteReader entries(order.Data, orderSize);
    for (UINTN i = 0; i < orderSize / sizeof(UINT16); ++i) {
      UINT16 number;
      if (!entries.Read(i * sizeof(UINT16), number)) break;
      UINTN size = 0;
      if (EFI_ERROR(ReadOptionVariable(kind, number, option, &size))) continue;
      LoadOptionView view;
      if (!ViewLoadOption(option.Data, size, &view)) continue;
      if ((view.Attributes & LOAD_OPTION_ACTIVE) == 0) continue;
      bool started = false;
      RunOption(view, startable, takeBackOptions, &started);
      if (started && (view.Attributes & LOAD_OPTION_FORCE_RECONNECT) != 0) reconnect = true;
    }
  }
  FreePool(option.Data);
  FreePool(order.Data);
  return reconnect;
}

}  // namespace

EFI_STATUS ProcessDriverOrder() {
  if (!OptionsMayRun()) return EFI_SUCCESS;
  if (!RunOrder(u"DriverOrder", OptionKind::Driver, IsDriverCode, true)) return EFI_SUCCESS;
  // A driver asked for its controllers: every handle present at the start of the boot is
  // disconnected, and everything is connected again.
  for (UINTN i = 0; i < gBds.HandlesAtEntryCount; ++i)
    gImage.BootServices->DisconnectController(gBds.HandlesAtEntry[i], nullptr, nullptr);
  ConnectAllHandles();
  return EFI_SUCCESS;
}

EFI_STATUS ProcessSysPrepOrder() {
  if (!OptionsMayRun()) return EFI_SUCCESS;
  RunOrder(u"SysPrepOrder", OptionKind::SysPrep, IsApplicationCode, false);
  return EFI_SUCCESS;
}
