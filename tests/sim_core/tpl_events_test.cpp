// TPL and notification order, event groups, CheckEvent/WaitForEvent, timers on the virtual clock.
#include <string>
#include <vector>

#include "tests/sim_core/fixture.h"

namespace sim_test {
namespace {

// Checks when event notifications run, in what order, and how waits and timers move the virtual
// clock. CoreEvents points this global at its own log for the length of a test. Events made by
// Make call Record, which counts the call, notes the TPL and appends the note's name to the log. A
// typical test raises the TPL to hold notifications back, signals, restores the TPL and then
// compares counts or the log.
std::vector<std::string>* g_log;

// Passed by pointer as the event's context, so a note has to outlive any notification of its
// event.
struct Note {
  const char* name;
  EFI_BOOT_SERVICES* bs;
  EFI_TPL seen_tpl = 0;
  int calls = 0;
};

EFIAPI VOID Record(EFI_EVENT, VOID* ctx) {
  auto* n = static_cast<Note*>(ctx);
  ++n->calls;
  // Boot services have no call that just reads the TPL, but RaiseTPL returns the previous one.
  // Raising to the highest level is valid from any level, and the restore puts the level back at
  // once.
  EFI_TPL cur = n->bs->RaiseTPL(TPL_HIGH_LEVEL);
  n->bs->RestoreTPL(cur);
  n->seen_tpl = cur;
  // The null check covers a notification that runs when no fixture has its log attached.
  if (g_log) g_log->push_back(n->name);
}

class CoreEvents : public PlatformTest {
 protected:
  CoreEvents() { g_log = &log_; }
  // Runs before log_ is destroyed and before the base class is torn down, so a late notification
  // finds null and not a dead vector.
  ~CoreEvents() override { g_log = nullptr; }
  // A failed creation is reported without ending the test, and the caller then gets null.
  EFI_EVENT Make(UINT32 type, EFI_TPL tpl, Note* n, const EFI_GUID* group = nullptr) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs_->CreateEventEx(type, tpl, Record, n, group, &e), EFI_SUCCESS);
    return e;
  }
  std::vector<std::string> log_;
};

TEST_F(CoreEvents, CallbackNotificationWaitsWhileNotifyIsRaisedAndRunsOnRestore) {
  Note n{"cb", bs_};
  EFI_EVENT e = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &n);
  // TPL_NOTIFY (16) is above TPL_CALLBACK (8), so signalling below queues the notification and
  // returns success without running it.
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(old, TPL_APPLICATION);
  ASSERT_EQ(bs_->SignalEvent(e), EFI_SUCCESS);
  EXPECT_EQ(n.calls, 0);
  bs_->RestoreTPL(old);
  EXPECT_EQ(n.calls, 1);
  EXPECT_EQ(n.seen_tpl, TPL_CALLBACK);  // the notification runs at its own TPL
  EXPECT_EQ(platform_.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(CoreEvents, PendingNotificationsRunHighestTplFirstThenInSignalOrder) {
  Note c1{"c1", bs_}, c2{"c2", bs_}, n1{"n1", bs_}, n2{"n2", bs_};
  EFI_EVENT ec1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &c1);
  EFI_EVENT en1 = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &n1);
  EFI_EVENT ec2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &c2);
  EFI_EVENT en2 = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &n2);
  // Higher than both notification levels, so all four notifications are pending before the first
  // one may run.
  EFI_TPL old = bs_->RaiseTPL(TPL_HIGH_LEVEL);
  // The signal order differs from the creation order: c1 was created before c2 but is signalled
  // after it. The expected c2, c1 therefore shows that signal order decides within a level.
  for (EFI_EVENT e : {ec2, en1, ec1, en2}) bs_->SignalEvent(e);
  bs_->RestoreTPL(old);
  EXPECT_EQ(log_, (std::vector<std::string>{"n1", "n2", "c2", "c1"}));
}

TEST_F(CoreEvents, RestoringToCallbackRunsOnlyTheNotifyLevel) {
  Note c{"c", bs_}, n{"n", bs_};
  EFI_EVENT ec = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &c);
  EFI_EVENT en = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &n);
  // The returned level is not kept because the test restores straight to TPL_APPLICATION at the
  // end.
  bs_->RaiseTPL(TPL_CALLBACK);
  EFI_TPL at_callback = bs_->RaiseTPL(TPL_HIGH_LEVEL);
  bs_->SignalEvent(ec);
  bs_->SignalEvent(en);
  // A restore releases notifications above the new level. At 8 that frees the one at 16, while the
  // one at 8 waits until the level falls below its own.
  bs_->RestoreTPL(at_callback);
  EXPECT_EQ(log_, (std::vector<std::string>{"n"}));
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(log_, (std::vector<std::string>{"n", "c"}));
}

