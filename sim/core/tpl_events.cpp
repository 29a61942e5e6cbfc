// Task priority levels, events, event groups and timers on the virtual clock.
//
// Signalled notifications wait in one queue per TPL and run whenever the TPL drops below
// theirs: highest TPL first, in signal order within a TPL. Timers fire while the virtual clock
// advances (Stall, WaitForEvent, the model's AdvanceBy), each at its own instant; at
// TPL_HIGH_LEVEL (interrupts off) they are held until the TPL drops.
#include <algorithm>
#include <cstring>

#include "sim/core/internal.h"

namespace sim {

// Keeps the event records and drives their notifications and timers. A signal, a check or an
// expired timer can place an event in the queue of its TPL, and DispatchPending empties the queues
// above the current TPL, calling each function at its event's level. AdvanceTo moves the virtual
// clock from deadline to deadline and signals the timers on the way; Stall, WaitForEvent and
// RestoreTpl go through it. The service functions at the end wrap these methods for the boot
// services table. Handles are record addresses, looked up here before they are dereferenced.
EventRec* Platform::Impl::ValidEvent(EFI_EVENT e) const {
  auto it = events.find(static_cast<const EventRec*>(e));
  return it == events.end() ? nullptr : it->second.get();
}

EFI_STATUS Platform::Impl::CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY fn,
                                       const VOID* ctx, const EFI_GUID* group, EFI_EVENT* out) {
  if (!out) return EFI_INVALID_PARAMETER;
  constexpr UINT32 kKnown = EVT_TIMER | EVT_RUNTIME | 0x20000000u | EVT_NOTIFY_WAIT |
                            EVT_NOTIFY_SIGNAL | 0x3u;
  if (type & ~kKnown) return EFI_INVALID_PARAMETER;
  // The low bits only occur in the two special signal types.
  if ((type & 0x3u) && type != EVT_SIGNAL_EXIT_BOOT_SERVICES &&
      type != EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)
    return EFI_INVALID_PARAMETER;
  if ((type & 0x20000000u) && type != EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  // The function and its TPL matter only with one of the notify bits. The TPL must lie strictly
  // between TPL_APPLICATION (4) and TPL_HIGH_LEVEL (31): at 4 it could not interrupt an
  // application, as dispatch needs a level above the current one.
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (!fn) return EFI_INVALID_PARAMETER;
    if (notify_tpl <= TPL_APPLICATION || notify_tpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  bool special = type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if (special && group) return EFI_INVALID_PARAMETER;

  auto e = std::make_unique<EventRec>();
  e->id = next_event_id++;
  e->type = type;
  e->tpl = (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) ? notify_tpl : 0;
  e->fn = (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) ? fn : nullptr;
  e->ctx = const_cast<VOID*>(ctx);
  e->by_model = model_depth > 0;
  if (group) {
    e->has_group = true;
    e->group = *group;
  } else if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    e->has_group = true;
    e->group = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    e->has_group = true;
    e->group = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  }
  EventRec* raw = e.get();
  events.emplace(raw, std::move(e));
  *out = raw;
  return EFI_SUCCESS;
}

// Queues and protocol notifies hold plain pointers to the record, so they are cleared before
// events.erase frees it. A notification still waiting in a queue is dropped and does not run.
EFI_STATUS Platform::Impl::CloseEvent(EventRec* e) {
  if (e->queued) {
    auto& q = queues[e->tpl];
    q.erase(std::remove(q.begin(), q.end(), e), q.end());
  }
  for (ProtocolRec& p : protocols) {
    for (auto it = p.notifies.begin(); it != p.notifies.end();) {
      if ((*it)->event == e) {
        live_notifies.erase(*it);
        delete *it;
        it = p.notifies.erase(it);
      } else {
        ++it;
      }
    }
  }
  events.erase(e);
  return EFI_SUCCESS;
}

void Platform::Impl::Queue(EventRec* e) {
  if (e->queued || !e->fn) return;
  e->queued = true;
  queues[e->tpl].push_back(e);
}

// Repeated signals merge while the flag is up: for EVT_NOTIFY_SIGNAL until the function is
// dispatched, for other events until CheckEvent consumes it. An EVT_NOTIFY_WAIT function is not
// queued here, because it runs when the event is checked.
void Platform::Impl::SignalOne(EventRec* e) {
  if (e->signaled) return;
  e->signaled = true;
  if (e->type & EVT_NOTIFY_SIGNAL) Queue(e);
}

void Platform::Impl::SignalGroup(const EFI_GUID& group) {
  std::vector<EventRec*> members;
  for (auto& [key, e] : events)
    if (e->has_group && e->group == group) members.push_back(e.get());
  // The map is keyed by address, so its order says nothing about age; sorting by id queues members
  // of one TPL in creation order.
  std::sort(members.begin(), members.end(),
            [](const EventRec* a, const EventRec* b) { return a->id < b->id; });
  for (EventRec* e : members) SignalOne(e);
}

void Platform::Impl::SignalEvent(EventRec* e) {
  if (e->has_group) {
    EFI_GUID g = e->group;
    SignalGroup(g);
  } else {
    SignalOne(e);
  }
  DispatchPending();
}

// Searches again from the top after each function, since that one may have signalled something
// higher. Entries at or below the current TPL stay queued until it drops.
void Platform::Impl::DispatchPending() {
  for (;;) {
    EFI_TPL level = TPL_HIGH_LEVEL;
    while (level > tpl && queues[level].empty()) --level;
    if (level <= tpl) return;
    EventRec* e = queues[level].front();
    queues[level].pop_front();
    // Both flags drop before the call, so a function that signals its own event queues it again
    // instead of losing the signal.
    e->queued = false;
    if (e->type & EVT_NOTIFY_SIGNAL) e->signaled = false;
    // Copied out because the function may close its own event, which frees the record; nothing
    // reads it after the call.
    EFI_EVENT_NOTIFY fn = e->fn;
    VOID* ctx = e->ctx;
    bool model_code = e->by_model;
    // Running at the event's level lets a nested dispatch interrupt only from above. The saved
    // value is put back whatever TPL the function left.
    EFI_TPL saved = tpl;
    tpl = level;
    {
      Callout driver(*this, model_code);
      fn(e, ctx);
    }
    tpl = saved;
  }
}

EFI_TPL Platform::Impl::RaiseTpl(EFI_TPL new_tpl) {
  EFI_TPL old = tpl;
  if (new_tpl < tpl) {
    Flag("RaiseTPL", TplName(new_tpl), "RaiseTPL below the current " + TplName(tpl));
    return old;
  }
  if (new_tpl > TPL_HIGH_LEVEL) {
    Flag("RaiseTPL", TplName(new_tpl), "TPL above TPL_HIGH_LEVEL");
    new_tpl = TPL_HIGH_LEVEL;
  }
  tpl = new_tpl;
  return old;
}

void Platform::Impl::RestoreTpl(EFI_TPL old_tpl) {
  if (old_tpl > tpl) {
    Flag("RestoreTPL", TplName(old_tpl), "RestoreTPL above the current " + TplName(tpl));
    return;
  }
  // Timers that came due at TPL_HIGH_LEVEL are caught up first. tpl has to be lowered before
  // AdvanceTo, which fires nothing at that level; DispatchPending then runs what signals had
  // queued.
  bool was_high = tpl >= TPL_HIGH_LEVEL;
  tpl = old_tpl;
  if (was_high && tpl < TPL_HIGH_LEVEL) AdvanceTo(clock.Now());  // timers held back
  DispatchPending();
}

EFI_STATUS Platform::Impl::CheckEvent(EventRec* e) {
  if (e->type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (e->signaled) {
    e->signaled = false;
    return EFI_SUCCESS;
  }
  // Gives the function a chance to signal its event. It runs at once only if the event's TPL is
  // above the current one; otherwise it stays queued and the answer is EFI_NOT_READY.
  if (e->type & EVT_NOTIFY_WAIT) {
    Queue(e);
    DispatchPending();
    if (e->signaled) {
      e->signaled = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_READY;
}

EventRec* Platform::Impl::NextTimer() const {
  EventRec* best = nullptr;
  for (auto& [key, e] : events) {
    if (!e->timer_armed) continue;
    if (!best || e->deadline < best->deadline ||
        (e->deadline == best->deadline && e->timer_seq < best->timer_seq))
      best = e.get();
  }
  return best;
}

// With timers at 100 and 250 and a target of 300, the clock stops at 100, 250 and 300. The next
// timer is picked afresh at each step, as a notification may arm, cancel or close timers.
void Platform::Impl::AdvanceTo(uint64_t when) {
  for (;;) {
    if (tpl >= TPL_HIGH_LEVEL || !boot_services_active) break;
    EventRec* e = NextTimer();
    uint64_t next = e ? e->deadline : UINT64_MAX;
    bool watchdog = watchdog_deadline && watchdog_deadline <= next;
    if (watchdog) next = watchdog_deadline;
    if (next == UINT64_MAX || next > when) break;
    clock.SetRaw(next);
    if (watchdog) {
      watchdog_deadline = 0;
      self.Reset(EfiResetCold, EFI_TIMEOUT, {}, "watchdog timer expired");
    }
    // The timer is re-armed or disarmed before the signal, so a notification may call SetTimer or
    // CloseEvent on this event and its change stands.
    if (e->period) {
      e->deadline += e->period;
      if (e->deadline <= clock.Now()) e->deadline = clock.Now() + e->period;
      e->timer_seq = next_timer_seq++;
    } else {
      e->timer_armed = false;
    }
    SignalEvent(e);
  }
  clock.SetRaw(when);
  if (time_limit_ns && clock.Now() >= time_limit_ns && time_limit_handler) time_limit_handler();
}

EFI_STATUS Platform::Impl::SetTimer(EventRec* e, EFI_TIMER_DELAY type, UINT64 trigger) {
  if (!(e->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  if (type > TimerRelative) return EFI_INVALID_PARAMETER;
  e->timer_armed = false;
  if (type == TimerCancel) return EFI_SUCCESS;
  uint64_t tick = options.timer_tick_ns;
  uint64_t now = clock.Now();
  uint64_t delay = trigger * 100;  // TriggerTime counts 100 ns units
  if (type == TimerPeriodic) {
    // A zero period becomes one tick; with a period of 0, AdvanceTo would see a one-shot timer
    // here.
    e->period = delay ? delay : tick;
    e->deadline = now + e->period;
  } else {
    e->period = 0;
    // With a tick of 10 ms and now at 25 ms, a zero trigger gives 30 ms; exactly at 30 ms it gives
    // 40 ms, so the deadline lies strictly ahead.
    e->deadline = delay ? now + delay : (now / tick + 1) * tick;  // 0: the next tick
  }
  e->timer_armed = true;
  e->timer_seq = next_timer_seq++;
  return EFI_SUCCESS;
}

// Checks the events in list order, moves the clock to the next instant at which something can
// change, and checks again. The first signalled entry wins, and only its signal is consumed.
EFI_STATUS Platform::Impl::WaitForEvent(UINTN count, EFI_EVENT* list, UINTN* index) {
  if (!index || !list || count == 0) return EFI_INVALID_PARAMETER;
  if (tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  bool polled = false;
  for (UINTN i = 0; i < count; ++i) {
    EventRec* e = ValidEvent(list[i]);
    if (!e || (e->type & EVT_NOTIFY_SIGNAL)) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    if (e->type & EVT_NOTIFY_WAIT) polled = true;
  }
  const uint64_t start = clock.Now();
  for (;;) {
    for (UINTN i = 0; i < count; ++i) {
      EventRec* e = ValidEvent(list[i]);
      if (!e) {  // closed by a notification function meanwhile
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (CheckEvent(e) == EFI_SUCCESS) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    uint64_t now = clock.Now();
    if (now - start >= options.wait_give_up_ns) {
      Flag("WaitForEvent", std::to_string(count) + " events",
           "nothing was signalled within the wait limit of the virtual clock");
      return EFI_DEVICE_ERROR;
    }
    EventRec* t = NextTimer();
    uint64_t next = t ? t->deadline : UINT64_MAX;
    if (watchdog_deadline && watchdog_deadline < next) next = watchdog_deadline;
    // An EVT_NOTIFY_WAIT function may look at state that no timer announces, so it is polled. With
    // now at 1000, a poll step of 500 and a timer at 1200, the clock goes to 1200; without the
    // timer, to 1500.
    if (polled) next = std::min(next, now + options.wait_poll_ns);
    if (next != UINT64_MAX) {
      // An overdue deadline may lie in the past; max keeps the target from falling behind the
      // clock.
      AdvanceTo(std::max(next, now));
      continue;
    }
    // Reached with no timer, watchdog or polled event, so advancing the clock cannot help. The
    // hook may make something happen, and true means the events are checked again.
    if (idle_hook) {
      bool progress;
      {
        ModelScope model(self);
        progress = idle_hook();
      }
      if (progress) continue;
    }
    Flag("WaitForEvent", std::to_string(count) + " events",
         "waits forever: no timer is armed and nothing else can signal the events");
    return EFI_DEVICE_ERROR;
  }
}

// ---- The services ------------------------------------------------------------------------------
namespace {

// There is no status to return, so a refused call answers with the current TPL.
EFIAPI EFI_TPL RaiseTPL(EFI_TPL new_tpl) {
  ServiceCall c(ServiceCall::kBoot, "RaiseTPL");
  if (!c.Begin(TplName(new_tpl))) return c.s.tpl;
  EFI_TPL old = c.s.RaiseTpl(new_tpl);
  c.ReturnVoid();
  return old;
}

EFIAPI VOID RestoreTPL(EFI_TPL old_tpl) {
  ServiceCall c(ServiceCall::kBoot, "RestoreTPL");
  if (!c.Begin(TplName(old_tpl))) return;
  c.s.RestoreTpl(old_tpl);
  c.ReturnVoid();
}

EFIAPI EFI_STATUS CreateEventThunk(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx,
                                   EFI_EVENT* event) {
  ServiceCall c(ServiceCall::kBoot, "CreateEvent", TPL_NOTIFY);
  if (!c.Begin(Hex(type) + ", " + TplName(tpl))) return c.early_status();
  return c.Return(c.s.CreateEvent(type, tpl, fn, ctx, nullptr, event));
}

EFIAPI EFI_STATUS CreateEventExThunk(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn,
                                     const VOID* ctx, const EFI_GUID* group, EFI_EVENT* event) {
  ServiceCall c(ServiceCall::kBoot, "CreateEventEx", TPL_NOTIFY);
  if (!c.Begin(Hex(type) + ", " + TplName(tpl) + ", " + G(group))) return c.early_status();
  return c.Return(c.s.CreateEvent(type, tpl, fn, ctx, group, event));
}

EFIAPI EFI_STATUS SetTimerThunk(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  ServiceCall c(ServiceCall::kBoot, "SetTimer", TPL_NOTIFY);
  static const char* const kTypes[] = {"TimerCancel", "TimerPeriodic", "TimerRelative"};
  // kTypes is indexed only after the range check. The temporary from Hex lives until the whole
  // condition is evaluated, so its c_str() stays valid.
  if (!c.Begin(Ptr(event) + ", " + (type <= TimerRelative ? kTypes[type] : Hex(type).c_str()) +
               ", " + std::to_string(trigger)))
    return c.early_status();
  EventRec* e = c.s.ValidEvent(event);
  if (!e) return c.Return(EFI_INVALID_PARAMETER);
  return c.Return(c.s.SetTimer(e, type, trigger));
}

EFIAPI EFI_STATUS WaitForEventThunk(UINTN count, EFI_EVENT* list, UINTN* index) {
  ServiceCall c(ServiceCall::kBoot, "WaitForEvent", TPL_APPLICATION);
  if (!c.Begin(std::to_string(count) + " events")) return c.early_status();
  return c.Return(c.s.WaitForEvent(count, list, index));
}

EFIAPI EFI_STATUS SignalEventThunk(EFI_EVENT event) {
  ServiceCall c(ServiceCall::kBoot, "SignalEvent");
  if (!c.Begin(Ptr(event))) return c.early_status();
  EventRec* e = c.s.ValidEvent(event);
  if (!e) return c.Return(EFI_INVALID_PARAMETER);
  c.s.SignalEvent(e);
  return c.Return(EFI_SUCCESS);
}

EFIAPI EFI_STATUS CloseEventThunk(EFI_EVENT event) {
  ServiceCall c(ServiceCall::kBoot, "CloseEvent", TPL_NOTIFY);
  if (!c.Begin(Ptr(event))) return c.early_status();
  EventRec* e = c.s.ValidEvent(event);
  if (!e) return c.Return(EFI_INVALID_PARAMETER);
  return c.Return(c.s.CloseEvent(e));
}

EFIAPI EFI_STATUS CheckEventThunk(EFI_EVENT event) {
  ServiceCall c(ServiceCall::kBoot, "CheckEvent", TPL_NOTIFY);
  if (!c.Begin(Ptr(event))) return c.early_status();
  EventRec* e = c.s.ValidEvent(event);
  if (!e) return c.Return(EFI_INVALID_PARAMETER);
  return c.Return(c.s.CheckEvent(e));
}

EFIAPI EFI_STATUS StallThunk(UINTN microseconds) {
  ServiceCall c(ServiceCall::kBoot, "Stall");
  if (!c.Begin(std::to_string(microseconds) + " us")) return c.early_status();
  // Microseconds become nanoseconds: a stall of 50 advances 50000. Timers due in between fire
  // inside the call.
  c.s.AdvanceTo(c.s.clock.Now() + static_cast<uint64_t>(microseconds) * 1000);
  return c.Return(EFI_SUCCESS);
}

}  // namespace

void FillEventSlots(EFI_BOOT_SERVICES& bs) {
  bs.RaiseTPL = RaiseTPL;
  bs.RestoreTPL = RestoreTPL;
  bs.CreateEvent = CreateEventThunk;
  bs.CreateEventEx = CreateEventExThunk;
  bs.SetTimer = SetTimerThunk;
  bs.WaitForEvent = WaitForEventThunk;
  bs.SignalEvent = SignalEventThunk;
  bs.CloseEvent = CloseEventThunk;
  bs.CheckEvent = CheckEventThunk;
  bs.Stall = StallThunk;
}

}  // namespace sim
