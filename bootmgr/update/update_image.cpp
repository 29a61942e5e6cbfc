#include "bootmgr/update/update_image.h"

#include "common/bytes.h"
#include "common/pool.h"
#include "common/strings.h"

namespace {

constexpr CHAR8 kCr = 0x0D;
constexpr CHAR8 kLf = 0x0A;

// The text header seen as characters up to its limit; every scan stops there.
class TextHeader {
 public:
  TextHeader(const ByteReader& image, UINTN limit) : image_(image), limit_(limit) {}

  UINTN Limit() const { return limit_; }
  bool Has(UINTN at) const { return at < limit_; }
  CHAR8 At(UINTN at) const { return static_cast<CHAR8>(image_.Data()[at]); }

  // Offset of the first CR LF pair starting at or after `from`; false when none lies wholly
  // inside the text.
  bool FindLineEnd(UINTN from, UINTN* at) const {
    for (UINTN i = from; i < limit_ && limit_ - i >= 2; ++i) {
      if (At(i) == kCr && At(i + 1) == kLf) {
        *at = i;
        return true;
      }
    }
    return false;
  }

  // A decimal number as the utility layer reads one (blanks and tabs, then zeros, skipped;
  // digits up to the first non-digit), stopping at the limit. *at moves past what was read.
  // A value that does not fit eight bits does not parse.
  UINT8 ReadNumber(UINTN* at) const {
    UINTN i = *at;
    while (Has(i) && (At(i) == ' ' || At(i) == '\t')) ++i;
    while (Has(i) && At(i) == '0') ++i;
    UINT64 value = 0;
    bool fits = true;
    for (; Has(i) && At(i) >= '0' && At(i) <= '9'; ++i) {
      if (fits && !__builtin_mul_overflow(value, 10u, &value) &&
          !__builtin_add_overflow(value, static_cast<UINT64>(At(i) - '0'), &value))
        continue;
      fits = false;
    }
    *at = i;
    return (!fits || value > 0xFF) ? kUnparsedRegionNumber : static_cast<UINT8>(value);
  }

 private:
  const ByteReader& image_;
  UINTN limit_;
};

bool HasBytesAt(const ByteReader& image, UINTN offset, const char* text, UINTN length) {
  const UINT8* at = image.At(offset, length);
  return at != nullptr && CompareBytes(at, text, length) == 0;
}

bool HasSignature(const ByteReader& image) {
  return HasBytesAt(image, BIOS_GUARD_IMAGE_SIGNATURE_OFFSET, BIOS_GUARD_IMAGE_SIGNATURE,
                    BIOS_GUARD_IMAGE_SIGNATURE_SIZE);
}

}  // namespace

FlashRegionTable::~FlashRegionTable() {
  for (UINTN i = 0; i < Count; ++i) FreePool(Regions[i].Name);
}

// The header size H at offset 0 (where the packages start); 0 when the image is shorter.
static UINT32 UpdateHeaderSize(const ByteReader& image) {
  UINT32 size = 0;
  image.Read(0, size);
  return size;
}

// How far the text header is read: the smallest of H, the scan limit and the image's size.
static UINTN UpdateTextLimit(const ByteReader& image) {
  UINTN limit = UpdateHeaderSize(image);
  if (limit > BIOS_GUARD_IMAGE_SCAN_LIMIT) limit = BIOS_GUARD_IMAGE_SCAN_LIMIT;
  if (limit > image.Size()) limit = image.Size();
  return limit;
}

