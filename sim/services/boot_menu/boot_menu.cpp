#include "sim/services/boot_menu/boot_menu.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace sim::boot_menu {
namespace {

// The component whose protocol is installed in the live platform (one platform at a time).
BootMenuComponent* g_installed = nullptr;

constexpr EFI_GUID kBootFlowGuid = {0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};

// Asks for the size with an empty buffer first, then fetches the data. Any status other than
// EFI_BUFFER_TOO_SMALL on the first call counts as no variable.
std::optional<std::vector<uint8_t>> Read(Platform& platform, const char16_t* name, const EFI_GUID& guid) {
  EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();
  UINTN size = 0;
  UINT32 attributes = 0;
  auto* n = reinterpret_cast<const CHAR16*>(name);
  if (rt->GetVariable(n, &guid, &attributes, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  std::vector<uint8_t> data(size);
  if (rt->GetVariable(n, &guid, &attributes, &size, data.data()) != EFI_SUCCESS) return std::nullopt;
  data.resize(size);
  return data;
}

// Whether a Boot#### value may be booted without being chosen: LOAD_OPTION_ACTIVE, and the boot
// category (an application option runs only when the user picks it).
bool BootsByItself(const std::vector<uint8_t>& v) {
  if (v.size() < 4) return false;
  uint32_t attributes;
  std::memcpy(&attributes, v.data(), 4);
  return (attributes & LOAD_OPTION_ACTIVE) != 0 && (attributes & LOAD_OPTION_CATEGORY) == LOAD_OPTION_CATEGORY_BOOT;
}

// The file path list of a Boot#### value when the option is well formed: attributes (4),
// FilePathListLength (2), a NUL-terminated UCS-2 description, then that many bytes of device
// path, each node within them.
std::optional<std::vector<uint8_t>> OptionFilePath(const std::vector<uint8_t>& v) {
  if (v.size() < 6) return std::nullopt;
  uint16_t length;
  std::memcpy(&length, v.data() + 4, 2);
  if (length < 4) return std::nullopt;
  size_t at = 6;
  for (;;) {
    if (at + 2 > v.size()) return std::nullopt;
    const bool nul = v[at] == 0 && v[at + 1] == 0;
    at += 2;
    if (nul) break;
  }
  if (length > v.size() - at) return std::nullopt;
  std::vector<uint8_t> path(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + length));
  // The first instance must end inside the list.
  size_t walk = 0;
  while (walk + 4 <= path.size()) {
    const uint16_t len = static_cast<uint16_t>(path[walk + 2] | (path[walk + 3] << 8));
    if (len < 4 || walk + len > path.size()) return std::nullopt;
    if (path[walk] == END_DEVICE_PATH_TYPE) return path;
    walk += len;
  }
  return std::nullopt;
}

}  // namespace

BootMenuComponent::BootMenuComponent(BootMenuBehaviour behaviour, EFI_STATUS return_status)
    : behaviour_(behaviour), return_status_(return_status) {
  protocol_.Run = RunThunk;
}

BootMenuComponent::~BootMenuComponent() {
  // Without this a later call through the thunk would reach a destroyed component; now it gets
  // EFI_NOT_READY.
  if (g_installed == this) g_installed = nullptr;
}

void BootMenuComponent::SetBehaviour(BootMenuBehaviour behaviour, EFI_STATUS return_status) {
  // Run reads both values at call time, so a change takes effect at once for an installed menu.
  // Whether the protocol is published at all is decided in Install.
  behaviour_ = behaviour;
  return_status_ = return_status;
}

void BootMenuComponent::Install(Platform& platform) {
  platform_ = &platform;
  if (behaviour_ == BootMenuBehaviour::Absent) return;
  ModelScope model(platform);
  handle_ = nullptr;
  if (platform.BootServices()->InstallMultipleProtocolInterfaces(&handle_, &kBootMenuProtocolGuid, &protocol_,
                                                                 nullptr) == EFI_SUCCESS)
    g_installed = this;
}

void BootMenuComponent::Uninstall(Platform& platform) {
  // The protocol is taken down only while this platform is the current one; the pointers below are
  // cleared either way.
  if (handle_ && Platform::Current() == &platform) {
    ModelScope model(platform);
    platform.BootServices()->UninstallMultipleProtocolInterfaces(handle_, &kBootMenuProtocolGuid, &protocol_, nullptr);
  }
  handle_ = nullptr;
  platform_ = nullptr;
  if (g_installed == this) g_installed = nullptr;
}

EFI_STATUS EFIAPI BootMenuComponent::RunThunk(VOID) {
  BootMenuComponent* self = g_installed;
  if (!self || !self->platform_) return EFI_NOT_READY;
  return self->Run();
}

EFI_STATUS BootMenuComponent::Run() {
  Platform& platform = *platform_;
  ModelScope model(platform);
  calls_.emplace_back();
  // The record is addressed by index because a nested call can grow calls_ and move its elements.
  const size_t index = calls_.size() - 1;
  {
    BootMenuCall& call = calls_[index];
    call.TimeNs = platform.Clock().Now();
    call.Tpl = platform.CurrentTpl();
    call.BootFlow = Read(platform, u"BootFlow", kBootFlowGuid);
  }
  EFI_STATUS result = return_status_;
  if (behaviour_ == BootMenuBehaviour::BootFirstActive) {
    // BootFirstActive fills a local copy, which stays valid while the started image runs, whatever
    // happens to calls_ meanwhile.
    BootMenuCall call = calls_[index];
    result = BootFirstActive(call);
    // The booted image may have ended the boot or added calls; the record is this call's own.
    if (index < calls_.size()) {
      call.Returned = result;
      calls_[index] = call;
    }
    return result;
  }
  calls_[index].Returned = result;
  return result;
}

std::optional<std::vector<uint8_t>> BootMenuComponent::ReadOption(uint16_t number) {
  Platform& platform = *platform_;
  char16_t name[9];
  char ascii[9];
  std::snprintf(ascii, sizeof ascii, "Boot%04X", number);
  for (int k = 0; k < 9; ++k) name[k] = static_cast<char16_t>(ascii[k]);
  auto value = Read(platform, name, EFI_GLOBAL_VARIABLE);
  if (!value) {
    std::snprintf(ascii, sizeof ascii, "Boot%04x", number);
    for (int k = 0; k < 9; ++k) name[k] = static_cast<char16_t>(ascii[k]);
    value = Read(platform, name, EFI_GLOBAL_VARIABLE);
  }
  return value;
}

EFI_STATUS BootMenuComponent::BootOption(BootMenuCall& call, uint16_t number, const std::vector<uint8_t>& path) {
  Platform& platform = *platform_;
  call.Booted = number;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  uint16_t current = number;
  platform.RuntimeServices()->SetVariable(reinterpret_cast<const CHAR16*>(u"BootCurrent"), &EFI_GLOBAL_VARIABLE,
                                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                          sizeof current, &current);
  calls_.back() = call;  // what is known so far, in case the image ends the boot
  EFI_HANDLE image = nullptr;
  std::vector<uint8_t> copy = path;
  EFI_STATUS st = bs->LoadImage(TRUE, platform.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.data()),
                                nullptr, 0, &image);
  call.LoadStatus = st;
  calls_.back() = call;
  if (EFI_ERROR(st)) {
    platform.RuntimeServices()->SetVariable(reinterpret_cast<const CHAR16*>(u"BootCurrent"), &EFI_GLOBAL_VARIABLE, 0,
                                            0, nullptr);
    return st;
  }
  UINTN exit_size = 0;
  CHAR16* exit_data = nullptr;
  st = bs->StartImage(image, &exit_size, &exit_data);
  call.StartStatus = st;
  if (exit_data) bs->FreePool(exit_data);
  platform.RuntimeServices()->SetVariable(reinterpret_cast<const CHAR16*>(u"BootCurrent"), &EFI_GLOBAL_VARIABLE, 0, 0,
                                          nullptr);
  return st;
}

