/*
 * Turns the bytes of an ELF shared object into a live driver image, and wraps such an object in a
 * PE32+ envelope or takes it out again. HostImage::Load asks the pool of mapped copies for a free
 * one with the same bytes; failing that, it writes them to a temporary file, opens that with
 * dlopen and adds the result to the pool. It then looks up the exports, sets the hardware pointer
 * and finds the image's extent and HII package list. Destroying a HostImage only marks its copy
 * free. The pool is shared by all loads and guarded by gCopiesLock.
 */
#include "sim/loader/host_image.h"

#include "sim/loader/pe_image.h"
#include "uefi/protocols/pe.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <vector>

namespace sim::loader {
namespace {

// Loaded copies of host images, kept for the life of the process. A copy serves one HostImage
// at a time: a load takes a free copy of the same bytes if there is one and maps a new copy
// otherwise, so two images alive at once never share statics, while loading the same driver
// again (every boot loads both drivers) costs no new mapping. A copy taken again gets back the
// writable data it had when it was mapped (its data and bss, outside the part the dynamic linker
// made read-only after relocation), as a new mapping of the file would have it.
struct DataRange {
  // Points into the mapped object. The object is not unmapped between uses, so the address stays
  // good for the next restore.
  uint8_t* start;
  std::vector<uint8_t> initial;  // the bytes as mapped
};

// Several entries may hold the same bytes, one for each image that was alive at the same time.
// Once an entry is in the list, in_use changes only under gCopiesLock.
struct LoadedCopy {
  std::vector<uint8_t> bytes;  // the file the copy was loaded from
  void* handle = nullptr;
  std::vector<DataRange> data;
  bool in_use = false;
};

std::mutex gCopiesLock;
std::list<LoadedCopy>& Copies() {
  static auto* copies = new std::list<LoadedCopy>();  // never destroyed: images may outlive main
  return *copies;
}

// Byte copies over an image's data segments, which under AddressSanitizer hold the poisoned red
// zones around its globals: the copy itself must not be checked.
__attribute__((no_sanitize("address"))) void CopyUnchecked(uint8_t* to, const uint8_t* from, size_t n) {
  // Volatile accesses keep the compiler from turning the loop into a memcpy call, which the
  // sanitizer would check in spite of the attribute.
  volatile uint8_t* d = to;
  const volatile uint8_t* f = from;
  for (size_t i = 0; i < n; ++i) d[i] = f[i];
}

struct DataQuery {
  uintptr_t loadAddress;
  std::vector<DataRange>* ranges;
};

// The writable ranges of the loaded object at `loadAddress`: its writable PT_LOAD segments less
// its PT_GNU_RELRO range.
int CollectWritableData(dl_phdr_info* info, size_t, void* data) {
  auto* q = static_cast<DataQuery*>(data);
  // dl_iterate_phdr goes through the loaded objects until a callback returns nonzero: 0 moves on
  // to the next object, 1 ends the search.
  if (info->dlpi_addr != q->loadAddress) return 0;
  uint64_t relroStart = 0, relroEnd = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) relroStart = ph.p_vaddr, relroEnd = ph.p_vaddr + ph.p_memsz;
  }
  // Saves the range [from, to), given relative to the load address, with its present bytes. Empty
  // or inverted ranges are dropped, so the calls below can pass both sides of the RELRO range
  // unchecked.
  auto keep = [&](uint64_t from, uint64_t to) {
    if (to <= from) return;
    auto* start = reinterpret_cast<uint8_t*>(info->dlpi_addr + from);
    DataRange r{start, std::vector<uint8_t>(to - from)};
    CopyUnchecked(r.initial.data(), start, r.initial.size());
    q->ranges->push_back(std::move(r));
  };
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
    const uint64_t from = ph.p_vaddr, to = ph.p_vaddr + ph.p_memsz;
    // Writing to the RELRO part on a restore would fault, so it is cut out. A segment
    // 0x3000-0x5000 with RELRO 0x3000-0x4000 gives 0x3000-0x3000, which is dropped, and
    // 0x4000-0x5000, which is kept. Without RELRO both bounds are 0 and the segment is kept whole.
    if (relroEnd <= from || relroStart >= to) {
      keep(from, to);
    } else {
      keep(from, std::min(to, relroStart));
      keep(std::max(from, relroEnd), to);
    }
  }
  return 1;
}

