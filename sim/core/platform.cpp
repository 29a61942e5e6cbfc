// Construction and teardown of the platform, the accessors, the call bookkeeping shared by all
// services, reset and persistence.
#include "sim/core/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/core/internal.h"

namespace sim {
namespace {

// The constructor derives one machine from its options: a RAM layout shared by the memory model,
// the GCD map and the HOB list, then the service tables, then the firmware's own handles and
// configuration tables. Service functions get no context argument, so they reach that machine
// through g_current, by way of CurrentImpl and a ServiceCall whose Begin and End bracket the call
// in the trace and may refuse it early. A reset is logged first and then leaves through a handler
// that must not return. State that outlives a boot goes out through TakeNvState and comes back
// through the nv_state option.
Platform* g_current = nullptr;

// Tables of torn-down platforms stay allocated (their slots abort), reachable from here.
std::vector<Tables*>& Retired() {
  // The vector is allocated once and never deleted, so it is not destroyed at program exit while a
  // late call through an old table is still possible.
  static auto* retired = new std::vector<Tables*>();
  return *retired;
}

// The size is raised to at least 64 MB, which keeps the subtractions below positive, and rounded
// down to whole megabytes. With 512 MB, conventional memory runs from 1 MB to 506 MB, ACPI reclaim
// takes 506-507, ACPI NVS 507-508, runtime code 508-510 and runtime data 510-512. The range from
// 0xA0000 to 0xFFFFF is left undescribed.
std::vector<RamRegion> DescribeRam(uint64_t bytes) {
  constexpr uint64_t kRam = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
  constexpr uint64_t kMb = 1ull << 20;
  if (bytes < 64 * kMb) bytes = 64 * kMb;
  bytes &= ~(kMb - 1);
  std::vector<RamRegion> r;
  r.push_back({0x0, 0x9F000, EfiConventionalMemory, kRam});
  r.push_back({0x9F000, 0x1000, EfiReservedMemoryType, kRam});
  r.push_back({0x100000, bytes - 0x100000 - 6 * kMb, EfiConventionalMemory, kRam});
  r.push_back({bytes - 6 * kMb, kMb, EfiACPIReclaimMemory, kRam});
  r.push_back({bytes - 5 * kMb, kMb, EfiACPIMemoryNVS, kRam});
  r.push_back({bytes - 4 * kMb, 2 * kMb, EfiRuntimeServicesCode, kRam | EFI_MEMORY_RUNTIME});
  r.push_back({bytes - 2 * kMb, 2 * kMb, EfiRuntimeServicesData, kRam | EFI_MEMORY_RUNTIME});
  r.push_back({0xFEC00000, 0x1000, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME});
  r.push_back({0xFF000000, 0x1000000, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME});
  return r;
}

}  // namespace

// The later members read the stored options, not opts, which has been moved from by then. Members
// initialise in declaration order, so options must stay declared before variables and gcd.
Platform::Impl::Impl(Platform& owner, Options opts)
    : self(owner), options(std::move(opts)), variables(options.variable_limits),
      gcd(options.address_bits) {}

Platform::Platform(Options options) {
  if (g_current) {
    std::fprintf(stderr, "sim::Platform: a second platform was created while one is live\n");
    std::abort();
  }
  impl_ = std::make_unique<Impl>(*this, std::move(options));
  Impl& s = *impl_;
  g_current = this;

  s.tables = new Tables();
  Retired().push_back(s.tables);
  Tables& t = *s.tables;

  // Persistent state from the previous boot.
  if (s.options.nv_state) {
    NvState& nv = *s.options.nv_state;
    s.variables.LoadNonVolatile(std::move(nv.variables));
    s.monotonic_high = nv.high_monotonic_count + 1;  // the high half counts boots
    s.rtc_offset_seconds = nv.rtc_offset_seconds;
    s.rtc_time_zone = nv.rtc_time_zone;
    s.rtc_daylight = nv.rtc_daylight;
    s.boots = nv.boots + 1;
    s.options.nv_state.reset();
  } else {
    s.monotonic_high = 1;
    s.boots = 1;
  }
  s.variables.on_nv_write = [&s](bool after) {
    if (s.model_depth) return;
    if (!after) {
      if (auto r = s.faults.OnNvWrite()) {
        if (r->point == FaultInjector::ResetPoint::BeforeWrite)
          s.self.Reset(r->type, EFI_SUCCESS, {}, "fault injection before a non-volatile write");
        s.pending_nv_reset = *r;
      }
    } else if (s.pending_nv_reset) {
      auto r = *s.pending_nv_reset;
      s.pending_nv_reset.reset();
      s.self.Reset(r.type, EFI_SUCCESS, {}, "fault injection after a non-volatile write");
    }
  };

  s.clock.SetAdvanceHandler([&s](uint64_t when) { s.AdvanceTo(when); });
  s.reset_handler = [&s]() {
    const ResetRecord& r = s.reset_log.back();
    throw ResetRequested(r.type, r.status);
  };

  // Memory, GCD and the HOB list describe the same machine.
  std::vector<RamRegion> layout = DescribeRam(s.options.memory_bytes);
  if (!s.memory.Configure(layout, s.options.memory_bytes, s.options.physical_memory))
    std::fprintf(stderr, "sim::Platform: the machine's RAM cannot be mapped at its own addresses\n");
  uint64_t ram_top = 0;
  for (const RamRegion& r : layout) {
    EFI_GCD_MEMORY_TYPE gt = r.type == EfiMemoryMappedIO ? EfiGcdMemoryTypeMemoryMappedIo
                             : r.type == EfiReservedMemoryType ? EfiGcdMemoryTypeReserved
                                                                : EfiGcdMemoryTypeSystemMemory;
    uint64_t caps = r.attribute & ~EFI_MEMORY_RUNTIME;
    caps |= gt == EfiGcdMemoryTypeSystemMemory ? (EFI_MEMORY_XP | EFI_MEMORY_RP | EFI_MEMORY_RO) : 0;
    s.gcd.AddMemorySpace(gt, r.base, r.length, caps | EFI_MEMORY_RUNTIME);
    if (gt == EfiGcdMemoryTypeSystemMemory) {
      s.gcd.SetMemorySpaceAttributes(r.base, r.length, EFI_MEMORY_WB |
                                                           (r.attribute & EFI_MEMORY_RUNTIME));
      s.hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                         EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                             EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
                             EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |
                             EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE |
                             EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE,
                         r.base, r.length);
      if (r.base + r.length > ram_top) ram_top = r.base + r.length;
    } else if (gt == EfiGcdMemoryTypeMemoryMappedIo) {
      s.hobs.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO,
                         EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                             EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE,
                         r.base, r.length);
    }
  }
  s.hobs.SetBootMode(s.options.boot_mode);
  s.hobs.SetMemoryBounds(0x100000, ram_top, 0x100000, ram_top - (8ull << 20));
  s.hobs.AddCpu(s.options.address_bits, 16);

  // The tables.
  t.vendor = s.options.firmware_vendor;
  FillBootServices(t.bs);
  SetTableHeader(t.bs.Hdr, EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_REVISION,
                 sizeof(EFI_BOOT_SERVICES));
  FillRuntimeServices(t.rt);
  SetTableHeader(t.rt.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION,
                 sizeof(EFI_RUNTIME_SERVICES));
  FillDxeServices(t.dxe);
  SetTableHeader(t.dxe.Hdr, DXE_SERVICES_SIGNATURE, DXE_SERVICES_REVISION,
                 sizeof(EFI_DXE_SERVICES));
  FillStatusCodeProtocol(t.status_code);
  FillPcdProtocols(t.pcd, t.pcd_local);
  t.st.FirmwareVendor = t.vendor.data();
  t.st.FirmwareRevision = s.options.firmware_revision;
  t.st.BootServices = &t.bs;
  t.st.RuntimeServices = &t.rt;
  SetTableHeader(t.st.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, EFI_SYSTEM_TABLE_REVISION,
                 sizeof(EFI_SYSTEM_TABLE));

  // The firmware's own handles: the core image, the status code and PCD producers.
  {
    t.core_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    t.core_image.SystemTable = &t.st;
    t.core_image.ImageCodeType = EfiBootServicesCode;
    t.core_image.ImageDataType = EfiBootServicesData;
    EFI_HANDLE h = nullptr;
    s.Install(&h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &t.core_image);
    s.core_handle = static_cast<HandleRec*>(h);
    EFI_HANDLE sc = nullptr;
    s.Install(&sc, &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &t.status_code);
    EFI_HANDLE pcd = nullptr;
    s.Install(&pcd, &EFI_PCD_PROTOCOL_GUID, &t.pcd);
    s.Install(&pcd, &PCD_PROTOCOL_GUID, &t.pcd_local);
  }
  s.InstallConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, &t.dxe);
  s.hobs.on_change = [&s]() { s.PublishHobList(); };
  s.PublishHobList();
  s.UpdateCrc();
}

