// PE images as verification sees them: the header reader that decides whether a file is a
// well-formed PE/COFF or TE image, and the Authenticode image hash over at most 27 regions of
// the caller's buffer.
#include "common/bytes.h"
#include "common/pool.h"
#include "imgsec/verify/verify_internal.h"
#include "uefi/protocols/pe.h"

namespace {

// Reads that must lie wholly inside the file, with offsets and ends inside 32 bits.
class ImageReads {
 public:
  explicit ImageReads(ByteReader file) : file_(file) {}
  template <class T> bool Read(UINT64 offset, T& out) const { return ReadBytes(offset, &out, sizeof(T)); }
  bool ReadBytes(UINT64 offset, void* out, UINT64 size) const {
    // Testing the offset first keeps the subtraction from wrapping, so offset + size on the next
    // line cannot pass 0xFFFFFFFF. An offset equal to the file size fails even for a read of zero
    // bytes.
    if (offset >= file_.Size() || offset > 0xFFFFFFFFull || size > 0xFFFFFFFFull - offset) return false;
    if (offset + size > file_.Size()) return false;
    return file_.ReadBytes(offset, out, size);
  }
  // The last byte of [offset, offset + size) must be readable (nothing for an empty range).
  bool Covers(UINT64 offset, UINT64 size) const {
    // An empty range passes whatever its offset, so a section without raw data may carry any file
    // pointer.
    if (size == 0) return true;
    UINT8 b;
    // Probing the last byte is enough, because the range is contiguous: offset 0x400 with size
    // 0x200 reads only byte 0x5FF.
    return offset <= 0xFFFFFFFFull && size - 1 <= 0xFFFFFFFFull - offset && Read(offset + size - 1, b);
  }

