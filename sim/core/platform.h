// sim::Platform: the firmware around the drivers under test. One object owns one simulated
// machine's firmware state (handle database, events and TPL, memory, variables, HOBs, PCDs,
// status codes, GCD map, virtual clock) and hands out a real EFI_SYSTEM_TABLE whose boot,
// runtime and DXE services are ms_abi functions. Every slot is filled: what is not modelled
// returns EFI_UNSUPPORTED.
//
// Usage:
//   sim::Platform platform;                      // becomes Platform::Current()
//   EFI_BOOT_SERVICES* bs = platform.BootServices();
//   VOID* p; bs->AllocatePool(EfiBootServicesData, 64, &p);
//   ...
//   sim::NvState nv = platform.TakeNvState();    // what survives into the next boot
//   sim::Platform next({.nv_state = std::move(nv)});
//
// Only one Platform is live at a time. After it is destroyed every slot of its tables aborts
// with a message naming the service, so a driver calling through a stale table is caught.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/faults.h"
#include "sim/core/gcd.h"
#include "sim/core/hob_builder.h"
#include "sim/core/memory.h"
#include "sim/core/pcd.h"
#include "sim/core/status_code.h"
#include "sim/core/trace.h"
#include "sim/core/variables.h"
#include "uefi/device_path.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

namespace sim {

// Thrown by the default reset handler (unit tests calling from hosted code catch it).
// It unwinds through EFIAPI (Microsoft x64) frames, whose callers may keep values in XMM6-XMM15
// across the call because that convention preserves them; the unwinder does not restore those
// registers. A frame that catches it, or runs destructors while it passes, must therefore reach
// the firmware through a separate, not inlined, function that holds nothing across the call.
struct ResetRequested : std::runtime_error {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  ResetRequested(EFI_RESET_TYPE t, EFI_STATUS s)
      : std::runtime_error("ResetSystem called"), type(t), status(s) {}
};

struct ResetRecord {
  EFI_RESET_TYPE type = EfiResetCold;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> data;  // ResetData as passed (DataSize bytes)
  std::u16string text;        // the null-terminated string at the start of ResetData
  std::optional<EFI_GUID> platform_specific;  // EfiResetPlatformSpecific: the GUID after it
  uint64_t time_ns = 0;
  std::string reason;  // "ResetSystem", "watchdog", "fault injection"
};

struct PlatformOptions {
  EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  uint64_t memory_bytes = 512ull << 20;  // RAM the machine has (accounting limit, map layout)
  // Page allocations at the real addresses of the map's conventional RAM, which is then mapped
  // in the process at those addresses (for operating-system loaders). The RAM must end below
  // 0x7FFF8000, where the address sanitizer's shadow begins.
  bool physical_memory = false;
  VariableLimits variable_limits{};
  std::optional<NvState> nv_state;  // non-volatile state from the previous boot
  // The real-time clock at power-on (before any SetTime), as seconds since 1970-01-01 UTC.
  int64_t rtc_base_seconds = 1767225600;  // 2026-01-01 00:00:00
  uint64_t timer_tick_ns = 10'000'000;    // period of the system timer (10 ms)
  // WaitForEvent with nothing armed polls wait events this often, and gives up (returns
  // EFI_DEVICE_ERROR, flagged in the trace) after this much virtual time without a signal.
  uint64_t wait_poll_ns = 10'000'000;
  uint64_t wait_give_up_ns = 600ull * 1'000'000'000;
  std::u16string firmware_vendor = u"Bootlayer Platform Model";
  uint32_t firmware_revision = 0x00010000;
  uint8_t address_bits = 36;
};

class Platform {
 public:
  using Options = PlatformOptions;


