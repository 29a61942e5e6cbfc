// ConnectController and DisconnectController over EFI_DRIVER_BINDING_PROTOCOL.
//
// Connect tries drivers in this order, each at most once: the caller's list, the platform
// driver override, the driver family overrides (highest version first), the controller's bus
// specific driver override, then every driver binding by Version (highest first, creation order
// among equals). Supported then Start; after a Start the order is rebuilt (it may have added
// drivers) and the remaining drivers get their turn. Children are the handles that opened a
// protocol of the controller BY_CHILD_CONTROLLER.
#include <algorithm>

#include "sim/core/internal.h"

namespace sim {
namespace {

// True when the driver binding on `h` belongs to a device model rather than a driver under test.
bool ModelDriver(Platform::Impl& s, EFI_HANDLE h) {
  // A dead handle, or one without a driver binding, gives false and is thus treated as a driver
  // under test.
  HandleRec* r = s.ValidHandle(h);
  ProtoIface* pi = r ? s.FindIface(r, EFI_DRIVER_BINDING_PROTOCOL_GUID) : nullptr;
  return pi && pi->by_model;
}

// Gives null for a dead handle, for a handle without the protocol and for a null interface. Driver
// code can uninstall a binding at any callout, so callers look it up again from the handle and do
// not carry the pointer from one driver to the next.
EFI_DRIVER_BINDING_PROTOCOL* Binding(Platform::Impl& s, EFI_HANDLE h) {
  HandleRec* r = s.ValidHandle(h);
  if (!r) return nullptr;
  ProtoIface* pi = s.FindIface(r, EFI_DRIVER_BINDING_PROTOCOL_GUID);
  return pi ? static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(pi->iface) : nullptr;
}

// Binding handles belonging to a driver named by an image handle (or a binding handle).
std::vector<EFI_HANDLE> BindingsOf(Platform::Impl& s, EFI_HANDLE image) {
  std::vector<EFI_HANDLE> out;
  // An image handle that carries a binding itself comes first; the h != image test below keeps it
  // from being listed twice.
  if (Binding(s, image)) out.push_back(image);
  for (HandleRec* h : s.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
    auto* b = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(
        s.FindIface(h, EFI_DRIVER_BINDING_PROTOCOL_GUID)->iface);
    if (b && b->ImageHandle == image && h != image) out.push_back(h);
  }
  return out;
}

// Builds the list of candidates from five sources, where the first mention of a handle fixes its
// place. With drivers A (version 0x20) and B (version 0x10) and a context of just B, the result is
// B, A. Calls into override protocols happen on the way, so the set of handles can change while
// the list is built.
std::vector<EFI_HANDLE> DriverOrder(Platform::Impl& s, HandleRec* controller,
                                    EFI_HANDLE* context) {
  std::vector<EFI_HANDLE> order;
  auto add = [&](EFI_HANDLE h) {
    // Handles without a usable binding are dropped here, so the sources need not filter their own
    // entries.
    if (Binding(s, h) && std::find(order.begin(), order.end(), h) == order.end())
      order.push_back(h);
  };
  // The caller's list ends with a null handle; the cap of 1024 bounds the walk if that terminator
  // is absent.
  if (context)
    for (size_t i = 0; context[i] && i < 1024; ++i) add(context[i]);

  if (auto hs = s.HandlesWith(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID); !hs.empty()) {
    auto* pdo = static_cast<EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL*>(
        s.FindIface(hs.front(), EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID)->iface);
    // GetDriver takes the previous image and replaces it with the next one, so null asks for the
    // first and the variable must keep its value between rounds. The guard ends the loop for an
    // override that never reports an end.
    EFI_HANDLE image = nullptr;
    for (int guard = 0; pdo && pdo->GetDriver && guard < 1024; ++guard) {
      EFI_STATUS st;
      {
        // The inner block limits the Callout to the driver's own code; the lookups that follow run
        // outside it.
        Callout driver(s);
        st = pdo->GetDriver(pdo, controller, &image);
      }
      if (EFI_ERROR(st) || !image) break;
      for (EFI_HANDLE b : BindingsOf(s, image)) add(b);
    }
  }

  {
    std::vector<std::pair<UINT32, EFI_HANDLE>> family;
    for (HandleRec* h : s.HandlesWith(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID)) {
      auto* dfo = static_cast<EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL*>(
          s.FindIface(h, EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID)->iface);
      // A family override counts only on a handle that also has a driver binding, because that
      // handle is what gets added.
      if (!dfo || !dfo->GetVersion || !Binding(s, h)) continue;
      UINT32 v;
      {
        Callout driver(s);
        v = dfo->GetVersion(dfo);
      }
      family.push_back({v, h});
    }
    // Versions are gathered before sorting so that GetVersion runs once per handle and not inside
    // the comparison. Equal versions keep the order of HandlesWith.
    std::stable_sort(family.begin(), family.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [v, h] : family) add(h);
  }

  // This override sits on the controller itself, which is why GetDriver is not told the controller
  // here, unlike the platform override.
  if (ProtoIface* pi = s.FindIface(controller, EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID)) {
    auto* bso = static_cast<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL*>(pi->iface);
    EFI_HANDLE image = nullptr;
    for (int guard = 0; bso && bso->GetDriver && guard < 1024; ++guard) {
      EFI_STATUS st;
      {
        Callout driver(s);
        st = bso->GetDriver(bso, &image);
      }
      if (EFI_ERROR(st) || !image) break;
      for (EFI_HANDLE b : BindingsOf(s, image)) add(b);
    }
  }

  // Fetched after the callouts above, so bindings that those calls installed or removed are taken
  // into account.
  std::vector<HandleRec*> all = s.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID);
  std::stable_sort(all.begin(), all.end(), [&](HandleRec* a, HandleRec* b) {
    return Binding(s, a)->Version > Binding(s, b)->Version;
  });
  for (HandleRec* h : all) add(h);
  return order;
}

// Handles that opened some protocol of `controller` BY_CHILD_CONTROLLER (optionally: for `agent`).
std::vector<EFI_HANDLE> Children(Platform::Impl& s, HandleRec* controller, EFI_HANDLE agent) {
  // A null agent accepts children of any driver. A child that opened several protocols is listed
  // once.
  std::vector<EFI_HANDLE> out;
  for (auto& pi : controller->protos)
    for (const OpenEntry& o : pi->opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (!agent || o.agent == agent) &&
          s.ValidHandle(o.controller) &&
          std::find(out.begin(), out.end(), o.controller) == out.end())
        out.push_back(o.controller);
  // Sorting by id makes the order independent of which protocol or open entry was found first, so
  // runs are repeatable.
  std::sort(out.begin(), out.end(), [](EFI_HANDLE a, EFI_HANDLE b) {
    return static_cast<HandleRec*>(a)->id < static_cast<HandleRec*>(b)->id;
  });
  return out;
}

}  // namespace