Platform::~Platform() {
  Impl& s = *impl_;
  // The slots are switched to aborting before the state behind them is freed. The tables
  // themselves are not deleted here, because callers may still hold pointers to them.
  KillTables(*s.tables);
  // Handles and notification registrations are held by raw pointer, so they are deleted by hand.
  for (HandleRec* h : s.handles) delete h;
  s.handles.clear();
  s.live_handles.clear();
  for (ProtocolRec& p : s.protocols) {
    for (NotifyReg* n : p.notifies) delete n;
    p.notifies.clear();
  }
  s.events.clear();
  s.memory.ReleaseAll();
  g_current = nullptr;
}

Platform* Platform::Current() { return g_current; }

EFI_SYSTEM_TABLE* Platform::SystemTable() { return &impl_->tables->st; }
EFI_BOOT_SERVICES* Platform::BootServices() { return &impl_->tables->bs; }
EFI_RUNTIME_SERVICES* Platform::RuntimeServices() { return &impl_->tables->rt; }
EFI_DXE_SERVICES* Platform::DxeServices() { return &impl_->tables->dxe; }
EFI_HANDLE Platform::CoreImageHandle() { return impl_->core_handle; }
CallTrace& Platform::Trace() { return impl_->trace; }
FaultInjector& Platform::Faults() { return impl_->faults; }
VariableStore& Platform::Variables() { return impl_->variables; }
HobListBuilder& Platform::Hobs() { return impl_->hobs; }
PcdDatabase& Platform::Pcds() { return impl_->pcds; }
StatusCodeLog& Platform::StatusCodes() { return impl_->status_codes; }
GcdMap& Platform::Gcd() { return impl_->gcd; }
VirtualClock& Platform::Clock() { return impl_->clock; }
MemoryModel& Platform::Memory() { return impl_->memory; }

