// Steps NumberNewOptions and SortBootOptions: the options created in this boot get numbers and
// priorities next to the option before them, and the list is ordered by group key with one
// group entry in front of each run of legacy options of one kind.
#include "bootmgr/naming/naming.h"
#include "bootmgr/saving/saving.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/pool.h"

namespace {

bool IsGroupKey(UINT32 key) { return key != 0 && key != kNoGroupKey; }

bool NumberInUse(UINT16 number) {
  for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next)
    if (option->OptionNumber == number) return true;
  return false;
}

// The next number from *next on that no option holds (numbers wrap at 16 bits; 0xFFFF means
// "unnumbered" and is never given). False when every number is taken.
bool TakeFreeNumber(UINT16* next, UINT16* number) {
  for (UINT32 tries = 0; tries <= 0xFFFF; ++tries) {
    const UINT16 candidate = *next;
    *next = static_cast<UINT16>(*next + 1);
    if (candidate == kUnnumberedOption || NumberInUse(candidate)) continue;
    *number = candidate;
    return true;
  }
  return false;
}

// The device type of a legacy option, for its group entry's BBS node: its legacy entry's, or
// its own BBS node's when it has no legacy entry.
UINT16 GroupDeviceType(const BootOption* option) {
  if (option->LegacyEntry != nullptr) return option->LegacyEntry->DeviceType;
  UINT16 type = BBS_UNKNOWN;
  if (option->FilePathList != nullptr && option->FilePathListLength >= 6) {
    UINT16 length;
    CopyBytes(&length, option->FilePathList + 2, sizeof(length));
    if (length >= 6 && length <= option->FilePathListLength) CopyBytes(&type, option->FilePathList + 4, sizeof(type));
  }
  return type;
}

// The group entry of the run that `first` starts: its number, priority and key, a BBS node of
// its device type, and the name that path gives. Appended at the end of the list.
EFI_STATUS AddGroupEntry(const BootOption* first) {
  // BBS node: header, device type, status flags, an empty description; then End-Entire.
  constexpr UINTN kNodeLength = 9;
  constexpr UINTN kPathLength = kNodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto* path = static_cast<UINT8*>(AllocZeroedBootPool(kPathLength));
  if (path == nullptr) return EFI_OUT_OF_RESOURCES;
  BootOption* entry = NewBootOption();
  if (entry == nullptr) {
    FreePool(path);
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT16 type = GroupDeviceType(first);
  path[0] = BBS_DEVICE_PATH;
  path[1] = BBS_BBS_DP;
  path[2] = kNodeLength;
  path[3] = 0;
  path[4] = static_cast<UINT8>(type);
  path[5] = static_cast<UINT8>(type >> 8);
  // Status flags 0 and the description's zero byte are already there.
  path[9] = END_DEVICE_PATH_TYPE;
  path[10] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path[11] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  path[12] = 0;

  entry->OptionNumber = first->OptionNumber;
  entry->SortPriority = first->SortPriority;
  entry->GroupKey = first->GroupKey;
  entry->FirmwareCreated = TRUE;
  entry->IsGroupEntry = TRUE;
  entry->FilePathList = path;
  entry->FilePathListLength = kPathLength;
  NameBootOption(entry);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS NumberNewOptions() {
  UINT16 next = 1;
  bool numbered = false;
  UINT16 largest = 0;
  for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    if (option->OptionNumber == kUnnumberedOption) continue;
    if (!numbered || option->OptionNumber > largest) largest = option->OptionNumber;
    numbered = true;
  }
  if (numbered) next = static_cast<UINT16>(largest + 1);

  UINT16 lastNumber = kUnnumberedOption;
  UINT32 lastPriority = 0;
  UINT32 lastKey = kNoGroupKey;
  bool lastLegacy = false;
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    const bool legacy = IsLegacyOption(option);
    if (option->OptionNumber == kUnnumberedOption) {
      // Only legacy options form groups: a UEFI option of the same kind (a second built-in shell
      // option) joining a number would overwrite that option's variable.
      if (legacy && lastLegacy && IsGroupKey(option->GroupKey) && option->GroupKey == lastKey &&
          lastNumber != kUnnumberedOption) {
        // Joins the group of the option before it.
        option->OptionNumber = lastNumber;
      } else {
        // Wrapping numbers skip those in use: two options under one number would overwrite
        // each other's variable. With every number taken the option stays unnumbered and is
        // not written.
        UINT16 number;
        if (TakeFreeNumber(&next, &number)) option->OptionNumber = number;
      }
      option->SortPriority = lastPriority + 1;
    }
    lastNumber = option->OptionNumber;
    lastPriority = option->SortPriority;
    lastKey = option->GroupKey;
    lastLegacy = legacy;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SortBootOptions() {
  SortBootOptionList(ByGroupKey);

  // A group entry without members behind it: its legacy devices are all gone.
  BootOption* next = nullptr;
  for (BootOption* option = BootOptionList.First; option != nullptr; option = next) {
    next = option->Next;
    if (option->IsGroupEntry && (next == nullptr || next->GroupKey != option->GroupKey)) EraseBootOption(option);
  }

  // A run of legacy options of one kind without its group entry gets one. New entries go to
  // the end of the list; the walk stops before them.
  BootOption* const last = BootOptionList.Last;
  const BootOption* previous = nullptr;
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    const bool firstOfRun = previous == nullptr || previous->GroupKey != option->GroupKey;
    if (firstOfRun && IsGroupKey(option->GroupKey) && !option->IsGroupEntry && IsLegacyOption(option))
      if (EFI_ERROR(AddGroupEntry(option))) break;
    previous = option;
    if (option == last) break;
  }
  return EFI_SUCCESS;
}
