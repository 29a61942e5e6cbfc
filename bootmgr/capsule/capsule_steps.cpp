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

// The capsule of a capsule HOB, when its header can be read and is consistent.
bool CapsuleOf(const EFI_HOB_GENERIC_HEADER* h, CapsuleRef* ref) {
  if (h->HobLength < sizeof(EFI_HOB_UEFI_CAPSULE)) return false;
  const auto* hob = reinterpret_cast<const EFI_HOB_UEFI_CAPSULE*>(h);
  if (hob->BaseAddress == 0 || hob->Length < sizeof(EFI_CAPSULE_HEADER)) return false;
  const auto* header = reinterpret_cast<const EFI_CAPSULE_HEADER*>(static_cast<UINTN>(hob->BaseAddress));
  if (header->HeaderSize < sizeof(EFI_CAPSULE_HEADER) || header->CapsuleImageSize < header->HeaderSize ||
      header->CapsuleImageSize > hob->Length)
    return false;
  *ref = CapsuleRef{header, header->CapsuleGuid, header->Flags};
  return true;
}

// The next capsule HOB after *hob (the first when *hob is NULL); false at the end of the list.
bool NextCapsuleHob(const EFI_HOB_GENERIC_HEADER** hob) { return !EFI_ERROR(NextHobOfType(EFI_HOB_TYPE_UEFI_CAPSULE, hob)); }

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
UINTN LaterMatches(const EFI_HOB_GENERIC_HEADER* from, const EFI_GUID& guid, VOID** pointers) {
  UINTN n = 0;
  for (const EFI_HOB_GENERIC_HEADER* h = from; NextCapsuleHob(&h);) {
    CapsuleRef later;
    if (!CapsuleOf(h, &later) || !AsksForTable(later) || !(later.Guid == guid)) continue;
    ++n;
    if (pointers != nullptr) pointers[n] = const_cast<EFI_CAPSULE_HEADER*>(later.Header);
  }
  return n;
}

}  // namespace

EFI_STATUS PublishCapsuleTables() {
  EFI_STATUS result = EFI_SUCCESS;
  for (const EFI_HOB_GENERIC_HEADER* w = nullptr; NextCapsuleHob(&w);) {
    CapsuleRef capsule;
    if (!CapsuleOf(w, &capsule) || !AsksForTable(capsule) || HasConfigTable(capsule.Guid)) continue;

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
