// libFuzzer target for the outside bytes of image verification: the input is taken both as a
// signature database variable and as a PE image, copied into a block of exactly its size so
// that ASan reports any read past it. Every list the walk hands out must lie inside the bytes
// with its signatures; the PE header reader must stay inside the image, and every region the
// Authenticode hash hands to the signature service must too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/image_context.h"
#include "fuzz/fuzz_pool.h"
#include "imgsec/verify/verify_internal.h"

namespace {

void Init() { fuzz::InitFuzzPool(); }

const uint8_t* gFuzzImage = nullptr;
size_t gImageSize = 0;

// Touches every byte of every region, so that ASan sees a region past the image.
EFI_STATUS EFIAPI HashRegions(SIGNATURE_SERVICE_PROTOCOL*, const EFI_GUID*, UINTN count, const UINT8* const* starts,
                              const UINTN* lengths, UINT8* digest) {
  if (count == 0 || count > kMaxHashRegions) std::abort();
  UINT8 sum = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (starts[i] < gFuzzImage || lengths[i] > gImageSize || starts[i] + lengths[i] > gFuzzImage + gImageSize) std::abort();
    for (UINTN j = 0; j < lengths[i]; ++j) sum = static_cast<UINT8>(sum + starts[i][j]);
  }
  std::memset(digest, sum, 64);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = false;
  if (!initialised) {
    Init();
    initialised = true;
  }
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(bytes, data, size);

  const ByteReader db(bytes, size);
  UINTN lists = 0;
  ForEachSignatureList(db, [&](const SignatureListView& list) {
    if (list.SignatureSize < EFI_SIGNATURE_DATA_HEADER_SIZE) std::abort();
    for (UINTN i = 0; i < list.Count; ++i)
      if (db.At(list.FirstSignature + i * list.SignatureSize, list.SignatureSize) == nullptr) std::abort();
    return ++lists > 100000;
  });

  gFuzzImage = bytes;
  gImageSize = size;
  if (ReadPeCoffHeaders(db) == EFI_SUCCESS && size >= 64) {
    SIGNATURE_SERVICE_PROTOCOL service{nullptr, nullptr, HashRegions};
    Verification v{};
    v.File = db;
    v.Service = &service;
    UINT32 pe = 0;
    if (bytes[0] == 'M' && bytes[1] == 'Z') std::memcpy(&pe, bytes + 60, 4);
    v.PeOffset = pe;
    if (UINT64(pe) + 248 <= size)
      for (UINT32 algorithm = kHashSha256; algorithm <= kHashSha512; ++algorithm) AuthenticodeHash(v, algorithm);
  }
  std::free(bytes);
  return 0;
}
