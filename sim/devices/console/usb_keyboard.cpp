/*
 * Models a USB keyboard from both ends: a port that puts USB I/O and a device path on a handle,
 * and a driver that binds such handles. The port answers descriptor and control requests with
 * fixed data and carries no key reports; instead the driver hands the port's shared KeyScript to a
 * KeyboardDevice. Supported checks the interface descriptor, Start opens USB I/O, installs the
 * keyboard and lists its path in ConInDev, and Stop takes these steps back. Between the two,
 * states_ owns the keyboard of each started controller.
 */
#include "sim/devices/console/usb_keyboard.h"

#include <cstring>

#include "sim/devices/console/console_variables.h"

namespace sim::console {
namespace {

// This pair goes out in GetInterfaceDescriptor and is compared again in Supported, so the port and
// the driver have to agree on it.
constexpr uint8_t kHidSubclassBoot = 0x01;
constexpr uint8_t kHidProtocolKeyboard = 0x01;
// Class-specific requests of the HID interface.
constexpr uint8_t kHidSetReport = 0x09;
constexpr uint8_t kHidSetIdle = 0x0A;
constexpr uint8_t kHidSetProtocol = 0x0B;
constexpr uint8_t kHidGetProtocol = 0x03;

// GetStringDescriptor serves this as string 2 and the manufacturer as string 1, the indices that
// GetDeviceDescriptor reports.
const char16_t kProduct[] = u"USB Keyboard";
const char16_t kManufacturer[] = u"Model Devices";

}  // namespace

// ---- UsbKeyboardPort ---------------------------------------------------------------------------

UsbKeyboardPort::UsbKeyboardPort(Platform& platform, const PathBytes& host_controller, uint8_t port,
                                 std::shared_ptr<KeyScript> script)
    : platform_(platform),
      path_(devices::AppendNode(host_controller, devices::UsbNode(port, 0))),
      script_(script ? std::move(script) : std::make_shared<KeyScript>()) {
  // From() casts a protocol pointer back to Wrap, which works because proto is the first member of
  // Wrap; self then leads to the port.
  wrap_.self = this;
  EFI_USB_IO_PROTOCOL& p = wrap_.proto;
  p.UsbControlTransfer = ControlTransfer;
  p.UsbBulkTransfer = BulkTransfer;
  p.UsbAsyncInterruptTransfer = AsyncInterruptTransfer;
  p.UsbSyncInterruptTransfer = SyncInterruptTransfer;
  p.UsbIsochronousTransfer = IsochronousTransfer;
  p.UsbAsyncIsochronousTransfer = AsyncIsochronousTransfer;
  p.UsbGetDeviceDescriptor = GetDeviceDescriptor;
  p.UsbGetConfigDescriptor = GetConfigDescriptor;
  p.UsbGetInterfaceDescriptor = GetInterfaceDescriptor;
  p.UsbGetEndpointDescriptor = GetEndpointDescriptor;
  p.UsbGetStringDescriptor = GetStringDescriptor;
  p.UsbGetSupportedLanguages = GetSupportedLanguages;
  p.UsbPortReset = PortReset;
}

// Boot services are called only while this port's platform is the current one; otherwise the port
// goes away without uninstalling.
UsbKeyboardPort::~UsbKeyboardPort() {
  if (Platform::Current() == &platform_) Uninstall();
}

// Comparing the function pointer tells whether the instance belongs to this class before From()
// casts it. The cast would read past the end of a protocol that is not inside a Wrap.
UsbKeyboardPort* UsbKeyboardPort::FromProtocol(EFI_USB_IO_PROTOCOL* usb) {
  return usb && usb->UsbControlTransfer == ControlTransfer ? From(usb) : nullptr;
}

EFI_STATUS UsbKeyboardPort::Install() {
  ModelScope model(platform_);
  // With handle_ still null, boot services create a new handle and store it there. They keep the
  // two pointers rather than copies, so path_ and wrap_ must stay in place and unchanged while
  // installed.
  return platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data(), &EFI_USB_IO_PROTOCOL_GUID, &wrap_.proto, nullptr);
}

