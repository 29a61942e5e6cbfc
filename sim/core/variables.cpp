// The variable store's rules.
#include "sim/core/variables.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Holds UEFI variables in a vector and applies the rules of the variable services to them.
// SetVariable filters a request in stages (arguments, attributes, ownership, runtime visibility,
// quota), then deletes or stores, calling on_nv_write before and after a change to non-volatile
// data and updating the counters. Reads and enumeration share its visibility test, size queries
// its cost and capacity rules. Put, Erase and LoadNonVolatile change the vector directly, without
// those checks, hooks or counters. The vector's order is the enumeration order.
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kRt = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kHr = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT32 kAuth = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                         EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
constexpr UINT32 kKnown = kNv | kBs | kRt | kHr | kAuth | kAppend;

// Length of a name in characters, or npos when it is not terminated within `max` characters.
size_t NameLength(const CHAR16* name, size_t max) {
  for (size_t i = 0; i < max; ++i)
    if (!name[i]) return i;
  return std::u16string::npos;
}

constexpr std::u16string_view kServiceOwned[] = {u"SecureBoot", u"SetupMode", u"AuditMode", u"DeployedMode"};

}  // namespace

bool VariableStore::IsServiceOwned(std::u16string_view name, const EFI_GUID& guid) {
  if (guid != EFI_GLOBAL_VARIABLE) return false;
  for (std::u16string_view owned : kServiceOwned)
    if (name == owned) return true;
  return false;
}

// Goes through Put because SetVariable refuses these names. The variables are volatile, so
// LoadNonVolatile drops them and they have to be published again after it.
void VariableStore::PublishSecureBootState(const SecureBootState& state) {
  constexpr UINT32 kPublished = kBs | kRt;
  Put(u"SecureBoot", EFI_GLOBAL_VARIABLE, kPublished, {state.SecureBoot});
  Put(u"SetupMode", EFI_GLOBAL_VARIABLE, kPublished, {state.SetupMode});
  if (state.AuditMode) Put(u"AuditMode", EFI_GLOBAL_VARIABLE, kPublished, {*state.AuditMode});
  if (state.DeployedMode) Put(u"DeployedMode", EFI_GLOBAL_VARIABLE, kPublished, {*state.DeployedMode});
}

// The terminator is counted: SecureBoot with one data byte costs (10 + 1) * 2 + 1 = 23 bytes plus
// the overhead.
uint64_t VariableStore::Cost(std::u16string_view name, size_t data_size, const Limits& limits) {
  return (name.size() + 1) * sizeof(CHAR16) + data_size + limits.per_variable_overhead;
}

// The pointer holds until a variable is added or erased, as the vector may then move its elements.
Variable* VariableStore::FindMutable(std::u16string_view name, const EFI_GUID& guid) {
  for (Variable& v : vars_)
    if (v.guid == guid && v.name == name) return &v;
  return nullptr;
}

const Variable* VariableStore::Find(std::u16string_view name, const EFI_GUID& guid) const {
  return const_cast<VariableStore*>(this)->FindMutable(name, guid);
}

// An existing variable is overwritten in place, so it keeps its enumeration position and write
// counters; a new one goes to the end.
void VariableStore::Put(std::u16string_view name, const EFI_GUID& guid, UINT32 attributes,
                        std::vector<uint8_t> data) {
  if (Variable* v = FindMutable(name, guid)) {
    v->attributes = attributes;
    v->data = std::move(data);
    return;
  }
  vars_.push_back(Variable{std::u16string(name), guid, attributes, std::move(data)});
}

bool VariableStore::Erase(std::u16string_view name, const EFI_GUID& guid) {
  auto it = std::find_if(vars_.begin(), vars_.end(),
                         [&](const Variable& v) { return v.guid == guid && v.name == name; });
  if (it == vars_.end()) return false;
  vars_.erase(it);
  return true;
}

std::vector<const Variable*> VariableStore::All() const {
  std::vector<const Variable*> out;
  for (const Variable& v : vars_) out.push_back(&v);
  return out;
}

void VariableStore::ResetCounters() {
  counters_ = {};
  for (Variable& v : vars_) v.writes = v.changing_writes = v.identical_writes = 0;
}

uint64_t VariableStore::Capacity(UINT32 attributes) const {
  // Tested first, because a hardware error record is non-volatile too and would otherwise be
  // charged to the nv pool.
  if (attributes & kHr) return limits_.hwerr_capacity;
  return (attributes & kNv) ? limits_.nv_capacity : limits_.volatile_capacity;
}

uint64_t VariableStore::UsedBytes(UINT32 attributes) const {
  uint64_t used = 0;
  for (const Variable& v : vars_) {
    bool same = (attributes & kHr) ? (v.attributes & kHr) != 0
                                   : !(v.attributes & kHr) && ((v.attributes & kNv) == (attributes & kNv));
    if (same) used += Cost(v.name, v.data.size(), limits_);
  }
  return used;
}

