// Image verification against "db", "dbx" and "dbt" with images signed at test time, through
// the driver's Security2 entry point and the OpenSSL signature service.
#include <cstring>
#include <functional>
#include <map>

#include "imgsec/image_checks.h"
#include "sim/loader/device_path_util.h"
#include "tests/imgsec_verify/verify_fixture.h"

namespace verify_test {
namespace {

constexpr EFI_GUID kOwner = {0x7E57AB1E, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};

const Bytes& Unsigned() {
  static const Bytes image = BuildPeImage({});
  return image;
}
const Bytes& Signed(const std::string& hash = "sha256") {
  static std::map<std::string, Bytes> images;
  auto it = images.find(hash);
  if (it == images.end()) it = images.emplace(hash, SignImage(Unsigned(), {.Hash = hash})).first;
  return it->second;
}

// The Authenticode digest the signing tool put into the image's signature: the OCTET STRING
// of the DigestInfo, right after its AlgorithmIdentifier's NULL parameters (05 00).
Bytes SignedDigest(const Bytes& signedImage, size_t length) {
  uint32_t offset, size;
  CertificateTable(signedImage, offset, size);
  for (size_t i = offset + 2; i + 2 + length <= offset + size; ++i)
    if (signedImage[i - 2] == 0x05 && signedImage[i - 1] == 0x00 && signedImage[i] == 0x04 &&
        signedImage[i + 1] == length)
      return Bytes(signedImage.begin() + static_cast<long>(i + 2), signedImage.begin() + static_cast<long>(i + 2 + length));
  ADD_FAILURE() << "no digest of " << length << " bytes in the signature";
  return {};
}

const EFI_GUID& HashType(size_t length) {
  return length == 32 ? EFI_CERT_SHA256_GUID : length == 48 ? EFI_CERT_SHA384_GUID : EFI_CERT_SHA512_GUID;
}
Bytes HashList(const Bytes& digest) { return SignatureList(HashType(digest.size()), {digest}, kOwner); }
Bytes CertList(const TestCert& cert) { return SignatureList(EFI_CERT_X509_GUID, {cert.Der}, kOwner); }

class ImageVerifyTest : public VerifyTest {
 protected:
  void SetUp() override {
    VerifyTest::SetUp();
    Arm();
  }
};

TEST_F(ImageVerifyTest, ArmingRegistersTheCheckBetweenDeviceBlockAndMeasurement) {
  ASSERT_GE(ImageCheckTable.Count, 2u);
  bool found = false;
  for (UINT32 i = 0; i < ImageCheckTable.Count; ++i)
    if (ImageCheckTable.Entries[i].Check == ImageVerification) {
      found = true;
      EXPECT_EQ(ImageCheckTable.Entries[i].Operations, 0x80000001u);
      EXPECT_LT(i, ImageCheckTable.Count - ImageCheckTable.MeasureCount);
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(gImageVerification.SignatureService, service_->Protocol());
  for (size_t i : {kOriginPolicyOptionRom, kOriginPolicyRemovable, kOriginPolicyFixed})
    EXPECT_EQ(gImageVerification.OriginPolicy[i], ORIGIN_POLICY_DENY_ON_FAILURE);
}

struct Case {
  const char* name;
  std::function<Bytes()> image;
  std::function<std::optional<Bytes>()> db, dbx;
  EFI_STATUS status;
  uint32_t action;  // of the one recorded entry when refused
};

TEST_F(ImageVerifyTest, SignaturesAndHashesAgainstDbAndDbx) {
  const TestPki& pki = TestPki::Get();
  auto none = [] { return std::optional<Bytes>(); };
  const Case cases[] = {
      {"signer's root in db", [] { return Signed(); }, [&] { return CertList(pki.Root); }, none, EFI_SUCCESS, 0},
      {"signer itself in db", [] { return Signed(); }, [&] { return CertList(pki.Signer); }, none, EFI_SUCCESS, 0},
      {"sha384 signature, root in db", [] { return Signed("sha384"); }, [&] { return CertList(pki.Root); }, none,
       EFI_SUCCESS, 0},
      {"sha512 signature, root in db", [] { return Signed("sha512"); }, [&] { return CertList(pki.Root); }, none,
       EFI_SUCCESS, 0},
      {"another root in db", [] { return Signed(); }, [&] { return CertList(pki.OtherRoot); }, none, EFI_ACCESS_DENIED,
       EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND},
      {"no db at all", [] { return Signed(); }, none, none, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND},
      {"signer certificate in dbx", [] { return Signed(); }, [&] { return CertList(pki.Root); },
       [&] { return CertList(pki.Signer); }, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"root in dbx", [] { return Signed(); }, [&] { return CertList(pki.Root); }, [&] { return CertList(pki.Root); },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
      {"image hash (efitools) in dbx", [] { return Signed(); }, [&] { return CertList(pki.Root); },
       [] { return HashListByEfitools(Signed()); }, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND},
      {"authorised signer, sha512 hash in dbx", [] { return Signed(); }, [&] { return CertList(pki.Root); },
       [] { return HashList(SignedDigest(Signed("sha512"), 64)); }, EFI_ACCESS_DENIED,
       EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND},
      {"unsigned, sha256 hash (efitools) in db", [] { return Unsigned(); },
       [] { return HashListByEfitools(Unsigned()); }, none, EFI_SUCCESS, 0},
      {"unsigned, sha384 hash in db", [] { return Unsigned(); },
       [] { return HashList(SignedDigest(Signed("sha384"), 48)); }, none, EFI_SUCCESS, 0},
      {"unsigned, sha384 in db and sha256 in dbx", [] { return Unsigned(); },
       [] { return HashList(SignedDigest(Signed("sha384"), 48)); }, [] { return HashListByEfitools(Unsigned()); },
       EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND},
      {"unsigned, in neither", [] { return Unsigned(); }, [&] { return CertList(pki.Root); }, none, EFI_ACCESS_DENIED,
       EFI_IMAGE_EXECUTION_AUTH_UNTESTED},
      {"not a PE image", [] { return Bytes(200, 0x5A); }, [&] { return CertList(pki.Root); }, none, EFI_ACCESS_DENIED,
       EFI_IMAGE_EXECUTION_AUTH_UNTESTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDb(u"db", c.db());
    SetDb(u"dbx", c.dbx());
    ClearExecutionTable();
    const size_t before = 0;
    EXPECT_EQ(Authenticate(c.image()), c.status);
    const std::vector<ExecutionEntry> table = ExecutionTable();
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(table.size(), before);
      continue;
    }
    ASSERT_EQ(table.size(), before + 1);
    EXPECT_EQ(table.back().Action, c.action);
    EXPECT_EQ(table.back().DevicePath, stickPath_);
    EXPECT_NE(table.back().Name.find(u"\\EFI\\BOOT\\BOOTX64.EFI"), std::u16string::npos);
  }
}

// An image whose SHA-384 hash cannot be computed has not been checked against "dbx" for it: a
// signature that authorised it does not let it through.
TEST_F(ImageVerifyTest, AnImageHashThatCannotBeComputedRefusesEvenAnAuthorisedImage) {
  const TestPki& pki = TestPki::Get();
  SetDb(u"db", CertList(pki.Root));
  SetDb(u"dbx", HashList(SignedDigest(Signed("sha384"), 48)));
  service_->FailHashAlgorithm(EFI_HASH_ALGORITHM_SHA384_GUID);
  EXPECT_EQ(Authenticate(Signed()), EFI_ACCESS_DENIED);
  std::vector<ExecutionEntry> table = ExecutionTable();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
  // With every hash available the same image is let through: nothing of its own is in "dbx".
  service_->FailHashAlgorithm(std::nullopt);
  SetDb(u"dbx", std::nullopt);
  EXPECT_EQ(Authenticate(Signed()), EFI_SUCCESS);
}

// A hash that cannot be computed refuses the image whether or not any list holds hashes of its
// kind: the service failing one algorithm refuses an image a signature or its SHA-256 hash in
// "db" authorised, and the refusal carries no digest.
TEST_F(ImageVerifyTest, AHashOfAKindNoListHoldsThatCannotBeComputedStillRefuses) {
  const TestPki& pki = TestPki::Get();
  const struct {
    const char* name;
    EFI_GUID failing;
    Bytes image;
    std::optional<Bytes> db;
  } cases[] = {
      {"signed, SHA-384 fails", EFI_HASH_ALGORITHM_SHA384_GUID, Signed(), CertList(pki.Root)},
      {"signed, SHA-512 fails", EFI_HASH_ALGORITHM_SHA512_GUID, Signed(), CertList(pki.Root)},
      {"sha384 signature, SHA-512 fails", EFI_HASH_ALGORITHM_SHA512_GUID, Signed("sha384"), CertList(pki.Root)},
      {"unsigned, hash in db, SHA-384 fails", EFI_HASH_ALGORITHM_SHA384_GUID, Unsigned(),
       HashListByEfitools(Unsigned())},
      {"unsigned, nothing in db, SHA-384 fails", EFI_HASH_ALGORITHM_SHA384_GUID, Unsigned(), std::nullopt},
  };
  SetDb(u"dbx", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetDb(u"db", c.db);
    ClearExecutionTable();
    service_->FailHashAlgorithm(c.failing);
    EXPECT_EQ(Authenticate(c.image), EFI_ACCESS_DENIED);
    std::vector<ExecutionEntry> table = ExecutionTable();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
    EXPECT_TRUE(table[0].FirstSignatureData.empty());
    service_->FailHashAlgorithm(std::nullopt);
  }
}

// A table another component installed under the execution information GUID has no size this
// driver can check: it is neither walked nor freed, and the record starts a table of its own.
TEST_F(ImageVerifyTest, AnExecutionTableOfSomeoneElseIsNotWalked) {
  static uint8_t foreign[16] = {0x40, 0x42, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};  // 1000000 entries
  {
    sim::ModelScope model(world_.Platform());
    ASSERT_EQ(world_.Platform().BootServices()->InstallConfigurationTable(
                  const_cast<EFI_GUID*>(&EFI_IMAGE_SECURITY_DATABASE_GUID), foreign),
              EFI_SUCCESS);
  }
  EXPECT_EQ(Authenticate(Unsigned()), EFI_ACCESS_DENIED);
  ASSERT_EQ(ExecutionTable().size(), 1u);
  EXPECT_EQ(foreign[0], 0x40) << "the other table is left as it was";
}

TEST_F(ImageVerifyTest, ARefusalRecordsTheDigestItWasRefusedWith) {
  SetDb(u"dbx", HashListByEfitools(Unsigned()));
  EXPECT_EQ(Authenticate(Unsigned()), EFI_ACCESS_DENIED);
  std::vector<ExecutionEntry> table = ExecutionTable();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].ListType, EFI_CERT_SHA256_GUID);
  Bytes efitools = HashListByEfitools(Unsigned());
  EXPECT_EQ(table[0].FirstSignatureData, Bytes(efitools.end() - 32, efitools.end()));

  // The same refusal again adds nothing; a different image does.
  EXPECT_EQ(Authenticate(Unsigned()), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionTable().size(), 1u);
  SetDb(u"dbx", std::nullopt);
  EXPECT_EQ(Authenticate(BuildPeImage({.ExtraSections = 1})), EFI_ACCESS_DENIED);
  table = ExecutionTable();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].Action, EFI_IMAGE_EXECUTION_AUTH_UNTESTED);
  EXPECT_EQ(table[1].ListType, EFI_CERT_SHA512_GUID);
  EXPECT_EQ(table[0].FirstSignatureData, Bytes(efitools.end() - 32, efitools.end()));
}

