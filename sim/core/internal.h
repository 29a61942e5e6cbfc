// The platform's internal state, shared by the files of sim/core and nothing else.
#pragma once

#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "uefi/pi_protocols.h"
#include "uefi/protocols/driver_model.h"
#include "uefi/protocols/loaded_image.h"

namespace sim {

// ---- Handle database ---------------------------------------------------------------------------
struct ProtocolRec;
struct EventRec;

struct OpenEntry {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  UINT32 attributes;
  UINT32 count;
};

struct ProtoIface {
  ProtocolRec* protocol;
  VOID* iface;
  std::vector<OpenEntry> opens;  // in open order
  bool by_model = false;  // installed by the model itself (a device model's driver binding)
};

inline constexpr uint64_t kHandleMagic = 0x454C444E41484D53ull;  // "SMHANDLE"
inline constexpr uint64_t kEventMagic = 0x544E455645564D53ull;   // "SMVEVENT"
inline constexpr uint64_t kNotifyMagic = 0x5946495459544F4Eull;  // "NOTIFY"

struct HandleRec {
  uint64_t magic = kHandleMagic;
  uint64_t id = 0;  // creation order
  std::vector<std::unique_ptr<ProtoIface>> protos;  // installation order
  int pins = 0;  // kept alive while empty (inside a multiple uninstall)
};

struct NotifyReg {
  uint64_t magic = kNotifyMagic;
  ProtocolRec* protocol;
  EventRec* event;
  std::deque<HandleRec*> pending;  // handles present or installed since, not yet handed out
};

// One per protocol GUID ever seen; never removed while the platform lives, so the GUID
// pointers ProtocolsPerHandle hands out stay valid.
struct ProtocolRec {
  EFI_GUID guid;
  std::vector<NotifyReg*> notifies;
};

// ---- Events --------------------------------------------------------------------------------------
struct EventRec {
  uint64_t magic = kEventMagic;
  uint64_t id = 0;
  UINT32 type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY fn = nullptr;
  VOID* ctx = nullptr;
  bool has_group = false;
  EFI_GUID group{};
  bool signaled = false;
  bool queued = false;
  bool timer_armed = false;
  uint64_t deadline = 0;
  uint64_t period = 0;  // 0: one-shot
  uint64_t timer_seq = 0;  // arming order, ties at one deadline fire in this order
  bool by_model = false;   // created by the model: its notification function is model code
};

// ---- The tables and the interfaces the platform produces --------------------------------------
// Allocated once per platform and never freed: after teardown every function slot is replaced by
// a thunk that aborts naming the service, so stale pointers held by drivers stay harmless.
struct Tables {
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  EFI_DXE_SERVICES dxe{};
  EFI_STATUS_CODE_RUNTIME_PROTOCOL status_code{};
  EFI_PCD_PROTOCOL pcd{};
  PCD_PROTOCOL pcd_local{};
  EFI_LOADED_IMAGE_PROTOCOL core_image{};
  std::u16string vendor;
  std::vector<EFI_CONFIGURATION_TABLE> config;
};

void FillBootServices(EFI_BOOT_SERVICES& bs);
void FillEventSlots(EFI_BOOT_SERVICES& bs);
void FillProtocolSlots(EFI_BOOT_SERVICES& bs);
void FillLocateSlots(EFI_BOOT_SERVICES& bs);
void FillDriverModelSlots(EFI_BOOT_SERVICES& bs);
void FillMemorySlots(EFI_BOOT_SERVICES& bs);
void FillRuntimeServices(EFI_RUNTIME_SERVICES& rt);
void FillDxeServices(EFI_DXE_SERVICES& dxe);
void FillStatusCodeProtocol(EFI_STATUS_CODE_RUNTIME_PROTOCOL& p);
void FillPcdProtocols(EFI_PCD_PROTOCOL& ex, PCD_PROTOCOL& local);
void KillTables(Tables& t);  // after teardown
void SetTableHeader(EFI_TABLE_HEADER& hdr, UINT64 signature, UINT32 revision, UINT32 size);
UINT32 Crc32(const void* data, size_t size, UINT32 crc = 0);

struct Platform::Impl {
  explicit Impl(Platform& owner, Options opts);

  Platform& self;
  Options options;
  Tables* tables = nullptr;

  CallTrace trace;
  FaultInjector faults;
  VariableStore variables;
  HobListBuilder hobs;
  PcdDatabase pcds;
  StatusCodeLog status_codes;
  GcdMap gcd;
  VirtualClock clock;
  MemoryModel memory;

  // Handle database.
  std::vector<HandleRec*> handles;  // live, creation order
  std::set<const HandleRec*> live_handles;
  uint64_t next_handle_id = 1;
  std::deque<ProtocolRec> protocols;
  std::map<std::array<uint8_t, 16>, ProtocolRec*> protocol_index;
  std::set<const NotifyReg*> live_notifies;
  HandleRec* core_handle = nullptr;

  // Events and TPL.
  std::map<const EventRec*, std::unique_ptr<EventRec>> events;
  uint64_t next_event_id = 1;
  uint64_t next_timer_seq = 1;
  std::array<std::deque<EventRec*>, TPL_HIGH_LEVEL + 1> queues;
  EFI_TPL tpl = TPL_APPLICATION;
  bool dispatching_below[TPL_HIGH_LEVEL + 1] = {};
  std::function<bool()> idle_hook;
  uint64_t time_limit_ns = 0;
  std::function<void()> time_limit_handler;

