// The input-device connection steps that run before "ConIn" is connected: the PS/2 keyboard and
// mouse behind each ISA bridge, the flagged devices of the vendor bus, and every USB host
// controller, so that the keyboards exist whether or not "ConIn" names them.
#include "bootmgr/connect/connect.h"
#include "bootmgr/steps/steps.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/pci.h"

namespace {

inline constexpr UINT32 kPnp0F03 = EISA_PNP_ID(0x0F03);  // PS/2 mouse

// Devices of the vendor bus carry this protocol, and their device path starts with a hardware
// vendor node of the bus's GUID; byte 20 of that node's data asks the bus to connect the device.
inline constexpr EFI_GUID kVendorBusDeviceProtocol = {
    0x61984EAE, 0x5D17, 0x458B, {0x92, 0x92, 0x7C, 0x7D, 0x0C, 0xBD, 0x09, 0x03}};
inline constexpr EFI_GUID kVendorBusNodeGuid = {
    0xB1B8B47D, 0xA43C, 0x4F13, {0xBA, 0xA5, 0x22, 0x23, 0x40, 0xE5, 0x1E, 0x30}};
inline constexpr UINTN kConnectRequestOffset = sizeof(VENDOR_DEVICE_PATH) + 20;

// Connects <bridge>/Acpi(hid,0) by device path.
void ConnectIsaNode(const EFI_DEVICE_PATH_PROTOCOL* bridge, UINT32 hid) {
  ACPI_HID_DEVICE_PATH node = {};
  node.Header.Type = ACPI_DEVICE_PATH;
  node.Header.SubType = ACPI_DP;
  SetNodeLength(&node.Header, sizeof(node));
  node.HID = hid;
  node.UID = 0;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(PathAddNode(bridge, &node.Header));
  ConnectDevicePathInstances(path.Get());
}

}  // namespace

EFI_STATUS ConnectPs2Devices() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(CollectPciHandlesByClass(PCI_CLASS_BRIDGE, PCI_CLASS_BRIDGE_ISA, &count, &raw))) return EFI_SUCCESS;
  PoolPtr<EFI_HANDLE> bridges(raw);
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(bridges.Get()[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&path))) ||
        path == nullptr)
      continue;
    bs->ConnectController(bridges.Get()[i], nullptr, nullptr, FALSE);
    ConnectIsaNode(path, PNP0303);
    ConnectIsaNode(path, kPnp0F03);
    RecordLastIsaBridge(bridges.Get()[i], path);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConnectFlaggedVendorDevices() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &kVendorBusDeviceProtocol, nullptr, &count, &raw))) return EFI_SUCCESS;
  PoolPtr<EFI_HANDLE> handles(raw);
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles.Get()[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&path))) ||
        path == nullptr)
      continue;
    if (path->Type != HARDWARE_DEVICE_PATH || path->SubType != HW_VENDOR_DP ||
        NodeLength(path) < sizeof(VENDOR_DEVICE_PATH) ||
        !(reinterpret_cast<const VENDOR_DEVICE_PATH*>(path)->Guid == kVendorBusNodeGuid))
      continue;
    // The request byte is written only where the vendor node holds it; a shorter node would put
    // it into the next node or past the path.
    if (NodeLength(path) > kConnectRequestOffset) reinterpret_cast<UINT8*>(path)[kConnectRequestOffset] = 1;
    bs->ConnectController(handles.Get()[i], nullptr, nullptr, TRUE);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConnectUsbHostControllers() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  // Every programming interface (UHCI, OHCI, EHCI, xHCI) of the serial-bus class's USB subclass.
  if (EFI_ERROR(CollectPciHandlesByClass(PCI_CLASS_SERIAL, PCI_CLASS_SERIAL_USB, &count, &raw))) return EFI_SUCCESS;
  PoolPtr<EFI_HANDLE> controllers(raw);
  for (UINTN i = 0; i < count; ++i) bs->ConnectController(controllers.Get()[i], nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}
