#include "imgsec/security.h"

#include "imgsec/verify/image_verify.h"

#include "common/hw.h"
#include "common/image_context.h"
#include "imgsec/deferred_images.h"
#include "imgsec/image_checks.h"
#include "imgsec/image_origin.h"
#include "imgsec/measure/image_measure.h"

constinit ImageSecurityState gImageSecurity = {};
constinit EFI_SECURITY_ARCH_PROTOCOL gSecurityArch = {FileAuthenticationState};
constinit EFI_SECURITY2_ARCH_PROTOCOL gSecurity2Arch = {FileAuthentication};

// Only clears the fields: no event is closed and no protocol uninstalled.
void ResetImageSecurity() { gImageSecurity = {}; }

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File) {
  // The checks run even for a null File, and their failure takes precedence over
  // EFI_INVALID_PARAMETER.
  const EFI_STATUS s = RunImageChecks(IMAGE_CHECK_AUTH_STATE, AuthenticationStatus, File, nullptr, 0, FALSE);
  if (s != EFI_SUCCESS) return s;
  return File == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                     VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  // Deferral comes before the check table, so an image refused here is neither verified nor
  // measured in this call. A call without a buffer skips this step and still reaches the checks.
  if (FileBuffer != nullptr && ClassifyImageOrigin(DevicePath) != ORIGIN_TRUSTED_FIRMWARE) {
    const EFI_STATUS s = DeferOrAdmit(DevicePath, BootPolicy);
    if (EFI_ERROR(s)) return s;
  }
  return RunImageChecks(IMAGE_CHECK_VERIFY | IMAGE_CHECK_DEFER | IMAGE_CHECK_MEASURE | IMAGE_CHECK_CONNECT, 0,
                        DevicePath, FileBuffer, FileSize, BootPolicy);
}

EFI_STATUS DeviceBlockCheck(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, void*, UINTN, BOOLEAN) {
  if (file == nullptr) return EFI_SUCCESS;
  if (gImageSecurity.DeviceLoadPolicy == nullptr) {
    void* iface = nullptr;
    // A missing policy protocol is not remembered, so the lookup is repeated for the next image
    // and a policy installed later still takes effect.
    if (EFI_ERROR(gImage.BootServices->LocateProtocol(&kDeviceLoadPolicyProtocolGuid, nullptr, &iface)) ||
        iface == nullptr)
      return EFI_SUCCESS;
    gImageSecurity.DeviceLoadPolicy = static_cast<DeviceLoadPolicyProtocol*>(iface);
  }
  DeviceLoadPolicyProtocol* policy = gImageSecurity.DeviceLoadPolicy;
  INT32 verdict = 0;
  const EFI_STATUS s = policy->GetDevicePolicy(policy, file, &verdict);
  // The verdict counts only with exactly EFI_SUCCESS; an error or a warning from the policy leaves
  // the device unblocked.
  return s == EFI_SUCCESS && verdict == kDevicePolicyBlocked ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

// Arms image verification: from the start of BDS on, images not from trusted firmware are
// verified against the Secure Boot databases.
void EFIAPI OnBdsStarted(EFI_EVENT event, void* context) {
  ++gImageSecurity.ArmingCount;
  ArmImageVerification(event, context);
}

void EFIAPI OnEndOfDxe(EFI_EVENT, void*) { gImageSecurity.EndOfDxeSeen = true; }

namespace {

// Best effort: without the status code protocol it returns silently, and LockGuard still stops the
// platform.
void ReportIllegalState() {
  if (gImageSecurity.StatusCode == nullptr) {
    void* iface = nullptr;
    if (EFI_ERROR(gImage.BootServices->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &iface)) ||
        iface == nullptr)
      return;
    gImageSecurity.StatusCode = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(iface);
  }
  gImageSecurity.StatusCode->ReportStatusCode(kIllegalStateCodeType, kIllegalStateCodeValue, 0,
                                              &kImageSecurityCallerGuid, nullptr);
}

}  // namespace

// Runs when DXE-SMM-ready-to-lock is installed (and once right at registration, when it is not
// there yet). Once an image that is not from trusted firmware has run after End-of-DXE, SMM must
// not be locked with it around: the platform stops here.
void EFIAPI LockGuard(EFI_EVENT event, void*) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  void* iface = nullptr;
  // On the early run the protocol is absent, so the event must stay open to catch the real
  // installation.
  if (EFI_ERROR(bs->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &iface))) return;
  // The guard decides once; closing the event keeps later installations from calling it again.
  bs->CloseEvent(event);
  gImageSecurity.ReadyToLockEvent = nullptr;
  if (!gImageSecurity.UntrustedImageAfterEndOfDxe) return;
  ReportIllegalState();
  for (;;) hw::CpuPause();
}

EFI_STATUS ImageSecurityEntry() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  ImageSecurityState& s = gImageSecurity;

  AcquireImageOriginFlashAreas();
  StartTrustedFvTracking();

  RegisterImageCheck(DeviceBlockCheck, IMAGE_CHECK_VERIFY | IMAGE_CHECK_CONNECT);

  // Only installations of the BDS-start marker after this point arm verification.
  if (!EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnBdsStarted, nullptr, &s.BdsStartedEvent)))
    bs->RegisterProtocolNotify(&kBdsStartedMarkerGuid, s.BdsStartedEvent, &s.BdsStartedRegistration);

  // Measure checks run after every other check whenever they are registered; the measurement
  // joins the table before the protocols are installed, so that an image checked from a
  // notification on their installation is measured too.
  RegisterImageCheck(ImageMeasurement, IMAGE_CHECK_MEASURE | IMAGE_CHECK_NEEDS_FILE);

  // A failed installation is not acted on: the DXE core then loads images unchecked.
  bs->InstallMultipleProtocolInterfaces(&s.SecurityHandle, &EFI_SECURITY2_ARCH_PROTOCOL_GUID, &gSecurity2Arch,
                                        &EFI_SECURITY_ARCH_PROTOCOL_GUID, &gSecurityArch, static_cast<void*>(nullptr));
  bs->InstallMultipleProtocolInterfaces(&s.DeferredImageHandle, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID,
                                        &gDeferredImageLoad, static_cast<void*>(nullptr));

  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr, &EFI_END_OF_DXE_EVENT_GROUP_GUID,
                    &s.EndOfDxeEvent);

  if (!EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LockGuard, nullptr, &s.ReadyToLockEvent))) {
    bs->RegisterProtocolNotify(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, s.ReadyToLockEvent,
                               &s.ReadyToLockRegistration);
    bs->SignalEvent(s.ReadyToLockEvent);
  }
  return EFI_SUCCESS;
}
