#include "common/config_tables.h"

#include "common/image_context.h"
#include "common/layer_state.h"

namespace {

// NULL means not found so far. The cache only borrows these pointers and frees nothing.
struct ConfigTableCache {
  const void* HobList;
  EFI_DXE_SERVICES* DxeServices;
};
constinit ConfigTableCache gCache = {};

const EFI_HOB_GENERIC_HEADER* AsHob(const void* p) { return static_cast<const EFI_HOB_GENERIC_HEADER*>(p); }

// The end of the walk: the end-of-list HOB, a HOB too short to step over (a length below its
// own header would never move the walk on), or a HOB that does not lie wholly before the
// end-of-list HOB that the phase handoff table names (its bytes past that point are no HOB's).
struct HobWalk {
  const UINT8* Current;
  UINTN EndOfList;  // address of the end-of-list HOB from the handoff table; 0 when unknown

  bool AtEnd() const {
    const auto* h = AsHob(Current);
    if (Current == nullptr) return true;
    const UINTN at = reinterpret_cast<UINTN>(Current);
    if (EndOfList != 0 && (at > EndOfList || EndOfList - at < sizeof(EFI_HOB_GENERIC_HEADER))) return true;
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return true;
    return EndOfList != 0 && h->HobLength > EndOfList - at;
  }
  void Next() { Current += AsHob(Current)->HobLength; }
  bool IsGuidHob(const EFI_GUID* guid) const {
    const auto* h = AsHob(Current);
    if (h->HobType != EFI_HOB_TYPE_GUID_EXTENSION || h->HobLength < sizeof(EFI_HOB_GUID_TYPE)) return false;
    return reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Current)->Name == *guid;
  }
};

// `at` may be in the middle of the list, but the bound is taken from the handoff table at its
// head, so resumed walks stop at the same place as full ones.
HobWalk StartWalk(const void* at) {
  HobWalk w{static_cast<const UINT8*>(at), 0};
  const auto* list = static_cast<const EFI_HOB_GENERIC_HEADER*>(HobList());
  if (list != nullptr && list->HobType == EFI_HOB_TYPE_HANDOFF &&
      list->HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    const auto* phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
    // An end address at or below the list's start would stop the walk at once; it is ignored, and
    // the walk then relies on HOB types and lengths.
    if (phit->EfiEndOfHobList > reinterpret_cast<UINTN>(list)) w.EndOfList = phit->EfiEndOfHobList;
  }
  return w;
}

}  // namespace

void ResetConfigTableCaches() { gCache = {}; }

void* FindConfigTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID* guid) {
  if (systemTable == nullptr || guid == nullptr || systemTable->ConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i)
    if (systemTable->ConfigurationTable[i].VendorGuid == *guid)
      return systemTable->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// Unlike the pointer form, this one tells a missing entry from an entry whose table is NULL: the
// latter gives EFI_SUCCESS. *table is written only on success.
EFI_STATUS FindConfigTable(const EFI_GUID* guid, void** table) {
  if (guid == nullptr || table == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_SYSTEM_TABLE* st = gImage.SystemTable;
  if (st == nullptr || st->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (st->ConfigurationTable[i].VendorGuid == *guid) {
      *table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

const void* HobList() {
  if (gCache.HobList == nullptr) gCache.HobList = FindConfigTable(gImage.SystemTable, &EFI_HOB_LIST_GUID);
  return gCache.HobList;
}

EFI_BOOT_MODE PhitBootMode() {
  const auto* hob = AsHob(HobList());
  // The handoff table is looked for only as the first HOB; without it, the boot counts as one with
  // full configuration.
  if (hob == nullptr || hob->HobType != EFI_HOB_TYPE_HANDOFF || hob->HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE))
    return BOOT_WITH_FULL_CONFIGURATION;
  return reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hob)->BootMode;
}

const EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID* guid) {
  if (guid == nullptr) return nullptr;
  const void* list = HobList();
  if (list == nullptr) return nullptr;
  for (HobWalk w = StartWalk(list); !w.AtEnd(); w.Next())
    if (w.IsGuidHob(guid)) return reinterpret_cast<const EFI_HOB_GUID_TYPE*>(w.Current);
  return nullptr;
}

EFI_STATUS NextGuidHob(const EFI_GUID* guid, const EFI_HOB_GUID_TYPE** hob) {
  if (guid == nullptr || hob == nullptr || *hob == nullptr) return EFI_INVALID_PARAMETER;
  HobWalk w = StartWalk(*hob);
  if (w.AtEnd()) return EFI_NOT_FOUND;
  // Steps over the given HOB first, so feeding each result back in moves through the matches
  // without repeating one. At the end *hob keeps the last match.
  for (w.Next(); !w.AtEnd(); w.Next()) {
    if (w.IsGuidHob(guid)) {
      *hob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(w.Current);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS NextHobOfType(UINT16 type, const EFI_HOB_GENERIC_HEADER** hob) {
  if (hob == nullptr) return EFI_INVALID_PARAMETER;
  const void* list = HobList();
  if (list == nullptr) return EFI_NOT_FOUND;
  HobWalk w = StartWalk(*hob != nullptr ? static_cast<const void*>(*hob) : list);
  // A NULL *hob starts at the head of the list, which can itself match; otherwise the given HOB
  // has been returned already and is skipped.
  if (*hob != nullptr) {
    if (w.AtEnd()) return EFI_NOT_FOUND;
    w.Next();
  }
  for (; !w.AtEnd(); w.Next()) {
    if (AsHob(w.Current)->HobType == type) {
      *hob = AsHob(w.Current);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

const void* GuidHobData(const EFI_HOB_GUID_TYPE* hob) { return hob + 1; }
UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* hob) {
  // The guard keeps the unsigned subtraction from wrapping on a short HOB. A HobLength of 40 less
  // the 24 bytes of header and GUID leaves 16 bytes of data.
  return hob->Header.HobLength > sizeof(EFI_HOB_GUID_TYPE) ? hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE) : 0;
}

EFI_STATUS DxeServicesTable(EFI_DXE_SERVICES** table) {
  if (gImage.SystemTable == nullptr) return EFI_INVALID_PARAMETER;
  if (gCache.DxeServices == nullptr)
    gCache.DxeServices = static_cast<EFI_DXE_SERVICES*>(FindConfigTable(gImage.SystemTable, &EFI_DXE_SERVICES_TABLE_GUID));
  if (gCache.DxeServices == nullptr) return EFI_NOT_AVAILABLE_YET;
  // A NULL `table` is allowed: the call then only reports whether the services are there, and
  // fills the cache.
  if (table != nullptr) *table = gCache.DxeServices;
  return EFI_SUCCESS;
}
