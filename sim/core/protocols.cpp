// The handle database: installing, reinstalling and uninstalling protocol interfaces, opening
// and closing them with every attribute and its conflict rules, protocol notification.
#include <algorithm>
#include <cstring>

#include "sim/core/internal.h"

namespace sim {

// Keeps the protocol records of every handle and serves the boot services that change or query
// them. A handle is the address of a heap record, and live_handles decides whether a pointer
// passed in may be dereferenced. Thunks turn a firmware call into a ServiceCall and mostly pass it
// to Impl methods, which work on interfaces held by a handle and opens held by an interface.
// Installing queues the handle on each registration and signals its event. Removing or replacing
// first disconnects drivers, whose code may change the database, so handles and interfaces are
// looked up again afterwards, with pins keeping an emptied handle allocated.
static std::array<uint8_t, 16> GuidKey(const EFI_GUID& g) {
  std::array<uint8_t, 16> k;
  std::memcpy(k.data(), &g, 16);
  return k;
}

// Only compares the address with live_handles and never reads through it, so null, stale or
// arbitrary pointers give nullptr instead of a bad access. Call it before touching any handle that
// came from a driver or was held across driver code.
HandleRec* Platform::Impl::ValidHandle(EFI_HANDLE h) const {
  auto* rec = static_cast<const HandleRec*>(h);
  return h && live_handles.count(rec) ? const_cast<HandleRec*>(rec) : nullptr;
}

// The record joins both containers: handles keeps creation order for enumeration, live_handles
// answers validity checks. FreeHandleIfEmpty must take it out of both.
HandleRec* Platform::Impl::NewHandle() {
  auto* h = new HandleRec();
  h->id = next_handle_id++;
  handles.push_back(h);
  live_handles.insert(h);
  return h;
}

// A handle exists only while it carries a protocol. Two cases survive empty: a pinned handle,
// which a caller further up the stack still uses, and the core's own image handle. Whoever drops a
// pin has to call this again if the handle may have become empty meanwhile.
void Platform::Impl::FreeHandleIfEmpty(HandleRec* h) {
  if (!h->protos.empty() || h->pins || h == core_handle) return;
  handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
  live_handles.erase(h);
  // Registrations queue raw handle pointers, so the handle must leave every pending queue before
  // the delete, or a later reader would follow a dangling pointer.
  for (ProtocolRec& p : protocols)
    for (NotifyReg* n : p.notifies)
      n->pending.erase(std::remove(n->pending.begin(), n->pending.end(), h), n->pending.end());
  delete h;
}

// Returns the one record shared by all handles that carry this GUID. With create false an unknown
// GUID gives nullptr and leaves the database unchanged.
ProtocolRec* Platform::Impl::Protocol(const EFI_GUID& guid, bool create) {
  auto key = GuidKey(guid);
  auto it = protocol_index.find(key);
  if (it != protocol_index.end()) return it->second;
  if (!create) return nullptr;
  // The index, the interfaces and the registrations all keep pointers to these records, so the
  // protocols container must not move its elements when it grows.
  protocols.push_back(ProtocolRec{guid, {}});
  protocol_index[key] = &protocols.back();
  return &protocols.back();
}

// The pointer belongs to the handle's protos list and dies when that interface is uninstalled, so
// look it up again after any call that can run driver code.
ProtoIface* Platform::Impl::FindIface(HandleRec* h, const EFI_GUID& guid) const {
  for (auto& p : h->protos)
    if (p->protocol->guid == guid) return p.get();
  return nullptr;
}

// Results come in handle creation order, because the walk follows handles and not the unordered
// question of validity.
std::vector<HandleRec*> Platform::Impl::HandlesWith(const EFI_GUID& guid) const {
  std::vector<HandleRec*> out;
  for (HandleRec* h : handles)
    if (FindIface(h, guid)) out.push_back(h);
  return out;
}

// Queues the handle on every registration first and signals the events in a second pass, so a
// notification that runs early already finds all queues complete.
void Platform::Impl::NotifyInstalled(ProtocolRec* p, HandleRec* h) {
  // The registrations as they are now (a notification may register or close more). They are
  // kept on the stack when they fit: a notification may reset or halt the machine, which leaves
  // this frame without running its destructors.
  constexpr size_t kOnStack = 32;
  NotifyReg* onStack[kOnStack];
  std::vector<NotifyReg*> onHeap;
  const size_t count = p->notifies.size();
  NotifyReg** regs = onStack;
  // Up to 32 registrations are copied to the stack array; a 33rd moves the whole copy to the
  // vector.
  if (count > kOnStack) {
    onHeap = p->notifies;
    regs = onHeap.data();
  } else {
    std::copy(p->notifies.begin(), p->notifies.end(), onStack);
  }
  for (size_t i = 0; i < count; ++i) regs[i]->pending.push_back(h);
  // An earlier notification may have closed a later registration. The copied pointer is therefore
  // checked against live_notifies before its event is read.
  for (size_t i = 0; i < count; ++i)
    if (live_notifies.count(regs[i])) SignalEvent(regs[i]->event);
}

// With *handle null a new handle is created; otherwise the interface is added to the given one. A
// handle holds at most one interface per GUID, so a second install of the same GUID is refused. A
// null iface is accepted, which lets a protocol serve as a mere marker.
EFI_STATUS Platform::Impl::Install(EFI_HANDLE* handle, const EFI_GUID* guid, VOID* iface) {
  if (!handle || !guid) return EFI_INVALID_PARAMETER;
  HandleRec* h = nullptr;
  if (*handle) {
    h = ValidHandle(*handle);
    if (!h) return EFI_INVALID_PARAMETER;
    if (FindIface(h, *guid)) return EFI_INVALID_PARAMETER;
  } else {
    h = NewHandle();
  }
  ProtocolRec* p = Protocol(*guid, true);
  h->protos.push_back(std::make_unique<ProtoIface>(ProtoIface{p, iface, {}, model_depth > 0}));
  *handle = h;
  // Notification comes last: by now the interface can be found on the handle and the caller's
  // variable holds the handle, so a notification function sees a finished installation.
  NotifyInstalled(p, h);
  return EFI_SUCCESS;
}

// Clears the way for removing or replacing an interface. Returns true when no blocking open is
// left, or when the interface disappeared while drivers were stopping, so a caller must look it up
// again even after true. Returns false when some open remains.
bool Platform::Impl::DisconnectUsers(HandleRec* h, ProtoIface* pi) {
  const EFI_GUID guid = pi->protocol->guid;
  VOID* iface = pi->iface;
  // Finds the interface afresh by handle, GUID and pointer value. A different interface installed
  // under the same GUID meanwhile does not count as the same one.
  auto still = [&]() -> ProtoIface* {
    if (!ValidHandle(h)) return nullptr;
    ProtoIface* p = FindIface(h, guid);
    return p && p->iface == iface ? p : nullptr;
  };
  bool disconnected = false;
  // A driver's Stop may uninstall the handle's last protocol. The pin keeps the record allocated
  // so that h stays usable in this loop.
  ++h->pins;
  // Each round disconnects one agent and then searches from the beginning, because the disconnect
  // changes the opens list and would invalidate an iterator.
  for (;;) {
    ProtoIface* p = still();
    if (!p) break;
    auto it = std::find_if(p->opens.begin(), p->opens.end(), [](const OpenEntry& o) {
      return (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    });
    if (it == p->opens.end()) break;
    // The agent is copied out now, since the entry it points to may be gone after the disconnect.
    EFI_HANDLE agent = it->agent;
    EFI_STATUS st = DisconnectController(h, agent, nullptr);
    disconnected = true;
    p = still();
    if (EFI_ERROR(st) || !p) break;
    // Without this test an agent that reports success but keeps its open would be picked again in
    // every round, and the loop would not end.
    bool again = std::any_of(p->opens.begin(), p->opens.end(), [&](const OpenEntry& o) {
      return (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && o.agent == agent;
    });
    if (again) break;  // the driver's Stop left its open in place
  }
  --h->pins;
  ProtoIface* p = still();
  if (!p) return true;
  // Informational opens end with the interface.
  std::erase_if(p->opens, [](const OpenEntry& o) {
    // These three modes are compared by exact value and never block removal. What can remain
    // afterwards are driver, exclusive and child controller opens, and each of those makes the
    // call fail.
    return o.attributes == EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL ||
           o.attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL ||
           o.attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  });
  if (!p->opens.empty()) {
    // The removal is refused, so drivers that were already stopped get the chance to bind again,
    // recursively.
    if (disconnected) ConnectController(h, nullptr, nullptr, true);
    return false;
  }
  return true;
}

// The caller must name the interface pointer as well as the GUID; a mismatch gives EFI_NOT_FOUND.
// An interface that remains in use gives EFI_ACCESS_DENIED and stays installed.
EFI_STATUS Platform::Impl::Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, VOID* iface) {
  HandleRec* h = ValidHandle(handle);
  if (!h || !guid) return EFI_INVALID_PARAMETER;
  ProtoIface* pi = FindIface(h, *guid);
  if (!pi || pi->iface != iface) return EFI_NOT_FOUND;
  if (!DisconnectUsers(h, pi)) return EFI_ACCESS_DENIED;
  if (!ValidHandle(h)) return EFI_SUCCESS;
  // pi may dangle after the disconnect. If a driver's Stop already removed the interface, the goal
  // is reached and the call succeeds.
  pi = FindIface(h, *guid);
  if (!pi || pi->iface != iface) return EFI_SUCCESS;
  // Erasing the unique_ptr destroys the interface record together with its list of opens. This may
  // have been the last protocol, hence the check that follows.
  std::erase_if(h->protos, [&](const std::unique_ptr<ProtoIface>& p) { return p.get() == pi; });
  FreeHandleIfEmpty(h);
  return EFI_SUCCESS;
}

// Swaps the pointer inside the existing record, so the protocol keeps its place in the handle's
// installation order.
EFI_STATUS Platform::Impl::Reinstall(EFI_HANDLE handle, const EFI_GUID* guid, VOID* old_iface,
                                     VOID* new_iface) {
  HandleRec* h = ValidHandle(handle);
  if (!h || !guid) return EFI_INVALID_PARAMETER;
  ProtoIface* pi = FindIface(h, *guid);
  if (!pi || pi->iface != old_iface) return EFI_NOT_FOUND;
  if (!DisconnectUsers(h, pi)) return EFI_ACCESS_DENIED;
  // Unlike Uninstall, a vanished or changed interface is an error here, because there is nothing
  // left to put the new pointer into.
  if (!ValidHandle(h) || !(pi = FindIface(h, *guid)) || pi->iface != old_iface)
    return EFI_NOT_FOUND;
  // The new pointer must be in place before the notifications and the reconnect, since both can
  // lead drivers to open the protocol at once.
  pi->iface = new_iface;
  NotifyInstalled(pi->protocol, h);
  // Let drivers bind to the new interface.
  ConnectController(h, nullptr, nullptr, true);
  return EFI_SUCCESS;
}

// Checks the arguments for the requested mode, then the conflicts with existing opens, and only
// then records the open and hands out the interface. Any failure after the output is cleared
// leaves *iface null, except EFI_ALREADY_STARTED, which still delivers the interface.
EFI_STATUS Platform::Impl::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface,
                                        EFI_HANDLE agent, EFI_HANDLE controller,
                                        UINT32 attributes) {
  if (!guid) return EFI_INVALID_PARAMETER;
  // A test open only asks whether the protocol is present, so iface may be null and is never
  // written.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (!iface) return EFI_INVALID_PARAMETER;
    *iface = nullptr;
  }
  HandleRec* h = ValidHandle(handle);
  if (!h) return EFI_INVALID_PARAMETER;
  constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
  constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
  // The switch matches whole values, not single bits. BY_DRIVER with EXCLUSIVE is the one
  // combination accepted; GET_PROTOCOL with EXCLUSIVE, for example, falls to the default and is
  // refused.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child open ties a child controller to its parent, so a handle cannot be its own child.
      if (!ValidHandle(agent) || !ValidHandle(controller) || handle == controller)
        return EFI_INVALID_PARAMETER;
      break;
    case kByDriver:
    case kByDriver | kExclusive:
      if (!ValidHandle(agent) || !ValidHandle(controller)) return EFI_INVALID_PARAMETER;
      break;
    case kExclusive:
      if (!ValidHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtoIface* pi = FindIface(h, *guid);
  if (!pi) return EFI_UNSUPPORTED;

  // The same agent asking again in the same mode gets the pointer back, and no second entry is
  // made. This must precede the conflict check, which would otherwise report the agent's own open
  // as EFI_ACCESS_DENIED.
  if (attributes & kByDriver) {
    for (const OpenEntry& o : pi->opens) {
      if (o.agent == agent && o.attributes == attributes) {
        *iface = pi->iface;
        return EFI_ALREADY_STARTED;
      }
    }
  }
  // Both lambdas capture pi by reference, so the by_driver() call after the disconnects inspects
  // the interface that was looked up again.
  auto exclusive = [&] {
    return std::any_of(pi->opens.begin(), pi->opens.end(),
                       [](const OpenEntry& o) { return (o.attributes & kExclusive) != 0; });
  };
  auto by_driver = [&] {
    return std::any_of(pi->opens.begin(), pi->opens.end(),
                       [](const OpenEntry& o) { return (o.attributes & kByDriver) != 0; });
  };
  if (attributes == kByDriver) {
    // A plain driver open never evicts anyone: one existing driver or exclusive open is enough to
    // refuse it.
    if (exclusive() || by_driver()) return EFI_ACCESS_DENIED;
  } else if (attributes & kExclusive) {
    // An exclusive holder cannot be displaced, not even by another exclusive request.
    if (exclusive()) return EFI_ACCESS_DENIED;
    if (by_driver()) {
      // Exclusive access takes the interface away from the drivers using it.
      std::vector<EFI_HANDLE> users;
      // The agents are gathered first because disconnecting edits the list being walked. Each
      // agent is listed once, even if it has several driver opens.
      for (const OpenEntry& o : pi->opens)
        if ((o.attributes & kByDriver) &&
            std::find(users.begin(), users.end(), o.agent) == users.end())
          users.push_back(o.agent);
      VOID* want = pi->iface;
      ++h->pins;
      for (EFI_HANDLE user : users) DisconnectController(h, user, nullptr);
      --h->pins;
      // Stop functions may have removed or replaced the interface. The pin kept the handle
      // allocated until here, so a handle left without protocols is released now.
      if (!ValidHandle(h) || !(pi = FindIface(h, *guid)) || pi->iface != want) {
        FreeHandleIfEmpty(h);
        return EFI_UNSUPPORTED;
      }
      // A driver that refused to stop still holds its open, and exclusive access is then denied.
      if (by_driver()) return EFI_ACCESS_DENIED;
    }
  }
  // An open without an agent is not recorded and needs no close. The modes that can conflict
  // require a valid agent, so they always leave an entry. Repeating the same agent, controller and
  // attributes raises the count: two identical opens give one entry with count 2.
  if (agent) {
    auto it = std::find_if(pi->opens.begin(), pi->opens.end(), [&](const OpenEntry& o) {
      return o.agent == agent && o.controller == controller && o.attributes == attributes;
    });
    if (it != pi->opens.end())
      ++it->count;
    else
      pi->opens.push_back({agent, controller, attributes, 1});
  }
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *iface = pi->iface;
  return EFI_SUCCESS;
}

// Drops every entry of this agent and controller pair, whatever its attributes or count. An entry
// with count 2 is therefore gone after a single close, and a second close returns EFI_NOT_FOUND.
EFI_STATUS Platform::Impl::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* guid,
                                         EFI_HANDLE agent, EFI_HANDLE controller) {
  HandleRec* h = ValidHandle(handle);
  if (!h || !guid || !ValidHandle(agent)) return EFI_INVALID_PARAMETER;
  if (controller && !ValidHandle(controller)) return EFI_INVALID_PARAMETER;
  ProtoIface* pi = FindIface(h, *guid);
  if (!pi) return EFI_NOT_FOUND;
  size_t removed = std::erase_if(pi->opens, [&](const OpenEntry& o) {
    return o.agent == agent && o.controller == controller;
  });
  return removed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- The services ------------------------------------------------------------------------------
namespace {

// Text for the trace: a live handle shows its id, such as #7, and any other non-null pointer shows
// its address after a question mark. A non-null argument needs a current Platform.
std::string HandleText(EFI_HANDLE h) {
  Platform* p = Platform::Current();
  if (!h) return "NULL";
  if (HandleRec* r = p->impl().ValidHandle(h)) return "#" + std::to_string(r->id);
  return "?" + Ptr(h);
}

// As in the other thunks, a false Begin ends the call before the database is touched and
// early_status() is returned. EFI_NATIVE_INTERFACE is the only interface type accepted.
EFIAPI EFI_STATUS InstallProtocolInterfaceThunk(EFI_HANDLE* handle, const EFI_GUID* guid,
                                                EFI_INTERFACE_TYPE type, VOID* iface) {
  ServiceCall c(ServiceCall::kBoot, "InstallProtocolInterface", TPL_NOTIFY);
  if (!c.Begin((handle ? HandleText(*handle) : "NULL") + ", " + G(guid))) return c.early_status();
  if (type != EFI_NATIVE_INTERFACE) return c.Return(EFI_INVALID_PARAMETER);
  return c.Return(c.s.Install(handle, guid, iface));
}

EFIAPI EFI_STATUS ReinstallProtocolInterfaceThunk(EFI_HANDLE handle, const EFI_GUID* guid,
                                                  VOID* old_iface, VOID* new_iface) {
  ServiceCall c(ServiceCall::kBoot, "ReinstallProtocolInterface", TPL_NOTIFY);
  if (!c.Begin(HandleText(handle) + ", " + G(guid))) return c.early_status();
  return c.Return(c.s.Reinstall(handle, guid, old_iface, new_iface));
}

EFIAPI EFI_STATUS UninstallProtocolInterfaceThunk(EFI_HANDLE handle, const EFI_GUID* guid,
                                                  VOID* iface) {
  ServiceCall c(ServiceCall::kBoot, "UninstallProtocolInterface", TPL_NOTIFY);
  if (!c.Begin(HandleText(handle) + ", " + G(guid))) return c.early_status();
  return c.Return(c.s.Uninstall(handle, guid, iface));
}

// An open on behalf of the core's handle with no controller. It is listed among the opens but
// never conflicts with a driver and does not hinder a later uninstall.
EFIAPI EFI_STATUS HandleProtocolThunk(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface) {
  ServiceCall c(ServiceCall::kBoot, "HandleProtocol", TPL_NOTIFY);
  if (!c.Begin(HandleText(handle) + ", " + G(guid))) return c.early_status();
  return c.Return(c.s.OpenProtocol(handle, guid, iface, c.s.core_handle, nullptr,
                                   EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL));
}

EFIAPI EFI_STATUS OpenProtocolThunk(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface,
                                    EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  ServiceCall c(ServiceCall::kBoot, "OpenProtocol", TPL_NOTIFY);
  if (!c.Begin(HandleText(handle) + ", " + G(guid) + ", agent " + HandleText(agent) +
               ", controller " + HandleText(controller) + ", " + Hex(attributes)))
    return c.early_status();
  return c.Return(c.s.OpenProtocol(handle, guid, iface, agent, controller, attributes));
}

EFIAPI EFI_STATUS CloseProtocolThunk(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE agent,
                                     EFI_HANDLE controller) {
  ServiceCall c(ServiceCall::kBoot, "CloseProtocol", TPL_NOTIFY);
  if (!c.Begin(HandleText(handle) + ", " + G(guid) + ", agent " + HandleText(agent) +
               ", controller " + HandleText(controller)))
    return c.early_status();
  return c.Return(c.s.CloseProtocol(handle, guid, agent, controller));
}

// Returns a snapshot in pool memory, which the caller frees; later opens and closes do not change
// it.
EFIAPI EFI_STATUS OpenProtocolInformationThunk(EFI_HANDLE handle, const EFI_GUID* guid,
                                               EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries,
                                               UINTN* count) {
  ServiceCall c(ServiceCall::kBoot, "OpenProtocolInformation", TPL_NOTIFY);
  if (!c.Begin(HandleText(handle) + ", " + G(guid))) return c.early_status();
  HandleRec* h = c.s.ValidHandle(handle);
  if (!h || !guid || !entries || !count) return c.Return(EFI_INVALID_PARAMETER);
  ProtoIface* pi = c.s.FindIface(h, *guid);
  if (!pi) return c.Return(EFI_NOT_FOUND);
  size_t n = pi->opens.size();
  VOID* buf = nullptr;
  // Room for at least one entry is requested, so an interface without opens still yields a real
  // buffer with a count of 0.
  EFI_STATUS st = c.s.AllocatePool(EfiBootServicesData,
                                   std::max<size_t>(n, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buf);
  if (EFI_ERROR(st)) return c.Return(EFI_OUT_OF_RESOURCES);
  auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(buf);
  for (size_t i = 0; i < n; ++i)
    out[i] = {pi->opens[i].agent, pi->opens[i].controller, pi->opens[i].attributes,
              pi->opens[i].count};
  *entries = out;
  *count = n;
  return c.Return(EFI_SUCCESS);
}

EFIAPI EFI_STATUS ProtocolsPerHandleThunk(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count) {
  ServiceCall c(ServiceCall::kBoot, "ProtocolsPerHandle", TPL_NOTIFY);
  if (!c.Begin(HandleText(handle))) return c.early_status();
  HandleRec* h = c.s.ValidHandle(handle);
  if (!h || !buffer || !count) return c.Return(EFI_INVALID_PARAMETER);
  size_t n = h->protos.size();
  VOID* buf = nullptr;
  if (EFI_ERROR(c.s.AllocatePool(EfiBootServicesData, std::max<size_t>(n, 1) * sizeof(EFI_GUID*), &buf)))
    return c.Return(EFI_OUT_OF_RESOURCES);
  auto* out = static_cast<EFI_GUID**>(buf);
  // The array belongs to the caller, but its elements point at the GUIDs inside the shared
  // protocol records and must not be freed.
  for (size_t i = 0; i < n; ++i) out[i] = &h->protos[i]->protocol->guid;
  *buffer = out;
  *count = n;
  return c.Return(EFI_SUCCESS);
}

// Only fills the queue and does not signal the event, so handles already present wait until the
// event is next signalled. The registration value is the address of the new NotifyReg, valid while
// it is in live_notifies.
EFIAPI EFI_STATUS RegisterProtocolNotifyThunk(const EFI_GUID* guid, EFI_EVENT event,
                                              VOID** registration) {
  ServiceCall c(ServiceCall::kBoot, "RegisterProtocolNotify", TPL_NOTIFY);
  if (!c.Begin(G(guid) + ", " + Ptr(event))) return c.early_status();
  EventRec* e = c.s.ValidEvent(event);
  if (!guid || !e || !registration) return c.Return(EFI_INVALID_PARAMETER);
  ProtocolRec* p = c.s.Protocol(*guid, true);
  // Handles that already carry the protocol are new for this registration too: a driver that
  // registers and then signals its event once sees the interfaces installed before it, one at a
  // time, and then every later installation, as firmware drivers rely on.
  std::vector<HandleRec*> present = c.s.HandlesWith(*guid);
  auto* n = new NotifyReg{kNotifyMagic, p, e, std::deque<HandleRec*>(present.begin(), present.end())};
  p->notifies.push_back(n);
  c.s.live_notifies.insert(n);
  *registration = n;
  return c.Return(EFI_SUCCESS);
}

// Bounds the walk through the variable arguments: 64 pairs are accepted, and a 65th sets too_many,
// which fails the call before anything changes.
constexpr int kMaxPairs = 64;

struct Pair {
  const EFI_GUID* guid;
  VOID* iface;
};

std::string PairsText(const std::vector<Pair>& pairs) {
  std::string out;
  for (const Pair& p : pairs) out += ", " + G(p.guid);
  return out;
}

// EFIAPI functions use the Microsoft calling convention, so the arguments need the ms variants of
// the va macros. The list ends at a null GUID, which has no interface after it. It is read before
// Begin so that the trace can name every GUID.
EFIAPI EFI_STATUS InstallMultipleThunk(EFI_HANDLE* handle, ...) {
  std::vector<Pair> pairs;
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  bool too_many = false;
  for (;;) {
    const EFI_GUID* g = __builtin_va_arg(ap, const EFI_GUID*);
    if (!g) break;
    VOID* iface = __builtin_va_arg(ap, VOID*);
    if (pairs.size() == kMaxPairs) {
      too_many = true;
      break;
    }
    pairs.push_back({g, iface});
  }
  __builtin_ms_va_end(ap);
  ServiceCall c(ServiceCall::kBoot, "InstallMultipleProtocolInterfaces", TPL_NOTIFY);
  if (!c.Begin((handle ? HandleText(*handle) : "NULL") + PairsText(pairs))) return c.early_status();
  if (!handle || too_many) return c.Return(EFI_INVALID_PARAMETER);
  Platform::Impl& s = c.s;
  // At TPL_NOTIFY, notification functions of that level or lower are held back until RestoreTpl,
  // so they do not run between the pairs of one call. Every return from here on must restore the
  // old level first.
  EFI_TPL old = s.RaiseTpl(TPL_NOTIFY);
  // A device path that some handle already carries cannot be installed again.
  for (const Pair& p : pairs) {
    // Only device paths with a non-null interface are compared, by size and then by bytes, so an
    // equal copy at another address counts as a duplicate.
    if (*p.guid != EFI_DEVICE_PATH_PROTOCOL_GUID || !p.iface) continue;
    auto* dp = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p.iface);
    size_t size = DevicePathSize(dp, false);
    for (HandleRec* h : s.HandlesWith(EFI_DEVICE_PATH_PROTOCOL_GUID)) {
      auto* other = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(s.FindIface(h, EFI_DEVICE_PATH_PROTOCOL_GUID)->iface);
      if (other && DevicePathSize(other, false) == size && std::memcmp(other, dp, size) == 0) {
        s.RestoreTpl(old);
        return c.Return(EFI_ALREADY_STARTED);
      }
    }
  }
  // Install writes a new handle into *handle with the first pair, and the following pairs then
  // join that handle. The original value is kept for the failure case.
  EFI_HANDLE original = *handle;
  EFI_STATUS st = EFI_SUCCESS;
  size_t done = 0;
  for (; done < pairs.size(); ++done) {
    st = s.Install(handle, pairs[done].guid, pairs[done].iface);
    if (EFI_ERROR(st)) break;
  }
  if (EFI_ERROR(st)) {
    // All or nothing: take back what this call installed.
    for (size_t i = done; i-- > 0;) s.Uninstall(*handle, pairs[i].guid, pairs[i].iface);
    *handle = original;
  }
  s.RestoreTpl(old);
  return c.Return(st);
}

// Removes all pairs or puts back those already removed. Any failure is reported as
// EFI_INVALID_PARAMETER, whatever Uninstall returned.
EFIAPI EFI_STATUS UninstallMultipleThunk(EFI_HANDLE handle, ...) {
  std::vector<Pair> pairs;
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  bool too_many = false;
  for (;;) {
    const EFI_GUID* g = __builtin_va_arg(ap, const EFI_GUID*);
    if (!g) break;
    VOID* iface = __builtin_va_arg(ap, VOID*);
    if (pairs.size() == kMaxPairs) {
      too_many = true;
      break;
    }
    pairs.push_back({g, iface});
  }
  __builtin_ms_va_end(ap);
  ServiceCall c(ServiceCall::kBoot, "UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
  if (!c.Begin(HandleText(handle) + PairsText(pairs))) return c.early_status();
  Platform::Impl& s = c.s;
  HandleRec* h = s.ValidHandle(handle);
  if (!h || too_many) return c.Return(EFI_INVALID_PARAMETER);
  // Removing the last protocol would free the handle, and a later failure could then not reinstall
  // on it. The pin keeps the same handle value valid until the outcome is known.
  ++h->pins;
  size_t done = 0;
  EFI_STATUS st = EFI_SUCCESS;
  for (; done < pairs.size(); ++done) {
    st = s.Uninstall(handle, pairs[done].guid, pairs[done].iface);
    if (EFI_ERROR(st)) break;
  }
  if (EFI_ERROR(st)) {
    for (size_t i = done; i-- > 0;) {
      // Install takes a pointer to the handle and writes through it, so a copy is passed. Being
      // non-null, it makes Install add to the existing handle.
      EFI_HANDLE again = handle;
      s.Install(&again, pairs[i].guid, pairs[i].iface);
    }
    st = EFI_INVALID_PARAMETER;
  }
  --h->pins;
  // Uninstall could not free the handle while it was pinned, so an empty one is released here.
  s.FreeHandleIfEmpty(h);
  return c.Return(st);
}

}  // namespace

std::string HandleLabel(EFI_HANDLE h) { return HandleText(h); }

// The table holds plain function pointers without a context argument; each thunk reaches the
// platform state through its ServiceCall.
void FillProtocolSlots(EFI_BOOT_SERVICES& bs) {
  bs.InstallProtocolInterface = InstallProtocolInterfaceThunk;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterfaceThunk;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceThunk;
  bs.HandleProtocol = HandleProtocolThunk;
  bs.OpenProtocol = OpenProtocolThunk;
  bs.CloseProtocol = CloseProtocolThunk;
  bs.OpenProtocolInformation = OpenProtocolInformationThunk;
  bs.ProtocolsPerHandle = ProtocolsPerHandleThunk;
  bs.RegisterProtocolNotify = RegisterProtocolNotifyThunk;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleThunk;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleThunk;
}

}  // namespace sim
