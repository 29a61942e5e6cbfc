/*
 * Supplies the storage tests with FAT, GPT and MBR disk images and with the file contents expected
 * on them. A disk name becomes a specification in DiskSpecOf, which NamedDisk turns into an image
 * file unless one is already in the directory, and the resulting description is cached for the
 * rest of the process. Pattern generates the file contents from fixed seeds, so a test can compare
 * what it reads with Files() even when another process built the image.
 */
#include "tests/sim_devices_storage/images.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace storage_test {

using disk_image::Fat;

// The multiplications wrap modulo 2^32, and each byte is taken from bits 16 to 23 because the low
// bits of such a generator repeat after short periods.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

const VolumeFiles& Files() {
  static const VolumeFiles files;
  return files;
}

namespace {

disk_image::Partition FatPartition(Fat fat, uint64_t size_bytes, const std::string& label) {
  disk_image::Partition p;
  p.size_bytes = size_bytes;
  p.fat = fat;
  p.label = label;
  p.sectors_per_cluster = 1;
  p.directories = {"\\EFI\\Tools"};
  p.files = {{"\\EFI\\BOOT\\BOOTX64.EFI", Files().loader},
             {"\\" + kLongName, Files().long_file},
             {"\\data\\big.bin", Files().big}};
  return p;
}

disk_image::Partition DataPartition() {
  disk_image::Partition data;
  data.size_bytes = 1u << 20;
  data.gpt_type = "0700";
  data.fat = Fat::k12;
  data.label = "DATA";
  data.files = {{"\\readme.txt", Files().readme}};
  return data;
}

// The FAT type follows from the cluster count. With 512-byte clusters, 34 MiB gives more than the
// 65525 clusters FAT32 needs, 4 MiB about 8000 and 1 MiB about 2000.
uint64_t FatSize(Fat fat) { return fat == Fat::k32 ? 34u << 20 : fat == Fat::k16 ? 4u << 20 : 1u << 20; }

// "fat12", "gpt16", ...: the FAT type in the name's digits.
Fat FatOf(const std::string& name) { return static_cast<Fat>(std::stoi(name.substr(3))); }

// The set-up test's directory, or one of this program's own.
const std::string& ImageDir() {
  // The temporary directory object is static too, since a local one would be destroyed before its
  // path was used.
  static const std::string dir = [] {
    const char* shared = std::getenv("STORAGE_TEST_IMAGES");
    if (shared && *shared) return std::string(shared);
    static const disk_image::TempDir own("storage_test");
    return own.Path();
  }();
  return dir;
}

}  // namespace

std::vector<std::string> DiskNames() { return {"fat12", "fat16", "fat32", "gpt12", "gpt16", "gpt32", "mbr", "stick"}; }

disk_image::DiskSpec DiskSpecOf(const std::string& name) {
  disk_image::DiskSpec spec;
  if (name.rfind("fat", 0) == 0) {
    Fat fat = FatOf(name);
    spec.scheme = disk_image::Scheme::kSuperfloppy;
    spec.partitions = {FatPartition(fat, FatSize(fat), "TESTVOL")};
  } else if (name.rfind("gpt", 0) == 0) {
    Fat fat = FatOf(name);
    spec.disk_guid = kDiskGuid;
    disk_image::Partition esp = FatPartition(fat, FatSize(fat), "ESP");
    esp.unique_guid = kEspGuid;
    esp.name = "EFI system";
    disk_image::Partition data = DataPartition();
    data.unique_guid = kDataGuid;
    // The order sets the partition numbers: the ESP is 1.
    spec.partitions = {esp, data};
  } else if (name == "mbr") {
    spec.scheme = disk_image::Scheme::kMbr;
    spec.mbr_signature = kMbrSignature;
    spec.partitions = {FatPartition(Fat::k12, 2u << 20, "MBRESP"), DataPartition()};
  } else if (name == "stick") {
    spec.scheme = disk_image::Scheme::kSuperfloppy;
    spec.partitions = {FatPartition(Fat::k12, 1u << 20, "STICK")};
  } else {
    throw std::invalid_argument("no test disk named " + name);
  }
  return spec;
}

// A std::map keeps returned references valid while later disks are added.
const disk_image::BuiltDisk& NamedDisk(const std::string& name) {
  static std::map<std::string, disk_image::BuiltDisk> disks;
  auto it = disks.find(name);
  if (it != disks.end()) return it->second;
  disk_image::DiskSpec spec = DiskSpecOf(name);
  std::string path = ImageDir() + "/" + name + ".img";
  if (!std::filesystem::exists(path)) {
    // Built under a name of its own and renamed, so a concurrent reader never sees half a disk.
    std::string scratch = path + "." + std::to_string(::getpid());
    disk_image::BuildDisk(spec, scratch);
    std::filesystem::rename(scratch, path);
  }
  return disks.emplace(name, disk_image::PlanDisk(spec, path)).first->second;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<uint8_t> out(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

}  // namespace storage_test
