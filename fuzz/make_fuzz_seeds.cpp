// Writes the seeds of the fuzz targets that start from real objects: load options and device
// paths made by libefiboot, as efibootmgr and OS installers write them; the published "db" and
// "dbx"; and, when a shim image is given, the distribution-signed shim.
//   make_fuzz_seeds SEED_ROOT SECUREBOOT_DATA [SHIM]
// Each target's seeds go to SEED_ROOT/<target>/, in the input layout of that target's harness
// (blocks of a 16-bit length and bytes; for the variable targets a name index, then the data).
// libefiboot's headers declare C functions without saying so.
extern "C" {
#include <efivar/efiboot.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "make_fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteSeed(const fs::path& root, const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write " + (root / target / name).string());
}

// One node made by an efidp_make_* call (asked for its size first).
template <class Make> Bytes Node(Make make) {
  const ssize_t need = make(nullptr, 0);
  if (need <= 0) Fail("efidp_make failed");
  Bytes node(static_cast<size_t>(need));
  if (make(node.data(), need) != need) Fail("efidp_make failed");
  return node;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes End() {
  return Node([](uint8_t* b, ssize_t s) { return efidp_make_end_entire(b, s); });
}
Bytes EndInstance() {
  return Node([](uint8_t* b, ssize_t s) { return efidp_make_end_instance(b, s); });
}
Bytes PciRoot() {
  return Node([](uint8_t* b, ssize_t s) { return efidp_make_acpi_hid(b, s, EFIDP_ACPI_PCI_ROOT_HID, 0); });
}
Bytes Pci(uint8_t device, uint8_t function) {
  return Node([=](uint8_t* b, ssize_t s) { return efidp_make_pci(b, s, device, function); });
}
Bytes Sata(uint16_t port) {
  return Node([=](uint8_t* b, ssize_t s) { return efidp_make_sata(b, s, port, -1, 0); });
}
Bytes GptPartition(uint32_t number) {
  static uint8_t signature[16] = {0x3B, 0x9A, 0x21, 0x7C, 0x55, 0x10, 0x4E, 0x4B,
                                  0x8D, 0x01, 0x62, 0x0A, 0x93, 0x35, 0x71, 0x0F};
  return Node([=](uint8_t* b, ssize_t s) {
    return efidp_make_hd(b, s, number, 2048, 1048576, signature, EFIDP_HD_FORMAT_GPT, EFIDP_HD_SIGNATURE_GUID);
  });
}
Bytes File(const char* name) {
  return Node([=](uint8_t* b, ssize_t s) { return efidp_make_file(b, s, const_cast<char*>(name)); });
}
Bytes Keyboard() {
  return Node([](uint8_t* b, ssize_t s) { return efidp_make_acpi_hid(b, s, EFIDP_EFI_PNP_ID(0x0303), 0); });
}

// A load option as efibootmgr writes it.
Bytes LoadOption(uint32_t attributes, const Bytes& path, const char* description, const Bytes& optional = {}) {
  Bytes dp = path;
  Bytes data = optional;
  auto* desc = reinterpret_cast<unsigned char*>(const_cast<char*>(description));
  const ssize_t need = efi_loadopt_create(nullptr, 0, attributes, reinterpret_cast<efidp>(dp.data()),
                                          static_cast<ssize_t>(dp.size()), desc, data.empty() ? nullptr : data.data(),
                                          data.size());
  if (need <= 0) Fail("efi_loadopt_create failed");
  Bytes option(static_cast<size_t>(need));
  if (efi_loadopt_create(option.data(), need, attributes, reinterpret_cast<efidp>(dp.data()),
                         static_cast<ssize_t>(dp.size()), desc, data.empty() ? nullptr : data.data(),
                         data.size()) != need)
    Fail("efi_loadopt_create failed");
  return option;
}

Bytes Le16(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
  return out;
}

// A block of the block layout.
void AddBlock(Bytes& out, const Bytes& bytes) {
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// A variable block: the name index, then the data.
void AddVariable(Bytes& out, uint8_t name, const Bytes& data) {
  Bytes block{name};
  block.insert(block.end(), data.begin(), data.end());
  AddBlock(out, block);
}

constexpr uint32_t kActive = 1;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Fail("usage: make_fuzz_seeds SEED_ROOT SECUREBOOT_DATA [SHIM]");
  const fs::path root = argv[1], data = argv[2];
  const Bytes db = ReadFile(data / "db-2011.esl"), dbx = ReadFile(data / "dbx-x64.esl");

  const Bytes disk = Join({PciRoot(), Pci(0x17, 0), Sata(0)});
  const Bytes shimPath = Join({disk, GptPartition(1), File("\\EFI\\debian\\shimx64.efi"), End()});
  const Bytes bootPath = Join({disk, GptPartition(1), File("\\EFI\\BOOT\\BOOTX64.EFI"), End()});
  const Bytes driverPath = Join({disk, GptPartition(1), File("\\EFI\\drivers\\ext4_x64.efi"), End()});
  const Bytes shortForm = Join({GptPartition(1), File("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), End()});
  const Bytes debian = LoadOption(kActive, shimPath, "debian");
  const Bytes windows = LoadOption(kActive, shortForm, "Windows Boot Manager", {'W', 'I', 'N', 'D', 'O', 'W', 'S', 0});
  const Bytes fallback = LoadOption(kActive, bootPath, "UEFI OS");
  const Bytes driver = LoadOption(kActive, driverPath, "ext4 driver");
  const Bytes sysprep = LoadOption(kActive, bootPath, "preparation", {1, 2, 3, 4});

  {  // Driver####, SysPrep#### and their orders (names: DriverOrder 0, SysPrepOrder 1, Driver0000 2,
     // Driver0001 3, SysPrep0000 7).
    Bytes seed;
    AddVariable(seed, 0, Le16({0, 1}));
    AddVariable(seed, 2, driver);
    AddVariable(seed, 3, LoadOption(0, driverPath, "inactive driver"));
    AddVariable(seed, 1, Le16({0}));
    AddVariable(seed, 7, sysprep);
    WriteSeed(root, "driver_options", "efibootmgr_drivers", seed);
  }
  {  // BootNext with the options (BootNext 0, BootOrder 1, Boot0000 2, Boot0001 3, Boot0002 4).
    Bytes seed;
    AddVariable(seed, 0, Le16({1}));
    AddVariable(seed, 1, Le16({0, 1, 2}));
    AddVariable(seed, 2, debian);
    AddVariable(seed, 3, windows);
    AddVariable(seed, 4, fallback);
    WriteSeed(root, "boot_next", "efibootmgr_boot_next", seed);
  }
  {  // EfiOsAttribute 0, EfiOsBootOrder 1, BootOrder 2, Boot0000 3, Boot0001 4.
    Bytes seed;
    AddVariable(seed, 0, {1});
    AddVariable(seed, 1, Le16({1, 0}));
    AddVariable(seed, 2, Le16({0, 1}));
    AddVariable(seed, 3, windows);
    AddVariable(seed, 4, debian);
    WriteSeed(root, "efi_os_attribute", "efibootmgr_windows", seed);
  }
  {  // Fast boot: LastBoot 0, FastBootOption 2, BootOrder 13, Boot0000 14.
    Bytes seed;
    AddVariable(seed, 13, Le16({0}));
    AddVariable(seed, 14, debian);
    AddVariable(seed, 2, debian);
    AddVariable(seed, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    WriteSeed(root, "fast_boot", "efibootmgr_fast_boot", seed);
  }
  {  // Consoles: ConOut 0, ConIn 1, ErrOut 2, ConOutDev 3, ConInDev 4.
    const Bytes display = Join({PciRoot(), Pci(2, 0)});
    const Bytes keyboard = Join({PciRoot(), Pci(0x1F, 0), Keyboard()});
    const Bytes out = Join({display, End()});
    const Bytes in = Join({keyboard, EndInstance(), PciRoot(), Pci(0x14, 0), End()});
    Bytes seed;
    AddVariable(seed, 0, out);
    AddVariable(seed, 1, in);
    AddVariable(seed, 3, out);
    AddVariable(seed, 4, in);
    WriteSeed(root, "console_variables", "efidp_consoles", seed);
    Bytes video;
    AddVariable(video, 0, out);
    WriteSeed(root, "video_output", "efidp_display", video);
  }
  {  // Device path text: the paths on their own.
    WriteSeed(root, "devpath_text", "efidp_shim", shimPath);
    WriteSeed(root, "devpath_text", "efidp_short_form", shortForm);
  }
  {  // The targets whose input is one variable or file: Boot#### options, "db" and "dbx".
    WriteSeed(root, "load_option", "efibootmgr_debian", debian);
    WriteSeed(root, "load_option", "efibootmgr_windows", windows);
    WriteSeed(root, "load_option", "efibootmgr_fallback", fallback);
    WriteSeed(root, "load_option", "efibootmgr_driver", driver);
    WriteSeed(root, "signature_list", "published_db", db);
    WriteSeed(root, "signature_list", "published_dbx", dbx);
    WriteSeed(root, "vendor_certificate", "published_db", db);
  }
  {  // Boot orders: ACT, the request, "BootOrder", then Boot0000, Boot0001, Boot0002.
    Bytes seed;
    AddBlock(seed, Le16({2, 0}));
    AddBlock(seed, {});
    AddBlock(seed, Le16({0, 1, 2}));
    AddBlock(seed, debian);
    AddBlock(seed, windows);
    AddBlock(seed, fallback);
    WriteSeed(root, "orders", "efibootmgr_orders", seed);
  }
  {  // Secure boot setup: db 2.
    Bytes seed;
    AddVariable(seed, 2, db);
    WriteSeed(root, "secure_setup", "published_db", seed);
  }

  if (argc > 3) {
    const Bytes shim = ReadFile(argv[3]);
    WriteSeed(root, "image_measure", "shimx64.efi", shim);
    WriteSeed(root, "signature_list", "shimx64.efi", shim);
    // Image verification: answers, "db", "dbx", "dbt", the image. The answers: every request
    // fails but the digest algorithm (SHA-256); every request succeeds; audit mode.
    const Bytes answers[] = {{0x02, 0x01}, {0x1F, 0x01}, {0x12, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x30, 0x03}};
    int n = 0;
    for (const Bytes& a : answers) {
      Bytes seed;
      AddBlock(seed, a);
      AddBlock(seed, db);
      AddBlock(seed, dbx);
      AddBlock(seed, {});
      seed.insert(seed.end(), shim.begin(), shim.end());  // the image takes the rest
      WriteSeed(root, "image_verify", "shim_with_published_db_" + std::to_string(n++), seed);
    }
  }
  return 0;
}
