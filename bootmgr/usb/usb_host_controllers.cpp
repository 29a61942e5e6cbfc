// Step PrepareUsbHostControllers and the hand-off of the prepared data to the USB stack's SMM
// part.
#include "bootmgr/steps/signals.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/usb/usb_prep.h"
#include "bootmgr/usb/usb_stack_layout.h"
#include "common/image_context.h"
#include "uefi/pi_protocols.h"

void HandOffToUsbSmm() {
  using namespace usbstack;
  UINT8* global = gUsbPrep.GlobalData;
  UINT8* hcd = gUsbPrep.HostControllerData;
  if (global == nullptr || hcd == nullptr) return;
  // All three values must be nonzero, two in the host controller data and one in the global data;
  // otherwise no SMI is raised.
  if (UsbField<UINT8>(hcd, kHcdSmmReady8) == 0 || UsbField<UINT64>(hcd, kHcdSmmReady64) == 0 ||
      UsbField<UINT8>(global, kGlobalSmiHandOff) == 0)
    return;
  UINT8* mailbox = UsbPointerField(hcd, kHcdMailbox);
  if (mailbox == nullptr) return;
  // The mailbox is cleared and filled before the trigger, since the SMI handler can run as soon as
  // Trigger is called.
  ZeroBytes(mailbox, kMailboxSize);
  mailbox[0] = kMailboxCommand;
  mailbox[3] = kMailboxSubCommand;

  EFI_SMM_CONTROL2_PROTOCOL* control = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateProtocol(&EFI_SMM_CONTROL2_PROTOCOL_GUID, nullptr,
                                                    reinterpret_cast<void**>(&control))) ||
      control == nullptr)
    return;
  UINT8 command = UsbField<UINT8>(global, kGlobalSwSmiValue);
  UINT8 data = 1;
  // FALSE asks for a single SMI, not a periodic one.
  control->Trigger(control, &command, &data, FALSE, 0);
}

// Discovery follows the reset and precedes the other stages because they read gUsbPrep. The stages
// report no status, so the step returns EFI_SUCCESS even when no controller was prepared. The
// event group is signalled in that case too, and before any hand-off.
EFI_STATUS PrepareUsbHostControllers() {
  ResetUsbPrepState();
  DiscoverUsbControllers();
  PrepareXhciControllers();
  PrepareEhciControllers();
  SignalEventGroup(kUsbControllersPreparedGroupGuid);
  UINT8* global = gUsbPrep.GlobalData;
  if (global != nullptr && UsbField<UINT8>(global, usbstack::kGlobalSmmSupport) != 0 &&
      (UsbField<UINT8>(global, usbstack::kGlobalOperation) & usbstack::kOperationBootOnly) == 0)
    HandOffToUsbSmm();
  return EFI_SUCCESS;
}
