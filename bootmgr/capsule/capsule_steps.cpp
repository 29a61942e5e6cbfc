// The capsule steps: the hand-over variables are removed, the platform's hooks are called, and
// the capsules that ask for it are published as configuration tables.
#include "bootmgr/capsule/capsule.h"
#include "bootmgr/capsule/capsule_state.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/format.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/hob.h"

namespace {

constexpr CHAR16 kCapsuleUpdateDataName[] = u"CapsuleUpdateData";
constexpr UINTN kVariableNameBytes = 60;

// ---- Capsule HOBs ------------------------------------------------------------------------------

// A capsule HOB whose capsule header can be read and is consistent: the header lies inside the
// length the HOB gives, and its own sizes stay inside that length too.
struct CapsuleRef {
  const EFI_CAPSULE_HEADER* Header;
  EFI_GUID Guid;
  UINT32 Flags;
};

// Walks the HOB list from its start to the end-of-list HOB. A HOB too short to step over ends
// the walk, as does one beyond the end the phase handoff table names.
struct CapsuleHobWalk {
  const UINT8* Current;
  UINTN EndOfList;

  static CapsuleHobWalk Start() {
    const auto* list = static_cast<const EFI_HOB_GENERIC_HEADER*>(HobList());
    CapsuleHobWalk w{reinterpret_cast<const UINT8*>(list), 0};
    if (list != nullptr && list->HobType == EFI_HOB_TYPE_HANDOFF &&
        list->HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
      const auto* phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
      if (phit->EfiEndOfHobList > reinterpret_cast<UINTN>(list))
        w.EndOfList = static_cast<UINTN>(phit->EfiEndOfHobList);
    }
    return w;
  }
  const EFI_HOB_GENERIC_HEADER* Hob() const { return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Current); }
  bool AtEnd() const {
    if (Current == nullptr) return true;
    if (EndOfList != 0 && reinterpret_cast<UINTN>(Current) > EndOfList) return true;
    return Hob()->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob()->HobLength < sizeof(EFI_HOB_GENERIC_HEADER);
  }
  void Next() { Current += Hob()->HobLength; }

  // The capsule of the current HOB, when it is a capsule HOB with a usable header.
  bool Capsule(CapsuleRef* ref) const {
    if (Hob()->HobType != EFI_HOB_TYPE_UEFI_CAPSULE || Hob()->HobLength < sizeof(EFI_HOB_UEFI_CAPSULE)) return false;
    const auto* hob = reinterpret_cast<const EFI_HOB_UEFI_CAPSULE*>(Current);
    if (hob->BaseAddress == 0 || hob->Length < sizeof(EFI_CAPSULE_HEADER)) return false;
    const auto* header = reinterpret_cast<const EFI_CAPSULE_HEADER*>(static_cast<UINTN>(hob->BaseAddress));
    if (header->HeaderSize < sizeof(EFI_CAPSULE_HEADER) || header->CapsuleImageSize < header->HeaderSize ||
        header->CapsuleImageSize > hob->Length)
      return false;
    *ref = CapsuleRef{header, header->CapsuleGuid, header->Flags};
    return true;
  }
};

bool AsksForTable(const CapsuleRef& capsule) { return (capsule.Flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) != 0; }

bool HasConfigTable(const EFI_GUID& guid) {
  void* table = nullptr;
  return !EFI_ERROR(FindConfigTable(&guid, &table));
}

// The pointer array of a capsule table, which runs past the one element its declaration shows.
VOID** CapsulePointers(EFI_CAPSULE_TABLE* table) {
  return reinterpret_cast<VOID**>(reinterpret_cast<UINT8*>(table) + offsetof(EFI_CAPSULE_TABLE, CapsulePtr));
}