  explicit Platform(Options options = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  static Platform* Current();

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();
  EFI_DXE_SERVICES* DxeServices();
  // The firmware core's own image handle (carries EFI_LOADED_IMAGE_PROTOCOL); HandleProtocol
  // opens protocols on its behalf.
  EFI_HANDLE CoreImageHandle();

  CallTrace& Trace();
  FaultInjector& Faults();
  VariableStore& Variables();
  HobListBuilder& Hobs();
  PcdDatabase& Pcds();
  StatusCodeLog& StatusCodes();
  GcdMap& Gcd();
  VirtualClock& Clock();
  MemoryModel& Memory();

  // ---- Image services (built in sim/loader) -------------------------------------------------
  struct ImageServiceHooks {
    std::function<EFI_STATUS(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*)> LoadImage;
    std::function<EFI_STATUS(EFI_HANDLE, UINTN*, CHAR16**)> StartImage;
    std::function<EFI_STATUS(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*)> Exit;
    std::function<EFI_STATUS(EFI_HANDLE)> UnloadImage;
  };
  void SetImageServiceHooks(ImageServiceHooks hooks);

  // ---- DXE dispatcher services: the machine description decides ----------------------------
  struct DispatcherHooks {
    std::function<EFI_STATUS()> Dispatch;  // unset: EFI_NOT_FOUND
    std::function<EFI_STATUS(EFI_HANDLE, const EFI_GUID*)> Schedule;  // unset: EFI_NOT_FOUND
    std::function<EFI_STATUS(EFI_HANDLE, const EFI_GUID*)> Trust;     // unset: EFI_NOT_FOUND
    std::function<EFI_STATUS(const VOID*, UINTN, EFI_HANDLE*)> ProcessFirmwareVolume;  // unset: EFI_UNSUPPORTED
  };
  void SetDispatcherHooks(DispatcherHooks hooks);

  // ---- Capsule services (unset: EFI_UNSUPPORTED) ---------------------------------------------
  struct CapsuleHooks {
    std::function<EFI_STATUS(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS)> UpdateCapsule;
    std::function<EFI_STATUS(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*)> QueryCapsuleCapabilities;
  };
  void SetCapsuleHooks(CapsuleHooks hooks);

  // ---- Reset -------------------------------------------------------------------------------
  // ResetSystem (and the watchdog, and an injected reset) records the reset in ResetLog() and
  // calls the handler, which must not return. Default: throws ResetRequested.
  void SetResetHandler(std::function<void()> noReturnHandler);
  const std::vector<ResetRecord>& ResetLog() const;
  [[noreturn]] void Reset(EFI_RESET_TYPE type, EFI_STATUS status, std::vector<uint8_t> data,
                          std::string reason);

  // ---- Persistence ---------------------------------------------------------------------------
  // The non-volatile state as it stands (variables, monotonic counter, RTC setting), for the
  // next boot. Volatile variables are not part of it.
  NvState TakeNvState() const;

  // ---- System table fields filled by device models ----------------------------------------
  void SetConsoleIn(EFI_HANDLE handle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in);
  void SetConsoleOut(EFI_HANDLE handle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out);
  void SetStandardError(EFI_HANDLE handle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* std_err);
  // Recomputes the system table's CRC32 after a field was changed from outside.
  void UpdateSystemTableCrc();
  // Checks the CRC32 of the system, boot services and runtime services table headers against
  // their contents; each one that does not match is flagged as misuse in the trace, naming
  // `who` (the image services check them whenever an image's entry returns). True when all match.
  bool CheckTableCrcs(std::string_view who);

  // ---- State for tests and device models ----------------------------------------------------
  EFI_TPL CurrentTpl() const;
  bool BootServicesActive() const;  // false after ExitBootServices
  bool IsHandle(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> Handles() const;  // in creation order
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE handle) const;  // in installation order
  size_t LiveEvents() const;
  // Called by WaitForEvent when nothing is signalled and no timer is armed; returns true when it
  // made progress (e.g. a device model queued input), false when nothing will ever happen.
  void SetIdleHook(std::function<bool()> hook);
  // Once virtual time reaches `limit_ns`, `noReturnHandler` is called (a boot that never ends on
  // its own: a loader waiting for a key nobody presses). 0 removes the limit.
  void SetTimeLimit(uint64_t limit_ns, std::function<void()> noReturnHandler);

  // Internal state (sim/core only).
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// While a ModelScope is alive, service calls are the model's own (device models, test set-up):
// traced with caller "model", never failed by the fault injector.
class ModelScope {
 public:
  explicit ModelScope(Platform& platform);
  ~ModelScope();
  ModelScope(const ModelScope&) = delete;
  ModelScope& operator=(const ModelScope&) = delete;

 private:
  Platform& platform_;
  unsigned saved_;
};

// The opposite: the model calls into driver code (an image's entry point, a notification
// function, a driver binding), so the calls made from there are the driver's.
class DriverScope {
 public:
  explicit DriverScope(Platform& platform);
  ~DriverScope();
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;

 private:
  Platform& platform_;
  unsigned saved_;
};

}  // namespace sim
