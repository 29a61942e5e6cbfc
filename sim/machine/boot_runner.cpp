#include "sim/machine/boot_runner.h"

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "uefi/protocols/loaded_image.h"

namespace sim::machine {
namespace {

using loader::AsDevicePath;
using loader::DevicePathBuilder;

// Copies the contents, since the store's own entries change while the boot runs and Diff needs the
// old values.
std::vector<Variable> CopyVariables(const VariableStore& store) {
  std::vector<Variable> out;
  for (const Variable* v : store.All()) out.push_back(*v);
  return out;
}

// Variables are matched by name and GUID together. Only the end states are compared, so one that
// was deleted and recreated with equal data and attributes gives no entry.
std::vector<VariableChange> Diff(const std::vector<Variable>& before, const VariableStore& after) {
  std::vector<VariableChange> out;
  auto same = [](const Variable& a, const Variable& b) { return a.name == b.name && a.guid == b.guid; };
  for (const Variable* now : after.All()) {
    const Variable* old = nullptr;
    for (const Variable& b : before)
      if (same(b, *now)) old = &b;
    if (!old) out.push_back({VariableChange::Created, now->name, now->guid, now->attributes, now->data});
    else if (old->data != now->data || old->attributes != now->attributes)
      out.push_back({VariableChange::Changed, now->name, now->guid, now->attributes, now->data});
  }
  // The second pass finds what the first cannot see, variables missing from the final store; they
  // report their old attributes and no data.
  for (const Variable& b : before)
    if (!after.Find(b.name, b.guid)) out.push_back({VariableChange::Deleted, b.name, b.guid, b.attributes, {}});
  return out;
}

std::string ResetTypeName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold: return "EfiResetCold";
    case EfiResetWarm: return "EfiResetWarm";
    case EfiResetShutdown: return "EfiResetShutdown";
    case EfiResetPlatformSpecific: return "EfiResetPlatformSpecific";
  }
  return std::to_string(type);
}

}  // namespace

const char* BootEndName(BootEnd end) {
  switch (end) {
    case BootEnd::ApplicationStarted: return "application started";
    case BootEnd::Reset: return "reset";
    case BootEnd::EntryReturned: return "BDS Entry returned";
    case BootEnd::NoBdsProtocol: return "no BDS architectural protocol";
    case BootEnd::Halted: return "halted";
    case BootEnd::OperatingSystemStarted: return "operating system started";
    case BootEnd::ApplicationFault: return "application faulted";
    case BootEnd::TimeLimit: return "virtual-time limit";
  }
  return "?";
}

// Each boot consumes the state and leaves its own in finalState_, which is copied rather than
// moved so that FinalState still has it after the last boot.
std::vector<BootRecord> BootRunner::Run(const RunOptions& options) {
  std::vector<BootRecord> boots;
  std::optional<NvState> state = options.StartState;
  for (unsigned i = 1; i <= options.Boots; ++i) {
    boots.push_back(Boot(i, options, std::move(state)));
    state = finalState_;
  }
  return boots;
}

void BootRunner::EndBoot(BootEnd end) {
  if (std::this_thread::get_id() != bootThread_) {
    std::fprintf(stderr, "boot runner: the boot ended (%s) outside the boot's own thread\n", BootEndName(end));
    std::abort();
  }
  bootEnded_->set_value(static_cast<int>(end) + 1);
  std::longjmp(*bootJump_, 1);
}

// Dispatch, then the BDS entry. Not inlined: the boot thread's frame that calls setjmp holds
// nothing across it.
[[gnu::noinline]] void BootRunner::RunDrivers(Platform& platform, loader::ImageServices& images, BootRecord& record) {
  Dispatch(platform, images);
  void* bds = nullptr;
  {
    ModelScope model(platform);
    platform.BootServices()->LocateProtocol(&EFI_BDS_ARCH_PROTOCOL_GUID, nullptr, &bds);
  }
  if (!bds) {
    record.End = BootEnd::NoBdsProtocol;
    record.Detail = "no driver produced the BDS architectural protocol";
  } else {
    auto* protocol = static_cast<EFI_BDS_ARCH_PROTOCOL*>(bds);
    {
      DriverScope callout(platform);
      protocol->Entry(protocol);
    }
    record.End = BootEnd::EntryReturned;
    record.Detail = "the BDS Entry returned to the core";
  }
}

