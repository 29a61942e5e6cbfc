// Finding handles and interfaces: LocateHandle, LocateHandleBuffer, LocateProtocol (with a
// notification registration) and LocateDevicePath.
#include <cstring>

#include "sim/core/internal.h"

namespace sim {
namespace {

// The key comes from the caller, so it is only compared with the live registrations, not
// dereferenced. A null or unknown key gives nullptr.
NotifyReg* ValidRegistration(Platform::Impl& s, VOID* key) {
  auto* n = static_cast<NotifyReg*>(key);
  return key && s.live_notifies.count(n) ? n : nullptr;
}

// The next handle a registration has not handed out yet that still carries the protocol.
HandleRec* PeekNew(Platform::Impl& s, NotifyReg* n) {
  // Entries whose handle is gone or has lost the protocol are dropped for good. The handle
  // returned stays at the front, so repeated peeks give the same one until the caller pops it.
  // ValidHandle is asked first, so FindIface is not reached with a handle it rejects.
  while (!n->pending.empty()) {
    HandleRec* h = n->pending.front();
    if (s.ValidHandle(h) && s.FindIface(h, n->protocol->guid)) return h;
    n->pending.pop_front();
  }
  return nullptr;
}

// Collects the handles of a search; for ByRegisterNotify the one next handle (not consumed).
EFI_STATUS Search(Platform::Impl& s, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key,
                  std::vector<HandleRec*>* out, NotifyReg** reg) {
  *reg = nullptr;
  // guid matters only for ByProtocol and key only for ByRegisterNotify. A non-null *reg on success
  // tells the caller that it has a pending entry to pop.
  switch (type) {
    case AllHandles:
      *out = s.handles;
      break;
    case ByProtocol:
      if (!guid) return EFI_INVALID_PARAMETER;
      *out = s.HandlesWith(*guid);
      break;
    case ByRegisterNotify: {
      NotifyReg* n = ValidRegistration(s, key);
      if (!n) return EFI_INVALID_PARAMETER;
      // With nothing pending, out stays empty and the search ends in EFI_NOT_FOUND, unlike a bad
      // key, which is EFI_INVALID_PARAMETER.
      if (HandleRec* h = PeekNew(s, n)) out->push_back(h);
      *reg = n;
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// This runs for the trace before the arguments are checked, so an unknown search type must yield
// text as well.
std::string SearchText(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid) {
  switch (type) {
    case AllHandles: return "AllHandles";
    case ByProtocol: return "ByProtocol, " + G(guid);
    case ByRegisterNotify: return "ByRegisterNotify";
    default: return Hex(type);
  }
}

EFIAPI EFI_STATUS LocateHandleThunk(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key,
                                    UINTN* size, EFI_HANDLE* buffer) {
  // TPL_NOTIFY is the highest level at which the call is not flagged. Exits after a successful
  // Begin go through Return, which gives the trace the status.
  ServiceCall c(ServiceCall::kBoot, "LocateHandle", TPL_NOTIFY);
  if (!c.Begin(SearchText(type, guid))) return c.early_status();
  if (!size) return c.Return(EFI_INVALID_PARAMETER);
  std::vector<HandleRec*> found;
  NotifyReg* reg;
  EFI_STATUS st = Search(c.s, type, guid, key, &found, &reg);
  if (EFI_ERROR(st)) return c.Return(st);
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // The size is tested before buffer, so a caller can pass a null buffer with *size 0 to learn the
  // size needed. Three handles of 8 bytes report 24.
  if (*size < needed) {
    *size = needed;
    return c.Return(EFI_BUFFER_TOO_SMALL);
  }
  if (!buffer) return c.Return(EFI_INVALID_PARAMETER);
  for (size_t i = 0; i < found.size(); ++i) buffer[i] = found[i];
  *size = needed;
  // The pending handle is consumed only now, so a caller that got EFI_BUFFER_TOO_SMALL finds the
  // same handle on its retry.
  if (reg) reg->pending.pop_front();
  return c.Return(EFI_SUCCESS);
}

EFIAPI EFI_STATUS LocateHandleBufferThunk(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid,
                                          VOID* key, UINTN* count, EFI_HANDLE** buffer) {
  ServiceCall c(ServiceCall::kBoot, "LocateHandleBuffer", TPL_NOTIFY);
  if (!c.Begin(SearchText(type, guid))) return c.early_status();
  if (!count || !buffer) return c.Return(EFI_INVALID_PARAMETER);
  *count = 0;
  *buffer = nullptr;
  // Both outputs are already cleared, so a failed search or allocation leaves a count of 0 and a
  // null buffer.
  std::vector<HandleRec*> found;
  NotifyReg* reg;
  EFI_STATUS st = Search(c.s, type, guid, key, &found, &reg);
  if (EFI_ERROR(st)) return c.Return(st);
  VOID* buf = nullptr;
  // The array is pool memory that passes to the caller, who releases it with FreePool.
  if (EFI_ERROR(c.s.AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &buf)))
    return c.Return(EFI_OUT_OF_RESOURCES);
  auto* out = static_cast<EFI_HANDLE*>(buf);
  for (size_t i = 0; i < found.size(); ++i) out[i] = found[i];
  *count = found.size();
  *buffer = out;
  // Popped only once the allocation has succeeded; a failed one leaves the handle pending.
  if (reg) reg->pending.pop_front();
  return c.Return(EFI_SUCCESS);
}

EFIAPI EFI_STATUS LocateProtocolThunk(const EFI_GUID* guid, VOID* registration, VOID** iface) {
  ServiceCall c(ServiceCall::kBoot, "LocateProtocol", TPL_NOTIFY);
  if (!c.Begin(G(guid) + (registration ? ", registration" : ""))) return c.early_status();
  if (!guid || !iface) return c.Return(EFI_INVALID_PARAMETER);
  *iface = nullptr;
  Platform::Impl& s = c.s;
  if (registration) {
    NotifyReg* n = ValidRegistration(s, registration);
    if (!n) return c.Return(EFI_NOT_FOUND);
    HandleRec* h = PeekNew(s, n);
    if (!h) return c.Return(EFI_NOT_FOUND);
    // Each successful call with a registration moves on by one handle, so repeated calls walk
    // through the new ones until EFI_NOT_FOUND.
    n->pending.pop_front();
    ProtoIface* pi = s.FindIface(h, *guid);
    // PeekNew checked the registration's own protocol, but the lookup uses the guid passed in,
    // which can be a different one.
    if (!pi) return c.Return(EFI_NOT_FOUND);
    *iface = pi->iface;
    return c.Return(EFI_SUCCESS);
  }
  // The handles are in creation order, so the oldest handle with the protocol supplies the
  // interface.
  for (HandleRec* h : s.handles) {
    if (ProtoIface* pi = s.FindIface(h, *guid)) {
      *iface = pi->iface;
      return c.Return(EFI_SUCCESS);
    }
  }
  return c.Return(EFI_NOT_FOUND);
}

// True when `prefix_size` bytes of `path` end on a node boundary.
bool NodeBoundary(const EFI_DEVICE_PATH_PROTOCOL* path, size_t prefix_size) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  size_t at = 0;
  // With nodes of 12 and 6 bytes, a prefix of 12 stops at 12 and matches, while a prefix of 14
  // runs on to 18 and fails. A prefix of 0 is a boundary too.
  while (at < prefix_size) {
    auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + at);
    size_t len = node->Length[0] | (node->Length[1] << 8);
    // A length below the node header could keep the walk from advancing, and an end node means the
    // path stops before the prefix does.
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL) || IsEndNode(node)) return false;
    at += len;
  }
  return at == prefix_size;
}

