// Signature databases as outside bytes: the public "db" and "dbx" parsed list by list, lists
// whose sizes do not hold together, revocation times, and a verification against the public
// databases.
#include <cstring>

#include "imgsec/verify/verify_internal.h"
#include "tests/imgsec_verify/verify_fixture.h"

namespace verify_test {
namespace {

const std::filesystem::path kData = SECUREBOOT_TESTDATA;

struct Visit {
  EFI_GUID Type;
  UINT32 SignatureSize;
  UINTN Count;
};

std::vector<Visit> Lists(const Bytes& db) {
  std::vector<Visit> out;
  ForEachSignatureList(ByteReader(db.data(), db.size()), [&](const SignatureListView& l) {
    out.push_back({l.Type, l.SignatureSize, l.Count});
    return false;
  });
  return out;
}

TEST(SignatureLists, ThePublicDatabasesParseListByList) {
  const Bytes dbx = ReadFile(kData / "dbx-x64.esl");
  ASSERT_FALSE(dbx.empty());
  std::vector<Visit> lists = Lists(dbx);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Type, EFI_CERT_SHA256_GUID);
  EXPECT_EQ(lists[0].SignatureSize, 48u);
  EXPECT_EQ(lists[0].Count, 443u);

  const Bytes db = ReadFile(kData / "db-2011.esl");
  lists = Lists(db);
  ASSERT_EQ(lists.size(), 2u);
  const Bytes ca = ReadFile(kData / "uefi-ca-2011.der");
  const Bytes pca = ReadFile(kData / "os-pca-2011.der");
  for (const Visit& v : lists) {
    EXPECT_EQ(v.Type, EFI_CERT_X509_GUID);
    EXPECT_EQ(v.Count, 1u);
  }
  EXPECT_EQ(lists[0].SignatureSize + lists[1].SignatureSize, 32 + ca.size() + pca.size());
}

// A list header: type, SignatureListSize, SignatureHeaderSize, SignatureSize.
Bytes Header(const EFI_GUID& type, uint32_t listSize, uint32_t headerSize, uint32_t sigSize) {
  Bytes b(28);
  std::memcpy(b.data(), &type, 16);
  std::memcpy(b.data() + 16, &listSize, 4);
  std::memcpy(b.data() + 20, &headerSize, 4);
  std::memcpy(b.data() + 24, &sigSize, 4);
  return b;
}

TEST(SignatureLists, ListsWhoseSizesDoNotHoldTogetherNeitherStallNorFault) {
  const Bytes good = SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 0xAB)});
  struct {
    const char* name;
    Bytes db;
    size_t visited;
  } cases[] = {
      {"list size 0 ends the walk", Concat({Header(EFI_CERT_SHA256_GUID, 0, 0, 48), good}), 0},
      {"list size below the header ends the walk", Concat({Header(EFI_CERT_SHA256_GUID, 27, 0, 48), good}), 0},
      {"signature size 0 is skipped", Concat({Header(EFI_CERT_SHA256_GUID, 28 + 48, 0, 0), Bytes(48), good}), 1},
      {"signature size 15 is skipped", Concat({Header(EFI_CERT_SHA256_GUID, 28 + 48, 0, 15), Bytes(48), good}), 1},
      {"header size past the list is skipped",
       Concat({Header(EFI_CERT_SHA256_GUID, 28 + 48, 0xFFFFFFF0u, 48), Bytes(48), good}), 1},
      {"list longer than the variable", Concat({good, Header(EFI_CERT_SHA256_GUID, 0x7FFFFFFF, 0, 48)}), 1},
      {"truncated header after a list", Concat({good, Bytes(10, 0)}), 1},
      {"empty", Bytes{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lists(c.db).size(), c.visited);
  }
  // A list whose body is not a whole number of signatures counts only the whole ones.
  const std::vector<Visit> partial = Lists(Concat({Header(EFI_CERT_SHA256_GUID, 28 + 100, 0, 48), Bytes(100)}));
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].Count, 2u);
}

TEST(RevocationTime, GregorianSecondsSince1970OrZero) {
  struct {
    EFI_TIME t;
    UINT64 seconds;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{1970, 1, 2, 0, 0, 1, 0, 0, 0, 0, 0}, 86401},
      {{2000, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 951868800},   // 2000 is a leap year
      {{2100, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 4107542400},  // 2100 is not
      {{2023, 11, 14, 22, 13, 20, 0, 0, 0, 0, 0}, 1700000000},
      {{2024, 12, 31, 23, 59, 60, 0, 0, 0, 0, 0}, 1735689600},  // a leap second
      {{2024, 1, 1, 0, 0, 0, 0, 0, int16_t(-480), 1, 0}, 1704067200},  // zone and daylight ignored
      {{1969, 12, 31, 23, 59, 59, 0, 0, 0, 0, 0}, 0},
      {{2024, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{2024, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{2024, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{2024, 1, 32, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{2024, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{2024, 1, 1, 0, 60, 0, 0, 0, 0, 0, 0}, 0},
      {{2024, 1, 1, 0, 0, 61, 0, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t.Year << "-" << int(c.t.Month) << "-" << int(c.t.Day));
    EXPECT_EQ(EfiTimeToSeconds(c.t), c.seconds);
  }
}

class PublicDatabases : public VerifyTest {};

TEST_F(PublicDatabases, ATestSignedImageIsNotAuthorisedByThePublicDbAndNotForbiddenByThePublicDbx) {
  const TestPki& pki = TestPki::Get();
  Arm();
  const Bytes image = SignImage(BuildPeImage({}), {});
  SetDb(u"db", ReadFile(kData / "db-2011.esl"));
  SetDb(u"dbx", ReadFile(kData / "dbx-x64.esl"));
  EXPECT_EQ(Authenticate(image), EFI_ACCESS_DENIED);
  ASSERT_EQ(ExecutionTable().size(), 1u);
  EXPECT_EQ(ExecutionTable()[0].Action, EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND);
  // With the test root added to the public db, the public dbx does not stand in the way.
  SetDb(u"db", Concat({ReadFile(kData / "db-2011.esl"), SignatureList(EFI_CERT_X509_GUID, {pki.Root.Der})}));
  EXPECT_EQ(Authenticate(image), EFI_SUCCESS);
  // And a revoked hash of the public dbx, put in front of our image's, is found among 443.
  Bytes dbx = ReadFile(kData / "dbx-x64.esl");
  const Bytes ours = HashListByEfitools(image);
  dbx.insert(dbx.end(), ours.begin(), ours.end());
  SetDb(u"dbx", dbx);
  EXPECT_EQ(Authenticate(image), EFI_ACCESS_DENIED);
}

}  // namespace
}  // namespace verify_test