TEST_F(ImageVerifyTest, TheAuthorisingDbEntryIsPublishedAndNeverLeftForALaterImage) {
  const TestPki& pki = TestPki::Get();
  const Bytes first = CertList(pki.OtherRoot), second = CertList(pki.Root);
  SetDb(u"db", Concat({first, second, HashListByEfitools(Unsigned())}));
  // A signer found in db, but the image refused by its SHA-512 hash: nothing is published.
  SetDb(u"dbx", HashList(SignedDigest(Signed("sha512"), 64)));
  EXPECT_EQ(Authenticate(Signed()), EFI_ACCESS_DENIED);
  EXPECT_FALSE(Authority().has_value());
  // An image authorised by its hash alone publishes nothing either (the entry of the refused
  // image is not carried over to it).
  SetDb(u"dbx", std::nullopt);
  EXPECT_EQ(Authenticate(Unsigned()), EFI_SUCCESS);
  EXPECT_FALSE(Authority().has_value());
  // A signed image authorised by the second list: its signature's offset and size.
  EXPECT_EQ(Authenticate(Signed()), EFI_SUCCESS);
  std::optional<DbAuthorityRecord> record = Authority();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Offset, first.size() + 28);
  EXPECT_EQ(record->SignatureSize, 16 + pki.Root.Der.size());
  EXPECT_EQ(gImageVerification.Authority.Offset, 0u);
  // The record is reused, not installed again.
  SetDb(u"db", Concat({second, first}));
  EXPECT_EQ(Authenticate(Signed()), EFI_SUCCESS);
  EXPECT_EQ(Authority()->Offset, 28u);
}

