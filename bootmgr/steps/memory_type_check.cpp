/*
 * Adapts the sizes of the firmware's memory type buckets to what this boot really used, so that
 * the next boot can reserve fitting amounts. WatchMemoryTypeInformation arms a callback for the
 * moment of boot; the callback runs CheckMemoryTypeInformation, which compares the sizes in the
 * HOB with the usage in the configuration table, lets ProposeNextMemoryTypes work out new ones and
 * stores them in a variable. A cold reset may follow. Once a check has run to its end, a flag in
 * gBds turns later calls into no-ops.
 */
#include "bootmgr/steps/memory_type_check.h"

#include "bootmgr/entry/driver_state.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/events.h"
#include "common/image_context.h"
#include "common/pcd.h"
#include "common/pool.h"
#include "uefi/hob.h"

namespace {

// The variables' GUID when the platform announces it with a HOB of this GUID.
inline constexpr EFI_GUID kMemoryTypeVariableGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
// Installing this protocol is the moment of boot for the check.
inline constexpr EFI_GUID kMemoryTypeCheckPointProtocolGuid = {
    0x3677770F, 0xEFB2, 0x43B2, {0xB8, 0xAE, 0xB3, 0x02, 0xE9, 0x60, 0x48, 0x82}};
inline constexpr UINTN kPcdResetOnFirstBoot = 586;

inline constexpr UINT32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT64 kMaxLimitBytes = 0x80000000ull;
inline constexpr UINT64 kPersistentMemoryCapability = 0x8000;
// The 8-byte generic HOB header plus the 16-byte GUID; what lies behind is the payload.
inline constexpr UINTN kGuidHobHeaderSize = 24;
// A configuration table carries no size of its own; its array ends at type 16, and no firmware
// has more buckets than memory types.
inline constexpr UINTN kMaxConfigTableEntries = 64;

// The HOB counts only if its payload is exactly one GUID (length 24 + 16 = 40) equal to the
// standard memory type GUID. Otherwise the variables live under the standard GUID itself.
const EFI_GUID* VariableGuid() {
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(&kMemoryTypeVariableGuid);
  if (hob != nullptr && hob->Header.HobLength == kGuidHobHeaderSize + sizeof(EFI_GUID) &&
      CompareBytes(GuidHobData(hob), &EFI_MEMORY_TYPE_INFORMATION_GUID, sizeof(EFI_GUID)) == 0)
    return &kMemoryTypeVariableGuid;
  return &EFI_MEMORY_TYPE_INFORMATION_GUID;
}

// Write with retry: a write refused with EFI_INVALID_PARAMETER (different attributes) deletes the
// variable and writes it once more.
void WriteWithRetry(const CHAR16* name, const EFI_GUID* guid, UINTN size, void* data) {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  if (rt->SetVariable(name, guid, kVariableAttributes, size, data) == EFI_INVALID_PARAMETER) {
    rt->SetVariable(name, guid, 0, 0, nullptr);
    rt->SetVariable(name, guid, kVariableAttributes, size, data);
  }
}

// A type missing from the table yields 0 pages, which ProposeNextMemoryTypes takes as no reason to
// grow, so the bucket keeps its size.
UINT32 CurrentPages(const EFI_MEMORY_TYPE_INFORMATION* table, UINT32 type) {
  for (UINTN i = 0; i < kMaxConfigTableEntries && table[i].Type != kMemoryTypeListEnd; ++i)
    if (table[i].Type == type) return table[i].NumberOfPages;
  return 0;
}

// Only a new size for one of these types can lead to a reset; changes to others, such as boot
// services data, simply wait for the next boot.
bool MustNotMove(UINT32 type) {
  return type == EfiReservedMemoryType || type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData ||
         type == EfiACPIReclaimMemory || type == EfiACPIMemoryNVS;
}

void EFIAPI MemoryTypeCheckNotify(EFI_EVENT event, void*) {
  BOOLEAN resetNeeded = FALSE;
  CheckMemoryTypeInformation(&resetNeeded);
  // A reset asked for elsewhere through gBds is carried out here too, even when the check itself
  // needs none.
  if (resetNeeded || gBds.ResetRequested) {
    gImage.RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
  // Each event serves once. Only the one that fired is closed; the other may still fire later.
  gImage.BootServices->CloseEvent(event);
}

}  // namespace

// Half of the system memory, persistent memory left out, but at most 2 GiB. With 3 GiB that gives
// 1.5 GiB, or 393216 pages; with 8 GiB the cap applies and gives 524288. Without the DXE services
// or a memory map the cap alone is used.
UINT32 MemoryTypeLimitPages() {
  UINT64 limit = kMaxLimitBytes;
  if (EFI_DXE_SERVICES* dxe = gBds.DxeServices) {
    UINTN count = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR* raw = nullptr;
    if (!EFI_ERROR(dxe->GetMemorySpaceMap(&count, &raw))) {
      PoolPtr<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map(raw);
      UINT64 total = 0;
      for (UINTN i = 0; i < count; ++i)
        if (map[i].GcdMemoryType == EfiGcdMemoryTypeSystemMemory &&
            (map[i].Capabilities & kPersistentMemoryCapability) == 0)
          total += map[i].Length;
      limit = total / 2 < kMaxLimitBytes ? total / 2 : kMaxLimitBytes;
    }
  }
  return static_cast<UINT32>((limit + 4095) / 4096);
}

// Fills Next in every record and returns true only if some size changed and all of them together
// stay within limitPages. On false the Next values may still differ from Previous, so the caller
// must not store them.
bool ProposeNextMemoryTypes(MemoryTypeRecord* records, UINTN count, UINT32 limitPages, UINT32 bootServicesDataPages,
                            UINT32 entryPages) {
  bool changed = false;
  for (UINTN i = 0; i < count; ++i) {
    MemoryTypeRecord& r = records[i];
    if (r.Type == EfiBootServicesData) {
      if (bootServicesDataPages == 0) {
        r.Next = r.Previous;
        continue;
      }
      // Pages already in use at entry are subtracted only if something remains. With 1000 measured
      // and 300 at entry, 700 are left, which round up to 768, a multiple of 256. Unlike the other
      // types, this one may also shrink.
      UINT32 used = bootServicesDataPages > entryPages ? bootServicesDataPages - entryPages : bootServicesDataPages;
      r.Current = used;
      UINT32 rounded = (used + 0xFFu) & ~0xFFu;  // 32-bit: wraps to 0 near the top
      if (rounded == 0 || rounded > limitPages) {
        r.Next = r.Previous;
      } else {
        r.Next = rounded;
        if (r.Next != r.Previous) changed = true;
      }
      continue;
    }
    if (r.Current > limitPages) {
      r.Next = r.Previous;
      continue;
    }
    // Adds a quarter as headroom, in whole pages: 100 becomes 125, while 3 stays 3. If the
    // headroom would break the limit, the bare usage is proposed instead. A bucket of 200 pages
    // with 100 used keeps its 200, as these types never shrink.
    UINT32 grown = r.Current + r.Current / 4;
    UINT32 proposal = grown <= limitPages ? grown : r.Current;
    if (proposal > r.Previous) {
      r.Next = proposal;
      changed = true;
    } else {
      r.Next = r.Previous;
    }
  }
  // Summed in 64 bits, since many 32-bit page counts could overflow together.
  UINT64 sum = 0;
  for (UINTN i = 0; i < count; ++i) sum += records[i].Next;
  return changed && sum <= limitPages;
}

void CheckMemoryTypeInformation(BOOLEAN* resetNeeded) {
  *resetNeeded = FALSE;
  if (gBds.MemoryTypeCheckDone) return;
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(&EFI_MEMORY_TYPE_INFORMATION_GUID);
  if (hob == nullptr || hob->Header.HobLength < kGuidHobHeaderSize) return;
  const EFI_GUID* guid = VariableGuid();
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;

  UINTN probe = 0;
  // A zero-size read distinguishes a missing variable from one that is merely too big for the
  // buffer. It has to come before the write below, which creates the variable.
  bool firstBoot = rt->GetVariable(u"PreviousMemoryTypeInformation", guid, nullptr, &probe, nullptr) == EFI_NOT_FOUND;

  // The HOB is read-only to us: the proposal is written into a copy of its array.
  UINTN arraySize = hob->Header.HobLength - kGuidHobHeaderSize;
  PoolPtr<EFI_MEMORY_TYPE_INFORMATION> array(DuplicatePool(EfiBootServicesData, arraySize == 0 ? 1 : arraySize,
                                                           GuidHobData(hob)));
  if (!array) return;
  WriteWithRetry(u"PreviousMemoryTypeInformation", guid, arraySize, array.Get());

  void* table = nullptr;
  if (EFI_ERROR(FindConfigTable(&EFI_MEMORY_TYPE_INFORMATION_GUID, &table)) || table == nullptr) return;
  const auto* used = static_cast<const EFI_MEMORY_TYPE_INFORMATION*>(table);

  MemoryTypeRecord records[kMaxMemoryTypeRecords] = {};
  UINTN count = 0;
  UINTN entries = arraySize / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  // Stops at the end marker, at the end of the HOB data or when the records are full, whichever
  // comes first.
  while (count < entries && count < kMaxMemoryTypeRecords && array[count].Type != kMemoryTypeListEnd) {
    records[count] = {array[count].Type, array[count].NumberOfPages, CurrentPages(used, array[count].Type), 0};
    ++count;
  }

  // Stays 0 when the HOB has no boot services data entry.
  UINT32 bsData = 0;
  for (UINTN i = 0; i < count; ++i)
    if (records[i].Type == EfiBootServicesData) bsData = MeasureBootServicesDataPages();
  if (ProposeNextMemoryTypes(records, count, MemoryTypeLimitPages(), bsData, gBds.EntryBootServicesDataPages)) {
    // The same buffer has already been stored as the previous sizes, so it can be overwritten now.
    // Entries from count on, the end marker among them, stay as they were.
    for (UINTN i = 0; i < count; ++i) array[i].NumberOfPages = records[i].Next;
    WriteWithRetry(u"MemoryTypeInformation", guid, arraySize, array.Get());
    const PcdProtocols& pcd = PcdAccess();
    if (firstBoot && pcd.Platform != nullptr && pcd.Platform->GetBool(kPcdResetOnFirstBoot)) {
      for (UINTN i = 0; i < count; ++i) {
        if (records[i].Next != records[i].Previous && MustNotMove(records[i].Type)) {
          *resetNeeded = TRUE;
          // Leaves MemoryTypeCheckDone unset, as the caller is about to reset the machine.
          return;
        }
      }
    }
  }
  gBds.MemoryTypeCheckDone = TRUE;
}

EFI_STATUS WatchMemoryTypeInformation() {
  UINT32 mode = gBds.BootModeAtEntry;
  // In these boot modes nothing is armed, so the bucket sizes stay untouched.
  if (mode == BOOT_ON_S4_RESUME || mode == BOOT_ON_FLASH_UPDATE || mode == BOOT_IN_RECOVERY_MODE) return EFI_SUCCESS;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_EVENT event = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MemoryTypeCheckNotify, nullptr, &event);
  if (!EFI_ERROR(status)) {
    void* registration = nullptr;
    bs->RegisterProtocolNotify(&kMemoryTypeCheckPointProtocolGuid, event, &registration);
  }
  EFI_EVENT legacy = nullptr;
  // Armed even if the first event could not be created. If both fire, MemoryTypeCheckDone keeps a
  // completed check from running twice.
  OnLegacyBoot(MemoryTypeCheckNotify, &legacy);
  return EFI_SUCCESS;
}
