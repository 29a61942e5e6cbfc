// The variable store behind GetVariable, SetVariable, GetNextVariableName and QueryVariableInfo.
// It applies the UEFI rules (attribute combinations, deletion, rewrites with other attributes,
// append writes, visibility after ExitBootServices, capacity) and counts writes, telling writes
// that changed bytes from identical rewrites. Authenticated writes (time-based and the older
// count-based and enhanced forms) are not implemented: SetVariable refuses them with
// EFI_UNSUPPORTED; a test that needs an authenticated variable (PK, KEK, db, dbx) puts it in
// place with Put.
//
// The Secure Boot state ("SecureBoot", "SetupMode", "AuditMode", "DeployedMode" of the global
// variable GUID) belongs to the variable service, as on real firmware: SetVariable refuses to
// create, change or delete these names (EFI_WRITE_PROTECTED), and only the platform publishes
// them, with PublishSecureBootState, when it enrols keys or changes mode.
//
// The non-volatile part outlives the Platform: TakeNvState() hands it to the next boot (or to a
// file), and volatile variables vanish with each reset.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uefi/system_table.h"

namespace sim {

inline constexpr EFI_GUID EFI_HARDWARE_ERROR_VARIABLE_GUID = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

struct Variable {
  std::u16string name;
  EFI_GUID guid{};
  UINT32 attributes = 0;
  std::vector<uint8_t> data;
  // Write counters of this variable (successful SetVariable calls on it, deletion included).
  uint64_t writes = 0;
  uint64_t changing_writes = 0;
  uint64_t identical_writes = 0;
};

// What survives a reset: the non-volatile variables and the other non-volatile platform state
// (the high half of the monotonic counter, the real-time clock's setting).
struct NvState {
  std::vector<Variable> variables;
  uint32_t high_monotonic_count = 0;
  int64_t rtc_offset_seconds = 0;  // SetTime's offset from the machine's base time
  int16_t rtc_time_zone = 0x07FF;  // as last set (EFI_UNSPECIFIED_TIMEZONE until then)
  uint8_t rtc_daylight = 0;
  uint64_t boots = 0;              // how many boots this state has seen

  bool SaveToFile(const std::string& path, std::string* error = nullptr) const;
  static std::optional<NvState> LoadFromFile(const std::string& path, std::string* error = nullptr);
  std::vector<uint8_t> Serialize() const;
  static std::optional<NvState> Deserialize(const std::vector<uint8_t>& bytes,
                                            std::string* error = nullptr);
};

// The Secure Boot state the variable service publishes, each as a 1-byte volatile variable with
// boot-service and runtime access. A variable service of a UEFI revision before audit and deployed
// modes publishes neither of the last two (nullopt).
struct SecureBootState {
  uint8_t SecureBoot = 0;
  uint8_t SetupMode = 1;
  std::optional<uint8_t> AuditMode = 0;
  std::optional<uint8_t> DeployedMode = 0;
};

struct VariableLimits {
  uint64_t nv_capacity = 128 * 1024;       // bytes of name + data + overhead
  uint64_t volatile_capacity = 64 * 1024;
  uint64_t hwerr_capacity = 32 * 1024;     // hardware error records
  uint64_t max_variable_size = 32 * 1024;  // name + data + overhead of one variable
  uint64_t per_variable_overhead = 60;     // header bytes each variable costs
};

class VariableStore {
 public:
  using Limits = VariableLimits;
  struct Counters {
    uint64_t total = 0;      // successful writes (creation, update, append, deletion, rewrite)
    uint64_t changed = 0;    // writes that changed the stored bytes or attributes
    uint64_t identical = 0;  // rewrites of exactly what was stored
    uint64_t nv_total = 0;   // of those, on non-volatile variables
    uint64_t nv_changed = 0;
    uint64_t deletes = 0;
  };

  explicit VariableStore(Limits limits = {}) : limits_(limits) {}

  // ---- Model side: no rules, no counting --------------------------------------------------
  void Put(std::u16string_view name, const EFI_GUID& guid, UINT32 attributes,
           std::vector<uint8_t> data);
  const Variable* Find(std::u16string_view name, const EFI_GUID& guid) const;
  bool Erase(std::u16string_view name, const EFI_GUID& guid);
  std::vector<const Variable*> All() const;  // in creation order
  const Counters& Writes() const { return counters_; }
  void ResetCounters();
  uint64_t UsedBytes(UINT32 attributes) const;  // of the storage these attributes select
  const Limits& GetLimits() const { return limits_; }
  void SetLimits(Limits limits) { limits_ = limits; }
  static uint64_t Cost(std::u16string_view name, size_t data_size, const Limits& limits);

  // Publishes the Secure Boot state (replacing whatever the store held under those names; a
  // name the state leaves out is left as it is).
  void PublishSecureBootState(const SecureBootState& state);
  // True for the names only the variable service itself may write.
  static bool IsServiceOwned(std::u16string_view name, const EFI_GUID& guid);

  // The non-volatile part (copy), and the store's load from it (volatile variables dropped).
  std::vector<Variable> NonVolatile() const;
  void LoadNonVolatile(std::vector<Variable> variables);

  // ---- The runtime services' rules ----------------------------------------------------------
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                         UINTN* data_size, VOID* data) const;
  EFI_STATUS GetNextVariableName(UINTN* name_size, CHAR16* name, EFI_GUID* guid) const;
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                         UINTN data_size, const VOID* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* max_storage, UINT64* remaining,
                               UINT64* max_variable) const;

  // Set by the platform: after ExitBootServices only runtime-access variables are visible and
  // only non-volatile runtime variables can be written.
  void SetAtRuntime(bool at_runtime) { at_runtime_ = at_runtime; }
  // Called for every validated write of a non-volatile variable, before and after it is applied
  // (the fault injector's reset point).
  std::function<void(bool after)> on_nv_write;

 private:
  Variable* FindMutable(std::u16string_view name, const EFI_GUID& guid);
  bool Visible(const Variable& v) const;
  uint64_t Capacity(UINT32 attributes) const;
  void Count(Variable* v, bool nv, bool changed, bool deleted);

  Limits limits_;
  std::vector<Variable> vars_;  // creation order
  Counters counters_;
  bool at_runtime_ = false;
};

}  // namespace sim
