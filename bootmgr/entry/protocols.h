// The three interfaces the boot manager installs on its handle.
#pragma once

#include "uefi/pi_protocols.h"

// Lays out two vendor protocols as C structures, each a GUID, a revision and a row of EFIAPI
// function pointers, and declares the static instances the image entry publishes. A caller finds
// the structure by its GUID and calls through it, handing the structure back as This. Field order
// and size are therefore a binary contract with separately built drivers.
inline constexpr EFI_GUID kDeviceLoadPolicyProtocolGuid = {
    0x38D65EC3, 0x8F39, 0x4660, {0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75}};
inline constexpr EFI_GUID kResetRequestProtocolGuid = {
    0x83CA92CC, 0xE4C7, 0x4B2F, {0xB6, 0x45, 0xF3, 0x70, 0xD7, 0xE5, 0x27, 0x41}};

struct DeviceLoadPolicyProtocol;
typedef EFI_STATUS(EFIAPI* DEVICE_LOAD_POLICY_GET)(DeviceLoadPolicyProtocol* This,
                                                   const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                   INT32* Policy);
typedef EFI_STATUS(EFIAPI* DEVICE_LOAD_POLICY_SET)(DeviceLoadPolicyProtocol* This,
                                                   const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                   INT32 Policy);
typedef EFI_STATUS(EFIAPI* DEVICE_LOAD_POLICY_SET_CLASS)(DeviceLoadPolicyProtocol* This,
                                                         const EFI_GUID* Class, INT32 Policy);
struct DeviceLoadPolicyProtocol {
  static constexpr EFI_GUID Guid = kDeviceLoadPolicyProtocolGuid;
  UINT64 Revision;
  DEVICE_LOAD_POLICY_GET GetDevicePolicy;
  DEVICE_LOAD_POLICY_SET SetDevicePolicy;
  DEVICE_LOAD_POLICY_SET_CLASS SetClassPolicy;
};
// An 8-byte revision and three 8-byte pointers make 32, so a field added or resized by mistake
// stops the build.
static_assert(sizeof(DeviceLoadPolicyProtocol) == 32);

struct ResetRequestProtocol;
typedef EFI_STATUS(EFIAPI* RESET_REQUEST)(ResetRequestProtocol* This);
struct ResetRequestProtocol {
  static constexpr EFI_GUID Guid = kResetRequestProtocolGuid;
  UINT64 Revision;
  // The implementation only sets gBds.ResetRequested and returns EFI_SUCCESS, so the platform has
  // not been reset when the call comes back.
  RESET_REQUEST RequestReset;
};
static_assert(sizeof(ResetRequestProtocol) == 16);

extern EFI_BDS_ARCH_PROTOCOL gBdsArchProtocol;
extern DeviceLoadPolicyProtocol gDeviceLoadPolicy;
extern ResetRequestProtocol gResetRequest;

// EFI_BDS_ARCH_PROTOCOL.Entry: the boot control flow runner.
void EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL* This);
