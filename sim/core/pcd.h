// The PCD database behind both PCD protocols: EFI_PCD_PROTOCOL (every token named by its token
// space GUID and number) and PCD_PROTOCOL (local tokens by number, others by GUID and number).
// The test sets the values, of any size. Reading an unknown token returns 0 (or NULL), as PCD
// drivers do, and leaves an entry in the call trace; setting one fails with EFI_NOT_FOUND.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "uefi/pi_protocols.h"

namespace sim {

enum class PcdType { Uint8, Uint16, Uint32, Uint64, Boolean, Pointer };

struct PcdKey {
  std::optional<EFI_GUID> space;  // empty: a local token (PCD_PROTOCOL by number)
  UINTN token = 0;
  friend bool operator<(const PcdKey& a, const PcdKey& b);
};

struct PcdEntry {
  PcdType type = PcdType::Uint32;
  std::vector<uint8_t> value;  // max_size bytes of storage (GetPtr points here, never moves)
  size_t size = 0;             // current size of the value
  size_t max_size = 0;         // the largest value a set may store
  std::vector<void*> callbacks;  // registered CallbackOnSet functions
  uint64_t sets = 0;
};

class PcdDatabase {
 public:
  // Defines (or redefines) a token. Scalars take their type's size; a pointer token takes its
  // bytes and the largest size later sets may store (at least the initial size).
  void Set8(const PcdKey& key, uint8_t v);
  void Set16(const PcdKey& key, uint16_t v);
  void Set32(const PcdKey& key, uint32_t v);
  void Set64(const PcdKey& key, uint64_t v);
  void SetBool(const PcdKey& key, bool v);
  void SetPtr(const PcdKey& key, std::vector<uint8_t> bytes, size_t max_size = 0);
  void Remove(const PcdKey& key);

  const PcdEntry* Find(const PcdKey& key) const;
  PcdEntry* FindMutable(const PcdKey& key);
  const std::map<PcdKey, PcdEntry>& All() const { return entries_; }
  UINTN Sku() const { return sku_; }
  void SetSku(UINTN sku) { sku_ = sku; }

 private:
  void Define(const PcdKey& key, PcdType type, std::vector<uint8_t> bytes, size_t max_size);
  std::map<PcdKey, PcdEntry> entries_;
  UINTN sku_ = 0;
};

}  // namespace sim
