// A model driver that names the controllers it manages through component name 2 (RFC 4646
// languages) and/or component name (ISO 639-2), with real open-protocol records: Manage opens a
// protocol on the controller BY_DRIVER, AddChild opens it BY_CHILD_CONTROLLER for a child, both
// through the platform's OpenProtocol with the driver's handle as agent.
//
//   sim::NamedDriver driver(platform, {.ComponentName2 = true, .Languages2 = "en-US"});
//   driver.Manage(disk, EFI_BLOCK_IO_PROTOCOL_GUID);
//   driver.SetName(disk, nullptr, "en-US", u"Model Disk");
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "sim/core/platform.h"
#include "uefi/protocols/driver_model.h"

namespace sim {

class NamedDriver {
 public:
  struct Options {
    bool ComponentName2 = true;
    bool ComponentName = false;
    std::string Languages2 = "en-US;en";
    std::string Languages = "eng";
    std::u16string DriverName = u"Model Driver";
  };
  NamedDriver(Platform& platform, Options options);
  ~NamedDriver();
  NamedDriver(const NamedDriver&) = delete;
  NamedDriver& operator=(const NamedDriver&) = delete;

  EFI_HANDLE Handle() const { return handle_; }

  // Opens `protocol` on `controller` BY_DRIVER (the driver now manages the controller).
  EFI_STATUS Manage(EFI_HANDLE controller, const EFI_GUID& protocol);
  // Opens `protocol` on `controller` BY_CHILD_CONTROLLER for `child`.
  EFI_STATUS AddChild(EFI_HANDLE controller, EFI_HANDLE child, const EFI_GUID& protocol);
  // The name GetControllerName gives for (controller, child) in `language` (child NULL: the
  // controller itself).
  void SetName(EFI_HANDLE controller, EFI_HANDLE child, const std::string& language, std::u16string name);

  // Every GetControllerName call: controller, child, language.
  struct NameRequest {
    EFI_HANDLE controller;
    EFI_HANDLE child;
    std::string language;
  };
  const std::vector<NameRequest>& Requests() const;

  struct Impl;

 private:
  Platform& platform_;
  std::unique_ptr<Impl> impl_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
