// Loader options for the loaders found on fixed volumes, and matched Windows options made
// visible again.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/osloader/os_loaders.h"
#include "bootmgr/osloader/path_nodes.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/path_view.h"
#include "common/pool.h"
#include "common/strings.h"
#include "uefi/protocols/all.h"

constinit NewOsLoaderOptionArray NewOsLoaderOptions = {};

using namespace osloader;

namespace {

inline constexpr UINTN kFirstCapacity = 8;

// Appends the list to NewOsLoaderOptions; false when the array cannot grow.
bool RememberNewOsLoaderOption(UINT8* list) {
  NewOsLoaderOptionArray& a = NewOsLoaderOptions;
  if (a.Count == a.Capacity) {
    const UINTN capacity = a.Capacity == 0 ? kFirstCapacity : a.Capacity * 2;
    auto* lists = static_cast<UINT8**>(AllocBootPool(capacity * sizeof(UINT8*)));
    if (lists == nullptr) return false;
    if (a.Count != 0) CopyBytes(lists, a.Lists, a.Count * sizeof(UINT8*));
    FreePool(a.Lists);
    a.Lists = lists;
    a.Capacity = capacity;
  }
  a.Lists[a.Count++] = list;
  return true;
}

// Offset of the last hard-drive node of a valid path; false when it has none.
bool LastHardDriveOffset(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN size, UINTN* offset) {
  bool found = false;
  for (PathNodes n(path, size); n.Node() != nullptr; n.Next()) {
    if (IsHardDriveNode(n.Node())) {
      *offset = n.Offset();
      found = true;
    }
  }
  return found;
}

// Whether an option of the list already boots the loader at `path` (`size` bytes).
bool LoaderOptionExists(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN size, bool fullPath) {
  for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    // What the user or an operating system hid does not stand for the loader.
    if (!option->FirmwareCreated && (option->Attributes & LOAD_OPTION_HIDDEN) != 0) continue;
    if (option->FilePathList == nullptr) continue;
    const UINTN limit = static_cast<UINTN>(option->FilePathListLength);
    if (fullPath) {
      if (PathView(option->FilePathList, limit).FirstPathSize() == size && CompareBytes(option->FilePathList, path, size) == 0)
        return true;
    } else if (SameLoaderOnPartition(path, size, option->FilePathList, limit)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void ReleaseNewOsLoaderOptions() {
  FreePool(NewOsLoaderOptions.Lists);
  NewOsLoaderOptions = {};
}

bool CreateOsLoaderOption(EFI_HANDLE volume, const OsLoaderPair& pair) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(PathWithFile(volume, pair.LoaderFile));
  if (!path) return false;
  const EFI_BLOCK_IO_MEDIA* media = BlockMediaOf(volume);
  const bool removable = media != nullptr && media->RemovableMedia;
  if (!removable) {
    // The short form: the partition's hard-drive node, the file node, the End node.
    UINTN offset = 0;
    if (!LastHardDriveOffset(path.Get(), PathSizeChecked(path.Get()), &offset)) return false;
    path.Reset(PathCopyChecked(
        reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(path.Get()) + offset)));
    if (!path) return false;
  }
  const UINTN size = PathSizeChecked(path.Get());
  if (size == 0) return false;
  if (LoaderOptionExists(path.Get(), size, removable)) return true;

  const UINTN nameBytes = (Ucs2LengthBounded(pair.OptionName, kMaxStringChars) + 1) * sizeof(CHAR16);
  PoolPtr<CHAR16> name(DuplicatePool(EfiBootServicesData, nameBytes, pair.OptionName));
  if (!name) return false;
  BootOption* option = NewBootOption();
  if (option == nullptr) return false;
  option->FirmwareCreated = TRUE;
  option->Description = name.Release();
  option->FilePathListLength = size;
  option->FilePathList = reinterpret_cast<UINT8*>(path.Release());
  // Should the array not grow, the option stays where numbering puts it.
  RememberNewOsLoaderOption(option->FilePathList);
  return true;
}

EFI_STATUS DetectOsLoaders() {
  // The array of an earlier pass of this image, should one be left.
  ReleaseNewOsLoaderOptions();

  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // No file system (or no buffer for the list) simply means no loader to find.
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &handles)) ||
      handles == nullptr)
    return EFI_SUCCESS;

  for (UINTN i = 0; i < count; ++i) {
    // Removable media are discovery's; volumes without block I/O are searched too.
    const EFI_BLOCK_IO_MEDIA* media = BlockMediaOf(handles[i]);
    if (media != nullptr && media->RemovableMedia) continue;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs))) ||
        fs == nullptr)
      continue;
    EFI_FILE_PROTOCOL* root = nullptr;
    if (EFI_ERROR(fs->OpenVolume(fs, &root)) || root == nullptr) continue;

    UINTN found = 0;
    for (const OsLoaderPair& pair : OsLoaderTable)
      if (FileOpens(root, pair.LoaderFile) && CreateOsLoaderOption(handles[i], pair)) ++found;
    for (const ShimLoaderRow& row : ShimLoaderTable) {
      if (FileOpens(root, row.Preferred.LoaderFile) && CreateOsLoaderOption(handles[i], row.Preferred)) {
        ++found;
      } else if (FileOpens(root, row.Alternative.LoaderFile) && CreateOsLoaderOption(handles[i], row.Alternative)) {
        ++found;
      }
    }
    if (found == 0 && FileOpens(root, DefaultLoaderPair.LoaderFile)) CreateOsLoaderOption(handles[i], DefaultLoaderPair);
    root->Close(root);
  }
  bs->FreePool(handles);
  return EFI_SUCCESS;
}

EFI_STATUS MarkWindowsBootManager() {
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    if (IsLegacyOption(option)) continue;
    if (option->MatchedHandle == nullptr && option->LegacyEntry == nullptr) continue;
    if ((option->Attributes & LOAD_OPTION_HIDDEN) == 0) continue;
    PathNodes n(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
    if (!IsNode(n.Node(), MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) continue;
    n.Next();
    if (!FileNodeNames(n.Node(), kWindowsBootManagerUpperPath, false)) continue;
    option->Attributes = LOAD_OPTION_ACTIVE;
  }
  return EFI_SUCCESS;
}
