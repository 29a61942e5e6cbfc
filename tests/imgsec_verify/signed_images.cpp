/*
 * Makes the inputs for the verification tests: keys and certificates through OpenSSL, a PE32+
 * image written field by field, and signatures and hash lists from the command line tools
 * osslsigncode and hash-to-efi-sig-list. The first call of TestPki::Get makes the certificates in
 * a temporary directory, which is removed at process exit; SignImage and HashListByEfitools keep
 * their scratch files there too. Images travel between the functions as byte vectors, and a tool
 * that fails ends in a std::runtime_error. Integers are copied in host byte order, so the layouts
 * rely on a little-endian host.
 */
#include "tests/imgsec_verify/signed_images.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace verify_test {
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, not an error, so a caller that depends on
// the contents has to check for that.
Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

namespace {

// The command goes through the shell, which splits it at spaces, so the paths in it must hold
// none. The tool's own output is dropped; the exception carries the command line to run by hand.
void Run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

fs::path TempDir() {
  // mkdtemp overwrites the X characters in place, hence a writable string and not a literal.
  std::string pattern = (fs::temp_directory_path() / "imgsec-verify-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

std::string FileName(std::string name) {
  for (char& ch : name)
    if (ch == ' ') ch = '-';
  return name;
}

struct Made {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
};

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// X509_add_ext stores a copy, so the extension made here is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error(std::string("extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A new RSA key and a certificate for it, issued by `issuer` (self-signed without one), with
// the key in a PEM file and the certificate in a PEM file and as DER.
TestCert MakeCert(const fs::path& dir, const std::string& name, const TestCert* issuer, const char* usage,
                  long serial) {
  TestCert c{(dir / (FileName(name) + ".key")).string(), (dir / (FileName(name) + ".crt")).string(), {}};
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting a day in the past makes the certificate valid at once, even for a reader whose clock
  // is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Without an issuer these stay aliases of the new certificate and key, which makes the result
  // self-signed.
  X509* issuerCert = cert;
  EVP_PKEY* issuerKey = key;
  if (issuer != nullptr) {
    FILE* f = std::fopen(issuer->CertFile.c_str(), "r");
    issuerCert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(issuer->KeyFile.c_str(), "r");
    issuerKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  // Must follow the subject name above: for a root, the issuer name is copied from that same
  // certificate.
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (issuer == nullptr) {
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign");
  } else {
    AddExtension(cert, issuerCert, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, issuerCert, NID_ext_key_usage, usage);
  }
  // The signature covers the names, dates, key and extensions, so nothing in the certificate may
  // change after this.
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) throw std::runtime_error("sign " + name);
  FILE* out = std::fopen(c.KeyFile.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  out = std::fopen(c.CertFile.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free has to release
  // it.
  const int n = i2d_X509(cert, &der);
  c.Der.assign(der, der + n);
  OPENSSL_free(der);
  // Only a loaded issuer has objects of its own. For a root these are `cert` and `key`, and
  // freeing them here as well would free them twice.
  if (issuer != nullptr) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return c;
}

TestCert MakeRoot(const fs::path& dir, const std::string& name) {
  static long serial = 1;
  return MakeCert(dir, name, nullptr, nullptr, serial++);
}

TestCert MakeLeaf(const fs::path& dir, const std::string& name, const TestCert& issuer, const std::string& usage) {
  // Leaves count from 100 and roots from 1, so certificates under one issuer get different serial
  // numbers.
  static long serial = 100;
  return MakeCert(dir, name, &issuer, usage.c_str(), serial++);
}

std::string Chain(const fs::path& dir, const std::string& name, const TestCert& leaf, const TestCert& root) {
  const std::string file = (dir / name).string();
  Bytes a = ReadFile(leaf.CertFile), b = ReadFile(root.CertFile);
  a.insert(a.end(), b.begin(), b.end());
  WriteFile(file, a);
  return file;
}

// memcpy allows any alignment. There is no bounds check: the buffer must already reach past `at`
// plus the width.
void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

const TestPki& TestPki::Get() {
  static const TestPki pki = [] {
    TestPki p;
    p.Dir = TempDir();
    // Static so that the exit handler, a lambda without captures, can reach the path. It is
    // constructed before the handler is registered and is therefore destroyed only after the
    // handler has run.
    static fs::path made;
    made = p.Dir;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made, ignored);
    });
    p.Root = MakeRoot(p.Dir, "Verify Test Root");
    p.Signer = MakeLeaf(p.Dir, "Verify Test Signer", p.Root, "codeSigning");
    p.Tsa = MakeLeaf(p.Dir, "Verify Test TSA", p.Root, "critical,timeStamping");
    p.OtherRoot = MakeRoot(p.Dir, "Other Test Root");
    p.OtherSigner = MakeLeaf(p.Dir, "Other Test Signer", p.OtherRoot, "codeSigning");
    p.SignerChainFile = Chain(p.Dir, "signer-chain.pem", p.Signer, p.Root);
    p.OtherChainFile = Chain(p.Dir, "other-chain.pem", p.OtherSigner, p.OtherRoot);
    return p;
  }();
  return pki;
}

// Lays out headers, then one 0x200-byte block of raw data per section. The header size is rounded
// up to the file alignment: with two sections 88 + 240 + 80 = 408 becomes 512, and the file is 512
// + 2 * 512 = 1536 bytes before any trailing bytes.
Bytes BuildPeImage(const PeOptions& options) {
  constexpr uint32_t kPe = 0x40, kOpt = kPe + 24, kFileAlign = 0x200, kSectionAlign = 0x1000;
  const unsigned sections = 2 + options.ExtraSections;
  const uint32_t headers = (kOpt + 240 + sections * 40 + kFileAlign - 1) / kFileAlign * kFileAlign;
  const uint32_t fileSize = headers + sections * kFileAlign;
  Bytes f(fileSize, 0);
  Put16(f, 0, 0x5A4D);
  Put32(f, 0x3C, kPe);
  Put32(f, kPe, 0x00004550);
  Put16(f, kPe + 4, 0x8664);
  Put16(f, kPe + 6, static_cast<uint16_t>(sections));
  // Size of the optional header: 112 fixed bytes plus 16 data directories of 8 bytes each.
  Put16(f, kPe + 20, 240);
  Put16(f, kPe + 22, 0x0022);
  Put16(f, kOpt, 0x020B);
  // One page for the headers and one per section, so 0x3000 for two sections.
  const uint32_t sizeOfImage = kSectionAlign * (1 + sections);
  Put32(f, kOpt + 16, kSectionAlign);         // AddressOfEntryPoint
  Put32(f, kOpt + 20, kSectionAlign);         // BaseOfCode
  Put64(f, kOpt + 24, 0x180000000ull);        // ImageBase
  Put32(f, kOpt + 32, kSectionAlign);
  Put32(f, kOpt + 36, kFileAlign);
  Put32(f, kOpt + 56, sizeOfImage);
  Put32(f, kOpt + 60, headers);
  Put16(f, kOpt + 68, 10);                    // EFI application
  Put32(f, kOpt + 108, 16);                   // NumberOfRvaAndSizes
  // .reloc is the second section, and section i is mapped at 0x1000 * (1 + i), hence 0x2000.
  const uint32_t relocRva = 2 * kSectionAlign;
  Put32(f, kOpt + 112 + 5 * 8, relocRva);     // base relocation directory
  Put32(f, kOpt + 112 + 5 * 8 + 4, 12);
  for (unsigned i = 0; i < sections; ++i) {
    const size_t h = kOpt + 240 + i * 40;
    const char* name = i == 0 ? ".text" : i == 1 ? ".reloc" : ".data";
    std::memcpy(f.data() + h, name, std::strlen(name));
    Put32(f, h + 8, kFileAlign);                           // VirtualSize
    Put32(f, h + 12, kSectionAlign * (1 + i));             // VirtualAddress
    Put32(f, h + 16, kFileAlign);                          // SizeOfRawData
    Put32(f, h + 20, headers + i * kFileAlign);            // PointerToRawData
    Put32(f, h + 36, i == 0 ? 0x60000020u : 0x42000040u);  // code RX / initialised data R
  }
  // xor eax, eax; ret
  const uint8_t code[] = {0x31, 0xC0, 0xC3};
  // The first section's raw data starts right after the headers and is mapped at the entry point
  // address, so these are the first instructions to run.
  std::memcpy(f.data() + headers, code, sizeof(code));
  // One relocation block for the .text page with a single ABSOLUTE (padding) entry.
  Put32(f, headers + kFileAlign, kSectionAlign);
  // Eight bytes of block header and four of entries. The entries stay zero from the initial fill,
  // and type 0 is ABSOLUTE.
  Put32(f, headers + kFileAlign + 4, 12);
  for (unsigned i = 2; i < sections; ++i) f[headers + i * kFileAlign] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < options.TrailingBytes; ++i) f.push_back(static_cast<uint8_t>(0xA0 + i));
  return f;
}

// Writes the image to a scratch file, lets osslsigncode write a second one and reads that back.
// The counter gives each call its own names. If the tool fails, the scratch files stay until the
// directory is removed at exit.
Bytes SignImage(const Bytes& image, const SignOptions& options, bool nest) {
  const TestPki& pki = TestPki::Get();
  static int counter = 0;
  const fs::path in = pki.Dir / ("in-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".efi");
  const fs::path out = in.string() + ".signed";
  WriteFile(in, image);
  const TestCert& signer = options.Signer != nullptr ? *options.Signer : pki.Signer;
  // The signer is recognised by address, not by content: a copy of one of the TestPki certificates
  // would be signed without its root in the chain.
  const std::string chain = &signer == &pki.OtherSigner ? pki.OtherChainFile
                            : &signer == &pki.Signer    ? pki.SignerChainFile
                                                        : signer.CertFile;
  std::string cmd = "osslsigncode sign -certs " + chain + " -key " + signer.KeyFile + " -h " + options.Hash;
  if (options.TimeStamp)
    cmd += " -TSA-certs " + pki.Tsa.CertFile + " -TSA-key " + pki.Tsa.KeyFile + " -TSA-time " +
           std::to_string(options.TimeStampTime);
  if (nest) cmd += " -nest";
  cmd += " -in " + in.string() + " -out " + out.string();
  Run(cmd);
  Bytes signedImage = ReadFile(out);
  fs::remove(in);
  fs::remove(out);
  return signedImage;
}

void CertificateTable(const Bytes& image, uint32_t& offset, uint32_t& size) {
  const uint32_t pe = Get32(image, 0x3C);
  // From the PE header: 24 bytes to the optional header, 112 to the data directories, 4 * 8 to the
  // fifth entry. With the header at 0x40 that is file offset 0xE8. An image fresh from
  // BuildPeImage has zeros there.
  offset = Get32(image, pe + 24 + 112 + 4 * 8);
  size = Get32(image, pe + 24 + 112 + 4 * 8 + 4);
}

void SetCertificateTable(Bytes& image, uint32_t offset, uint32_t size) {
  const uint32_t pe = Get32(image, 0x3C);
  Put32(image, pe + 24 + 112 + 4 * 8, offset);
  Put32(image, pe + 24 + 112 + 4 * 8 + 4, size);
}

Bytes SignatureList(const EFI_GUID& type, const std::vector<Bytes>& data, const EFI_GUID& owner) {
  // The first datum sets the size for the whole list, so the others must match it. One 32-byte
  // hash gives a signature size of 16 + 32 = 48 and a list size of 28 + 48 = 76; no data gives a
  // bare 28-byte header.
  const uint32_t sigSize = static_cast<uint32_t>(16 + (data.empty() ? 0 : data[0].size()));
  Bytes out(28, 0);
  std::memcpy(out.data(), &type, 16);
  Put32(out, 16, static_cast<uint32_t>(28 + sigSize * data.size()));
  Put32(out, 24, sigSize);
  for (const Bytes& d : data) {
    const size_t at = out.size();
    out.resize(at + 16);
    std::memcpy(out.data() + at, &owner, 16);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes HashListByEfitools(const Bytes& image) {
  const TestPki& pki = TestPki::Get();
  static int counter = 0;
  const fs::path in = pki.Dir / ("hash-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".efi");
  const fs::path out = in.string() + ".esl";
  WriteFile(in, image);
  Run("hash-to-efi-sig-list " + in.string() + " " + out.string());
  Bytes esl = ReadFile(out);
  fs::remove(in);
  fs::remove(out);
  return esl;
}

Bytes TbsHashEntry(const TestCert& cert, const EFI_TIME& revoked) {
  // d2i_X509 advances the pointer it is given, so it works on this copy.
  const unsigned char* p = cert.Der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.Der.size()));
  unsigned char* tbs = nullptr;
  // Encodes just the signed part of the certificate, without the signature, so the digest differs
  // from one over the full DER. The entry is that 32-byte digest followed by the raw 16 bytes of
  // EFI_TIME.
  const int n = i2d_re_X509_tbs(x, &tbs);
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(tbs, static_cast<size_t>(n), out.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_free(tbs);
  X509_free(x);
  const auto* t = reinterpret_cast<const uint8_t*>(&revoked);
  out.insert(out.end(), t, t + sizeof(EFI_TIME));
  return out;
}

}  // namespace verify_test
