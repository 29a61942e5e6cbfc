#include "sim/services/secure_setup/secure_boot_databases.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "sim/core/trace.h"

namespace sim::secure_setup {
namespace fs = std::filesystem;

namespace {

// The command passes through the shell, so quoting is up to the caller. The tools' output is
// discarded, and a nonzero status throws.
void Run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A directory of this process for the tools' files.
const fs::path& WorkDir() {
  static const fs::path dir = [] {
    // mkdtemp overwrites the X characters in place, so it needs a writable string, which then
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "secure-setup-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return fs::path(pattern);
  }();
  return dir;
}

const fs::path& VendorCertificatePem() {
  // If the initializer throws, the static stays uninitialized and the next call runs the tool
  // again.
  static const fs::path pem = [] {
    const fs::path key = WorkDir() / "vendor.key";
    const fs::path cert = WorkDir() / "vendor.pem";
    Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/O=Platform Vendor/CN=Platform Vendor DB Key' "
        "-keyout " + key.string() + " -out " + cert.string());
    return cert;
  }();
  return pem;
}

}  // namespace

std::vector<uint8_t> ReadDataFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t>& VendorCertificateDer() {
  static const std::vector<uint8_t> der = [] {
    const fs::path out = WorkDir() / "vendor.der";
    Run("openssl x509 -in " + VendorCertificatePem().string() + " -outform DER -out " + out.string());
    return ReadDataFile(out);
  }();
  return der;
}

std::vector<uint8_t> VendorCertificateList(const EFI_GUID& owner) {
  static int counter = 0;
  // The counter gives separate calls separate files: the second call in process 42 writes
  // vendor-42-2.esl.
  const fs::path out = WorkDir() / ("vendor-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".esl");
  Run("cert-to-efi-sig-list -g " + GuidText(owner) + " " + VendorCertificatePem().string() + " " + out.string());
  std::vector<uint8_t> list = ReadDataFile(out);
  fs::remove(out);
  return list;
}

std::vector<uint8_t> PublishedDb(const fs::path& dataDir) { return ReadDataFile(dataDir / "db-2011.esl"); }

std::vector<uint8_t> DbWithVendorCertificate(const fs::path& dataDir, const EFI_GUID& owner) {
  std::vector<uint8_t> db = PublishedDb(dataDir);
  const std::vector<uint8_t> vendor = VendorCertificateList(owner);
  // A signature database is a plain sequence of signature lists, so appending one needs no change
  // to the bytes before it.
  db.insert(db.end(), vendor.begin(), vendor.end());
  return db;
}

}  // namespace sim::secure_setup