void Platform::SetImageServiceHooks(ImageServiceHooks hooks) { impl_->image_hooks = std::move(hooks); }
void Platform::SetDispatcherHooks(DispatcherHooks hooks) { impl_->dispatcher_hooks = std::move(hooks); }
void Platform::SetCapsuleHooks(CapsuleHooks hooks) { impl_->capsule_hooks = std::move(hooks); }
void Platform::SetResetHandler(std::function<void()> handler) { impl_->reset_handler = std::move(handler); }
const std::vector<ResetRecord>& Platform::ResetLog() const { return impl_->reset_log; }
void Platform::SetIdleHook(std::function<bool()> hook) { impl_->idle_hook = std::move(hook); }
void Platform::SetTimeLimit(uint64_t limit_ns, std::function<void()> noReturnHandler) {
  impl_->time_limit_ns = limit_ns;
  impl_->time_limit_handler = std::move(noReturnHandler);
}

void Platform::Reset(EFI_RESET_TYPE type, EFI_STATUS status, std::vector<uint8_t> data,
                     std::string reason) {
  Impl& s = *impl_;
  ResetRecord r;
  r.type = type;
  r.status = status;
  r.time_ns = s.clock.Now();
  r.reason = std::move(reason);
  // ResetData: a null-terminated string, for a platform-specific reset followed by a GUID.
  size_t i = 0;
  // Reads little-endian 16-bit units up to the terminator, so 41 00 42 00 00 00 gives "AB" and
  // leaves i at 4. An odd last byte is ignored.
  for (; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (!c) break;
    r.text.push_back(c);
  }
  // The GUID starts right after the two-byte terminator at i. For "AB" that is offset 6, so at
  // least 22 bytes are needed. Without a terminator i ends at the last odd byte or the end of the
  // data, and the test fails.
  if (type == EfiResetPlatformSpecific && i + 2 + sizeof(EFI_GUID) <= data.size()) {
    EFI_GUID g;
    std::memcpy(&g, data.data() + i + 2, sizeof g);
    r.platform_specific = g;
  }
  r.data = std::move(data);
  s.reset_log.push_back(std::move(r));
  // An empty handler, like one that returns, ends in the abort below, since callers rely on Reset
  // not coming back.
  if (s.reset_handler) s.reset_handler();
  std::fprintf(stderr, "sim::Platform: the reset handler returned; a reset never returns\n");
  std::abort();
}

