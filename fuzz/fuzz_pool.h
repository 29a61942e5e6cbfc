// The boot services a fuzz target's driver code needs: AllocatePool and FreePool on malloc, so
// that ASan sees every pool buffer with its exact size. FuzzBootServices() holds the table for
// a target that adds more services; InitFuzzPool() hands the utility layer a system table with
// just these two.
#pragma once

#include <cstdlib>

#include "common/image_context.h"

namespace fuzz {

inline EFI_STATUS EFIAPI FuzzAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** out) {
  *out = std::malloc(size == 0 ? 1 : size);
  return *out != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
inline EFI_STATUS EFIAPI FuzzFreePool(VOID* p) {
  std::free(p);
  return EFI_SUCCESS;
}

inline EFI_BOOT_SERVICES& FuzzBootServices() {
  static EFI_BOOT_SERVICES bs = [] {
    EFI_BOOT_SERVICES b{};
    b.AllocatePool = FuzzAllocatePool;
    b.FreePool = FuzzFreePool;
    return b;
  }();
  return bs;
}

inline void InitFuzzPool() {
  static EFI_SYSTEM_TABLE st;
  st.BootServices = &FuzzBootServices();
  UtilityLayerInit(nullptr, &st);
}

}  // namespace fuzz
