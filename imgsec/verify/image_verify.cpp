// Arming and the verification of one image: the origin and enforcement gates, the PE header
// checks, the walk of the image's certificate table, the image-hash checks, and the record of
// the outcome.
#include "imgsec/verify/image_verify.h"

#include "common/bytes.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "imgsec/devpath_text.h"
#include "imgsec/image_checks.h"
#include "imgsec/image_origin.h"
#include "imgsec/security.h"
#include "imgsec/verify/verify_internal.h"
#include "uefi/protocols/pe.h"
#include "uefi/protocols/win_certificate.h"

constinit ImageVerificationState gImageVerification = {};

void ResetImageVerification() { gImageVerification = {}; }

void EFIAPI ArmImageVerification(EFI_EVENT, void*) {
  ImageVerificationState& s = gImageVerification;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  ++s.ArmCount;

  UINTN size = sizeof(s.OriginPolicy);
  rt->GetVariable(u"SecureBootSetup", &kSecureBootSetupGuid, nullptr, &size, s.OriginPolicy);
  // Whatever the variable holds, every origin is verified and refused on failure.
  s.OriginPolicy[kOriginPolicyOptionRom] = ORIGIN_POLICY_DENY_ON_FAILURE;
  s.OriginPolicy[kOriginPolicyRemovable] = ORIGIN_POLICY_DENY_ON_FAILURE;
  s.OriginPolicy[kOriginPolicyFixed] = ORIGIN_POLICY_DENY_ON_FAILURE;

  // Only a "SecureBoot" of 0 with exactly the attributes the variable service gives it turns
  // enforcement off; anything else (absent, unreadable, a copy someone stored) keeps it on.
  UINT8 secureBoot = 1;
  UINT32 attributes = 0;
  size = sizeof(secureBoot);
  if (EFI_ERROR(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &secureBoot)) ||
      attributes != (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))
    secureBoot = 1;
  s.Enforce = secureBoot;

  void* service = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateProtocol(&SIGNATURE_SERVICE_PROTOCOL_GUID, nullptr, &service)))
    service = nullptr;
  s.SignatureService = static_cast<SIGNATURE_SERVICE_PROTOCOL*>(service);

  RegisterImageCheck(ImageVerification, IMAGE_CHECK_VERIFY | IMAGE_CHECK_NEEDS_FILE);
}

