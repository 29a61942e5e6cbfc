// Secure Boot data formats: signature lists and signature data as stored in the image security
// databases, the signature and hash type GUIDs, the image execution information table that
// records verification outcomes, and the authentication descriptor of time-based
// authenticated variables. The database variable names and their vendor GUID are defined with
// the global variables.
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/win_certificate.h"

// ---- Signature types -----------------------------------------------------------------------
inline constexpr EFI_GUID EFI_CERT_SHA1_GUID = {
    0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}};
inline constexpr EFI_GUID EFI_CERT_SHA224_GUID = {
    0x0B6E5233, 0xA65C, 0x44C9, {0x94, 0x07, 0xD9, 0xAB, 0x83, 0xBF, 0xC8, 0xBD}};
inline constexpr EFI_GUID EFI_CERT_SHA256_GUID = {
    0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr EFI_GUID EFI_CERT_SHA384_GUID = {
    0xFF3E5307, 0x9FD0, 0x48C9, {0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01}};
inline constexpr EFI_GUID EFI_CERT_SHA512_GUID = {
    0x093E0FAE, 0xA6C4, 0x4F50, {0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A}};
inline constexpr EFI_GUID EFI_CERT_RSA2048_GUID = {
    0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
inline constexpr EFI_GUID EFI_CERT_RSA2048_SHA256_GUID = {
    0xE2B36190, 0x879B, 0x4A3D, {0xAD, 0x8D, 0xF2, 0xE7, 0xBB, 0xA3, 0x27, 0x84}};
inline constexpr EFI_GUID EFI_CERT_RSA2048_SHA1_GUID = {
    0x67F8444F, 0x8743, 0x48F1, {0xA3, 0x28, 0x1E, 0xAA, 0xB8, 0x73, 0x60, 0x80}};
inline constexpr EFI_GUID EFI_CERT_X509_GUID = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
// X.509 to-be-signed hashes: the digest, then an EFI_TIME of revocation.
inline constexpr EFI_GUID EFI_CERT_X509_SHA256_GUID = {
    0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
inline constexpr EFI_GUID EFI_CERT_X509_SHA384_GUID = {
    0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
inline constexpr EFI_GUID EFI_CERT_X509_SHA512_GUID = {
    0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};
inline constexpr EFI_GUID EFI_CERT_EXTERNAL_MANAGEMENT_GUID = {
    0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}};

// ---- Hash algorithms -----------------------------------------------------------------------
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA1_GUID = {
    0x2AE9D80F, 0x3FB2, 0x4095, {0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA224_GUID = {
    0x8DF01A06, 0x9BD5, 0x4BF7, {0xB0, 0x21, 0xDB, 0x4F, 0xD9, 0xCC, 0xF4, 0x5B}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = {
    0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA384_GUID = {
    0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA512_GUID = {
    0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

// ---- Signature lists -----------------------------------------------------------------------
#pragma pack(push, 1)
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
  UINT8 SignatureData[1];  // SignatureSize - 16 bytes
};

// Followed by SignatureHeaderSize bytes of header, then
// (SignatureListSize - 28 - SignatureHeaderSize) / SignatureSize EFI_SIGNATURE_DATA entries of
// SignatureSize bytes each.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
};
#pragma pack(pop)
static_assert(offsetof(EFI_SIGNATURE_DATA, SignatureData) == 16);
static_assert(sizeof(EFI_SIGNATURE_DATA) == 17);
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);

inline constexpr UINTN EFI_SIGNATURE_DATA_HEADER_SIZE = offsetof(EFI_SIGNATURE_DATA, SignatureData);

// Signature data of the EFI_CERT_X509_SHA*_GUID list types.
#pragma pack(push, 1)
struct EFI_CERT_X509_SHA256 {
  UINT8 ToBeSignedHash[32];
  EFI_TIME TimeOfRevocation;
};
struct EFI_CERT_X509_SHA384 {
  UINT8 ToBeSignedHash[48];
  EFI_TIME TimeOfRevocation;
};
struct EFI_CERT_X509_SHA512 {
  UINT8 ToBeSignedHash[64];
  EFI_TIME TimeOfRevocation;
};
#pragma pack(pop)
static_assert(sizeof(EFI_CERT_X509_SHA256) == 48);
static_assert(sizeof(EFI_CERT_X509_SHA384) == 64);
static_assert(sizeof(EFI_CERT_X509_SHA512) == 80);

// ---- Image execution information table -----------------------------------------------------
typedef UINT32 EFI_IMAGE_EXECUTION_ACTION;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTHENTICATION = 0x00000007;  // mask
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_UNTESTED = 0x00000000;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED = 0x00000001;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED = 0x00000002;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND = 0x00000003;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND = 0x00000004;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_POLICY_FAILED = 0x00000005;
inline constexpr EFI_IMAGE_EXECUTION_ACTION EFI_IMAGE_EXECUTION_INITIALIZED = 0x00000008;

// One record; InfoSize counts the whole record. After the fixed part follow, unaligned: a
// NUL-terminated CHAR16 image name (possibly just the NUL), the image's device path, and the
// signature list (EFI_SIGNATURE_LIST with its entries) that decided the outcome, if any.
#pragma pack(push, 1)
struct EFI_IMAGE_EXECUTION_INFO {
  EFI_IMAGE_EXECUTION_ACTION Action;
  UINT32 InfoSize;
  // CHAR16 Name[]; EFI_DEVICE_PATH_PROTOCOL DevicePath; EFI_SIGNATURE_LIST Signature; follow
};
#pragma pack(pop)
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO) == 8);
static_assert(offsetof(EFI_IMAGE_EXECUTION_INFO, InfoSize) == 4);

// Installed as a configuration table under the image security database GUID; followed by
// NumberOfImages EFI_IMAGE_EXECUTION_INFO records.
struct EFI_IMAGE_EXECUTION_INFO_TABLE {
  static constexpr EFI_GUID Guid = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

  UINTN NumberOfImages;
  // EFI_IMAGE_EXECUTION_INFO InformationInfo[]; follows
};
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE) == 8);

// ---- Authenticated variables ---------------------------------------------------------------
// Prefixes the data of a SetVariable call with the time-based authenticated write access
// attribute. AuthInfo.Hdr.dwLength covers AuthInfo; the variable data follows it.
struct EFI_VARIABLE_AUTHENTICATION_2 {
  EFI_TIME TimeStamp;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo) == 16);
static_assert(offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo.CertType) == 24);
static_assert(offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo.CertData) == 40);
// Bytes before AuthInfo.CertData.
inline constexpr UINTN EFI_VARIABLE_AUTHENTICATION_2_HEADER_SIZE =
    offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo.CertData);

// The older count-based form.
struct EFI_VARIABLE_AUTHENTICATION {
  UINT64 MonotonicCount;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(offsetof(EFI_VARIABLE_AUTHENTICATION, AuthInfo) == 8);
