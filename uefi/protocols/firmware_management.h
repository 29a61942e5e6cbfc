// Firmware management: the protocol through which a device's firmware images are described,
// read, checked and updated (with its image descriptor and progress callback), the layout of
// a firmware-management capsule (EFI_FMP_CAPSULE_GUID) with its per-image headers, and the
// authentication header that precedes an authenticated update image.
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/win_certificate.h"

// ---- Image descriptor ----------------------------------------------------------------------
inline constexpr UINT32 EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION = 3;

// AttributesSupported / AttributesSetting.
inline constexpr UINT64 IMAGE_ATTRIBUTE_IMAGE_UPDATABLE = 0x0000000000000001ull;
inline constexpr UINT64 IMAGE_ATTRIBUTE_RESET_REQUIRED = 0x0000000000000002ull;
inline constexpr UINT64 IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED = 0x0000000000000004ull;
inline constexpr UINT64 IMAGE_ATTRIBUTE_IN_USE = 0x0000000000000008ull;
inline constexpr UINT64 IMAGE_ATTRIBUTE_UEFI_IMAGE = 0x0000000000000010ull;
inline constexpr UINT64 IMAGE_ATTRIBUTE_DEPENDENCY = 0x0000000000000020ull;

// Compatibilities.
inline constexpr UINT64 IMAGE_COMPATIBILITY_CHECK_SUPPORTED = 0x0000000000000001ull;

// CheckImage's ImageUpdatable.
inline constexpr UINT32 IMAGE_UPDATABLE_VALID = 0x00000001;
inline constexpr UINT32 IMAGE_UPDATABLE_INVALID = 0x00000002;
inline constexpr UINT32 IMAGE_UPDATABLE_INVALID_TYPE = 0x00000004;
inline constexpr UINT32 IMAGE_UPDATABLE_INVALID_OLD = 0x00000008;
inline constexpr UINT32 IMAGE_UPDATABLE_VALID_WITH_VENDOR_CODE = 0x00000010;

// LastAttemptStatus.
inline constexpr UINT32 LAST_ATTEMPT_STATUS_SUCCESS = 0x00000000;
inline constexpr UINT32 LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL = 0x00000001;
inline constexpr UINT32 LAST_ATTEMPT_STATUS_ERROR_INSUFFICIENT_RESOURCES = 0x00000002;
inline constexpr UINT32 LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION = 0x00000003;
inline constexpr UINT32 LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT = 0x00000004;
inline constexpr UINT32 LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR = 0x00000005;
inline constexpr UINT32 LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_AC = 0x00000006;
inline constexpr UINT32 LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_BATT = 0x00000007;
inline constexpr UINT32 LAST_ATTEMPT_STATUS_ERROR_UNSATISFIED_DEPENDENCIES = 0x00000008;

// Package version value meaning "not supported; versions are per image".
inline constexpr UINT32 PACKAGE_VERSION_NOT_SUPPORTED = 0xFFFFFFFF;

// Descriptor version 3. Producers of later versions append members; GetImageInfo reports the
// stride in DescriptorSize, and readers step through the array by that size.
struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  UINT8 ImageIndex;  // 1-based
  EFI_GUID ImageTypeId;
  UINT64 ImageId;
  CHAR16* ImageIdName;
  UINT32 Version;
  CHAR16* VersionName;
  UINTN Size;
  UINT64 AttributesSupported;
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  // Version 2 and later.
  UINT32 LowestSupportedImageVersion;
  // Version 3 and later.
  UINT32 LastAttemptVersion;
  UINT32 LastAttemptStatus;
  UINT64 HardwareInstance;
};
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 112);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) == 4);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageId) == 24);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageIdName) == 32);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Version) == 40);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, VersionName) == 48);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Size) == 56);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, AttributesSupported) == 64);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Compatibilities) == 80);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LowestSupportedImageVersion) == 88);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LastAttemptVersion) == 92);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LastAttemptStatus) == 96);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, HardwareInstance) == 104);

// ---- Firmware management protocol ----------------------------------------------------------
inline constexpr EFI_GUID EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID = {
    0x86C77A67, 0x0B97, 0x4633, {0xA1, 0x87, 0x49, 0x10, 0x4D, 0x06, 0x85, 0xC7}};

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL;

// Completion: 1 to 100 percent.
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS)(IN UINTN Completion);

typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO)(
    IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, IN OUT UINTN* ImageInfoSize,
    IN OUT EFI_FIRMWARE_IMAGE_DESCRIPTOR* ImageInfo, OUT UINT32* DescriptorVersion, OUT UINT8* DescriptorCount,
    OUT UINTN* DescriptorSize, OUT UINT32* PackageVersion, OUT CHAR16** PackageVersionName);
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE)(IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This,
                                                                       IN UINT8 ImageIndex, OUT VOID* Image,
                                                                       IN OUT UINTN* ImageSize);
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE)(
    IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, IN UINT8 ImageIndex, IN CONST VOID* Image, IN UINTN ImageSize,
    IN CONST VOID* VendorCode OPTIONAL, IN EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress OPTIONAL,
    OUT CHAR16** AbortReason);
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_CHECK_IMAGE)(IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This,
                                                                         IN UINT8 ImageIndex,
                                                                         IN CONST VOID* Image,
                                                                         IN UINTN ImageSize,
                                                                         OUT UINT32* ImageUpdatable);
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_PACKAGE_INFO)(
    IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, OUT UINT32* PackageVersion, OUT CHAR16** PackageVersionName,
    OUT UINT32* PackageVersionNameMaxLen, OUT UINT64* AttributesSupported, OUT UINT64* AttributesSetting);
typedef EFI_STATUS(EFIAPI* EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_PACKAGE_INFO)(
    IN EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, IN CONST VOID* Image, IN UINTN ImageSize,
    IN CONST VOID* VendorCode, IN UINT32 PackageVersion, IN CONST CHAR16* PackageVersionName);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;

  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE_INFO GetImageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_IMAGE GetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_IMAGE SetImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_CHECK_IMAGE CheckImage;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GET_PACKAGE_INFO GetPackageInfo;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL_SET_PACKAGE_INFO SetPackageInfo;
};
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL) == 48);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL, SetImage) == 16);

// ---- Firmware management capsule -----------------------------------------------------------
// CapsuleGuid of an EFI_CAPSULE_HEADER whose body is an EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER.
inline constexpr EFI_GUID EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID = {
    0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}};
inline constexpr EFI_GUID EFI_FMP_CAPSULE_GUID = EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID;

inline constexpr UINT32 EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION = 0x00000001;
inline constexpr UINT32 EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_INIT_VERSION = 0x00000003;

// ImageCapsuleSupport.
inline constexpr UINT64 CAPSULE_SUPPORT_AUTHENTICATION = 0x0000000000000001ull;
inline constexpr UINT64 CAPSULE_SUPPORT_DEPENDENCY = 0x0000000000000002ull;

#pragma pack(push, 1)
// Followed by ItemOffsetList: EmbeddedDriverCount + PayloadItemCount UINT64 offsets from the
// start of this header, drivers first, then the EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADERs.
struct EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER {
  UINT32 Version;
  UINT16 EmbeddedDriverCount;
  UINT16 PayloadItemCount;
  // UINT64 ItemOffsetList[]; follows
};

// Followed by UpdateImageSize bytes of image, then UpdateVendorCodeSize bytes of vendor code.
// Version 1 ends before UpdateHardwareInstance, version 2 before ImageCapsuleSupport.
struct EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER {
  UINT32 Version;
  EFI_GUID UpdateImageTypeId;
  UINT8 UpdateImageIndex;
  UINT8 reserved_bytes[3];
  UINT32 UpdateImageSize;
  UINT32 UpdateVendorCodeSize;
  UINT64 UpdateHardwareInstance;  // version 2 and later
  UINT64 ImageCapsuleSupport;     // version 3 and later
};
#pragma pack(pop)
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER) == 8);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, PayloadItemCount) == 6);
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER) == 48);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageTypeId) == 4);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageIndex) == 20);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageSize) == 24);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateVendorCodeSize) == 28);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateHardwareInstance) == 32);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, ImageCapsuleSupport) == 40);

// Header sizes of the three image header versions.
inline constexpr UINTN EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_V1_SIZE =
    offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateHardwareInstance);
inline constexpr UINTN EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_V2_SIZE =
    offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, ImageCapsuleSupport);
inline constexpr UINTN EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_V3_SIZE =
    sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER);

// ---- Image authentication ------------------------------------------------------------------
// Precedes an update image when IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED is set. AuthInfo is a
// WIN_CERT_TYPE_EFI_GUID certificate with CertType EFI_CERT_TYPE_PKCS7_GUID whose signature
// covers the image data followed by MonotonicCount.
struct EFI_FIRMWARE_IMAGE_AUTHENTICATION {
  UINT64 MonotonicCount;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(offsetof(EFI_FIRMWARE_IMAGE_AUTHENTICATION, AuthInfo) == 8);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_AUTHENTICATION, AuthInfo.CertData) == 32);
// Bytes before AuthInfo.CertData.
inline constexpr UINTN EFI_FIRMWARE_IMAGE_AUTHENTICATION_HEADER_SIZE =
    offsetof(EFI_FIRMWARE_IMAGE_AUTHENTICATION, AuthInfo.CertData);
