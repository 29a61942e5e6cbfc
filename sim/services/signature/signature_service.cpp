/*
 * Answers a boot driver's questions about Authenticode signatures and hashes memory regions, using
 * OpenSSL for the cryptography. A call enters through a thunk, which gets the service object back
 * from the protocol pointer and forwards the arguments. Pkcs7Request looks the signature up by its
 * bytes, parses it on first sight, and serves later requests from that kept result until a
 * release, Install or Uninstall clears it. Verdicts combine three separate checks: the digest
 * comparison, the signer's signature, and a chain built from the certificates the signature
 * carries. HashRegions shares no parsed state with this. Certificate lists need Install to have
 * run, because they are allocated from the platform's boot services.
 */
#include "sim/services/signature/signature_service.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "uefi/protocols/security_db.h"

namespace sim::signature {
namespace {

constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kRfc3161TimeStampOid = "1.3.6.1.4.1.311.3.3.1";
// The limit counts the leaf, so a chain has at most 15 issuers above it. It also ends the walk
// when certificates issue one another in a circle.
constexpr size_t kMaxChain = 16;

// These deleters let unique_ptr own OpenSSL objects, so the many early returns in the parsing code
// release them without extra steps.
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct TstFree {
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads one DER tag and length at p (inside [p, end)); header receives the header size.
bool DerHeader(const uint8_t* p, const uint8_t* end, uint8_t& tag, size_t& length, size_t& header) {
  // The smallest header is one tag byte and one length byte.
  if (end - p < 2) return false;
  tag = p[0];
  size_t at = 1;
  const uint8_t first = p[at++];
  // Short form: the byte is the length itself, so 30 17 means 23 bytes of content after a 2-byte
  // header.
  if (first < 0x80) {
    length = first;
  } else {
    // Long form: the low seven bits count the length bytes that follow. For 30 82 01 2C, n is 2,
    // length becomes (1 << 8) | 0x2C = 300 and header is 4. A count of 0 (the indefinite form, not
    // allowed in DER) is refused, and so is one above 4, which keeps the length within 32 bits.
    const size_t n = first & 0x7F;
    if (n == 0 || n > 4 || static_cast<size_t>(end - p) < at + n) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | p[at++];
  }
  header = at;
  // Comparing with the bytes left, rather than adding length to a pointer, avoids overflow.
  // Callers rely on this result before they form body + length. The outputs may already be written
  // when it is false.
  return length <= static_cast<size_t>(end - p) - at;
}

// Maps the protocol's algorithm numbers to OpenSSL's. Pkcs7Request tries 0 to 3 in turn to go the
// other way, so a new algorithm needs a case here and a wider loop there.
int NidOfAlgorithm(int algorithm) {
  switch (algorithm) {
    case 0: return NID_sha1;
    case 1: return NID_sha256;
    case 2: return NID_sha384;
    case 3: return NID_sha512;
    default: return NID_undef;
  }
}

const EVP_MD* MdOfGuid(const EFI_GUID& g) {
  if (g == EFI_HASH_ALGORITHM_SHA1_GUID) return EVP_sha1();
  if (g == EFI_HASH_ALGORITHM_SHA256_GUID) return EVP_sha256();
  if (g == EFI_HASH_ALGORITHM_SHA384_GUID) return EVP_sha384();
  if (g == EFI_HASH_ALGORITHM_SHA512_GUID) return EVP_sha512();
  return nullptr;
}

// The chain of `leaf` built from `pool`: each next certificate issued the previous one and its
// key verifies the previous one's signature. Stops at a self-issued certificate.
std::vector<X509*> BuildChain(X509* leaf, STACK_OF(X509) * pool) {
  // The chain borrows its pointers from the leaf and the pool, so it must not outlive the PKCS7
  // object that owns them.
  std::vector<X509*> chain{leaf};
  while (chain.size() < kMaxChain) {
    X509* current = chain.back();
    if (X509_check_issued(current, current) == X509_V_OK) break;
    X509* issuer = nullptr;
    for (int i = 0; pool != nullptr && i < sk_X509_num(pool); ++i) {
      X509* c = sk_X509_value(pool, i);
      // X509_check_issued compares names and extensions, not signatures. Two pool certificates can
      // share a subject name, so a candidate whose key fails the signature check below is passed
      // over and the search goes on.
      if (c == current || X509_check_issued(c, current) != X509_V_OK) continue;
      EVP_PKEY* key = X509_get0_pubkey(c);
      if (key != nullptr && X509_verify(current, key) == 1) {
        issuer = c;
        break;
      }
    }
    // With no issuer in the pool the chain simply ends here. ChainMeets can still accept it if the
    // trusted certificate issued this last element.
    if (issuer == nullptr) break;
    chain.push_back(issuer);
  }
  return chain;
}

// Compares a certificate's to-be-signed part with a stored hash. The length of the hash picks the
// algorithm: 32 bytes SHA-256, 48 SHA-384, 64 SHA-512; other lengths never match.
bool TbsHashIs(X509* cert, const uint8_t* hash, size_t length) {
  const EVP_MD* md = length == 32 ? EVP_sha256() : length == 48 ? EVP_sha384() : length == 64 ? EVP_sha512() : nullptr;
  if (md == nullptr) return false;
  unsigned char* tbs = nullptr;
  // OpenSSL allocates the encoding because tbs starts as null, so it has to be freed once the
  // digest is taken.
  const int n = i2d_re_X509_tbs(cert, &tbs);
  if (n <= 0) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLength = 0;
  const bool ok = EVP_Digest(tbs, static_cast<size_t>(n), out, &outLength, md, nullptr) == 1 && outLength == length &&
                  std::memcmp(out, hash, length) == 0;
  OPENSSL_free(tbs);
  return ok;
}

// The given "db"/"dbx"/"dbt" datum: a DER certificate, or a to-be-signed hash followed by a
// revocation time (48, 64 or 80 bytes).
struct TrustedEntry {
  X509Ptr Cert;
  const uint8_t* TbsHash = nullptr;
  size_t TbsHashLength = 0;
};

// Tries the datum as a certificate first and falls back to the hash form by size alone. In the
// hash form the entry points into the caller's buffer, so it is valid only as long as that buffer.
bool ParseTrusted(const UINT8* data, UINTN size, TrustedEntry& out) {
  if (data == nullptr || size == 0) return false;
  const unsigned char* p = data;
  out.Cert.reset(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (out.Cert) return true;
  if (size == 48 || size == 64 || size == 80) {
    out.TbsHash = data;
    // The 16-byte EFI_TIME at the end is dropped: 48 leaves 32, 64 leaves 48 and 80 leaves 64, the
    // lengths TbsHashIs accepts. The time itself is not evaluated.
    out.TbsHashLength = size - sizeof(EFI_TIME);
    return true;
  }
  return false;
}

// Whether the trusted entry is part of the chain, or (a certificate) issued its last element.
bool ChainMeets(const std::vector<X509*>& chain, const TrustedEntry& trusted) {
  for (X509* c : chain) {
    if (trusted.Cert && X509_cmp(c, trusted.Cert.get()) == 0) return true;
    if (!trusted.Cert && TbsHashIs(c, trusted.TbsHash, trusted.TbsHashLength)) return true;
  }
  // A bare hash carries no key, so it can match a chain member but cannot be shown to have issued
  // one.
  if (!trusted.Cert) return false;
  // Signatures often leave out the root. With a leaf and an intermediate in the signature and the
  // root as the trusted entry, no member is equal to the entry, but the root's key verifies the
  // intermediate.
  X509* top = chain.back();
  EVP_PKEY* key = X509_get0_pubkey(trusted.Cert.get());
  return X509_check_issued(trusted.Cert.get(), top) == X509_V_OK && key != nullptr && X509_verify(top, key) == 1;
}

// Reads the time as UTC. An unreadable time gives 0, which the time stamp request treats as no
// stamp.
time_t TimeOf(const ASN1_GENERALIZEDTIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return timegm(&tm);
}

}  // namespace

struct SignatureService::Parsed {
  Pkcs7Ptr P7;
  int DigestNid = NID_undef;
  std::vector<uint8_t> Digest;    // the image digest the content carries
  std::vector<uint8_t> Content;   // SpcIndirectDataContent without its tag and length
  X509* Signer = nullptr;         // inside P7
  std::vector<std::vector<uint8_t>> Lists;  // certificate lists handed out (addresses point here)

  STACK_OF(X509) * Certs() const { return P7->d.sign->cert; }
  // Gives the first signer info, or nullptr when there is none. The pointer belongs to P7.
  PKCS7_SIGNER_INFO* SignerInfo() const {
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(P7.get());
    return infos != nullptr && sk_PKCS7_SIGNER_INFO_num(infos) > 0 ? sk_PKCS7_SIGNER_INFO_value(infos, 0) : nullptr;
  }
};

namespace {

std::unique_ptr<SignatureService::Parsed> ParseSignature(const UINT8* p7, UINTN size);

}  // namespace

namespace {

// Declared ahead because the constructor stores the addresses of both thunks.
EFI_STATUS EFIAPI Pkcs7RequestThunk(SIGNATURE_SERVICE_PROTOCOL* This, const UINT8* P7Data, UINTN P7Size,
                                    const UINT8* TrustedCert, UINTN TrustedCertSize, UINT8** Data, UINT64* DataSize,
                                    UINT8 Request, UINT8 Flags);
EFI_STATUS EFIAPI HashRegionsThunk(SIGNATURE_SERVICE_PROTOCOL* This, const EFI_GUID* HashAlgorithm, UINTN RegionCount,
                                   const UINT8* const* RegionStart, const UINTN* RegionLength, UINT8* Digest);

}  // namespace

// Self is the thunks' way back from the protocol pointer to this object, so the service must stay
// at the same address while the interface is installed.
SignatureService::SignatureService() {
  iface_.Protocol.Reserved = nullptr;
  iface_.Protocol.Pkcs7Request = Pkcs7RequestThunk;
  iface_.Protocol.HashRegions = HashRegionsThunk;
  iface_.Self = this;
}

SignatureService::~SignatureService() = default;

void SignatureService::Install(Platform& platform) {
  platform_ = &platform;
  // Parsed signatures do not carry over from an earlier boot, whereas the recorded requests and
  // hash calls go on accumulating.
  kept_.clear();
  ModelScope model(platform);
  // A null handle makes the boot services create a new one for the protocol.
  handle_ = nullptr;
  platform.BootServices()->InstallMultipleProtocolInterfaces(&handle_, &SIGNATURE_SERVICE_PROTOCOL_GUID,
                                                             &iface_.Protocol, nullptr);
}

// Forgets the platform without calling its boot services. From here until the next Install,
// certificate lists answer EFI_OUT_OF_RESOURCES because platform_ is null.
void SignatureService::Uninstall(Platform&) {
  kept_.clear();
  platform_ = nullptr;
  handle_ = nullptr;
}

SignatureService::Parsed* SignatureService::Find(const UINT8* p7, UINTN p7Size) {
  if (p7 == nullptr || p7Size == 0) return nullptr;
  // The key is a copy of the whole signature, not its address, so a caller may move or reuse its
  // buffer between requests and still reach the right entry.
  std::vector<uint8_t> key(p7, p7 + p7Size);
  auto it = kept_.find(key);
  if (it != kept_.end()) return it->second.get();
  std::unique_ptr<Parsed> parsed = ParseSignature(p7, p7Size);
  // A failed parse is not remembered, so the same bad bytes are parsed again on the next request.
  if (!parsed) return nullptr;
  // Taken before the move. The object stays where it is on the heap, so the pointer holds until
  // kept_ is cleared.
  Parsed* raw = parsed.get();
  kept_[std::move(key)] = std::move(parsed);
  return raw;
}

namespace {

// Peels the layers from the outside in: SignedData, its SpcIndirectDataContent, then the
// DigestInfo inside. Any layer of the wrong shape gives nullptr, so a Parsed that is returned has
// a digest and a signer.
std::unique_ptr<SignatureService::Parsed> ParseSignature(const UINT8* data, UINTN size) {
  auto parsed = std::make_unique<SignatureService::Parsed>();
  const unsigned char* p = data;
  parsed->P7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  PKCS7* p7 = parsed->P7.get();
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr)
    return nullptr;
  PKCS7* contents = p7->d.sign->contents;
  char oid[64];
  if (OBJ_obj2txt(oid, sizeof(oid), contents->type, 1) <= 0 || std::strcmp(oid, kSpcIndirectDataOid) != 0)
    return nullptr;
  // OpenSSL has no structure of its own for this content type and leaves it as a generic ASN.1
  // value, whose sequence bytes still include the tag and length.
  ASN1_TYPE* other = contents->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr) return nullptr;
  const uint8_t* der = other->value.sequence->data;
  const uint8_t* end = der + other->value.sequence->length;
  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
  uint8_t tag;
  size_t length, header;
  if (!DerHeader(der, end, tag, length, header) || tag != 0x30) return nullptr;
  const uint8_t* body = der + header;
  const uint8_t* bodyEnd = body + length;
  // Authenticode signs the content without its outer SEQUENCE header, so exactly these bytes are
  // kept for SignatureVerifies. Including the header would change the message digest and make the
  // check fail.
  parsed->Content.assign(body, bodyEnd);
  if (!DerHeader(body, bodyEnd, tag, length, header) || tag != 0x30) return nullptr;
  // The first member is skipped whole. With a 2-byte header and 23 bytes of content, the
  // DigestInfo starts 25 bytes into body.
  const uint8_t* digestInfo = body + header + length;
  const unsigned char* q = digestInfo;
  X509_SIG* sig = d2i_X509_SIG(nullptr, &q, bodyEnd - digestInfo);
  if (sig == nullptr) return nullptr;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(sig, &algorithm, &digest);
  parsed->DigestNid = OBJ_obj2nid(algorithm->algorithm);
  // Copied because the structure that holds the digest is freed on the next line.
  parsed->Digest.assign(digest->data, digest->data + digest->length);
  X509_SIG_free(sig);

  // The signer is looked up among the certificates the signature carries. The returned stack is
  // the caller's to free, but the certificates in it still belong to p7, hence sk_X509_free and
  // not a freeing of the elements.
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  if (signers != nullptr && sk_X509_num(signers) > 0) parsed->Signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);
  if (parsed->Signer == nullptr) return nullptr;
  return parsed;
}

// PKCS7_verify of `p7` over `content` (signer signatures only, no chain check). The content
// reaches it through a pass-through filter in front of the memory buffer: handed a memory BIO
// itself, PKCS7_verify makes a private copy of it that it does not free when the signature's
// digest set-up fails (a damaged signer info), so each such signature would leak one BIO.
bool VerifyOver(PKCS7* p7, const uint8_t* content, size_t size) {
  // The memory BIO takes an int length and reads a negative one as "up to the terminating zero",
  // so larger sizes must be stopped before the cast.
  if (size > static_cast<size_t>(INT_MAX)) return false;
  BIO* memory = BIO_new_mem_buf(content, static_cast<int>(size));
  BIO* filter = BIO_new(BIO_f_null());
  if (memory == nullptr || filter == nullptr) {
    BIO_free(memory);
    BIO_free(filter);
    return false;
  }
  // After the push the filter is the head of the chain, and freeing the chain releases both BIOs.
  BIO* chain = BIO_push(filter, memory);
  // PKCS7_BINARY keeps the content from being treated as text. PKCS7_NOVERIFY leaves out OpenSSL's
  // own trust check, so callers must follow up with BuildChain and ChainMeets.
  const int ok = PKCS7_verify(p7, nullptr, nullptr, chain, nullptr, PKCS7_BINARY | PKCS7_NOVERIFY);
  BIO_free_all(chain);
  return ok == 1;
}

// The signer's signature over the content and its authenticated attributes.
bool SignatureVerifies(const SignatureService::Parsed& parsed) {
  return VerifyOver(parsed.P7.get(), parsed.Content.data(), parsed.Content.size());
}

// The RFC 3161 time stamp of the signature: verified, covering the signer's signature value,
// its signer chained to `trusted`. The time, or 0.
time_t TimeStamp(const SignatureService::Parsed& parsed, const TrustedEntry& trusted) {
  PKCS7_SIGNER_INFO* info = parsed.SignerInfo();
  if (info == nullptr) return 0;
  ASN1_OBJECT* oid = OBJ_txt2obj(kRfc3161TimeStampOid, 1);
  ASN1_TYPE* attribute = PKCS7_get_attribute(info, OBJ_obj2nid(oid));
  if (attribute == nullptr) {
    // The OID may be unknown to OpenSSL's table: search by value.
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(info->unauth_attr); ++i) {
      X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(info->unauth_attr, i);
      if (OBJ_cmp(X509_ATTRIBUTE_get0_object(a), oid) == 0) attribute = X509_ATTRIBUTE_get0_type(a, 0);
    }
  }
  ASN1_OBJECT_free(oid);
  if (attribute == nullptr || attribute->type != V_ASN1_SEQUENCE) return 0;
  // The attribute value is the complete DER of the token, header included, so it can be parsed
  // directly as a PKCS7 object.
  const unsigned char* p = attribute->value.sequence->data;
  Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, attribute->value.sequence->length));
  if (!token || !PKCS7_type_is_signed(token.get())) return 0;
  PKCS7* inner = token->d.sign->contents;
  if (inner == nullptr || inner->d.other == nullptr || inner->d.other->type != V_ASN1_OCTET_STRING) return 0;
  ASN1_OCTET_STRING* tstBytes = inner->d.other->value.octet_string;
  const unsigned char* t = tstBytes->data;
  std::unique_ptr<TS_TST_INFO, TstFree> tst(d2i_TS_TST_INFO(nullptr, &t, tstBytes->length));
  if (!tst) return 0;
  // The token's own signature over the TSTInfo.
  if (tstBytes->length < 0 || !VerifyOver(token.get(), tstBytes->data, static_cast<size_t>(tstBytes->length))) return 0;
  // It stamps this signature: the imprint is the hash of the signer's signature value.
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
  const EVP_MD* md = EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
  ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLength = 0;
  // This ties the token to this one signature. Without it, a genuine token taken from some other
  // signature would lend its time to this one.
  if (md == nullptr || EVP_Digest(info->enc_digest->data, info->enc_digest->length, out, &outLength, md, nullptr) != 1 ||
      static_cast<int>(outLength) != expected->length || std::memcmp(out, expected->data, outLength) != 0)
    return 0;
  STACK_OF(X509)* signers = PKCS7_get0_signers(token.get(), nullptr, 0);
  // The TSA certificate is owned by token, so it stays valid after the stack is freed, until the
  // function returns.
  X509* tsa = signers != nullptr && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  if (tsa == nullptr || !ChainMeets(BuildChain(tsa, token->d.sign->cert), trusted)) return 0;
  return TimeOf(TS_TST_INFO_get_time(tst.get()));
}

}  // namespace

