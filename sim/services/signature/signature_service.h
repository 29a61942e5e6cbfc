// The platform's signature service (protocol 5F87BA17-957D-433D-9E15-C0E7C8798899) on OpenSSL:
// real PKCS#7 and Authenticode work for the image security driver.
//
// Pkcs7Request parses the DER SignedData once per signature (kept until the release request):
//   6    the algorithm of the digest its SpcIndirectDataContent carries (0 SHA-1 .. 3 SHA-512);
//   1    the carried digest equals the caller's, the signer's signature over the content and its
//        authenticated attributes verifies, and the signer chains (every link's signature
//        checked, times not checked) to the given certificate, or a certificate of its chain has
//        the given to-be-signed hash;
//   12   the given certificate (or to-be-signed hash) is a certificate of the signer's chain, or
//        issued its last certificate;
//   16   the signature carries an RFC 3161 time stamp (unsigned attribute 1.3.6.1.4.1.311.3.3.1)
//        whose token verifies, covers this signature and chains to the given certificate; the
//        low 32 bits of *DataSize receive its time (seconds since 1970);
//   0x11 / 0x12  a boot-services pool certificate list of the signer certificates / of the
//        other certificates the signature carries;
//   0    release.
// HashRegions digests the regions with SHA-1, SHA-256, SHA-384 or SHA-512.
//
// Every request, and every HashRegions call with its regions, is recorded.
//
//   auto service = std::make_shared<sim::signature::SignatureService>();
//   machine.AddComponent(service);   // or service->Install(platform) in a unit test
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine/machine.h"
#include "uefi/protocols/signature_service.h"

namespace sim::signature {

struct SignatureRequestRecord {
  uint8_t Request = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN TrustedSize = 0;  // the size of the certificate (or certificate hash) given to check against
};

// One HashRegions call as the caller made it: the algorithm and the regions (start, length).
struct HashRecord {
  EFI_GUID Algorithm{};
  std::vector<std::pair<const UINT8*, UINTN>> Regions;
  EFI_STATUS Status = EFI_SUCCESS;
};

class SignatureService : public machine::ComponentModel {
 public:
  SignatureService();
  ~SignatureService() override;

  std::string Name() const override { return "signature service"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  const std::vector<SignatureRequestRecord>& Requests() const { return requests_; }
  const std::vector<HashRecord>& Hashes() const { return hashes_; }
  size_t HashCalls() const { return hashes_.size(); }
  // Makes HashRegions fail with EFI_DEVICE_ERROR for one algorithm (as a service whose engine
  // lacks it would); nullopt lifts it.
  void FailHashAlgorithm(std::optional<EFI_GUID> algorithm) { failHash_ = algorithm; }
  // Signatures parsed and not yet released.
  size_t Kept() const { return kept_.size(); }

  // The interface (for tests that call the service directly).
  SIGNATURE_SERVICE_PROTOCOL* Protocol() { return &iface_.Protocol; }

  EFI_STATUS Pkcs7Request(const UINT8* p7, UINTN p7Size, const UINT8* trusted, UINTN trustedSize, UINT8** data,
                          UINT64* dataSize, UINT8 request, UINT8 flags);
  EFI_STATUS HashRegions(const EFI_GUID* algorithm, UINTN count, const UINT8* const* starts, const UINTN* lengths,
                         UINT8* digest);

 // One parsed signature (defined with the service's code).
  struct Parsed;

 private:
  struct Interface {
    SIGNATURE_SERVICE_PROTOCOL Protocol;
    SignatureService* Self;
  };

  Parsed* Find(const UINT8* p7, UINTN p7Size);
  EFI_STATUS CertificateList(Parsed& parsed, bool signers, UINT8** data, UINT64* dataSize);

  Interface iface_{};
  Platform* platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::map<std::vector<uint8_t>, std::unique_ptr<Parsed>> kept_;
  std::vector<SignatureRequestRecord> requests_;
  std::optional<EFI_GUID> failHash_;
  std::vector<HashRecord> hashes_;
};

}  // namespace sim::signature