EFI_STATUS UsbKeyboardPort::Uninstall() {
  if (!handle_) return EFI_SUCCESS;
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // Drivers are disconnected first, so that UsbKeyboardDriver::Stop can close USB I/O before the
  // interface is removed. The result that counts is that of the uninstall below.
  bs->DisconnectController(handle_, nullptr, nullptr);
  EFI_STATUS st = bs->UninstallMultipleProtocolInterfaces(handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data(),
                                                          &EFI_USB_IO_PROTOCOL_GUID, &wrap_.proto, nullptr);
  // After a failure the handle is kept, so Uninstall can be called again; after success a further
  // call returns early.
  if (!EFI_ERROR(st)) handle_ = nullptr;
  return st;
}

// Accepts the few requests a boot keyboard driver sends and stalls the rest. Status starts as no
// error, and a request that no branch accepts falls through to the end, where it becomes a stall
// with EFI_DEVICE_ERROR.
EFI_STATUS EFIAPI UsbKeyboardPort::ControlTransfer(EFI_USB_IO_PROTOCOL*, EFI_USB_DEVICE_REQUEST* Request,
                                                   EFI_USB_DATA_DIRECTION Direction, UINT32, VOID* Data,
                                                   UINTN DataLength, UINT32* Status) {
  if (!Request || !Status || Direction > EfiUsbNoData) return EFI_INVALID_PARAMETER;
  *Status = EFI_USB_NOERROR;
  // Bits 5 and 6 hold the request type: 0x21 & 0x60 gives 0x20, a class request, while 0x80 & 0x60
  // gives 0, a standard one.
  const uint8_t type = Request->RequestType & 0x60;
  if (type == 0x20) {  // class request to the HID interface
    switch (Request->Request) {
      case kHidSetIdle:
      case kHidSetProtocol:
      case kHidSetReport:
        return EFI_SUCCESS;
      case kHidGetProtocol:
        if (!Data || DataLength < 1) return EFI_INVALID_PARAMETER;
        *static_cast<uint8_t*>(Data) = 0;  // boot protocol
        return EFI_SUCCESS;
      default:
        break;
    }
  } else if (type == 0 && (Request->Request == USB_REQ_SET_CONFIG || Request->Request == USB_REQ_SET_INTERFACE ||
                           Request->Request == USB_REQ_CLEAR_FEATURE)) {
    return EFI_SUCCESS;
  } else if (type == 0 && Request->Request == USB_REQ_GET_DESCRIPTOR) {
    return EFI_SUCCESS;  // the descriptors come from the Get*Descriptor members
  }
  *Status = EFI_USB_ERR_STALL;
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI UsbKeyboardPort::BulkTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN*, UINTN, UINT32* Status) {
  if (Status) *Status = EFI_USB_ERR_STALL;
  return EFI_INVALID_PARAMETER;  // a keyboard has no bulk endpoint
}

// The mask drops the direction bit, so address 0x81 from GetEndpointDescriptor becomes 1 and is
// accepted.
EFI_STATUS EFIAPI UsbKeyboardPort::AsyncInterruptTransfer(EFI_USB_IO_PROTOCOL*, UINT8 Endpoint, BOOLEAN, UINTN, UINTN,
                                                          EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID*) {
  // Reports are not delivered as USB transfers in this model: the keyboard driver reads the
  // strokes from the device itself. Starting and stopping the poll is accepted.
  return (Endpoint & 0x0F) == 1 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// There is never a report to read here, so a well-formed call ends as a timeout with zero bytes.
EFI_STATUS EFIAPI UsbKeyboardPort::SyncInterruptTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN* DataLength, UINTN,
                                                         UINT32* Status) {
  if (!DataLength || !Status) return EFI_INVALID_PARAMETER;
  *DataLength = 0;
  *Status = EFI_USB_ERR_TIMEOUT;
  return EFI_TIMEOUT;
}