EFI_STATUS BootMenuComponent::BootFirstActive(BootMenuCall& call) {
  Platform& platform = *platform_;
  // "BootNext" first, once: the variable goes before the option is tried, whatever it holds.
  if (auto next = Read(platform, u"BootNext", EFI_GLOBAL_VARIABLE)) {
    platform.RuntimeServices()->SetVariable(reinterpret_cast<const CHAR16*>(u"BootNext"), &EFI_GLOBAL_VARIABLE, 0, 0,
                                            nullptr);
    if (next->size() == 2) {
      const uint16_t number = static_cast<uint16_t>((*next)[0] | ((*next)[1] << 8));
      call.BootNext = number;
      if (auto value = ReadOption(number)) {
        if (auto path = OptionFilePath(*value)) {
          const EFI_STATUS st = BootOption(call, number, *path);
          if (!EFI_ERROR(st)) return st;
        }
      }
    }
  }
  auto order = Read(platform, u"BootOrder", EFI_GLOBAL_VARIABLE);
  if (!order) return EFI_NOT_FOUND;
  for (size_t i = 0; i + 1 < order->size(); i += 2) {
    const uint16_t number = static_cast<uint16_t>((*order)[i] | ((*order)[i + 1] << 8));
    auto value = ReadOption(number);
    if (!value || !BootsByItself(*value)) continue;
    auto path = OptionFilePath(*value);
    if (!path) continue;
    return BootOption(call, number, *path);
  }
  return EFI_NOT_FOUND;
}

}  // namespace sim::boot_menu
