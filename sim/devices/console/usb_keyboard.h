// USB keyboards: a UsbKeyboardPort is the device end, a handle with EFI_USB_IO_PROTOCOL
// (device, configuration, HID boot-keyboard interface and interrupt endpoint descriptors;
// control requests SET_PROTOCOL, SET_IDLE, SET_REPORT and GET_DESCRIPTOR are accepted) and the
// device path <host controller>/USB(port,0), as a USB bus driver would create it. The
// UsbKeyboardDriver binds USB I/O handles whose interface is a HID boot keyboard (class 3,
// subclass 1, protocol 1), installs the text input protocols on the handle and adds its
// device path to "ConInDev".
//
//   auto port = std::make_unique<UsbKeyboardPort>(platform, PciDevicePath(0, {{0x14, 0}}), 3, script);
//   port->Install();
#pragma once

#include <map>
#include <memory>

#include "sim/devices/console/keyboard.h"
#include "sim/devices/pci/model_driver.h"
#include "uefi/protocols/usb.h"

namespace sim::console {

using devices::PathBytes;

class UsbKeyboardPort {
 public:
  UsbKeyboardPort(Platform& platform, const PathBytes& host_controller, uint8_t port,
                  std::shared_ptr<KeyScript> script);
  ~UsbKeyboardPort();
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return handle_; }
  const PathBytes& DevicePath() const { return path_; }
  const std::shared_ptr<KeyScript>& Script() const { return script_; }
  EFI_USB_IO_PROTOCOL* Protocol() { return &wrap_.proto; }
  // The port behind a USB I/O instance, when it is one of these (nullptr otherwise).
  static UsbKeyboardPort* FromProtocol(EFI_USB_IO_PROTOCOL* usb);

 private:
  struct Wrap {
    EFI_USB_IO_PROTOCOL proto;
    UsbKeyboardPort* self;
  };
  static UsbKeyboardPort* From(EFI_USB_IO_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI ControlTransfer(EFI_USB_IO_PROTOCOL*, EFI_USB_DEVICE_REQUEST*, EFI_USB_DATA_DIRECTION,
                                           UINT32, VOID*, UINTN, UINT32*);
  static EFI_STATUS EFIAPI BulkTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN*, UINTN, UINT32*);
  static EFI_STATUS EFIAPI AsyncInterruptTransfer(EFI_USB_IO_PROTOCOL*, UINT8, BOOLEAN, UINTN, UINTN,
                                                  EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID*);
  static EFI_STATUS EFIAPI SyncInterruptTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN*, UINTN, UINT32*);
  static EFI_STATUS EFIAPI IsochronousTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN, UINT32*);
  static EFI_STATUS EFIAPI AsyncIsochronousTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN,
                                                    EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID*);
  static EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL*, EFI_USB_DEVICE_DESCRIPTOR*);
  static EFI_STATUS EFIAPI GetConfigDescriptor(EFI_USB_IO_PROTOCOL*, EFI_USB_CONFIG_DESCRIPTOR*);
  static EFI_STATUS EFIAPI GetInterfaceDescriptor(EFI_USB_IO_PROTOCOL*, EFI_USB_INTERFACE_DESCRIPTOR*);
  static EFI_STATUS EFIAPI GetEndpointDescriptor(EFI_USB_IO_PROTOCOL*, UINT8, EFI_USB_ENDPOINT_DESCRIPTOR*);
  static EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL*, UINT16, UINT8, CHAR16**);
  static EFI_STATUS EFIAPI GetSupportedLanguages(EFI_USB_IO_PROTOCOL*, UINT16**, UINT16*);
  static EFI_STATUS EFIAPI PortReset(EFI_USB_IO_PROTOCOL*);

  Platform& platform_;
  Wrap wrap_{};
  EFI_HANDLE handle_ = nullptr;
  PathBytes path_;
  std::shared_ptr<KeyScript> script_;
  uint16_t lang_ = 0x0409;
};

class UsbKeyboardDriver : public devices::ModelDriver {
 public:
  static constexpr UINT32 kVersion = 0x10;
  explicit UsbKeyboardDriver(Platform& platform);
  ~UsbKeyboardDriver() override;
  // The keyboard on a USB I/O handle this driver started, or nullptr.
  KeyboardDevice* KeyboardOn(EFI_HANDLE handle) const;

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) override;

 private:
  struct State {
    PathBytes Path;
    std::unique_ptr<KeyboardDevice> Keyboard;
  };
  std::map<EFI_HANDLE, State> states_;
};

}  // namespace sim::console
