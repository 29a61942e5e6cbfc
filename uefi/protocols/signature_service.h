// The signature service of the platform: PKCS#7 (Authenticode) signature work and hashing on
// behalf of drivers that hold no cryptography of their own.
//
// Pkcs7Request takes one DER PKCS#7 SignedData and a request code; the requests, and what their
// Data/DataSize carry, are listed with the SIGNATURE_REQUEST_* codes below. A service may keep
// state for a signature between its first request and SIGNATURE_REQUEST_RELEASE.
// HashRegions hashes the concatenation of RegionCount byte ranges with one algorithm
// (EFI_HASH_ALGORITHM_SHA*_GUID) into Digest (20, 32, 48 or 64 bytes).
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID SIGNATURE_SERVICE_PROTOCOL_GUID = {
    0x5F87BA17, 0x957D, 0x433D, {0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99}};

struct SIGNATURE_SERVICE_PROTOCOL;

typedef EFI_STATUS(EFIAPI* SIGNATURE_SERVICE_PKCS7_REQUEST)(SIGNATURE_SERVICE_PROTOCOL* This, const UINT8* P7Data,
                                                            UINTN P7Size, const UINT8* TrustedCert,
                                                            UINTN TrustedCertSize, UINT8** Data, UINT64* DataSize,
                                                            UINT8 Request, UINT8 Flags);
typedef EFI_STATUS(EFIAPI* SIGNATURE_SERVICE_HASH_REGIONS)(SIGNATURE_SERVICE_PROTOCOL* This, const EFI_GUID* HashAlgorithm,
                                                           UINTN RegionCount, const UINT8* const* RegionStart,
                                                           const UINTN* RegionLength, UINT8* Digest);

struct SIGNATURE_SERVICE_PROTOCOL {
  static constexpr EFI_GUID Guid = SIGNATURE_SERVICE_PROTOCOL_GUID;
  VOID* Reserved;  // the first member; not used by this system
  SIGNATURE_SERVICE_PKCS7_REQUEST Pkcs7Request;
  SIGNATURE_SERVICE_HASH_REGIONS HashRegions;
};
static_assert(sizeof(SIGNATURE_SERVICE_PROTOCOL) == 3 * sizeof(VOID*));

// Releases whatever the service keeps for this signature (flags 0, everything else NULL/0).
inline constexpr UINT8 SIGNATURE_REQUEST_RELEASE = 0x00;
// TrustedCert is a "db" entry (a DER certificate, or a to-be-signed certificate hash followed
// by an EFI_TIME); *Data/*DataSize the image digest. Success: the signature carries this
// digest and its signer chains to the entry.
inline constexpr UINT8 SIGNATURE_REQUEST_VERIFY_DB = 0x01;
// *Data points at one byte, *DataSize 0. Success: the byte holds the algorithm of the digest
// the signature carries: 0 SHA-1, 1 SHA-256, 2 SHA-384, 3 SHA-512.
inline constexpr UINT8 SIGNATURE_REQUEST_DIGEST_ALGORITHM = 0x06;
// TrustedCert is a "dbx" entry. Success: the entry (certificate or certificate hash) takes part
// in the signer's chain.
inline constexpr UINT8 SIGNATURE_REQUEST_REVOKED_SIGNER = 0x0C;
// TrustedCert is a "dbt" entry. Success: the signature carries a time stamp whose signer chains
// to the entry; the low 32 bits of *DataSize then hold the signing time (seconds since 1970).
inline constexpr UINT8 SIGNATURE_REQUEST_TIME_STAMP = 0x10;
// Audit lists: *Data receives a boot-services pool buffer (the caller frees it) holding a
// certificate list, *DataSize its size. 0x11 lists the signer certificates, 0x12 the other
// certificates the signature carries.
inline constexpr UINT8 SIGNATURE_REQUEST_SIGNER_CERTS = 0x11;
inline constexpr UINT8 SIGNATURE_REQUEST_CHAIN_CERTS = 0x12;

inline constexpr UINT8 SIGNATURE_FLAGS_NONE = 0x00;
inline constexpr UINT8 SIGNATURE_FLAGS_ALGORITHM = 0x01;
inline constexpr UINT8 SIGNATURE_FLAGS_VERIFY = 0x03;

// A certificate list: one count byte, then that many packed items.
#pragma pack(push, 1)
struct SIGNATURE_CERT_ITEM {
  UINT32 CertSize;
  UINT64 CertAddress;  // the DER certificate
};
#pragma pack(pop)
static_assert(sizeof(SIGNATURE_CERT_ITEM) == 12);
