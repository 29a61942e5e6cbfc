/*
 * Builds two small disk images for the tests, a GPT disk with two FAT12 partitions and an
 * unpartitioned stick, and hands out their paths. Disks() is the entry point: on its first call it
 * reuses the images in the image directory or has BuildDisks() write them, then keeps the paths
 * for the rest of the process. Each file placed on a volume is a test image built from a name,
 * mostly a different one per file.
 */
#include "tests/loadoptions/disks.h"

#include <cstdlib>
#include <filesystem>

#include "sim/loader/pe_image.h"
#include "sim/loader/test_image.h"
#include "tools/disk_image/disk_image.h"

namespace loadopt_test {

// Must match the first partition's GUID string in BuildDisks(). Each dash-separated group repeats
// one byte, so the mixed-endian GUID layout on disk reads the same as the text.
const std::vector<uint8_t> kEspSignature = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33,
                                            0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
const std::vector<uint8_t> kDataSignature = {0x66, 0x66, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88,
                                             0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

namespace {

std::vector<uint8_t> App(const char* name) { return sim::loader::MakeTestImage(name, sim::loader::kSubsystemEfiApplication); }
std::vector<uint8_t> Driver(const char* name) {
  return sim::loader::MakeTestImage(name, sim::loader::kSubsystemEfiBootServiceDriver);
}

// One sector per cluster still suits FAT12: with 512-byte sectors, 1 MiB gives at most 2048
// clusters, below the limit of 4085.
disk_image::Partition Fat12(uint64_t size, std::string guid, std::string type) {
  disk_image::Partition p;
  p.size_bytes = size;
  p.gpt_type = std::move(type);
  p.unique_guid = std::move(guid);
  p.fat = disk_image::Fat::k12;
  p.sectors_per_cluster = 1;
  return p;
}

// The set-up test's directory (LOADOPTIONS_TEST_IMAGES), or one of this program's own.
const std::string& ImageDir() {
  static const std::string dir = [] {
    const char* shared = std::getenv("LOADOPTIONS_TEST_IMAGES");
    // An empty variable counts as unset.
    if (shared != nullptr && *shared != 0) return std::string(shared);
    static const disk_image::TempDir own("loadoptions_test");
    return own.Path();
  }();
  return dir;
}

std::string File(const std::string& name) { return ImageDir() + "/" + name; }

}  // namespace

TestDisks BuildDisks() {
  TestDisks disks;

  disk_image::DiskSpec gpt;
  disk_image::Partition esp = Fat12(1u << 20, "11111111-2222-3333-4444-555555555555", "ef00");
  esp.files = {{"\\EFI\\BOOT\\BOOTX64.EFI", App("fallback-loader")},
               {"\\EFI\\x\\loader.efi", App("os-loader")},
               {"\\EFI\\drv\\driver.efi", Driver("option-driver")},
               {"\\EFI\\drv\\sysprep.efi", App("sysprep-app")},
               {"\\EFI\\drv\\app.efi", App("driver-named-app")}};
  disk_image::Partition data = Fat12(1u << 20, "66666666-7777-8888-9999-AAAAAAAAAAAA", "0700");
  // Same path as on the first partition but another name, so a test can tell which partition was
  // booted.
  data.files = {{"\\EFI\\x\\loader.efi", App("other-loader")}};
  gpt.partitions = {esp, data};
  disks.Gpt = disk_image::BuildDisk(gpt, File("gpt.img")).path;

  disk_image::DiskSpec stick;
  stick.scheme = disk_image::Scheme::kSuperfloppy;
  disk_image::Partition volume = Fat12(1u << 20, "", "0700");
  volume.files = {{"\\EFI\\BOOT\\BOOTX64.EFI", App("stick-loader")}, {"\\EFI\\drv\\driver.efi", Driver("option-driver")}};
  stick.partitions = {volume};
  disks.Stick = disk_image::BuildDisk(stick, File("stick.img")).path;
  return disks;
}

const TestDisks& Disks() {
  static const TestDisks disks = [] {
    TestDisks existing{File("gpt.img"), File("stick.img")};
    // One missing image rebuilds both. Only existence is checked, so images kept in a shared
    // directory must be deleted after BuildDisks() changes.
    if (std::filesystem::exists(existing.Gpt) && std::filesystem::exists(existing.Stick)) return existing;
    return BuildDisks();
  }();
  return disks;
}

}  // namespace loadopt_test
