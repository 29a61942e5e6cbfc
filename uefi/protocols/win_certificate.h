// Authenticode-style certificate headers: WIN_CERTIFICATE and its UEFI forms
// (WIN_CERTIFICATE_UEFI_GUID, WIN_CERTIFICATE_EFI_PKCS1_15), with the certificate type GUIDs
// that appear inside them. Shared by the PE security directory, authenticated variables and
// firmware-management image authentication.
#pragma once

#include "uefi/base.h"

inline constexpr UINT16 WIN_CERT_REVISION_1_0 = 0x0100;
inline constexpr UINT16 WIN_CERT_REVISION_2_0 = 0x0200;

inline constexpr UINT16 WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
inline constexpr UINT16 WIN_CERT_TYPE_EFI_PKCS115 = 0x0EF0;
inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;

// CertType of a WIN_CERTIFICATE_UEFI_GUID holding a DER PKCS#7 SignedData.
inline constexpr EFI_GUID EFI_CERT_TYPE_PKCS7_GUID = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
// CertType of a WIN_CERTIFICATE_UEFI_GUID holding an EFI_CERT_BLOCK_RSA_2048_SHA256.
inline constexpr EFI_GUID EFI_CERT_TYPE_RSA2048_SHA256_GUID = {
    0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};

// Every certificate entry starts with this header; dwLength covers the header and the data.
struct WIN_CERTIFICATE {
  UINT32 dwLength;
  UINT16 wRevision;
  UINT16 wCertificateType;
  // UINT8 bCertificate[]; follows
};
static_assert(sizeof(WIN_CERTIFICATE) == 8);
static_assert(offsetof(WIN_CERTIFICATE, wCertificateType) == 6);

// wCertificateType WIN_CERT_TYPE_EFI_GUID: the data format is named by CertType.
struct WIN_CERTIFICATE_UEFI_GUID {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
  UINT8 CertData[1];  // dwLength - 24 bytes
};
static_assert(offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType) == 8);
static_assert(offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData) == 24);
// Bytes before CertData.
inline constexpr UINTN WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE = offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData);

// wCertificateType WIN_CERT_TYPE_EFI_PKCS115: a PKCS#1 v1.5 signature over a hash.
struct WIN_CERTIFICATE_EFI_PKCS1_15 {
  WIN_CERTIFICATE Hdr;
  EFI_GUID HashAlgorithm;
  // UINT8 Signature[]; follows
};
static_assert(sizeof(WIN_CERTIFICATE_EFI_PKCS1_15) == 24);

// CertData of an EFI_CERT_TYPE_RSA2048_SHA256_GUID certificate.
struct EFI_CERT_BLOCK_RSA_2048_SHA256 {
  EFI_GUID HashType;
  UINT8 PublicKey[256];
  UINT8 Signature[256];
};
static_assert(sizeof(EFI_CERT_BLOCK_RSA_2048_SHA256) == 528);