 private:
  ByteReader file_;
};

bool KnownMachine(UINT16 machine) {
  return machine == EFI_IMAGE_MACHINE_IA32 || machine == EFI_IMAGE_MACHINE_X64 ||
         machine == EFI_IMAGE_MACHINE_AARCH64 || machine == EFI_IMAGE_MACHINE_EBC;
}

// The caller has already matched the TE signature at offset 0, so it is not tested again here.
EFI_STATUS ReadTeHeaders(const ImageReads& in) {
  EFI_TE_IMAGE_HEADER te;
  if (!in.Read(0, te)) return EFI_LOAD_ERROR;
  if (!KnownMachine(te.Machine)) return EFI_UNSUPPORTED;
  if (te.StrippedSize < sizeof(EFI_TE_IMAGE_HEADER)) return EFI_LOAD_ERROR;
  // Section pointers still count from the unstripped image, while the file starts with the 40-byte
  // TE header. With StrippedSize 0x200 the shift is 0x1D8, so a pointer of 0x400 means file offset
  // 0x228. The test above keeps this from going negative.
  const UINT64 shift = te.StrippedSize - sizeof(EFI_TE_IMAGE_HEADER);
  for (UINT32 i = 0; i < te.NumberOfSections; ++i) {
    EFI_IMAGE_SECTION_HEADER section;
    if (!in.Read(sizeof(EFI_TE_IMAGE_HEADER) + UINT64(i) * sizeof(section), section)) return EFI_LOAD_ERROR;
    // This must come before the shift test, since an empty section may have a pointer of 0.
    if (section.SizeOfRawData == 0) continue;
    if (section.PointerToRawData < shift) return EFI_LOAD_ERROR;
    if (!in.Covers(section.PointerToRawData - shift, section.SizeOfRawData)) return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Fills location, which may be null, only on success. A machine type outside the known set gives
// EFI_UNSUPPORTED; malformed or truncated headers give EFI_LOAD_ERROR.
EFI_STATUS ReadPeCoffHeaders(ByteReader file, PeCoffLocation* location) {
  const ImageReads in(file);
  UINT16 dosMagic = 0;
  if (!in.Read(0, dosMagic)) return EFI_LOAD_ERROR;
  UINT32 peOffset = 0;
  // Without a DOS header peOffset stays 0, so a file may also start directly with its PE or TE
  // header.
  if (dosMagic == EFI_IMAGE_DOS_SIGNATURE && !in.Read(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), peOffset))
    return EFI_LOAD_ERROR;
  UINT16 teMagic = 0;
  if (!in.Read(peOffset, teMagic)) return EFI_LOAD_ERROR;
  if (teMagic == EFI_TE_IMAGE_HEADER_SIGNATURE && peOffset == 0) {
    const EFI_STATUS status = ReadTeHeaders(in);
    if (!EFI_ERROR(status) && location != nullptr) *location = PeCoffLocation{true, 0};
    return status;
  }

  UINT32 signature = 0;
  EFI_IMAGE_FILE_HEADER header;
  UINT16 magic = 0;
  if (!in.Read(peOffset, signature) || signature != EFI_IMAGE_NT_SIGNATURE) return EFI_LOAD_ERROR;
  if (!in.Read(UINT64(peOffset) + 4, header) || !in.Read(UINT64(peOffset) + 24, magic)) return EFI_LOAD_ERROR;
  if (!KnownMachine(header.Machine)) return EFI_UNSUPPORTED;
  UINTN optionalSize = 0;
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) optionalSize = sizeof(EFI_IMAGE_OPTIONAL_HEADER32);
  else if (magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) optionalSize = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
  else return EFI_LOAD_ERROR;
  // The fixed part of the optional header (the data directories may be fewer than 16).
  const UINTN fixed = optionalSize - sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  // The fixed part is 96 bytes for PE32 and 112 for PE32+. This test also keeps the subtraction in
  // the directory count check from wrapping.
  if (header.SizeOfOptionalHeader < fixed) return EFI_LOAD_ERROR;
  if (!in.Covers(UINT64(peOffset) + 24, header.SizeOfOptionalHeader)) return EFI_LOAD_ERROR;
  UINT32 sizeOfHeaders = 0;
  UINT32 rvaCount = 0;
  if (!in.Read(UINT64(peOffset) + 24 + 60, sizeOfHeaders)) return EFI_LOAD_ERROR;
  // The directory count is the last field of the fixed part, hence the 4 bytes back from its end.
  if (!in.Read(UINT64(peOffset) + 24 + fixed - 4, rvaCount)) return EFI_LOAD_ERROR;
  // Directories take 8 bytes each: a PE32 optional header of 224 bytes leaves 128, room for 16 of
  // them.
  if (UINT64(rvaCount) * sizeof(EFI_IMAGE_DATA_DIRECTORY) > header.SizeOfOptionalHeader - fixed) return EFI_LOAD_ERROR;
  const UINT64 sections = UINT64(peOffset) + 24 + header.SizeOfOptionalHeader;
  const UINT64 sectionBytes = UINT64(header.NumberOfSections) * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (!in.Covers(sections, sectionBytes)) return EFI_LOAD_ERROR;
  // The declared header size must reach past the section table. With peOffset 0x80, a 240-byte
  // optional header and three sections, the table runs from 0x188 to 0x200, so anything below
  // 0x200 is refused.
  if (sizeOfHeaders < sections + sectionBytes || !in.Covers(0, sizeOfHeaders)) return EFI_LOAD_ERROR;
  for (UINT32 i = 0; i < header.NumberOfSections; ++i) {
    EFI_IMAGE_SECTION_HEADER section;
    if (!in.Read(sections + UINT64(i) * sizeof(section), section)) return EFI_LOAD_ERROR;
    if (!in.Covers(section.PointerToRawData, section.SizeOfRawData)) return EFI_LOAD_ERROR;
  }
  if (location != nullptr) *location = PeCoffLocation{false, peOffset};
  return EFI_SUCCESS;
}

// The output parameters are left untouched when the algorithm is not one of the four.
bool HashAlgorithmInfo(UINT32 algorithm, UINT32& length, EFI_GUID& certType, EFI_GUID& hashGuid) {
  switch (algorithm) {
    case kHashSha1: length = 20, certType = EFI_CERT_SHA1_GUID, hashGuid = EFI_HASH_ALGORITHM_SHA1_GUID; return true;
    case kHashSha256: length = 32, certType = EFI_CERT_SHA256_GUID, hashGuid = EFI_HASH_ALGORITHM_SHA256_GUID; return true;
    case kHashSha384: length = 48, certType = EFI_CERT_SHA384_GUID, hashGuid = EFI_HASH_ALGORITHM_SHA384_GUID; return true;
    case kHashSha512: length = 64, certType = EFI_CERT_SHA512_GUID, hashGuid = EFI_HASH_ALGORITHM_SHA512_GUID; return true;
    default: return false;
  }
}

namespace {

class RegionList {
 public:
  explicit RegionList(ByteReader file) : file_(file) {}
  // Adds [start, end) of the file: false when it is empty, reversed, outside the file, or one
  // too many.
  bool Add(UINT64 start, UINT64 end) {
    if (end <= start || end > file_.Size() || count_ == kMaxHashRegions) return false;
    // Regions point into the caller's buffer and are not copied, so it must stay in place until
    // the hash is done.
    starts_[count_] = file_.Data() + start;
    lengths_[count_] = end - start;
    ++count_;
    return true;
  }
  UINTN Count() const { return count_; }
  const UINT8* const* Starts() const { return starts_; }
  const UINTN* Lengths() const { return lengths_; }

