// Step DispatchExtraFirmwareVolume: the drivers of the extra firmware volume join the DXE
// dispatch, from the flash or, in recovery mode, from the recovery image in memory.
#include "bootmgr/entry/driver_state.h"
#include "bootmgr/securesetup/secure_setup.h"
#include "bootmgr/steps/steps.h"
#include "common/byte_reader.h"
#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/image_context.h"
#include "uefi/hob.h"

namespace {

// Secure boot counts as requested when "SecureBootSetup" reads and its byte 0 is 1.
bool SecureBootRequested() {
  UINT8 setup[kSecureBootSetupSize] = {};
  UINTN size = sizeof setup;
  EFI_STATUS status = gImage.RuntimeServices->GetVariable(u"SecureBootSetup", &kSecureBootSetupGuid, nullptr, &size, setup);
  return !EFI_ERROR(status) && size > kSecureBootRequestedByte && setup[kSecureBootRequestedByte] == 1;
}

// The base of the recovery image to take the volume from, or 0 when the flash copy is used: not
// a recovery boot, no recovery image HOB (or one too short to describe the image), the image
// marked unusable, or no base.
UINT64 RecoveryImageBase() {
  if (PhitBootMode() != BOOT_IN_RECOVERY_MODE) return 0;
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(&kRecoveryImageHobGuid);
  if (hob == nullptr) return 0;
  ByteReader data(GuidHobData(hob), GuidHobDataSize(hob));
  UINT64 base = 0;
  UINT8 unusable = 1;
  if (!data.Read(0, base) || !data.Read(8, unusable) || unusable != 0) return 0;
  return base;
}

// ProcessFirmwareVolume or Dispatch at TPL_APPLICATION, the previous level restored afterwards.
// The level can only be lowered by restoring to it: raise to the highest level to learn the
// current one, restore to TPL_APPLICATION, and raise back to the previous level at the end.
class ApplicationLevel {
 public:
  ApplicationLevel() : previous_(gImage.BootServices->RaiseTPL(TPL_HIGH_LEVEL)) {
    gImage.BootServices->RestoreTPL(TPL_APPLICATION);
  }
  ~ApplicationLevel() {
    if (previous_ > TPL_APPLICATION) gImage.BootServices->RaiseTPL(previous_);
  }
  ApplicationLevel(const ApplicationLevel&) = delete;
  ApplicationLevel& operator=(const ApplicationLevel&) = delete;

 private:
  EFI_TPL previous_;
};

// Every region of FlashAreaTable that holds the extra volume, taken from the recovery image.
bool ProcessRecoveryVolumes(EFI_DXE_SERVICES* dxe, UINT64 imageBase) {
  const FlashAreaRecords& table = gBds.FlashAreaTable;
  if (table.Records == nullptr || table.RecordSize < kFlashRecordMinimum) return false;
  bool processed = false;
  const UINTN count = table.ArraySize / table.RecordSize;
  for (UINTN i = 0; i < count; ++i) {
    ByteReader record(table.Records + i * table.RecordSize, table.RecordSize);
    UINT64 flashAddress = 0;
    UINT32 regionOffset = 0, regionSize = 0;
    if (!record.Read(kFlashRecordAddressOffset, flashAddress) || !record.Read(kFlashRecordImageOffset, regionOffset) ||
        !record.Read(kFlashRecordSizeOffset, regionSize))
      continue;
    if (flashAddress != kExtraVolumeFlashAddress) continue;
    UINTN volume = 0;
    // An address that wraps around is no place inside the image.
    if (!CheckedAdd(static_cast<UINTN>(imageBase), regionOffset, volume) || volume == ~static_cast<UINTN>(0)) continue;
    EFI_HANDLE handle = nullptr;
    ApplicationLevel level;
    if (!EFI_ERROR(dxe->ProcessFirmwareVolume(reinterpret_cast<const VOID*>(volume), regionSize, &handle)))
      processed = true;
  }
  return processed;
}

}  // namespace

EFI_STATUS DispatchExtraFirmwareVolume() {
  if (SecureBootRequested() && !HasVendorCertificate()) return EFI_SECURITY_VIOLATION;
  EFI_DXE_SERVICES* dxe = gBds.DxeServices;
  if (dxe == nullptr) return EFI_NOT_FOUND;

  const UINT64 recoveryBase = RecoveryImageBase();
  if (recoveryBase == 0) {
    EFI_HANDLE handle = nullptr;
    dxe->ProcessFirmwareVolume(reinterpret_cast<const VOID*>(static_cast<UINTN>(kExtraVolumeFlashAddress)),
                               kExtraVolumeSize, &handle);
    dxe->Dispatch();
    return EFI_SUCCESS;
  }

  if (!ProcessRecoveryVolumes(dxe, recoveryBase)) return EFI_NOT_FOUND;
  ApplicationLevel level;
  dxe->Dispatch();
  return EFI_SUCCESS;
}
