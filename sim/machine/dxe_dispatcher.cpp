#include "sim/machine/dxe_dispatcher.h"

#include <algorithm>

#include "sim/core/trace.h"

namespace sim::machine {
namespace {

bool IsDxeDriverFile(EFI_FV_FILETYPE type) {
  return type == EFI_FV_FILETYPE_DRIVER || type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER ||
         type == EFI_FV_FILETYPE_COMBINED_MM_DXE;
}

std::string Utf8Of(const uint8_t* b, size_t size) {
  std::string out;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(b[i] | b[i + 1] << 8);
    if (!c) break;
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

}  // namespace

DxeDispatcher::DxeDispatcher(Platform& platform, std::function<void(Driver&)> start)
    : platform_(platform), start_(std::move(start)) {}

const std::vector<EFI_GUID>& DxeDispatcher::ArchitecturalProtocols() {
  static const std::vector<EFI_GUID> kAll = {
      EFI_BDS_ARCH_PROTOCOL_GUID,          EFI_CPU_ARCH_PROTOCOL_GUID,
      EFI_METRONOME_ARCH_PROTOCOL_GUID,    EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID,
      EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, EFI_RESET_ARCH_PROTOCOL_GUID,
      EFI_RUNTIME_ARCH_PROTOCOL_GUID,      EFI_SECURITY_ARCH_PROTOCOL_GUID,
      EFI_TIMER_ARCH_PROTOCOL_GUID,        EFI_VARIABLE_ARCH_PROTOCOL_GUID,
      EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID,
      EFI_CAPSULE_ARCH_PROTOCOL_GUID};
  return kAll;
}

bool DxeDispatcher::Present(const EFI_GUID& protocol) const {
  // The processor, metronome, timer, runtime and watchdog services are the model's core
  // itself: they are there from the start.
  for (const EFI_GUID& core : {EFI_CPU_ARCH_PROTOCOL_GUID, EFI_METRONOME_ARCH_PROTOCOL_GUID, EFI_TIMER_ARCH_PROTOCOL_GUID,
                               EFI_RUNTIME_ARCH_PROTOCOL_GUID, EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID})
    if (protocol == core) return true;
  ModelScope model(platform_);
  void* iface = nullptr;
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  // A protocol installed with no interface is present too: look for handles, not interfaces.
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  if (bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&protocol), nullptr, &count, &handles) != EFI_SUCCESS)
    return false;
  bs->FreePool(handles);
  (void)iface;
  return count > 0;
}

void DxeDispatcher::Discover() {
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), nullptr, &count,
                             &handles) != EFI_SUCCESS)
    return;
  std::vector<EFI_HANDLE> found(handles, handles + count);
  bs->FreePool(handles);
  for (EFI_HANDLE h : found) {
    if (std::find(volumes_.begin(), volumes_.end(), h) != volumes_.end()) continue;
    volumes_.push_back(h);
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* volumePath = nullptr;
    if (bs->HandleProtocol(h, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                           reinterpret_cast<void**>(&fv)) != EFI_SUCCESS)
      continue;
    bs->HandleProtocol(h, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), reinterpret_cast<void**>(&volumePath));
    std::vector<uint8_t> key(fv->KeySize, 0);
    for (;;) {
      EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
      EFI_GUID name;
      EFI_FV_FILE_ATTRIBUTES attributes;
      UINTN size;
      EFI_STATUS s;
      {
        DriverScope callout(platform_);
        s = fv->GetNextFile(fv, key.data(), &type, &name, &attributes, &size);
      }
      if (s != EFI_SUCCESS) break;
      if (!IsDxeDriverFile(type)) continue;
      Driver d;
      d.Volume = h;
      d.File = name;
      d.Name = GuidName(name);
      loader::DevicePathBuilder path;
      if (volumePath) path.Append(volumePath);
      d.Path = path.FvFile(name).End();
      auto read = [&](EFI_SECTION_TYPE section, std::vector<uint8_t>& out) {
        void* buffer = nullptr;
        UINTN bytes = 0;
        UINT32 auth = 0;
        EFI_STATUS r;
        {
          DriverScope callout(platform_);
          r = fv->ReadSection(fv, &name, section, 0, &buffer, &bytes, &auth);
        }
        if (r != EFI_SUCCESS) return false;
        out.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + bytes);
        platform_.Memory().FreePool(buffer);
        return true;
      };
      std::vector<uint8_t> ui;
      if (read(EFI_SECTION_USER_INTERFACE, ui) && !ui.empty()) d.Name = Utf8Of(ui.data(), ui.size());
      std::vector<uint8_t> depex;
      if (read(EFI_SECTION_DXE_DEPEX, depex)) {
        d.HasDepex = true;
        if (!fv::ParseDepex(depex, d.Depex, &d.Why)) d.Is = State::Malformed;
        else if (d.Depex.ScheduleOnRequest) d.Is = State::OnRequest;
      }
      drivers_.push_back(std::move(d));
    }
  }
}