 private:
  ByteReader file_;
  const UINT8* starts_[kMaxHashRegions] = {};
  UINTN lengths_[kMaxHashRegions] = {};
  UINTN count_ = 0;
};

}  // namespace

// Hashes the image at v.PeOffset, which must already be set, into v.Digest.
bool AuthenticodeHash(Verification& v, UINT32 algorithm) {
  ImageDigest& d = v.Digest;
  EFI_GUID hashGuid;
  // Callers skip hashing when Digest.Algorithm already matches, so it stays kHashNone until the
  // service has succeeded; a failed attempt can then never pass for a finished digest.
  d.Algorithm = kHashNone;
  if (!HashAlgorithmInfo(algorithm, d.Length, d.CertType, hashGuid)) return false;
  ZeroBytes(d.Value, sizeof(d.Value));

  const ByteReader& file = v.File;
  const UINT64 pe = v.PeOffset;
  UINT16 magic = 0;
  if (!file.Read(pe + 24, magic)) return false;
  const bool pe32 = magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  if (!pe32 && magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) return false;
  UINT32 rvaCount = 0, sizeOfHeaders = 0;
  EFI_IMAGE_DATA_DIRECTORY certDir{};
  UINT16 sectionCount = 0, optionalSize = 0;
  // The security entry is the fifth directory: 24 + 96 + 4 * 8 = 152 for PE32 and 24 + 112 + 32 =
  // 168 for PE32+.
  const UINT64 certDirOffset = pe + (pe32 ? 152 : 168);
  if (!file.Read(pe + (pe32 ? 116 : 132), rvaCount) || !file.Read(pe + 84, sizeOfHeaders) ||
      !file.Read(pe + 6, sectionCount) || !file.Read(pe + 20, optionalSize))
    return false;
  if (rvaCount > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY && !file.Read(certDirOffset, certDir)) return false;

  RegionList regions(file);
  // The hash leaves out the 4-byte CheckSum at pe + 88, because signing the file changes it.
  if (!regions.Add(0, pe + 88)) return false;
  // The 8-byte security directory entry is left out for the same reason; without one, the headers
  // after CheckSum form a single region.
  if (rvaCount <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    if (!regions.Add(pe + 92, sizeOfHeaders)) return false;
  } else if (!regions.Add(pe + 92, certDirOffset) || !regions.Add(certDirOffset + 8, sizeOfHeaders)) {
    return false;
  }

  if (UINT64(sectionCount) * sizeof(EFI_IMAGE_SECTION_HEADER) > file.Size()) return false;
  // The extra byte keeps the request above zero for an image with no sections.
  PoolPtr<EFI_IMAGE_SECTION_HEADER> sorted(AllocBootPool(sectionCount * sizeof(EFI_IMAGE_SECTION_HEADER) + 1));
  if (!sorted) return false;
  const UINT64 sectionTable = pe + 24 + optionalSize;
  for (UINT32 i = 0; i < sectionCount; ++i) {
    EFI_IMAGE_SECTION_HEADER s;
    if (!file.Read(sectionTable + UINT64(i) * sizeof(s), s)) return false;
    // Insertion sort by PointerToRawData, stable.
    UINT32 at = i;
    // Sections are hashed in file order, whatever their order in the table. With pointers 0x400,
    // 0x800 and 0x600, the third moves 0x800 up one slot and lands at index 1.
    while (at > 0 && sorted[at - 1].PointerToRawData > s.PointerToRawData) {
      sorted[at] = sorted[at - 1];
      --at;
    }
    sorted[at] = s;
  }

  // A running count of hashed bytes, not a file position; it starts with the whole header size,
  // including the two fields left out.
  UINT64 hashed = sizeOfHeaders;
  for (UINT32 i = 0; i < sectionCount; ++i) {
    const EFI_IMAGE_SECTION_HEADER& s = sorted[i];
    if (s.SizeOfRawData == 0) continue;
    const UINT64 end = UINT64(s.PointerToRawData) + s.SizeOfRawData;
    if (end > file.Size() || !regions.Add(s.PointerToRawData, end)) return false;
    hashed += s.SizeOfRawData;
    if (hashed > file.Size()) return false;
  }
  // Data after the sections is hashed up to the certificate table, counted as the last
  // certDir.Size bytes. A file of 0x1000 with 0xC00 hashed and 0x200 of certificates adds [0xC00,
  // 0xE00). An exact fit adds nothing, and a table too large for the remainder fails.
  if (file.Size() > hashed) {
    const UINT64 certSize = rvaCount <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY ? 0 : certDir.Size;
    if (hashed + certSize < file.Size()) {
      if (!regions.Add(hashed, file.Size() - certSize)) return false;
    } else if (hashed + certSize > file.Size()) {
      return false;
    }
  }
  const EFI_STATUS s =
      v.Service->HashRegions(v.Service, &hashGuid, regions.Count(), regions.Starts(), regions.Lengths(), d.Value);
  if (EFI_ERROR(s)) return false;
  d.Algorithm = algorithm;
  return true;
}

// Finds out whether the service supports an algorithm by hashing the file's first byte and
// dropping the result; v.Digest is not touched.
bool ServiceHashes(const Verification& v, UINT32 algorithm) {
  UINT32 length = 0;
  EFI_GUID certType, hashGuid;
  if (!HashAlgorithmInfo(algorithm, length, certType, hashGuid)) return false;
  const UINT8* const start = v.File.At(0, 1);
  if (start == nullptr) return false;
  const UINTN one = 1;
  UINT8 digest[kMaxDigestSize];
  return !EFI_ERROR(v.Service->HashRegions(v.Service, &hashGuid, 1, &start, &one, digest));
}
