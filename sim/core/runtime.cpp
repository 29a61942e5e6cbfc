// The runtime services: time on the virtual clock, variables, the high monotonic count, reset,
// capsules (through hooks) and the virtual address change.
#include <cstring>

#include "sim/core/internal.h"

namespace sim {
namespace {

// Implements the runtime services as thunks over one shared Platform::Impl. FillRuntimeServices
// puts them in the table; each except ResetSystem opens a ServiceCall, gives Begin its argument
// text, leaves with early_status if Begin refuses, and otherwise ends through Return. The time of
// day is computed from the virtual clock plus a base and an offset, so SetTime moves the offset
// and leaves the clock alone. SetVirtualAddressMap stores the map that ConvertPointer searches,
// and conversion of non-null pointers works only while the change event is being signalled and
// dispatched.
constexpr int16_t kUnspecifiedTimezone = 0x07FF;

bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be 1 to 12, since it indexes the table directly.
int DaysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the other month offsets fixed.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, where plain division
  // would give era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts in March. For 1970-01-01, y is now 1969, so era is 4, yoe 369, doy
  // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0. Adding -3 to an unsigned month wraps
  // round to the right value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe
  // 146096, they give 145999 / 365 = 399; without the final term the result would be year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0, so 10 and 11 are January and February, which belong to the next
  // civil year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool ValidTime(const EFI_TIME& t) {
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  // Runs after the month check because DaysIn has no bounds check of its own.
  if (t.Day < 1 || t.Day > DaysIn(t.Year, t.Month)) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999'999'999) return false;
  // The unspecified value is 2047, outside the range of -1440 to 1440 minutes, so it needs its own
  // exception.
  if (t.TimeZone != kUnspecifiedTimezone && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  return (t.Daylight & ~0x3) == 0;
}

EFIAPI EFI_STATUS GetTimeThunk(EFI_TIME* time, EFI_TIME_CAPABILITIES* caps) {
  ServiceCall c(ServiceCall::kRuntime, "GetTime", TPL_CALLBACK);
  if (!c.Begin("")) return c.early_status();
  if (!time) return c.Return(EFI_INVALID_PARAMETER);
  Platform::Impl& s = c.s;
  uint64_t now = s.clock.Now();
  int64_t secs = s.options.rtc_base_seconds + s.rtc_offset_seconds + static_cast<int64_t>(now / 1'000'000'000ull);
  // Rounds down so that times before 1970 keep a non-negative remainder: secs = -1 gives day -1
  // and rem 86399, which is 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::memset(time, 0, sizeof *time);
  time->Year = static_cast<UINT16>(y);
  time->Month = static_cast<UINT8>(m);
  time->Day = static_cast<UINT8>(d);
  time->Hour = static_cast<UINT8>(rem / 3600);
  time->Minute = static_cast<UINT8>(rem / 60 % 60);
  time->Second = static_cast<UINT8>(rem % 60);
  // The offset holds whole seconds, so the fraction comes straight from the virtual clock.
  time->Nanosecond = static_cast<UINT32>(now % 1'000'000'000ull);
  // Zone and daylight are handed back as stored; they do not shift the computed hour.
  time->TimeZone = s.rtc_time_zone;
  time->Daylight = s.rtc_daylight;
  if (caps) {
    caps->Resolution = 1;
    caps->Accuracy = 50'000'000;  // 50 ppm
    caps->SetsToZero = FALSE;
  }
  return c.Return(EFI_SUCCESS);
}

EFIAPI EFI_STATUS SetTimeThunk(EFI_TIME* time) {
  ServiceCall c(ServiceCall::kRuntime, "SetTime", TPL_CALLBACK);
  std::string args = "NULL";
  if (time) {
    char buf[48];
    // The text is built before validation, so it shows the fields as passed even when the time is
    // then rejected.
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", time->Year, time->Month,
                  time->Day, time->Hour, time->Minute, time->Second);
    args = buf;
  }
  if (!c.Begin(args)) return c.early_status();
  if (!time || !ValidTime(*time)) return c.Return(EFI_INVALID_PARAMETER);
  Platform::Impl& s = c.s;
  int64_t wanted = DaysFromCivil(time->Year, time->Month, time->Day) * 86400 + time->Hour * 3600 +
                   time->Minute * 60 + time->Second;
  // Leaves the old offset out, so a new setting replaces the previous one instead of adding to it.
  // With a base of 1000 and the clock at 50 s, setting 2000 stores 950, and ten seconds later
  // GetTime works from 2010.
  int64_t running = s.options.rtc_base_seconds + static_cast<int64_t>(s.clock.Now() / 1'000'000'000ull);
  s.rtc_offset_seconds = wanted - running;
  s.rtc_time_zone = time->TimeZone;
  s.rtc_daylight = time->Daylight;
  return c.Return(EFI_SUCCESS);
}

// Wakeup timers are not modelled; the outputs are left unwritten.
EFIAPI EFI_STATUS GetWakeupTimeThunk(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
  ServiceCall c(ServiceCall::kRuntime, "GetWakeupTime", TPL_CALLBACK);
  if (!c.Begin("")) return c.early_status();
  return c.Return(EFI_UNSUPPORTED);
}

EFIAPI EFI_STATUS SetWakeupTimeThunk(BOOLEAN, EFI_TIME*) {
  ServiceCall c(ServiceCall::kRuntime, "SetWakeupTime", TPL_CALLBACK);
  if (!c.Begin("")) return c.early_status();
  return c.Return(EFI_UNSUPPORTED);
}

EFIAPI EFI_STATUS SetVirtualAddressMapThunk(UINTN size, UINTN descriptor_size, UINT32 version,
                                            EFI_MEMORY_DESCRIPTOR* map) {
  ServiceCall c(ServiceCall::kRuntime, "SetVirtualAddressMap");
  if (!c.Begin(std::to_string(size) + " bytes")) return c.early_status();
  Platform::Impl& s = c.s;
  // Works once, after boot services have ended: virtual_mode is set below and blocks a second
  // call.
  if (s.boot_services_active || s.virtual_mode) return c.Return(EFI_UNSUPPORTED);
  // The size comparison comes before the modulo, so a descriptor_size of zero never reaches the
  // division.
  if (version != EFI_MEMORY_DESCRIPTOR_VERSION || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      !map || size % descriptor_size)
    return c.Return(EFI_INVALID_PARAMETER);
  s.virtual_map.clear();
  // Steps by the caller's descriptor_size, which may exceed the structure: 96 bytes at 48 each
  // give two entries, and memcpy takes just the known leading part of each.
  for (UINTN off = 0; off < size; off += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, reinterpret_cast<uint8_t*>(map) + off, sizeof d);
    s.virtual_map.push_back(d);
  }
  // The flag must stay set until DispatchPending returns, or ConvertPointer calls made from the
  // handlers would get EFI_UNSUPPORTED.
  s.in_virtual_change = true;
  s.SignalGroup(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);
  s.DispatchPending();
  s.in_virtual_change = false;
  s.virtual_mode = true;
  return c.Return(EFI_SUCCESS);
}

EFIAPI EFI_STATUS ConvertPointerThunk(UINTN disposition, VOID** address) {
  ServiceCall c(ServiceCall::kRuntime, "ConvertPointer");
  if (!c.Begin(address ? Ptr(*address) : "NULL")) return c.early_status();
  Platform::Impl& s = c.s;
  if (!address) return c.Return(EFI_INVALID_PARAMETER);
  // Null is settled before the state check, so an optional null pointer succeeds even outside the
  // address change.
  if (!*address)
    return c.Return((disposition & EFI_OPTIONAL_PTR) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  if (!s.in_virtual_change) return c.Return(EFI_UNSUPPORTED);
  uint64_t a = reinterpret_cast<uint64_t>(*address);
  for (const EFI_MEMORY_DESCRIPTOR& d : s.virtual_map) {
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    // Comparing the distance from the start avoids computing an end address that could overflow.
    // With two pages at 0x1000 mapped to 0x9000, 0x2010 lies 0x1010 in and becomes 0xA010. The
    // first matching runtime entry wins.
    if (a >= d.PhysicalStart && a - d.PhysicalStart < EFI_PAGES_TO_SIZE(d.NumberOfPages)) {
      *address = reinterpret_cast<VOID*>(a - d.PhysicalStart + d.VirtualStart);
      return c.Return(EFI_SUCCESS);
    }
  }
  return c.Return(EFI_NOT_FOUND);
}

std::string VarText(const CHAR16* name, const EFI_GUID* guid) {
  return "\"" + Utf8(name, 64) + "\", " + G(guid);
}

EFIAPI EFI_STATUS GetVariableThunk(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                   UINTN* size, VOID* data) {
  ServiceCall c(ServiceCall::kRuntime, "GetVariable", TPL_CALLBACK);
  // Reads *size before the store receives the pointer, so the text holds the caller's own value.
  if (!c.Begin(VarText(name, guid) + (size ? ", " + std::to_string(*size) : "")))
    return c.early_status();
  return c.Return(c.s.variables.GetVariable(name, guid, attributes, size, data));
}

EFIAPI EFI_STATUS GetNextVariableNameThunk(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  ServiceCall c(ServiceCall::kRuntime, "GetNextVariableName", TPL_CALLBACK);
  if (!c.Begin(size ? std::to_string(*size) : "NULL")) return c.early_status();
  return c.Return(c.s.variables.GetNextVariableName(size, name, guid));
}

EFIAPI EFI_STATUS SetVariableThunk(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                   UINTN size, const VOID* data) {
  ServiceCall c(ServiceCall::kRuntime, "SetVariable", TPL_CALLBACK);
  if (!c.Begin(VarText(name, guid) + ", " + Hex(attributes) + ", " + std::to_string(size)))
    return c.early_status();
  // Injected faults apply only at model depth zero, and return before the store is touched, so the
  // variable keeps its old value.
  if (c.s.model_depth == 0)
    if (auto fault = c.s.faults.OnSetVariable()) return c.Return(*fault);
  return c.Return(c.s.variables.SetVariable(name, guid, attributes, size, data));
}

EFIAPI EFI_STATUS QueryVariableInfoThunk(UINT32 attributes, UINT64* max_storage,
                                         UINT64* remaining, UINT64* max_variable) {
  ServiceCall c(ServiceCall::kRuntime, "QueryVariableInfo", TPL_CALLBACK);
  if (!c.Begin(Hex(attributes))) return c.early_status();
  return c.Return(c.s.variables.QueryVariableInfo(attributes, max_storage, remaining, max_variable));
}

EFIAPI EFI_STATUS GetNextHighMonotonicCountThunk(UINT32* high) {
  // The counter is raised before it is handed out, so a stored 4 returns 5; a null pointer leaves
  // it unchanged.
  ServiceCall c(ServiceCall::kRuntime, "GetNextHighMonotonicCount");
  if (!c.Begin("")) return c.early_status();
  if (!high) return c.Return(EFI_INVALID_PARAMETER);
  *high = ++c.s.monotonic_high;
  return c.Return(EFI_SUCCESS);
}

EFIAPI VOID ResetSystemThunk(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size,
                             const VOID* data) {
  // Uses no ServiceCall, because control is not expected to return here to close one.
  Platform::Impl& s = CurrentImpl("ResetSystem");
  static const char* const kTypes[] = {"Cold", "Warm", "Shutdown", "PlatformSpecific"};
  {
    // Nothing on this frame may need unwinding: the reset handler does not come back.
    std::string args = std::string(type <= EfiResetPlatformSpecific ? kTypes[type] : "?") + ", " +
                       StatusName(status) + ", " + std::to_string(size) + " bytes";
    size_t index = s.trace.Begin("ResetSystem", args, s.CurrentCaller(), s.call_depth, s.clock.Now());
    // The trace entry is closed at once and without a status, since none will ever be returned.
    s.trace.End(index, std::nullopt);
  }
  // The reset group is signalled and dispatched before the reset itself, and only while boot
  // services are active.
  if (s.boot_services_active) {
    s.SignalGroup(EFI_EVENT_GROUP_RESET_SYSTEM);
    s.DispatchPending();
  }
  std::vector<uint8_t> bytes;
  if (data && size) {
    // Keeps at most 65536 bytes of reset data: 100000 bytes are cut to the first 65536, though the
    // trace text shows the full size. Null data or a zero size passes an empty vector.
    size_t n = size < 65536 ? size : 65536;
    bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
  }
  s.self.Reset(type, status, std::move(bytes), "ResetSystem");
}

EFIAPI EFI_STATUS UpdateCapsuleThunk(EFI_CAPSULE_HEADER** capsules, UINTN count,
                                     EFI_PHYSICAL_ADDRESS scatter_gather) {
  ServiceCall c(ServiceCall::kRuntime, "UpdateCapsule");
  if (!c.Begin(std::to_string(count) + " capsules")) return c.early_status();
  if (!c.s.capsule_hooks.UpdateCapsule) return c.Return(EFI_UNSUPPORTED);
  // Calls a local copy, so the callable stays alive if the hook is replaced during the call.
  auto hook = c.s.capsule_hooks.UpdateCapsule;
  return c.Return(hook(capsules, count, scatter_gather));
}

EFIAPI EFI_STATUS QueryCapsuleCapabilitiesThunk(EFI_CAPSULE_HEADER** capsules, UINTN count,
                                                UINT64* max_size, EFI_RESET_TYPE* reset) {
  ServiceCall c(ServiceCall::kRuntime, "QueryCapsuleCapabilities");
  if (!c.Begin(std::to_string(count) + " capsules")) return c.early_status();
  if (!c.s.capsule_hooks.QueryCapsuleCapabilities) return c.Return(EFI_UNSUPPORTED);
  auto hook = c.s.capsule_hooks.QueryCapsuleCapabilities;
  return c.Return(hook(capsules, count, max_size, reset));
}

}  // namespace

// Sets the function pointers only; the table header stays as the caller left it.
void FillRuntimeServices(EFI_RUNTIME_SERVICES& rt) {
  rt.GetTime = GetTimeThunk;
  rt.SetTime = SetTimeThunk;
  rt.GetWakeupTime = GetWakeupTimeThunk;
  rt.SetWakeupTime = SetWakeupTimeThunk;
  rt.SetVirtualAddressMap = SetVirtualAddressMapThunk;
  rt.ConvertPointer = ConvertPointerThunk;
  rt.GetVariable = GetVariableThunk;
  rt.GetNextVariableName = GetNextVariableNameThunk;
  rt.SetVariable = SetVariableThunk;
  rt.GetNextHighMonotonicCount = GetNextHighMonotonicCountThunk;
  rt.ResetSystem = ResetSystemThunk;
  rt.UpdateCapsule = UpdateCapsuleThunk;
  rt.QueryCapsuleCapabilities = QueryCapsuleCapabilitiesThunk;
  rt.QueryVariableInfo = QueryVariableInfoThunk;
}

}  // namespace sim
