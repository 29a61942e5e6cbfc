// libFuzzer target for the vendor certificate check over a "db" variable from outside: the input
// is copied into a block of exactly its size, so that ASan reports any read past the variable's
// end, whatever the list, header and signature sizes say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bootmgr/securesetup/secure_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* copy = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (copy == nullptr) return 0;
  if (size != 0) std::memcpy(copy, data, size);
  const bool found = SignatureDatabaseHasVendorCertificate(copy, size);
  // The vendor's entry needs a list header and a whole first signature with its owner.
  if (found && size < 28 + sizeof(EFI_GUID)) std::abort();
  std::free(copy);
  return 0;
}
