// Step WriteBootOptions: every option goes to its Boot#### variable, in priority order, and
// "BootOrder" lists the ones that were written.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/loadoptions/option_variables.h"
#include "bootmgr/saving/saving.h"
#include "bootmgr/steps/steps.h"
#include "common/format.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/strings.h"
#include "common/variables.h"

namespace {

inline constexpr UINTN kBootVariableNameChars = 9;  // "Boot####" and its terminator
inline constexpr UINT32 kOptionAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The HTTP boot options this manager creates are found anew at every boot: they are used in this
// boot, never stored. An option of the user's or the OS's that bears such a name is theirs, and
// stays stored and listed.
constexpr CHAR16 kHttpBootName[] = u"UEFI: HTTP ";

bool IsStored(const BootOption* option) {
  return option->FilePathListLength != 0 && option->FilePathList != nullptr &&
         IsNumbered(option) &&
         !(option->FirmwareCreated && Ucs2Contains(option->Description, kHttpBootName));
}

// The records right after `option` that carry its number: those a firmware-created option
// writes as its members.
UINTN FollowersWithNumber(const BootOption* option) {
  UINTN count = 0;
  for (const BootOption* m = option->Next; m != nullptr && m->OptionNumber == option->OptionNumber; m = m->Next)
    ++count;
  return count;
}

void Unlink(BootOption* option) {
  if (option->Prev != nullptr) option->Prev->Next = option->Next;
  else BootOptionList.First = option->Next;
  if (option->Next != nullptr) option->Next->Prev = option->Prev;
  else BootOptionList.Last = option->Prev;
}

void InsertAfter(BootOption* at, BootOption* option) {
  option->Prev = at;
  option->Next = at->Next;
  if (at->Next != nullptr) at->Next->Prev = option;
  else BootOptionList.Last = option;
  at->Next = option;
}

void InsertBefore(BootOption* at, BootOption* option) {
  option->Next = at;
  option->Prev = at->Prev;
  if (at->Prev != nullptr) at->Prev->Next = option;
  else BootOptionList.First = option;
  at->Prev = option;
}

bool IsMemberOf(const BootOption* option, const BootOption* entry) {
  return option != entry && option->OptionNumber == entry->OptionNumber && !option->IsGroupEntry &&
         option->FirmwareCreated;
}

// A group's members are written inside its entry's variable, so they must stand right behind
// it. Priorities changed after numbering can sort other options between them, or a member before
// its entry; such a member would then be written on its own (or take the entry inside it) under
// the group's number, over the group's variable. The entry moves to the place of its first
// member, and every member is brought behind it in the order they stand.
void GatherGroupMembers() {
  for (BootOption* entry = BootOptionList.First; entry != nullptr; entry = entry->Next) {
    if (!entry->IsGroupEntry) continue;
    for (BootOption* o = BootOptionList.First; o != nullptr && o != entry; o = o->Next) {
      if (!IsMemberOf(o, entry)) continue;
      Unlink(entry);
      InsertBefore(o, entry);
      break;
    }
    BootOption* tail = entry;
    BootOption* next = nullptr;
    for (BootOption* member = entry->Next; member != nullptr; member = next) {
      next = member->Next;
      if (!IsMemberOf(member, entry)) continue;
      if (member != tail->Next) {
        Unlink(member);
        InsertAfter(tail, member);
      }
      tail = member;
    }
    entry = tail;
  }
}

// Whether a variable of that name exists in the store.
bool IsStoredVariable(const CHAR16* name) {
  UINTN size = 0;
  return gImage.RuntimeServices->GetVariable(const_cast<CHAR16*>(name), &EFI_GLOBAL_VARIABLE, nullptr, &size,
                                             nullptr) == EFI_BUFFER_TOO_SMALL;
}

// Writes one option's variable. A write that fails (a full store) leaves the stored variable
// as it was: an option that was stored before stays bootable under its old bytes and keeps its
// place in "BootOrder". True when the number belongs in "BootOrder".
bool WriteOption(const BootOption* option, const void* data, UINTN size) {
  CHAR16 name[kBootVariableNameChars];
  FormatUcs2(name, sizeof(name), u"Boot%04X", option->OptionNumber);
  if (EFI_ERROR(WriteVariableIfChanged(name, &EFI_GLOBAL_VARIABLE, kOptionAttributes, size, data))) {
    if (IsStoredVariable(name)) return true;
    // Not moved to its upper-case name: the option is still there under the lower-case one,
    // which the launcher reads too.
    return option->LowerCaseName && LowerCaseOptionDigits(name, kBootVariableNameChars - 1) && IsStoredVariable(name);
  }
  // It was read under the lower-case form of its name; the upper-case variable now holds it.
  if (option->LowerCaseName && LowerCaseOptionDigits(name, kBootVariableNameChars - 1))
    gImage.RuntimeServices->SetVariable(name, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
  return true;
}

}  // namespace

bool Ucs2Contains(const CHAR16* text, const CHAR16* part) {
  if (text == nullptr || part == nullptr) return false;
  const UINTN textLength = Ucs2LengthBounded(text, kMaxStringChars);
  const UINTN partLength = Ucs2LengthBounded(part, kMaxStringChars);
  if (partLength > textLength) return false;
  for (UINTN at = 0; at + partLength <= textLength; ++at) {
    UINTN i = 0;
    while (i < partLength && text[at + i] == part[i]) ++i;
    if (i == partLength) return true;
  }
  return false;
}

namespace {

// The bytes of one stored option, encoded before anything is written.
struct Encoded {
  const BootOption* Option;
  void* Data;       // NULL: not encoded (see Kept)
  UINTN Size;
  BOOLEAN Kept;     // not encodable, but its stored variable stays and keeps its place
};

// Whether the option's own variable is there (for an option that cannot be encoded anew).
bool VariableIsStored(UINT16 number) {
  CHAR16 name[kBootVariableNameChars];
  FormatUcs2(name, sizeof(name), u"Boot%04X", number);
  return IsStoredVariable(name);
}

void FreeEncoded(Encoded* all, UINTN count) {
  for (UINTN i = 0; i < count; ++i) FreePool(all[i].Data);
}

}  // namespace

EFI_STATUS WriteBootOptions() {
  // A list that does not stand for what is stored and present is not written back: the stored
  // options and "BootOrder" stay as they are for this boot.
  if (BootOptionList.Incomplete) return EFI_SUCCESS;
  SortBootOptionList(BySortPriority);
  GatherGroupMembers();
  if (BootOptionList.First == nullptr) {
    WriteVariableIfChanged(u"BootOrder", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
    return EFI_SUCCESS;
  }

  // Every option is encoded before the first write, so that one that cannot be encoded for
  // want of pool leaves every variable and "BootOrder" as they are. Without room for the new
  // order or the encodings the stored variables stay as they are too.
  const UINTN count = static_cast<UINTN>(BootOptionList.Count);
  PoolPtr<UINT16> order(static_cast<UINT16*>(AllocBootPool(count * sizeof(UINT16))));
  PoolPtr<Encoded> encoded(static_cast<Encoded*>(AllocZeroedBootPool(count * sizeof(Encoded))));
  if (!order || !encoded) return EFI_OUT_OF_RESOURCES;
  UINTN m = 0;
  const BootOption* option = BootOptionList.First;
  while (option != nullptr && m < count) {
    UINTN skip = 0;
    if (IsStored(option)) {
      Encoded& e = encoded[m];
      e.Option = option;
      UINTN members = 0;
      const EFI_STATUS status = EncodeLoadOption(option, &e.Data, &e.Size, &members);
      if (status == EFI_OUT_OF_RESOURCES) {
        FreeEncoded(encoded.Get(), m);
        return status;
      }
      if (!EFI_ERROR(status)) {
        skip = members;
        ++m;
      } else {
        // An option whose record cannot be laid out again keeps its stored variable, and its
        // place in "BootOrder" while that variable is there.
        e.Kept = VariableIsStored(option->OptionNumber);
        if (e.Kept) ++m;
        // Its members were to be written inside it: they must not take its variable for
        // themselves one by one.
        if (option->FirmwareCreated) skip = FollowersWithNumber(option);
      }
    }
    option = option->Next;
    for (; skip > 0 && option != nullptr; --skip) option = option->Next;
  }

  UINTN n = 0;
  for (UINTN i = 0; i < m; ++i) {
    const Encoded& e = encoded[i];
    if (e.Kept || WriteOption(e.Option, e.Data, e.Size)) order[n++] = e.Option->OptionNumber;
  }
  FreeEncoded(encoded.Get(), m);

  WriteVariableIfChanged(u"BootOrder", &EFI_GLOBAL_VARIABLE, kOptionAttributes, n * sizeof(UINT16), order.Get());
  return EFI_SUCCESS;
}
