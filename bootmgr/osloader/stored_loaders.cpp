// Tidying the stored loader options before they are loaded: firmware-made duplicates of an
// option of the user or an operating system go, and so do firmware-made options of GPT
// partitions that are gone; on resume from hibernation Windows moves forward; a first option
// that boots a distribution's second loader is switched to the preferred one when it is there,
// and when a first option boots the preferred loader, the first later option on its partition
// that boots the second loader and is not firmware-made (one the user or an operating system
// made) goes.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/osloader/os_loaders.h"
#include "bootmgr/osloader/path_nodes.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/strings.h"
#include "common/variables.h"
#include "uefi/hob.h"

using namespace osloader;

namespace {

inline constexpr UINT32 kBootVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// What became of each "BootOrder" entry.
enum EntryFate : UINT8 {
  kEntryUnread = 0,  // not readable under its upper-case name: left for LoadBootOrder
  kEntrySummary,     // summarised
  kEntryDropped,     // ill-formed, deleted
};

struct Summaries {
  StoredOptionSummary* Items;
  UINTN Count;
};

bool Hidden(const StoredOptionSummary& s) { return (s.Attributes & LOAD_OPTION_HIDDEN) != 0; }

// Deletes the option's variable; every summary of that number (an entry "BootOrder" names twice)
// is deleted with it.
void DeleteStoredOption(Summaries& all, UINT16 number) {
  CHAR16 name[kBootOptionNameChars];
  BootVariableName(number, name);
  gImage.RuntimeServices->SetVariable(name, &EFI_GLOBAL_VARIABLE, kBootVariableAttributes, 0, nullptr);
  for (UINTN i = 0; i < all.Count; ++i)
    if (all.Items[i].OptionNumber == number) all.Items[i].Deleted = TRUE;
}

bool SameLoader(const StoredOptionSummary& a, const StoredOptionSummary& b) {
  return SameLoaderOnPartition(a.Path, a.PathLimit, b.Path, b.PathLimit);
}

EFI_HANDLE PartitionOf(const StoredOptionSummary& s) { return FindPartitionHandle(s.Path, s.PathLimit); }

// Resume from hibernation: each Windows option of the operating system whose partition is here
// goes before the first earlier option that is not the same loader. True when one moved.
bool MoveWindowsForward(Summaries& all) {
  bool moved = false;
  for (UINTN i = 0; i < all.Count; ++i) {
    const StoredOptionSummary& windows = all.Items[i];
    if (windows.FirmwareCreated || windows.Description == nullptr ||
        Ucs2Compare(windows.Description, kWindowsBootManagerName) != 0 || PartitionOf(windows) == nullptr)
      continue;
    for (UINTN j = 0; j < i; ++j) {
      const StoredOptionSummary& earlier = all.Items[j];
      if (earlier.Deleted || SameLoader(earlier, windows)) continue;
      const StoredOptionSummary swap = all.Items[i];
      all.Items[i] = all.Items[j];
      all.Items[j] = swap;
      moved = true;
      break;
    }
  }
  return moved;
}

}  // namespace

