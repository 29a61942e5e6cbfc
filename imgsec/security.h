// The image security driver's answers to the DXE core: EFI_SECURITY_ARCH_PROTOCOL and
// EFI_SECURITY2_ARCH_PROTOCOL, the checks of this module (the device block check and the lock
// guard), and the milestones it follows (BDS start, End-of-DXE, DXE-SMM ready to lock).
#pragma once

#include "uefi/pi_protocols.h"

// The boot manager's device load policy: GetDevicePolicy answers verdict 1 for a device whose
// images must not be used.
inline constexpr EFI_GUID kDeviceLoadPolicyProtocolGuid = {
    0x38D65EC3, 0x8F39, 0x4660, {0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75}};
struct DeviceLoadPolicyProtocol;
typedef EFI_STATUS(EFIAPI* DEVICE_LOAD_POLICY_GET)(DeviceLoadPolicyProtocol* This,
                                                   const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                   INT32* Policy);
struct DeviceLoadPolicyProtocol {
  static constexpr EFI_GUID Guid = kDeviceLoadPolicyProtocolGuid;
  UINT64 Revision;
  DEVICE_LOAD_POLICY_GET GetDevicePolicy;
  // SetDevicePolicy and SetClassPolicy follow; this driver does not call them.
};
inline constexpr INT32 kDevicePolicyBlocked = 1;

// Installed and at once uninstalled by the boot manager when BDS starts.
inline constexpr EFI_GUID kBdsStartedMarkerGuid = {
    0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}};

// The status code reported before the platform is stopped: an untrusted image ran after
// End-of-DXE while SMM was still open.
inline constexpr EFI_STATUS_CODE_TYPE kIllegalStateCodeType = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
inline constexpr EFI_STATUS_CODE_VALUE kIllegalStateCodeValue = 0x03050007;
inline constexpr EFI_GUID kImageSecurityCallerGuid = {
    0xF80697E9, 0x7FD6, 0x4665, {0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC}};

struct ImageSecurityState {
  bool EndOfDxeSeen;
  bool UntrustedImageAfterEndOfDxe;
  DeviceLoadPolicyProtocol* DeviceLoadPolicy;  // located on first use
  EFI_STATUS_CODE_RUNTIME_PROTOCOL* StatusCode;  // located on first use
  EFI_HANDLE SecurityHandle;                   // Security and Security2
  EFI_HANDLE DeferredImageHandle;
  EFI_EVENT BdsStartedEvent;
  void* BdsStartedRegistration;
  EFI_EVENT EndOfDxeEvent;
  EFI_EVENT ReadyToLockEvent;
  void* ReadyToLockRegistration;
  UINT32 ArmingCount;  // BDS-start notifications seen
};

extern constinit ImageSecurityState gImageSecurity;
extern constinit EFI_SECURITY_ARCH_PROTOCOL gSecurityArch;
extern constinit EFI_SECURITY2_ARCH_PROTOCOL gSecurity2Arch;

void ResetImageSecurity();

// The whole module entry (after the utility layer has its image handle and tables): trusted
// volume tracking, the check table, the notifications and the three protocols. Always
// EFI_SUCCESS.
EFI_STATUS ImageSecurityEntry();

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File);
EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                     VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

// Refuses (EFI_SECURITY_VIOLATION) images and devices the boot manager's device load policy
// blocks; without that protocol nothing is blocked.
EFI_STATUS DeviceBlockCheck(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file, void* fileBuffer,
                            UINTN fileSize, BOOLEAN bootPolicy);

// Notification functions (exposed for white-box tests).
void EFIAPI OnBdsStarted(EFI_EVENT event, void* context);
void EFIAPI OnEndOfDxe(EFI_EVENT event, void* context);
void EFIAPI LockGuard(EFI_EVENT event, void* context);
