// Milestone steps: progress codes, marker protocols and event groups that tell the rest of the
// firmware where the boot stands.
#include "bootmgr/entry/driver_state.h"
#include "bootmgr/steps/signals.h"
#include "bootmgr/steps/steps.h"
#include "common/image_context.h"
#include "common/status_code.h"
#include "uefi/pi_protocols.h"

namespace {

// Reported twice in a boot that runs both steps, by SignalBdsStarted and again by SignalEndOfDxe,
// so this code alone does not tell the two milestones apart.
inline constexpr UINT32 kProgressBdsStarted = 0x03051005;
inline constexpr UINT32 kProgressConsoleOut = 0x01030000;
inline constexpr UINT32 kProgressConsoleIn = 0x01010000;

inline constexpr EFI_GUID kBdsStartedMarkerGuid = {
    0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}};
inline constexpr EFI_GUID kAfterUsbEventGroupGuid = {
    0xFCF26E41, 0xBDA6, 0x4633, {0xB5, 0x73, 0xD4, 0xB8, 0x0E, 0x6D, 0xD0, 0x78}};
inline constexpr EFI_GUID kAfterConsolesMarkerGuid = {
    0x44B5984B, 0xC182, 0x4049, {0xB4, 0xDF, 0x9C, 0x01, 0xC8, 0x80, 0x8B, 0xE7}};
inline constexpr EFI_GUID kAllDriversConnectedMarkerGuid = {
    0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};
// The platform's End-of-DXE notification: its second member is called with (interface, 0).
inline constexpr EFI_GUID kEndOfDxeNotifyProtocolGuid = {
    0x125F2DE1, 0xFB85, 0x440C, {0xA5, 0x4C, 0x4D, 0x99, 0x35, 0x8A, 0x8D, 0x38}};

struct EndOfDxeNotifyProtocol;
typedef EFI_STATUS(EFIAPI* END_OF_DXE_NOTIFY)(EndOfDxeNotifyProtocol* This, UINTN Phase);
// First is never read here; it holds the first slot so that Notify stays the second pointer, as
// the protocol's producer lays it out.
struct EndOfDxeNotifyProtocol {
  void* First;
  END_OF_DXE_NOTIFY Notify;
};

// Stores the handle buffer in gBds and does not free it, because BuiltInShellLoadFile walks it
// later. On failure both fields become empty together, so no reader meets a count without a
// buffer. The list is a snapshot: volumes installed afterwards are not in it.
void RecordFirmwareVolumeHandles() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr,
                                                        &count, &handles))) {
    count = 0;
    handles = nullptr;
  }
  gBds.FirmwareVolumeHandleCount = count;
  gBds.FirmwareVolumeHandles = handles;
}

}  // namespace

EFI_STATUS SignalBdsStarted() {
  ReportProgress(kProgressBdsStarted);
  return SignalProtocol(kBdsStartedMarkerGuid);
}

EFI_STATUS PlatformHookAfterUsb() { return SignalEventGroup(kAfterUsbEventGroupGuid); }

// The order matters: the platform's notification and the End-of-DXE group come before the SMM
// ready-to-lock signal, so that their listeners finish their work before SMRAM is locked. The
// results of these calls are dropped, so a failing one does not hold back the next.
EFI_STATUS SignalEndOfDxe() {
  ReportProgress(kProgressBdsStarted);
  EndOfDxeNotifyProtocol* notify = nullptr;
  if (!EFI_ERROR(gImage.BootServices->LocateProtocol(&kEndOfDxeNotifyProtocolGuid, nullptr,
                                                     reinterpret_cast<void**>(&notify))) &&
      notify != nullptr)
    notify->Notify(notify, 0);
  SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  SignalProtocol(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  // Runs after the signals so that firmware volumes installed by their callbacks are recorded too.
  RecordFirmwareVolumeHandles();
  return EFI_SUCCESS;
}

EFI_STATUS ReportConsoleOutProgress() { return ReportProgress(kProgressConsoleOut); }

EFI_STATUS ReportConsoleInProgress() { return ReportProgress(kProgressConsoleIn); }

EFI_STATUS PlatformHookAfterConsoles() {
  // This marker stays installed.
  EFI_HANDLE handle = nullptr;
  // The null handle makes the firmware create a new one for the marker. Unlike with
  // SignalProtocol, a driver that looks for it later with LocateProtocol still finds it.
  return gImage.BootServices->InstallProtocolInterface(&handle, &kAfterConsolesMarkerGuid, EFI_NATIVE_INTERFACE,
                                                       nullptr);
}

EFI_STATUS SignalAllDriversConnected() { return SignalProtocol(kAllDriversConnectedMarkerGuid); }
