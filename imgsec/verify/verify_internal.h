// The pieces of one image verification, shared by the files of this module: the digest state,
// the verdict so far, and the helpers for PE images, signature databases and the records.
#pragma once

#include "common/byte_reader.h"
#include "imgsec/verify/image_verify.h"
#include "uefi/protocols/security_db.h"
#include "uefi/protocols/signature_service.h"

// Hash algorithms, as the signature service numbers them.
inline constexpr UINT32 kHashSha1 = 0;
inline constexpr UINT32 kHashSha256 = 1;
inline constexpr UINT32 kHashSha384 = 2;
inline constexpr UINT32 kHashSha512 = 3;
inline constexpr UINT32 kHashCount = 4;
inline constexpr UINT32 kHashNone = 0xFFFFFFFF;

inline constexpr UINTN kMaxDigestSize = 64;
// HashRegions is given at most this many regions.
inline constexpr UINTN kMaxHashRegions = 27;

// Database kinds of a signature list, when walking a database for a signature.
inline constexpr UINT32 kKindNone = 0;
inline constexpr UINT32 kKindSha256 = 1;
inline constexpr UINT32 kKindSha384 = 2;
inline constexpr UINT32 kKindSha512 = 3;
inline constexpr UINT32 kKindX509 = 4;
inline constexpr UINT32 kKindX509Sha256 = 5;
inline constexpr UINT32 kKindX509Sha384 = 6;
inline constexpr UINT32 kKindX509Sha512 = 7;

struct ImageDigest {
  UINT8 Value[kMaxDigestSize];
  UINT32 Length;
  EFI_GUID CertType;
  UINT32 Algorithm;  // kHashNone until a hash succeeded
};

// One verification: the image, its digest, the verdict so far.
struct Verification {
  ByteReader File;
  UINT32 PeOffset;
  ImageDigest Digest;
  EFI_STATUS Status;
  UINT32 Action;
  bool Audit;
  UINT64 SigningTime;  // from the last "dbt" walk
  SIGNATURE_SERVICE_PROTOCOL* Service;
  const CHAR16* Name;
  const EFI_DEVICE_PATH_PROTOCOL* Path;
};

// ---- PE images (authenticode.cpp) -----------------------------------------------------------
// Reads the DOS, PE32/PE32+ or TE headers and checks that the headers, the section table,
// SizeOfHeaders and every section's raw data lie inside the file.
//   EFI_SUCCESS; EFI_LOAD_ERROR for a read outside the file or a header that is not one;
//   EFI_UNSUPPORTED for a machine other than IA32, X64, AArch64 and EBC
// On success `location` (when given) tells where the headers are.
struct PeCoffLocation {
  bool Te;          // a TE image, its header at offset 0
  UINT32 PeOffset;  // the offset of the PE signature; 0 for a TE image
};
EFI_STATUS ReadPeCoffHeaders(ByteReader file, PeCoffLocation* location = nullptr);

// The Authenticode hash of the image with one algorithm (1 to 3; 0 is accepted for signatures
// that carry SHA-1) into v.Digest. False when the image does not hold together for hashing,
// needs more than kMaxHashRegions regions, or the service fails.
bool AuthenticodeHash(Verification& v, UINT32 algorithm);

// Whether the signature service hashes with an algorithm (1 to 3): one call over the first byte
// of the image. The Authenticode regions do not depend on the algorithm, so once one hash of the
// image succeeded, this tells whether another could be computed without hashing the image again.
bool ServiceHashes(const Verification& v, UINT32 algorithm);

// The digest length, certificate type and hash GUID of an algorithm; false for an unknown one.
bool HashAlgorithmInfo(UINT32 algorithm, UINT32& length, EFI_GUID& certType, EFI_GUID& hashGuid);

// ---- Signature databases (signature_db.cpp) -------------------------------------------------
// One signature list of a database, as its header describes it, with the signatures that fit.
struct SignatureListView {
  EFI_GUID Type;
  UINT32 SignatureSize;
  UINTN FirstSignature;  // offset within the variable data
  UINTN Count;
};

// Calls visit(list) for every list of `db` in order until it returns true (then true). The walk
// stops when the remaining bytes are zero or fewer than the next list's size; a list whose
// sizes do not hold together (shorter than its header, SignatureSize under 16) is skipped.
template <class Visit> bool ForEachSignatureList(ByteReader db, Visit visit) {
  UINTN offset = 0;
  while (offset < db.Size()) {
    EFI_SIGNATURE_LIST header;
    if (!db.Read(offset, header)) return false;
    const UINTN remaining = db.Size() - offset;
    if (header.SignatureListSize < sizeof(EFI_SIGNATURE_LIST) || header.SignatureListSize > remaining) return false;
    const UINTN body = header.SignatureListSize - sizeof(EFI_SIGNATURE_LIST);
    if (header.SignatureSize >= EFI_SIGNATURE_DATA_HEADER_SIZE && header.SignatureHeaderSize <= body) {
      const SignatureListView list{header.SignatureType, header.SignatureSize,
                                   offset + sizeof(EFI_SIGNATURE_LIST) + header.SignatureHeaderSize,
                                   (body - header.SignatureHeaderSize) / header.SignatureSize};
      if (visit(list)) return true;
    }
    offset += header.SignatureListSize;
  }
  return false;
}

// Reads a whole database variable into pool (the caller frees *data).
EFI_STATUS ReadDatabase(const CHAR16* name, UINT8** data, UINTN* size);

// Whether the current digest is listed in "db" or "dbx" as an image hash; an unreadable "dbx"
// (anything but EFI_NOT_FOUND) counts as listed.
bool FindImageHash(const Verification& v, const CHAR16* name);

// The hash algorithms (bit 1 << algorithm, of 1 to 3) of which "db" or "dbx" holds a list that
// the image-hash lookup could match; every one of them when "dbx" cannot be read.
UINT32 ListedImageHashAlgorithms();

// Walks "db" (request 1), "dbx" (12) or "dbt" (16) for one signature. *kind receives the kind
// of the matching list. An unreadable "dbx" counts as found.
bool WalkDatabaseForSignature(Verification& v, const UINT8* p7, UINTN p7Size, const CHAR16* name, UINT8 request,
                              UINT32* kind);

// Seconds since 1970-01-01 00:00:00 (TimeZone and Daylight ignored); 0 for a time that is not
// one.
UINT64 EfiTimeToSeconds(const EFI_TIME& time);

// ---- Records (exec_info.cpp) ----------------------------------------------------------------
// A pool signature list holding one signature of `data` (owner GUID zero); NULL when the pool
// is exhausted. *size receives its size.
UINT8* MakeSignatureList(const void* data, UINTN length, const EFI_GUID& type, UINTN* size);

// Appends an entry to the image execution information table, unless the path is NULL or the
// table already holds the same finding for the same name.
void RecordImageExecution(UINT32 action, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* path,
                          const UINT8* signatureList, UINTN signatureListSize);

// Publishes the authorising "db" entry in DbAuthorityRecord.
void PublishDbAuthority(const DbAuthorityRecord& record);
