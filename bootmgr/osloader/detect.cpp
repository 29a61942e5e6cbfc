// Loader options for the loaders found on fixed volumes, and matched Windows options made
// visible again.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/discovery/discovery.h"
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
  for (PathNodeWalk n(PathView(path, size)); n.Node() != nullptr; n.Next()) {
    if (IsHardDriveNode(n.Node())) {
      *offset = n.Offset();
      found = true;
    }
  }
  return found;
}

// The first hard-drive node of the path and the file node right after it; false when the path
// has no hard-drive node directly followed by a file node.
bool LoaderNodes(const void* path, UINTN limit, const EFI_DEVICE_PATH_PROTOCOL** hd, const EFI_DEVICE_PATH_PROTOCOL** file) {
  PathNodeWalk n(PathView(path, limit));
  while (n.Node() != nullptr && !IsHardDriveNode(n.Node())) n.Next();
  *hd = n.Node();
  if (*hd == nullptr) return false;
  n.Next();
  *file = n.Node();
  return IsFileNode(*file);
}

// Whether the option's first device path reaches `volume` in this boot, by the match rules of
// discovery: its whole path leads to the volume's handle, or its short form names the volume's
// partition (number and signature) and a file that opens there. A path to where the disk was
// before it moved to another port reaches nothing.
bool ReachesVolume(const BootOption* option, EFI_HANDLE volume) {
  const PathView first = PathView(option->FilePathList, static_cast<UINTN>(option->FilePathListLength)).FirstPath();
  PathInstanceWalk instances(first);
  if (!instances.Next()) return false;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> copy(instances.Instance().CopyAsPath());
  if (!copy) {
    // Taken for another loader's, the option would get a twin.
    MarkBootOptionListIncomplete();
    return false;
  }
  DiscoveredDevice device = {};
  device.Handle = volume;
  device.LegacyIndex = kNoLegacyIndex;
  return InstanceMatchesDevice(copy.Get(), instances.Instance().Size(), &device);
}

// Whether an option of the list already boots the loader at `path` (`size` bytes) on `volume`.
// On removable media the full path must be the same. On a fixed volume an option counts when it
// names the same loader file (letters in any case) behind a hard-drive node and reaches the
// volume in this boot. A firmware-created short form whose hard-drive node no longer holds the
// partition's start and size (the partition was resized in place) is brought up to date, so that
// it is matched and kept instead of a second option being made beside it.
bool LoaderOptionExists(EFI_HANDLE volume, const EFI_DEVICE_PATH_PROTOCOL* path, UINTN size, bool fullPath) {
  const EFI_DEVICE_PATH_PROTOCOL* wantedHd = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* wantedFile = nullptr;
  if (!fullPath && !LoaderNodes(path, size, &wantedHd, &wantedFile)) return false;
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    // What the user or an operating system hid does not stand for the loader.
    if (!option->FirmwareCreated && (option->Attributes & LOAD_OPTION_HIDDEN) != 0) continue;
    if (option->FilePathList == nullptr) continue;
    const UINTN limit = static_cast<UINTN>(option->FilePathListLength);
    if (fullPath) {
      if (PathView(option->FilePathList, limit).FirstPathSize() == size && CompareBytes(option->FilePathList, path, size) == 0)
        return true;
      continue;
    }
    const EFI_DEVICE_PATH_PROTOCOL* hd = nullptr;
    const EFI_DEVICE_PATH_PROTOCOL* file = nullptr;
    if (!LoaderNodes(option->FilePathList, limit, &hd, &file) || !SameFileNames(file, wantedFile, true)) continue;
    if (!ReachesVolume(option, volume)) continue;
    if (option->FirmwareCreated && hd == reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(option->FilePathList) &&
        CompareBytes(hd, wantedHd, kHardDriveNodeSize) != 0)
      CopyBytes(option->FilePathList, wantedHd, kHardDriveNodeSize);
    return true;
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
  if (!path) {
    // Behind a volume whose own path holds together, only the pool can have been missing: the
    // loader is there, and the list must not be written without its option.
    const EFI_DEVICE_PATH_PROTOCOL* own = PathOfHandle(volume);
    if (own == nullptr || PathIsValid(own)) MarkBootOptionListIncomplete();
    return false;
  }
  const EFI_BLOCK_IO_MEDIA* media = BlockMediaOf(volume);
  const bool removable = media != nullptr && media->RemovableMedia;
  if (!removable) {
    // The short form: the partition's hard-drive node, the file node, the End node.
    UINTN offset = 0;
    if (!LastHardDriveOffset(path.Get(), PathSizeChecked(path.Get()), &offset)) return false;
    path.Reset(PathCopyChecked(
        reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(path.Get()) + offset)));
    if (!path) {
      // A tail of a valid path is valid: the copy failed for want of pool.
      MarkBootOptionListIncomplete();
      return false;
    }
  }
  const UINTN size = PathSizeChecked(path.Get());
  if (size == 0) return false;
  if (LoaderOptionExists(volume, path.Get(), size, removable)) return true;

  const UINTN nameBytes = (Ucs2LengthBounded(pair.OptionName, kMaxStringChars) + 1) * sizeof(CHAR16);
  PoolPtr<CHAR16> name(DuplicatePool(EfiBootServicesData, nameBytes, pair.OptionName));
  BootOption* option = name ? NewBootOption() : nullptr;
  if (option == nullptr) {
    MarkBootOptionListIncomplete();
    return false;
  }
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
  // No file system means no loader to find; a search that failed otherwise hides loaders.
  const EFI_STATUS status =
      bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status) || handles == nullptr) {
    if (status != EFI_NOT_FOUND) MarkBootOptionListIncomplete();
    return EFI_SUCCESS;
  }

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
      if (LoaderFileOpens(root, pair.LoaderFile) && CreateOsLoaderOption(handles[i], pair)) ++found;
    for (const ShimLoaderRow& row : ShimLoaderTable) {
      if (LoaderFileOpens(root, row.Preferred.LoaderFile) && CreateOsLoaderOption(handles[i], row.Preferred)) {
        ++found;
      } else if (LoaderFileOpens(root, row.Alternative.LoaderFile) && CreateOsLoaderOption(handles[i], row.Alternative)) {
        ++found;
      }
    }
    if (found == 0 && LoaderFileOpens(root, DefaultLoaderPair.LoaderFile)) CreateOsLoaderOption(handles[i], DefaultLoaderPair);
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
    PathNodeWalk n(PathView(option->FilePathList, static_cast<UINTN>(option->FilePathListLength)));
    if (!IsNode(n.Node(), MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) continue;
    n.Next();
    if (!FileNodeNames(n.Node(), kWindowsBootManagerUpperPath, false)) continue;
    option->Attributes = LOAD_OPTION_ACTIVE;
  }
  return EFI_SUCCESS;
}
