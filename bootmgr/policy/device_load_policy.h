// The device load policy: per-device and per-class verdicts on whether images coming from a
// device may be loaded. The operations are the members of DeviceLoadPolicyProtocol, which the
// image entry installs; the image security driver asks GetDevicePolicy about every image.
#pragma once

#include "bootmgr/entry/protocols.h"
#include "uefi/device_path.h"

// The add-in option ROM class: option ROM images of PCI functions whose ROM is not embedded in
// the platform firmware.
inline constexpr EFI_GUID kAddInOptionRomClassGuid = {
    0x2F7CA0DA, 0x09CE, 0x44A8, {0x84, 0xC9, 0xBB, 0x02, 0x29, 0x8B, 0x55, 0xB8}};

// Verdicts: 0 no objection, 1 refuse.
inline constexpr INT32 kDevicePolicyAllow = 0;
inline constexpr INT32 kDevicePolicyRefuse = 1;

// The verdict for `path`: its own entry when one was set, else the class rules (a PCI network
// controller itself, an option ROM image of an add-in PCI function), else 0.
//   EFI_INVALID_PARAMETER  NULL path or output, or a path that is not well formed
EFI_STATUS EFIAPI GetDevicePolicy(DeviceLoadPolicyProtocol* This, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                  INT32* Policy);
// Sets the verdict for exactly `path`; 0 removes its entry so that the class rules apply again.
//   EFI_INVALID_PARAMETER  NULL path, a policy other than 0 or 1, or a path not well formed
//   EFI_OUT_OF_RESOURCES   the entry or its copy of the path could not be allocated
EFI_STATUS EFIAPI SetDevicePolicy(DeviceLoadPolicyProtocol* This, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                  INT32 Policy);
// Sets the network class or the add-in option ROM class verdict.
//   EFI_INVALID_PARAMETER  a policy other than 0 or 1, or a NULL class
//   EFI_UNSUPPORTED        any other class
EFI_STATUS EFIAPI SetClassPolicy(DeviceLoadPolicyProtocol* This, const EFI_GUID* Class, INT32 Policy);

// Forgets every entry and class verdict without freeing (the pool they came from may be gone);
// the state of a freshly loaded image.
void ResetDeviceLoadPolicy();
// Number of per-device entries (diagnostics and tests).
UINTN DevicePolicyEntryCount();