std::vector<Variable> VariableStore::NonVolatile() const {
  std::vector<Variable> out;
  for (const Variable& v : vars_)
    if (v.attributes & kNv) out.push_back(v);
  return out;
}

void VariableStore::LoadNonVolatile(std::vector<Variable> variables) {
  vars_.clear();
  for (Variable& v : variables)
    if (v.attributes & kNv) vars_.push_back(std::move(v));
}

bool VariableStore::Visible(const Variable& v) const { return !at_runtime_ || (v.attributes & kRt); }

// A deletion passes null, since the record is already gone, and counts as a change; total
// therefore equals changed plus identical.
void VariableStore::Count(Variable* v, bool nv, bool changed, bool deleted) {
  ++counters_.total;
  if (nv) ++counters_.nv_total;
  if (changed) {
    ++counters_.changed;
    if (nv) ++counters_.nv_changed;
  } else {
    ++counters_.identical;
  }
  if (deleted) ++counters_.deletes;
  if (v) {
    ++v->writes;
    if (changed)
      ++v->changing_writes;
    else
      ++v->identical_writes;
  }
}

EFI_STATUS VariableStore::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                      UINTN* data_size, VOID* data) const {
  if (!name || !guid || !data_size) return EFI_INVALID_PARAMETER;
  size_t len = NameLength(name, limits_.max_variable_size);
  if (len == std::u16string::npos) return EFI_NOT_FOUND;
  const Variable* v = Find(std::u16string_view(name, len), *guid);
  if (!v || !Visible(*v)) return EFI_NOT_FOUND;
  // The size test precedes the null test on data, so a caller can ask for the size: with 4 bytes
  // stored, a size of 0 and no buffer, it gets EFI_BUFFER_TOO_SMALL, size 4 and the attributes.
  if (*data_size < v->data.size()) {
    *data_size = v->data.size();
    if (attributes) *attributes = v->attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!data) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v->data.data(), v->data.size());
  *data_size = v->data.size();
  if (attributes) *attributes = v->attributes;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextVariableName(UINTN* name_size, CHAR16* name,
                                              EFI_GUID* guid) const {
  if (!name_size || !name || !guid) return EFI_INVALID_PARAMETER;
  size_t len = NameLength(name, *name_size / sizeof(CHAR16));
  if (len == std::u16string::npos) return EFI_INVALID_PARAMETER;
  size_t start = 0;
  // An empty name starts the walk; otherwise it resumes after the named variable. If that one was
  // deleted since, the walk fails with EFI_INVALID_PARAMETER and has to start over.
  if (len) {
    std::u16string_view current(name, len);
    auto it = std::find_if(vars_.begin(), vars_.end(), [&](const Variable& v) {
      return v.guid == *guid && v.name == current && Visible(v);
    });
    if (it == vars_.end()) return EFI_INVALID_PARAMETER;
    start = static_cast<size_t>(it - vars_.begin()) + 1;
  }
  for (size_t i = start; i < vars_.size(); ++i) {
    const Variable& v = vars_[i];
    if (!Visible(v)) continue;
    UINTN needed = (v.name.size() + 1) * sizeof(CHAR16);
    // The name and GUID stay untouched here, so the caller can repeat the call with a larger
    // buffer. Boot0001 needs (8 + 1) * 2 = 18 bytes.
    if (*name_size < needed) {
      *name_size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(name, v.name.c_str(), needed);
    *guid = v.guid;
    *name_size = needed;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                      UINTN data_size, const VOID* data) {
  if (!name || !guid || !name[0]) return EFI_INVALID_PARAMETER;
  if (data_size && !data) return EFI_INVALID_PARAMETER;
  if (attributes & ~kKnown) return EFI_INVALID_PARAMETER;
  size_t len = NameLength(name, limits_.max_variable_size);
  if (len == std::u16string::npos) return EFI_INVALID_PARAMETER;
  std::u16string_view vname(name, len);
  const bool append = (attributes & kAppend) != 0;
  // Append describes this one write, so it is kept out of what is stored and compared.
  const UINT32 attrs = attributes & ~kAppend;

  // No attributes left means a delete, which is judged by the stored attributes further down.
  if (attrs) {
    if (!(attrs & kBs)) return EFI_INVALID_PARAMETER;  // also: runtime without boot service access
    if ((attrs & kHr) && ((attrs & (kNv | kBs | kRt)) != (kNv | kBs | kRt) ||
                          *guid != EFI_HARDWARE_ERROR_VARIABLE_GUID))
      return EFI_INVALID_PARAMETER;
    if (attrs & kAuth) return EFI_UNSUPPORTED;  // authenticated writes are not implemented
  }
  // The Secure Boot state is the service's own: no caller creates, changes or deletes it.
  if (IsServiceOwned(vname, *guid)) return EFI_WRITE_PROTECTED;
  Variable* existing = FindMutable(vname, *guid);
  if (existing && !Visible(*existing)) {
    // At runtime a boot-service variable is invisible: it cannot be deleted, and a runtime
    // variable of the same name would be a rewrite with other attributes.
    return attrs && (attrs & kRt) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  }
  if (at_runtime_) {
    if (attrs && !(attrs & kRt)) return EFI_INVALID_PARAMETER;
    // A delete takes the stored attributes. With none given and nothing stored the value is 0, and
    // the call goes on to EFI_NOT_FOUND below.
    UINT32 a = attrs ? attrs : existing ? existing->attributes : 0;
    if (a && !(a & kNv)) return EFI_WRITE_PROTECTED;  // volatile data is read-only at runtime
  }

  // Without this exit an empty append to a missing variable would create it with no data.
  if (append && data_size == 0 && attrs) {
    if (existing && existing->attributes != attrs) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;  // appending nothing changes nothing
  }

  // Attributes 0 delete even when data is passed; an empty write that is not an append deletes as
  // well.
  const bool remove = attrs == 0 || (data_size == 0 && !append);
  if (remove) {
    if (!existing) return EFI_NOT_FOUND;
    // An authenticated variable (db, dbx, PK, KEK, ...) is deleted only by an authenticated write;
    // a plain delete, with attributes 0 or without the authentication bits, does not pass.
    if ((existing->attributes & kAuth) && !(attrs & kAuth)) return EFI_SECURITY_VIOLATION;
    if (attrs && existing->attributes != attrs) return EFI_INVALID_PARAMETER;
    // Read before Erase, after which existing no longer points at this variable.
    const bool nv = (existing->attributes & kNv) != 0;
    if (nv && on_nv_write) on_nv_write(false);
    Erase(vname, *guid);
    Count(nullptr, nv, true, true);
    if (nv && on_nv_write) on_nv_write(true);
    return EFI_SUCCESS;
  }

  if (existing && existing->attributes != attrs) return EFI_INVALID_PARAMETER;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const size_t newSize = (append && existing ? existing->data.size() : 0) + data_size;
  uint64_t cost = Cost(vname, newSize, limits_);
  if (cost > limits_.max_variable_size) return EFI_INVALID_PARAMETER;
  // The old copy's cost is given back first. With capacity 1000, 900 used and 300 of that by this
  // variable, a new cost of 350 gives 600 + 350 = 950 and fits. The attributes are equal by now,
  // so the old cost is part of the sum and the subtraction cannot wrap.
  uint64_t used = UsedBytes(attrs) - (existing ? Cost(existing->name, existing->data.size(), limits_) : 0);
  if (used + cost > Capacity(attrs)) return EFI_OUT_OF_RESOURCES;

  const bool nv = (attrs & kNv) != 0;
  // A reset before the write leaves this frame at once: nothing of the new value is held yet.
  if (nv && on_nv_write) on_nv_write(false);
  std::vector<uint8_t> value;
  if (append && existing) value = existing->data;
  value.insert(value.end(), bytes, bytes + data_size);
  // Compared before value is moved away below. An identical write is still stored, hooked and
  // counted.
  bool changed = !existing || existing->data != value;
  if (existing) {
    existing->data = std::move(value);
  } else {
    // push_back may move the whole vector, so existing is taken from it afterwards.
    vars_.push_back(Variable{std::u16string(vname), *guid, attrs, std::move(value)});
    existing = &vars_.back();
  }
  // Counted before the second hook call, so a handler that leaves this frame does not lose the
  // count.
  Count(existing, nv, changed, false);
  if (nv && on_nv_write) on_nv_write(true);
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 attributes, UINT64* max_storage,
                                            UINT64* remaining, UINT64* max_variable) const {
  if (!max_storage || !remaining || !max_variable || attributes == 0) return EFI_INVALID_PARAMETER;
  if (attributes & ~kKnown) return EFI_INVALID_PARAMETER;
  // Append alone leaves 0 here and fails the next test.
  UINT32 attrs = attributes & ~kAppend;
  if (!(attrs & kBs)) return EFI_INVALID_PARAMETER;
  if ((attrs & kHr) && (attrs & (kNv | kBs | kRt)) != (kNv | kBs | kRt)) return EFI_INVALID_PARAMETER;
  if (attrs & kAuth) return EFI_UNSUPPORTED;
  if (at_runtime_ && !(attrs & kRt)) return EFI_INVALID_PARAMETER;
  uint64_t cap = Capacity(attrs);
  // Put and LoadNonVolatile do not check capacity, so used may exceed cap; the remaining space is
  // then reported as 0 instead of wrapping.
  uint64_t used = UsedBytes(attrs);
  *max_storage = cap;
  *remaining = used < cap ? cap - used : 0;
  // The largest name + data one variable may hold.
  *max_variable = limits_.max_variable_size - limits_.per_variable_overhead;
  return EFI_SUCCESS;
}

}  // namespace sim