// The capsules after `from` (exclusive) with this GUID that ask for a table; they are written
// to `pointers` from index 1 when it is given.
UINTN LaterMatches(CapsuleHobWalk from, const EFI_GUID& guid, VOID** pointers) {
  UINTN n = 0;
  for (from.Next(); !from.AtEnd(); from.Next()) {
    CapsuleRef later;
    if (!from.Capsule(&later) || !AsksForTable(later) || !(later.Guid == guid)) continue;
    ++n;
    if (pointers != nullptr) pointers[n] = const_cast<EFI_CAPSULE_HEADER*>(later.Header);
  }
  return n;
}

}  // namespace

EFI_STATUS PublishCapsuleTables() {
  EFI_STATUS result = EFI_SUCCESS;
  for (CapsuleHobWalk w = CapsuleHobWalk::Start(); !w.AtEnd(); w.Next()) {
    CapsuleRef capsule;
    if (!w.Capsule(&capsule) || !AsksForTable(capsule) || HasConfigTable(capsule.Guid)) continue;

    const UINTN n = LaterMatches(w, capsule.Guid, nullptr) + 1;
    // CapsuleArrayNumber, padded to 8 bytes, then n pointers.
    const UINTN size = offsetof(EFI_CAPSULE_TABLE, CapsulePtr) + n * sizeof(VOID*);
    PoolPtr<EFI_CAPSULE_TABLE> table(AllocPool(EfiRuntimeServicesData, size));
    if (!table) return EFI_OUT_OF_RESOURCES;
    ZeroBytes(table.Get(), size);
    table->CapsuleArrayNumber = static_cast<UINT32>(n);
    VOID** pointers = CapsulePointers(table.Get());
    pointers[0] = const_cast<EFI_CAPSULE_HEADER*>(capsule.Header);
    LaterMatches(w, capsule.Guid, pointers);

    const EFI_STATUS status = gImage.BootServices->InstallConfigurationTable(&capsule.Guid, table.Get());
    if (EFI_ERROR(status)) {
      result = status;
      continue;  // the table is freed: nothing refers to it
    }
    table.Release();  // the configuration table keeps it for the operating system
  }
  return result;
}

EFI_STATUS CleanCapsuleVariables() {
  if (gCapsule.VariablesCleaned) return EFI_SUCCESS;
  gCapsule.VariablesCleaned = TRUE;

  // "CapsuleUpdateData", then "CapsuleUpdateData1", "CapsuleUpdateData2", ... while they exist.
  CHAR16 name[kVariableNameBytes / sizeof(CHAR16)];
  for (UINT32 index = 0;; ++index) {
    if (index == 0)
      FormatUcs2(name, sizeof name, u"%s", kCapsuleUpdateDataName);
    else
      FormatUcs2(name, sizeof name, u"%s%d", kCapsuleUpdateDataName, index);
    const EFI_STATUS status =
        gImage.RuntimeServices->SetVariable(name, &CAPSULE_UPDATE_DATA_VARIABLE_GUID, 0, 0, nullptr);
    if (EFI_ERROR(status) || index == 0x7FFFFFFF) break;
  }

  CAPSULE_CLEANUP_HOOK_PROTOCOL* hook = nullptr;
  if (!EFI_ERROR(gImage.BootServices->LocateProtocol(&CAPSULE_CLEANUP_HOOK_PROTOCOL_GUID, nullptr,
                                                     reinterpret_cast<void**>(&hook))) &&
      hook != nullptr && hook->Notify != nullptr)
    hook->Notify(hook, 0);

  return PublishCapsuleTables();
}

EFI_STATUS RunCapsuleHook() {
  CAPSULE_PROCESS_HOOK_PROTOCOL* hook = nullptr;
  const EFI_STATUS status = gImage.BootServices->LocateProtocol(&CAPSULE_PROCESS_HOOK_PROTOCOL_GUID, nullptr,
                                                                reinterpret_cast<void**>(&hook));
  if (EFI_ERROR(status)) return status;
  if (hook == nullptr || hook->Run == nullptr) return EFI_NOT_READY;
  return hook->Run();
}