// Repeats passes over DriverOrder until one pass starts nothing. The list in tried spans the
// passes: if A refuses and B starts while adding D, the new order may be D, A, B, C, but just D
// and C are offered the controller.
EFI_STATUS Platform::Impl::ConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers,
                                             EFI_DEVICE_PATH_PROTOCOL* remaining, bool recursive) {
  HandleRec* h = ValidHandle(controller);
  if (!h) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> tried;
  bool started = false;
  for (;;) {
    bool started_now = false;
    for (EFI_HANDLE d : DriverOrder(*this, h, drivers)) {
      if (std::find(tried.begin(), tried.end(), d) != tried.end()) continue;
      // Recorded before Supported is called, so a refusal also counts as the driver's one turn;
      // without this the outer loop could repeat forever.
      tried.push_back(d);
      // Looked up anew because a driver called earlier in this pass may have uninstalled the
      // binding.
      EFI_DRIVER_BINDING_PROTOCOL* b = Binding(*this, d);
      if (!b) continue;
      const bool model_code = ModelDriver(*this, d);
      EFI_STATUS st;
      {
        Callout driver(*this, model_code);
        st = b->Supported(b, controller, remaining);
      }
      // Supported is driver code and may have removed the controller, in which case Start must not
      // be called on it.
      if (st != EFI_SUCCESS || !ValidHandle(controller)) continue;
      {
        Callout driver(*this, model_code);
        st = b->Start(b, controller, remaining);
      }
      if (st == EFI_SUCCESS) {
        started = started_now = true;
        break;  // rebuild the order: Start may have added drivers
      }
    }
    if (!started_now || !ValidHandle(controller)) break;
  }
  // A child that is also its own ancestor would recurse forever: the depth is bounded.
  if (recursive && ValidHandle(controller) && connect_depth < 64) {
    ++connect_depth;
    // Children returns its own list, so connecting one child cannot disturb the iteration. It can
    // remove a sibling, though, hence the check on each handle. The caller's driver list and
    // remaining path are not passed down.
    for (EFI_HANDLE child : Children(*this, h, nullptr))
      if (ValidHandle(child)) ConnectController(child, nullptr, nullptr, true);
    --connect_depth;
  }
  // Reports on this controller alone: drivers started on children do not turn EFI_NOT_FOUND into
  // success.
  return started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Works agent by agent: children are disconnected first, then the agent's Stop is called for them,
// then Stop is called for the controller. With no matching agent there is nothing to stop and the
// result is EFI_SUCCESS.
EFI_STATUS Platform::Impl::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver,
                                                EFI_HANDLE child) {
  HandleRec* h = ValidHandle(controller);
  if (!h) return EFI_INVALID_PARAMETER;
  if (driver && !ValidHandle(driver)) return EFI_INVALID_PARAMETER;
  if (child && !ValidHandle(child)) return EFI_INVALID_PARAMETER;

  // The drivers managing the controller: agents holding a BY_DRIVER open on it.
  std::vector<EFI_HANDLE> agents;
  // Collected into a separate list because Stop normally closes the very open entries being walked
  // here.
  for (auto& pi : h->protos)
    for (const OpenEntry& o : pi->opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
          std::find(agents.begin(), agents.end(), o.agent) == agents.end())
        agents.push_back(o.agent);
  // The driver may be named by its binding handle or by its image handle; an agent stays in the
  // list if either one matches.
  if (driver) {
    std::erase_if(agents, [&](EFI_HANDLE a) {
      if (a == driver) return false;
      EFI_DRIVER_BINDING_PROTOCOL* b = Binding(*this, a);
      return !b || b->ImageHandle != driver;
    });
  }

  EFI_STATUS result = EFI_SUCCESS;
  // The pin holds the record while Stop may remove the controller's last protocol; h is still used
  // after the loop.
  ++h->pins;
  for (EFI_HANDLE agent : agents) {
    EFI_DRIVER_BINDING_PROTOCOL* b = Binding(*this, agent);
    // Stopping an earlier agent may have taken away this binding or the controller.
    if (!b || !ValidHandle(controller)) continue;
    std::vector<EFI_HANDLE> children = Children(*this, h, agent);
    std::vector<EFI_HANDLE> stop;
    if (child) {
      // An agent that does not manage the named child is passed over without counting as a
      // failure.
      if (std::find(children.begin(), children.end(), child) == children.end()) continue;
      stop.push_back(child);
    } else {
      stop = children;
    }
    // Drivers on the children go first.
    for (EFI_HANDLE c : stop)
      if (ValidHandle(c)) DisconnectController(c, nullptr, nullptr);
    // Disconnecting a child can destroy it or a sibling, and Stop must not receive dead handles.
    std::erase_if(stop, [&](EFI_HANDLE c) { return !ValidHandle(c); });
    const bool model_code = ModelDriver(*this, agent);
    EFI_STATUS st = EFI_SUCCESS;
    // With two children the driver sees Stop with 2 handles, then Stop with 0 to release the
    // controller. With a named child the second call is left out, since the driver stays on the
    // controller. If no child is left, the first call is skipped.
    if (!stop.empty()) {
      Callout drv(*this, model_code);
      st = b->Stop(b, controller, stop.size(), stop.data());
    }
    if (!EFI_ERROR(st) && !child) {
      Callout drv(*this, model_code);
      st = b->Stop(b, controller, 0, nullptr);
    }
    // A failure does not end the loop: the remaining agents are still stopped, and the driver's
    // own error code is replaced by EFI_DEVICE_ERROR.
    if (EFI_ERROR(st)) result = EFI_DEVICE_ERROR;
  }
  --h->pins;
  // Must come after the pin is dropped; h may be gone once this returns.
  FreeHandleIfEmpty(h);
  return result;
}

