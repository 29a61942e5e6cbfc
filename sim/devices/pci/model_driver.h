// The common frame of the platform model's driver-binding drivers: one
// EFI_DRIVER_BINDING_PROTOCOL on a handle of its own, whose Supported, Start and Stop run the
// virtual methods under a ModelScope (the calls the driver makes are the model's, not the
// firmware-under-test's). A subclass implements the three methods as a UEFI driver would.
//
//   class MyDriver : public sim::devices::ModelDriver {
//     EFI_STATUS Supported(EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL* r) override;
//     ...
//   };
//   MyDriver d(platform);
//   d.Install();
//
// Destroy a driver after its controllers were stopped (or together with the platform).
#pragma once

#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/loader/device_path_util.h"
#include "uefi/protocols/driver_model.h"

namespace sim::devices {

using PathBytes = loader::DevicePathBytes;

class ModelDriver {
 public:
  ModelDriver(Platform& platform, std::string name, UINT32 version);
  virtual ~ModelDriver();
  ModelDriver(const ModelDriver&) = delete;
  ModelDriver& operator=(const ModelDriver&) = delete;

  // Installs the driver binding on a new handle; EFI_SUCCESS or the failure of the install.
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return binding_.proto.DriverBindingHandle; }
  const std::string& Name() const { return name_; }
  Platform& GetPlatform() { return platform_; }

 protected:
  virtual EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) = 0;
  virtual EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) = 0;
  virtual EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) = 0;

  EFI_BOOT_SERVICES* Bs() { return platform_.BootServices(); }
  // Stops this driver on every controller it manages (DisconnectController with this driver).
  // A subclass's destructor calls it, while its Stop can still run.
  void DisconnectAll();
  // True while the platform this driver was made for is still the live one.
  bool PlatformAlive() const { return Platform::Current() == &platform_; }

  // OpenProtocol/CloseProtocol with this driver as the agent.
  EFI_STATUS Open(EFI_HANDLE handle, const EFI_GUID& guid, VOID** iface, EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS Close(EFI_HANDLE handle, const EFI_GUID& guid, EFI_HANDLE controller);
  // The device path on `handle` as bytes (empty when it has none or it is malformed).
  PathBytes PathOf(EFI_HANDLE handle);

  // A child device of a PCI controller, as a bus driver makes one: a new handle (`child`) with
  // the device path `path` and `protocol`, holding the controller's PCI I/O open by child
  // controller. The failure of the install is returned.
  EFI_STATUS InstallPciChild(EFI_HANDLE controller, EFI_HANDLE& child, PathBytes& path, const EFI_GUID& protocol,
                             VOID* iface);
  // Takes such a child away again; when its interfaces cannot be uninstalled it keeps its open
  // of the controller and EFI_DEVICE_ERROR is returned.
  EFI_STATUS RemovePciChild(EFI_HANDLE controller, EFI_HANDLE child, PathBytes& path, const EFI_GUID& protocol,
                            VOID* iface);

  Platform& platform_;

 private:
  struct Wrap {
    EFI_DRIVER_BINDING_PROTOCOL proto;
    ModelDriver* self;
  };
  static ModelDriver* From(EFI_DRIVER_BINDING_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI SupportedThunk(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                          EFI_DEVICE_PATH_PROTOCOL* Remaining);
  static EFI_STATUS EFIAPI StartThunk(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL* Remaining);
  static EFI_STATUS EFIAPI StopThunk(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count,
                                     EFI_HANDLE* Children);

  std::string name_;
  Wrap binding_{};
};

// ---- Device path pieces the device models share -------------------------------------------------
// Is the first node of `remaining` an end node (or is `remaining` NULL)?
inline bool IsEndOrNull(const EFI_DEVICE_PATH_PROTOCOL* remaining) {
  return !remaining || remaining->Type == END_DEVICE_PATH_TYPE;
}
// `parent` without its end node, then `node` (one node, header included), then the end node.
PathBytes AppendNode(const PathBytes& parent, const std::vector<uint8_t>& node);
std::vector<uint8_t> PciNode(uint8_t device, uint8_t function);
std::vector<uint8_t> AcpiNode(uint32_t hid, uint32_t uid);
std::vector<uint8_t> AcpiAdrNode(uint32_t adr);
std::vector<uint8_t> UsbNode(uint8_t parent_port, uint8_t interface_number);
std::vector<uint8_t> MacNode(const uint8_t (&mac)[6], uint8_t if_type);
// The bytes of the node at `node` (header included; empty when it is malformed).
std::vector<uint8_t> NodeBytes(const EFI_DEVICE_PATH_PROTOCOL* node);
// The path's bytes without its end node.
std::vector<uint8_t> WithoutEnd(const PathBytes& path);

}  // namespace sim::devices