// Copies the state and leaves the platform running. The counters are saved as they stand; the next
// constructor adds one, so a first boot saves 1 and the second runs as 2.
NvState Platform::TakeNvState() const {
  const Impl& s = *impl_;
  NvState nv;
  nv.variables = s.variables.NonVolatile();
  nv.high_monotonic_count = s.monotonic_high;
  nv.rtc_offset_seconds = s.rtc_offset_seconds;
  nv.rtc_time_zone = s.rtc_time_zone;
  nv.rtc_daylight = s.rtc_daylight;
  nv.boots = s.boots;
  return nv;
}

void Platform::SetConsoleIn(EFI_HANDLE handle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in) {
  impl_->tables->st.ConsoleInHandle = handle;
  impl_->tables->st.ConIn = con_in;
  impl_->UpdateCrc();
}
void Platform::SetConsoleOut(EFI_HANDLE handle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out) {
  impl_->tables->st.ConsoleOutHandle = handle;
  impl_->tables->st.ConOut = con_out;
  impl_->UpdateCrc();
}
void Platform::SetStandardError(EFI_HANDLE handle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* std_err) {
  impl_->tables->st.StandardErrorHandle = handle;
  impl_->tables->st.StdErr = std_err;
  impl_->UpdateCrc();
}
void Platform::UpdateSystemTableCrc() { impl_->UpdateCrc(); }

bool Platform::CheckTableCrcs(std::string_view who) {
  Tables& t = *impl_->tables;
  struct Checked {
    EFI_TABLE_HEADER* Header;
    size_t Size;
    const char* Name;
  } tables[] = {{&t.st.Hdr, sizeof(t.st), "system table"},
                {&t.bs.Hdr, sizeof(t.bs), "boot services table"},
                {&t.rt.Hdr, sizeof(t.rt), "runtime services table"}};
  bool all = true;
  for (const Checked& c : tables) {
    const UINT32 stored = c.Header->CRC32;
    const size_t size = c.Header->HeaderSize < c.Size ? c.Header->HeaderSize : c.Size;
    c.Header->CRC32 = 0;
    const UINT32 computed = Crc32(c.Header, size);
    c.Header->CRC32 = stored;
    if (computed == stored) continue;
    all = false;
    impl_->Flag("StartImage", std::string(who),
                std::string("the ") + c.Name + "'s CRC32 does not match its contents when the image's entry returned");
  }
  return all;
}

EFI_TPL Platform::CurrentTpl() const { return impl_->tpl; }
bool Platform::BootServicesActive() const { return impl_->boot_services_active; }
bool Platform::IsHandle(EFI_HANDLE handle) const { return impl_->ValidHandle(handle) != nullptr; }
std::vector<EFI_HANDLE> Platform::Handles() const {
  return std::vector<EFI_HANDLE>(impl_->handles.begin(), impl_->handles.end());
}
std::vector<EFI_GUID> Platform::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  if (HandleRec* h = impl_->ValidHandle(handle))
    for (auto& p : h->protos) out.push_back(p->protocol->guid);
  return out;
}
size_t Platform::LiveEvents() const { return impl_->events.size(); }

// The old depth is saved and restored, not counted down, because a DriverScope inside sets it to
// 0. Model code at depth 1 that calls a driver goes to 0, a ModelScope in there to 1, and
// unwinding gives 0 and then 1 again, also when a reset is thrown through.
ModelScope::ModelScope(Platform& p) : platform_(p), saved_(p.impl().model_depth) {
  ++p.impl().model_depth;
}
ModelScope::~ModelScope() { platform_.impl().model_depth = saved_; }
DriverScope::DriverScope(Platform& p) : platform_(p), saved_(p.impl().model_depth) {
  p.impl().model_depth = 0;
}
DriverScope::~DriverScope() { platform_.impl().model_depth = saved_; }