namespace {

EFIAPI EFI_STATUS ConnectControllerThunk(EFI_HANDLE controller, EFI_HANDLE* drivers,
                                         EFI_DEVICE_PATH_PROTOCOL* remaining, BOOLEAN recursive) {
  ServiceCall c(ServiceCall::kBoot, "ConnectController", TPL_CALLBACK);
  std::string args = HandleLabel(controller) + (drivers ? ", drivers" : "") +
                     (remaining ? ", remaining path" : "") + (recursive ? ", recursive" : "");
  if (!c.Begin(args)) return c.early_status();
  // Any nonzero BOOLEAN counts as true.
  return c.Return(c.s.ConnectController(controller, drivers, remaining, recursive != 0));
}

// A null driver stands for every managing driver and a null child for all children, so both are
// passed on unchecked.
EFIAPI EFI_STATUS DisconnectControllerThunk(EFI_HANDLE controller, EFI_HANDLE driver,
                                            EFI_HANDLE child) {
  ServiceCall c(ServiceCall::kBoot, "DisconnectController", TPL_CALLBACK);
  if (!c.Begin(HandleLabel(controller) + ", driver " + HandleLabel(driver) + ", child " +
               HandleLabel(child)))
    return c.early_status();
  return c.Return(c.s.DisconnectController(controller, driver, child));
}

}  // namespace

// Fills the two slots of this family in the table that FillBootServices is building.
void FillDriverModelSlots(EFI_BOOT_SERVICES& bs) {
  bs.ConnectController = ConnectControllerThunk;
  bs.DisconnectController = DisconnectControllerThunk;
}

}  // namespace sim
