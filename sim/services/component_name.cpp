/*
 * Models a driver whose two protocol structs each carry a back pointer to one shared Impl, so the
 * static entry points can recover their state from the interface pointer they are called with.
 * Both protocols end in the same two lookups, each passing its own language list. The constructor
 * installs the enabled structs on a single handle, which then acts as the agent for the opens made
 * by Manage and AddChild. Successful opens and installed interfaces are recorded so that the
 * destructor can undo them.
 */
#include "sim/services/component_name.h"

#include <sstream>
#include <vector>

namespace sim {

struct NamedDriver::Impl {
  // Protocol has to stay the first member here and in Cn: the entry points cast the interface
  // pointer straight to the wrapper to reach Owner, which works only while both share one address.
  struct Cn2 {
    EFI_COMPONENT_NAME2_PROTOCOL Protocol;
    Impl* Owner;
  } cn2;
  struct Cn {
    EFI_COMPONENT_NAME_PROTOCOL Protocol;
    Impl* Owner;
  } cn;
  Options options;
  std::string languages2, languages;  // storage behind SupportedLanguages
  std::map<std::tuple<EFI_HANDLE, EFI_HANDLE, std::string>, std::u16string> names;
  std::vector<NameRequest> requests;
  // One successful open. agentController is what CloseProtocol must be given to match it: the
  // controller itself for Manage, the child for AddChild.
  struct Open {
    EFI_HANDLE controller;
    EFI_GUID protocol;
    EFI_HANDLE agentController;
  };
  std::vector<Open> opens;
  // Holds GUID pointers rather than copies, so each GUID must outlive the Impl; a GUID local to
  // the constructor therefore has to be static.
  std::vector<std::pair<const EFI_GUID*, void*>> installed;

