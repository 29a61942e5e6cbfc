// The boot services table, and the services that fit no family of their own: configuration
// tables, CRC32, CopyMem/SetMem, the monotonic counter, the watchdog, ExitBootServices, and the
// image services that sim/loader provides through hooks.
#include <cstring>

#include "sim/core/internal.h"

namespace sim {

// The order of the steps here is the contract. The before-exit group runs first, then the map key
// is compared, and past that point nothing can fail. A stale key therefore returns with boot
// services, timers and console still in place, and the caller can fetch the memory map again and
// retry.
EFI_STATUS Platform::Impl::ExitBootServices(EFI_HANDLE image, UINTN key) {
  (void)image;
  // The flag outlives a failed attempt, so a retry with a fresh key does not signal the
  // before-exit group a second time.
  if (!before_exit_signaled) {
    before_exit_signaled = true;
    SignalGroup(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES);
    DispatchPending();
  }
  // Compared after the before-exit handlers have run, so a map change made by one of them shows up
  // here as a mismatch.
  if (key != memory.MapKey()) return EFI_INVALID_PARAMETER;
  // EVT_SIGNAL_EXIT_BOOT_SERVICES events are members of this group.
  SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  // Exit handlers are dispatched while boot_services_active is still true; clearing it earlier
  // would make a call such as Exit from a handler count as one made too late.
  DispatchPending();
  // From here on no timer stays armed, and a deadline of 0 is the same "no watchdog" value that
  // SetWatchdogTimerThunk stores for a zero timeout.
  for (auto& [k, e] : events) e->timer_armed = false;
  watchdog_deadline = 0;
  boot_services_active = false;
  variables.SetAtRuntime(true);
  tables->st.BootServices = nullptr;
  tables->st.ConsoleInHandle = nullptr;
  tables->st.ConIn = nullptr;
  tables->st.ConsoleOutHandle = nullptr;
  tables->st.ConOut = nullptr;
  tables->st.StandardErrorHandle = nullptr;
  tables->st.StdErr = nullptr;
  // Has to follow the pointer changes above, because a table checksum taken before them would no
  // longer match the table.
  UpdateCrc();
  return EFI_SUCCESS;
}

namespace {

// The thunks in this table share one path, with ExitThunk as the exception: a ServiceCall is
// opened, Begin receives the argument text and may refuse the call, and Return passes the status
// back. When Begin refuses, early_status is the answer and the service itself does not run.
EFIAPI EFI_STATUS InstallConfigurationTableThunk(const EFI_GUID* guid, VOID* table) {
  ServiceCall c(ServiceCall::kBoot, "InstallConfigurationTable", TPL_NOTIFY);
  if (!c.Begin(G(guid) + ", " + Ptr(table))) return c.early_status();
  return c.Return(c.s.InstallConfigurationTable(guid, table));
}

EFIAPI EFI_STATUS LoadImageThunk(BOOLEAN boot_policy, EFI_HANDLE parent,
                                 EFI_DEVICE_PATH_PROTOCOL* path, VOID* source, UINTN size,
                                 EFI_HANDLE* image) {
  ServiceCall c(ServiceCall::kBoot, "LoadImage", TPL_CALLBACK);
  if (!c.Begin(std::string(boot_policy ? "BootPolicy, " : "") + "parent " + HandleLabel(parent) +
               (path ? ", path" : "") + (source ? ", " + std::to_string(size) + " bytes" : "")))
    return c.early_status();
  if (!c.s.image_hooks.LoadImage) return c.Return(EFI_UNSUPPORTED);
  // Calling through a copy keeps the callable alive even if code run by the hook replaces the
  // entry in image_hooks.
  auto hook = c.s.image_hooks.LoadImage;
  return c.Return(hook(boot_policy, parent, path, source, size, image));
}

EFIAPI EFI_STATUS StartImageThunk(EFI_HANDLE image, UINTN* exit_size, CHAR16** exit_data) {
  ServiceCall c(ServiceCall::kBoot, "StartImage", TPL_CALLBACK);
  if (!c.Begin(HandleLabel(image))) return c.early_status();
  if (!c.s.image_hooks.StartImage) return c.Return(EFI_UNSUPPORTED);
  auto hook = c.s.image_hooks.StartImage;
  // Saved before control enters the image. If the depth is 1 here and skipped scopes leave it at
  // 3, it is put back to 1 afterwards.
  unsigned model = c.s.model_depth;
  EFI_STATUS st = hook(image, exit_size, exit_data);
  c.s.model_depth = model;  // Exit() may have long-jumped past scopes inside the image
  return c.Return(st);
}

EFIAPI EFI_STATUS ExitThunk(EFI_HANDLE image, EFI_STATUS status, UINTN size, CHAR16* data) {
  // Exit usually does not return (the loader jumps back into StartImage): record it first and
  // keep nothing on this frame that needs unwinding when the hook is called.
  Platform::Impl& s = CurrentImpl("Exit");
  // Declared outside the block because both the failure path and the hook path below close the
  // trace entry by this index.
  size_t index = 0;
  {
    // The string lives in an inner block so that its destructor has run before the hook can jump
    // away from this frame.
    std::string args = HandleLabel(image) + ", " + StatusName(status);
    // No ServiceCall is used here, since its destructor would be skipped by the jump, so the check
    // for ended boot services is made by hand.
    if (!s.boot_services_active) {
      s.Flag("Exit", args, "boot service called after ExitBootServices");
      return EFI_UNSUPPORTED;
    }
    index = s.trace.Begin("Exit", args, s.CurrentCaller(), s.call_depth, s.clock.Now());
  }
  if (!s.image_hooks.Exit) {
    s.trace.End(index, EFI_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }
  // The entry is complete before the hook runs, since the hook normally does not come back.
  s.trace.End(index, EFI_SUCCESS);
  // Called in place and not through a local copy as in the other image thunks, because a copy
  // could need a destructor on this frame.
  EFI_STATUS st = s.image_hooks.Exit(image, status, size, data);
  // Reached when the hook does come back; an error then replaces the success recorded in advance.
  if (EFI_ERROR(st)) s.trace.End(index, st);
  return st;
}

EFIAPI EFI_STATUS UnloadImageThunk(EFI_HANDLE image) {
  ServiceCall c(ServiceCall::kBoot, "UnloadImage", TPL_CALLBACK);
  if (!c.Begin(HandleLabel(image))) return c.early_status();
  if (!c.s.image_hooks.UnloadImage) return c.Return(EFI_UNSUPPORTED);
  auto hook = c.s.image_hooks.UnloadImage;
  return c.Return(hook(image));
}

EFIAPI EFI_STATUS ExitBootServicesThunk(EFI_HANDLE image, UINTN key) {
  ServiceCall c(ServiceCall::kBoot, "ExitBootServices", TPL_APPLICATION);
  if (!c.Begin(HandleLabel(image) + ", key " + std::to_string(key))) return c.early_status();
  return c.Return(c.s.ExitBootServices(image, key));
}

EFIAPI EFI_STATUS GetNextMonotonicCountThunk(UINT64* count) {
  ServiceCall c(ServiceCall::kBoot, "GetNextMonotonicCount");
  if (!c.Begin("")) return c.early_status();
  // Checked before the counter moves, so a rejected call uses up no value.
  if (!count) return c.Return(EFI_INVALID_PARAMETER);
  Platform::Impl& s = c.s;
  // The halves are stepped separately and the low one carries into the high one: high 2 with low
  // 0xFFFFFFFF becomes high 3, low 0, and the caller gets 0x300000000.
  if (s.monotonic_low == UINT32_MAX) {
    s.monotonic_low = 0;
    ++s.monotonic_high;
  } else {
    ++s.monotonic_low;
  }
  *count = (static_cast<UINT64>(s.monotonic_high) << 32) | s.monotonic_low;
  return c.Return(EFI_SUCCESS);
}

EFIAPI EFI_STATUS SetWatchdogTimerThunk(UINTN timeout, UINT64 code, UINTN size, CHAR16* data) {
  ServiceCall c(ServiceCall::kBoot, "SetWatchdogTimer", TPL_CALLBACK);
  if (!c.Begin(std::to_string(timeout) + " s, code " + Hex(code))) return c.early_status();
  (void)size;
  (void)data;
  Platform::Impl& s = c.s;
  s.watchdog_code = code;
  // Seconds become an absolute time in nanoseconds: 5 s requested at 2,000,000,000 ns gives
  // 7,000,000,000. A timeout of 0 cancels the watchdog.
  s.watchdog_deadline = timeout ? s.clock.Now() + static_cast<uint64_t>(timeout) * 1'000'000'000ull : 0;
  return c.Return(EFI_SUCCESS);
}

EFIAPI EFI_STATUS CalculateCrc32Thunk(const VOID* data, UINTN size, UINT32* crc) {
  ServiceCall c(ServiceCall::kBoot, "CalculateCrc32");
  if (!c.Begin(std::to_string(size) + " bytes")) return c.early_status();
  if (!data || !crc || size == 0) return c.Return(EFI_INVALID_PARAMETER);
  *crc = Crc32(data, size);
  return c.Return(EFI_SUCCESS);
}

EFIAPI VOID CopyMemThunk(VOID* dst, const VOID* src, UINTN length) {
  ServiceCall c(ServiceCall::kBoot, "CopyMem");
  if (!c.Begin(std::to_string(length) + " bytes")) return;
  // memmove allows the two ranges to overlap, and a zero length leaves both pointers unused.
  if (length) std::memmove(dst, src, length);
  c.ReturnVoid();
}

EFIAPI VOID SetMemThunk(VOID* buffer, UINTN size, UINT8 value) {
  ServiceCall c(ServiceCall::kBoot, "SetMem");
  if (!c.Begin(std::to_string(size) + " bytes, " + Hex(value))) return;
  if (size) std::memset(buffer, value, size);
  c.ReturnVoid();
}

// The reserved slot holds a callable function, so a driver that calls it gets EFI_UNSUPPORTED and
// not a jump through null.
EFIAPI EFI_STATUS ReservedThunk() {
  ServiceCall c(ServiceCall::kBoot, "Reserved");
  if (!c.Begin("")) return c.early_status();
  return c.Return(EFI_UNSUPPORTED);
}

}  // namespace

// The family fillers and the assignments below write into the same table; a new service needs its
// slot set in one of them.
void FillBootServices(EFI_BOOT_SERVICES& bs) {
  FillEventSlots(bs);
  FillMemorySlots(bs);
  FillProtocolSlots(bs);
  FillLocateSlots(bs);
  FillDriverModelSlots(bs);
  bs.Reserved = reinterpret_cast<VOID*>(&ReservedThunk);
  bs.InstallConfigurationTable = InstallConfigurationTableThunk;
  bs.LoadImage = LoadImageThunk;
  bs.StartImage = StartImageThunk;
  bs.Exit = ExitThunk;
  bs.UnloadImage = UnloadImageThunk;
  bs.ExitBootServices = ExitBootServicesThunk;
  bs.GetNextMonotonicCount = GetNextMonotonicCountThunk;
  bs.SetWatchdogTimer = SetWatchdogTimerThunk;
  bs.CalculateCrc32 = CalculateCrc32Thunk;
  bs.CopyMem = CopyMemThunk;
  bs.SetMem = SetMemThunk;
}

}  // namespace sim
