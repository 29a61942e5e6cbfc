// Where the loader options created in this boot stand ("NewOptionPolicy"), and the copy of the
// final "BootOrder" that the next boot reads ("EfiOsBootOrder").
#include "bootmgr/osloader/os_loaders.h"
#include "bootmgr/steps/steps.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/variables.h"

namespace {

enum : UINT8 {
  kKeepNumberingPlace = 0,
  kNewOptionsFirst = 1,
  kNewOptionsLast = 2,
};

inline constexpr UINT32 kEfiOsVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

UINT8 ReadNewOptionPolicy() {
  UINT8 value = kKeepNumberingPlace;
  UINTN size = sizeof(value);
  if (EFI_ERROR(gImage.RuntimeServices->GetVariable(u"NewOptionPolicy", &OsLoaderVendorGuid, nullptr, &size, &value)))
    return kKeepNumberingPlace;
  return value;
}

// The option that a remembered list belongs to. The list of an option dropped since then (one no
// device was matched to) may have been freed, and its address handed out again for another
// option's list: only a loader option of ours still counts as the one remembered.
bool IsRememberedOption(const BootOption* option, const UINT8* list) {
  return option->FilePathList == list && option->FirmwareCreated && IsOperatingSystemLoaderOption(option);
}

}  // namespace

EFI_STATUS ApplyNewOptionPolicy() {
  if (NewOsLoaderOptions.Count == 0) {
    ReleaseNewOsLoaderOptions();
    return EFI_SUCCESS;
  }
  const UINT8 policy = ReadNewOptionPolicy();
  if (policy != kKeepNumberingPlace && BootOptionList.First != nullptr) {
    UINT32 next = 0;
    if (policy == kNewOptionsFirst) {
      // Every option moves back by the number of new ones; they take the lowest places.
      next = BootOptionList.First->SortPriority;
      const UINT32 shift = static_cast<UINT32>(NewOsLoaderOptions.Count);
      for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
        if (option->SortPriority < next) next = option->SortPriority;
        option->SortPriority += shift;
      }
    } else if (policy == kNewOptionsLast) {
      UINT32 largest = 0;
      for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next)
        if (option->SortPriority > largest) largest = option->SortPriority;
      next = largest + 1;
    }
    for (UINTN i = 0; i < NewOsLoaderOptions.Count; ++i, ++next) {
      for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next)
        if (IsRememberedOption(option, NewOsLoaderOptions.Lists[i])) option->SortPriority = next;
    }
  }
  ReleaseNewOsLoaderOptions();
  return EFI_SUCCESS;
}

EFI_STATUS WriteEfiOsBootOrder() {
  PoolPtr<UINT8> order;
  UINTN size = 0;
  // A copy that cannot be made leaves the previous one; the next boot then works from that.
  if (EFI_ERROR(ReadVariableAlloc(u"BootOrder", &EFI_GLOBAL_VARIABLE, order.OutVoid(), &size))) return EFI_SUCCESS;
  WriteVariableIfChanged(u"EfiOsBootOrder", &OsLoaderVendorGuid, kEfiOsVariableAttributes, size, order.Get());
  return EFI_SUCCESS;
}