// ---- Call bookkeeping ---------------------------------------------------------------------------
Platform::Impl& CurrentImpl(const char* what) {
  Platform* p = Platform::Current();
  if (!p) {
    std::fprintf(stderr, "sim::Platform: %s called while no platform is live\n", what);
    std::abort();
  }
  return p->impl();
}

void Platform::Impl::Flag(const char* service, std::string args, std::string note) {
  trace.Error(service, std::move(args), std::move(note), CurrentCaller(), call_depth, clock.Now());
}

ServiceCall::ServiceCall(Kind kind, const char* name, EFI_TPL max_tpl)
    : s(CurrentImpl(name)), kind_(kind), name_(name), max_tpl_(max_tpl) {}

// Returns false when the call must not run; the record is then already closed and the service has
// to return early_status(). The order matters: a boot service called too late is refused before
// the fault injector is asked, and a TPL that is too high is only flagged.
bool ServiceCall::Begin(std::string args) {
  saved_depth_ = s.call_depth;
  index_ = s.trace.Begin(name_, args, s.CurrentCaller(), s.call_depth, s.clock.Now());
  ++s.call_depth;
  open_ = true;
  if (kind_ == kBoot && !s.boot_services_active) {
    early_ = EFI_UNSUPPORTED;
    // Without a trace record to flag, the violation gets an error entry of its own, so it is still
    // reported.
    if (index_ == CallTrace::kNone)
      s.trace.Error(name_, args, "boot service called after ExitBootServices", s.CurrentCaller(),
                    saved_depth_, s.clock.Now());
    else
      s.trace.Flag(index_, "boot service called after ExitBootServices");
    End(early_);
    return false;
  }
  if (s.tpl > max_tpl_ && index_ != CallTrace::kNone)
    s.trace.Flag(index_, "called at " + TplName(s.tpl) + ", above " + TplName(max_tpl_));
  if (s.model_depth == 0) {
    if (auto f = s.faults.OnService(name_)) {
      early_ = *f;
      if (index_ != CallTrace::kNone) s.trace.Note(index_, "injected fault");
      End(early_);
      return false;
    }
  }
  return true;
}

void ServiceCall::End(std::optional<EFI_STATUS> status) {
  // A second End does nothing, so the early exits in Begin cannot close the record twice.
  if (!open_) return;
  open_ = false;
  s.call_depth = saved_depth_;
  if (index_ != CallTrace::kNone) s.trace.End(index_, status);
}

EFI_STATUS ServiceCall::Return(EFI_STATUS status) {
  End(status);
  return status;
}

void ServiceCall::ReturnVoid() { End(std::nullopt); }

// ---- Configuration tables and the system table ---------------------------------------------------
EFI_STATUS Platform::Impl::InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  if (!guid) return EFI_INVALID_PARAMETER;
  auto& config = tables->config;
  auto it = config.begin();
  for (; it != config.end(); ++it)
    if (it->VendorGuid == *guid) break;
  if (!table) {
    if (it == config.end()) return EFI_NOT_FOUND;
    config.erase(it);
  } else if (it != config.end()) {
    it->VendorTable = table;
  } else {
    config.push_back({*guid, table});
  }
  // Adding an entry can move the vector's storage, so count and pointer are published again. This
  // and the CRC come before the signal, so notified code sees a consistent table.
  tables->st.NumberOfTableEntries = config.size();
  tables->st.ConfigurationTable = config.empty() ? nullptr : config.data();
  UpdateCrc();
  // Installing a table signals the event group of the table's GUID.
  SignalGroup(*guid);
  return EFI_SUCCESS;
}

void Platform::Impl::PublishHobList() {
  // Earlier lists stay in hob_buffers, so a driver that kept an old pointer can still read it
  // while the table entry moves on to the new list.
  hob_buffers.push_back(hobs.Build());
  InstallConfigurationTable(&EFI_HOB_LIST_GUID, hob_buffers.back().data());
}

void Platform::Impl::UpdateCrc() {
  EFI_SYSTEM_TABLE& st = tables->st;
  // The checksum is defined over the header with its own CRC field as zero.
  st.Hdr.CRC32 = 0;
  st.Hdr.CRC32 = Crc32(&st, st.Hdr.HeaderSize);
}

}  // namespace sim