BootRecord BootRunner::Boot(unsigned index, const RunOptions& options, std::optional<NvState> state) {
  BootRecord record;
  record.Index = index;
  Platform::Options platformOptions = machine_.PlatformOptions();
  const bool firstBoot = !state.has_value();
  platformOptions.nv_state = std::move(state);
  Platform platform(platformOptions);
  hw::HardwareModel& hardware = machine_.Hardware();
  record.FirstHardwareAccess = hardware.Accesses().size();
  hardware.SetClock([&platform] { return platform.Clock().Now(); });

  // A driver that only pauses, with no service call between the pauses, has halted the machine.
  uint64_t pauses = 0;
  size_t traceAtPause = SIZE_MAX;
  hardware.SetPauseObserver([&, this] {
    const size_t calls = platform.Trace().Entries().size();
    if (calls == traceAtPause) {
      if (++pauses >= options.HaltAfterPauses) EndBoot(BootEnd::Halted);
    } else {
      pauses = 1;
      traceAtPause = calls;
    }
  });

  auto fromBootOption = [&platform]() -> std::optional<uint16_t> {
    const Variable* v = platform.Variables().Find(u"BootCurrent", EFI_GLOBAL_VARIABLE);
    if (!v || v->data.size() != 2) return std::nullopt;
    return static_cast<uint16_t>(v->data[0] | (v->data[1] << 8));
  };
  auto recordApplication = [this](const loader::ImageInfo& info, std::optional<uint16_t> option) {
    StartedApplication app;
    std::u16string path;
    app.FilePath = loader::FilePathText(AsDevicePath(info.FilePath), path) ? Utf8(path)
                                                                           : sim::DevicePathText(AsDevicePath(info.FilePath));
    app.DevicePath = info.DevicePath;
    app.DevicePathText = sim::DevicePathText(AsDevicePath(info.DevicePath));
    app.LoadOptions = info.LoadOptions;
    app.BootCurrent = option;
    app.Kind = info.Kind;
    app.TestName = info.TestName;
    current_->Applications.push_back(app);
    current_->Application = std::move(app);
  };

  loader::ImageServices::Options imageOptions;
  imageOptions.Hardware = hardware.Ops();
  imageOptions.TestImages = &machine_.TestImages();
  // An application started from a boot option is the operating system taking over. A test
  // image stands in for the loader and runs first; the others end the boot before they run.
  imageOptions.BeforeStart = [&, this](const loader::ImageInfo& info) {
    if (info.Subsystem != loader::kSubsystemEfiApplication || info.Kind == loader::ImageKind::Test) return;
    if (auto option = fromBootOption()) {
      recordApplication(info, option);
      if (!options.RunApplications) EndBoot(BootEnd::ApplicationStarted);
    }
  };
  imageOptions.AfterStart = [&, this](const loader::ImageInfo& info, EFI_STATUS status) {
    if (options.RunApplications && !platform.BootServicesActive()) {
      osDetail_ = "an application returned " + StatusName(status) + " after ExitBootServices";
      EndBoot(BootEnd::OperatingSystemStarted);
    }
    if (info.Subsystem != loader::kSubsystemEfiApplication || info.Kind != loader::ImageKind::Test) return;
    if (EFI_ERROR(status)) return;
    if (auto option = fromBootOption()) {
      recordApplication(info, option);
      EndBoot(BootEnd::ApplicationStarted);
    }
  };
  loader::ImageServices images(platform, std::move(imageOptions));
  platform.SetResetHandler([this] { EndBoot(BootEnd::Reset); });
  if (options.TimeLimitNs) platform.SetTimeLimit(options.TimeLimitNs, [this] { EndBoot(BootEnd::TimeLimit); });

  // Loaders' instructions that a process cannot execute. After ExitBootServices the first of
  // them is the operating system at work.
  std::optional<trap::InstructionTrap> trap;
  osDetail_.clear();
  if (options.RunApplications) {
    trap::InstructionTrap::Options trapOptions;
    trapOptions.Hardware = &hardware;
    trapOptions.Decide = [&platform](const trap::TrapEvent&) {
      return platform.BootServicesActive() ? trap::TrapAction::Apply : trap::TrapAction::End;
    };
    trapOptions.Applied = [&platform](const trap::TrapEvent& e) {
      CallTrace& t = platform.Trace();
      const size_t at = t.Begin("Instruction", e.Text, Caller::Driver, 0, platform.Clock().Now());
      t.End(at, std::nullopt);
      if (at != CallTrace::kNone) t.Note(at, e.Effect);
    };
    trapOptions.Halt = [&platform, tick = machine_.PlatformOptions().timer_tick_ns] { platform.Clock().AdvanceBy(tick); };
    trapOptions.End = [&, this](const trap::TrapEvent& e) {
      if (e.Kind == trap::TrapKind::Fault) {
        osDetail_ = e.Effect;
        EndBoot(BootEnd::ApplicationFault);
      }
      if (e.Kind == trap::TrapKind::Halt && platform.BootServicesActive()) {
        osDetail_ = e.Text + " at " + std::to_string(e.Rip);
        EndBoot(BootEnd::Halted);
      }
      char rip[24];
      std::snprintf(rip, sizeof rip, "0x%llX", static_cast<unsigned long long>(e.Rip));
      osDetail_ = "after ExitBootServices, \"" + e.Text + "\" (" + trap::TrapKindName(e.Kind) + ") at " + rip;
      EndBoot(BootEnd::OperatingSystemStarted);
    };
    trap.emplace(std::move(trapOptions));
  }

  {
    ModelScope model(platform);
    machine_.Apply(platform, firstBoot);
    // The architectural protocols the model's core produces with no interface of their own.
    EFI_HANDLE core = platform.CoreImageHandle();
    for (const EFI_GUID* arch : {&EFI_VARIABLE_ARCH_PROTOCOL_GUID, &EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID,
                                 &EFI_RESET_ARCH_PROTOCOL_GUID, &EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID,
                                 &EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, &EFI_CAPSULE_ARCH_PROTOCOL_GUID})
      platform.BootServices()->InstallProtocolInterface(&core, const_cast<EFI_GUID*>(arch), EFI_NATIVE_INTERFACE, nullptr);
    // Every firmware volume that passes its checks is a handle with its device path and FV2,
    // as the DXE core publishes them.
    volumes_.clear();
    for (const FirmwareVolume& v : machine_.FirmwareVolumes()) {
      auto producer = std::make_unique<FirmwareVolumeProducer>(platform, v);
      if (EFI_STATUS s = producer->Install(); s != EFI_SUCCESS) {
        record.RefusedVolumes.push_back({v.Label, s, producer->Why()});
        continue;
      }
      volumes_.push_back(std::move(producer));
    }
    dispatcher_ = std::make_unique<DxeDispatcher>(
        platform, [this, &platform, &images](DxeDispatcher::Driver& d) { StartDriver(d, platform, images); });
    // Components installed next may put hooks of their own in place of these.
    platform.SetDispatcherHooks({
        [this] { return dispatcher_->Dispatch(); },
        [this](EFI_HANDLE fv, const EFI_GUID* file) { return file ? dispatcher_->Schedule(fv, *file) : EFI_INVALID_PARAMETER; },
        [this](EFI_HANDLE fv, const EFI_GUID* file) { return file ? dispatcher_->Trust(fv, *file) : EFI_INVALID_PARAMETER; },
        // Volume bytes at a flash address are the business of a flash model: left unset.
        nullptr,
    });
    for (const auto& component : machine_.Components()) component->Install(platform);
  }
  const std::vector<Variable> variablesAtPowerOn = CopyVariables(platform.Variables());
  if (options.BeforeDispatch) options.BeforeDispatch(platform, index);

  current_ = &record;
  platform_ = &platform;
  bootEnded_ = std::make_shared<std::promise<int>>();
  std::future<int> ended = bootEnded_->get_future();
  std::thread boot([&, this, done = bootEnded_] {
    bootThread_ = std::this_thread::get_id();
    if (trap) trap->Arm();
    std::jmp_buf jump;
    bootJump_ = &jump;
    if (setjmp(jump) == 0) {
      RunDrivers(platform, images, record);
      done->set_value(0);
    }
    bootJump_ = nullptr;
  });
  const int jumped = ended.get();
  boot.join();
  if (jumped != 0) {
    record.End = static_cast<BootEnd>(jumped - 1);
    switch (record.End) {
      case BootEnd::Reset: {
        const ResetRecord& r = platform.ResetLog().back();
        record.Reset = r;
        record.Detail = "ResetSystem(" + ResetTypeName(r.type) + ", " + StatusName(r.status) + ")";
        if (!r.reason.empty() && r.reason != "ResetSystem") record.Detail += " by " + r.reason;
        break;
      }
      case BootEnd::ApplicationStarted: {
        const StartedApplication& app = *record.Application;
        char option[16];
        std::snprintf(option, sizeof option, "Boot%04X", app.BootCurrent.value_or(0));
        record.Detail = "started " + app.DevicePathText + " from " + option;
        break;
      }
      case BootEnd::Halted:
        record.Detail = osDetail_.empty() ? "a driver spins in CpuPause with no service call" : osDetail_;
        break;
      case BootEnd::OperatingSystemStarted:
      case BootEnd::ApplicationFault: record.Detail = osDetail_; break;
      case BootEnd::TimeLimit: record.Detail = "virtual time reached the limit of the run"; break;
      default: break;
    }
  }
  current_ = nullptr;
  platform_ = nullptr;

  if (trap) record.Traps = trap->Events();
  record.NotDispatched = dispatcher_->Pending();
  record.Trace = platform.Trace().Entries();
  record.Loads = images.Loads();
  record.Variables = Diff(variablesAtPowerOn, platform.Variables());
  record.EndTimeNs = platform.Clock().Now();
  record.EndHardwareAccess = hardware.Accesses().size();
  {
    ModelScope model(platform);
    if (options.AfterBoot) options.AfterBoot(platform, record);
    for (const auto& component : machine_.Components()) component->Uninstall(platform);
  }
  finalState_ = platform.TakeNvState();
  platform.SetDispatcherHooks({});
  dispatcher_.reset();
  volumes_.clear();
  hardware.SetClock(nullptr);
  hardware.SetPauseObserver(nullptr);
  trap.reset();
  return record;
}