UINT8* BuildRewrittenLoaderOption(const StoredOptionSummary& s, const EFI_DEVICE_PATH_PROTOCOL* fileNode,
                                  const CHAR16* loader, const CHAR16* name, UINTN* size) {
  if (size == nullptr || s.Bytes == nullptr || s.FilePathList == nullptr || fileNode == nullptr || loader == nullptr ||
      name == nullptr)
    return nullptr;
  const auto* node = reinterpret_cast<const UINT8*>(fileNode);
  if (node < s.FilePathList || node >= s.FilePathList + s.FilePathListLength) return nullptr;
  const UINTN nodeOffset = static_cast<UINTN>(node - s.FilePathList);
  if (s.FilePathListLength - nodeOffset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  const UINTN oldNode = NodeLength(fileNode);
  if (oldNode < sizeof(EFI_DEVICE_PATH_PROTOCOL) || oldNode > s.FilePathListLength - nodeOffset) return nullptr;
  const UINTN loaderBytes = (Ucs2LengthBounded(loader, kMaxStringChars) + 1) * sizeof(CHAR16);
  const UINTN newNode = sizeof(EFI_DEVICE_PATH_PROTOCOL) + loaderBytes;
  const UINTN listLength = s.FilePathListLength - oldNode + newNode;
  if (listLength > 0xFFFF || newNode > 0xFFFF) return nullptr;
  const UINTN nameBytes = (Ucs2LengthBounded(name, kMaxStringChars) + 1) * sizeof(CHAR16);
  const UINTN optionalOffset =
      static_cast<UINTN>(s.FilePathList - s.Bytes) + s.FilePathListLength;  // first byte after the old list
  if (optionalOffset > s.Size) return nullptr;
  const UINTN optionalSize = s.Size - optionalOffset;
  const UINTN total = sizeof(UINT32) + sizeof(UINT16) + nameBytes + listLength + optionalSize;
  auto* bytes = static_cast<UINT8*>(AllocBootPool(total));
  if (bytes == nullptr) return nullptr;

  UINT8* p = bytes;
  CopyBytes(p, s.Bytes, sizeof(UINT32));  // the attributes as stored
  const UINT16 length16 = static_cast<UINT16>(listLength);
  CopyBytes(p + 4, &length16, sizeof(length16));
  p += 6;
  CopyBytes(p, name, nameBytes);
  p += nameBytes;
  CopyBytes(p, s.FilePathList, nodeOffset);
  p += nodeOffset;
  p[0] = MEDIA_DEVICE_PATH;
  p[1] = MEDIA_FILEPATH_DP;
  p[2] = static_cast<UINT8>(newNode & 0xFF);
  p[3] = static_cast<UINT8>(newNode >> 8);
  CopyBytes(p + 4, loader, loaderBytes);
  p += newNode;
  const UINTN tail = s.FilePathListLength - nodeOffset - oldNode;
  CopyBytes(p, s.FilePathList + nodeOffset + oldNode, tail);
  p += tail;
  CopyBytes(p, s.Bytes + optionalOffset, optionalSize);
  *size = total;
  return bytes;
}

namespace {

// The first summary's option rewritten to boot `loader` under `name` and stored again. On
// success the summary holds the new bytes.
void RewriteLoader(StoredOptionSummary& s, const EFI_DEVICE_PATH_PROTOCOL* fileNode, const CHAR16* loader,
                   const CHAR16* name) {
  UINTN size = 0;
  PoolPtr<UINT8> bytes(BuildRewrittenLoaderOption(s, fileNode, loader, name, &size));
  if (!bytes) return;
  CHAR16 variable[kBootOptionNameChars];
  BootVariableName(s.OptionNumber, variable);
  if (EFI_ERROR(gImage.RuntimeServices->SetVariable(variable, &EFI_GLOBAL_VARIABLE, kBootVariableAttributes, size,
                                                    bytes.Get())))
    return;
  // Later steps compare against what is stored now.
  StoredOptionSummary rewritten = {};
  if (!IsLoadOptionWellFormed(bytes.Get(), size) || !SummarizeStoredOption(s.OptionNumber, bytes.Get(), size, &rewritten))
    return;
  bytes.Release();
  FreePool(s.Bytes);
  s = rewritten;
}

// The first option, when it boots a distribution's loader: on the preferred loader, the first
// later option for the second loader on the same partition that is not firmware-made (the
// user's or an operating system's) goes; on the second loader, it is switched to the preferred
// one.
void SwitchDistributionLoader(Summaries& all) {
  if (all.Count < 2) return;
  StoredOptionSummary& first = all.Items[0];
  if (first.FirmwareCreated || first.Deleted) return;
  const EFI_DEVICE_PATH_PROTOCOL* fileNode = LastNode(first.Path, first.PathLimit);
  if (!IsFileNode(fileNode)) return;

  for (const ShimLoaderRow& row : ShimLoaderTable) {
    if (!FileNodeNames(fileNode, row.Preferred.LoaderFile, true)) continue;
    for (UINTN k = 1; k < all.Count; ++k) {
      const StoredOptionSummary& later = all.Items[k];
      if (later.Deleted || later.FirmwareCreated) continue;
      if (first.PathLimit < kHardDriveNodeSize || later.PathLimit < kHardDriveNodeSize ||
          CompareBytes(first.Path, later.Path, kHardDriveNodeSize) != 0)
        continue;
      if (!FileNodeNames(LastNode(later.Path, later.PathLimit), row.Alternative.LoaderFile, true)) continue;
      DeleteStoredOption(all, later.OptionNumber);
      break;
    }
    return;
  }
  for (const ShimLoaderRow& row : ShimLoaderTable) {
    if (!FileNodeNames(fileNode, row.Alternative.LoaderFile, true)) continue;
    const EFI_HANDLE partition = PartitionOf(first);
    if (partition != nullptr && LoaderFileOpensOnHandle(partition, row.Preferred.LoaderFile))
      RewriteLoader(first, fileNode, row.Preferred.LoaderFile, row.Preferred.OptionName);
    return;
  }
}

// Firmware-made duplicates of the options of the user and operating systems, and firmware-made
// options of GPT partitions that are gone. True when any was deleted.
bool RemoveDuplicates(Summaries& all) {
  bool deleted = false;
  for (UINTN k = 0; k < all.Count; ++k) {
    StoredOptionSummary& keep = all.Items[k];
    if (keep.Deleted) continue;
    const EFI_DEVICE_PATH_PROTOCOL* hd = FirstHardDriveNode(keep.Path, keep.PathLimit);
    if (hd == nullptr) continue;
    if (PartitionOf(keep) != nullptr) {
      if (keep.FirmwareCreated) continue;
      for (UINTN l = 0; l < all.Count; ++l) {
        const StoredOptionSummary& twin = all.Items[l];
        if (l == k || twin.Deleted || !twin.FirmwareCreated || twin.UpdateLoader != keep.UpdateLoader) continue;
        if (Hidden(keep) || Hidden(twin) || !SameLoader(keep, twin)) continue;
        DeleteStoredOption(all, twin.OptionNumber);
        deleted = true;
      }
    } else if (ReadHardDriveNode(hd).MBRType == MBR_TYPE_EFI_PARTITION_TABLE_HEADER && keep.FirmwareCreated) {
      DeleteStoredOption(all, keep.OptionNumber);
      deleted = true;
    }
  }
  return deleted;
}

// "BootOrder" again: the summarised entries in summary order, without the deleted ones; entries
// that could not be read stay where they stood.
void WriteBootOrder(const UINT8* order, UINTN entries, const UINT8* fates, const Summaries& all) {
  PoolPtr<UINT16> out(AllocBootPool(entries * sizeof(UINT16)));
  if (!out) return;
  UINTN n = 0;
  UINTN next = 0;
  for (UINTN i = 0; i < entries; ++i) {
    if (fates[i] == kEntryUnread) {
      out[n++] = static_cast<UINT16>(order[2 * i] | (order[2 * i + 1] << 8));
    } else if (fates[i] == kEntrySummary) {
      const StoredOptionSummary& s = all.Items[next++];
      if (!s.Deleted) out[n++] = s.OptionNumber;
    }
  }
  gImage.RuntimeServices->SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, kBootVariableAttributes, n * sizeof(UINT16),
                                      out.Get());
}

}  // namespace