  // Calls.
  unsigned model_depth = 0;
  unsigned call_depth = 0;
  unsigned connect_depth = 0;  // recursion of ConnectController into children
  bool boot_services_active = true;
  bool before_exit_signaled = false;
  bool virtual_mode = false;
  bool in_virtual_change = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map;

  ImageServiceHooks image_hooks;
  DispatcherHooks dispatcher_hooks;
  CapsuleHooks capsule_hooks;
  std::function<void()> reset_handler;
  std::vector<ResetRecord> reset_log;

  // Miscellaneous services.
  uint32_t monotonic_low = 0;
  uint32_t monotonic_high = 0;
  int64_t rtc_offset_seconds = 0;
  int16_t rtc_time_zone = 0x07FF;
  uint8_t rtc_daylight = 0;
  uint64_t boots = 0;
  uint64_t watchdog_deadline = 0;  // 0: disarmed
  uint64_t watchdog_code = 0;
  std::vector<std::vector<uint64_t>> hob_buffers;
  std::optional<FaultInjector::NvReset> pending_nv_reset;

  // ---- helpers -------------------------------------------------------------------------------
  Caller CurrentCaller() const { return model_depth ? Caller::Model : Caller::Driver; }
  void Flag(const char* service, std::string args, std::string note);

  // Handles.
  HandleRec* ValidHandle(EFI_HANDLE h) const;
  HandleRec* NewHandle();
  void FreeHandleIfEmpty(HandleRec* h);
  ProtocolRec* Protocol(const EFI_GUID& guid, bool create);
  ProtoIface* FindIface(HandleRec* h, const EFI_GUID& guid) const;
  std::vector<HandleRec*> HandlesWith(const EFI_GUID& guid) const;
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID* guid, VOID* iface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, VOID* iface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID* guid, VOID* old_iface, VOID* new_iface);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE agent,
                           EFI_HANDLE controller);
  void NotifyInstalled(ProtocolRec* p, HandleRec* h);
  // Stops the BY_DRIVER users of one interface; false if some remain.
  bool DisconnectUsers(HandleRec* h, ProtoIface* pi);
  void ForgetHandleInOpens(HandleRec* h);

  // Driver model.
  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers,
                               EFI_DEVICE_PATH_PROTOCOL* remaining, bool recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);

  // Events and TPL.
  EventRec* ValidEvent(EFI_EVENT e) const;
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                         const EFI_GUID* group, EFI_EVENT* out);
  EFI_STATUS CloseEvent(EventRec* e);
  void SignalEvent(EventRec* e);
  void SignalGroup(const EFI_GUID& group);
  void SignalOne(EventRec* e);
  void Queue(EventRec* e);
  void DispatchPending();
  EFI_TPL RaiseTpl(EFI_TPL tpl);
  void RestoreTpl(EFI_TPL tpl);
  EFI_STATUS CheckEvent(EventRec* e);
  EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index);
  EFI_STATUS SetTimer(EventRec* e, EFI_TIMER_DELAY type, UINT64 trigger);
  void AdvanceTo(uint64_t when);
  EventRec* NextTimer() const;

  // Memory (with the fault injector for driver calls).
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePool(VOID* buffer);
  void* ModelAlloc(size_t size);  // model-internal pool buffer handed to a caller

  // Configuration tables.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, VOID* table);
  void PublishHobList();
  void UpdateCrc();

  EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN key);
};

// A service call as seen by the trace: Begin() records the entry (and says whether the call may
// run: boot services after ExitBootServices and injected faults stop it), Return() its status.
class ServiceCall {
 public:
  enum Kind { kBoot, kRuntime, kDxe, kProtocol };
  // max_tpl: the highest TPL the service may be called at; a call above it is flagged.
  ServiceCall(Kind kind, const char* name, EFI_TPL max_tpl = TPL_HIGH_LEVEL);
  ~ServiceCall() { End(std::nullopt); }  // a reset handler that throws passes through here
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;
  bool Begin(std::string args);
  EFI_STATUS early_status() const { return early_; }
  EFI_STATUS Return(EFI_STATUS status);
  void ReturnVoid();
  template <class T>
  T ReturnValue(T value, std::string note = {}) {
    End(std::nullopt);
    if (!note.empty() && index_ != CallTrace::kNone) s.trace.Note(index_, std::move(note));
    return value;
  }
  Platform::Impl& s;

 private:
  void End(std::optional<EFI_STATUS> status);
  Kind kind_;
  const char* name_;
  EFI_TPL max_tpl_;
  size_t index_ = CallTrace::kNone;
  unsigned saved_depth_ = 0;
  EFI_STATUS early_ = EFI_SUCCESS;
  bool open_ = false;
};

Platform::Impl& CurrentImpl(const char* what);  // aborts when no platform is live

// Short argument text.
std::string Hex(uint64_t v);
std::string Ptr(const void* p);
std::string G(const EFI_GUID* guid);
std::string MemTypeName(UINT32 type);
std::string TplName(EFI_TPL tpl);
std::string HandleLabel(EFI_HANDLE h);  // "#7" for live handles

// Device paths (bounds-checked walks: a node shorter than its header ends the walk).
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* dp, bool include_end, size_t limit = 1 << 20);
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL* dp);

// The model calls into driver code (notification functions, driver bindings), or into code of
// its own (functions a device model registered), and the calls made from there are traced as
// that code's.
class Callout {
 public:
  explicit Callout(Platform::Impl& s, bool model_code = false) : s_(s), saved_(s.model_depth) {
    s.model_depth = model_code ? 1 : 0;
  }
  ~Callout() { s_.model_depth = saved_; }

 private:
  Platform::Impl& s_;
  unsigned saved_;
};

}  // namespace sim