// Matches on the full bytes, not on a hash or name, and marks the copy taken under the lock so
// that two loads cannot get the same one. Null tells the caller to map a new copy.
void* TakeLoadedCopy(std::span<const uint8_t> file) {
  std::lock_guard<std::mutex> lock(gCopiesLock);
  for (LoadedCopy& c : Copies()) {
    if (c.in_use || c.bytes.size() != file.size() || std::memcmp(c.bytes.data(), file.data(), file.size()) != 0)
      continue;
    c.in_use = true;
    // The saved bytes date from after dlopen returned, so they hold relocated pointers and the
    // results of the object's constructors, which do not run again.
    for (const DataRange& r : c.data) CopyUnchecked(r.start, r.initial.data(), r.initial.size());
    return c.handle;
  }
  return nullptr;
}

// Must be called before the hardware pointer is set and before the image's entry point runs: the
// data as it stands now is what later loads get back. The copy enters the pool already in use,
// since the caller goes on with it.
void KeepLoadedCopy(std::span<const uint8_t> file, void* handle) {
  LoadedCopy c;
  c.bytes.assign(file.begin(), file.end());
  c.handle = handle;
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map) {
    DataQuery q{map->l_addr, &c.data};
    dl_iterate_phdr(CollectWritableData, &q);
  }
  c.in_use = true;
  std::lock_guard<std::mutex> lock(gCopiesLock);
  Copies().push_back(std::move(c));
}

// The data is not reset here but when the copy is next taken.
void ReleaseLoadedCopy(void* handle) {
  std::lock_guard<std::mutex> lock(gCopiesLock);
  for (LoadedCopy& c : Copies())
    if (c.handle == handle) c.in_use = false;
}

void* MapNewCopy(std::span<const uint8_t> file, EFI_STATUS* status, std::string* reason) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / "sim-image-XXXXXX.so").string();
  // mkstemps fills in the six X's in place and leaves the 3-character suffix alone, so `path` then
  // holds the real name. Each copy needs a file of its own, because dlopen on a file that is
  // already loaded returns the same object with the same statics.
  int fd = mkstemps(path.data(), 3);
  if (fd < 0) {
    *status = EFI_OUT_OF_RESOURCES;
    *reason = "cannot create a temporary copy of the image";
    return nullptr;
  }
  size_t written = 0;
  // write() may take fewer bytes than asked, so it is repeated from where it stopped. An error or
  // a zero ends the loop, and the size comparison below reports it.
  while (written < file.size()) {
    ssize_t n = write(fd, file.data() + written, file.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  if (written != file.size()) {
    unlink(path.c_str());
    *status = EFI_OUT_OF_RESOURCES;
    *reason = "cannot write a temporary copy of the image";
    return nullptr;
  }
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a driver's run.
  // RTLD_LOCAL keeps this image's symbols from serving objects loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The mapping outlives the name, so the file can go whether or not dlopen succeeded.
  unlink(path.c_str());
  if (!handle) {
    *status = EFI_LOAD_ERROR;
    *reason = std::string("dlopen: ") + dlerror();
  }
  return handle;
}

EFI_STATUS Fail(EFI_STATUS status, std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return status;
}

struct ExtentQuery {
  uintptr_t loadAddress;
  uint64_t size;
  bool found;
};

int FindExtent(dl_phdr_info* info, size_t, void* data) {
  auto* q = static_cast<ExtentQuery*>(data);
  if (info->dlpi_addr != q->loadAddress) return 0;
  // These starting values leave highest below lowest when there is no PT_LOAD segment, so nothing
  // is found. Segments 0x0-0x1800 and 0x3000-0x4200 give 0x4200: gaps between segments count.
  uint64_t lowest = UINT64_MAX, highest = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    lowest = std::min<uint64_t>(lowest, ph.p_vaddr);
    highest = std::max<uint64_t>(highest, ph.p_vaddr + ph.p_memsz);
  }
  if (highest > lowest) {
    q->size = highest - lowest;
    q->found = true;
    return 1;
  }
  return 0;
}

// Reads a T at `offset` of the file, when it lies inside.
template <class T>
bool ReadAt(std::span<const uint8_t> file, uint64_t offset, T& out) {
  // Comparing the offset first keeps the subtraction from wrapping, and the offset and size are
  // never added together.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, file.data() + offset, sizeof(T));
  return true;
}

}  // namespace