  // Compares whole entries, case-sensitively: with "en-US;en", "en" matches the second entry while
  // "en-us" matches none.
  static bool Supports(const std::string& list, const CHAR8* language) {
    std::stringstream ss(list);
    std::string one;
    while (std::getline(ss, one, ';'))
      if (one == language) return true;
    return false;
  }
  EFI_STATUS Name(EFI_HANDLE controller, EFI_HANDLE child, const CHAR8* language, const std::string& supported,
                  CHAR16** out) {
    if (controller == nullptr || language == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
    // Recorded before the language check, so refused languages show up in Requests too; calls
    // rejected for a null argument do not.
    requests.push_back({controller, child, language});
    if (!Supports(supported, language)) return EFI_UNSUPPORTED;
    // The language is part of the key, so a name set under "en-US" is not found for "en" even when
    // both are supported. The caller gets a pointer into the map's string, valid until SetName
    // replaces that name or the model is destroyed.
    auto it = names.find({controller, child, language});
    if (it == names.end()) return EFI_UNSUPPORTED;
    *out = it->second.data();
    return EFI_SUCCESS;
  }
  EFI_STATUS DriverName(const CHAR8* language, const std::string& supported, CHAR16** out) {
    if (language == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
    if (!Supports(supported, language)) return EFI_UNSUPPORTED;
    *out = options.DriverName.data();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Cn2DriverName(EFI_COMPONENT_NAME2_PROTOCOL* This, CHAR8* language, CHAR16** out) {
    Impl* self = reinterpret_cast<Cn2*>(This)->Owner;
    return self->DriverName(language, self->languages2, out);
  }
  static EFI_STATUS EFIAPI Cn2ControllerName(EFI_COMPONENT_NAME2_PROTOCOL* This, EFI_HANDLE controller,
                                             EFI_HANDLE child, CHAR8* language, CHAR16** out) {
    Impl* self = reinterpret_cast<Cn2*>(This)->Owner;
    return self->Name(controller, child, language, self->languages2, out);
  }
  static EFI_STATUS EFIAPI CnDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* language, CHAR16** out) {
    Impl* self = reinterpret_cast<Cn*>(This)->Owner;
    return self->DriverName(language, self->languages, out);
  }
  static EFI_STATUS EFIAPI CnControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE controller,
                                            EFI_HANDLE child, CHAR8* language, CHAR16** out) {
    Impl* self = reinterpret_cast<Cn*>(This)->Owner;
    return self->Name(controller, child, language, self->languages, out);
  }
};

NamedDriver::NamedDriver(Platform& platform, Options options)
    : platform_(platform), impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->languages2 = impl_->options.Languages2;
  impl_->languages = impl_->options.Languages;
  // The structs take raw pointers into the language strings, so those must be filled first and
  // left unmodified afterwards.
  impl_->cn2 = {{Impl::Cn2DriverName, Impl::Cn2ControllerName, impl_->languages2.data()}, impl_.get()};
  impl_->cn = {{Impl::CnDriverName, Impl::CnControllerName, impl_->languages.data()}, impl_.get()};
  ModelScope scope(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  if (impl_->options.ComponentName2) {
    bs->InstallProtocolInterface(&handle_, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                 &impl_->cn2.Protocol);
    impl_->installed.push_back({&EFI_COMPONENT_NAME2_PROTOCOL_GUID, &impl_->cn2.Protocol});
  }
  if (impl_->options.ComponentName) {
    // If the first install already created the handle, handle_ is no longer null and this protocol
    // joins it there.
    bs->InstallProtocolInterface(&handle_, &EFI_COMPONENT_NAME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                 &impl_->cn.Protocol);
    impl_->installed.push_back({&EFI_COMPONENT_NAME_PROTOCOL_GUID, &impl_->cn.Protocol});
  }
  if (handle_ == nullptr) {
    // A driver without either protocol still needs a handle to be the agent of its opens.
    static constexpr EFI_GUID kModelDriverGuid = {0x3F1C9A52, 0x7E0B, 0x4D6A, {0x9B, 0x21, 0x54, 0x0E, 0x8C, 0x7D, 0x31, 0xA6}};
    bs->InstallProtocolInterface(&handle_, &kModelDriverGuid, EFI_NATIVE_INTERFACE, nullptr);
    impl_->installed.push_back({&kModelDriverGuid, nullptr});
  }
}

// Closes what the driver opened and takes its protocols away again, so that a platform that
// outlives the model holds no pointer into it.
NamedDriver::~NamedDriver() {
  // Teardown is skipped entirely unless this model's platform is still the current one.
  if (Platform::Current() != &platform_) return;
  ModelScope scope(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // Opens are closed before the protocols go, because removing the last protocol from a handle
  // deletes the handle, and these opens name it as their agent.
  for (const Impl::Open& o : impl_->opens) bs->CloseProtocol(o.controller, &o.protocol, handle_, o.agentController);
  for (const auto& [guid, iface] : impl_->installed) bs->UninstallProtocolInterface(handle_, guid, iface);
}

EFI_STATUS NamedDriver::Manage(EFI_HANDLE controller, const EFI_GUID& protocol) {
  ModelScope scope(platform_);
  VOID* iface = nullptr;
  const EFI_STATUS s = platform_.BootServices()->OpenProtocol(controller, &protocol, &iface, handle_, controller,
                                                              EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(s)) impl_->opens.push_back({controller, protocol, controller});
  return s;
}

EFI_STATUS NamedDriver::AddChild(EFI_HANDLE controller, EFI_HANDLE child, const EFI_GUID& protocol) {
  ModelScope scope(platform_);
  VOID* iface = nullptr;
  const EFI_STATUS s = platform_.BootServices()->OpenProtocol(controller, &protocol, &iface, handle_, child,
                                                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (!EFI_ERROR(s)) impl_->opens.push_back({controller, protocol, child});
  return s;
}

void NamedDriver::SetName(EFI_HANDLE controller, EFI_HANDLE child, const std::string& language,
                          std::u16string name) {
  impl_->names[{controller, child, language}] = std::move(name);
}

const std::vector<NamedDriver::NameRequest>& NamedDriver::Requests() const { return impl_->requests; }

}  // namespace sim
