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

// Whether `number` stands among the first `count` entries of the order.
bool ListedBefore(const UINT8* entries, UINTN count, UINT16 number) {
  for (UINTN i = 0; i < count; ++i)
    if (static_cast<UINT16>(entries[2 * i] | (entries[2 * i + 1] << 8)) == number) return true;
  return false;
}

// Whether a "Boot%04x" copy of the upper-case option read stands beside it with the same bytes:
// what a reset between writing the upper-case name and deleting the lower-case one leaves. It
// goes as a lower-case option does once the upper-case one is stored.
bool LowerCaseCopyStands(UINT16 number, const void* data, UINTN size) {
  CHAR16 name[kBootOptionNameChars];
  const UINTN length = FormatUcs2(name, sizeof(name), u"Boot%04X", number);
  if (!LowerCaseOptionDigits(name, length)) return false;
  PoolPtr<UINT8> copy;
  UINTN copySize = 0;
  if (EFI_ERROR(ReadVariableAlloc(name, &EFI_GLOBAL_VARIABLE, copy.OutVoid(), &copySize))) return false;
  return copySize == size && CompareBytes(copy.Get(), data, size) == 0;
}

}  // namespace

UINTN WriteMissingDeviceMarker(UINT8 (&bytes)[kOwnerHiddenMarkerSize], bool ownerHidden) {
  const UINTN node = sizeof(VENDOR_DEVICE_PATH) + (ownerHidden ? 1 : 0);
  bytes[0] = HARDWARE_DEVICE_PATH;
  bytes[1] = HW_VENDOR_DP;
  bytes[2] = static_cast<UINT8>(node);
  bytes[3] = 0;
  CopyBytes(bytes + 4, &MISSING_DEVICE_MARKER_GUID, sizeof(EFI_GUID));
  if (ownerHidden) bytes[sizeof(VENDOR_DEVICE_PATH)] = kOwnerHiddenMark;
  bytes[node] = END_DEVICE_PATH_TYPE;
  bytes[node + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  bytes[node + 2] = 4;
  bytes[node + 3] = 0;
  return node + sizeof(EFI_DEVICE_PATH_PROTOCOL);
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
  if (EFI_ERROR(status)) {
    // Without "BootOrder" there is nothing stored to load; an order that is there but could not
    // be read must not be written over with what this boot finds.
    if (status != EFI_NOT_FOUND) MarkBootOptionListIncomplete();
    return status;
  }

  UINT32 priority = kSortPriorityStep;
  const auto* entries = static_cast<const UINT8*>(order);
  for (UINTN i = 0; i + 1 < orderSize; i += sizeof(UINT16)) {
    const UINT16 number = static_cast<UINT16>(entries[i] | (entries[i + 1] << 8));
    // A number listed twice is one option: loaded once, at its first place. A second record of
    // the same number would be taken for a member of the first and written inside it.
    if (ListedBefore(entries, i / sizeof(UINT16), number)) continue;
    CHAR16 name[kBootOptionNameChars] = {};
    void* data = nullptr;
    UINTN size = 0;
    status = ReadBootOptionAlloc(number, name, &data, &size);
    if (EFI_ERROR(status)) {
      if (status != EFI_NOT_FOUND) MarkBootOptionListIncomplete();
      continue;
    }
    if (!IsLoadOptionWellFormed(data, size)) {
      gImage.RuntimeServices->SetVariable(name, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
    } else {
      BootOption* const before = BootOptionList.Last;
      if (!EFI_ERROR(DecodeLoadOption(number, data, size, &priority))) {
        CHAR16 upper[kBootOptionNameChars];
        FormatUcs2(upper, sizeof(upper), u"Boot%04X", number);
        const bool lowerCase = CompareBytes(upper, name, sizeof(upper)) != 0 || LowerCaseCopyStands(number, data, size);
        BootOption* const first = before != nullptr ? before->Next : BootOptionList.First;
        if (first != nullptr) first->LowerCaseName = lowerCase ? TRUE : FALSE;
        // The option and its group's members hold the stored number, whatever its value.
        for (BootOption* record = first; record != nullptr; record = record->Next) record->StoredNumber = TRUE;
      } else {
        MarkBootOptionListIncomplete();
      }
    }
    FreePool(data);
  }
  FreePool(order);
  return EFI_SUCCESS;
}

bool RemoveMissingDeviceMarker(BootOption* option, bool* ownerHidden) {
  if (ownerHidden != nullptr) *ownerHidden = false;
  if (!StartsWithMissingDeviceMarker(option->FilePathList, option->FilePathListLength)) return false;
  const UINTN markerSize =
      PathView(option->FilePathList, static_cast<UINTN>(option->FilePathListLength)).FirstPathSize();
  // A marker with nothing behind it (or one that does not hold together) stays.
  if (markerSize == 0 || markerSize >= option->FilePathListLength) return false;
  const UINT16 nodeLength = static_cast<UINT16>(option->FilePathList[2] | (option->FilePathList[3] << 8));
  if (ownerHidden != nullptr)
    *ownerHidden = nodeLength > sizeof(VENDOR_DEVICE_PATH) && option->FilePathList[sizeof(VENDOR_DEVICE_PATH)] == kOwnerHiddenMark;
  const UINTN rest = static_cast<UINTN>(option->FilePathListLength) - markerSize;
  CopyBytes(option->FilePathList, option->FilePathList + markerSize, rest);
  option->FilePathListLength = rest;
  return true;
}

EFI_STATUS StripMissingDeviceMarker() {
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    bool ownerHidden = false;
    if (RemoveMissingDeviceMarker(option, &ownerHidden) && !ownerHidden && !IsLegacyOption(option))
      option->Attributes &= ~LOAD_OPTION_HIDDEN;
  }
  return EFI_SUCCESS;
}
