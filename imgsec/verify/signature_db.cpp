// The Secure Boot databases as verification reads them: image-hash lookups and the walks of
// "db", "dbx" and "dbt" for one signature, which hand each certificate entry to the signature
// service.
#include "common/bytes.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/strings.h"
#include "common/variables.h"
#include "imgsec/verify/verify_internal.h"

namespace {

bool IsDbx(const CHAR16* name) { return Ucs2Compare(name, u"dbx") == 0; }

// The kind of a list when walking for a signature with the current digest.
UINT32 ListKind(const EFI_GUID& type, const ImageDigest& digest) {
  if (digest.Algorithm != kHashNone && type == digest.CertType) {
    switch (digest.Length) {
      case 32: return kKindSha256;
      case 48: return kKindSha384;
      case 64: return kKindSha512;
      default: return kKindNone;
    }
  }
  if (type == EFI_CERT_X509_GUID) return kKindX509;
  if (type == EFI_CERT_X509_SHA256_GUID) return kKindX509Sha256;
  if (type == EFI_CERT_X509_SHA384_GUID) return kKindX509Sha384;
  if (type == EFI_CERT_X509_SHA512_GUID) return kKindX509Sha512;
  return kKindNone;
}

// Length of the to-be-signed hash of the X.509 hash kinds.
UINTN TbsHashLength(UINT32 kind) { return kind == kKindX509Sha256 ? 32 : kind == kKindX509Sha384 ? 48 : 64; }

}  // namespace

EFI_STATUS ReadDatabase(const CHAR16* name, UINT8** data, UINTN* size) {
  void* buffer = nullptr;
  const EFI_STATUS s = ReadVariableAlloc(name, &EFI_IMAGE_SECURITY_DATABASE_GUID, &buffer, size);
  *data = static_cast<UINT8*>(buffer);
  return s;
}

bool FindImageHash(const Verification& v, const CHAR16* name) {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  const EFI_STATUS s = ReadDatabase(name, data.OutPtr(), &size);
  if (EFI_ERROR(s)) return s != EFI_NOT_FOUND && IsDbx(name);
  const ByteReader db(data.Get(), size);
  const ImageDigest& d = v.Digest;
  return ForEachSignatureList(db, [&](const SignatureListView& list) {
    if (!(list.Type == d.CertType) || list.SignatureSize != d.Length + EFI_SIGNATURE_DATA_HEADER_SIZE) return false;
    for (UINTN i = 0; i < list.Count; ++i) {
      const UINT8* hash = db.At(list.FirstSignature + i * list.SignatureSize + EFI_SIGNATURE_DATA_HEADER_SIZE, d.Length);
      if (hash != nullptr && CompareBytes(hash, d.Value, d.Length) == 0) return true;
    }
    return false;
  });
}

UINT32 ListedImageHashAlgorithms() {
  UINT32 listed = 0;
  const CHAR16* const names[] = {u"dbx", u"db"};
  for (const CHAR16* name : names) {
    PoolPtr<UINT8> data;
    UINTN size = 0;
    const EFI_STATUS s = ReadDatabase(name, data.OutPtr(), &size);
    if (EFI_ERROR(s)) {
      // The lookup takes an unreadable "dbx" for a match, whatever the digest.
      if (s != EFI_NOT_FOUND && IsDbx(name)) return (1u << kHashSha256) | (1u << kHashSha384) | (1u << kHashSha512);
      continue;
    }
    ForEachSignatureList(ByteReader(data.Get(), size), [&](const SignatureListView& list) {
      for (UINT32 algorithm = kHashSha256; algorithm <= kHashSha512; ++algorithm) {
        UINT32 length = 0;
        EFI_GUID certType{}, hashGuid{};
        if (HashAlgorithmInfo(algorithm, length, certType, hashGuid) && list.Type == certType &&
            list.SignatureSize == length + EFI_SIGNATURE_DATA_HEADER_SIZE)
          listed |= 1u << algorithm;
      }
      return false;
    });
  }
  return listed;
}

