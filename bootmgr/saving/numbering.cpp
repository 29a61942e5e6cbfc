// Steps NumberNewOptions and SortBootOptions: the options created in this boot get numbers and
// priorities next to the option before them, and the list is ordered by group key with one
// group entry in front of each run of legacy options of one kind.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/loadoptions/option_variables.h"
#include "bootmgr/naming/naming.h"
#include "bootmgr/saving/saving.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/format.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/strings.h"
#include "common/variables.h"

namespace {

bool IsGroupKey(UINT32 key) { return key != 0 && key != kNoGroupKey; }

// One bit per option number: set when a Boot#### of that number exists in the store (under
// either case of its digits) or a record of the list holds it.
struct NumbersInUse {
  UINT8 Bits[0x10000 / 8];
  void Mark(UINT16 number) { Bits[number / 8] = static_cast<UINT8>(Bits[number / 8] | (1u << (number % 8))); }
  bool Has(UINT16 number) const { return (Bits[number / 8] & (1u << (number % 8))) != 0; }
};

// The hexadecimal digit `c` stands for, or -1.
int HexDigit(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// The number of a "Boot####" name of the global vendor (digits in either case); false for any
// other name.
bool BootOptionNumberOf(const CHAR16* name, UINTN capacityChars, UINT16* number) {
  static constexpr CHAR16 kPrefix[] = u"Boot";
  if (capacityChars < 9) return false;
  for (UINTN i = 0; i < 4; ++i)
    if (name[i] != kPrefix[i]) return false;
  UINT16 value = 0;
  for (UINTN i = 4; i < 8; ++i) {
    const int digit = HexDigit(name[i]);
    if (digit < 0) return false;
    value = static_cast<UINT16>((value << 4) | static_cast<UINT16>(digit));
  }
  if (name[8] != 0) return false;
  *number = value;
  return true;
}

// Every Boot#### variable of the store, whether "BootOrder" lists it or not: a firmware
// updater's one-shot option named only by "BootNext", or all of them after "BootOrder" was
// deleted. False when the names could not all be walked (no pool for a long name).
bool MarkStoredOptionNumbers(NumbersInUse* used) {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  UINTN capacity = 64 * sizeof(CHAR16);
  PoolPtr<CHAR16> name(AllocZeroedBootPool(capacity));
  if (!name) return false;
  EFI_GUID guid = {};
  for (;;) {
    UINTN size = capacity;
    EFI_STATUS status = rt->GetNextVariableName(&size, name.Get(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      PoolPtr<CHAR16> larger(AllocZeroedBootPool(size));
      if (!larger) return false;
      CopyBytes(larger.Get(), name.Get(), capacity);
      name.Reset(larger.Release());
      capacity = size;
      continue;
    }
    if (status == EFI_NOT_FOUND) return true;
    if (EFI_ERROR(status)) return false;
    UINT16 number;
    if (CompareBytes(&guid, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)) == 0 &&
        BootOptionNumberOf(name.Get(), capacity / sizeof(CHAR16), &number))
      used->Mark(number);
  }
}

// The next number from *next on that is in use nowhere (numbers wrap at 16 bits; 0xFFFF means
// "unnumbered" and is never given). False when every number is taken.
bool TakeFreeNumber(NumbersInUse* used, UINT16* next, UINT16* number) {
  for (UINT32 tries = 0; tries <= 0xFFFF; ++tries) {
    const UINT16 candidate = *next;
    *next = static_cast<UINT16>(*next + 1);
    if (candidate == kUnnumberedOption || used->Has(candidate)) continue;
    used->Mark(candidate);
    *number = candidate;
    return true;
  }
  return false;
}

// Whether the stored variable "Boot%04X" of `number` holds, byte for byte, what the new option
// would be written as: a firmware-created UEFI option with this manager's plain signature in
// front of its own data. A read that fails for another reason than absence marks the list
// incomplete.
bool HoldsNewOption(UINT16 number, const BootOption* option) {
  CHAR16 name[kBootOptionNameChars];
  FormatUcs2(name, sizeof(name), u"Boot%04X", number);
  PoolPtr<UINT8> bytes;
  UINTN size = 0;
  const EFI_STATUS status = ReadVariableAlloc(name, &EFI_GLOBAL_VARIABLE, bytes.OutVoid(), &size);
  if (EFI_ERROR(status)) {
    if (status != EFI_NOT_FOUND) MarkBootOptionListIncomplete();
    return false;
  }
  LoadOptionView view;
  if (!ViewLoadOption(bytes.Get(), size, &view)) return false;
  const UINTN description =
      (option->Description != nullptr ? Ucs2LengthBounded(option->Description, kMaxStringChars) : 0) + 1;
  UINT32 signature = 0;
  if (view.Attributes != option->Attributes || view.DescriptionSize != description * sizeof(CHAR16) ||
      view.FilePathListLength != option->FilePathListLength ||
      view.OptionalDataSize != sizeof(signature) + option->OptionalDataSize)
    return false;
  if (option->Description != nullptr
          ? CompareBytes(view.Description, option->Description, view.DescriptionSize) != 0
          : (view.Description[0] | view.Description[1]) != 0)
    return false;
  if (CompareBytes(view.FilePath, option->FilePathList, view.FilePathListLength) != 0) return false;
  CopyBytes(&signature, view.OptionalData, sizeof(signature));
  if (signature != kPlainSignature) return false;
  return option->OptionalDataSize == 0 ||
         CompareBytes(view.OptionalData + sizeof(signature), option->OptionalData,
                      static_cast<UINTN>(option->OptionalDataSize)) == 0;
}

// A stored Boot#### that no record of the list holds (so "BootOrder" does not name it) and that
// holds exactly the variable the new option would be written as: what a boot left that lost
// power after writing its options and before "BootOrder". The option takes that number back, so
// the boot after the power loss ends as the interrupted one would have; the variable is not
// touched by it (it already holds these bytes). False when there is none.
bool TakeLeftOverNumber(NumbersInUse* leftOver, const BootOption* option, UINT16* number) {
  if (!option->FirmwareCreated || option->IsGroupEntry || IsLegacyOption(option) || option->FilePathList == nullptr)
    return false;
  for (UINT32 n = 0; n < kUnnumberedOption; ++n) {
    if (leftOver->Bits[n / 8] == 0) {
      n |= 7;
      continue;
    }
    const UINT16 candidate = static_cast<UINT16>(n);
    if (!leftOver->Has(candidate) || !HoldsNewOption(candidate, option)) continue;
    leftOver->Bits[n / 8] = static_cast<UINT8>(leftOver->Bits[n / 8] & ~(1u << (n % 8)));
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
  // A new option never takes the number of a stored variable: it would overwrite an option of
  // the user's or the operating system's. Without the full picture no number is given, and the
  // new options stay unsaved for this boot.
  PoolPtr<NumbersInUse> used(AllocZeroedBootPool(sizeof(NumbersInUse)));
  PoolPtr<NumbersInUse> leftOver(AllocZeroedBootPool(sizeof(NumbersInUse)));
  const bool known = used && leftOver && MarkStoredOptionNumbers(used.Get());
  if (known) {
    // The stored numbers that no record holds.
    CopyBytes(leftOver.Get(), used.Get(), sizeof(NumbersInUse));
    for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
      if (!IsNumbered(option)) continue;
      used->Mark(option->OptionNumber);
      leftOver->Bits[option->OptionNumber / 8] =
          static_cast<UINT8>(leftOver->Bits[option->OptionNumber / 8] & ~(1u << (option->OptionNumber % 8)));
    }
  }

  UINT16 next = 1;
  bool numbered = false;
  UINT16 largest = 0;
  for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    if (!IsNumbered(option)) continue;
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
    if (!IsNumbered(option)) {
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
        if (known && (TakeLeftOverNumber(leftOver.Get(), option, &number) || TakeFreeNumber(used.Get(), &next, &number)))
          option->OptionNumber = number;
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
