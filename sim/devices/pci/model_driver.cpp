/*
 * Gives C++ driver classes a UEFI driver binding and supplies helpers for child handles and device
 * path bytes. Install publishes a protocol table whose three entries are static thunks; each
 * recovers the object from the table's address, enters a ModelScope and calls the virtual method.
 * The binding handle serves as the agent for protocol opens and also marks the driver as
 * installed. The path helpers work on plain byte vectors, and AppendNode relies on WithoutEnd to
 * keep one end node at the tail.
 */
#include "sim/devices/pci/model_driver.h"

#include <cstring>

#include "uefi/protocols/pci.h"

namespace sim::devices {

ModelDriver::ModelDriver(Platform& platform, std::string name, UINT32 version)
    : platform_(platform), name_(std::move(name)) {
  binding_.self = this;
  binding_.proto.Supported = SupportedThunk;
  binding_.proto.Start = StartThunk;
  binding_.proto.Stop = StopThunk;
  binding_.proto.Version = version;
}

ModelDriver::~ModelDriver() {
  // The subclass part is already destroyed here, so its Stop can no longer run and only the
  // binding is withdrawn. With the platform gone there are no boot services to call.
  if (PlatformAlive()) Uninstall();
}

EFI_STATUS ModelDriver::Install() {
  if (Handle()) return EFI_ALREADY_STARTED;
  ModelScope model(platform_);
  EFI_HANDLE h = nullptr;
  EFI_STATUS st = Bs()->InstallMultipleProtocolInterfaces(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_.proto,
                                                          nullptr);
  // Handle() reads DriverBindingHandle, so a failed install leaves the driver marked as not
  // installed and Install can be tried again.
  if (!EFI_ERROR(st)) binding_.proto.ImageHandle = binding_.proto.DriverBindingHandle = h;
  return st;
}

EFI_STATUS ModelDriver::Uninstall() {
  if (!Handle()) return EFI_SUCCESS;
  ModelScope model(platform_);
  EFI_STATUS st = Bs()->UninstallMultipleProtocolInterfaces(Handle(), &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                                            &binding_.proto, nullptr);
  if (!EFI_ERROR(st)) binding_.proto.ImageHandle = binding_.proto.DriverBindingHandle = nullptr;
  return st;
}

void ModelDriver::DisconnectAll() {
  if (!PlatformAlive() || !Handle()) return;
  ModelScope model(platform_);
  // Disconnecting one controller can delete child handles that come later in the list, so each
  // handle is checked again just before use.
  for (EFI_HANDLE h : platform_.Handles())
    if (platform_.IsHandle(h)) Bs()->DisconnectController(h, Handle(), nullptr);
}

EFI_STATUS ModelDriver::Open(EFI_HANDLE handle, const EFI_GUID& guid, VOID** iface, EFI_HANDLE controller,
                             UINT32 attributes) {
  return Bs()->OpenProtocol(handle, &guid, iface, Handle(), controller, attributes);
}

EFI_STATUS ModelDriver::Close(EFI_HANDLE handle, const EFI_GUID& guid, EFI_HANDLE controller) {
  return Bs()->CloseProtocol(handle, &guid, Handle(), controller);
}

EFI_STATUS ModelDriver::InstallPciChild(EFI_HANDLE controller, EFI_HANDLE& child, PathBytes& path,
                                        const EFI_GUID& protocol, VOID* iface) {
  // The protocol database keeps these pointers rather than copies: path and iface must stay in
  // place until RemovePciChild, and resizing path could leave the handle with a dangling device
  // path. A null child asks for a new handle.
  EFI_STATUS st = Bs()->InstallMultipleProtocolInterfaces(&child, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(), &protocol,
                                                          iface, nullptr);
  if (EFI_ERROR(st)) return st;
  VOID* pciIo = nullptr;
  Open(controller, EFI_PCI_IO_PROTOCOL_GUID, &pciIo, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  return EFI_SUCCESS;
}

EFI_STATUS ModelDriver::RemovePciChild(EFI_HANDLE controller, EFI_HANDLE child, PathBytes& path,
                                       const EFI_GUID& protocol, VOID* iface) {
  // Closed while child is still a valid handle, because removing a handle's last interface deletes
  // it. If the uninstall fails, the open is made again so that the parent link survives.
  Close(controller, EFI_PCI_IO_PROTOCOL_GUID, child);
  if (EFI_ERROR(Bs()->UninstallMultipleProtocolInterfaces(child, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(), &protocol,
                                                          iface, nullptr))) {
    VOID* pciIo = nullptr;
    Open(controller, EFI_PCI_IO_PROTOCOL_GUID, &pciIo, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

PathBytes ModelDriver::PathOf(EFI_HANDLE handle) {
  VOID* iface = nullptr;
  if (Bs()->OpenProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, Handle(), handle,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return {};
  return loader::CopyDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(iface));
}

EFI_STATUS EFIAPI ModelDriver::SupportedThunk(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                              EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  ModelDriver* self = From(This);
  ModelScope model(self->platform_);
  return self->Supported(Controller, Remaining);
}

EFI_STATUS EFIAPI ModelDriver::StartThunk(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                          EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  ModelDriver* self = From(This);
  ModelScope model(self->platform_);
  return self->Start(Controller, Remaining);
}

EFI_STATUS EFIAPI ModelDriver::StopThunk(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count,
                                         EFI_HANDLE* Children) {
  ModelDriver* self = From(This);
  ModelScope model(self->platform_);
  return self->Stop(Controller, Count, Children);
}

// ---- Device path pieces ----------------------------------------------------------------------

std::vector<uint8_t> WithoutEnd(const PathBytes& path) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at + 4 <= path.size()) {
    uint16_t len = static_cast<uint16_t>(path[at + 2] | (path[at + 3] << 8));
    // Stops at the first end node, at a length below the 4-byte header, or at a node running past
    // the buffer; the whole nodes before it are kept. A length of 0 would otherwise loop forever.
    if (path[at] == END_DEVICE_PATH_TYPE || len < 4 || at + len > path.size()) break;
    out.insert(out.end(), path.begin() + at, path.begin() + at + len);
    at += len;
  }
  return out;
}

PathBytes AppendNode(const PathBytes& parent, const std::vector<uint8_t>& node) {
  // For example, a 16-byte path of one 12-byte ACPI node and its end node, joined with a 6-byte
  // PCI node, becomes 12 + 6 + 4 = 22 bytes.
  PathBytes out = WithoutEnd(parent);
  out.insert(out.end(), node.begin(), node.end());
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

namespace {
std::vector<uint8_t> Node(uint8_t type, uint8_t sub, std::initializer_list<uint8_t> body) {
  // The length is written to one byte, so body may hold at most 251 bytes.
  std::vector<uint8_t> n = {type, sub, static_cast<uint8_t>(4 + body.size()), 0};
  n.insert(n.end(), body.begin(), body.end());
  return n;
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
}  // namespace

std::vector<uint8_t> PciNode(uint8_t device, uint8_t function) {
  // The PCI node stores the function before the device, the reverse of the parameter order.
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}

std::vector<uint8_t> AcpiNode(uint32_t hid, uint32_t uid) {
  std::vector<uint8_t> n = Node(ACPI_DEVICE_PATH, ACPI_DP, {0, 0, 0, 0, 0, 0, 0, 0});
  Put32(n, 4, hid);
  Put32(n, 8, uid);
  return n;
}

std::vector<uint8_t> AcpiAdrNode(uint32_t adr) {
  std::vector<uint8_t> n = Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, {0, 0, 0, 0});
  Put32(n, 4, adr);
  return n;
}

std::vector<uint8_t> UsbNode(uint8_t parent_port, uint8_t interface_number) {
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {parent_port, interface_number});
}

std::vector<uint8_t> MacNode(const uint8_t (&mac)[6], uint8_t if_type) {
  // The address field is 32 bytes wide whatever the address type: 4 + 32 + 1 = 37 bytes, with the
  // 6 MAC bytes first and the rest zero.
  std::vector<uint8_t> n(4 + 32 + 1, 0);
  n[0] = MESSAGING_DEVICE_PATH;
  n[1] = MSG_MAC_ADDR_DP;
  n[2] = static_cast<uint8_t>(n.size());
  std::memcpy(&n[4], mac, 6);
  n[36] = if_type;
  return n;
}

std::vector<uint8_t> NodeBytes(const EFI_DEVICE_PATH_PROTOCOL* node) {
  if (!node) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(node);
  // The length comes from the node itself, so the caller must pass a node whose declared bytes are
  // all readable.
  uint16_t len = static_cast<uint16_t>(p[2] | (p[3] << 8));
  if (len < 4) return {};
  return std::vector<uint8_t>(p, p + len);
}

}  // namespace sim::devices