// Builds one pool block: a count byte, the array of items, then the DER bytes back to back. For
// two certificates of 800 and 900 bytes, the first DER starts at 1 + 2 *
// sizeof(SIGNATURE_CERT_ITEM) and the second 800 bytes later. With no matching certificate the
// block is a single zero byte. The outputs are set only on success, and the service does not track
// the block afterwards.
EFI_STATUS SignatureService::CertificateList(Parsed& parsed, bool signers, UINT8** data, UINT64* dataSize) {
  std::vector<X509*> certs;
  STACK_OF(X509)* all = parsed.Certs();
  for (int i = 0; all != nullptr && i < sk_X509_num(all); ++i) {
    X509* c = sk_X509_value(all, i);
    // Comparing pointers is enough, since Signer was picked from this same stack. The flag selects
    // either the signer or all the others.
    if ((c == parsed.Signer) == signers) certs.push_back(c);
  }
  // The count has to fit in the single leading byte.
  if (certs.size() > 255) certs.resize(255);
  std::vector<std::vector<uint8_t>> ders;
  size_t total = 1 + certs.size() * sizeof(SIGNATURE_CERT_ITEM);
  for (X509* c : certs) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(c, &der);
    if (n <= 0) return EFI_DEVICE_ERROR;
    ders.emplace_back(der, der + n);
    OPENSSL_free(der);
    total += static_cast<size_t>(n);
  }
  void* pool = nullptr;
  if (platform_ == nullptr || platform_->BootServices()->AllocatePool(EfiBootServicesData, total, &pool) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<uint8_t*>(pool);
  out[0] = static_cast<uint8_t>(certs.size());
  size_t at = 1 + certs.size() * sizeof(SIGNATURE_CERT_ITEM);
  for (size_t i = 0; i < ders.size(); ++i) {
    std::memcpy(out + at, ders[i].data(), ders[i].size());
    const SIGNATURE_CERT_ITEM item{static_cast<UINT32>(ders[i].size()), reinterpret_cast<UINT64>(out + at)};
    // The items start at offset 1 and so may be misaligned, which is why they are copied in
    // bytewise. Their addresses point into this same block and end with it.
    std::memcpy(out + 1 + i * sizeof(item), &item, sizeof(item));
    at += ders[i].size();
  }
  *data = out;
  *dataSize = total;
  return EFI_SUCCESS;
}

