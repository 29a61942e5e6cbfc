// libFuzzer target for Boot#### variables: the input is a variable's contents, copied into a
// block of exactly its size so that ASan reports any read past it. The well-formedness check
// and the decoder run on every input (the decoder must stay inside the bytes whatever they
// hold, group members included); a well-formed variable must decode, and what the decoder
// keeps must encode to bytes that decode and encode to themselves again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bootmgr/bootoptions/load_option.h"
#include "common/image_context.h"
#include "fuzz/fuzz_pool.h"
#include "common/pool.h"

namespace {

void Init() { fuzz::InitFuzzPool(); }

// Decodes `bytes` into an empty list and encodes its first record; the encoding is returned
// (NULL when nothing was decoded) with the number of records decoded.
uint8_t* DecodeAndEncode(const uint8_t* bytes, size_t size, UINTN* encodedSize, UINT64* records) {
  DropAllBootOptions();
  UINT32 priority = 0x100;
  DecodeLoadOption(1, bytes, size, &priority);
  *records = BootOptionList.Count;
  *encodedSize = 0;
  if (BootOptionList.First == nullptr) return nullptr;
  void* encoded = nullptr;
  UINTN members = 0;
  if (EFI_ERROR(EncodeLoadOption(BootOptionList.First, &encoded, encodedSize, &members))) std::abort();
  if (members + 1 != BootOptionList.Count) std::abort();
  return static_cast<uint8_t*>(encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (Init(), true);
  (void)initialised;
  auto* bytes = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(bytes, data, size);

  const bool wellFormed = IsLoadOptionWellFormed(bytes, size);
  UINTN firstSize = 0;
  UINT64 firstRecords = 0;
  uint8_t* first = DecodeAndEncode(bytes, size, &firstSize, &firstRecords);
  if (wellFormed && first == nullptr) std::abort();
  if (first != nullptr) {
    UINTN secondSize = 0;
    UINT64 secondRecords = 0;
    uint8_t* second = DecodeAndEncode(first, firstSize, &secondSize, &secondRecords);
    if (second == nullptr || secondRecords != firstRecords || secondSize != firstSize ||
        std::memcmp(first, second, firstSize) != 0)
      std::abort();
    FreePool(second);
  }
  FreePool(first);
  DropAllBootOptions();
  std::free(bytes);
  return 0;
}