EFI_STATUS ParseFlashRegions(const ByteReader& image, FlashRegionTable* table) {
  if (!HasSignature(image)) return EFI_INVALID_PARAMETER;
  const TextHeader text(image, UpdateTextLimit(image));

  // The region lines follow the first line, which holds the signature and the order.
  UINTN lineEnd;
  if (!text.FindLineEnd(4, &lineEnd)) return EFI_INVALID_PARAMETER;
  UINTN line = lineEnd + 2;
  UINTN firstPackage = 0;

  while (text.Has(line)) {
    if (table->Count == kMaxFlashRegions) return EFI_INVALID_PARAMETER;
    UINTN at = line;
    const UINT8 type = text.ReadNumber(&at);

    // The name starts two characters into the line and runs to the next blank.
    const UINTN nameStart = line + 2;
    UINTN nameEnd = nameStart;
    while (text.Has(nameEnd) && text.At(nameEnd) != ' ') ++nameEnd;
    if (!text.Has(nameEnd)) return EFI_INVALID_PARAMETER;
    const UINTN nameLength = nameEnd - nameStart;
    auto* name = static_cast<CHAR8*>(AllocZeroedBootPool(nameLength + 1));
    if (name == nullptr) return EFI_OUT_OF_RESOURCES;
    CopyBytes(name, image.Data() + nameStart, nameLength);

    FlashRegion& region = table->Regions[table->Count++];
    region.Name = name;
    region.NameLength = nameLength;
    region.Type = type;

    at = nameEnd;
    while (text.Has(at) && text.At(at) == ' ') ++at;
    region.PackageCount = text.ReadNumber(&at);
    region.FirstPackage = static_cast<UINT8>(firstPackage);
    table->TotalPackages += region.PackageCount;
    if (table->TotalPackages > kMaxUpdatePackages) return EFI_INVALID_PARAMETER;
    firstPackage += region.PackageCount == 0 ? 1 : region.PackageCount;

    if (!text.FindLineEnd(at, &lineEnd)) return EFI_INVALID_PARAMETER;
    line = lineEnd + 2;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DecodeUpdateOrder(const ByteReader& image, UINT8* order, UINTN* pairs) {
  *pairs = 0;
  if (!HasSignature(image) ||
      !HasBytesAt(image, BIOS_GUARD_IMAGE_MARKER_OFFSET, BIOS_GUARD_IMAGE_MARKER, BIOS_GUARD_IMAGE_MARKER_SIZE))
    return EFI_INVALID_PARAMETER;

  // The line must end inside the image; a line end further out than the longest line accepted
  // need not be looked for. A line of more characters than the header holds is refused.
  UINTN limit = image.Size();
  constexpr UINTN kLongestLineEnd = BIOS_GUARD_IMAGE_ORDER_OFFSET + 2 * kMaxOrderBytes + 1 + 2;
  if (limit > kLongestLineEnd) limit = kLongestLineEnd;
  const TextHeader text(image, limit);
  UINTN lineEnd;
  if (!text.FindLineEnd(BIOS_GUARD_IMAGE_ORDER_OFFSET, &lineEnd)) return EFI_ABORTED;
  const UINTN digits = lineEnd - BIOS_GUARD_IMAGE_ORDER_OFFSET;
  const UINTN bytes = digits / 2;
  if (digits > UpdateHeaderSize(image) || bytes > kMaxOrderBytes) return EFI_ABORTED;

  const EFI_STATUS status =
      AsciiHexToBytes(reinterpret_cast<const CHAR8*>(image.Data() + BIOS_GUARD_IMAGE_ORDER_OFFSET), bytes * 2, order,
                      kMaxOrderBytes);
  if (EFI_ERROR(status)) return status;
  *pairs = bytes / 2;
  return EFI_SUCCESS;
}

EFI_STATUS LocateUpdatePackage(const ByteReader& image, UINTN index, ByteReader* package) {
  *package = ByteReader();
  const UINTN start = UpdateHeaderSize(image);
  UINTN offset = start;
  for (UINTN n = 0;; ++n) {
    if (offset - start >= BIOS_GUARD_IMAGE_SCAN_LIMIT) return EFI_NOT_FOUND;
    UINT32 scriptSize, dataSize;
    if (!image.Fits(offset, BIOS_GUARD_PACKAGE_HEADER_SIZE) ||
        !image.Read(offset + BIOS_GUARD_PACKAGE_SCRIPT_SIZE_OFFSET, scriptSize) ||
        !image.Read(offset + BIOS_GUARD_PACKAGE_DATA_SIZE_OFFSET, dataSize))
      return EFI_NOT_FOUND;
    UINTN length;
    if (!CheckedAdd(BIOS_GUARD_PACKAGE_FIXED_SIZE, static_cast<UINTN>(scriptSize), length) ||
        !CheckedAdd(length, static_cast<UINTN>(dataSize), length) || !image.Fits(offset, length))
      return EFI_NOT_FOUND;
    if (n == index) {
      *package = image.Sub(offset, length);
      return EFI_SUCCESS;
    }
    offset += length;
  }
}

UINTN UpdatePackageBodySize(const ByteReader& package) {
  return package.Size() < BIOS_GUARD_CERTIFICATE_SIZE ? 0 : package.Size() - BIOS_GUARD_CERTIFICATE_SIZE;
}
