/*
 * Prepares a machine that boots Debian's loader chain with Secure Boot on: a disk with shim, GRUB,
 * the kernel and a small initrd, a Boot0001 that points to shim, and the key databases.
 * FindLoaders fills in the paths that Apply reads. Apply builds the disk first, because Boot0001
 * describes where the partition ended up on it, then sets the variables and adds the components.
 * On request shim's own hash is computed and appended to dbx, so that its refusal can be tested.
 * ReadExecutionTable and ConsoleText read back what the firmware recorded and what the console
 * shows.
 */
#include "tools/debian_chain/debian_chain.h"

extern "C" {
#include <efivar/efiboot.h>
#include <efivar/efivar.h>
}

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/core/device_path_text.h"
#include "sim/devices/storage/storage.h"
#include "sim/services/firmware_tables/firmware_tables.h"
#include "sim/services/signature/signature_service.h"

namespace debian_chain {
namespace {

namespace fs = std::filesystem;
using sim::machine::ComponentModel;

constexpr char kEspGuid[] = "DEB1A9E5-0E5B-4A3C-9D1E-5EC00BE17001";
// The same GUID as kEspGuid in its binary form, where the first three fields are little-endian:
// DEB1A9E5 becomes E5 A9 B1 DE. The disk is built from the text and Boot0001 from these bytes, so
// the two must change together or the option no longer names the partition.
constexpr uint8_t kEspSignature[16] = {0xE5, 0xA9, 0xB1, 0xDE, 0x5B, 0x0E, 0x3C, 0x4A,
                                       0x9D, 0x1E, 0x5E, 0xC0, 0x0B, 0xE1, 0x70, 0x01};

// Throws when the file cannot be opened, so a missing loader or test file stops the setup instead
// of becoming an empty file on the disk.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A disk image file on SATA port 0 of the machine's AHCI controller at Pci(0x17,0).
class SataDisk : public ComponentModel {
 public:
  explicit SataDisk(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "SATA disk " + path_; }
  void Install(sim::Platform& platform) override {
    // A new storage model is built for the platform of each Install and dropped in Uninstall, so
    // it does not outlive the platform it was made for. The image is opened read-only.
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(path_, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
  }
  void Uninstall(sim::Platform&) override { storage_.reset(); }

 private:
  std::string path_;
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

// Boot0001 as efibootmgr writes it for "-c -d disk -p 1 -L debian -l \EFI\debian\shimx64.efi":
// HD(1,GPT,...)/File(\EFI\debian\shimx64.efi), no optional data.
std::vector<uint8_t> MakeBoot0001(const disk_image::PartitionLayout& esp) {
  // The path starts at the partition, with no PCI or SATA nodes before it. The boot manager has to
  // find the disk by the partition's GUID, so the option does not depend on the controller
  // SataDisk uses.
  uint8_t path[512];
  uint8_t signature[16];
  // libefiboot takes the signature through a pointer to non-const, hence the local copy of the
  // constant.
  std::copy(std::begin(kEspSignature), std::end(kEspSignature), signature);
  ssize_t at = efidp_make_hd(path, sizeof path, esp.number, esp.start_lba, esp.block_count, signature,
                             EFIDP_HD_FORMAT_GPT, EFIDP_HD_SIGNATURE_GUID);
  char file[] = "\\EFI\\debian\\shimx64.efi";
  // A failed HD node is carried on as -1, so one check covers both nodes and nothing is written at
  // a negative offset.
  ssize_t n = at < 0 ? -1 : efidp_make_file(path + at, sizeof path - at, file);
  if (n < 0) throw std::runtime_error("libefiboot cannot make the file path");
  // `at` is the length of the path so far; each node is written right behind the last, and the end
  // node must come last because it closes the path.
  at += n;
  n = efidp_make_end_entire(path + at, sizeof path - at);
  if (n < 0) throw std::runtime_error("libefiboot cannot end the path");
  at += n;
  unsigned char description[] = "debian";
  // The first call has no buffer and only returns the size needed; the second fills a vector of
  // that size and must report the same number.
  ssize_t size = efi_loadopt_create(nullptr, 0, LOAD_OPTION_ACTIVE, reinterpret_cast<efidp>(path), at, description,
                                    nullptr, 0);
  if (size <= 0) throw std::runtime_error("libefiboot cannot size the load option");
  std::vector<uint8_t> option(static_cast<size_t>(size));
  if (efi_loadopt_create(option.data(), size, LOAD_OPTION_ACTIVE, reinterpret_cast<efidp>(path), at, description,
                         nullptr, 0) != size)
    throw std::runtime_error("libefiboot cannot make the load option");
  return option;
}

template <class T>
T Get(const std::vector<uint8_t>& b, size_t at) {
  // The second comparison catches an offset so large that the sum wraps around to a small number
  // and would pass the first.
  if (at + sizeof(T) > b.size() || at + sizeof(T) < at) throw std::runtime_error("PE image truncated");
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// One EFI_SIGNATURE_LIST of type EFI_CERT_SHA256_GUID with one entry, owned by the OS vendor's
// owner GUID (77FA9ABD-0359-4D32-BD60-28F4E78F784B), as dbx updates carry them.
std::vector<uint8_t> Sha256List(const std::vector<uint8_t>& hash) {
  static const uint8_t kSha256Guid[16] = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                                          0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
  static const uint8_t kOwner[16] = {0xBD, 0x9A, 0xFA, 0x77, 0x59, 0x03, 0x32, 0x4D,
                                     0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x37, 0x8F, 0x4B};
  std::vector<uint8_t> out(kSha256Guid, kSha256Guid + 16);
  // Appends the value little-endian whatever the host's byte order: 76 becomes 4C 00 00 00.
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The list size: a 28-byte header and one 48-byte entry, 76 in all. The entry is a 16-byte owner
  // GUID and a 32-byte hash, so `hash` must be exactly 32 bytes long, as AuthenticodeSha256
  // returns it.
  u32(28 + 48);
  // The signature header size, which is zero for hashes; the entry follows the list header
  // directly.
  u32(0);
  u32(48);
  out.insert(out.end(), kOwner, kOwner + 16);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

}  // namespace

// Computes the hash that signatures and dbx entries for PE images refer to. It leaves out the
// parts that signing changes (the checksum, the certificate table and its directory entry), so a
// signed file and its unsigned original can share one hash. A plain SHA-256 of the file would
// match neither. Throws for an image that is cut short or not PE32+.
std::vector<uint8_t> AuthenticodeSha256(const std::vector<uint8_t>& image) {
  const uint32_t pe = Get<uint32_t>(image, 0x3C);
  const size_t coff = pe + 4;
  const uint16_t sections = Get<uint16_t>(image, coff + 2);
  const uint16_t optionalSize = Get<uint16_t>(image, coff + 16);
  const size_t opt = coff + 20;
  // The offsets below hold for PE32+ only; in a PE32 image the data directories start 16 bytes
  // earlier.
  if (Get<uint16_t>(image, opt) != 0x20B) throw std::runtime_error("not a PE32+ image");
  const size_t checksum = opt + 64;
  // The directories start at 112 and take 8 bytes each, so entry 4, the certificate table, lies at
  // opt + 144.
  const size_t securityDir = opt + 112 + 4 * 8;
  const uint32_t headers = Get<uint32_t>(image, opt + 60);
  const uint32_t certAt = Get<uint32_t>(image, securityDir);
  const uint32_t certSize = Get<uint32_t>(image, securityDir + 4);
  // Keeps the lengths hashed below from wrapping: the directory entry must lie wholly inside the
  // headers, and the headers inside the file.
  if (headers > image.size() || securityDir + 8 > headers) throw std::runtime_error("PE headers out of range");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The headers without the checksum and the certificate table's directory entry.
  EVP_DigestUpdate(ctx, image.data(), checksum);
  // Goes on behind the 4-byte checksum, from opt + 68 to opt + 144; the next call skips the 8-byte
  // directory entry and resumes at opt + 152.
  EVP_DigestUpdate(ctx, image.data() + checksum + 4, securityDir - checksum - 4);
  EVP_DigestUpdate(ctx, image.data() + securityDir + 8, headers - securityDir - 8);
  // The sections in the order of their file offsets, then what follows them up to the table.
  std::vector<std::pair<uint32_t, uint32_t>> raw;
  // The section table follows the optional header, whose length is taken from the file header
  // because it can vary.
  const size_t table = opt + optionalSize;
  for (uint16_t i = 0; i < sections; ++i) {
    const uint32_t size = Get<uint32_t>(image, table + 40 * i + 16);
    const uint32_t at = Get<uint32_t>(image, table + 40 * i + 20);
    // Sections without raw data, such as uninitialised data, have nothing in the file to hash.
    if (size) raw.push_back({at, size});
  }
  // Pairs compare by their first member, so this orders by file offset. The order counts, since
  // the hash depends on the sequence of the bytes and the section table may list sections
  // differently.
  std::sort(raw.begin(), raw.end());
  size_t hashed = headers;
  for (const auto& [at, size] : raw) {
    // Widened to 64 bits before adding: offset 0xFFFFFF00 with size 0x200 would wrap to 0x100 in
    // 32 bits and pass the check.
    if (uint64_t{at} + size > image.size()) throw std::runtime_error("PE section past the end of the file");
    EVP_DigestUpdate(ctx, image.data() + at, size);
    hashed = std::max<size_t>(hashed, uint64_t{at} + size);
  }
  // Data behind the last section belongs to the hash, but the certificate table does not. With
  // sections ending at 0x9000 and the table at 0x9200, the bytes from 0x9000 to 0x91FF are added.
  // Without a usable table the hash runs to the end of the file.
  const size_t end = certSize && certAt >= hashed && certAt <= image.size() ? certAt : image.size();
  if (end > hashed) EVP_DigestUpdate(ctx, image.data() + hashed, end - hashed);
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// Gives one record for each entry read, in table order. No system table, or none with this GUID,
// gives an empty result. The records hold text and no pointers into the table, so they can outlive
// the platform.
std::vector<ExecutionRecord> ReadExecutionTable(const EFI_SYSTEM_TABLE* st) {
  std::vector<ExecutionRecord> out;
  const uint8_t* table = nullptr;
  for (UINTN i = 0; st && i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == EFI_IMAGE_SECURITY_DATABASE_GUID)
      table = static_cast<const uint8_t*>(st->ConfigurationTable[i].VendorTable);
  if (!table) return out;
  // The table is the firmware's own: its sizes are trusted as far as they stay inside each entry.
  uint64_t count;
  std::memcpy(&count, table, 8);
  size_t at = 8;
  static const char kHex[] = "0123456789ABCDEF";
  for (uint64_t n = 0; n < count && n < 4096; ++n) {
    uint32_t action, size;
    std::memcpy(&action, table + at, 4);
    std::memcpy(&size, table + at + 4, 4);
    // Action and size alone take 8 bytes. A smaller size would not carry `at` past them, so the
    // walk ends with the records read so far.
    if (size < 8) break;
    const uint8_t* entry = table + at;
    // The name starts right behind the two fields and ends at a zero character; an empty name puts
    // the path at offset 10.
    size_t p = 8;
    while (p + 1 < size && (entry[p] || entry[p + 1])) p += 2;  // the image name
    p += 2;
    const size_t path = p;
    // Steps over the path's nodes to its end node, using the length in bytes 2 and 3 of each. If
    // that runs off the entry, both checks below fail and the record keeps only its action.
    while (p + 4 <= size && !(entry[p] == END_DEVICE_PATH_TYPE && entry[p + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
      const size_t length = entry[p + 2] | (entry[p + 3] << 8);
      if (length < 4) break;
      p += length;
    }
    ExecutionRecord r;
    r.Action = action;
    if (p + 4 <= size) {
      r.DevicePath = sim::DevicePathText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(entry + path));
      p += 4;
    }
    // The signature: an EFI_SIGNATURE_LIST with one entry (owner GUID, then the data).
    if (p + 28 <= size) {
      uint32_t listSize, headerSize, signatureSize;
      std::memcpy(&listSize, entry + p + 16, 4);
      std::memcpy(&headerSize, entry + p + 20, 4);
      std::memcpy(&signatureSize, entry + p + 24, 4);
      // Skips the list header, the signature header and the owner GUID. For a SHA-256 entry the
      // data starts at p + 44 and has 48 - 16 = 32 bytes, which gives 64 hex digits, in the same
      // upper-case form as Chain's ShimHashHex.
      const size_t data = p + 28 + headerSize + 16;
      if (signatureSize > 16 && data + signatureSize - 16 <= size && listSize <= size - p)
        for (size_t i = data; i < data + signatureSize - 16; ++i) {
          r.SignatureHex += kHex[entry[i] >> 4];
          r.SignatureHex += kHex[entry[i] & 15];
        }
    }
    out.push_back(std::move(r));
    at += size;
  }
  return out;
}

std::string DefaultRoot() { return OS_LOADERS_DIR; }

// Fills `out` even when it returns false, so the paths count only after a true result; `why` is
// set only on failure.
bool FindLoaders(const std::string& root, Loaders& out, std::string& why) {
  std::error_code ec;
  const fs::path base(root);
  out.Shim = (base / "usr/lib/shim/shimx64.efi.signed").string();
  out.Grub = (base / "usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed").string();
  // Cleared first, so that a path from an earlier call cannot hide a missing kernel.
  out.Kernel.clear();
  if (fs::is_directory(base / "boot", ec))
    for (const fs::directory_entry& e : fs::directory_iterator(base / "boot", ec))
      if (e.path().filename().string().rfind("vmlinuz-", 0) == 0) out.Kernel = e.path().string();
  for (const std::string* f : {&out.Shim, &out.Grub, &out.Kernel})
    if (f->empty() || !fs::is_regular_file(*f, ec)) {
      why = "the Debian loaders are not under " + root + " (scripts/os_loaders.sh extracts them)";
      return false;
    }
  return true;
}

// Returns an empty text when no boot is current or no started console has a text output.
std::string ConsoleText(sim::devices::DeviceSet& devices) {
  std::string text;
  sim::devices::DeviceSetBoot* boot = devices.Current();
  if (!boot) return text;
  sim::console::GraphicsConsoleDriver& consoles = boot->Consoles.GraphicsConsole();
  for (EFI_HANDLE h : consoles.Started())
    if (const sim::console::TextOutputDevice* out = consoles.TextOutputOn(h)) {
      text += sim::Utf8(out->Text());
      break;  // the first console: the others show the same
    }
  return text;
}

// The paths are those Apply gives the kernel and initrd on the EFI partition. Entry 0 starts by
// itself after one second, so the chain runs on without a key press.
std::string DefaultGrubCfg() {
  return "set timeout=1\n"
         "set default=0\n"
         "menuentry 'Debian GNU/Linux' {\n"
         "  echo 'Loading Linux ...'\n"
         "  linux /EFI/debian/vmlinuz root=/dev/sda2 ro console=ttyS0\n"
         "  echo 'Loading initial ramdisk ...'\n"
         "  initrd /EFI/debian/initrd.img\n"
         "}\n"
         "menuentry 'UEFI Firmware Settings' {\n"
         "  fwsetup\n"
         "}\n";
}

// Builds a cpio archive in the "newc" form, which the kernel unpacks as its initial file system.
// It holds a single script named init and the trailer entry that ends such an archive.
std::vector<uint8_t> SmallInitrd() {
  std::vector<uint8_t> out;
  auto entry = [&out](const std::string& name, uint32_t mode, const std::string& data) {
    // Six characters of magic and 13 fields of 8 hex digits make 110; the last byte is for
    // snprintf's terminator, which is not copied to the archive.
    char header[111];
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u,
                  0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(name.size() + 1), 0u);
    out.insert(out.end(), header, header + 110);
    out.insert(out.end(), name.begin(), name.end());
    // The name's terminator, which the header's name size counts. Name and data are then each
    // padded to 4 bytes: for "init", 110 + 5 = 115 is filled up to 116 before the data.
    out.push_back(0);
    while (out.size() % 4) out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
    while (out.size() % 4) out.push_back(0);
  };
  entry("init", 0100755, "#!/bin/sh\necho initrd of the platform model\n");
  // The header of this entry has no data; readers take its name as the end of the archive.
  entry("TRAILER!!!", 0, "");
  return out;
}

// Sets up the machine for a later boot and does not start it. `loaders` must hold paths that
// exist, as FindLoaders checks, because a file that cannot be read throws. The disk image is
// written into `dir`, and the result holds what a caller may want to compare with the boot's
// outcome.
Chain Apply(sim::machine::Machine& machine, const Loaders& loaders, const Options& options,
            const disk_image::TempDir& dir, const std::string& testdata) {
  Chain chain;
  disk_image::DiskSpec spec;
  disk_image::Partition esp;
  esp.size_bytes = 64u << 20;
  esp.gpt_type = "ef00";
  esp.name = "EFI System Partition";
  esp.unique_guid = kEspGuid;
  esp.fat = disk_image::Fat::k32;
  esp.files = {
      {"\\EFI\\debian\\shimx64.efi", ReadAll(loaders.Shim)},
      {"\\EFI\\debian\\grubx64.efi", ReadAll(loaders.Grub)},
      {"\\EFI\\debian\\grub.cfg", Bytes(options.GrubCfg.empty() ? DefaultGrubCfg() : options.GrubCfg)},
      {"\\EFI\\debian\\vmlinuz", ReadAll(loaders.Kernel)},
      {"\\EFI\\debian\\initrd.img", SmallInitrd()},
  };
  spec.partitions = {esp};
  chain.Disk = disk_image::BuildDisk(spec, dir.File("debian.img"));
  // Must follow BuildDisk, which decides the partition's number, start and length that go into the
  // device path.
  chain.Boot0001 = MakeBoot0001(chain.Disk.partitions.at(0));

  sim::Platform::Options& platform = machine.PlatformOptions();
  platform.memory_bytes = 1ull << 30;
  platform.physical_memory = true;

  constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  std::vector<uint8_t> dbx = ReadAll(testdata + "/dbx-x64.esl");
  if (options.ShimInDbx) {
    const std::vector<uint8_t> hash = AuthenticodeSha256(ReadAll(loaders.Shim));
    static const char kHex[] = "0123456789ABCDEF";
    for (uint8_t b : hash) {
      chain.ShimHashHex += kHex[b >> 4];
      chain.ShimHashHex += kHex[b & 15];
    }
    chain.ShimHashList = Sha256List(hash);
    // A signature database is a plain run of lists, so one more can be appended without touching
    // those before it.
    dbx.insert(dbx.end(), chain.ShimHashList.begin(), chain.ShimHashList.end());
  }
  // User mode with keys enrolled: the variable service publishes "SecureBoot" 1, "SetupMode" 0.
  machine.SetSecureBootState(sim::SecureBootState{.SecureBoot = 1, .SetupMode = 0});
  machine.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kNv, ReadAll(testdata + "/db-2011.esl"));
  machine.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kNv, std::move(dbx));
  machine.SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, kNv, chain.Boot0001);
  // One little-endian 16-bit number, 0x0001, so Boot0001 is the only option in the order.
  machine.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, kNv, {1, 0});
  machine.AddComponent(std::make_shared<sim::signature::SignatureService>());
  machine.AddComponent(std::make_shared<SataDisk>(chain.Disk.path));
  machine.AddComponent(std::make_shared<sim::firmware_tables::FirmwareTables>());
  chain.Devices = options.Devices;
  // A device set passed in by the caller is kept in the result but not added to the machine here;
  // only one created here is.
  if (!chain.Devices) {
    chain.Devices = std::make_shared<sim::devices::DeviceSet>(machine.Pci());
    machine.AddComponent(chain.Devices);
  }
  return chain;
}

}  // namespace debian_chain
