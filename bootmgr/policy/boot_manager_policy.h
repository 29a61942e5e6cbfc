// The Boot Manager Policy protocol: applications and drivers started at the end of the boot ask
// the boot manager to connect a device path or a class of devices. Installed by the hand-off to
// the boot menu component.
#pragma once

#include "uefi/protocols/boot_manager_policy.h"

// The revision this boot manager reports.
inline constexpr UINT64 kBootManagerPolicyRevision = 0x00010001;

// The boot menu component: the outside firmware component that shows the boot and setup menus
// and normally boots. Only its first member is called, without arguments.
inline constexpr EFI_GUID kBootMenuProtocolGuid = {
    0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}};
typedef EFI_STATUS(EFIAPI* BOOT_MENU_ENTER)();
struct BootMenuProtocol {
  BOOT_MENU_ENTER Enter;
};

// The interface installed by HandOffToBootManagerUi.
extern EFI_BOOT_MANAGER_POLICY_PROTOCOL gBootManagerPolicy;

// Connects the controllers along `path` one node at a time, then the final controller
// (recursively when asked). NULL connects every handle present at the start of the boot.
//   EFI_UNSUPPORTED  called above TPL_APPLICATION
//   EFI_NOT_FOUND    the remaining path stopped shrinking
//   else the failure of LocateDevicePath or ConnectController, or the final connection's status
EFI_STATUS EFIAPI ConnectDevicePath(EFI_BOOT_MANAGER_POLICY_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                    BOOLEAN Recursive);
// Connects the consoles, the network controllers, or everything.
//   EFI_UNSUPPORTED        called above TPL_APPLICATION
//   EFI_NOT_FOUND          a class outside the three
//   EFI_INVALID_PARAMETER  a NULL class
EFI_STATUS EFIAPI ConnectDeviceClass(EFI_BOOT_MANAGER_POLICY_PROTOCOL* This, EFI_GUID* Class);

// Connects every PCI network controller (base class 2) through ConnectDevicePath, recursively.
// The status of the first connection that succeeded, else of the last one; EFI_NOT_FOUND when
// there is no network controller with a device path; the failure of the PCI I/O handle search.
EFI_STATUS ConnectNetworkDevices();

// Publishes "BootOptionSupport" and "OsIndicationsSupported" (volatile, boot-service and runtime
// access); every kind of boot does, the fast one included.
void PublishBootCapabilities();

// Whether "OsIndications" asks for the firmware's user interface (EFI_OS_INDICATIONS_BOOT_TO_FW_UI);
// when it does, the bit is cleared in the variable, the other bits and its attributes kept.
bool TakeFirmwareUiRequest();
