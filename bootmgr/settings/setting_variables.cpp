#include "bootmgr/settings/setting_variables.h"

#include "bootmgr/settings/settings_tables.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/platform_reset.h"

namespace {

// A row's index here is also its index in TargetCopy::Taken. The row with the null name ends every
// loop over the table, so it must stay last.
constexpr SettingRequestRow kSetupRows[] = {
    {u"SetPointDevice", 0xBD8, 1},
    {u"FnLockOptions", 0xBDB, 1},
    {u"RightControlKey", 0xBE7, 1},
    {u"BootMenuHotkey", 0xBE9, 1},
    {u"SmartSelfTest", 0xC77, 1},
    {u"TpmSupport", 0x13, 1},
    {u"TpmOperation", 0xF, 1},
    {u"FastBoot", 0x2, 1},
    {u"FbPostTime", 0xC8E, 1},
    {u"RtcWakeType", 0xC80, 1},
    {u"FixedTimeDay", 0xC81, 1},
    {u"FixedTimeHour", 0xC82, 1},
    {u"FixedTimeMin", 0xC83, 1},
    {u"FixedTimeSec", 0xC84, 1},
    {u"PasswordStrength", 0xBDE, 1},
    {u"NextBootWithPxe", 0xCC7, 1},
    {u"AllowNonAdminPassword", 0xBDF, 1},
    {u"BypassPassword", 0xBE0, 1},
    {u"UefiCapsuleFwUpdates", 0xCC8, 1},
    {u"RuvoTypecOutputSetting", 0xBE8, 1},
    {u"MAC_switch", 0xBE3, 1},
    {u"SmbiosLogging", 0xC86, 1},
    {u"SmbiosEventLogFull", 0xC87, 1},
    {u"ControlIommu", 0x999, 1},
    {u"CHASSIS_INTRUDE_DETECT_Support", 0xBE1, 1},
    {u"AntiTamperFirmwareCheck", 0xBE2, 1},
    {u"BiosRollbackProtection", 0xCCC, 1},
    {u"EndorsementHierarchy", 0x1E, 1},
    {u"StorageHierarchy", 0x1D, 1},
    {u"HotkeyAccess", 0xBE5, 1},
    {u"BootIndicator", 0xFCB, 1},
    {u"KeyBoardLight", 0xFCC, 1},
    {u"KbBacklightPresent", 0xFCA, 1},
    {nullptr, 0, 0},
};

constexpr SettingRequestRow kPchSetupRows[] = {
    {u"PchWakeOnLan", 0xD, 1},  {u"SataInterfaceMode", 0x4A, 1}, {u"PchLan", 0xA, 1},
    {u"PchHdAudio", 0x590, 1},  {u"CnviWifiCore", 0x736, 1},     {u"CnviBtCore", 0x737, 1},
    {u"StateAfterG3", 0x21, 1}, {nullptr, 0, 0},
};
constexpr SettingRequestRow kCpuSetupRows[] = {
    {u"HyperThreading", 0x6, 1}, {u"VT", 0xBA, 1},       {u"AesEnable", 0xBB, 1},
    {u"Txt", 0xC2, 1},           {u"EnableGv", 0xA, 1},  {u"EnableHwp", 0xC, 1},
    {u"EnableCx", 0x15, 1},      {u"ActiveSmallCoreCount", 0x230, 1}, {nullptr, 0, 0},
};
constexpr SettingRequestRow kSaSetupRows[] = {
    {u"EnableVtd", 0x7E, 1},           {u"IgdDvmt50PreAlloc", 0x7B, 1},   {u"VmdEnable", 0xF9, 1},
    {u"PcieRootPortEn[0]", 0x279, 1},  {u"DmaControlGuarantee", 0x88, 1}, {u"PcieRootPortEn[2]", 0x27B, 1},
    {nullptr, 0, 0},
};
// Offsets count from the start of the table's own variable: 0x1D here and 0x1D for
// StorageHierarchy in "Setup" are unrelated bytes.
constexpr SettingRequestRow kMeSetupRows[] = {{u"UsbProvision", 0x1D, 1}, {nullptr, 0, 0}};
constexpr SettingRequestRow kZelWrapperSetupRows[] = {{u"TpmDeviceSelection", 0x3, 1}, {nullptr, 0, 0}};

constexpr UINTN RowCount(const SettingRequestRow* rows) {
  UINTN n = 0;
  while (rows[n].Name != nullptr) ++n;
  return n;
}

// Every row has a copy width and lies inside its target's size.
constexpr bool RowsFit(const SettingRequestTarget& target) {
  for (UINTN i = 0; target.Rows[i].Name != nullptr; ++i) {
    UINT8 size = target.Rows[i].Size;
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    // The sum is computed as an int, so a 16-bit offset cannot wrap. KeyBoardLight, for instance,
    // ends at 0xFCC + 1 = 0xFCD, which must not exceed the target's size.
    if (target.Rows[i].Offset + size > target.Size) return false;
  }
  // Taken has kSettingRequestMaxRows elements and is indexed by row without a check at run time,
  // so this bound is what keeps those writes inside it.
  return RowCount(target.Rows) <= kSettingRequestMaxRows;
}

}  // namespace

// The extern declaration in the header gives this constexpr object external linkage; without it
// the name would be local to this source.
constexpr SettingRequestTarget SettingTableA = {u"Setup", &kSetupVariableGuid, kSetupVariableSize, kSetupRows};
constexpr SettingRequestTarget SettingTableB[kSettingTableBTargets] = {
    {u"PchSetup", &kPchSetupGuid, kPchSetupSize, kPchSetupRows},
    {u"CpuSetup", &kCpuSetupGuid, kCpuSetupSize, kCpuSetupRows},
    {u"SaSetup", &kSaSetupGuid, kSaSetupSize, kSaSetupRows},
    {u"MeSetup", &kMeSetupGuid, kMeSetupSize, kMeSetupRows},
    {u"ZelWrapperSetup", &kZelWrapperSetupGuid, kZelWrapperSetupSize, kZelWrapperSetupRows},
};

