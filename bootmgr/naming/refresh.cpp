// Step RefreshOptionNames: firmware-created options get fresh names and paths at every boot,
// except the operating-system loader options, which keep the names of their loaders.
#include "bootmgr/naming/naming.h"
#include "bootmgr/osloader/os_loaders.h"
#include "bootmgr/steps/steps.h"
#include "common/hii_strings.h"
#include "common/image_context.h"
#include "common/pool.h"

EFI_STATUS RegisterBootNameStringPackage() {
  EFI_HII_HANDLE handle = nullptr;
  return RegisterBootNameStrings(gImage.ImageHandle, &handle);
}

// The loader options are the osloader module's: its tables are the one list of loader names.
bool IsOsLoaderBootOption(const BootOption* option) { return IsOperatingSystemLoaderOption(option); }

EFI_STATUS RefreshOptionNames() {
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    if (!option->FirmwareCreated || !IsNumbered(option)) continue;
    if (option->LegacyEntry == nullptr && option->MatchedHandle == nullptr) continue;
    if (!IsLegacyOption(option) && IsOsLoaderBootOption(option)) continue;

    // Fresh paths; the old ones stay when nothing could be built.
    UINT8* oldList = option->FilePathList;
    const UINT64 oldLength = option->FilePathListLength;
    option->FilePathList = nullptr;
    option->FilePathListLength = 0;
    if (BuildOptionPaths(option)) {
      if (oldList != nullptr) FreePool(oldList);
    } else {
      option->FilePathList = oldList;
      option->FilePathListLength = oldLength;
    }

    // A fresh name; the old one stays only when the new one could not be stored.
    CHAR16* oldName = option->Description;
    option->Description = nullptr;
    NameBootOption(option);
    if (option->Description != nullptr) {
      if (oldName != nullptr) FreePool(oldName);
    } else {
      option->Description = oldName;
    }
  }
  return EFI_SUCCESS;
}
