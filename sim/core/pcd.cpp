// The PCD database and the two PCD protocols over it.
#include "sim/core/pcd.h"

#include <algorithm>
#include <cstring>

#include "sim/core/internal.h"

namespace sim {

// Stores typed values by optional token space and token number, and serves them through two
// protocol tables. The protocol functions are thin wrappers: each passes a trace name and its
// GUID, or null for a local token, to a shared helper that opens a ServiceCall, looks the entry up
// and returns through that call. Setters store the value first and then run the entry's callbacks.
// The key order defined here also drives enumeration, where tokens of one space have to sit next
// to each other.
bool operator<(const PcdKey& a, const PcdKey& b) {
  // Local tokens, which have no space, sort before all the others.
  if (a.space.has_value() != b.space.has_value()) return !a.space.has_value();
  if (a.space) {
    // Byte order of the GUID has no meaning of its own; it only has to be consistent and keep each
    // space together.
    int c = std::memcmp(&*a.space, &*b.space, sizeof(EFI_GUID));
    if (c) return c < 0;
  }
  return a.token < b.token;
}

// Creates the entry or redefines an existing one. Redefining replaces type, sizes and value but
// leaves the registered callbacks and the set count alone.
void PcdDatabase::Define(const PcdKey& key, PcdType type, std::vector<uint8_t> bytes,
                         size_t max_size) {
  PcdEntry& e = entries_[key];
  e.type = type;
  // Taken before the resize below, which pads bytes to the maximum size.
  e.size = bytes.size();
  e.max_size = std::max(max_size, bytes.size());
  // The buffer is allocated at full capacity, so SetPointer can grow a value in place. Three bytes
  // with a maximum of 16 give size 3 and 13 zero bytes behind them. At least one byte is kept so
  // that an empty value still has an address to hand out.
  bytes.resize(std::max<size_t>(e.max_size, 1), 0);
  e.value = std::move(bytes);
}

// The value's bytes in host order, the same form GetValue and SetValue copy.
template <class T>
static std::vector<uint8_t> Bytes(T v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

void PcdDatabase::Set8(const PcdKey& k, uint8_t v) { Define(k, PcdType::Uint8, Bytes(v), 1); }
void PcdDatabase::Set16(const PcdKey& k, uint16_t v) { Define(k, PcdType::Uint16, Bytes(v), 2); }
void PcdDatabase::Set32(const PcdKey& k, uint32_t v) { Define(k, PcdType::Uint32, Bytes(v), 4); }
void PcdDatabase::Set64(const PcdKey& k, uint64_t v) { Define(k, PcdType::Uint64, Bytes(v), 8); }
void PcdDatabase::SetBool(const PcdKey& k, bool v) {
  Define(k, PcdType::Boolean, Bytes<BOOLEAN>(v ? TRUE : FALSE), 1);
}
// A max_size below the number of bytes given is raised to it by Define.
void PcdDatabase::SetPtr(const PcdKey& k, std::vector<uint8_t> bytes, size_t max_size) {
  Define(k, PcdType::Pointer, std::move(bytes), max_size);
}
void PcdDatabase::Remove(const PcdKey& k) { entries_.erase(k); }
const PcdEntry* PcdDatabase::Find(const PcdKey& k) const {
  auto it = entries_.find(k);
  return it == entries_.end() ? nullptr : &it->second;
}
PcdEntry* PcdDatabase::FindMutable(const PcdKey& k) {
  auto it = entries_.find(k);
  return it == entries_.end() ? nullptr : &it->second;
}

namespace {

// A null GUID leaves space unset, which is what marks a local token.
PcdKey Key(const EFI_GUID* guid, UINTN token) {
  PcdKey k;
  if (guid) k.space = *guid;
  k.token = token;
  return k;
}

std::string KeyText(const EFI_GUID* guid, UINTN token) {
  return (guid ? GuidName(*guid) + ", " : std::string()) + std::to_string(token);
}

// Zero for Pointer means that the type has no fixed width.
size_t SizeOf(PcdType t) {
  switch (t) {
    case PcdType::Uint8: return 1;
    case PcdType::Uint16: return 2;
    case PcdType::Uint32: return 4;
    case PcdType::Uint64: return 8;
    case PcdType::Boolean: return 1;
    case PcdType::Pointer: return 0;
  }
  return 0;
}

// Unknown tokens and refused calls read as zero, since the getters have no status to return.
template <class T>
T GetValue(const char* name, const EFI_GUID* guid, UINTN token) {
  ServiceCall c(ServiceCall::kProtocol, name);
  if (!c.Begin(KeyText(guid, token))) return T{};
  const PcdEntry* e = c.s.pcds.Find(Key(guid, token));
  if (!e) return c.ReturnValue(T{}, "unknown token");
  T v{};
  // A width mismatch is noted in the trace, not refused. Copying the smaller of the two sizes
  // stays inside both buffers: a 32-bit read of a 2-byte token fills two bytes and leaves the
  // other two zero.
  std::memcpy(&v, e->value.data(), std::min(sizeof v, e->size));
  std::string note;
  if (e->size != sizeof v) note = "read with a size other than the token's";
  return c.ReturnValue(v, note);
}

// Returns the database's own buffer, not a copy. Writing through it changes the value without
// counting a set or running callbacks. SetPointer updates the same buffer in place, but Define
// installs a new one, so a pointer obtained earlier must not be used after a redefinition. The
// token's type is not checked.
VOID* GetPointer(const char* name, const EFI_GUID* guid, UINTN token) {
  ServiceCall c(ServiceCall::kProtocol, name);
  if (!c.Begin(KeyText(guid, token))) return nullptr;
  PcdEntry* e = c.s.pcds.FindMutable(Key(guid, token));
  if (!e) return c.ReturnValue<VOID*>(nullptr, "unknown token");
  return c.ReturnValue<VOID*>(e->value.data());
}

UINTN GetSize(const char* name, const EFI_GUID* guid, UINTN token) {
  ServiceCall c(ServiceCall::kProtocol, name);
  if (!c.Begin(KeyText(guid, token))) return 0;
  const PcdEntry* e = c.s.pcds.Find(Key(guid, token));
  if (!e) return c.ReturnValue<UINTN>(0, "unknown token");
  // The current size, which for a pointer token can be below its maximum.
  return c.ReturnValue<UINTN>(e->size);
}

void RunCallbacks(Platform::Impl& s, const EFI_GUID* guid, UINTN token, PcdEntry* e) {
  // Iterates over a copy, because a callback may register or cancel callbacks and so change the
  // entry's list. One cancelled during the run is still called this time.
  std::vector<void*> callbacks = e->callbacks;
  for (void* fn : callbacks) {
    Callout driver(s);
    // The live buffer and size are passed, so a change made by one callback is seen by the next.
    reinterpret_cast<EFI_PCD_PROTOCOL_CALLBACK>(fn)(guid, token, e->value.data(), e->size);
  }
}

template <class T>
EFI_STATUS SetValue(const char* name, const EFI_GUID* guid, UINTN token, T v) {
  ServiceCall c(ServiceCall::kProtocol, name);
  if (!c.Begin(KeyText(guid, token) + ", " + Hex(static_cast<uint64_t>(v)))) return c.early_status();
  PcdEntry* e = c.s.pcds.FindMutable(Key(guid, token));
  if (!e) return c.Return(EFI_NOT_FOUND);
  // Only widths are compared: an 8-bit set is accepted on a Boolean token, while a 16-bit set on a
  // Uint32 token is refused. Unlike a read, a mismatched write fails.
  if (e->type == PcdType::Pointer || SizeOf(e->type) != sizeof v) return c.Return(EFI_INVALID_PARAMETER);
  std::memcpy(e->value.data(), &v, sizeof v);
  ++e->sets;
  // Runs after the store, so a callback that reads the token back gets the new value.
  RunCallbacks(c.s, guid, token, e);
  return c.Return(EFI_SUCCESS);
}

EFI_STATUS SetPointer(const char* name, const EFI_GUID* guid, UINTN token, UINTN* size, VOID* buffer) {
  ServiceCall c(ServiceCall::kProtocol, name);
  if (!c.Begin(KeyText(guid, token) + (size ? ", " + std::to_string(*size) + " bytes" : ""))) return c.early_status();
  // A null buffer is fine when the size is zero, which empties the value.
  if (!size || (*size && !buffer)) return c.Return(EFI_INVALID_PARAMETER);
  PcdEntry* e = c.s.pcds.FindMutable(Key(guid, token));
  if (!e) return c.Return(EFI_NOT_FOUND);
  if (e->type != PcdType::Pointer) return c.Return(EFI_INVALID_PARAMETER);
  // Tells the caller the largest size that would have been accepted, and leaves the value
  // untouched.
  if (*size > e->max_size) {
    *size = e->max_size;
    return c.Return(EFI_INVALID_PARAMETER);
  }
  if (*size) std::memcpy(e->value.data(), buffer, *size);
  // Bytes past the new size keep their old contents: going from 8 bytes to 3 leaves 5 stale ones
  // in the buffer, outside the reported size.
  e->size = *size;
  ++e->sets;
  RunCallbacks(c.s, guid, token, e);
  return c.Return(EFI_SUCCESS);
}

// Registers fn when add is true and cancels it otherwise. The token must exist in both cases.
EFI_STATUS Callback(const char* name, const EFI_GUID* guid, UINTN token, void* fn, bool add) {
  ServiceCall c(ServiceCall::kProtocol, name);
  if (!c.Begin(KeyText(guid, token))) return c.early_status();
  if (!fn) return c.Return(EFI_INVALID_PARAMETER);
  PcdEntry* e = c.s.pcds.FindMutable(Key(guid, token));
  if (!e) return c.Return(EFI_NOT_FOUND);
  auto it = std::find(e->callbacks.begin(), e->callbacks.end(), fn);
  if (add) {
    // Registering the same function twice succeeds but keeps one entry, so it runs once per set
    // and one cancel removes it.
    if (it == e->callbacks.end()) e->callbacks.push_back(fn);
    return c.Return(EFI_SUCCESS);
  }
  // Cancelling a function that is not registered is an error.
  if (it == e->callbacks.end()) return c.Return(EFI_INVALID_PARAMETER);
  e->callbacks.erase(it);
  return c.Return(EFI_SUCCESS);
}

// Steps through the tokens of one space, or the local ones for a null GUID. The caller's *token is
// the only cursor: with tokens 3 and 7, passing 0 gives 3, then 7, then 0 for the end. The list is
// rebuilt on each call, so a token removed in between gives EFI_NOT_FOUND when passed in.
EFI_STATUS NextToken(const char* name, const EFI_GUID* guid, UINTN* token) {
  ServiceCall c(ServiceCall::kProtocol, name);
  if (!c.Begin(guid ? GuidName(*guid) : "local")) return c.early_status();
  if (!token) return c.Return(EFI_INVALID_PARAMETER);
  std::vector<UINTN> tokens;
  for (auto& [k, e] : c.s.pcds.All())
    if (k.space.has_value() == (guid != nullptr) && (!guid || *k.space == *guid)) tokens.push_back(k.token);
  // A space with no tokens also succeeds here and returns 0.
  if (*token == 0) {
    *token = tokens.empty() ? 0 : tokens.front();
    return c.Return(EFI_SUCCESS);
  }
  auto it = std::find(tokens.begin(), tokens.end(), *token);
  if (it == tokens.end()) return c.Return(EFI_NOT_FOUND);
  ++it;
  *token = it == tokens.end() ? 0 : *it;
  return c.Return(EFI_SUCCESS);
}

// Works like NextToken but over token spaces, with a null *guid as both start and end. Local
// tokens belong to no space and are skipped.
EFI_STATUS NextTokenSpace(const char* name, const EFI_GUID** guid) {
  ServiceCall c(ServiceCall::kProtocol, name);
  if (!c.Begin("")) return c.early_status();
  if (!guid) return c.Return(EFI_INVALID_PARAMETER);
  std::vector<const EFI_GUID*> spaces;
  // Comparing with the last space alone is enough to drop duplicates, because keys of one space
  // are adjacent. The pointers refer to the keys inside the database, so a returned GUID is usable
  // only while its entry exists.
  for (auto& [k, e] : c.s.pcds.All())
    if (k.space && (spaces.empty() || *spaces.back() != *k.space)) spaces.push_back(&*k.space);
  if (!*guid) {
    *guid = spaces.empty() ? nullptr : spaces.front();
    return c.Return(EFI_SUCCESS);
  }
  // Matches by value, so the caller may pass its own copy of a GUID.
  auto it = std::find_if(spaces.begin(), spaces.end(), [&](const EFI_GUID* g) { return *g == **guid; });
  if (it == spaces.end()) return c.Return(EFI_NOT_FOUND);
  ++it;
  *guid = it == spaces.end() ? nullptr : *it;
  return c.Return(EFI_SUCCESS);
}

// Takes no token, so both protocol tables share this one function.
EFIAPI VOID SetSku(UINTN sku) {
  ServiceCall c(ServiceCall::kProtocol, "PCD.SetSku");
  if (!c.Begin(std::to_string(sku))) return;
  c.s.pcds.SetSku(sku);
  c.ReturnVoid();
}

// EFI_PCD_PROTOCOL: every token by token space GUID and number.
EFIAPI UINT8 ExGet8(const EFI_GUID* g, UINTN t) { return GetValue<UINT8>("EfiPcd.Get8", g, t); }
EFIAPI UINT16 ExGet16(const EFI_GUID* g, UINTN t) { return GetValue<UINT16>("EfiPcd.Get16", g, t); }
EFIAPI UINT32 ExGet32(const EFI_GUID* g, UINTN t) { return GetValue<UINT32>("EfiPcd.Get32", g, t); }
EFIAPI UINT64 ExGet64(const EFI_GUID* g, UINTN t) { return GetValue<UINT64>("EfiPcd.Get64", g, t); }
EFIAPI VOID* ExGetPtr(const EFI_GUID* g, UINTN t) { return GetPointer("EfiPcd.GetPtr", g, t); }
EFIAPI BOOLEAN ExGetBool(const EFI_GUID* g, UINTN t) { return GetValue<BOOLEAN>("EfiPcd.GetBool", g, t); }
EFIAPI UINTN ExGetSize(const EFI_GUID* g, UINTN t) { return GetSize("EfiPcd.GetSize", g, t); }
// In the fixed-width setters the type of v selects the width that SetValue checks against the
// token.
EFIAPI EFI_STATUS ExSet8(const EFI_GUID* g, UINTN t, UINT8 v) { return SetValue("EfiPcd.Set8", g, t, v); }
EFIAPI EFI_STATUS ExSet16(const EFI_GUID* g, UINTN t, UINT16 v) { return SetValue("EfiPcd.Set16", g, t, v); }
EFIAPI EFI_STATUS ExSet32(const EFI_GUID* g, UINTN t, UINT32 v) { return SetValue("EfiPcd.Set32", g, t, v); }
EFIAPI EFI_STATUS ExSet64(const EFI_GUID* g, UINTN t, UINT64 v) { return SetValue("EfiPcd.Set64", g, t, v); }
EFIAPI EFI_STATUS ExSetPtr(const EFI_GUID* g, UINTN t, UINTN* s, VOID* b) { return SetPointer("EfiPcd.SetPtr", g, t, s, b); }
EFIAPI EFI_STATUS ExSetBool(const EFI_GUID* g, UINTN t, BOOLEAN v) { return SetValue("EfiPcd.SetBool", g, t, v); }
EFIAPI EFI_STATUS ExCallbackOnSet(const EFI_GUID* g, UINTN t, EFI_PCD_PROTOCOL_CALLBACK f) {
  return Callback("EfiPcd.CallbackOnSet", g, t, reinterpret_cast<void*>(f), true);
}
EFIAPI EFI_STATUS ExCancelCallback(const EFI_GUID* g, UINTN t, EFI_PCD_PROTOCOL_CALLBACK f) {
  return Callback("EfiPcd.CancelCallback", g, t, reinterpret_cast<void*>(f), false);
}
EFIAPI EFI_STATUS ExGetNextToken(const EFI_GUID* g, UINTN* t) { return NextToken("EfiPcd.GetNextToken", g, t); }
EFIAPI EFI_STATUS ExGetNextTokenSpace(const EFI_GUID** g) { return NextTokenSpace("EfiPcd.GetNextTokenSpace", g); }

// PCD_PROTOCOL: local tokens by number, the others by GUID and number.
EFIAPI UINT8 Get8(UINTN t) { return GetValue<UINT8>("PCD.Get8", nullptr, t); }
EFIAPI UINT16 Get16(UINTN t) { return GetValue<UINT16>("PCD.Get16", nullptr, t); }
EFIAPI UINT32 Get32(UINTN t) { return GetValue<UINT32>("PCD.Get32", nullptr, t); }
EFIAPI UINT64 Get64(UINTN t) { return GetValue<UINT64>("PCD.Get64", nullptr, t); }
EFIAPI VOID* GetPtr(UINTN t) { return GetPointer("PCD.GetPtr", nullptr, t); }
EFIAPI BOOLEAN GetBool(UINTN t) { return GetValue<BOOLEAN>("PCD.GetBool", nullptr, t); }
EFIAPI UINTN GetSizeLocal(UINTN t) { return GetSize("PCD.GetSize", nullptr, t); }
EFIAPI UINT8 Get8Ex(const EFI_GUID* g, UINTN t) { return GetValue<UINT8>("PCD.Get8Ex", g, t); }
EFIAPI UINT16 Get16Ex(const EFI_GUID* g, UINTN t) { return GetValue<UINT16>("PCD.Get16Ex", g, t); }
EFIAPI UINT32 Get32Ex(const EFI_GUID* g, UINTN t) { return GetValue<UINT32>("PCD.Get32Ex", g, t); }
EFIAPI UINT64 Get64Ex(const EFI_GUID* g, UINTN t) { return GetValue<UINT64>("PCD.Get64Ex", g, t); }
EFIAPI VOID* GetPtrEx(const EFI_GUID* g, UINTN t) { return GetPointer("PCD.GetPtrEx", g, t); }
EFIAPI BOOLEAN GetBoolEx(const EFI_GUID* g, UINTN t) { return GetValue<BOOLEAN>("PCD.GetBoolEx", g, t); }
EFIAPI UINTN GetSizeEx(const EFI_GUID* g, UINTN t) { return GetSize("PCD.GetSizeEx", g, t); }
EFIAPI EFI_STATUS Set8(UINTN t, UINT8 v) { return SetValue("PCD.Set8", nullptr, t, v); }
EFIAPI EFI_STATUS Set16(UINTN t, UINT16 v) { return SetValue("PCD.Set16", nullptr, t, v); }
EFIAPI EFI_STATUS Set32(UINTN t, UINT32 v) { return SetValue("PCD.Set32", nullptr, t, v); }
EFIAPI EFI_STATUS Set64(UINTN t, UINT64 v) { return SetValue("PCD.Set64", nullptr, t, v); }
EFIAPI EFI_STATUS SetPtr(UINTN t, UINTN* s, VOID* b) { return SetPointer("PCD.SetPtr", nullptr, t, s, b); }
EFIAPI EFI_STATUS SetBool(UINTN t, BOOLEAN v) { return SetValue("PCD.SetBool", nullptr, t, v); }
EFIAPI EFI_STATUS Set8Ex(const EFI_GUID* g, UINTN t, UINT8 v) { return SetValue("PCD.Set8Ex", g, t, v); }
EFIAPI EFI_STATUS Set16Ex(const EFI_GUID* g, UINTN t, UINT16 v) { return SetValue("PCD.Set16Ex", g, t, v); }
EFIAPI EFI_STATUS Set32Ex(const EFI_GUID* g, UINTN t, UINT32 v) { return SetValue("PCD.Set32Ex", g, t, v); }
EFIAPI EFI_STATUS Set64Ex(const EFI_GUID* g, UINTN t, UINT64 v) { return SetValue("PCD.Set64Ex", g, t, v); }
EFIAPI EFI_STATUS SetPtrEx(const EFI_GUID* g, UINTN t, UINTN* s, VOID* b) { return SetPointer("PCD.SetPtrEx", g, t, s, b); }
EFIAPI EFI_STATUS SetBoolEx(const EFI_GUID* g, UINTN t, BOOLEAN v) { return SetValue("PCD.SetBoolEx", g, t, v); }
// The pointer is stored untyped, and RunCallbacks calls it as EFI_PCD_PROTOCOL_CALLBACK whichever
// protocol registered it. The two callback types therefore need the same signature. A function
// registered through one protocol can also be cancelled through the other.
EFIAPI EFI_STATUS CallbackOnSet(const EFI_GUID* g, UINTN t, PCD_PROTOCOL_CALLBACK f) {
  return Callback("PCD.CallbackOnSet", g, t, reinterpret_cast<void*>(f), true);
}
EFIAPI EFI_STATUS CancelCallback(const EFI_GUID* g, UINTN t, PCD_PROTOCOL_CALLBACK f) {
  return Callback("PCD.CancelCallback", g, t, reinterpret_cast<void*>(f), false);
}
// A null GUID lists the local tokens in this protocol too.
EFIAPI EFI_STATUS GetNextToken(const EFI_GUID* g, UINTN* t) { return NextToken("PCD.GetNextToken", g, t); }
EFIAPI EFI_STATUS GetNextTokenSpace(const EFI_GUID** g) { return NextTokenSpace("PCD.GetNextTokenSpace", g); }

}  // namespace

// Both tables are filled by position, so the order must follow the members of each structure.
// Functions with the same signature, such as CallbackOnSet and CancelCallback, could be swapped
// without a compile error.
void FillPcdProtocols(EFI_PCD_PROTOCOL& ex, PCD_PROTOCOL& local) {
  ex = {SetSku, ExGet8, ExGet16, ExGet32, ExGet64, ExGetPtr, ExGetBool, ExGetSize, ExSet8, ExSet16,
        ExSet32, ExSet64, ExSetPtr, ExSetBool, ExCallbackOnSet, ExCancelCallback, ExGetNextToken,
        ExGetNextTokenSpace};
  local = {SetSku,  Get8,    Get16,     Get32,     Get64,     GetPtr,    GetBool,   GetSizeLocal,
           Get8Ex,  Get16Ex, Get32Ex,   Get64Ex,   GetPtrEx,  GetBoolEx, GetSizeEx, Set8,
           Set16,   Set32,   Set64,     SetPtr,    SetBool,   Set8Ex,    Set16Ex,   Set32Ex,
           Set64Ex, SetPtrEx, SetBoolEx, CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace};
}

}  // namespace sim