EFI_STATUS SignatureService::Pkcs7Request(const UINT8* p7, UINTN p7Size, const UINT8* trusted, UINTN trustedSize,
                                          UINT8** data, UINT64* dataSize, UINT8 request, UINT8) {
  // Every return goes through this helper, so refused requests are recorded with their status too.
  auto answer = [&](EFI_STATUS s) {
    requests_.push_back({request, s, trustedSize});
    return s;
  };
  // Handled before the pointer checks, so a release needs no other arguments. It drops all kept
  // signatures, not just the one passed in.
  if (request == SIGNATURE_REQUEST_RELEASE) {
    kept_.clear();
    return answer(EFI_SUCCESS);
  }
  if (data == nullptr || dataSize == nullptr) return answer(EFI_INVALID_PARAMETER);
  Parsed* parsed = Find(p7, p7Size);
  if (parsed == nullptr) return answer(EFI_SECURITY_VIOLATION);

  switch (request) {
    case SIGNATURE_REQUEST_DIGEST_ALGORITHM: {
      // Here *data is a one-byte buffer supplied by the caller. The verify request reads the
      // caller's digest through it, and the certificate list requests replace the pointer itself.
      if (*data == nullptr) return answer(EFI_INVALID_PARAMETER);
      // For a SHA-256 signature the loop matches at a = 1 and stores 1.
      for (int a = 0; a < 4; ++a) {
        if (NidOfAlgorithm(a) == parsed->DigestNid) {
          **data = static_cast<UINT8>(a);
          return answer(EFI_SUCCESS);
        }
      }
      return answer(EFI_UNSUPPORTED);
    }
    case SIGNATURE_REQUEST_VERIFY_DB:
    case SIGNATURE_REQUEST_REVOKED_SIGNER:
    case SIGNATURE_REQUEST_TIME_STAMP: {
      TrustedEntry entry;
      if (!ParseTrusted(trusted, trustedSize, entry)) return answer(EFI_INVALID_PARAMETER);
      const std::vector<X509*> chain = BuildChain(parsed->Signer, parsed->Certs());
      // Success means the entry was found in the chain, so for a "dbx" entry EFI_SUCCESS is the
      // bad news and EFI_NOT_FOUND the good.
      if (request == SIGNATURE_REQUEST_REVOKED_SIGNER) return answer(ChainMeets(chain, entry) ? EFI_SUCCESS : EFI_NOT_FOUND);
      if (request == SIGNATURE_REQUEST_TIME_STAMP) {
        // A stamp is accepted only against a full certificate; a hash entry is answered as not
        // found.
        if (!entry.Cert) return answer(EFI_NOT_FOUND);
        const time_t when = TimeStamp(*parsed, entry);
        if (when <= 0) return answer(EFI_NOT_FOUND);
        *dataSize = static_cast<UINT64>(when) & 0xFFFFFFFFu;
        return answer(EFI_SUCCESS);
      }
      // The sizes are compared first so that memcmp stays within the caller's digest. This shows
      // only that the signature carries the caller's digest; the next check shows that the signer
      // signed it.
      if (*data == nullptr || *dataSize != parsed->Digest.size() ||
          std::memcmp(*data, parsed->Digest.data(), parsed->Digest.size()) != 0)
        return answer(EFI_SECURITY_VIOLATION);
      if (!SignatureVerifies(*parsed) || !ChainMeets(chain, entry)) return answer(EFI_SECURITY_VIOLATION);
      return answer(EFI_SUCCESS);
    }
    case SIGNATURE_REQUEST_SIGNER_CERTS:
    case SIGNATURE_REQUEST_CHAIN_CERTS:
      return answer(CertificateList(*parsed, request == SIGNATURE_REQUEST_SIGNER_CERTS, data, dataSize));
    default:
      return answer(EFI_UNSUPPORTED);
  }
}