EFI_STATUS EFIAPI UsbKeyboardPort::IsochronousTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN, UINT32*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UsbKeyboardPort::AsyncIsochronousTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN,
                                                            EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UsbKeyboardPort::GetDeviceDescriptor(EFI_USB_IO_PROTOCOL*, EFI_USB_DEVICE_DESCRIPTOR* D) {
  if (!D) return EFI_INVALID_PARAMETER;
  *D = {};
  D->Length = sizeof *D;
  D->DescriptorType = USB_DESC_TYPE_DEVICE;
  D->BcdUSB = 0x0200;
  D->MaxPacketSize0 = 8;
  D->IdVendor = 0xFACE;
  D->IdProduct = 0x0101;
  D->BcdDevice = 0x0100;
  // Index 0, as used for the serial number below, means that the device has no such string.
  D->StrManufacturer = 1;
  D->StrProduct = 2;
  D->StrSerialNumber = 0;
  D->NumConfigurations = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbKeyboardPort::GetConfigDescriptor(EFI_USB_IO_PROTOCOL*, EFI_USB_CONFIG_DESCRIPTOR* D) {
  if (!D) return EFI_INVALID_PARAMETER;
  *D = {};
  D->Length = sizeof *D;
  D->DescriptorType = USB_DESC_TYPE_CONFIG;
  // The total covers the whole descriptor set, not just this structure. The bare 9 is the size of
  // the HID descriptor that sits between the interface and the endpoint: 9 + 9 + 9 + 7 = 34 bytes.
  D->TotalLength = sizeof(EFI_USB_CONFIG_DESCRIPTOR) + sizeof(EFI_USB_INTERFACE_DESCRIPTOR) + 9 +
                   sizeof(EFI_USB_ENDPOINT_DESCRIPTOR);
  D->NumInterfaces = 1;
  D->ConfigurationValue = 1;
  D->Attributes = 0xA0;  // bus powered, remote wake-up
  // Counted in units of 2 mA, so 50 means 100 mA.
  D->MaxPower = 50;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbKeyboardPort::GetInterfaceDescriptor(EFI_USB_IO_PROTOCOL*, EFI_USB_INTERFACE_DESCRIPTOR* D) {
  if (!D) return EFI_INVALID_PARAMETER;
  *D = {};
  D->Length = sizeof *D;
  D->DescriptorType = USB_DESC_TYPE_INTERFACE;
  // Must match GetEndpointDescriptor, which knows index 0 and no other.
  D->NumEndpoints = 1;
  D->InterfaceClass = USB_HID_CLASS;
  D->InterfaceSubClass = kHidSubclassBoot;
  D->InterfaceProtocol = kHidProtocolKeyboard;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbKeyboardPort::GetEndpointDescriptor(EFI_USB_IO_PROTOCOL*, UINT8 Index,
                                                         EFI_USB_ENDPOINT_DESCRIPTOR* D) {
  // An index above 15 is an invalid argument, while 1 to 15 are valid numbers without an endpoint
  // and give EFI_NOT_FOUND.
  if (!D || Index > 15) return EFI_INVALID_PARAMETER;
  if (Index != 0) return EFI_NOT_FOUND;
  *D = {};
  D->Length = sizeof *D;
  D->DescriptorType = USB_DESC_TYPE_ENDPOINT;
  D->EndpointAddress = USB_ENDPOINT_DIR_IN | 1;
  D->Attributes = USB_ENDPOINT_INTERRUPT;
  // Eight bytes hold one boot keyboard report.
  D->MaxPacketSize = 8;
  D->Interval = 10;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbKeyboardPort::GetStringDescriptor(EFI_USB_IO_PROTOCOL* This, UINT16 LangID, UINT8 StringID,
                                                       CHAR16** String) {
  if (!String) return EFI_INVALID_PARAMETER;
  UsbKeyboardPort* self = From(This);
  if (LangID != self->lang_ || (StringID != 1 && StringID != 2)) return EFI_NOT_FOUND;
  const char16_t* s = StringID == 1 ? kManufacturer : kProduct;
  // The terminating null is included: "USB Keyboard" has 12 characters, so 13 * 2 = 26 bytes.
  const size_t bytes = (std::char_traits<char16_t>::length(s) + 1) * sizeof(char16_t);
  ModelScope model(self->platform_);
  VOID* buf = nullptr;
  // The string is copied into pool memory because the caller owns the result and frees it.
  if (EFI_ERROR(self->platform_.BootServices()->AllocatePool(EfiBootServicesData, bytes, &buf))) return EFI_OUT_OF_RESOURCES;
  std::memcpy(buf, s, bytes);
  *String = static_cast<CHAR16*>(buf);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbKeyboardPort::GetSupportedLanguages(EFI_USB_IO_PROTOCOL* This, UINT16** Table, UINT16* Size) {
  if (!Table || !Size) return EFI_INVALID_PARAMETER;
  // The table is the port's own lang_ field, so the caller must not free it and may use it only
  // while the port exists. Size is in bytes: 2 for the single language.
  UsbKeyboardPort* self = From(This);
  *Table = &self->lang_;
  *Size = sizeof self->lang_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbKeyboardPort::PortReset(EFI_USB_IO_PROTOCOL*) { return EFI_SUCCESS; }

// ---- UsbKeyboardDriver -------------------------------------------------------------------------

UsbKeyboardDriver::UsbKeyboardDriver(Platform& platform) : ModelDriver(platform, "USB keyboard", kVersion) {}

// Disconnecting has to happen here, since states_ and the Stop override are already gone when the
// base destructor runs.
UsbKeyboardDriver::~UsbKeyboardDriver() { DisconnectAll(); }

// The pointer stays owned by states_ and is valid until Stop erases the entry.
KeyboardDevice* UsbKeyboardDriver::KeyboardOn(EFI_HANDLE handle) const {
  auto it = states_.find(handle);
  return it == states_.end() ? nullptr : it->second.Keyboard.get();
}

EFI_STATUS UsbKeyboardDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* iface = nullptr;
  // Opening BY_DRIVER makes the check fail with the open's own status when another driver already
  // holds the interface.
  EFI_STATUS st = Open(controller, EFI_USB_IO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  auto* usb = static_cast<EFI_USB_IO_PROTOCOL*>(iface);
  EFI_USB_INTERFACE_DESCRIPTOR d{};
  st = usb->UsbGetInterfaceDescriptor(usb, &d);
  // Closed whatever the descriptor call returned, so that the test leaves no trace and Start can
  // open the interface again.
  Close(controller, EFI_USB_IO_PROTOCOL_GUID, controller);
  if (EFI_ERROR(st)) return EFI_UNSUPPORTED;
  return d.InterfaceClass == USB_HID_CLASS && d.InterfaceSubClass == kHidSubclassBoot &&
                 d.InterfaceProtocol == kHidProtocolKeyboard
             ? EFI_SUCCESS
             : EFI_UNSUPPORTED;
}

// Binds the controller. Each failure after the open closes USB I/O again, and the console variable
// and states_ are touched only once nothing can fail any more with a status.
EFI_STATUS UsbKeyboardDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_USB_IO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  auto* usb = static_cast<EFI_USB_IO_PROTOCOL*>(iface);
  PathBytes path = PathOf(controller);
  // Without a device path there would be nothing to list in ConInDev.
  if (path.empty()) {
    Close(controller, EFI_USB_IO_PROTOCOL_GUID, controller);
    return EFI_UNSUPPORTED;
  }
  // Boot protocol, no idle reports: what a firmware keyboard driver asks of the device.
  EFI_USB_DEVICE_REQUEST req{0x21, kHidSetProtocol, 0, 0, 0};
  // ControlTransfer rejects a null Status, so one is passed, but neither result is looked at: a
  // device that refuses these requests is started all the same.
  UINT32 status = 0;
  usb->UsbControlTransfer(usb, &req, EfiUsbNoData, 1000, nullptr, 0, &status);
  req = {0x21, kHidSetIdle, 0, 0, 0};
  usb->UsbControlTransfer(usb, &req, EfiUsbNoData, 1000, nullptr, 0, &status);
  // The strokes of the keyboard behind this USB I/O instance.
  std::shared_ptr<KeyScript> script;
  // The script is shared with the port rather than copied. For a USB I/O instance of another kind
  // it stays null.
  if (UsbKeyboardPort* port = UsbKeyboardPort::FromProtocol(usb)) script = port->Script();
  State s{path, std::make_unique<KeyboardDevice>(platform_, script)};
  st = s.Keyboard->Install(controller);
  if (EFI_ERROR(st)) {
    Close(controller, EFI_USB_IO_PROTOCOL_GUID, controller);
    return st;
  }
  AddConsoleDevice(platform_, u"ConInDev", path);
  // Moving the State moves only the unique_ptr; the KeyboardDevice keeps its address, so it can be
  // moved after it was installed.
  states_.emplace(controller, std::move(s));
  return EFI_SUCCESS;
}

EFI_STATUS UsbKeyboardDriver::Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE*) {
  auto it = states_.find(controller);
  // A controller this driver no longer holds has nothing left to stop.
  if (it == states_.end()) return count ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  // If the protocols cannot be removed, Stop returns with the entry and the open USB I/O
  // untouched, so the controller remains started.
  if (EFI_ERROR(it->second.Keyboard->Uninstall())) return EFI_DEVICE_ERROR;
  RemoveConsoleDevice(platform_, u"ConInDev", it->second.Path);
  Close(controller, EFI_USB_IO_PROTOCOL_GUID, controller);
  // Erased last, because the path is still needed above and this destroys the keyboard.
  states_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace sim::console