TEST_F(CoreEvents, SignallingTwiceBeforeDispatchNotifiesOnce) {
  Note c{"c", bs_};
  EFI_EVENT e = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &c);
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  bs_->SignalEvent(e);
  bs_->SignalEvent(e);
  bs_->RestoreTPL(old);
  EXPECT_EQ(c.calls, 1);
  // The level is back at TPL_APPLICATION, so this signal is dispatched at once and needs no
  // restore.
  bs_->SignalEvent(e);  // signalled again after its notification ran
  EXPECT_EQ(c.calls, 2);
}

TEST_F(CoreEvents, SignallingOneGroupMemberSignalsAllOfThem) {
  const EFI_GUID groups[] = {EFI_EVENT_GROUP_READY_TO_BOOT, EFI_END_OF_DXE_EVENT_GROUP_GUID,
                             EFI_EVENT_LEGACY_BOOT_GUID, kVendor};
  for (const EFI_GUID& g : groups) {
    // The log belongs to the fixture and would otherwise carry names over from the previous group.
    log_.clear();
    Note a{"a", bs_}, b{"b", bs_}, other{"other", bs_};
    EFI_EVENT ea = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &a, &g);
    EFI_EVENT eb = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &b, &g);
    // Sits in a different group, so its name in the log would mean that a signal leaked across
    // groups.
    EFI_EVENT eo = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &other, &kProtoA);
    ASSERT_EQ(bs_->SignalEvent(eb), EFI_SUCCESS);
    // b was the event signalled, yet a comes first: the members are notified in creation order.
    EXPECT_EQ(log_, (std::vector<std::string>{"a", "b"})) << sim::GuidName(g);
    // The notes end with this loop pass, so the events that point to them are closed first.
    for (EFI_EVENT e : {ea, eb, eo}) bs_->CloseEvent(e);
  }
}

TEST_F(CoreEvents, CreateEventRejectsInvalidCombinations) {
  struct Case {
    UINT32 type;
    EFI_TPL tpl;
    bool with_fn;
    const EFI_GUID* group;
    EFI_STATUS expected;
  } cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, nullptr, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, nullptr, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, nullptr, EFI_INVALID_PARAMETER},
      {EVT_TIMER, 0, false, nullptr, EFI_SUCCESS},
      {0, 0, false, nullptr, EFI_SUCCESS},
      {0x00000400u, 0, false, nullptr, EFI_INVALID_PARAMETER},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, nullptr, EFI_SUCCESS},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, &EFI_EVENT_GROUP_READY_TO_BOOT,
       EFI_INVALID_PARAMETER},
      {EVT_TIMER | EVT_NOTIFY_WAIT, TPL_NOTIFY, true, nullptr, EFI_SUCCESS},
  };
  Note n{"n", bs_};
  for (const Case& c : cases) {
    EFI_EVENT e = nullptr;
    // The function pointer is varied apart from the type, because a notify type without a function
    // has to be refused.
    EXPECT_EQ(bs_->CreateEventEx(c.type, c.tpl, c.with_fn ? Record : nullptr, &n, c.group, &e),
              c.expected)
        << std::hex << c.type << " tpl " << c.tpl;
  }
  EXPECT_EQ(bs_->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CoreEvents, CheckEventAndWaitForEventFollowTheEventType) {
  Note n{"n", bs_};
  EFI_EVENT sig = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &n);
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs_->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  // An event of type EVT_NOTIFY_SIGNAL cannot be polled; its notification function consumes the
  // signal.
  EXPECT_EQ(bs_->CheckEvent(sig), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->CheckEvent(plain), EFI_NOT_READY);
  bs_->SignalEvent(plain);
  EXPECT_EQ(bs_->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(plain), EFI_NOT_READY);  // CheckEvent clears the signal

  UINTN index = 99;
  EFI_EVENT both[] = {plain, sig};
  EXPECT_EQ(bs_->WaitForEvent(2, both, &index), EFI_INVALID_PARAMETER);
  // The index names the offending entry: sig is second in the array, so the starting value 99
  // becomes 1.
  EXPECT_EQ(index, 1u);
  bs_->SignalEvent(plain);
  EFI_TPL old = bs_->RaiseTPL(TPL_CALLBACK);
  // Waiting is allowed at TPL_APPLICATION alone. The refusal must not consume the signal, since
  // the next wait succeeds on it.
  EXPECT_EQ(bs_->WaitForEvent(1, &plain, &index), EFI_UNSUPPORTED);
  bs_->RestoreTPL(old);
  EXPECT_EQ(bs_->WaitForEvent(1, &plain, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // Nothing can ever signal it: the wait fails instead of hanging, and says why.
  EXPECT_EQ(bs_->WaitForEvent(1, &plain, &index), EFI_DEVICE_ERROR);
  EXPECT_FALSE(platform_.Trace().Errors().empty());
}

TEST_F(CoreEvents, WaitEventNotificationIsCalledWhileWaiting) {
  struct Poll {
    EFI_BOOT_SERVICES* bs;
    int polls = 0;
  } poll{bs_};
  auto fn = [](EFI_EVENT e, VOID* ctx) __attribute__((ms_abi)) {
    auto* p = static_cast<Poll*>(ctx);
    // Signals on the third call, so the wait has to keep polling after two calls that changed
    // nothing.
    if (++p->polls == 3) p->bs->SignalEvent(e);
  };
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, fn, &poll, &e), EFI_SUCCESS);
  UINTN index;
  EXPECT_EQ(bs_->WaitForEvent(1, &e, &index), EFI_SUCCESS);
  EXPECT_EQ(poll.polls, 3);
  EXPECT_GT(platform_.Clock().Now(), 0u);  // the virtual clock moved between polls
}