EFI_STATUS SignatureService::HashRegions(const EFI_GUID* algorithm, UINTN count, const UINT8* const* starts,
                                         const UINTN* lengths, UINT8* digest) {
  // The record is added before any check, so failing calls show up as well. It keeps the region
  // addresses, not their bytes.
  HashRecord& record = hashes_.emplace_back();
  if (algorithm != nullptr) record.Algorithm = *algorithm;
  for (UINTN i = 0; starts != nullptr && lengths != nullptr && i < count; ++i)
    record.Regions.emplace_back(starts[i], lengths[i]);
  auto answer = [&](EFI_STATUS s) { return hashes_.back().Status = s; };
  // The forced failure comes before the argument checks, so it wins even when the other arguments
  // are invalid.
  if (failHash_ && algorithm != nullptr && *algorithm == *failHash_) return answer(EFI_DEVICE_ERROR);
  const EVP_MD* md = algorithm != nullptr ? MdOfGuid(*algorithm) : nullptr;
  // Null arrays are accepted when count is 0; the result is then the digest of empty input.
  if (md == nullptr || digest == nullptr || (count != 0 && (starts == nullptr || lengths == nullptr)))
    return answer(EFI_INVALID_PARAMETER);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  // The regions form one continuous message in array order: "ab" followed by "c" gives the same
  // digest as "abc". Swapping regions changes the result.
  for (UINTN i = 0; ok && i < count; ++i) ok = EVP_DigestUpdate(ctx, starts[i], lengths[i]) == 1;
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
  EVP_MD_CTX_free(ctx);
  return answer(ok ? EFI_SUCCESS : EFI_DEVICE_ERROR);
}

