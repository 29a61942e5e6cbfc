// A minimal boot services table for the pure helpers (pool and device paths): pool from the C
// heap with a count of live buffers, HandleProtocol over a small map. Every other slot is left
// NULL on purpose: the helpers under test must not reach them.
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "common/image_context.h"
#include "uefi/system_table.h"

namespace testing_support {

struct FakeBootServices {
  EFI_BOOT_SERVICES Bs{};
  EFI_SYSTEM_TABLE St{};
  static inline int Live = 0;
  static inline std::set<void*>* Blocks = nullptr;
  std::set<void*> BlockSet;
  static inline int FailAfter = -1;  // allocations left before AllocatePool fails; -1 never
  static inline std::map<std::pair<EFI_HANDLE, const void*>, void*>* Protocols = nullptr;
  std::map<std::pair<EFI_HANDLE, const void*>, void*> ProtocolMap;

  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN size, VOID** out) {
    if (FailAfter == 0) return EFI_OUT_OF_RESOURCES;
    if (FailAfter > 0) --FailAfter;
    *out = std::malloc(size == 0 ? 1 : size);
    Blocks->insert(*out);
    ++Live;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(VOID* p) {
    if (Blocks->erase(p) == 0) std::abort();  // not from this pool
    std::free(p);
    --Live;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Handle(EFI_HANDLE h, const EFI_GUID* g, VOID** out) {
    for (auto& [key, value] : *Protocols) {
      if (key.first == h && *static_cast<const EFI_GUID*>(key.second) == *g) {
        *out = value;
        return EFI_SUCCESS;
      }
    }
    return EFI_UNSUPPORTED;
  }

  FakeBootServices() {
    Bs.AllocatePool = Allocate;
    Bs.FreePool = Free;
    Bs.HandleProtocol = Handle;
    St.BootServices = &Bs;
    St.Hdr.Revision = (2u << 16) | 70u;
    Live = 0;
    FailAfter = -1;
    Protocols = &ProtocolMap;
    Blocks = &BlockSet;
    UtilityLayerInit(reinterpret_cast<EFI_HANDLE>(0x1000), &St);
  }
  // What the utility layer keeps for the rest of the boot (the trace writer) is returned here.
  ~FakeBootServices() {
    UtilityLayerInit(nullptr, nullptr);
    for (void* p : BlockSet) std::free(p);
  }
  void Install(EFI_HANDLE h, const EFI_GUID& g, void* iface) { ProtocolMap[{h, &g}] = iface; }
};

}  // namespace testing_support
