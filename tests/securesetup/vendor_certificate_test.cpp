// HasVendorCertificate over real signature databases: the published "db" of most PCs with and
// without the vendor's list made by cert-to-efi-sig-list, and malformed lists whose sizes must
// never carry the walk past the variable's end.
#include <cstring>

#include "tests/securesetup/secure_setup_fixture.h"
#include "uefi/protocols/security_db.h"

namespace securesetup_test {
namespace {

const EFI_GUID kOtherOwner = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

Bytes Guid(const EFI_GUID& g) {
  Bytes b(sizeof g);
  std::memcpy(b.data(), &g, sizeof g);
  return b;
}
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// One list of `type`: a header of `headerSize` bytes, then one signature per owner, each
// `signatureSize` bytes (owner GUID, then filler).
Bytes List(const EFI_GUID& type, const std::vector<EFI_GUID>& owners, uint32_t signatureSize = 48,
           uint32_t headerSize = 0) {
  Bytes b = Guid(type);
  b.resize(28 + headerSize, 0xEE);
  for (const EFI_GUID& owner : owners) {
    Bytes s = Guid(owner);
    s.resize(signatureSize, 0xAB);
    b.insert(b.end(), s.begin(), s.end());
  }
  Put32(b, 16, static_cast<uint32_t>(b.size()));
  Put32(b, 20, headerSize);
  Put32(b, 24, signatureSize);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Checked over an exact-size heap copy, so a read past the end shows under the address sanitizer.
bool Check(const Bytes& db) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[db.size() + 1]);
  if (!db.empty()) std::memcpy(copy.get(), db.data(), db.size());
  return SignatureDatabaseHasVendorCertificate(db.empty() ? nullptr : copy.get(), db.size());
}

TEST(VendorCertificateOwner, TheModelsVendorEntryCarriesTheDriversOwner) {
  EXPECT_EQ(sim::secure_setup::kVendorCertificateOwner, kVendorCertificateOwner);
}

TEST(VendorCertificate, RealDatabasesWithAndWithoutTheVendorList) {
  const Bytes published = sim::secure_setup::PublishedDb(SECUREBOOT_TESTDATA);
  const Bytes vendor = sim::secure_setup::VendorCertificateList(kVendorCertificateOwner);
  const Bytes otherOwner = sim::secure_setup::VendorCertificateList(kOtherOwner);
  ASSERT_GT(published.size(), 28u);
  ASSERT_GT(vendor.size(), 28u + 16u);
  EXPECT_FALSE(Check(published));
  EXPECT_TRUE(Check(Cat({published, vendor})));
  EXPECT_TRUE(Check(Cat({vendor, published})));
  EXPECT_FALSE(Check(Cat({published, otherOwner})));
  // The vendor's list cut short by one byte: its size runs past the end, so it is not read.
  Bytes cut = Cat({published, vendor});
  cut.pop_back();
  EXPECT_FALSE(Check(cut));
}

struct ListCase {
  const char* Name;
  Bytes Db;
  bool Found;
};

TEST(VendorCertificate, OnlyTheFirstSignatureOfAWholeX509ListCounts) {
  const EFI_GUID v = kVendorCertificateOwner;
  Bytes huge = List(EFI_CERT_X509_GUID, {v});
  Put32(huge, 16, 0xFFFFFFF0);
  Bytes zero = List(EFI_CERT_SHA256_GUID, {kOtherOwner});
  Put32(zero, 16, 0);
  Bytes headerPastList = List(EFI_CERT_X509_GUID, {v});
  Put32(headerPastList, 20, 0xFFFFFFF0);
  Bytes signaturePastList = List(EFI_CERT_X509_GUID, {v});
  Put32(signaturePastList, 24, 49);
  const ListCase cases[] = {
      {"empty database", {}, false},
      {"vendor owner on the first signature", List(EFI_CERT_X509_GUID, {v}), true},
      {"after a hash list", Cat({List(EFI_CERT_SHA256_GUID, {kOtherOwner}, 48), List(EFI_CERT_X509_GUID, {v})}), true},
      {"behind a list header", List(EFI_CERT_X509_GUID, {v}, 48, 12), true},
      {"second signature only", List(EFI_CERT_X509_GUID, {kOtherOwner, v}), false},
      {"not an X.509 list", List(EFI_CERT_SHA256_GUID, {v}), false},
      {"X.509 list without a signature", Cat({List(EFI_CERT_X509_GUID, {}), Guid(v)}), false},
      {"signature too small for an owner", List(EFI_CERT_X509_GUID, {v}, 12), false},
      {"list size past the end", huge, false},
      {"list size zero before the vendor list", Cat({zero, List(EFI_CERT_X509_GUID, {v})}), false},
      {"header size past the list", headerPastList, false},
      {"signature size past the list", signaturePastList, false},
      {"trailing bytes shorter than a header", Cat({List(EFI_CERT_SHA256_GUID, {kOtherOwner}), Bytes(20, 0)}), false},
  };
  for (const ListCase& c : cases) EXPECT_EQ(Check(c.Db), c.Found) << c.Name;
}

using HasVendorCertificateTest = SecureSetupTest;

TEST_F(HasVendorCertificateTest, ReadsDbAndAnswersFalseWithoutIt) {
  Start();
  EXPECT_FALSE(HasVendorCertificate());
  Put(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, sim::secure_setup::PublishedDb(SECUREBOOT_TESTDATA));
  EXPECT_FALSE(HasVendorCertificate());
  Put(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
      sim::secure_setup::DbWithVendorCertificate(SECUREBOOT_TESTDATA, kVendorCertificateOwner));
  EXPECT_TRUE(HasVendorCertificate());
  // A "db" with the vendor's certificate under another owner is not the vendor's entry.
  Put(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
      sim::secure_setup::DbWithVendorCertificate(SECUREBOOT_TESTDATA, kOtherOwner));
  // The database buffer is freed on every path.
  const size_t live = platform().Memory().LiveDriverAllocations();
  EXPECT_FALSE(HasVendorCertificate());
  EXPECT_EQ(platform().Memory().LiveDriverAllocations(), live);
}

}  // namespace
}  // namespace securesetup_test
