// libFuzzer target for the whole image verification: the image's certificate table walk and
// Authenticode hash, the walks of "db", "dbx" and "dbt" for each signature, the image-hash
// lookups, and the execution-information records (audit mode included). The input is four
// blocks (the signature service's answers, "db", "dbx", "dbt"), then the image. The service touches
// every byte of every signature, database entry and hash region it is given, so that ASan
// reports any of them that runs past its buffer, and its certificate lists (for the audit
// records) point into a pool buffer of exactly their size.
#include <cstring>
#include <vector>

#include "common/pool.h"
#include "fuzz/fuzz_firmware.h"
#include "imgsec/verify/image_verify.h"
#include "uefi/protocols/security_db.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

namespace {

// The answers: a bit per request kind that succeeds, the digest algorithm the signature
// claims, the signing time, and the certificate list bytes.
struct Answers {
  UINT8 Succeed = 0;
  UINT8 Algorithm = 1;
  UINT32 Time = 0;
  std::vector<uint8_t> Certificates;
};
Answers gAnswers;
volatile UINT8 gSink;

void Touch(const UINT8* p, UINTN n) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < n; ++i) sum = static_cast<UINT8>(sum + p[i]);
  gSink = sum;
}

bool Succeeds(UINT8 request) {
  switch (request) {
    case SIGNATURE_REQUEST_VERIFY_DB: return gAnswers.Succeed & 1;
    case SIGNATURE_REQUEST_DIGEST_ALGORITHM: return gAnswers.Succeed & 2;
    case SIGNATURE_REQUEST_REVOKED_SIGNER: return gAnswers.Succeed & 4;
    case SIGNATURE_REQUEST_TIME_STAMP: return gAnswers.Succeed & 8;
    case SIGNATURE_REQUEST_SIGNER_CERTS:
    case SIGNATURE_REQUEST_CHAIN_CERTS: return gAnswers.Succeed & 16;
    default: return true;
  }
}

EFI_STATUS EFIAPI Pkcs7Request(SIGNATURE_SERVICE_PROTOCOL*, const UINT8* p7, UINTN p7Size, const UINT8* trusted,
                               UINTN trustedSize, UINT8** data, UINT64* dataSize, UINT8 request, UINT8) {
  if (request == SIGNATURE_REQUEST_RELEASE) return EFI_SUCCESS;
  if (p7 == nullptr || data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  Touch(p7, p7Size);
  if (trusted != nullptr) Touch(trusted, trustedSize);
  if (request != SIGNATURE_REQUEST_SIGNER_CERTS && request != SIGNATURE_REQUEST_CHAIN_CERTS && *data != nullptr)
    Touch(*data, *dataSize > 64 ? 64 : *dataSize);
  if (!Succeeds(request)) return EFI_SECURITY_VIOLATION;
  switch (request) {
    case SIGNATURE_REQUEST_DIGEST_ALGORITHM: **data = gAnswers.Algorithm; break;
    case SIGNATURE_REQUEST_TIME_STAMP: *dataSize = gAnswers.Time; break;
    case SIGNATURE_REQUEST_SIGNER_CERTS:
    case SIGNATURE_REQUEST_CHAIN_CERTS: {
      // A count byte, then items whose certificates are slices of the rest of the buffer.
      const std::vector<uint8_t>& c = gAnswers.Certificates;
      const UINT8 count = c.empty() ? 0 : c[0] % 4;
      const UINTN header = 1 + count * sizeof(SIGNATURE_CERT_ITEM);
      const UINTN size = header + c.size();
      auto* list = static_cast<UINT8*>(fuzz::Firmware::Get().Allocate(size));
      list[0] = count;
      if (!c.empty()) std::memcpy(list + header, c.data(), c.size());
      for (UINT8 i = 0; i < count; ++i) {
        const UINTN at = c.size() * i / count, end = c.size() * (i + 1) / count;
        const SIGNATURE_CERT_ITEM item{UINT32(end - at), reinterpret_cast<uintptr_t>(list + header + at)};
        std::memcpy(list + 1 + i * sizeof(item), &item, sizeof(item));
      }
      *data = list;
      *dataSize = size;
      break;
    }
    default: break;
  }
  return EFI_SUCCESS;
}

const UINT8* gImage_ = nullptr;
UINTN gImageSize = 0;

EFI_STATUS EFIAPI HashRegions(SIGNATURE_SERVICE_PROTOCOL*, const EFI_GUID*, UINTN count, const UINT8* const* starts,
                              const UINTN* lengths, UINT8* digest) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (starts[i] < gImage_ || lengths[i] > gImageSize || starts[i] + lengths[i] > gImage_ + gImageSize) std::abort();
    for (UINTN j = 0; j < lengths[i]; ++j) sum = static_cast<UINT8>(sum + starts[i][j]);
  }
  std::memset(digest, sum, 64);
  return EFI_SUCCESS;
}

SIGNATURE_SERVICE_PROTOCOL gService{nullptr, Pkcs7Request, HashRegions};

// The image's path: a file on a USB stick, as the DXE core hands it over.
const UINT8 kStickFile[] = {
    0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0)
    0x01, 0x01, 0x06, 0x00, 0x00, 0x14,                                      // Pci(0x14,0x0)
    0x03, 0x05, 0x06, 0x00, 0x02, 0x00,                                      // USB(2,0)
    0x04, 0x04, 0x10, 0x00, 'a', 0, '.', 0, 'e', 0, 'f', 0, 'i', 0, 0, 0,      // \a.efi
    0x7F, 0xFF, 0x04, 0x00};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t rest = 0;
  std::vector<std::vector<uint8_t>> blocks = fuzz::Blocks(data, size, 4, &rest);
  blocks.emplace_back(data + rest, data + size);
  const std::vector<uint8_t>& control = blocks[0];
  gAnswers = {};
  if (control.size() > 0) gAnswers.Succeed = control[0];
  if (control.size() > 1) gAnswers.Algorithm = control[1];
  if (control.size() > 6) std::memcpy(&gAnswers.Time, control.data() + 3, 4);
  if (control.size() > 7) gAnswers.Certificates.assign(control.begin() + 7, control.end());

  fuzz::Firmware& fw = fuzz::Firmware::Get();
  fw.Begin();
  fw.Put(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, blocks[1]);
  fw.Put(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, blocks[2]);
  fw.Put(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, blocks[3]);
  fw.Put(u"SecureBoot", EFI_GLOBAL_VARIABLE, {1}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  if (control.size() > 2)
    fw.Put(u"AuditMode", EFI_GLOBAL_VARIABLE, {UINT8(control[2] & 1)},
           EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  fw.Install(reinterpret_cast<EFI_HANDLE>(uintptr_t(0x5E)), &SIGNATURE_SERVICE_PROTOCOL_GUID, &gService);
  fw.Start();
  EfiMain(fuzz::Firmware::kImageHandle, fw.System());
  ArmImageVerification(nullptr, nullptr);

  // The image in a buffer of exactly its size.
  auto* image = static_cast<UINT8*>(fw.Copy(blocks[4]));
  gImage_ = image;
  gImageSize = blocks[4].size();
  ImageVerification(0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kStickFile), image, blocks[4].size(), FALSE);
  fw.End();
  return 0;
}
