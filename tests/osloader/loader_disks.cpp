/*
 * Builds four GPT disk images whose EFI applications each carry a distinct name, so a test can
 * tell which file was started. BuildDisks turns partition descriptions into image files and
 * returns their paths. Disks is the cached way in: it reuses images already in the chosen
 * directory and otherwise calls BuildDisks. Both take their paths from one directory, settled at
 * first use and kept for the life of the process.
 */
#include "tests/osloader/loader_disks.h"

#include <cstdlib>
#include <filesystem>

#include "sim/loader/pe_image.h"
#include "sim/loader/test_image.h"
#include "tools/disk_image/disk_image.h"

namespace osloader_test {

// The partition GUID in its on-disk byte order: the first three fields are little-endian, the last
// two stand as written. A1000001-00B1-00C1-D100-E1E1E1E1E1E1 in BuildDisks thus becomes 01 00 00
// A1, B1 00, C1 00, D1 00, E1 and so on. Change both together.
const std::vector<uint8_t> kMultiEspSignature = {0x01, 0x00, 0x00, 0xA1, 0xB1, 0x00, 0xC1, 0x00,
                                                 0xD1, 0x00, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1};
const std::vector<uint8_t> kMultiDataSignature = {0x02, 0x00, 0x00, 0xA2, 0xB2, 0x00, 0xC2, 0x00,
                                                  0xD2, 0x00, 0xE2, 0xE2, 0xE2, 0xE2, 0xE2, 0xE2};
const std::vector<uint8_t> kPlainSignature = {0x03, 0x00, 0x00, 0xA3, 0xB3, 0x00, 0xC3, 0x00,
                                              0xD3, 0x00, 0xE3, 0xE3, 0xE3, 0xE3, 0xE3, 0xE3};
const std::vector<uint8_t> kLargeSignature = {0x04, 0x00, 0x00, 0xA4, 0xB4, 0x00, 0xC4, 0x00,
                                              0xD4, 0x00, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4};
const std::vector<uint8_t> kSmallSignature = {0x05, 0x00, 0x00, 0xA5, 0xB5, 0x00, 0xC5, 0x00,
                                              0xD5, 0x00, 0xE5, 0xE5, 0xE5, 0xE5, 0xE5, 0xE5};

namespace {

std::vector<uint8_t> App(const char* name) { return sim::loader::MakeTestImage(name, sim::loader::kSubsystemEfiApplication); }

disk_image::Partition Fat12(std::string guid, std::string type, std::vector<disk_image::FileEntry> files) {
  disk_image::Partition p;
  // 1 MiB is 2048 sectors of 512 bytes, the length the scenario test expects in each hard-drive
  // node; on the multi disk the second partition therefore starts at 2048 + 2048 = 4096.
  p.size_bytes = 1u << 20;
  p.gpt_type = std::move(type);
  p.unique_guid = std::move(guid);
  p.fat = disk_image::Fat::k12;
  p.sectors_per_cluster = 1;
  p.files = std::move(files);
  return p;
}

// An empty variable counts as unset. The temporary directory is static, so it outlives this call
// and the returned paths stay usable.
const std::string& ImageDir() {
  static const std::string dir = [] {
    const char* shared = std::getenv("OSLOADER_TEST_IMAGES");
    if (shared != nullptr && *shared != 0) return std::string(shared);
    static const disk_image::TempDir own("osloader_test");
    return own.Path();
  }();
  return dir;
}

std::string File(const std::string& name) { return ImageDir() + "/" + name; }

std::string Build(std::vector<disk_image::Partition> partitions, const std::string& name, uint64_t size = 0) {
  disk_image::DiskSpec spec;
  spec.size_bytes = size;
  spec.partitions = std::move(partitions);
  return disk_image::BuildDisk(spec, File(name)).path;
}

}  // namespace

// Must list each name given to App in BuildDisks, as the scenario test registers its recording
// images from this list.
std::vector<std::string> TestImageNames() {
  return {"windows-loader", "ubuntu-shim",    "ubuntu-grub",   "multi-fallback", "fedora-shim",
          "fedora-shimx64", "plain-fallback", "large-windows", "small-windows"};
}

LoaderDisks BuildDisks() {
  LoaderDisks d;
  d.Multi = Build({Fat12("A1000001-00B1-00C1-D100-E1E1E1E1E1E1", "ef00",
                         {{"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", App("windows-loader")},
                          {"\\EFI\\ubuntu\\shimx64.efi", App("ubuntu-shim")},
                          {"\\EFI\\ubuntu\\grubx64.efi", App("ubuntu-grub")},
                          {"\\EFI\\BOOT\\BOOTX64.EFI", App("multi-fallback")}}),
                   Fat12("A2000002-00B2-00C2-D200-E2E2E2E2E2E2", "0700",
                         {{"\\EFI\\fedora\\shim.efi", App("fedora-shim")},
                          {"\\EFI\\fedora\\shimx64.efi", App("fedora-shimx64")}})},
                  "multi.img");
  d.Plain = Build({Fat12("A3000003-00B3-00C3-D300-E3E3E3E3E3E3", "ef00",
                         {{"\\EFI\\BOOT\\BOOTX64.EFI", App("plain-fallback")}})},
                  "plain.img");
  // The ull suffix matters: 32 << 30 does not fit in a 32-bit int.
  d.WindowsLarge = Build({Fat12("A4000004-00B4-00C4-D400-E4E4E4E4E4E4", "ef00",
                                {{"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", App("large-windows")}})},
                         "windows-large.img", 32ull << 30);
  d.WindowsSmall = Build({Fat12("A5000005-00B5-00C5-D500-E5E5E5E5E5E5", "ef00",
                                {{"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", App("small-windows")}})},
                         "windows-small.img");
  return d;
}

const LoaderDisks& Disks() {
  static const LoaderDisks disks = [] {
    // Filled by position, so the order must match the members of LoaderDisks.
    LoaderDisks existing{File("multi.img"), File("plain.img"), File("windows-large.img"), File("windows-small.img")};
    // One absent image causes all four to be built again; present ones are taken by existence
    // alone, without comparing contents.
    if (std::filesystem::exists(existing.Multi) && std::filesystem::exists(existing.Plain) &&
        std::filesystem::exists(existing.WindowsLarge) && std::filesystem::exists(existing.WindowsSmall))
      return existing;
    return BuildDisks();
  }();
  return disks;
}

}  // namespace osloader_test