bool WalkDatabaseForSignature(Verification& v, const UINT8* p7, UINTN p7Size, const CHAR16* name, UINT8 request,
                              UINT32* kind) {
  v.SigningTime = 0;
  PoolPtr<UINT8> data;
  UINTN size = 0;
  const EFI_STATUS s = ReadDatabase(name, data.OutPtr(), &size);
  if (EFI_ERROR(s)) return s != EFI_NOT_FOUND && IsDbx(name);
  const ByteReader db(data.Get(), size);
  const ImageDigest& d = v.Digest;
  bool dbtWalked = false, dbtFound = false;
  UINT64 signingTime = 0;

  return ForEachSignatureList(db, [&](const SignatureListView& list) {
    const UINT32 listKind = ListKind(list.Type, d);
    if (listKind == kKindNone) return false;
    const UINTN dataLength = list.SignatureSize - EFI_SIGNATURE_DATA_HEADER_SIZE;
    for (UINTN i = 0; i < list.Count; ++i) {
      const UINTN at = list.FirstSignature + i * list.SignatureSize;
      const UINT8* sig = db.At(at + EFI_SIGNATURE_DATA_HEADER_SIZE, dataLength);
      if (sig == nullptr) return false;
      if (listKind < kKindX509) {
        if (dataLength == d.Length && CompareBytes(sig, d.Value, d.Length) == 0) {
          *kind = listKind;
          if (request == SIGNATURE_REQUEST_TIME_STAMP) v.SigningTime = 0;
          return true;
        }
        continue;
      }
      // A certificate entry without certificate bytes names no certificate: it is passed over
      // rather than handed to the signature service as an empty one.
      if (listKind == kKindX509 && dataLength == 0) continue;
      UINT8 digest[kMaxDigestSize];
      CopyBytes(digest, d.Value, d.Length);
      UINT8* digestPtr = digest;
      UINT64 digestSize = d.Length;
      if (EFI_ERROR(v.Service->Pkcs7Request(v.Service, p7, p7Size, sig, dataLength, &digestPtr, &digestSize, request,
                                            SIGNATURE_FLAGS_VERIFY)))
        continue;
      *kind = listKind;
      if (request == SIGNATURE_REQUEST_VERIFY_DB) {
        gImageVerification.Authority = {UINT32(at), list.SignatureSize};
        return true;
      }
      if (request == SIGNATURE_REQUEST_TIME_STAMP) {
        // Seconds since 1970, never negative: the low 32 bits taken as they are, so that time
        // stamps after 2038 stay in their place before the revocation times they are held against.
        v.SigningTime = UINT64(UINT32(digestSize));
        return true;
      }
      if (listKind == kKindX509) return true;
      // A revoked certificate hash: signatures time-stamped before the revocation still stand.
      EFI_TIME revoked;
      if (dataLength < TbsHashLength(listKind) + sizeof(EFI_TIME)) return true;
      CopyBytes(&revoked, sig + TbsHashLength(listKind), sizeof(revoked));
      const UINT64 revocation = EfiTimeToSeconds(revoked);
      if (revocation == 0) return true;
      if (!dbtWalked) {
        dbtWalked = true;
        UINT32 dbtKind = 0;
        dbtFound = WalkDatabaseForSignature(v, p7, p7Size, u"dbt", SIGNATURE_REQUEST_TIME_STAMP, &dbtKind);
        signingTime = v.SigningTime;
      }
      if (!dbtFound || signingTime >= revocation) return true;
    }
    return false;
  });
}

UINT64 EfiTimeToSeconds(const EFI_TIME& t) {
  if (t.Year < 1970 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > 31 || t.Hour > 23 || t.Minute > 59 ||
      t.Second > 60)
    return 0;
  static constexpr UINT16 kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  auto leap = [](UINT32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  UINT64 days = 0;
  for (UINT32 y = 1970; y < t.Year; ++y) days += leap(y) ? 366 : 365;
  days += kDaysBefore[t.Month - 1];
  if (t.Month > 2 && leap(t.Year)) ++days;
  days += t.Day - 1;
  return days * 86400 + UINT64(t.Hour) * 3600 + UINT64(t.Minute) * 60 + t.Second;
}