TEST_F(ImageVerifyTest, ACertificateTableThatDoesNotAddUpIsRefusedUnlessTheHashIsInDb) {
  const TestPki& pki = TestPki::Get();
  Bytes image = Signed();
  uint32_t offset, size;
  CertificateTable(image, offset, size);
  uint32_t dwLength;
  std::memcpy(&dwLength, image.data() + offset, 4);
  ASSERT_EQ(size, (dwLength + 7) / 8 * 8) << "one padded entry";
  SetDb(u"db", CertList(pki.Root));
  if (dwLength % 8 != 0) {
    // The table size without the last entry's padding: the walk overshoots the end.
    Bytes unpadded = image;
    SetCertificateTable(unpadded, offset, dwLength);
    EXPECT_EQ(Authenticate(unpadded), EFI_ACCESS_DENIED);
    EXPECT_EQ(ExecutionTable().back().Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
  }
  // An entry longer than the table: nothing is walked.
  Bytes overlong = image;
  const uint32_t tooLong = size + 8;
  std::memcpy(overlong.data() + offset, &tooLong, 4);
  EXPECT_EQ(Authenticate(overlong), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionTable().back().Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
  // A table past the end of the file.
  Bytes overrun = image;
  SetCertificateTable(overrun, offset, size + 1);
  EXPECT_EQ(Authenticate(overrun), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionTable().back().Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
  // The broken table is forgiven when the image's hash is in db.
  SetDb(u"db", Concat({CertList(pki.Root), HashListByEfitools(image)}));
  EXPECT_EQ(Authenticate(overlong), EFI_SUCCESS);
}

TEST_F(ImageVerifyTest, ImagesThatAreNotWellFormedPeFilesAreRefusedUntested) {
  const TestPki& pki = TestPki::Get();
  // Even with the well-formed image's hash in db, which a malformed copy must not borrow.
  SetDb(u"db", Concat({CertList(pki.Root), HashListByEfitools(Unsigned())}));
  auto with = [](std::function<void(Bytes&)> change) {
    Bytes b = Signed();
    change(b);
    return b;
  };
  auto put32 = [](Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  const uint32_t pe = 0x40, section0 = pe + 24 + 240;
  struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"63 bytes", Bytes(Unsigned().begin(), Unsigned().begin() + 63)},
      {"headers cut short", Bytes(Unsigned().begin(), Unsigned().begin() + 0x100)},
      {"PE offset past the end", with([&](Bytes& b) { put32(b, 0x3C, 0xFFFFFF00u); })},
      {"PE offset that wraps", with([&](Bytes& b) { put32(b, 0x3C, 0xFFFFFFFFu); })},
      {"no PE signature", with([&](Bytes& b) { b[pe + 2] = 'X'; })},
      {"unknown machine", with([&](Bytes& b) { b[pe + 4] = 0xC0, b[pe + 5] = 0x01; })},
      {"SizeOfHeaders past the end", with([&](Bytes& b) { put32(b, pe + 24 + 60, 0x7FFFFFF0u); })},
      {"section data past the end", with([&](Bytes& b) { put32(b, section0 + 20, 0xFFFFF000u); })},
      {"section size that wraps", with([&](Bytes& b) { put32(b, section0 + 16, 0xFFFFFFFFu); })},
      {"65535 sections", with([&](Bytes& b) { b[pe + 6] = 0xFF, b[pe + 7] = 0xFF; })},
      {"a terse image", with([&](Bytes& b) {
         b[0] = 'V', b[1] = 'Z';
         b[2] = 0x64, b[3] = 0x86;  // x64
         b[4] = 0;                  // no sections
         b[6] = 0x28, b[7] = 0;     // StrippedSize 40
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearExecutionTable();
    EXPECT_EQ(Authenticate(c.image), EFI_ACCESS_DENIED);
    const std::vector<ExecutionEntry> table = ExecutionTable();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].Action, EFI_IMAGE_EXECUTION_AUTH_UNTESTED);
    EXPECT_TRUE(table[0].FirstSignatureData.empty());
  }
}

TEST_F(ImageVerifyTest, AnImageNeedingMoreThan27RegionsCannotBeHashed) {
  const TestPki& pki = TestPki::Get();
  SetDb(u"db", CertList(pki.Root));
  // Three header regions, the sections, and the trailing data.
  const Bytes fits = SignImage(BuildPeImage({.ExtraSections = 21, .TrailingBytes = 16}), {});  // 3 + 23 + 1
  const Bytes tooMany = SignImage(BuildPeImage({.ExtraSections = 22, .TrailingBytes = 16}), {});  // 3 + 24 + 1
  EXPECT_EQ(Authenticate(fits), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(tooMany), EFI_ACCESS_DENIED);
}

// The image is hashed where it lies: every hash is one service call over regions of the
// caller's buffer that together cover the image less its CheckSum, its certificate table entry
// and the table itself; nothing the size of the image is allocated. The hash checks hash again
// only for algorithms the signature's digest was not computed with (SHA-256 is checked first,
// so only a SHA-256 signature saves a hash).
TEST_F(ImageVerifyTest, EachHashIsOneCallOverTheCallersBufferAndASignatureDigestServesTheHashChecks) {
  const TestPki& pki = TestPki::Get();
  constexpr size_t kTrailing = 256 * 1024;  // most of the image: any copy of it is at least this big
  const Bytes plain = BuildPeImage({.TrailingBytes = kTrailing});
  const Bytes sha256 = SignImage(plain, {.Hash = "sha256"});
  const EFI_GUID k1 = EFI_HASH_ALGORITHM_SHA1_GUID, k256 = EFI_HASH_ALGORITHM_SHA256_GUID,
                 k384 = EFI_HASH_ALGORITHM_SHA384_GUID, k512 = EFI_HASH_ALGORITHM_SHA512_GUID;
  struct {
    const char* name;
    Bytes image;
    std::optional<Bytes> dbx;
    EFI_STATUS status;
    std::vector<EFI_GUID> hashes;  // the HashRegions calls over the image, in order
    std::vector<EFI_GUID> asked;   // the one-byte calls that ask whether an algorithm can be used
  } cases[] = {
      // No list holds SHA-384 or SHA-512 hashes: SHA-256 alone is checked, the service is only
      // asked whether it hashes with the others, and a refusal adds the SHA-512 digest it records.
      {"unsigned", plain, std::nullopt, EFI_ACCESS_DENIED, {k256, k512}, {k384, k512}},
      {"sha256 signature", sha256, std::nullopt, EFI_SUCCESS, {k256}, {k384, k512}},
      {"sha256 signature, its hash in dbx", sha256, HashList(SignedDigest(sha256, 32)), EFI_ACCESS_DENIED, {k256}, {}},
      {"sha384 signature", SignImage(plain, {.Hash = "sha384"}), std::nullopt, EFI_SUCCESS, {k384, k256}, {k384, k512}},
      {"sha512 signature", SignImage(plain, {.Hash = "sha512"}), std::nullopt, EFI_SUCCESS, {k512, k256}, {k384, k512}},
      {"sha1 signature", SignImage(plain, {.Hash = "sha1"}), std::nullopt, EFI_SUCCESS, {k1, k256}, {k384, k512}},
      // A list of SHA-384 hashes in "dbx" adds that check, and SHA-512 lists in "db" that one.
      {"sha256 signature, SHA-384 hashes in dbx", sha256,
       SignatureList(EFI_CERT_SHA384_GUID, {Bytes(48, 0xEE)}), EFI_SUCCESS, {k256, k384}, {k512}},
      {"sha384 signature, SHA-384 and SHA-512 hashes in dbx", SignImage(plain, {.Hash = "sha384"}),
       Concat({SignatureList(EFI_CERT_SHA384_GUID, {Bytes(48, 0xEE)}),
               SignatureList(EFI_CERT_SHA512_GUID, {Bytes(64, 0xEE)})}),
       EFI_SUCCESS, {k384, k256, k384, k512}, {}},
  };
  SetDb(u"db", CertList(pki.Root));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetDb(u"dbx", c.dbx);
    uint32_t certOffset, certSize;
    CertificateTable(c.image, certOffset, certSize);
    const size_t firstHash = service_->Hashes().size();
    const size_t firstTrace = world_.Platform().Trace().Entries().size();
    EXPECT_EQ(AuthenticateBuffer(c.image, stickPath_), c.status);

    std::vector<sim::signature::HashRecord> hashes;
    std::vector<EFI_GUID> asked;
    for (auto h = service_->Hashes().begin() + static_cast<long>(firstHash); h != service_->Hashes().end(); ++h) {
      if (h->Regions.size() == 1 && h->Regions[0].second == 1 && h->Regions[0].first == c.image.data())
        asked.push_back(h->Algorithm);
      else
        hashes.push_back(*h);
    }
    EXPECT_EQ(asked, c.asked);
    ASSERT_EQ(hashes.size(), c.hashes.size());
    const uintptr_t begin = reinterpret_cast<uintptr_t>(c.image.data()), end = begin + c.image.size();
    for (size_t i = 0; i < hashes.size(); ++i) {
      SCOPED_TRACE("hash " + std::to_string(i));
      EXPECT_EQ(hashes[i].Algorithm, c.hashes[i]);
      EXPECT_EQ(hashes[i].Status, EFI_SUCCESS);
      EXPECT_LE(hashes[i].Regions.size(), 27u);
      size_t covered = 0;
      for (const auto& [start, length] : hashes[i].Regions) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(start);
        EXPECT_TRUE(at >= begin && length <= end - at) << "a region outside the caller's buffer";
        covered += length;
      }
      EXPECT_EQ(covered, c.image.size() - 4 - 8 - certSize);
    }

    size_t allocations = 0;
    for (size_t i = firstTrace; i < world_.Platform().Trace().Entries().size(); ++i) {
      const sim::TraceEntry& e = world_.Platform().Trace().Entries()[i];
      if (e.service != "AllocatePool" || e.caller != sim::Caller::Driver) continue;
      ++allocations;
      const size_t size = std::stoull(e.args.substr(e.args.rfind(", ") + 2));
      EXPECT_LT(size, kTrailing) << "a pool buffer the size of the image: " << e.args;
    }
    EXPECT_GT(allocations, 0u) << "the driver's pool use is traced (each hash sorts the section headers in pool)";
  }
}

TEST_F(ImageVerifyTest, ARevokedCertificateHashSparesSignaturesTimeStampedBeforeTheRevocation) {
  const TestPki& pki = TestPki::Get();
  const Bytes stamped = SignImage(Unsigned(), {.TimeStamp = true, .TimeStampTime = 1700000000});  // 2023-11-14
  // Past 2038 the signing time no longer fits a signed 32-bit number of seconds.
  const Bytes stamped2039 = SignImage(Unsigned(), {.TimeStamp = true, .TimeStampTime = 2200000000});  // 2039-09-18
  const EFI_TIME after{2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const EFI_TIME before{2023, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const EFI_TIME invalid{1969, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const EFI_TIME in2040{2040, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const EFI_TIME early2039{2039, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  SetDb(u"db", CertList(pki.Root));
  struct {
    const char* name;
    const Bytes* image;
    EFI_TIME revoked;
    bool dbt;
    EFI_STATUS status;
  } cases[] = {
      {"revoked after the time stamp", &stamped, after, true, EFI_SUCCESS},
      {"revoked before the time stamp", &stamped, before, true, EFI_ACCESS_DENIED},
      {"no dbt", &stamped, after, false, EFI_ACCESS_DENIED},
      {"invalid revocation time", &stamped, invalid, true, EFI_ACCESS_DENIED},
      {"stamped in 2039, revoked in 2040", &stamped2039, in2040, true, EFI_SUCCESS},
      {"stamped in 2039, revoked early in 2039", &stamped2039, early2039, true, EFI_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetDb(u"dbx", SignatureList(EFI_CERT_X509_SHA256_GUID, {TbsHashEntry(pki.Signer, c.revoked)}, kOwner));
    SetDb(u"dbt", c.dbt ? std::optional<Bytes>(CertList(pki.Root)) : std::nullopt);
    EXPECT_EQ(Authenticate(*c.image), c.status);
  }
  // Without a time stamp the revoked hash always forbids.
  SetDb(u"dbx", SignatureList(EFI_CERT_X509_SHA256_GUID, {TbsHashEntry(pki.Signer, after)}, kOwner));
  SetDb(u"dbt", CertList(pki.Root));
  EXPECT_EQ(Authenticate(Signed()), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionTable().back().Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
}

TEST_F(ImageVerifyTest, AnUnreadableDbxForbidsSignedAndUnsignedImages) {
  const TestPki& pki = TestPki::Get();
  SetDb(u"db", Concat({CertList(pki.Root), HashListByEfitools(Unsigned())}));
  SetDb(u"dbx", SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 0xEE)}));
  EXPECT_EQ(Authenticate(Signed()), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(Unsigned()), EFI_SUCCESS);
  // The reads of one verification: "AuditMode", then the size query of "dbx".
  world_.Platform().Faults().FailService("GetVariable", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(Authenticate(Signed()), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionTable().back().Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
  ClearExecutionTable();  // the unsigned image has the signed one's hash: a new finding only in a new table
  // An unsigned image: "AuditMode", the two reads each of "dbx" and "db" that tell which hash
  // kinds they list, then the hash lookup's size query of "dbx".
  world_.Platform().Faults().FailService("GetVariable", 6, EFI_DEVICE_ERROR);
  EXPECT_EQ(Authenticate(Unsigned()), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionTable().back().Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND);
  ClearExecutionTable();
  // "dbx" unreadable when the listed kinds are gathered: every kind is checked, and a "dbx" read
  // that then succeeds lets the image hash in "db" authorise the image.
  world_.Platform().Faults().FailService("GetVariable", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(Authenticate(Unsigned()), EFI_SUCCESS);
  // An unreadable "db" only fails to authorise: the first "db" read is the fourth call
  // (after "AuditMode" and the two reads of "dbx").
  world_.Platform().Faults().FailService("GetVariable", 4, EFI_DEVICE_ERROR);
  EXPECT_EQ(Authenticate(Signed()), EFI_SUCCESS) << "the image hash in db still authorises it";
}

TEST_F(ImageVerifyTest, EachSignatureIsReleasedAfterItsWork) {
  SetDb(u"db", CertList(TestPki::Get().Root));
  EXPECT_EQ(Authenticate(Signed()), EFI_SUCCESS);
  EXPECT_EQ(service_->Kept(), 0u);
  ASSERT_FALSE(service_->Requests().empty());
  EXPECT_EQ(service_->Requests().back().Request, SIGNATURE_REQUEST_RELEASE);
}

// An X.509 entry whose data is empty (SignatureSize 16) names no certificate: the walks pass
// over it, so that the signature service is never asked to check against an empty certificate,
// and the entries around it still count.
TEST_F(ImageVerifyTest, AnX509EntryWithoutCertificateBytesIsPassedOver) {
  const TestPki& pki = TestPki::Get();
  const Bytes empty = SignatureList(EFI_CERT_X509_GUID, {Bytes{}, Bytes{}}, kOwner);
  const struct {
    const char* name;
    Bytes db;
    std::optional<Bytes> dbx;
    EFI_STATUS status;
  } cases[] = {
      {"only empty entries in db", empty, std::nullopt, EFI_ACCESS_DENIED},
      {"empty entries before the root", Concat({empty, CertList(pki.Root)}), std::nullopt, EFI_SUCCESS},
      {"empty entries after another root", Concat({CertList(pki.OtherRoot), empty, CertList(pki.Root)}),
       std::nullopt, EFI_SUCCESS},
      {"empty entries in dbx", CertList(pki.Root), empty, EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetDb(u"db", c.db);
    SetDb(u"dbx", c.dbx);
    const size_t first = service_->Requests().size();
    EXPECT_EQ(Authenticate(Signed()), c.status);
    // The requests that check the signature against a database entry.
    size_t checks = 0;
    for (size_t i = first; i < service_->Requests().size(); ++i) {
      const sim::signature::SignatureRequestRecord& r = service_->Requests()[i];
      if (r.Request != SIGNATURE_REQUEST_VERIFY_DB && r.Request != SIGNATURE_REQUEST_REVOKED_SIGNER &&
          r.Request != SIGNATURE_REQUEST_TIME_STAMP)
        continue;
      ++checks;
      EXPECT_NE(r.TrustedSize, 0u) << "request " << int(r.Request) << " with an empty certificate";
    }
    EXPECT_EQ(checks != 0, c.status == EFI_SUCCESS || c.dbx.has_value());
  }
}

class ArmingTest : public VerifyTest {};

TEST_F(ArmingTest, BeforeBdsStartNothingIsVerified) {
  EXPECT_EQ(Authenticate(Bytes(100, 0)), EFI_SUCCESS);
  EXPECT_TRUE(ExecutionTable().empty());
}

TEST_F(ArmingTest, SecureBootIsReadOnceAtArming) {
  struct {
    const char* name;
    std::optional<uint8_t> value;
    uint32_t attributes;
    EFI_STATUS status;
  } cases[] = {
      {"off", 0, 6, EFI_SUCCESS},
      {"absent", std::nullopt, 6, EFI_ACCESS_DENIED},
      {"off but non-volatile", 0, 7, EFI_ACCESS_DENIED},
      {"on", 1, 6, EFI_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetImageCheckTable();
    RegisterImageCheck(DeviceBlockCheck, IMAGE_CHECK_VERIFY | IMAGE_CHECK_CONNECT);
    SecureBoot(c.value, c.attributes);
    Arm();
    EXPECT_EQ(Authenticate(Unsigned()), c.status);
  }
  // A later change is not seen until the next arming.
  SecureBoot(1);
  EXPECT_EQ(Authenticate(Unsigned()), EFI_ACCESS_DENIED);
}

TEST_F(ArmingTest, WithoutTheSignatureServiceEveryImageIsRefusedWithAction8) {
  service_->Uninstall(world_.Platform());
  sim::ModelScope model(world_.Platform());
  EFI_HANDLE handle = nullptr;
  void* iface = nullptr;
  if (world_.Bs()->LocateProtocol(&SIGNATURE_SERVICE_PROTOCOL_GUID, nullptr, &iface) == EFI_SUCCESS) {
    world_.Bs()->LocateHandle(ByProtocol, &SIGNATURE_SERVICE_PROTOCOL_GUID, nullptr, nullptr, &handle);
  }
  EFI_HANDLE handles[4];
  UINTN size = sizeof(handles);
  if (world_.Bs()->LocateHandle(ByProtocol, &SIGNATURE_SERVICE_PROTOCOL_GUID, nullptr, &size, handles) == EFI_SUCCESS)
    world_.Bs()->UninstallProtocolInterface(handles[0], &SIGNATURE_SERVICE_PROTOCOL_GUID, iface);
  Arm();
  EXPECT_EQ(gImageVerification.SignatureService, nullptr);
  EXPECT_EQ(Authenticate(Signed()), EFI_ACCESS_DENIED);
  ASSERT_EQ(ExecutionTable().size(), 1u);
  EXPECT_EQ(ExecutionTable()[0].Action, 8u);
}

TEST_F(ArmingTest, OnlyTheAuditModeTheVariableServicePublishesAdmitsRefusedImages) {
  struct {
    const char* name;
    std::optional<uint8_t> value;
    uint32_t attributes;
    EFI_STATUS status;
  } cases[] = {
      {"published, on", 1, 6, EFI_SUCCESS},
      {"published, off", 0, 6, EFI_ACCESS_DENIED},
      {"absent", std::nullopt, 6, EFI_ACCESS_DENIED},
      {"stored non-volatile by an OS tool", 1, 7, EFI_ACCESS_DENIED},
      {"boot-service only", 1, 2, EFI_ACCESS_DENIED},
      {"stored with append and authentication bits", 1, 0x27, EFI_ACCESS_DENIED},
  };
  Arm();  // "SecureBoot" is 1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditMode(c.value, c.attributes);
    EXPECT_EQ(Authenticate(Unsigned()), c.status);
    EXPECT_EQ(Authenticate(Signed()), c.status);  // signed by no one in "db"
  }
}

TEST_F(ArmingTest, AuditModeRecordsEveryFindingAndRefusesNothing) {
  SecureBoot(0);
  AuditMode(1);
  Arm();
  const TestPki& pki = TestPki::Get();
  SetDb(u"db", CertList(pki.OtherRoot));
  SetDb(u"dbx", HashListByEfitools(Unsigned()));
  EXPECT_EQ(Authenticate(Signed()), EFI_SUCCESS);
  // The signature's certificates (chain, then signer; not authorised: 9), then each hash
  // finding with bit 3 set (the SHA-256 hash is in dbx: 4); the final refusal repeats the
  // SHA-512 finding and adds nothing.
  std::vector<ExecutionEntry> table = ExecutionTable();
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[0].Action, 9u);
  EXPECT_EQ(table[0].FirstSignatureData, pki.Root.Der);
  EXPECT_EQ(table[1].Action, 9u);
  EXPECT_EQ(table[1].FirstSignatureData, pki.Signer.Der);
  const EFI_GUID hashes[] = {EFI_CERT_SHA256_GUID, EFI_CERT_SHA384_GUID, EFI_CERT_SHA512_GUID};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(table[2 + i].Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND | EFI_IMAGE_EXECUTION_INITIALIZED);
    EXPECT_EQ(table[2 + i].ListType, hashes[i]);
  }
  // An unsigned image whose hash is in db: its findings are recorded with action 2 (bit 3 set).
  SetDb(u"dbx", std::nullopt);
  SetDb(u"db", HashListByEfitools(Unsigned()));
  const Bytes other = sim::loader::DevicePathBuilder().PciRoot(0).Pci(0x17, 0).File(u"\\loader.efi").End();
  EXPECT_EQ(Authenticate(Unsigned(), other), EFI_SUCCESS);
  table = ExecutionTable();
  ASSERT_EQ(table.size(), 8u);
  EXPECT_EQ(table[5].Action, EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED | EFI_IMAGE_EXECUTION_INITIALIZED);
  EXPECT_EQ(table[5].DevicePath, other);
}

}  // namespace
}  // namespace verify_test