namespace {

// Audit mode turns every refusal into an admission, so only the variable the variable service
// publishes counts (exactly boot-service and runtime access, as for "SecureBoot"); an absent or
// unreadable variable, or a copy someone stored with other attributes, means no audit mode.
bool ReadAuditMode() {
  UINT8 audit = 0;
  UINT32 attributes = 0;
  UINTN size = sizeof(audit);
  if (EFI_ERROR(gImage.RuntimeServices->GetVariable(u"AuditMode", &EFI_GLOBAL_VARIABLE, &attributes, &size, &audit)) ||
      attributes != (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))
    return false;
  return audit != 0;
}

// Records each certificate of an audit list (request 0x11 or 0x12) as an X.509 signature list.
void RecordAuditCertificates(Verification& v, const UINT8* p7, UINTN p7Size, UINT8 request, UINT32 action) {
  UINT8* data = nullptr;
  UINT64 size = 0;
  if (EFI_ERROR(v.Service->Pkcs7Request(v.Service, p7, p7Size, nullptr, 0, &data, &size, request,
                                        SIGNATURE_FLAGS_VERIFY)))
    return;
  PoolPtr<UINT8> list(data);
  const ByteReader r(list.Get(), size);
  UINT8 count = 0;
  if (!r.Read(0, count)) return;
  for (UINT8 i = 0; i < count; ++i) {
    SIGNATURE_CERT_ITEM item;
    if (!r.Read(1 + UINTN(i) * sizeof(item), item)) return;
    if (item.CertAddress == 0 || item.CertSize == 0) continue;
    UINTN listSize = 0;
    PoolPtr<UINT8> one(MakeSignatureList(reinterpret_cast<const void*>(item.CertAddress), item.CertSize,
                                         EFI_CERT_X509_GUID, &listSize));
    if (one) RecordImageExecution(action, v.Name, v.Path, one.Get(), listSize);
  }
}

enum class SignatureOutcome { Next, EndWalk };

// The work on one PKCS#7 signature of the certificate table.
SignatureOutcome CheckSignature(Verification& v, const UINT8* p7, UINTN p7Size, bool& foundInDbx) {
  SIGNATURE_SERVICE_PROTOCOL* service = v.Service;
  UINT8 algorithm = 0;
  UINT8* algorithmPtr = &algorithm;
  UINT64 algorithmSize = 0;
  if (EFI_ERROR(service->Pkcs7Request(service, p7, p7Size, nullptr, 0, &algorithmPtr, &algorithmSize,
                                      SIGNATURE_REQUEST_DIGEST_ALGORITHM, SIGNATURE_FLAGS_ALGORITHM)))
    return SignatureOutcome::Next;
  if (algorithm >= kHashCount) return SignatureOutcome::Next;
  if (v.Digest.Algorithm != algorithm && !AuthenticodeHash(v, algorithm)) return SignatureOutcome::Next;

  UINT32 kind = kKindNone;
  if (WalkDatabaseForSignature(v, p7, p7Size, u"dbx", SIGNATURE_REQUEST_REVOKED_SIGNER, &kind)) {
    v.Action = kind >= kKindSha256 && kind <= kKindSha512 ? EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND
                                                          : EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
    v.Status = EFI_ACCESS_DENIED;
    foundInDbx = true;
    if (!v.Audit) return SignatureOutcome::EndWalk;
  } else if (EFI_ERROR(v.Status) &&
             WalkDatabaseForSignature(v, p7, p7Size, u"db", SIGNATURE_REQUEST_VERIFY_DB, &kind)) {
    v.Status = EFI_SUCCESS;
  }
  if (v.Audit) {
    RecordAuditCertificates(v, p7, p7Size, SIGNATURE_REQUEST_CHAIN_CERTS,
                            EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED);
    RecordAuditCertificates(v, p7, p7Size, SIGNATURE_REQUEST_SIGNER_CERTS,
                            (v.Status == EFI_SUCCESS ? EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED
                                                     : EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED) |
                                EFI_IMAGE_EXECUTION_INITIALIZED);
  }
  service->Pkcs7Request(service, nullptr, 0, nullptr, 0, nullptr, nullptr, SIGNATURE_REQUEST_RELEASE,
                        SIGNATURE_FLAGS_NONE);
  return SignatureOutcome::Next;
}

// Walks the WIN_CERTIFICATE entries of [offset, offset + size) (inside the file). True when the
// walk ended exactly at the end of the table.
bool WalkCertificateTable(Verification& v, UINT64 offset, UINT64 size, bool& foundInDbx) {
  const ByteReader& file = v.File;
  const UINT64 end = offset + size;
  while (offset < end) {
    const UINT64 remaining = end - offset;
    WIN_CERTIFICATE cert;
    if (remaining <= sizeof(cert) || !file.Read(offset, cert) || cert.dwLength > remaining) break;
    UINT64 p7 = 0, p7Size = 0;
    if (cert.wCertificateType == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      if (cert.dwLength <= sizeof(cert)) break;
      p7 = offset + sizeof(cert);
      p7Size = cert.dwLength - sizeof(cert);
    } else if (cert.wCertificateType == WIN_CERT_TYPE_EFI_GUID) {
      if (cert.dwLength <= WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE) break;
      EFI_GUID type;
      if (!file.Read(offset + sizeof(cert), type)) break;
      if (type == EFI_CERT_TYPE_PKCS7_GUID) {
        p7 = offset + WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE;
        p7Size = cert.dwLength - WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE;
      }
    } else if (cert.dwLength < sizeof(cert)) {
      break;
    }
    if (p7Size != 0 &&
        CheckSignature(v, file.At(p7, p7Size), p7Size, foundInDbx) == SignatureOutcome::EndWalk)
      return false;
    const UINT64 next = offset + ((UINT64(cert.dwLength) + 7) & ~UINT64(7));
    if (next > 0xFFFFFFFFull) break;
    offset = next;
  }
  return offset == end;
}

// Frees what a verification made on every way out.
struct VerificationBuffers {
  PoolPtr<CHAR16> Name;
  PoolPtr<UINT8> List;
  UINTN ListSize = 0;
};

void MakeDigestList(const Verification& v, VerificationBuffers& b) {
  if (v.Digest.Length == 0 || v.Digest.Algorithm == kHashNone) return;
  b.List.Reset(MakeSignatureList(v.Digest.Value, v.Digest.Length, v.Digest.CertType, &b.ListSize));
  if (!b.List) b.ListSize = 0;
}

enum class Verdict { Refuse, RefuseWithDigest, HashChecks };

// Steps up to the hash checks: whether the image is a PE image worth verifying, and the walk of
// its signatures.
Verdict CheckSignatures(Verification& v) {
  const ByteReader& file = v.File;
  PeCoffLocation where{};
  if (EFI_ERROR(ReadPeCoffHeaders(file, &where)) || file.Size() < sizeof(EFI_IMAGE_DOS_HEADER)) return Verdict::Refuse;
  // Only PE images are verified, and only when the whole 32-bit header set fits the file.
  const UINT32 pe = where.PeOffset;
  if (where.Te || UINT64(pe) + sizeof(EFI_IMAGE_NT_HEADERS32) > file.Size()) return Verdict::Refuse;
  v.PeOffset = pe;

  UINT16 magic = 0;
  file.Read(UINT64(pe) + 24, magic);
  const bool pe32 = magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  UINT32 rvaCount = 0;
  EFI_IMAGE_DATA_DIRECTORY certDir{};
  file.Read(UINT64(pe) + (pe32 ? 116 : 132), rvaCount);
  if (rvaCount > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) file.Read(UINT64(pe) + (pe32 ? 152 : 168), certDir);
  if (rvaCount <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY || certDir.Size == 0) return Verdict::HashChecks;

  v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
  if (UINT64(certDir.VirtualAddress) + certDir.Size > file.Size()) return Verdict::Refuse;
  bool foundInDbx = false;
  const bool complete = WalkCertificateTable(v, certDir.VirtualAddress, certDir.Size, foundInDbx);
  if (foundInDbx) return v.Audit ? Verdict::HashChecks : Verdict::RefuseWithDigest;
  if (complete) v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND;
  else v.Status = EFI_ACCESS_DENIED;
  return Verdict::HashChecks;
}

// The image-hash checks with SHA-256, SHA-384 and SHA-512. False when the image is to be
// refused with the current digest at once (its hash is in "dbx", outside audit mode); true
// otherwise. A hash that could not be computed (`hashed` false) leaves "dbx" unchecked for it,
// so the image is refused even when a signature had authorised it.
//
// Outside audit mode the image is hashed only with the algorithms whose hashes "db" or "dbx"
// lists, and always with SHA-256: a hash no list can match changes no verdict, and SHA-256
// still finds an image that cannot be hashed at all. For each other algorithm the service is
// only asked whether it hashes with it, since a hash that cannot be computed refuses the image
// whatever the lists hold. The SHA-512 digest that a refusal records is computed when the
// refusal needs it.
bool CheckImageHashes(Verification& v, bool& hashed) {
  hashed = true;
  const UINT32 every = (1u << kHashSha256) | (1u << kHashSha384) | (1u << kHashSha512);
  const UINT32 hashes = v.Audit ? every : ListedImageHashAlgorithms() | (1u << kHashSha256);
  auto cannotHash = [&] {
    hashed = false;
    v.Digest.Algorithm = kHashNone;
    v.Status = EFI_ACCESS_DENIED;
    v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
    return false;
  };
  auto hash = [&](UINT32 algorithm) {
    return v.Digest.Algorithm == algorithm || AuthenticodeHash(v, algorithm) || cannotHash();
  };
  for (UINT32 algorithm = kHashSha256; algorithm <= kHashSha512; ++algorithm) {
    if ((hashes & (1u << algorithm)) == 0) {
      if (v.Digest.Algorithm != algorithm && !ServiceHashes(v, algorithm)) return !cannotHash();
      continue;
    }
    if (!hash(algorithm)) return true;
    if (FindImageHash(v, u"dbx")) {
      v.Status = EFI_ACCESS_DENIED;
      v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
      if (!v.Audit) return false;
    } else if (EFI_ERROR(v.Status) && FindImageHash(v, u"db")) {
      v.Status = EFI_SUCCESS;
      v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
    }
    if (v.Audit) {
      UINTN size = 0;
      PoolPtr<UINT8> list(MakeSignatureList(v.Digest.Value, v.Digest.Length, v.Digest.CertType, &size));
      if (list) RecordImageExecution(v.Action | EFI_IMAGE_EXECUTION_INITIALIZED, v.Name, v.Path, list.Get(), size);
      v.Action |= EFI_IMAGE_EXECUTION_INITIALIZED;
    }
  }
  // A refusal records the image's SHA-512 digest, the last of the checks.
  if (EFI_ERROR(v.Status)) hash(kHashSha512);
  return true;
}

}  // namespace

