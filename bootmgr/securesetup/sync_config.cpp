// Step SyncSecureBootConfig: the two one-time adjustments of "SecureBootSetup" that "CNFG"
// drives, and the two flags reported to the shared status record.
#include "bootmgr/securesetup/secure_setup.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/image_context.h"
#include "uefi/protocols/platform_reset.h"
#include "uefi/protocols/shared_status.h"

namespace {

struct StoredVariable {
  const CHAR16* Name;
  const EFI_GUID* Guid;
  UINT32 Attributes;
  UINTN Size;  // as read
  UINT8* Data;
};

// "CNFG": at most 256 bytes. The buffer starts full of 0xFF, so a byte that a shorter record
// does not hold reads as "not set" (byte 32) or "already done" (byte 213) and asks for nothing.
EFI_STATUS ReadPlatformConfig(StoredVariable* v) {
  FillBytes(v->Data, kPlatformConfigMaxSize, 0xFF);
  v->Size = kPlatformConfigMaxSize;
  return gImage.RuntimeServices->GetVariable(v->Name, v->Guid, &v->Attributes, &v->Size, v->Data);
}

// "SecureBootSetup": only a record of its full 8 bytes is worked on. Bytes it does not hold could
// neither be set nor written back, and a one-time change that cannot be stored would be made
// again at every boot.
EFI_STATUS ReadSecureBootSetup(StoredVariable* v) {
  ZeroBytes(v->Data, kSecureBootSetupSize);
  v->Size = kSecureBootSetupSize;
  EFI_STATUS status = gImage.RuntimeServices->GetVariable(v->Name, v->Guid, &v->Attributes, &v->Size, v->Data);
  if (EFI_ERROR(status)) return status;
  return v->Size == kSecureBootSetupSize ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS WriteBack(const StoredVariable& v) {
  return gImage.RuntimeServices->SetVariable(v.Name, v.Guid, v.Attributes, v.Size, v.Data);
}

// Changes one byte and writes the variable back; the copy keeps the stored value when the write
// fails, so that what is decided and reported afterwards matches the store.
EFI_STATUS ChangeByte(StoredVariable* v, UINTN offset, UINT8 value) {
  const UINT8 before = v->Data[offset];
  v->Data[offset] = value;
  EFI_STATUS status = WriteBack(*v);
  if (EFI_ERROR(status)) v->Data[offset] = before;
  return status;
}

// The shared status record: byte 0 tells that "SecureBootSetup" byte 7 is 1, byte 1 that
// "CNFG" byte 32 is set. Written only over a record that carries the "CVBB" signature.
void ReportStatus(UINT8 configured, UINT8 platformConfigSet) {
  SharedStatusProtocol* status = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateProtocol(&SHARED_STATUS_PROTOCOL_GUID, nullptr,
                                                    reinterpret_cast<void**>(&status))) ||
      status == nullptr || status->OwnerRecord == nullptr)
    return;
  UINT32 address = 0;
  CopyBytes(&address, static_cast<const UINT8*>(status->OwnerRecord) + SHARED_STATUS_ADDRESS_OFFSET, sizeof address);
  if (address == 0) return;
  auto* record = reinterpret_cast<UINT8*>(static_cast<UINTN>(address));
  if (CompareBytes(record, SHARED_STATUS_SIGNATURE, sizeof SHARED_STATUS_SIGNATURE) != 0) return;
  record[0] = configured;
  record[1] = platformConfigSet;
}

}  // namespace

EFI_STATUS SyncSecureBootConfig() {
  UINT8 configBytes[kPlatformConfigMaxSize];
  StoredVariable config = {u"CNFG", &kPlatformConfigGuid, 0, 0, configBytes};
  EFI_STATUS status = ReadPlatformConfig(&config);
  if (EFI_ERROR(status)) return status;

  UINT8 setupBytes[kSecureBootSetupSize];
  StoredVariable setup = {u"SecureBootSetup", &kSecureBootSetupGuid, 0, 0, setupBytes};
  status = ReadSecureBootSetup(&setup);
  if (EFI_ERROR(status)) return status;

  PlatformResetProtocol* reset = nullptr;
  status = gImage.BootServices->LocateProtocol(&PLATFORM_RESET_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&reset));
  if (EFI_ERROR(status)) return status;
  if (reset == nullptr || reset->SetUpdateInProgress == nullptr) return EFI_NOT_FOUND;

  const bool platformConfigSet = configBytes[kPlatformConfigSetByte] != kPlatformConfigNotSet;

  if ((configBytes[kPlatformConfigDoneByte] & kPlatformConfigDoneBit) == 0 && setupBytes[kSecureBootOneTimeByte] == 1) {
    reset->SetUpdateInProgress(reset, TRUE);
    // "CNFG" records the clearing only once it is stored; otherwise the next boot tries again.
    if (!EFI_ERROR(ChangeByte(&setup, kSecureBootOneTimeByte, 0)))
      ChangeByte(&config, kPlatformConfigDoneByte,
                 static_cast<UINT8>(configBytes[kPlatformConfigDoneByte] | kPlatformConfigDoneBit));
    reset->SetUpdateInProgress(reset, FALSE);
  }

  if (setupBytes[kSecureBootConfiguredByte] == 0 && platformConfigSet) {
    reset->SetUpdateInProgress(reset, TRUE);
    ChangeByte(&setup, kSecureBootConfiguredByte, 1);
    reset->SetUpdateInProgress(reset, FALSE);
  }

  ReportStatus(setupBytes[kSecureBootConfiguredByte] == 1 ? 1 : 0, platformConfigSet ? 1 : 0);
  return EFI_SUCCESS;
}