bool DxeDispatcher::Ready(const Driver& d) const {
  if (!d.HasDepex) {
    for (const EFI_GUID& g : ArchitecturalProtocols())
      if (!Present(g)) return false;
    return true;
  }
  if (d.Depex.What != fv::Depex::Kind::Expression) return false;  // dispatched with its target
  return fv::EvaluateDepex(d.Depex, [this](const EFI_GUID& g) { return Present(g); });
}

void DxeDispatcher::DispatchOne(size_t index) {
  drivers_[index].Is = State::Dispatching;
  const EFI_GUID file = drivers_[index].File;
  auto neighbours = [&](fv::Depex::Kind kind) {
    for (size_t i = 0; i < drivers_.size(); ++i) {
      const Driver& n = drivers_[i];
      if (n.Is == State::Dependent && n.HasDepex && n.Depex.What == kind && n.Depex.Target == file) DispatchOne(i);
    }
  };
  neighbours(fv::Depex::Kind::Before);
  // drivers_ does not grow while a driver runs: volumes are discovered between passes only.
  Driver& d = drivers_[index];
  d.Is = State::Dispatched;
  start_(d);
  ++dispatched_;
  neighbours(fv::Depex::Kind::After);
}

EFI_STATUS DxeDispatcher::Dispatch() {
  if (running_) return EFI_ALREADY_STARTED;
  running_ = true;
  const size_t before = dispatched_;
  for (;;) {
    Discover();
    // Every driver ready now is scheduled first, then the schedule is dispatched in order.
    bool any = false;
    for (Driver& d : drivers_) {
      if (d.Is == State::Dependent && Ready(d)) {
        d.Is = State::Scheduled;
        any = true;
      }
    }
    if (!any) break;
    for (size_t i = 0; i < drivers_.size(); ++i)
      if (drivers_[i].Is == State::Scheduled) DispatchOne(i);
  }
  running_ = false;
  return dispatched_ > before ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS DxeDispatcher::Schedule(EFI_HANDLE volume, const EFI_GUID& file) {
  for (Driver& d : drivers_) {
    if (d.Volume != volume || !(d.File == file) || d.Is != State::OnRequest) continue;
    d.Is = State::Dependent;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS DxeDispatcher::Trust(EFI_HANDLE volume, const EFI_GUID& file) {
  for (Driver& d : drivers_) {
    if (d.Volume != volume || !(d.File == file) || d.Is != State::Untrusted) continue;
    d.Is = State::Dependent;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

std::vector<DxeDispatcher::PendingDriver> DxeDispatcher::Pending() const {
  std::vector<PendingDriver> out;
  for (const Driver& d : drivers_) {
    std::string why;
    switch (d.Is) {
      case State::Dispatched:
      case State::Scheduled:
      case State::Dispatching:
      case State::Untrusted: continue;
      case State::Malformed: why = "malformed dependency expression: " + d.Why; break;
      case State::OnRequest: why = "scheduled on request and never scheduled"; break;
      case State::Dependent:
        if (!d.HasDepex) {
          why = "no dependency section: waits for every architectural protocol; missing";
          for (const EFI_GUID& g : ArchitecturalProtocols())
            if (!Present(g)) why += " " + GuidName(g);
        } else if (d.Depex.What != fv::Depex::Kind::Expression) {
          why = std::string(d.Depex.What == fv::Depex::Kind::Before ? "BEFORE " : "AFTER ") + GuidName(d.Depex.Target) +
                ", which was never dispatched";
        } else {
          why = "dependencies never met: " + fv::DepexText(d.Depex.Code);
        }
        break;
    }
    out.push_back({d.Name, d.File, why});
  }
  return out;
}

}  // namespace sim::machine
