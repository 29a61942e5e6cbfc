// The call trace: one entry for every service call that reaches the platform model (boot,
// runtime and DXE services, and the protocols the model itself produces), with the arguments
// that matter as short text, the returned status, who made the call (a driver or the model
// itself) and the virtual time. Entries flagged as errors record misuse the model caught (a
// FreePool of something that is not a pool allocation, a boot service after ExitBootServices,
// a TPL raised downwards, ...); a test can assert that there are none.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/base.h"

namespace sim {

enum class Caller { Driver, Model };

struct TraceEntry {
  uint64_t seq = 0;
  uint64_t time_ns = 0;
  std::string service;  // "AllocatePool", "GetVariable", "PCD.Get32", ...
  std::string args;     // short text: "BootServicesData, 64"
  std::optional<EFI_STATUS> status;  // empty for services that return no status
  Caller caller = Caller::Driver;
  unsigned depth = 0;  // nesting: calls made by a driver while the model runs its callback
  bool error = false;  // misuse caught by the model
  std::string note;    // what the model saw wrong, or extra detail

  std::string ToString() const;
};

class CallTrace {
 public:
  const std::vector<TraceEntry>& Entries() const { return entries_; }
  void Clear() { entries_.clear(); }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool Enabled() const { return enabled_; }

  // Calls of one service (all callers, or only one kind).
  size_t Count(std::string_view service, std::optional<Caller> caller = std::nullopt) const;
  std::vector<const TraceEntry*> Calls(std::string_view service,
                                       std::optional<Caller> caller = std::nullopt) const;
  // Entries flagged as misuse.
  std::vector<const TraceEntry*> Errors() const;

  std::string ToString() const;
  void Print(std::ostream& out) const;

  // Used by the platform.
  size_t Begin(std::string_view service, std::string args, Caller caller, unsigned depth,
               uint64_t time_ns);
  void End(size_t index, std::optional<EFI_STATUS> status);
  void Flag(size_t index, std::string note);  // marks an entry as misuse
  void Note(size_t index, std::string note);  // adds detail to an entry
  void Error(std::string_view service, std::string args, std::string note, Caller caller,
             unsigned depth, uint64_t time_ns);  // records a misuse entry on its own
  static constexpr size_t kNone = static_cast<size_t>(-1);

 private:
  std::vector<TraceEntry> entries_;
  uint64_t next_seq_ = 1;
  bool enabled_ = true;
};

// Text of a status ("EFI_NOT_FOUND"), of a GUID (its registered name or the canonical text),
// and of a UCS-2 string (as UTF-8, for messages).
std::string StatusName(EFI_STATUS status);
std::string GuidText(const EFI_GUID& guid);
std::string GuidName(const EFI_GUID& guid);
void RegisterGuidName(const EFI_GUID& guid, std::string name);
std::string Utf8(const CHAR16* text, size_t max_chars = 256);
std::string Utf8(std::u16string_view text);

}  // namespace sim