// Finds the handle whose device path is the longest leading part of *path, then moves *path past
// that part. If the whole path matched, *path is left at its end node.
EFIAPI EFI_STATUS LocateDevicePathThunk(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                        EFI_HANDLE* device) {
  ServiceCall c(ServiceCall::kBoot, "LocateDevicePath", TPL_NOTIFY);
  if (!c.Begin(G(guid))) return c.early_status();
  if (!guid || !path || !*path || !device) return c.Return(EFI_INVALID_PARAMETER);
  Platform::Impl& s = c.s;
  const EFI_DEVICE_PATH_PROTOCOL* src = *path;
  size_t src_size = DevicePathSize(src, false);  // up to the end of the first instance
  HandleRec* best = nullptr;
  size_t best_size = 0;
  for (HandleRec* h : s.HandlesWith(*guid)) {
    ProtoIface* dpi = s.FindIface(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (!dpi || !dpi->iface) continue;
    auto* hdp = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(dpi->iface);
    size_t size = DevicePathSize(hdp, false);
    // A longer path cannot be a prefix, and skipping it keeps memcmp within src. On equal sizes
    // the earlier handle stays. Testing best first lets an empty device path match when nothing
    // else has.
    if (size > src_size || (best && size <= best_size)) continue;
    // Equal bytes are not enough: the prefix must also end between two nodes of src, or *path
    // would later point into the middle of one.
    if (std::memcmp(hdp, src, size) != 0 || !NodeBoundary(src, size)) continue;
    best = h;
    best_size = size;
  }
  if (!best) return c.Return(EFI_NOT_FOUND);
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) + best_size);
  return c.Return(EFI_SUCCESS);
}

}  // namespace

// The thunks are local to this file, so these four slots are how callers reach them.
void FillLocateSlots(EFI_BOOT_SERVICES& bs) {
  bs.LocateHandle = LocateHandleThunk;
  bs.LocateHandleBuffer = LocateHandleBufferThunk;
  bs.LocateProtocol = LocateProtocolThunk;
  bs.LocateDevicePath = LocateDevicePathThunk;
}

}  // namespace sim