EFI_STATUS ImageVerification(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, void* fileBuffer, UINTN fileSize,
                             BOOLEAN) {
  ImageVerificationState& s = gImageVerification;
  Verification v{};
  v.Digest.Algorithm = kHashNone;
  v.Status = EFI_ACCESS_DENIED;
  v.Action = EFI_IMAGE_EXECUTION_AUTH_UNTESTED;
  v.Path = file;
  v.File = ByteReader(fileBuffer, fileSize);
  // An authorising entry left by an earlier image must not be published for this one.
  s.Authority = {};

  if (ClassifyImageOrigin(file) == ORIGIN_TRUSTED_FIRMWARE) return EFI_SUCCESS;
  v.Audit = ReadAuditMode();
  if (s.Enforce == 0 && !v.Audit) return EFI_SUCCESS;

  VerificationBuffers b;
  b.Name.Reset(DevicePathToText(file, TRUE));
  v.Name = b.Name.Get();
  v.Service = s.SignatureService;

  bool refuse = true;
  if (v.Service == nullptr) {
    v.Action = EFI_IMAGE_EXECUTION_INITIALIZED;  // 8: nothing could be checked
  } else if (fileBuffer != nullptr) {  // without the bytes: refused, nothing tested
    Verdict verdict = CheckSignatures(v);
    if (verdict == Verdict::HashChecks) {
      bool hashed = true;
      if (!CheckImageHashes(v, hashed)) verdict = Verdict::RefuseWithDigest;
      else if (hashed && EFI_ERROR(v.Status)) verdict = Verdict::RefuseWithDigest;
      else refuse = EFI_ERROR(v.Status);
    }
    if (verdict == Verdict::RefuseWithDigest) MakeDigestList(v, b);
    if (!refuse) {
      if (s.Authority.Offset != 0 && s.Authority.SignatureSize != 0) PublishDbAuthority(s.Authority);
      s.Authority = {};
      return EFI_SUCCESS;
    }
  }
  RecordImageExecution(v.Action, v.Name, v.Path, b.List.Get(), b.ListSize);
  return v.Audit ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}