// The table uses all 33 places of Taken, so adding a row means raising kSettingRequestMaxRows as
// well as this number.
static_assert(RowCount(kSetupRows) == 33);
static_assert(RowsFit(SettingTableA));
static_assert(RowsFit(SettingTableB[0]) && RowsFit(SettingTableB[1]) && RowsFit(SettingTableB[2]) &&
              RowsFit(SettingTableB[3]) && RowsFit(SettingTableB[4]));

namespace {

// A target variable as read, and which of its rows took a requested value.
struct TargetCopy {
  PoolPtr<UINT8> Data;
  UINTN Size = 0;  // as read
  UINT32 Attributes = 0;
  bool Taken[kSettingRequestMaxRows] = {};
  bool Changed = false;
};

// Size goes in as the buffer's capacity and comes back as the stored length. A stored variable
// larger than target.Size fails the read; a shorter one succeeds, and the buffer beyond copy->Size
// then holds nothing from the store.
EFI_STATUS ReadTarget(const SettingRequestTarget& target, TargetCopy* copy) {
  copy->Data.Reset(AllocBootPool(target.Size));
  if (!copy->Data) return EFI_OUT_OF_RESOURCES;
  copy->Size = target.Size;
  return gImage.RuntimeServices->GetVariable(target.Variable, target.Guid, &copy->Attributes, &copy->Size,
                                             copy->Data.Get());
}

// Copies each request of the right size into the copy. A request is only taken when its value
// could be read and the stored variable holds the setting's bytes.
void ApplyRows(const SettingRequestTarget& target, TargetCopy* copy) {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  for (UINTN i = 0; target.Rows[i].Name != nullptr; ++i) {
    const SettingRequestRow& row = target.Rows[i];
    UINTN size = 0;
    if (rt->GetVariable(row.Name, &kSettingRequestGuid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL ||
        size != row.Size)
      continue;
    if (row.Offset + row.Size > copy->Size) continue;
    UINT64 value = 0;
    size = row.Size;
    if (EFI_ERROR(rt->GetVariable(row.Name, &kSettingRequestGuid, nullptr, &size, &value)) || size != row.Size)
      continue;
    // A request is taken (and deleted) whether or not it changes anything, but only a new value
    // is a change that calls for a reset: a request equal to the stored setting, or one that a
    // store refused to delete at the last boot and that now finds its value in place, resets
    // nothing.
    UINT8* at = copy->Data.Get() + row.Offset;
    if (CompareBytes(at, &value, row.Size) != 0) {
      CopyBytes(at, &value, row.Size);
      copy->Changed = true;
    }
    copy->Taken[i] = true;
  }
}

// Writes the target back with what its read returned. Only once it holds the new values are
// the requests deleted: a failed write leaves them for the next boot. True when the write
// carried a change.
bool WriteBack(const SettingRequestTarget& target, TargetCopy* copy, EFI_STATUS* status) {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  *status = rt->SetVariable(target.Variable, target.Guid, copy->Attributes, copy->Size, copy->Data.Get());
  // Returning here keeps the requests and reports no change, so this target does not cause a
  // reset.
  if (EFI_ERROR(*status)) return false;
  for (UINTN i = 0; target.Rows[i].Name != nullptr; ++i)
    if (copy->Taken[i]) rt->SetVariable(target.Rows[i].Name, &kSettingRequestGuid, 0, 0, nullptr);
  return copy->Changed;
}

// Called before any variable is touched, so without the protocol no setting is changed that could
// not be followed by a reset request.
EFI_STATUS LocatePlatformReset(PlatformResetProtocol** reset) {
  return gImage.BootServices->LocateProtocol(&PLATFORM_RESET_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(reset));
}

}  // namespace

EFI_STATUS ApplySettingsTableA() {
  PlatformResetProtocol* reset = nullptr;
  EFI_STATUS status = LocatePlatformReset(&reset);
  if (EFI_ERROR(status)) return status;
  TargetCopy copy;
  status = ReadTarget(SettingTableA, &copy);
  if (EFI_ERROR(status)) return status;
  ApplyRows(SettingTableA, &copy);
  if (WriteBack(SettingTableA, &copy, &status)) reset->SetPendingReset(reset, PLATFORM_RESET_COLD);
  return status;
}

EFI_STATUS ApplySettingsTableB() {
  PlatformResetProtocol* reset = nullptr;
  EFI_STATUS status = LocatePlatformReset(&reset);
  if (EFI_ERROR(status)) return status;
  TargetCopy copies[kSettingTableBTargets];
  // All five targets are read before the first is written, so one failed read leaves every
  // variable and request as it was.
  for (UINTN i = 0; i < kSettingTableBTargets; ++i) {
    status = ReadTarget(SettingTableB[i], &copies[i]);
    if (EFI_ERROR(status)) return status;
  }
  for (UINTN i = 0; i < kSettingTableBTargets; ++i) ApplyRows(SettingTableB[i], &copies[i]);
  bool changed = false;
  // The |= operator does not short-circuit, so each target is written even after an earlier one
  // has reported a change, and a single reset covers them all.
  for (UINTN i = 0; i < kSettingTableBTargets; ++i) changed |= WriteBack(SettingTableB[i], &copies[i], &status);
  if (changed) reset->SetPendingReset(reset, PLATFORM_RESET_COLD);
  return status;
}
