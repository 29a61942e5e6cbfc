// Test inputs for image verification, made at test time: a small PE32+ x64 application (its
// entry returns EFI_SUCCESS), test keys and certificates made with the OpenSSL library,
// Authenticode signatures made with osslsigncode (optionally time-stamped by a test TSA), and
// EFI_SIGNATURE_LISTs for "db", "dbx" and "dbt".
//
//   const TestPki& pki = TestPki::Get();
//   Bytes image = BuildPeImage({});
//   Bytes signedImage = SignImage(image, {.Hash = "sha256"});
//   Bytes db = SignatureList(EFI_CERT_X509_GUID, {pki.Root.Der});
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "uefi/base.h"
#include "uefi/protocols/security_db.h"

namespace verify_test {

using Bytes = std::vector<uint8_t>;

struct TestCert {
  std::string KeyFile;   // PEM private key
  std::string CertFile;  // PEM certificate
  Bytes Der;             // the certificate, DER
};

// Keys and certificates, made once per test process in a temporary directory:
//   Root -> Signer (code signing), Root -> Tsa (time stamping), and OtherRoot -> OtherSigner.
struct TestPki {
  static const TestPki& Get();
  std::filesystem::path Dir;
  TestCert Root, Signer, Tsa, OtherRoot, OtherSigner;
  std::string SignerChainFile;  // Signer then Root, PEM
  std::string OtherChainFile;
};

struct PeOptions {
  unsigned ExtraSections = 0;  // data sections with raw data besides .text and .reloc
  size_t TrailingBytes = 0;    // bytes after the last section (before any certificate table)
};
Bytes BuildPeImage(const PeOptions& options);

struct SignOptions {
  std::string Hash = "sha256";       // sha1, sha256, sha384, sha512
  bool TimeStamp = false;            // by TestPki::Tsa at TimeStampTime
  int64_t TimeStampTime = 1700000000;
  const TestCert* Signer = nullptr;  // default TestPki::Signer with its chain
};
// Signs with osslsigncode; a second call on a signed image adds a nested signature when
// `nest` is true.
Bytes SignImage(const Bytes& image, const SignOptions& options, bool nest = false);

// The file offset and size of the certificate table directory entry's table.
void CertificateTable(const Bytes& image, uint32_t& offset, uint32_t& size);
void SetCertificateTable(Bytes& image, uint32_t offset, uint32_t size);

// One EFI_SIGNATURE_LIST of `type` holding each datum as one signature (all the same size).
Bytes SignatureList(const EFI_GUID& type, const std::vector<Bytes>& data, const EFI_GUID& owner = {});
Bytes Concat(std::initializer_list<Bytes> parts);

// The Authenticode SHA-256 hash as efitools' hash-to-efi-sig-list computes it, as a list.
Bytes HashListByEfitools(const Bytes& image);
// A to-be-signed certificate hash with a revocation time (EFI_CERT_X509_SHA256 data).
Bytes TbsHashEntry(const TestCert& cert, const EFI_TIME& revoked);

Bytes ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const Bytes& data);

}  // namespace verify_test
