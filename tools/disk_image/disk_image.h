// Builds disk image files with the real partitioning and file-system tools, for tests and
// machine descriptions: sfdisk writes the GPT or the MBR partition table, mkfs.fat
// formats FAT12/16/32 volumes at a partition's offset, mmd and mcopy put directories and files
// in them. The tools run through fork/exec with argument vectors; nothing is built into a
// shell command line.
//
//   disk_image::TempDir dir;                        // removed with everything in it
//   disk_image::DiskSpec spec;
//   spec.partitions.push_back({.size_bytes = 8 << 20, .gpt_type = "ef00", .fat = disk_image::Fat::k16,
//                              .files = {{"\\EFI\\BOOT\\BOOTX64.EFI", bytes}}});
//   auto disk = disk_image::BuildDisk(spec, dir.File("disk.img"));
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace disk_image {

// A tool that could not be run or reported failure; what() holds its command and output.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RunResult {
  int exit_code = -1;  // -1: did not run or was killed
  std::string output;  // standard output and standard error, interleaved
};

// Runs `argv` (argv[0] looked up in PATH, then /usr/sbin and /sbin) with the current environment
// plus `extra_env` ("NAME=value"), standard input from `input_file` ("" : /dev/null). Never
// throws for a failing tool; see exit_code.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
              const std::string& input_file = "");
// Run, throwing ToolError unless the tool exits 0.
std::string RunChecked(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                       const std::string& input_file = "");
// The absolute path of a tool, or "" when it is not installed.
std::string FindTool(const std::string& name);
// The tools BuildDisk needs that are not installed.
std::vector<std::string> MissingTools();

// A directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "disk_image");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

enum class Fat { kNone = 0, k12 = 12, k16 = 16, k32 = 32 };

struct FileEntry {
  std::string path;  // inside the volume, '\' or '/' separated: "\EFI\BOOT\BOOTX64.EFI"
  std::vector<uint8_t> contents;
};

struct Partition {
  uint64_t size_bytes = 0;       // a multiple of 1 KiB
  std::string gpt_type = "ef00";  // a gdisk type code (ef00, 0700, 8300, ...) or a type GUID;
                                  // on MBR disks the code's high byte is the type (ef00 -> 0xEF)
  std::string name;              // GPT partition name
  std::string unique_guid;       // GPT partition GUID ("" lets the tool choose)
  Fat fat = Fat::kNone;
  std::string label;             // volume label ("" leaves "NO NAME")
  uint32_t volume_id = 0x1234ABCD;
  uint32_t sectors_per_cluster = 0;  // 0: mkfs.fat chooses
  std::vector<std::string> directories;  // made before the files; parents of files are made too
  std::vector<FileEntry> files;
};

enum class Scheme {
  kGpt,
  kMbr,          // primary partitions in a DOS partition table
  kSuperfloppy,  // no partition table: the first partition's volume fills the disk
};

struct DiskSpec {
  Scheme scheme = Scheme::kGpt;
  uint64_t size_bytes = 0;  // 0: the partitions plus 1 MiB in front and behind
  std::string disk_guid;    // GPT disk GUID ("" lets the tool choose)
  uint32_t mbr_signature = 0;  // MBR disks: the disk signature at byte 440
  std::vector<Partition> partitions;
};

struct PartitionLayout {
  uint32_t number = 0;
  uint64_t start_lba = 0;  // 512-byte sectors
  uint64_t block_count = 0;
};

struct BuiltDisk {
  std::string path;
  uint64_t size_bytes = 0;
  std::vector<PartitionLayout> partitions;
};

// Creates (or replaces) the sparse file `image_path` and builds the disk in it. Throws
// ToolError when a tool fails and std::invalid_argument for an unusable spec.
BuiltDisk BuildDisk(const DiskSpec& spec, const std::string& image_path);
// The layout BuildDisk gives `spec` (disk size, partition offsets), without building anything.
BuiltDisk PlanDisk(const DiskSpec& spec, const std::string& image_path);

// The steps on their own: format a FAT volume of `size_bytes` at `offset_bytes` of an existing
// image, and put directories and files into it (scratch files go to `scratch_dir`).
void FormatFat(const std::string& image_path, uint64_t offset_bytes, uint64_t size_bytes, const Partition& fs);
void AddFiles(const std::string& image_path, uint64_t offset_bytes, const Partition& fs, const std::string& scratch_dir);

}  // namespace disk_image
