// The gate of fast boot: the ordered checks that may refuse a fast boot before anything is
// changed. Each answers true when fast boot may proceed.
#include "bootmgr/fastboot/fast_boot.h"
#include "bootmgr/fastboot/fast_boot_records.h"
#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/variables.h"
#include "uefi/hob.h"

namespace {

constexpr UINT64 kOsIndicationsFileCapsuleDelivery = 0x4;
// The OS asked for the firmware's user interface: only the full boot reaches it.
constexpr UINT64 kOsIndicationsBootToFirmwareUi = 0x1;

// Capsule GUIDs that announce a firmware update.
constexpr EFI_GUID kUpdateCapsuleGuids[] = {
    {0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}},  // EFI_FMP_CAPSULE_GUID
    {0x4A3CA68B, 0x7723, 0x48FB, {0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D}},
    {0xA6899081, 0xA808, 0x51DA, {0xB2, 0x9E, 0x46, 0x59, 0x86, 0xB4, 0x49, 0x48}},
    {0xD19E4556, 0xD5A5, 0x389B, {0xA1, 0xB4, 0xF2, 0x4A, 0xBE, 0xFA, 0x7B, 0x7D}},
    {0xA9394BB3, 0x1C40, 0x3A4D, {0xB3, 0xFE, 0xFC, 0xAD, 0x2D, 0x2D, 0xCC, 0xBD}},
};

EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID& guid, UINTN* size, void* data) {
  return FastBootGetVariable(name, guid, nullptr, size, data);
}

// Walks the HOB list's capsule HOBs in order until `visit` answers true; true when it did.
template <class Visit> bool AnyCapsuleHob(Visit visit) {
  // The cursor starts at null for the head of the list and NextHobOfType moves it on, so the loop
  // has no increment of its own.
  for (const EFI_HOB_GENERIC_HEADER* hob = nullptr; !EFI_ERROR(NextHobOfType(EFI_HOB_TYPE_UEFI_CAPSULE, &hob));)
    if (visit(hob)) return true;
  return false;
}

// A password flag of the platform: absent, or present and non-zero, lets fast boot proceed.
bool PasswordFlagAllows(const CHAR16* name) {
  // 0xFF stands for "not zero": a read that delivers no byte leaves it in place and does not
  // refuse.
  UINT8 flag = 0xFF;
  UINTN size = sizeof(flag);
  EFI_STATUS status = GetVariable(name, kRuvoVariableGuid, &size, &flag);
  // A flag stored in more than one byte is read whole and judged by its first byte alone: 00 01
  // refuses, 01 00 does not.
  if (status == EFI_BUFFER_TOO_SMALL) {
    void* whole = nullptr;
    status = ReadVariableAlloc(name, &kRuvoVariableGuid, &whole, &size);
    PoolPtr<UINT8> owner(whole);
    if (!EFI_ERROR(status) && size != 0) flag = owner[0];
  }
  // Only a successful read of zero refuses; a read error lets fast boot proceed.
  return !(!EFI_ERROR(status) && flag == 0);
}

}  // namespace

bool BootNextAndModeCheck(const UINT8*) {
  const FastBootPolicy* policy = gFastBoot.Policy;
  if (policy == nullptr || policy->Enabled == 0) return false;
  const EFI_BOOT_MODE mode = PhitBootMode();
  // Invalidating the records gives no verdict by itself; the tests below still run.
  if (mode == BOOT_ON_FLASH_UPDATE) InvalidateFastBootRecords();
  // When resuming from S4 with a valid record, S4FastBoot alone decides and BootNext is not
  // consulted.
  if (policy->IgnoreS4Rule == 0 && mode == BOOT_ON_S4_RESUME && policy->LastBootValid != 0)
    return policy->S4FastBoot != 0;
  UINT16 bootNext = 0;
  UINTN size = sizeof(bootNext);
  // BootNext asks for another option for this one boot, so its presence refuses whatever number it
  // holds.
  if (!EFI_ERROR(GetVariable(u"BootNext", EFI_GLOBAL_VARIABLE, &size, &bootNext))) return false;
  return policy->Enabled != 0;
}

bool CapsuleAndOsIndicationsCheck(const UINT8*) {
  if (AnyCapsuleHob([](const EFI_HOB_GENERIC_HEADER*) { return true; })) return false;
  UINT64 indications = 0;
  UINTN size = sizeof(indications);
  if (!EFI_ERROR(GetVariable(u"OsIndications", EFI_GLOBAL_VARIABLE, &size, &indications)) &&
      (indications & (kOsIndicationsFileCapsuleDelivery | kOsIndicationsBootToFirmwareUi)) != 0)
    return false;
  return true;
}

bool NoUpdateCapsulePending(const UINT8*) {
  return !AnyCapsuleHob([](const EFI_HOB_GENERIC_HEADER* hob) {
    // False here means "not this one": the walk goes on with the next capsule HOB.
    if (hob->HobLength < sizeof(EFI_HOB_UEFI_CAPSULE)) return false;
    const auto* capsule = reinterpret_cast<const EFI_HOB_UEFI_CAPSULE*>(hob);
    // The capsule starts with its header, whose first field is the capsule GUID.
    if (capsule->BaseAddress == 0 || capsule->Length < sizeof(EFI_GUID)) return false;
    EFI_GUID guid;
    // Copied out because the capsule address need not be aligned for an EFI_GUID.
    CopyBytes(&guid, reinterpret_cast<const void*>(static_cast<UINTN>(capsule->BaseAddress)), sizeof(guid));
    for (const EFI_GUID& update : kUpdateCapsuleGuids)
      if (CompareBytes(&guid, &update, sizeof(EFI_GUID)) == 0) return true;
    return false;
  });
}

bool AssignedOrderCheck(const UINT8*) {
  UINT32 order = 0;
  UINTN size = sizeof(order);
  // Only a clear EFI_NOT_FOUND passes. A longer variable gives EFI_BUFFER_TOO_SMALL and so refuses
  // too, which is why the value is never looked at.
  return GetVariable(u"RuvoAssignedBootOrder", kRuvoVariableGuid, &size, &order) == EFI_NOT_FOUND;
}

bool DiskPasswordCheck(const UINT8*) { return PasswordFlagAllows(u"RuvoHddPasswordExist"); }

bool OpalPasswordCheck(const UINT8*) { return PasswordFlagAllows(u"RuvoOpalPasswordExist"); }

bool SetupDataCheck(const UINT8*) {
  // Zero-filled so that a variable shorter than 130 bytes leaves the second field, at bytes 128
  // and 129, partly or wholly zero instead of random.
  UINT8 data[kTavrinSetupSize] = {};
  UINTN size = sizeof(data);
  if (EFI_ERROR(GetVariable(u"TavrinSetup", kTavrinSetupGuid, &size, data))) return true;
  UINT16 first = 0;
  UINT16 second = 0;
  CopyBytes(&first, data, sizeof(first));
  CopyBytes(&second, data + kTavrinSecondField, sizeof(second));
  if (first != 0) {
    // A non-zero first field leaves this mark in the policy; a non-zero second field refuses
    // without one.
    if (FastBootPolicy* policy = LocateFastBootPolicy()) policy->BlockedBySetupData = 1;
    return false;
  }
  return second == 0;
}

constinit const FastBootGateCheck FastBootGate[] = {
    BootNextAndModeCheck, CapsuleAndOsIndicationsCheck, NoUpdateCapsulePending, AssignedOrderCheck,
    DiskPasswordCheck,    OpalPasswordCheck,            SetupDataCheck,         nullptr,
};