// Works on the file's bytes and not on the mapping, since the section header table need not be
// part of a loaded segment.
bool FindHiiSection(std::span<const uint8_t> file, uint64_t* address, uint64_t* size) {
  Elf64_Ehdr eh;
  if (!ReadAt(file, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    return false;
  Elf64_Shdr names;
  if (!ReadAt(file, eh.e_shoff + uint64_t{eh.e_shstrndx} * sizeof(Elf64_Shdr), names)) return false;
  constexpr char kName[] = ".hii";
  for (uint16_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!ReadAt(file, eh.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr), sh)) return false;
    if (sh.sh_name >= names.sh_size) continue;
    const uint64_t at = names.sh_offset + sh.sh_name;
    // kName counts its closing NUL, so five bytes are compared and a longer name that merely
    // begins with ".hii" does not match.
    if (at > file.size() || file.size() - at < sizeof(kName)) continue;
    if (std::memcmp(file.data() + at, kName, sizeof(kName)) != 0) continue;
    // A section without SHF_ALLOC is not mapped, and SHT_NOBITS has no bytes in the file, so
    // neither can carry a package list.
    if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_type == SHT_NOBITS) return false;
    *address = sh.sh_addr;
    *size = sh.sh_size;
    return true;
  }
  return false;
}

bool LooksLikeHostImage(std::span<const uint8_t> file) {
  return file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F';
}

namespace {

constexpr uint32_t kEnvelopeFileAlignment = 0x200;
constexpr uint32_t kEnvelopeSectionAlignment = 0x1000;
constexpr char kEnvelopeSection[EFI_IMAGE_SIZEOF_SHORT_NAME] = {'.', 'e', 'l', 'f'};

// Rounds up to a multiple of `a`: 0x201 with 0x200 gives 0x400, while 0x400 stays 0x400.
uint32_t AlignUp(uint64_t v, uint32_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }

}  // namespace

std::vector<uint8_t> WrapHostImage(std::span<const uint8_t> so) {
  constexpr uint32_t peOffset = sizeof(EFI_IMAGE_DOS_HEADER);
  constexpr uint32_t sections = peOffset + 4 + sizeof(EFI_IMAGE_FILE_HEADER) + sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
  // The headers fit in 0x200 bytes, so ".text" lies at 0x200 and ".elf" at 0x400 of the file. A
  // 5000-byte object gets a raw size of 0x1400 and, with ".elf" at address 0x2000, an image size
  // of 0x4000.
  const uint32_t headers = AlignUp(sections + 2 * sizeof(EFI_IMAGE_SECTION_HEADER), kEnvelopeFileAlignment);
  const uint32_t textRaw = headers, elfRaw = headers + kEnvelopeFileAlignment;
  const uint32_t elfRawSize = AlignUp(so.size(), kEnvelopeFileAlignment);
  const uint32_t textRva = kEnvelopeSectionAlignment, elfRva = 2 * kEnvelopeSectionAlignment;
  std::vector<uint8_t> out(elfRaw + elfRawSize, 0);

  EFI_IMAGE_DOS_HEADER dos{};
  dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
  dos.e_lfanew = peOffset;
  std::memcpy(out.data(), &dos, sizeof dos);
  const uint32_t signature = EFI_IMAGE_NT_SIGNATURE;
  std::memcpy(out.data() + peOffset, &signature, 4);
  EFI_IMAGE_FILE_HEADER file{};
  file.Machine = EFI_IMAGE_MACHINE_X64;
  file.NumberOfSections = 2;
  file.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
  file.Characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE | EFI_IMAGE_FILE_DLL;
  std::memcpy(out.data() + peOffset + 4, &file, sizeof file);
  EFI_IMAGE_OPTIONAL_HEADER64 opt{};
  opt.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  opt.SizeOfCode = kEnvelopeFileAlignment;
  opt.SizeOfInitializedData = elfRawSize;
  opt.AddressOfEntryPoint = textRva;
  opt.BaseOfCode = textRva;
  opt.ImageBase = 0x180000000ull;
  opt.SectionAlignment = kEnvelopeSectionAlignment;
  opt.FileAlignment = kEnvelopeFileAlignment;
  opt.SizeOfImage = elfRva + AlignUp(elfRawSize, kEnvelopeSectionAlignment);
  opt.SizeOfHeaders = headers;
  opt.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  opt.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  std::memcpy(out.data() + peOffset + 4 + sizeof file, &opt, sizeof opt);

  EFI_IMAGE_SECTION_HEADER text{}, elf{};
  std::memcpy(text.Name, ".text", 5);
  text.Misc.VirtualSize = 1;
  text.VirtualAddress = textRva;
  text.SizeOfRawData = kEnvelopeFileAlignment;
  text.PointerToRawData = textRaw;
  text.Characteristics = EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ;
  std::memcpy(elf.Name, kEnvelopeSection, sizeof elf.Name);
  // The exact length, where the raw size is rounded up. UnwrapHostImage cuts the object to this
  // length, so the padding does not come back with it.
  elf.Misc.VirtualSize = static_cast<uint32_t>(so.size());
  elf.VirtualAddress = elfRva;
  elf.SizeOfRawData = elfRawSize;
  elf.PointerToRawData = elfRaw;
  elf.Characteristics = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ;
  std::memcpy(out.data() + sections, &text, sizeof text);
  std::memcpy(out.data() + sections + sizeof text, &elf, sizeof elf);
  out[textRaw] = 0xC3;  // ret: the envelope's own entry point is never called
  std::memcpy(out.data() + elfRaw, so.data(), so.size());
  return out;
}