void BootRunner::Dispatch(Platform&, loader::ImageServices&) { dispatcher_->Dispatch(); }

void BootRunner::StartDriver(DxeDispatcher::Driver& driver, Platform& platform, loader::ImageServices& images) {
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  // Everything that must outlive an interrupted boot lives in members or in the record: a boot
  // can end inside any driver's entry, and nothing in this frame is unwound then.
  current_->Dispatched.emplace_back();
  DispatchRecord& r = current_->Dispatched.back();
  r.Name = driver.Name;
  dispatchPath_ = driver.Path;
  EFI_HANDLE handle = nullptr;
  {
    ModelScope model(platform);
    r.LoadStatus = bs->LoadImage(FALSE, platform.CoreImageHandle(), AsDevicePath(dispatchPath_), nullptr, 0, &handle);
  }
  if (const loader::ImageInfo* info = r.LoadStatus == EFI_SUCCESS || r.LoadStatus == EFI_SECURITY_VIOLATION
                                          ? images.Find(handle)
                                          : nullptr)
    r.Kind = info->Kind;
  // An image the security check refused (EFI_SECURITY_VIOLATION) stays loaded, unstarted,
  // until the DXE Trust service lets it be dispatched again.
  if (r.LoadStatus != EFI_SUCCESS) {
    if (r.LoadStatus == EFI_SECURITY_VIOLATION) driver.Is = DxeDispatcher::State::Untrusted;
    if (!images.Loads().empty()) r.LoadWhy = images.Loads().back().Why;
    return;
  }
  Snapshot(platform);
  {
    ModelScope model(platform);
    r.StartStatus = bs->StartImage(handle, nullptr, nullptr);
  }
  // What appeared on the handle database while the entry ran.
  const std::vector<EFI_HANDLE> handles = platform.Handles();
  for (size_t i = 0; i < handles.size(); ++i) {
    auto known = snapshot_.find(handles[i]);
    for (const EFI_GUID& guid : platform.ProtocolsOn(handles[i])) {
      bool had = false;
      if (known != snapshot_.end())
        for (const EFI_GUID& g : known->second) had = had || g == guid;
      if (!had) r.Installed.push_back({i, known == snapshot_.end(), guid});
    }
  }
}