EFI_STATUS RemoveDuplicateDiskOptions() {
  PoolPtr<UINT8> order;
  UINTN orderSize = 0;
  // Nothing here is an error of the boot: without "BootOrder", or without the pool for the
  // summaries, the stored options are loaded as they stand. What could not be read for another
  // reason than absence leaves every stored option and "BootOrder" as they are in this boot.
  const EFI_STATUS status = ReadVariableAlloc(u"BootOrder", &EFI_GLOBAL_VARIABLE, order.OutVoid(), &orderSize);
  if (EFI_ERROR(status)) {
    if (status != EFI_NOT_FOUND) MarkBootOptionListIncomplete();
    return EFI_SUCCESS;
  }
  const UINTN entries = orderSize / sizeof(UINT16);
  if (entries == 0) return EFI_SUCCESS;
  PoolPtr<StoredOptionSummary> items(AllocZeroedBootPool(entries * sizeof(StoredOptionSummary)));
  PoolPtr<UINT8> fates(AllocZeroedBootPool(entries));
  if (!items || !fates) return EFI_SUCCESS;

  Summaries all = {items.Get(), 0};
  for (UINTN i = 0; i < entries; ++i) {
    const UINT16 number = static_cast<UINT16>(order[2 * i] | (order[2 * i + 1] << 8));
    CHAR16 name[kBootOptionNameChars];
    BootVariableName(number, name);
    void* data = nullptr;
    UINTN size = 0;
    const EFI_STATUS read = ReadVariableAlloc(name, &EFI_GLOBAL_VARIABLE, &data, &size);
    if (EFI_ERROR(read)) {
      if (read != EFI_NOT_FOUND) MarkBootOptionListIncomplete();
      continue;
    }
    if (!IsLoadOptionWellFormed(data, size)) {
      gImage.RuntimeServices->SetVariable(name, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
      fates[i] = kEntryDropped;
      FreePool(data);
      continue;
    }
    if (!SummarizeStoredOption(number, static_cast<UINT8*>(data), size, &all.Items[all.Count])) {
      FreePool(data);
      continue;
    }
    fates[i] = kEntrySummary;
    ++all.Count;
  }

  if (all.Count != 0 && !BootOptionList.Incomplete) {
    const bool moved = PhitBootMode() == BOOT_ON_S4_RESUME && MoveWindowsForward(all);
    SwitchDistributionLoader(all);
    const bool deleted = RemoveDuplicates(all);
    // The move must reach "BootOrder" too, or it would be lost with the summaries.
    if (deleted || moved) WriteBootOrder(order.Get(), entries, fates.Get(), all);
  }
  for (UINTN i = 0; i < all.Count; ++i) FreePool(all.Items[i].Bytes);
  return EFI_SUCCESS;
}
