// The stored side of discovery: emptying the lists (with the name strings registered for the
// options created later), loading "BootOrder" and the Boot#### variables it names, and taking
// the MissingDeviceMarker off options that were hidden at the previous boot.
#include "bootmgr/bootoptions/boot_option.h"
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/discovery/discovery.h"
#include "bootmgr/loadoptions/option_variables.h"
#include "bootmgr/naming/naming.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/format.h"
#include "common/image_context.h"
#include "common/path_view.h"
#include "common/pool.h"
#include "common/variables.h"

namespace {


}  // namespace

void WriteMissingDeviceMarker(UINT8 (&bytes)[kMissingDeviceMarkerSize]) {
  bytes[0] = HARDWARE_DEVICE_PATH;
  bytes[1] = HW_VENDOR_DP;
  bytes[2] = sizeof(VENDOR_DEVICE_PATH);
  bytes[3] = 0;
  CopyBytes(bytes + 4, &MISSING_DEVICE_MARKER_GUID, sizeof(EFI_GUID));
  bytes[20] = END_DEVICE_PATH_TYPE;
  bytes[21] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  bytes[22] = 4;
  bytes[23] = 0;
}

EFI_STATUS InitBootOptionLists() {
  // Without the strings the names fall back to the built-in words.
  RegisterBootNameStringPackage();
  DropAllBootOptions();
  DropAllDiscoveredDevices();
  BootOptionList = {};
  DiscoveredDeviceList = {};
  return EFI_SUCCESS;
}

EFI_STATUS LoadBootOrder() {
  void* order = nullptr;
  UINTN orderSize = 0;
  EFI_STATUS status = ReadVariableAlloc(u"BootOrder", &EFI_GLOBAL_VARIABLE, &order, &orderSize);
  if (EFI_ERROR(status)) return status;

  UINT32 priority = kSortPriorityStep;
  const auto* entries = static_cast<const UINT8*>(order);
  for (UINTN i = 0; i + 1 < orderSize; i += sizeof(UINT16)) {
    const UINT16 number = static_cast<UINT16>(entries[i] | (entries[i + 1] << 8));
    CHAR16 name[kBootOptionNameChars] = {};
    void* data = nullptr;
    UINTN size = 0;
    if (EFI_ERROR(ReadBootOptionAlloc(number, name, &data, &size))) continue;
    if (!IsLoadOptionWellFormed(data, size)) {
      gImage.RuntimeServices->SetVariable(name, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
    } else {
      DecodeLoadOption(number, data, size, &priority);
    }
    FreePool(data);
  }
  FreePool(order);
  return EFI_SUCCESS;
}

bool RemoveMissingDeviceMarker(BootOption* option) {
  if (!StartsWithMissingDeviceMarker(option->FilePathList, option->FilePathListLength)) return false;
  const UINTN markerSize =
      PathView(option->FilePathList, static_cast<UINTN>(option->FilePathListLength)).FirstPathSize();
  // A marker with nothing behind it (or one that does not hold together) stays.
  if (markerSize == 0 || markerSize >= option->FilePathListLength) return false;
  const UINTN rest = static_cast<UINTN>(option->FilePathListLength) - markerSize;
  CopyBytes(option->FilePathList, option->FilePathList + markerSize, rest);
  option->FilePathListLength = rest;
  return true;
}

EFI_STATUS StripMissingDeviceMarker() {
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next)
    if (RemoveMissingDeviceMarker(option) && !IsLegacyOption(option)) option->Attributes &= ~LOAD_OPTION_HIDDEN;
  return EFI_SUCCESS;
}