void BootRunner::Snapshot(Platform& platform) {
  snapshot_.clear();
  for (EFI_HANDLE h : platform.Handles()) snapshot_[h] = platform.ProtocolsOn(h);
}

std::string InstalledText(const InstalledProtocol& p) {
  return "handle #" + std::to_string(p.HandleIndex) + (p.NewHandle ? " (new)" : "") + ": " + GuidName(p.Protocol);
}

std::string VariableChangeText(const VariableChange& v) {
  // Indexed by VariableChange::Kind, so the words must stay in the order of its enumerators.
  static const char* const kWhat[] = {"created", "changed", "deleted"};
  char attributes[16];
  std::snprintf(attributes, sizeof attributes, "0x%X", v.Attributes);
  std::string text = std::string(kWhat[v.What]) + " \"" + Utf8(v.Name) + "\" " + GuidName(v.Guid) + " attributes " +
                     attributes;
  if (v.What != VariableChange::Deleted) {
    text += ", " + std::to_string(v.Data.size()) + " bytes";
    char byte[4];
    // Only the first 16 bytes are printed: 20 bytes of data give ", 20 bytes", 16 hex pairs and "
    // ...".
    for (size_t i = 0; i < v.Data.size() && i < 16; ++i) {
      std::snprintf(byte, sizeof byte, " %02X", v.Data[i]);
      text += byte;
    }
    if (v.Data.size() > 16) text += " ...";
  }
  return text;
}

}  // namespace sim::machine
