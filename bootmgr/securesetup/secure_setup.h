// Secure boot setup synchronisation: steps SyncSecureBootConfig and DispatchExtraFirmwareVolume
// and the operations they are made of.
//
// "SecureBootSetup" (8 bytes) is the platform's secure boot configuration; the bytes used here:
//   byte 0  1: secure boot support is requested
//   byte 2  cleared once, when it is 1 and "CNFG" byte 213 bit 7 says it was not cleared before
//   byte 7  set once to 1 when "CNFG" byte 32 is set (not 0xFF)
// "CNFG" (at most 256 bytes) is the platform configuration record another component writes:
//   byte 32   0xFF: not set
//   byte 213  bit 7: "SecureBootSetup" byte 2 has been cleared
// Both are rewritten with the attributes and size they were read with, each write bracketed by
// PlatformResetProtocol.SetUpdateInProgress(TRUE) and (FALSE).
//
// The extra firmware volume at flash address 0xFF0B0000 (2 MiB) joins the DXE dispatch after
// the fast-boot attempt, unless secure boot is requested and the vendor's own certificate is
// missing from "db". In recovery mode it comes from the recovery image in memory instead.
#pragma once

#include "bootmgr/settings/settings_tables.h"
#include "uefi/base.h"

// "SecureBootSetup" is one of the setting variables (kSecureBootSetupGuid); "CNFG" shares its
// vendor GUID with the settings snapshots.
inline constexpr EFI_GUID kPlatformConfigGuid = kSettingsSnapshotGuid;
// The GUID-extension HOB describing the recovery image: UINT64 base at data offset 0, UINT8 at
// data offset 8 that must be 0 for the image to be used.
inline constexpr EFI_GUID kRecoveryImageHobGuid = {
    0xDAC3CB98, 0x2295, 0x412E, {0x82, 0x6D, 0xFD, 0xEE, 0xA3, 0x20, 0xCF, 0x31}};

// The SignatureOwner that marks the platform vendor's X.509 certificate in "db". The vendor's
// "db" entry must carry the same GUID.
inline constexpr EFI_GUID kVendorCertificateOwner = {
    0x3E1F7C52, 0x9A04, 0x4B6D, {0x8F, 0x21, 0x5C, 0xE0, 0x7A, 0x93, 0xD4, 0x16}};

inline constexpr UINTN kSecureBootSetupSize = 8;
inline constexpr UINTN kSecureBootRequestedByte = 0;
inline constexpr UINTN kSecureBootOneTimeByte = 2;
inline constexpr UINTN kSecureBootConfiguredByte = 7;

inline constexpr UINTN kPlatformConfigMaxSize = 256;
inline constexpr UINTN kPlatformConfigSetByte = 32;
inline constexpr UINT8 kPlatformConfigNotSet = 0xFF;
inline constexpr UINTN kPlatformConfigDoneByte = 213;
inline constexpr UINT8 kPlatformConfigDoneBit = 0x80;

inline constexpr UINT64 kExtraVolumeFlashAddress = 0xFF0B0000;
inline constexpr UINTN kExtraVolumeSize = 0x200000;

// Fields of one FlashAreaTable record used here.
inline constexpr UINTN kFlashRecordAddressOffset = 16;  // UINT64 flash address
inline constexpr UINTN kFlashRecordImageOffset = 24;    // UINT32 offset of the region in the image
inline constexpr UINTN kFlashRecordSizeOffset = 28;     // UINT32 region size
inline constexpr UINTN kFlashRecordMinimum = 32;

// True when "db" holds the vendor certificate: an EFI_CERT_X509_GUID list whose first signature
// is owned by kVendorCertificateOwner. False when "db" cannot be read.
bool HasVendorCertificate();

// The same over the bytes of a signature database (exposed for tests and fuzzing). The walk
// stops at the first list whose header does not fit, whose SignatureListSize is smaller than its
// header or larger than the bytes that remain; only the first signature of each list counts, and
// only when it lies wholly inside its list.
bool SignatureDatabaseHasVendorCertificate(const void* database, UINTN size);
