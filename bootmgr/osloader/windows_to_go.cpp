// Windows To Go: a boot that sees a Windows To Go option next to a small and a large USB Windows
// disk marks "EfiOsAttribute"; the boot after it selects the first option that is not on USB,
// among those of the previous "BootOrder", as "BootNext", and clears the mark.
#include "bootmgr/naming/naming.h"
#include "bootmgr/osloader/os_loaders.h"
#include "bootmgr/osloader/path_nodes.h"
#include "bootmgr/steps/steps.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/strings.h"
#include "common/variables.h"
#include "uefi/protocols/all.h"

using namespace osloader;

namespace {

inline constexpr UINT32 kEfiOsVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kSelectFirstNonUsbOption = 0x1;
inline constexpr UINT64 kOneGiB = 0x40000000;
inline constexpr UINT64 kSmallDiskLimit = 0x540000000;  // 21 GiB
inline constexpr UINT32 kBootNextAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

bool Considered(const BootOption* option) {
  return (option->MatchedHandle != nullptr || option->LegacyEntry != nullptr) && !IsLegacyOption(option);
}

bool IsWindowsToGoOption(const BootOption* option) {
  return option->Description != nullptr && Ucs2Compare(option->Description, kWindowsToGoName) == 0;
}

// The device path an option stands for: its device's, else its own first one.
bool OptionOnUsb(const BootOption* option) {
  const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(option->MatchedHandle);
  if (path != nullptr) return PathHasUsbNode(path, kMaxWellFormedPathBytes);
  return PathHasUsbNode(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
}

struct WindowsDisks {
  bool ToGoOption = false;  // W
  bool SmallDisk = false;   // S
  bool LargeDisk = false;   // L
};

// The size of the whole disk below a partition handle, rounded down to whole GiB; false when the
// handle is no partition or the disk's block I/O cannot be read. A size beyond 64 bits counts as
// the largest.
bool PartitionDiskSize(EFI_HANDLE partition, UINT64* size) {
  const EFI_HANDLE disk = WholeDiskHandle(partition);
  if (disk == partition) return false;
  const EFI_BLOCK_IO_MEDIA* media = BlockMediaOf(disk);
  if (media == nullptr) return false;
  UINT64 bytes = 0;
  if (media->LastBlock == ~UINT64{0} || __builtin_mul_overflow(UINT64{media->BlockSize}, media->LastBlock + 1, &bytes))
    bytes = ~UINT64{0};
  *size = bytes & ~(kOneGiB - 1);
  return true;
}

void LookAtWindowsOption(const BootOption* option, WindowsDisks* seen) {
  if (!LoaderFileOpensOnHandle(option->MatchedHandle, OsLoaderTable[0].LoaderFile)) return;
  const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(option->MatchedHandle);
  if (path == nullptr) return;
  if (!PathHasUsbNode(path, kMaxWellFormedPathBytes)) {
    seen->SmallDisk = true;
    return;
  }
  UINT64 size = 0;
  if (seen->LargeDisk || !PartitionDiskSize(option->MatchedHandle, &size)) return;
  if (size < kSmallDiskLimit) {
    seen->SmallDisk = true;
  } else {
    seen->LargeDisk = true;
  }
}

// Whether `number` stands in the "EfiOsBootOrder" bytes.
bool InOrder(const UINT8* order, UINTN size, UINT16 number) {
  for (UINTN i = 0; i + 1 < size; i += 2)
    if (static_cast<UINT16>(order[i] | (order[i + 1] << 8)) == number) return true;
  return false;
}

// The first option of the previous order that is not on USB becomes "BootNext".
void SelectFirstNonUsbOption() {
  PoolPtr<UINT8> order;
  UINTN size = 0;
  const bool haveOrder = !EFI_ERROR(ReadVariableAlloc(u"EfiOsBootOrder", &OsLoaderVendorGuid, order.OutVoid(), &size));
  for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    if (!Considered(option) || IsWindowsToGoOption(option)) return;
    // An option made in this boot has no number yet and cannot be in the previous order.
    if (!haveOrder || !IsNumbered(option) || !InOrder(order.Get(), size, option->OptionNumber))
      return;
    if (OptionOnUsb(option)) continue;
    UINT16 number = option->OptionNumber;
    gImage.RuntimeServices->SetVariable(u"BootNext", &EFI_GLOBAL_VARIABLE, kBootNextAttributes, sizeof(number), &number);
    return;
  }
}

}  // namespace

EFI_STATUS AddWindowsToGoOption() {
  WindowsDisks seen;
  bool toGoSeen = false;
  for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    if (!Considered(option)) continue;
    if (!toGoSeen && IsWindowsToGoOption(option)) {
      toGoSeen = true;
      seen.ToGoOption = true;
      continue;
    }
    LookAtWindowsOption(option, &seen);
  }
  if (seen.ToGoOption && seen.SmallDisk && seen.LargeDisk) {
    UINT32 attribute = kSelectFirstNonUsbOption;
    // A mark that cannot be written only leaves the next boot's selection to the boot order; one
    // that stands already is not written again.
    WriteVariableIfChanged(u"EfiOsAttribute", &OsLoaderVendorGuid, kEfiOsVariableAttributes, sizeof(attribute),
                           &attribute);
    return EFI_SUCCESS;
  }

  UINT32 attribute = 0;
  UINTN size = sizeof(attribute);
  if (EFI_ERROR(gImage.RuntimeServices->GetVariable(u"EfiOsAttribute", &OsLoaderVendorGuid, nullptr, &size,
                                                    &attribute)) ||
      (attribute & kSelectFirstNonUsbOption) == 0)
    return EFI_SUCCESS;
  SelectFirstNonUsbOption();
  gImage.RuntimeServices->SetVariable(u"EfiOsAttribute", &OsLoaderVendorGuid, 0, 0, nullptr);
  return EFI_SUCCESS;
}
