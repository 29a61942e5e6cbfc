// The interfaces installed by the image entry, as static structures of the driver.
#include "bootmgr/entry/protocols.h"

#include "bootmgr/entry/driver_state.h"
#include "bootmgr/policy/device_load_policy.h"

namespace {

EFI_STATUS EFIAPI RequestReset(ResetRequestProtocol*) {
  gBds.ResetRequested = TRUE;
  return EFI_SUCCESS;
}

}  // namespace

constinit EFI_BDS_ARCH_PROTOCOL gBdsArchProtocol = {BdsEntry};
constinit DeviceLoadPolicyProtocol gDeviceLoadPolicy = {0x00010000, GetDevicePolicy, SetDevicePolicy, SetClassPolicy};
constinit ResetRequestProtocol gResetRequest = {1, RequestReset};