namespace {

// Works because Protocol is the first member, so a pointer to it is also a pointer to the
// enclosing structure. Layout repeats the private SignatureService::Interface, and the two must
// change together.
SignatureService* SelfOf(SIGNATURE_SERVICE_PROTOCOL* This) {
  struct Layout {
    SIGNATURE_SERVICE_PROTOCOL Protocol;
    SignatureService* Self;
  };
  return This == nullptr ? nullptr : reinterpret_cast<Layout*>(This)->Self;
}

EFI_STATUS EFIAPI Pkcs7RequestThunk(SIGNATURE_SERVICE_PROTOCOL* This, const UINT8* P7Data, UINTN P7Size,
                                    const UINT8* TrustedCert, UINTN TrustedCertSize, UINT8** Data, UINT64* DataSize,
                                    UINT8 Request, UINT8 Flags) {
  SignatureService* self = SelfOf(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return self->Pkcs7Request(P7Data, P7Size, TrustedCert, TrustedCertSize, Data, DataSize, Request, Flags);
}

EFI_STATUS EFIAPI HashRegionsThunk(SIGNATURE_SERVICE_PROTOCOL* This, const EFI_GUID* HashAlgorithm, UINTN RegionCount,
                                   const UINT8* const* RegionStart, const UINTN* RegionLength, UINT8* Digest) {
  SignatureService* self = SelfOf(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return self->HashRegions(HashAlgorithm, RegionCount, RegionStart, RegionLength, Digest);
}

}  // namespace

}  // namespace sim::signature
