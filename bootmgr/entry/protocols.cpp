// The interfaces installed by the image entry, as static structures of the driver.
#include "bootmgr/entry/protocols.h"

#include "bootmgr/entry/driver_state.h"

namespace {

// The device load policy operations belong to the boot manager policy; until they are built
// every query answers EFI_UNSUPPORTED, which the image security driver treats as "no policy".
EFI_STATUS EFIAPI GetDevicePolicy(DeviceLoadPolicyProtocol*, const EFI_DEVICE_PATH_PROTOCOL*, INT32*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetDevicePolicy(DeviceLoadPolicyProtocol*, const EFI_DEVICE_PATH_PROTOCOL*, INT32) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetClassPolicy(DeviceLoadPolicyProtocol*, const EFI_GUID*, INT32) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RequestReset(ResetRequestProtocol*) {
  gBds.ResetRequested = TRUE;
  return EFI_SUCCESS;
}

}  // namespace

constinit EFI_BDS_ARCH_PROTOCOL gBdsArchProtocol = {BdsEntry};
constinit DeviceLoadPolicyProtocol gDeviceLoadPolicy = {0x00010000, GetDevicePolicy, SetDevicePolicy, SetClassPolicy};
constinit ResetRequestProtocol gResetRequest = {1, RequestReset};