// The result is a view into `file` and lasts only as long as the caller's bytes.
std::span<const uint8_t> UnwrapHostImage(std::span<const uint8_t> file) {
  PeHeaders headers;
  if (!LooksLikePe(file) || ParsePeHeaders(file, headers) != EFI_SUCCESS) return {};
  for (const PeSection& s : headers.Sections) {
    if (s.Name != ".elf" || s.VirtualSize == 0 || s.VirtualSize > s.RawSize) continue;
    if (s.RawOffset > file.size() || s.VirtualSize > file.size() - s.RawOffset) return {};
    std::span<const uint8_t> so = file.subspan(s.RawOffset, s.VirtualSize);
    return LooksLikeHostImage(so) ? so : std::span<const uint8_t>{};
  }
  return {};
}

EFI_STATUS HostImage::Load(std::span<const uint8_t> file, const HardwareOps* hardware, std::unique_ptr<HostImage>& out,
                           std::string* why) {
  // Cleared first, so a failed load leaves the caller with no image.
  out.reset();
  if (!LooksLikeHostImage(file)) return Fail(EFI_UNSUPPORTED, why, "not a shared object");

  void* handle = TakeLoadedCopy(file);
  if (!handle) {
    EFI_STATUS status = EFI_SUCCESS;
    std::string reason;
    handle = MapNewCopy(file, &status, &reason);
    if (!handle) return Fail(status, why, reason);
    KeepLoadedCopy(file, handle);
  }

  std::unique_ptr<HostImage> image(new HostImage());
  image->handle_ = handle;  // from here on the copy goes back to the pool with the image
  image->entry_ = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(handle, "EfiMain"));
  image->seam_ = static_cast<const HardwareOps**>(dlsym(handle, "HardwareSeam"));
  if (!image->entry_) return Fail(EFI_LOAD_ERROR, why, "image exports no EfiMain");
  if (!image->seam_) return Fail(EFI_LOAD_ERROR, why, "image exports no HardwareSeam");
  // With null hardware the variable keeps the value the image was mapped with, which a copy taken
  // again has got back from its saved data.
  if (hardware) *image->seam_ = hardware;

  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map) {
    ExtentQuery q{map->l_addr, 0, false};
    dl_iterate_phdr(FindExtent, &q);
    image->base_ = reinterpret_cast<void*>(map->l_addr);
    image->size_ = q.found ? q.size : 0;
    // The package list must lie inside the loaded image and be as long as it says.
    uint64_t hiiAddress = 0, hiiSize = 0;
    // The room left is found by subtraction, so address plus size cannot overflow: in an image of
    // 0x4200 bytes, a section at 0x4000 may be at most 0x200 long.
    if (q.found && FindHiiSection(file, &hiiAddress, &hiiSize) && hiiSize >= sizeof(EFI_HII_PACKAGE_LIST_HEADER) &&
        hiiAddress <= q.size && q.size - hiiAddress >= hiiSize) {
      const auto* list = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(map->l_addr + hiiAddress);
      if (list->PackageLength >= sizeof(EFI_HII_PACKAGE_LIST_HEADER) && list->PackageLength <= hiiSize)
        image->hii_ = list;
    }
  }
  out = std::move(image);
  return EFI_SUCCESS;
}

// The code stays mapped, but the next load of the same bytes may take the copy and reset its data,
// so pointers obtained from this image must no longer be used.
HostImage::~HostImage() {
  if (handle_) ReleaseLoadedCopy(handle_);
}

}  // namespace sim::loader
