// Step RefreshOptionNames: firmware-created options get fresh names and paths at every boot,
// except the operating-system loader options, which keep the names of their loaders.
#include "bootmgr/naming/name_parts.h"
#include "bootmgr/naming/naming.h"
#include "bootmgr/steps/steps.h"
#include "common/hii_strings.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/strings.h"

namespace {

// The option names of the known loaders: the OS loader table, the shim loader table (preferred
// and alternative loaders) and the default loader.
constexpr const CHAR16* kOsLoaderNames[] = {
    u"Windows Boot Manager", u"Suse Boot Manager", u"RedHat Boot Manager",
    u"sles12-secureboot",    u"sles12",            u"opensuse-secureboot",
    u"openSUSE",             u"ubuntu",            u"CentOS",
    u"Fedora",               u"debian",            u"UEFI OS",
};

// The option's first device path (never its first node an End node) holds a hard-drive media
// node and a file path node.
bool HasPartitionAndFile(const BootOption* option) {
  if (option->FilePathList == nullptr) return false;
  bool partition = false, file = false;
  for (naming::NodeWalk walk(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(option->FilePathList),
                             UINTN(option->FilePathListLength));
       walk.Node(); walk.Next()) {
    const EFI_DEVICE_PATH_PROTOCOL* node = walk.Node();
    if (node->Type != MEDIA_DEVICE_PATH) continue;
    if (node->SubType == MEDIA_HARDDRIVE_DP) partition = true;
    if (node->SubType == MEDIA_FILEPATH_DP) file = true;
  }
  return partition && file;
}

}  // namespace

EFI_STATUS RegisterBootNameStringPackage() {
  EFI_HII_HANDLE handle = nullptr;
  return RegisterBootNameStrings(gImage.ImageHandle, &handle);
}

bool IsOsLoaderBootOption(const BootOption* option) {
  if (option == nullptr || option->Description == nullptr) return false;
  bool named = false;
  for (const CHAR16* name : kOsLoaderNames)
    if (Ucs2Compare(option->Description, name) == 0) named = true;
  return named && HasPartitionAndFile(option);
}

EFI_STATUS RefreshOptionNames() {
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    if (!option->FirmwareCreated || option->OptionNumber == kUnnumberedOption) continue;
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