TEST_F(CoreEvents, TimersFireOnTheVirtualClock) {
  Note rel{"relative", bs_}, per{"periodic", bs_};
  EFI_EVENT r = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &rel);
  EFI_EVENT p = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &per);
  // Timer periods count units of 100 ns, while Stall takes microseconds and the clock reads
  // nanoseconds.
  ASSERT_EQ(bs_->SetTimer(r, TimerRelative, 25'000), EFI_SUCCESS);  // 2.5 ms
  ASSERT_EQ(bs_->SetTimer(p, TimerPeriodic, 10'000), EFI_SUCCESS);  // every 1 ms
  // Moves to 2 ms: the periodic timer fires at 1 and 2 ms, and the relative one is not due until
  // 2.5 ms.
  bs_->Stall(2'000);
  EXPECT_EQ(rel.calls, 0);
  EXPECT_EQ(per.calls, 2);
  // Moves to 3 ms. The relative timer at 2.5 ms comes before the third period, which fixes the
  // order of the log.
  bs_->Stall(1'000);
  EXPECT_EQ(rel.calls, 1);
  EXPECT_EQ(per.calls, 3);
  EXPECT_EQ(log_, (std::vector<std::string>{"periodic", "periodic", "relative", "periodic"}));
  bs_->SetTimer(p, TimerCancel, 0);
  bs_->Stall(10'000);
  EXPECT_EQ(per.calls, 3);
  // 2 + 1 + 10 ms of stalls make 13,000,000 ns; creating, setting and cancelling timers adds no
  // time.
  EXPECT_EQ(platform_.Clock().Now(), 13'000'000u);
  Note none{"n", bs_};
  // The event was created without EVT_TIMER, so no timer can be set on it.
  EXPECT_EQ(bs_->SetTimer(Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &none), TimerRelative, 1),
            EFI_INVALID_PARAMETER);
}

TEST_F(CoreEvents, TimerNotificationsWaitForTheTplToDrop) {
  Note t{"t", bs_};
  EFI_EVENT e = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &t);
  bs_->SetTimer(e, TimerRelative, 10);
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  // The timer is due after 1 microsecond and expires during this stall, but its notification stays
  // pending below TPL_NOTIFY.
  bs_->Stall(100);
  EXPECT_EQ(t.calls, 0);
  bs_->RestoreTPL(old);
  EXPECT_EQ(t.calls, 1);
}

TEST_F(CoreEvents, WaitForEventAdvancesToTheNextTimer) {
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &e), EFI_SUCCESS);
  bs_->SetTimer(e, TimerRelative, 5'000'000);  // 0.5 s
  UINTN index;
  EXPECT_EQ(bs_->WaitForEvent(1, &e, &index), EFI_SUCCESS);
  // The clock stops exactly at the due time: 5,000,000 units of 100 ns are 500,000,000 ns.
  EXPECT_EQ(platform_.Clock().Now(), 500'000'000u);
}

TEST_F(CoreEvents, ClosedEventsAreForgottenAndRejected) {
  Note c{"c", bs_};
  EFI_EVENT e = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &c);
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  bs_->SignalEvent(e);
  // The notification is already queued here, so closing has to remove it from the queue too.
  EXPECT_EQ(bs_->CloseEvent(e), EFI_SUCCESS);
  bs_->RestoreTPL(old);
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(bs_->SignalEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->CloseEvent(e), EFI_INVALID_PARAMETER);
}

TEST_F(CoreEvents, TplMisuseIsReported) {
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  bs_->RaiseTPL(TPL_CALLBACK);  // lowering through RaiseTPL
  // The call is refused and the level stays put, so the restore below is a valid one and adds no
  // second error.
  EXPECT_EQ(platform_.CurrentTpl(), TPL_NOTIFY);
  bs_->RestoreTPL(old);
  ASSERT_EQ(platform_.Trace().Errors().size(), 1u);
  EXPECT_EQ(platform_.Trace().Errors()[0]->service, "RaiseTPL");
}

}  // namespace
}  // namespace sim_test
