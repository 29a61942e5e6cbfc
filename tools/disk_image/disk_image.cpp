/*
 * Turns a DiskSpec into a disk image held in an ordinary file by running sfdisk, mkfs.fat, mmd and
 * mcopy on it as child processes, so nothing has to be mounted. BuildDisk drives the whole path:
 * PlanDisk checks the sizes and fixes the offsets, the file is created sparse at full length,
 * WritePartitionTable lays down the table, then FormatFat and AddFiles fill one volume after
 * another. The steps share only the image file, the BuiltDisk layout and a scratch directory. The
 * layout counts 512-byte sectors, whereas FormatFat and AddFiles take byte offsets, so BuildDisk
 * converts between them. The tools run through RunChecked, which turns a nonzero exit into a
 * ToolError.
 */
#include "tools/disk_image/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

extern char** environ;

namespace disk_image {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kAlign = 1 << 20;  // partitions start on 1 MiB boundaries

// Serves error messages only: arguments are joined without quoting, so the result must not be run
// as a command.
std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Pads to eight digits, as in 0x1A -> "0000001A". Both sfdisk's label-id and mkfs.fat's -i take
// this form.
std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// mtools must not refuse a volume for its geometry, nor read the user's configuration.
const std::vector<std::string> kMtoolsEnv = {"MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null"};

// mtools finds a volume inside a larger file by a byte offset after "@@": offset 1048576 gives
// "disk.img@@1048576". Offset 0 needs no suffix.
std::string MtoolsImage(const std::string& image, uint64_t offset) {
  return offset ? image + "@@" + std::to_string(offset) : image;
}

// Brings a path to one form, so that AddFiles can split it at '/' and compare directories as
// strings: "\EFI\BOOT\" becomes "/EFI/BOOT", and an empty path or a lone separator becomes "/".
std::string VolumePath(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return p;
}


// The partition type GUIDs of the gdisk type codes that disk descriptions use.
std::string GptTypeGuid(const std::string& code) {
  static const std::pair<const char*, const char*> kCodes[] = {
      {"ef00", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},  // EFI system partition
      {"ef02", "21686148-6449-6E6F-744E-656564454649"},  // BIOS boot partition
      {"0700", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},  // Microsoft basic data
      {"0c01", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},  // Microsoft reserved
      {"2700", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"},  // Windows recovery environment
      {"8200", "0657FD6D-A4AB-4C8A-A3C2-A3E22B3D5E0F"},  // Linux swap
      {"8300", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},  // Linux file system
      {"8e00", "E6D6D379-F507-44C2-A23C-238F2A3DF928"},  // Linux LVM
  };
  std::string lower;
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [k, guid] : kCodes)
    if (lower == k) return guid;
  // A text of 36 characters, the length of a written GUID, is passed on without a check of its
  // digits; sfdisk is the one to judge it.
  if (code.size() == 36) return code;
  throw std::invalid_argument("unknown partition type code " + code);
}

// The MBR partition type of a gdisk type code: its high byte (ef00 -> 0xEF, 0700 -> 0x07).
std::string MbrType(const std::string& code) {
  // A full type GUID is also refused here, since it has no high byte to take: a spec for an MBR
  // disk must use the four-character codes.
  if (code.size() != 4 || !std::isxdigit(static_cast<unsigned char>(code[0])) ||
      !std::isxdigit(static_cast<unsigned char>(code[1])))
    throw std::invalid_argument("partition type " + code + " has no MBR type");
  return code.substr(0, 2);
}

// Writes the partition table with sfdisk from a script: the exact start and size of every
// partition, its type, GUID and name, and the disk's GUID or signature. sfdisk neither re-reads
// nor tells the kernel about an image file, and unlike sgdisk it does not pause after its sync.
void WritePartitionTable(const DiskSpec& spec, const BuiltDisk& out, const std::string& scratch) {
  std::string script;
  if (spec.scheme == Scheme::kMbr) {
    script += "label: dos\n";
    script += "label-id: 0x" + Hex32(spec.mbr_signature) + "\n";
  } else {
    script += "label: gpt\n";
    if (!spec.disk_guid.empty()) script += "label-id: " + spec.disk_guid + "\n";
    // With the usual 128 entries, the protective MBR, the GPT header and the entry array fill
    // sectors 0 to 33, so 34 is the first one a partition could use.
    script += "first-lba: 34\n";
  }
  for (size_t i = 0; i < spec.partitions.size(); ++i) {
    const Partition& p = spec.partitions[i];
    // The two lists run in parallel: PlanDisk made one layout for each partition, in the same
    // order.
    const PartitionLayout& l = out.partitions[i];
    script += "start=" + std::to_string(l.start_lba) + ", size=" + std::to_string(l.block_count);
    if (spec.scheme == Scheme::kMbr) {
      script += ", type=" + MbrType(p.gpt_type);
    } else {
      script += ", type=" + GptTypeGuid(p.gpt_type);
      if (!p.unique_guid.empty()) script += ", uuid=" + p.unique_guid;
      if (!p.name.empty()) {
        // The name goes into the script between quotes with no escaping, so a quote inside it
        // would end the field early.
        if (p.name.find('"') != std::string::npos) throw std::invalid_argument("partition name holds a quote");
        script += ", name=\"" + p.name + "\"";
      }
    }
    script += "\n";
  }
  const std::string script_file = scratch + "/partitions.sfdisk";
  {
    // The inner block closes the stream, which flushes the script to disk before sfdisk opens it
    // as standard input.
    std::ofstream f(script_file, std::ios::trunc);
    f << script;
    if (!f) throw std::runtime_error("cannot write " + script_file);
  }
  // "--" ends the options, so an image path that starts with a dash is still taken as a path.
  RunChecked({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", "--wipe", "never", "--", out.path}, {},
             script_file);
  if (spec.scheme == Scheme::kMbr) {
    // sfdisk picks a random signature for 0; the description's value stands, 0 included.
    uint8_t sig[4];
    // Little-endian, as the MBR stores it: 0x1234ABCD becomes CD AB 34 12. The write must follow
    // sfdisk, which writes the same sector.
    for (int i = 0; i < 4; ++i) sig[i] = static_cast<uint8_t>(spec.mbr_signature >> (8 * i));
    int fd = ::open(out.path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::pwrite(fd, sig, 4, 440) == 4;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("cannot write the MBR disk signature of " + out.path);
  }
}
}  // namespace

std::string FindTool(const std::string& name) {
  // A name with a slash is a path already and is tested as it stands, without a search.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Partitioning tools often live in the sbin directories, which an ordinary user's PATH may lack.
  // They come last, so PATH has priority.
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::vector<std::string> MissingTools() {
  std::vector<std::string> missing;
  // These are the programs that WritePartitionTable, FormatFat and AddFiles start; one that is
  // added there belongs in this list too.
  for (const char* t : {"sfdisk", "mkfs.fat", "mmd", "mcopy"})
    if (FindTool(t).empty()) missing.push_back(t);
  return missing;
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              const std::string& input_file) {
  // The early returns below keep the default exit_code of -1, which RunChecked treats as a failure
  // like any other.
  RunResult r;
  if (argv.empty()) return r;
  std::string exe = FindTool(argv[0]);
  if (exe.empty()) {
    r.output = argv[0] + ": not installed";
    return r;
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // The pointers refer to the strings in argv and env, so env must be complete before this point:
  // growing it later could move its strings and leave the pointers dangling.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the tool. The copies dup2 makes on 1 and
  // 2 do not inherit the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.output = "pipe failed";
    return r;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    r.output = "fork failed";
    return r;
  }
  // The child makes only plain system calls, as everything that allocates was prepared before the
  // fork. It leaves with _exit so that the parent's buffered output is not flushed a second time.
  // Code 126 means the input file could not be opened, 127 that execve failed.
  if (pid == 0) {
    int in = ::open(input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY);
    if (in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(exe.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  // Reads to the end before waiting: a tool that fills the pipe would block, and a parent already
  // in waitpid would then never return. The end is seen only because the parent has closed its own
  // write end.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal has no exit status and is reported as -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string RunChecked(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                       const std::string& input_file) {
  RunResult r = Run(argv, extra_env, input_file);
  if (r.exit_code != 0)
    throw ToolError(Joined(argv) + " failed (exit " + std::to_string(r.exit_code) + "): " + r.output);
  return r.output;
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy, from
  // which the real name is then read.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind silently.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void FormatFat(const std::string& image, uint64_t offset, uint64_t size, const Partition& fs) {
  if (fs.fat == Fat::kNone) return;
  // The size is held to 1 KiB because mkfs.fat takes its block count in that unit; the offset only
  // has to fall on a sector.
  if (offset % kSector || size % 1024 || size == 0) throw std::invalid_argument("FAT volume not on 1 KiB boundaries");
  uint64_t start = offset / kSector;
  // "-h" records the partition's start sector in the boot sector as hidden sectors, while
  // "--offset" tells mkfs.fat where in the file to write. Both count sectors: a volume at 1 MiB
  // gets 2048 for each.
  std::vector<std::string> argv = {"mkfs.fat", "-F", std::to_string(static_cast<int>(fs.fat)), "-i",
                                   Hex32(fs.volume_id), "-h", std::to_string(start)};
  if (!fs.label.empty()) argv.insert(argv.end(), {"-n", fs.label});
  if (fs.sectors_per_cluster) argv.insert(argv.end(), {"-s", std::to_string(fs.sectors_per_cluster)});
  if (start) argv.push_back("--offset=" + std::to_string(start));
  argv.push_back(image);
  argv.push_back(std::to_string(size / 1024));
  RunChecked(argv);
}

void AddFiles(const std::string& image, uint64_t offset, const Partition& fs, const std::string& scratch) {
  const std::string target = MtoolsImage(image, offset);
  // Remembers the directories made in this call, so files that share a parent do not make mmd
  // create it twice.
  std::set<std::string> made;
  auto make_dir = [&](const std::string& dir) {
    // Every level from the top, each once.
    std::string path;
    // Starts behind the leading slash. "/EFI/BOOT" yields "/EFI" and then "/EFI/BOOT"; "/" yields
    // only itself and is skipped, as the root exists already.
    size_t pos = 1;
    while (pos <= dir.size()) {
      size_t end = dir.find('/', pos);
      if (end == std::string::npos) end = dir.size();
      path = dir.substr(0, end);
      pos = end + 1;
      if (path.size() <= 1 || !made.insert(path).second) continue;
      RunChecked({"mmd", "-i", target, "::" + path}, kMtoolsEnv);
    }
  };
  for (const auto& d : fs.directories) make_dir(VolumePath(d));
  int n = 0;
  for (const auto& f : fs.files) {
    std::string dest = VolumePath(f.path);
    size_t slash = dest.rfind('/');
    // VolumePath guarantees a leading slash, so rfind finds one; position 0 means the file lies in
    // the root and has no parent to make.
    if (slash > 0) make_dir(dest.substr(0, slash));
    // The host copy gets a numbered name, so nothing in the volume path affects where it is
    // written.
    std::string src = scratch + "/file" + std::to_string(n++);
    {
      std::ofstream out(src, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(f.contents.data()), static_cast<std::streamsize>(f.contents.size()));
      if (!out) throw std::runtime_error("cannot write " + src);
    }
    RunChecked({"mcopy", "-i", target, src, "::" + dest}, kMtoolsEnv);
    // Removing each copy at once keeps the scratch directory down to one file at a time.
    std::filesystem::remove(src);
  }
}

BuiltDisk PlanDisk(const DiskSpec& spec, const std::string& image) {
  if (spec.partitions.empty()) throw std::invalid_argument("a disk needs at least one partition");
  BuiltDisk out;
  out.path = image;
  if (spec.scheme == Scheme::kSuperfloppy) {
    // An explicit disk size wins over the partition's own, and the volume then fills the disk. Any
    // further partitions are ignored.
    out.size_bytes = spec.size_bytes ? spec.size_bytes : spec.partitions.front().size_bytes;
    if (out.size_bytes % 1024 || out.size_bytes == 0) throw std::invalid_argument("disk size not a multiple of 1 KiB");
    // Number 0 marks a volume without a table entry; numbers in a table start at 1.
    out.partitions.push_back({0, 0, out.size_bytes / kSector});
    return out;
  }
  if (spec.scheme == Scheme::kMbr && spec.partitions.size() > 4)
    throw std::invalid_argument("an MBR holds four primary partitions");
  uint64_t next = kAlign;
  uint32_t number = 1;
  for (const auto& p : spec.partitions) {
    if (p.size_bytes == 0 || p.size_bytes % 1024) throw std::invalid_argument("partition size not a multiple of 1 KiB");
    // Rounds up to the next 1 MiB boundary. A first partition of 1536 KiB ends at 2560 KiB, so the
    // second starts at 3072 KiB, sector 6144.
    next = (next + kAlign - 1) / kAlign * kAlign;
    out.partitions.push_back({number++, next / kSector, p.size_bytes / kSector});
    next += p.size_bytes;
  }
  // Leaves at least 1 MiB behind the last partition and ends on a 1 MiB boundary: one partition of
  // 8 MiB ends at 9 MiB and gives a disk of 10 MiB.
  out.size_bytes = spec.size_bytes ? spec.size_bytes : (next + 2 * kAlign - 1) / kAlign * kAlign;
  // Matters for an explicit size: the backup GPT takes the last 33 sectors. With a partition that
  // ends at 9 MiB the least size is 9437184 + 17408 = 9454592 bytes. MBR disks are held to the
  // same margin.
  if (out.size_bytes < next + 34 * kSector) throw std::invalid_argument("disk too small for its partitions");
  return out;
}

BuiltDisk BuildDisk(const DiskSpec& spec, const std::string& image) {
  // Planning comes first, so a spec that PlanDisk rejects leaves an existing image untouched.
  BuiltDisk out = PlanDisk(spec, image);

  // A fresh sparse file of the disk's size.
  {
    std::filesystem::remove(image);
    int fd = ::open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + image);
    // Extending the empty file leaves a hole that reads as zeros, so no data of an earlier image
    // can show through.
    int rc = ::ftruncate(fd, static_cast<off_t>(out.size_bytes));
    ::close(fd);
    if (rc != 0) throw std::runtime_error("cannot size " + image);
  }

  std::string scratch = image + ".d";
  std::filesystem::create_directories(scratch);
  // Removes the scratch directory on every way out, a thrown error included, along with whatever
  // it held before. The image itself stays even when a later step fails.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{scratch};

  if (spec.scheme == Scheme::kSuperfloppy) {
    const Partition& p = spec.partitions.front();
    // Uses the planned disk size, as the partition's own may be smaller or 0 when the spec sets a
    // disk size.
    FormatFat(image, 0, out.size_bytes, p);
    AddFiles(image, 0, p, scratch);
    return out;
  }

  WritePartitionTable(spec, out, scratch);

  for (size_t i = 0; i < spec.partitions.size(); ++i) {
    const Partition& p = spec.partitions[i];
    uint64_t offset = out.partitions[i].start_lba * kSector;
    FormatFat(image, offset, p.size_bytes, p);
    // A partition without a file system stays zeros: FormatFat returns at once for it, and mtools
    // would find no volume to write to.
    if (p.fat != Fat::kNone) AddFiles(image, offset, p, scratch);
  }
  return out;
}

}  // namespace disk_image
