// Secure Boot image verification: the image check that decides whether an image that is not
// from trusted firmware may run, against the databases "db" (allowed), "dbx" (forbidden) and
// "dbt" (time-stamping authorities).
//
// The check is registered only when the boot manager signals the start of BDS (the BDS-start
// marker protocol); "SecureBoot" is read then, once, and the signature service located. At
// every verification "AuditMode" and the databases are read afresh. Every refusal (in audit
// mode every finding) is recorded in the image execution information table, and the "db" entry
// that authorised an image is published in DbAuthorityRecord.
//
//   ArmImageVerification(event, context);  // from the BDS-start notification (security.cpp)
#pragma once

#include "uefi/device_path.h"
#include "uefi/protocols/signature_service.h"

// Policy for an origin: verify, and refuse with EFI_ACCESS_DENIED when verification fails.
inline constexpr UINT8 ORIGIN_POLICY_DENY_ON_FAILURE = 4;
// Bytes of the origin policy record ("SecureBootSetup") for option ROM, removable and fixed
// media images.
inline constexpr UINTN kOriginPolicyOptionRom = 4;
inline constexpr UINTN kOriginPolicyRemovable = 5;
inline constexpr UINTN kOriginPolicyFixed = 6;
inline constexpr UINTN kOriginPolicySize = 8;

inline constexpr EFI_GUID kSecureBootSetupGuid = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
// Configuration table: the "db" entry that authorised the last image let through.
inline constexpr EFI_GUID kDbAuthorityRecordGuid = {
    0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};

struct DbAuthorityRecord {
  UINT32 Offset;         // of the signature (its owner GUID) within the "db" variable data
  UINT32 SignatureSize;  // of its list
};
static_assert(sizeof(DbAuthorityRecord) == 8);

struct ImageVerificationState {
  UINT8 OriginPolicy[kOriginPolicySize];
  UINT8 Enforce;  // from "SecureBoot" at arming
  SIGNATURE_SERVICE_PROTOCOL* SignatureService;  // NULL when absent at arming
  DbAuthorityRecord Authority;                   // the authorising "db" entry, until published
  void* ExecutionInfo;                           // the table this driver installed last
  UINTN ExecutionInfoSize;
  UINT32 ArmCount;
};

extern constinit ImageVerificationState gImageVerification;

// Forgets everything (called by the image entry).
void ResetImageVerification();

// The arming notification: origin policy record, "SecureBoot", the signature service, and the
// registration of ImageVerification. Each run registers the check once more.
void EFIAPI ArmImageVerification(EFI_EVENT event, void* context);

// The image check (operations IMAGE_CHECK_VERIFY | IMAGE_CHECK_NEEDS_FILE).
//   EFI_SUCCESS        trusted firmware, enforcement off, authorised, or audit mode
//   EFI_ACCESS_DENIED  refused (and recorded)
EFI_STATUS ImageVerification(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file, void* fileBuffer,
                             UINTN fileSize, BOOLEAN bootPolicy);
