// HasVendorCertificate: is the platform vendor's own X.509 certificate enrolled in "db"?
#include "bootmgr/securesetup/secure_setup.h"
#include "common/byte_reader.h"
#include "common/pool.h"
#include "common/variables.h"
#include "uefi/protocols/security_db.h"
#include "uefi/system_table.h"

namespace {

// EFI_SIGNATURE_LIST header: SignatureType, SignatureListSize, SignatureHeaderSize, SignatureSize.
inline constexpr UINTN kListTypeOffset = 0;
inline constexpr UINTN kListSizeOffset = 16;
inline constexpr UINTN kListHeaderSizeOffset = 20;
inline constexpr UINTN kListSignatureSizeOffset = 24;
inline constexpr UINTN kListHeaderBytes = 28;
inline constexpr UINTN kSignatureOwnerBytes = sizeof(EFI_GUID);

// Whether the first signature of one list (the whole list in `list`) is the vendor's.
bool FirstSignatureIsVendors(const ByteReader& list) {
  EFI_GUID type;
  UINT32 headerSize = 0, signatureSize = 0;
  if (!list.Read(kListTypeOffset, type) || !list.Read(kListHeaderSizeOffset, headerSize) ||
      !list.Read(kListSignatureSizeOffset, signatureSize))
    return false;
  if (!(type == EFI_CERT_X509_GUID) || signatureSize < kSignatureOwnerBytes) return false;
  UINTN first = 0;
  if (!CheckedAdd(kListHeaderBytes, headerSize, first)) return false;
  // A list without a whole first signature has no owner to look at.
  if (!list.Fits(first, signatureSize)) return false;
  EFI_GUID owner;
  return list.Read(first, owner) && owner == kVendorCertificateOwner;
}

}  // namespace

bool SignatureDatabaseHasVendorCertificate(const void* database, UINTN size) {
  ByteReader rest(database, size);
  while (!rest.Empty()) {
    UINT32 listSize = 0;
    if (!rest.Read(kListSizeOffset, listSize)) return false;
    // A list shorter than its own header would never move the walk on; one longer than what
    // remains of the variable is not read at all.
    if (listSize < kListHeaderBytes || listSize > rest.Size()) return false;
    if (FirstSignatureIsVendors(rest.Sub(0, listSize))) return true;
    rest = rest.From(listSize);
  }
  return false;
}

bool HasVendorCertificate() {
  void* raw = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadVariableInto(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr, &size, &raw);
  PoolPtr<UINT8> database(static_cast<UINT8*>(raw));
  if (EFI_ERROR(status)) return false;
  return SignatureDatabaseHasVendorCertificate(database.Get(), size);
}
