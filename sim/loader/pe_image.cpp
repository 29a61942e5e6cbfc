/*
 * Turns the bytes of a PE32+ x64 EFI image into memory that can be executed, and finds things
 * inside it. ParsePeHeaders checks the headers and section layout against the file and against
 * SizeOfImage, and the later steps index the mapping on the strength of those checks.
 * PeImage::Load runs the steps in order: parse, map, relocate, look for an HII package list, then
 * set page protection, which has to come last because the earlier steps write to the pages. Entry,
 * FindExport and the HII pointer give out addresses inside the mapping, which the destructor
 * unmaps, so they die with the PeImage.
 */
#include "sim/loader/pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sim/loader/byte_reader.h"
#include "uefi/protocols/pe.h"

namespace sim::loader {
namespace {

constexpr uint16_t kDosMagic = EFI_IMAGE_DOS_SIGNATURE;
constexpr uint32_t kPeSignature = EFI_IMAGE_NT_SIGNATURE;
constexpr uint16_t kMachineX64 = EFI_IMAGE_MACHINE_X64;
constexpr uint16_t kOptionalMagicPe32Plus = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
constexpr uint16_t kOptionalMagicPe32 = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
constexpr uint16_t kFileRelocsStripped = EFI_IMAGE_FILE_RELOCS_STRIPPED;

constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kOptionalFixedSize = 112;  // PE32+ optional header up to the data directories
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kDirExport = EFI_IMAGE_DIRECTORY_ENTRY_EXPORT;
constexpr uint32_t kDirResource = EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE;
constexpr uint32_t kDirSecurity = EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
constexpr uint32_t kDirBaseReloc = EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC;

// Nothing this platform runs needs more; a larger SizeOfImage is a malformed header, not a
// reason to map gigabytes.
constexpr uint32_t kMaxImageSize = 256u << 20;

constexpr uint16_t kRelAbsolute = EFI_IMAGE_REL_BASED_ABSOLUTE;
constexpr uint16_t kRelDir64 = EFI_IMAGE_REL_BASED_DIR64;

// Callers may pass a null why when they want the status alone.
EFI_STATUS Fail(EFI_STATUS status, std::string* why, const char* reason) {
  if (why) *why = reason;
  return status;
}

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Works for any nonzero align: 0x5001 with 0x1000 gives 0x6000, and 0x5000 stays as it is.
uint64_t RoundUp(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// For a subsystem outside these three the result is false and code and data stay unset, so check
// the result before reading them. ParsePeHeaders calls this purely as a test of the subsystem.
bool MemoryTypesForSubsystem(uint16_t subsystem, EFI_MEMORY_TYPE& code, EFI_MEMORY_TYPE& data) {
  switch (subsystem) {
    case kSubsystemEfiApplication:
      code = EfiLoaderCode;
      data = EfiLoaderData;
      return true;
    case kSubsystemEfiBootServiceDriver:
      code = EfiBootServicesCode;
      data = EfiBootServicesData;
      return true;
    case kSubsystemEfiRuntimeDriver:
      code = EfiRuntimeServicesCode;
      data = EfiRuntimeServicesData;
      return true;
    default:
      return false;
  }
}

// Looks at the first two bytes and nothing more; a file too short to hold them is not PE. True
// here does not mean that ParsePeHeaders will accept the file.
bool LooksLikePe(std::span<const uint8_t> file) {
  uint16_t magic = 0;
  return ByteReader(file).U16(0, magic) && magic == kDosMagic;
}

// EFI_UNSUPPORTED marks a file of another kind (no DOS header, PE32, another machine, a subsystem
// that is not EFI), EFI_LOAD_ERROR one whose headers are damaged or inconsistent. On failure out
// may be partly filled and must not be used.
EFI_STATUS ParsePeHeaders(std::span<const uint8_t> file, PeHeaders& out, std::string* why) {
  ByteReader r(file);
  out = PeHeaders{};

  uint16_t dosMagic = 0;
  uint32_t lfanew = 0;
  if (!r.U16(0, dosMagic) || dosMagic != kDosMagic) return Fail(EFI_UNSUPPORTED, why, "no MS-DOS header");
  if (!r.U32(0x3C, lfanew)) return Fail(EFI_LOAD_ERROR, why, "MS-DOS header truncated");

  uint32_t signature = 0;
  if (!r.U32(lfanew, signature)) return Fail(EFI_LOAD_ERROR, why, "PE header offset past end of file");
  if (signature != kPeSignature) return Fail(EFI_LOAD_ERROR, why, "no PE signature");
  // Offsets are widened to 64 bits so that a huge lfanew cannot wrap back into the file. With
  // lfanew 0x80 the COFF header is at 0x84, the optional header at 0x98 and its first data
  // directory at 0x108.
  const uint64_t coff = uint64_t{lfanew} + 4;
  uint16_t sectionCount = 0, optionalSize = 0;
  if (!r.U16(coff + 0, out.Machine) || !r.U16(coff + 2, sectionCount) || !r.U16(coff + 16, optionalSize) ||
      !r.U16(coff + 18, out.FileCharacteristics))
    return Fail(EFI_LOAD_ERROR, why, "COFF header truncated");

  const uint64_t opt = coff + kCoffHeaderSize;
  uint16_t optionalMagic = 0;
  if (!r.U16(opt, optionalMagic)) return Fail(EFI_LOAD_ERROR, why, "optional header truncated");
  if (optionalMagic == kOptionalMagicPe32) return Fail(EFI_UNSUPPORTED, why, "PE32 image, not PE32+");
  if (optionalMagic != kOptionalMagicPe32Plus) return Fail(EFI_LOAD_ERROR, why, "unknown optional header magic");
  if (out.Machine != kMachineX64) return Fail(EFI_UNSUPPORTED, why, "machine type is not x64");
  // The lower bound also keeps the subtraction in the directory count check below from going under
  // zero.
  if (optionalSize < kOptionalFixedSize || !r.Has(opt, optionalSize))
    return Fail(EFI_LOAD_ERROR, why, "optional header truncated");

  uint32_t dirCount = 0;
  bool ok = r.U32(opt + 16, out.AddressOfEntryPoint) && r.U64(opt + 24, out.ImageBase) &&
            r.U32(opt + 32, out.SectionAlignment) && r.U32(opt + 36, out.FileAlignment) &&
            r.U32(opt + 56, out.SizeOfImage) && r.U32(opt + 60, out.SizeOfHeaders) &&
            r.U16(opt + 68, out.Subsystem) && r.U16(opt + 70, out.DllCharacteristics) &&
            r.U32(opt + 108, dirCount);
  if (!ok) return Fail(EFI_LOAD_ERROR, why, "optional header truncated");
  // An optional header of 240 bytes leaves 128 for directories, so a count of 16 fits and 17 is
  // refused.
  if (uint64_t{dirCount} * 8 > optionalSize - kOptionalFixedSize)
    return Fail(EFI_LOAD_ERROR, why, "data directories past the optional header");
  // A directory that the header does not list is no error: it keeps the value from the reset of
  // out, and later code takes a size of zero as absent.
  auto directory = [&](uint32_t index, PeDataDirectory& d) {
    if (index >= dirCount) return true;
    return r.U32(opt + kOptionalFixedSize + 8 * index, d.Rva) && r.U32(opt + kOptionalFixedSize + 8 * index + 4, d.Size);
  };
  if (!directory(kDirExport, out.Export) || !directory(kDirResource, out.Resource) || !directory(kDirSecurity, out.Security) ||
      !directory(kDirBaseReloc, out.BaseReloc))
    return Fail(EFI_LOAD_ERROR, why, "data directories truncated");

  EFI_MEMORY_TYPE code, data;
  if (!MemoryTypesForSubsystem(out.Subsystem, code, data)) return Fail(EFI_UNSUPPORTED, why, "subsystem is not an EFI one");
  if (!IsPowerOfTwo(out.SectionAlignment) || !IsPowerOfTwo(out.FileAlignment))
    return Fail(EFI_LOAD_ERROR, why, "alignment is not a power of two");
  if (out.SizeOfImage == 0 || out.SizeOfImage > kMaxImageSize) return Fail(EFI_LOAD_ERROR, why, "SizeOfImage out of range");

  // The table starts where the declared optional header ends, not after the last directory. With
  // the optional header at 0x98 and a size of 240 that is 0x188.
  const uint64_t sectionTable = opt + optionalSize;
  const uint64_t sectionTableEnd = sectionTable + uint64_t{sectionCount} * kSectionHeaderSize;
  if (!r.Has(sectionTable, uint64_t{sectionCount} * kSectionHeaderSize))
    return Fail(EFI_LOAD_ERROR, why, "section table past end of file");
  // Map copies SizeOfHeaders bytes from file to mapping, so the value must fit both. It must also
  // cover the section table, which puts the ImageBase field that Relocate rewrites inside the
  // copied part. A table of two sections at 0x188 ends at 0x1D8: 0x200 passes, 0x1C0 does not.
  if (out.SizeOfHeaders < sectionTableEnd || out.SizeOfHeaders > file.size() || out.SizeOfHeaders > out.SizeOfImage)
    return Fail(EFI_LOAD_ERROR, why, "SizeOfHeaders inconsistent with the file");
  if (sectionCount == 0) return Fail(EFI_LOAD_ERROR, why, "no sections");

  for (uint32_t i = 0; i < sectionCount; ++i) {
    const uint64_t h = sectionTable + uint64_t{i} * kSectionHeaderSize;
    PeSection s;
    // An eight-character name fills its field without a terminator; the ninth byte supplies one.
    char name[9] = {};
    std::memcpy(name, file.data() + h, 8);
    s.Name = name;
    // The results of these reads can be ignored because the whole section table was checked
    // against the file above.
    r.U32(h + 8, s.VirtualSize);
    r.U32(h + 12, s.VirtualAddress);
    r.U32(h + 16, s.RawSize);
    r.U32(h + 20, s.RawOffset);
    r.U32(h + 36, s.Characteristics);
    // A section without file data, such as zero-initialised data, may carry any raw offset.
    if (s.RawSize != 0 && !RangeFits(s.RawOffset, s.RawSize, file.size()))
      return Fail(EFI_LOAD_ERROR, why, "section data past end of file");
    if (s.VirtualAddress < out.SizeOfHeaders) return Fail(EFI_LOAD_ERROR, why, "section overlaps the headers");
    if (!RangeFits(s.VirtualAddress, s.Extent(), out.SizeOfImage))
      return Fail(EFI_LOAD_ERROR, why, "section past SizeOfImage");
    out.Sections.push_back(std::move(s));
  }
  // Sorting pointers leaves out.Sections in file order. Once sorted, comparing neighbours is
  // enough: if each section ends at or before the start of the next, no two can overlap. A section
  // at 0x1000 with extent 0x1200 ends at 0x2200 and collides with one at 0x2000.
  std::vector<const PeSection*> byAddress;
  for (const PeSection& s : out.Sections) byAddress.push_back(&s);
  std::sort(byAddress.begin(), byAddress.end(),
            [](const PeSection* a, const PeSection* b) { return a->VirtualAddress < b->VirtualAddress; });
  for (size_t i = 1; i < byAddress.size(); ++i) {
    if (uint64_t{byAddress[i - 1]->VirtualAddress} + byAddress[i - 1]->Extent() > byAddress[i]->VirtualAddress)
      return Fail(EFI_LOAD_ERROR, why, "sections overlap");
  }

  // The entry must lie in a section marked executable, since Protect gives PROT_EXEC to the pages
  // of such sections alone. The end is exclusive: for a section at 0x1000 with extent 0x500,
  // 0x14FF passes and 0x1500 does not.
  bool entryInCode = false;
  for (const PeSection& s : out.Sections) {
    if ((s.Characteristics & kSectionExecute) && out.AddressOfEntryPoint >= s.VirtualAddress &&
        out.AddressOfEntryPoint < uint64_t{s.VirtualAddress} + s.Extent())
      entryInCode = true;
  }
  if (!entryInCode) return Fail(EFI_LOAD_ERROR, why, "entry point is not in executable code");

  // The directory must lie whole within one section, because Relocate reads it from the mapped
  // image, where file data arrives section by section.
  if (out.BaseReloc.Size != 0) {
    bool inSection = false;
    for (const PeSection& s : out.Sections) {
      if (out.BaseReloc.Rva >= s.VirtualAddress &&
          uint64_t{out.BaseReloc.Rva} + out.BaseReloc.Size <= uint64_t{s.VirtualAddress} + s.Extent())
        inSection = true;
    }
    if (!inSection) return Fail(EFI_LOAD_ERROR, why, "relocation directory past its section");
  }
  return EFI_SUCCESS;
}

// out is set only when every step has succeeded. On an earlier return the local unique_ptr
// destroys the half-built image, and its destructor releases whatever Map had mapped.
EFI_STATUS PeImage::Load(std::span<const uint8_t> file, std::unique_ptr<PeImage>& out, std::string* why) {
  out.reset();
  std::unique_ptr<PeImage> image(new PeImage());
  EFI_STATUS status = ParsePeHeaders(file, image->headers_, why);
  if (status != EFI_SUCCESS) return status;
  if ((status = image->Map(file, why)) != EFI_SUCCESS) return status;
  if ((status = image->Relocate(why)) != EFI_SUCCESS) return status;
  image->FindHiiPackageList();
  if ((status = image->Protect(why)) != EFI_SUCCESS) return status;
  out = std::move(image);
  return EFI_SUCCESS;
}

PeImage::~PeImage() {
  if (base_) munmap(base_, mappedSize_);
}

// The address was checked by ParsePeHeaders, but the page becomes executable only in Protect, the
// last step of Load.
EFI_IMAGE_ENTRY_POINT PeImage::Entry() const {
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(base_ + headers_.AddressOfEntryPoint);
}

// The mapping starts readable and writable so that the copy here and the patches in Relocate can
// be made; Protect narrows it afterwards. base_ is set only once a mapping is held, so the
// destructor has nothing to unmap after a failure here.
EFI_STATUS PeImage::Map(std::span<const uint8_t> file, std::string* why) {
  mappedSize_ = RoundUp(headers_.SizeOfImage, PageSize());
  const bool canRelocate = headers_.BaseReloc.Size != 0 && !(headers_.FileCharacteristics & kFileRelocsStripped);
  void* at = MAP_FAILED;
  if (!canRelocate) {
    // Without relocations the image runs only at the address it was linked for.
    at = mmap(reinterpret_cast<void*>(headers_.ImageBase), mappedSize_, PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
    // elsewhere, which is useless for an image that cannot move.
    if (at != MAP_FAILED && at != reinterpret_cast<void*>(headers_.ImageBase)) {
      munmap(at, mappedSize_);
      at = MAP_FAILED;
    }
    if (at == MAP_FAILED) return Fail(EFI_LOAD_ERROR, why, "image has no relocations and its address is not free");
  } else {
    at = mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return Fail(EFI_OUT_OF_RESOURCES, why, "cannot map image memory");
  }
  base_ = static_cast<uint8_t*>(at);
  std::memcpy(base_, file.data(), headers_.SizeOfHeaders);
  for (const PeSection& s : headers_.Sections) {
    // File data beyond the section's extent is dropped, and memory beyond the file data stays zero
    // because anonymous pages start that way. With RawSize 0x200 and extent 0x1000, the last 0xE00
    // bytes are zero.
    const uint32_t copy = std::min(s.RawSize, s.Extent());
    if (copy) std::memcpy(base_ + s.VirtualAddress, file.data() + s.RawOffset, copy);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeImage::Relocate(std::string* why) {
  // Unsigned wraparound makes a downward move work too: linked at 0x10000 and mapped at 0x8000, a
  // stored 0x11000 plus delta becomes 0x9000. An image that Map placed at its linked address has
  // delta zero, so any entries it carries leave their targets unchanged.
  const uint64_t delta = reinterpret_cast<uint64_t>(base_) - headers_.ImageBase;
  ByteReader image(std::span<const uint8_t>(base_, headers_.SizeOfImage));
  ByteReader dir;
  if (!image.Sub(headers_.BaseReloc.Rva, headers_.BaseReloc.Size, dir))
    return Fail(EFI_LOAD_ERROR, why, "relocation directory past end of image");

  auto inSection = [&](uint64_t rva, uint64_t length) {
    for (const PeSection& s : headers_.Sections)
      if (rva >= s.VirtualAddress && rva + length <= uint64_t{s.VirtualAddress} + s.Extent()) return true;
    return false;
  };

  uint64_t offset = 0;
  while (offset < dir.Size()) {
    uint32_t pageRva = 0, blockSize = 0;
    if (!dir.U32(offset, pageRva) || !dir.U32(offset + 4, blockSize))
      return Fail(EFI_LOAD_ERROR, why, "relocation block header past its section");
    // The size includes the 8-byte block header, so 8 is a valid empty block. Anything smaller is
    // refused, as a size of zero would keep the outer loop at the same offset forever; an odd size
    // would split the last two-byte entry.
    if (blockSize < 8 || (blockSize & 1)) return Fail(EFI_LOAD_ERROR, why, "relocation block size malformed");
    if (!dir.Has(offset, blockSize)) return Fail(EFI_LOAD_ERROR, why, "relocation block past its section");
    for (uint64_t e = offset + 8; e < offset + blockSize; e += 2) {
      uint16_t entry = 0;
      dir.U16(e, entry);
      // The top four bits are the type, the low twelve the offset in the page: 0xA008 in a block
      // for page 0x2000 is type 10 at 0x2008.
      const uint16_t type = entry >> 12;
      const uint64_t target = uint64_t{pageRva} + (entry & 0xFFF);
      // Padding entries patch nothing, so they are skipped before their target is checked.
      if (type == kRelAbsolute) continue;
      if (type != kRelDir64) return Fail(EFI_LOAD_ERROR, why, "relocation type other than DIR64");
      // All eight bytes must lie in one section, which also keeps relocations away from the mapped
      // headers.
      if (!inSection(target, 8)) return Fail(EFI_LOAD_ERROR, why, "relocation target outside the image's sections");
      uint64_t value;
      // Targets need not be aligned to eight bytes, hence memcpy rather than a pointer access.
      std::memcpy(&value, base_ + target, 8);
      value += delta;
      std::memcpy(base_ + target, &value, 8);
      ++relocationsApplied_;
    }
    offset += blockSize;
  }
  // The mapped headers say where the image now is, as a loader leaves them.
  uint32_t lfanew;
  // This reads the copied header, which ParsePeHeaders has checked. With lfanew 0x80 the ImageBase
  // field written below is at 0xB0.
  std::memcpy(&lfanew, base_ + 0x3C, 4);
  uint64_t actual = reinterpret_cast<uint64_t>(base_);
  std::memcpy(base_ + lfanew + 4 + kCoffHeaderSize + 24, &actual, 8);
  return EFI_SUCCESS;
}

void PeImage::FindHiiPackageList() {
  // The first resource whose type is named "HII"; below it the first name and the first language
  // lead to the data entry whose bytes are an EFI_HII_PACKAGE_LIST_HEADER and its packages. A
  // resource section that does not hold together simply yields no package list.
  const PeDataDirectory& rd = headers_.Resource;
  if (rd.Size == 0) return;
  ByteReader image(std::span<const uint8_t>(base_, headers_.SizeOfImage));
  ByteReader res;
  if (!image.Sub(rd.Rva, rd.Size, res)) return;

  // True means that the whole entry table lies inside the resource directory, which lets the loop
  // below read entries without checking each read.
  auto entryCount = [&](uint32_t dirOffset, uint32_t& named, uint32_t& total) {
    uint16_t n = 0, ids = 0;
    if (!res.U16(dirOffset + 12, n) || !res.U16(dirOffset + 14, ids)) return false;
    named = n;
    total = uint32_t{n} + ids;
    return res.Has(dirOffset + 16, uint64_t{total} * 8);
  };
  // A name is a 16-bit length followed by that many 16-bit characters, with no terminator, so the
  // length is compared as well as the three letters.
  auto isHiiName = [&](uint32_t nameField) {
    if (!(nameField & EFI_IMAGE_RESOURCE_NAME_IS_STRING)) return false;
    const uint32_t at = nameField & ~EFI_IMAGE_RESOURCE_NAME_IS_STRING;
    uint16_t length = 0, c0 = 0, c1 = 0, c2 = 0;
    return res.U16(at, length) && length == 3 && res.U16(at + 2, c0) && res.U16(at + 4, c1) &&
           res.U16(at + 6, c2) && c0 == 'H' && c1 == 'I' && c2 == 'I';
  };

  uint32_t named = 0, total = 0;
  if (!entryCount(0, named, total)) return;
  // Named entries come before those with numeric ids, so the search stops at the named count.
  for (uint32_t i = 0; i < named; ++i) {
    uint32_t nameField = 0, target = 0;
    res.U32(16 + 8 * i, nameField);
    res.U32(16 + 8 * i + 4, target);
    if (!isHiiName(nameField)) continue;
    // Descend through the name and language levels, first entry at each.
    for (int level = 0; level < 2; ++level) {
      if (!(target & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY)) return;
      const uint32_t sub = target & ~EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY;
      uint32_t subNamed = 0, subTotal = 0;
      if (!entryCount(sub, subNamed, subTotal) || subTotal == 0) return;
      if (!res.U32(sub + 16 + 4, target)) return;
    }
    if (target & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) return;
    uint32_t dataRva = 0, dataSize = 0;
    // Directory and name offsets count from the start of the resource directory, but the data
    // address is an RVA; that is why the bounds check below uses image and not res.
    if (!res.U32(target, dataRva) || !res.U32(target + 4, dataSize)) return;
    uint32_t packageLength = 0;
    if (dataSize < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || !image.Has(dataRva, dataSize) ||
        !image.U32(uint64_t{dataRva} + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), packageLength))
      return;
    // The list's own length may be smaller than the resource data but must not run past it.
    if (packageLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || packageLength > dataSize) return;
    hii_ = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(base_ + dataRva);
    return;
  }
}

// Returns the address of the named export if it has size bytes inside one section carrying all the
// requested characteristics, otherwise nullptr. The search is linear and ends at the first
// matching name, even if that export is then turned down.
void* PeImage::FindExport(const char* name, size_t size, uint32_t characteristics) const {
  // IMAGE_EXPORT_DIRECTORY: NumberOfFunctions at 20, NumberOfNames at 24, AddressOfFunctions at
  // 28, AddressOfNames at 32, AddressOfNameOrdinals at 36; every field an RVA into the image.
  const PeDataDirectory& ed = headers_.Export;
  // Also covers an image without exports, whose directory size is zero.
  if (ed.Size < 40) return nullptr;
  ByteReader image(std::span<const uint8_t>(base_, headers_.SizeOfImage));
  uint32_t functions = 0, names = 0, functionTable = 0, nameTable = 0, ordinalTable = 0;
  if (!image.Has(ed.Rva, ed.Size) || !image.U32(uint64_t{ed.Rva} + 20, functions) ||
      !image.U32(uint64_t{ed.Rva} + 24, names) || !image.U32(uint64_t{ed.Rva} + 28, functionTable) ||
      !image.U32(uint64_t{ed.Rva} + 32, nameTable) || !image.U32(uint64_t{ed.Rva} + 36, ordinalTable))
    return nullptr;
  const size_t wanted = std::strlen(name);
  for (uint32_t i = 0; i < names; ++i) {
    uint32_t nameRva = 0;
    uint16_t ordinal = 0;
    if (!image.U32(uint64_t{nameTable} + 4ull * i, nameRva) || !image.U16(uint64_t{ordinalTable} + 2ull * i, ordinal))
      return nullptr;
    // Comparing the terminator as well keeps a search for "Foo" from matching "FooBar".
    if (!image.Has(nameRva, wanted + 1) || std::memcmp(base_ + nameRva, name, wanted + 1) != 0) continue;
    uint32_t symbol = 0;
    // The name's position selects an ordinal, and the ordinal selects the function: if name 2 has
    // ordinal 5, the address is read at functionTable + 20.
    if (ordinal >= functions || !image.U32(uint64_t{functionTable} + 4ull * ordinal, symbol)) return nullptr;
    // An address inside the export directory is a forwarder string, not the symbol.
    if (symbol >= ed.Rva && symbol < uint64_t{ed.Rva} + ed.Size) return nullptr;
    for (const PeSection& s : headers_.Sections) {
      if (symbol >= s.VirtualAddress && uint64_t{symbol} + size <= uint64_t{s.VirtualAddress} + s.Extent())
        return (s.Characteristics & characteristics) == characteristics ? base_ + symbol : nullptr;
    }
    return nullptr;
  }
  return nullptr;
}

// Builds one protection value per page, then applies it. Headers and gaps between sections stay
// read-only, and after this the loader can no longer patch pages of sections not marked writable.
EFI_STATUS PeImage::Protect(std::string* why) {
  const size_t page = PageSize();
  const size_t pages = mappedSize_ / page;
  std::vector<int> prot(pages, PROT_READ);
  for (const PeSection& s : headers_.Sections) {
    // An empty section has no last byte, which the page range below is computed from.
    if (s.Extent() == 0) continue;
    int p = PROT_READ;
    if (s.Characteristics & kSectionExecute) p |= PROT_EXEC;
    if (s.Characteristics & kSectionWrite) p |= PROT_WRITE;
    // Sections aligned below the page size share pages; such a page gets what each needs.
    for (size_t i = s.VirtualAddress / page; i <= (uint64_t{s.VirtualAddress} + s.Extent() - 1) / page; ++i) {
      prot[i] |= p;
    }
  }
  // Neighbouring pages with equal protection share one mprotect call: read, read-execute,
  // read-execute, read-write takes three calls for four pages.
  for (size_t i = 0; i < pages;) {
    size_t j = i;
    while (j < pages && prot[j] == prot[i]) ++j;
    if (mprotect(base_ + i * page, (j - i) * page, prot[i]) != 0)
      return Fail(EFI_OUT_OF_RESOURCES, why, "cannot protect image memory");
    i = j;
  }
  return EFI_SUCCESS;
}

}  // namespace sim::loader
