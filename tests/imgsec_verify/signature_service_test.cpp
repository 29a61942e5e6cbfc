// The OpenSSL signature service with signatures that are damaged: cut short at every length,
// with an algorithm no library knows, or with one byte changed all along them. Each request is answered (an error where the signature
// cannot serve it), and whatever the service allocated for a signature is freed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/core/platform.h"
#include "sim/services/signature/signature_service.h"
#include "tests/imgsec_verify/signed_images.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define SIGNATURE_TEST_HAS_LSAN 1
#endif
#endif

namespace verify_test {
namespace {

// The PKCS#7 SignedData of the image's first WIN_CERTIFICATE.
Bytes Pkcs7Of(const Bytes& signedImage) {
  uint32_t offset = 0, size = 0;
  CertificateTable(signedImage, offset, size);
  uint32_t length = 0;
  std::memcpy(&length, signedImage.data() + offset, 4);
  return Bytes(signedImage.begin() + offset + 8, signedImage.begin() + offset + length);
}

class DamagedSignatures : public ::testing::Test {
 protected:
  void SetUp() override { service_.Install(platform_); }
  void TearDown() override { service_.Uninstall(platform_); }

  // Every request the image security driver makes about one signature, then the release.
  void AskEverything(const Bytes& p7) {
    const TestPki& pki = TestPki::Get();
    sim::ModelScope model(platform_);
    UINT8 algorithm = 0xFF;
    UINT8* out = &algorithm;
    UINT64 size = 0;
    service_.Pkcs7Request(p7.data(), p7.size(), nullptr, 0, &out, &size, SIGNATURE_REQUEST_DIGEST_ALGORITHM,
                          SIGNATURE_FLAGS_ALGORITHM);
    for (UINT8 request : {SIGNATURE_REQUEST_VERIFY_DB, SIGNATURE_REQUEST_REVOKED_SIGNER, SIGNATURE_REQUEST_TIME_STAMP}) {
      UINT8 digest[32] = {};
      out = digest;
      size = sizeof(digest);
      service_.Pkcs7Request(p7.data(), p7.size(), pki.Root.Der.data(), pki.Root.Der.size(), &out, &size, request,
                            SIGNATURE_FLAGS_VERIFY);
    }
    for (UINT8 request : {SIGNATURE_REQUEST_CHAIN_CERTS, SIGNATURE_REQUEST_SIGNER_CERTS}) {
      out = nullptr;
      size = 0;
      if (service_.Pkcs7Request(p7.data(), p7.size(), nullptr, 0, &out, &size, request, SIGNATURE_FLAGS_VERIFY) ==
          EFI_SUCCESS)
        platform_.BootServices()->FreePool(out);
    }
    service_.Pkcs7Request(nullptr, 0, nullptr, 0, nullptr, nullptr, SIGNATURE_REQUEST_RELEASE, SIGNATURE_FLAGS_NONE);
  }

  sim::Platform platform_;
  sim::signature::SignatureService service_;
};

TEST_F(DamagedSignatures, EveryCutAndChangedBytesAllAlongAreAnsweredAndFreeWhatTheyAllocated) {
  const Bytes good = Pkcs7Of(SignImage(BuildPeImage({}), {.TimeStamp = true}));
  ASSERT_GT(good.size(), 1000u);
  AskEverything(good);  // OpenSSL's own tables are set up once, outside the count
  const size_t poolBefore = platform_.Memory().LivePoolAllocations();
#ifdef SIGNATURE_TEST_HAS_LSAN
  ASSERT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
  for (size_t length = 0; length < good.size(); ++length) AskEverything(Bytes(good.begin(), good.begin() + length));
  // Each algorithm identifier naming SHA-256 (the signature's digest algorithms, its signer's,
  // the time stamp's imprint and its token's) turned into one no library knows.
  const Bytes sha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  size_t damaged = 0;
  for (auto it = good.begin(); (it = std::search(it, good.end(), sha256Oid.begin(), sha256Oid.end())) != good.end();
       ++it) {
    Bytes changed = good;
    changed[static_cast<size_t>(it - good.begin()) + sha256Oid.size() - 1] = 0x7F;
    AskEverything(changed);
    ++damaged;
  }
  EXPECT_GE(damaged, 4u);
  // And a changed byte in every 13 (a stride prime to the DER structure) all along it.
  for (size_t at = 0; at < good.size(); at += 13) {
    Bytes changed = good;
    changed[at] ^= 0x5A;
    AskEverything(changed);
  }
  EXPECT_EQ(service_.Kept(), 0u);
  EXPECT_EQ(platform_.Memory().LivePoolAllocations(), poolBefore);
#ifdef SIGNATURE_TEST_HAS_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the service leaked on a damaged signature";
#endif
}

}  // namespace
}  // namespace verify_test
