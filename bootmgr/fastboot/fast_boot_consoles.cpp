// The fast path's console connection: one combined connection steered by the fast-boot policy,
// in place of the console steps of the normal boot.
#include "bootmgr/connect/connect.h"
#include "bootmgr/console/console_variables.h"
#include "bootmgr/fastboot/fast_boot.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/usb/usb_stack_layout.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/status_code.h"
#include "uefi/protocols/misc.h"
#include "uefi/protocols/pci.h"

namespace {

constexpr UINT8 kPciClassCommunication = 0x07;
constexpr UINT8 kPciSubclassSerial = 0x00;

const FastBootPolicy* Policy() {
  if (gFastBoot.Policy == nullptr) gFastBoot.Policy = LocateFastBootPolicy();
  return gFastBoot.Policy;
}

// The display rule: the display controllers come up when the policy asks for them or when a
// UEFI target is launched here.
void ConnectDisplaysRule() {
  const FastBootPolicy* policy = Policy();
  if (policy != nullptr && (policy->ConnectDisplays != 0 || policy->Mode == 1)) ConnectDisplayControllers();
}
constinit const FastBootPciHook FastBootDisplayHooks[] = {ConnectDisplaysRule, nullptr};

USB_STACK_DEVICE_TABLE UsbDeviceTableFunction() {
  VOID* stack = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateProtocol(&kUsbStackProtocolGuid, nullptr, &stack)) ||
      stack == nullptr)
    return nullptr;
  USB_STACK_DEVICE_TABLE function = nullptr;
  CopyBytes(&function, static_cast<const UINT8*>(stack) + kUsbStackDeviceTableOffset, sizeof(function));
  return function;
}

// Console mode 2: the console state is cleared and the USB stack gets the policy's device table;
// both are remembered for the fallback.
void SwapConsoleState(const FastBootPolicy* policy) {
  VOID* state = nullptr;
  if (!EFI_ERROR(gImage.BootServices->LocateProtocol(&kConsoleStateProtocolGuid, nullptr, &state)) &&
      state != nullptr) {
    gFastBoot.ConsoleState = static_cast<UINT8*>(state);
    gFastBoot.SavedConsoleState = gFastBoot.ConsoleState[kConsoleStateByteOffset];
    gFastBoot.ConsoleState[kConsoleStateByteOffset] = 0;
  }
  gFastBoot.UsbTableSwapped = TRUE;
  USB_STACK_DEVICE_TABLE table = UsbDeviceTableFunction();
  if (table == nullptr) return;
  UINT8 count = 0;
  table(nullptr, &count, TRUE);
  const UINTN entries = UINTN{count} + 1;
  // The saved count (trailing zero entry included) is a UINT8 as well: a full table of 255
  // entries could not be handed back whole, so the stack keeps its own, as after a failed
  // allocation.
  if (entries > 0xFF) return;
  auto* saved = static_cast<UINT8*>(AllocZeroedBootPool(entries * kUsbDeviceTableEntrySize));
  if (saved == nullptr) return;
  table(saved, &count, TRUE);
  FreePool(gFastBoot.SavedUsbTable);
  gFastBoot.SavedUsbTable = saved;
  gFastBoot.SavedUsbCount = static_cast<UINT8>(entries);
  UINT8 policyCount = policy->UsbDeviceTableCount;
  table(policy->UsbDeviceTable, &policyCount, FALSE);
}

void ConnectWithPath(EFI_HANDLE handle, EFI_DEVICE_PATH_PROTOCOL* path) {
  gImage.BootServices->ConnectController(handle, nullptr, nullptr, TRUE);
  ConnectDevicePathInstances(path);
}

bool NamesSerialPort(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr || EFI_ERROR(PathIsWellFormed(path))) return false;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsEndEntireNode(node); node = NextNode(node)) {
    if (node->Type != ACPI_DEVICE_PATH || NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(UINT32))
      continue;
    UINT32 hid = 0;
    CopyBytes(&hid, reinterpret_cast<const UINT8*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(hid));
    if (hid == PNP0501) return true;
  }
  return false;
}

void ConnectSerialConsoles() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (!EFI_ERROR(CollectPciHandlesByClass(kPciClassCommunication, kPciSubclassSerial, &count, &raw))) {
    PoolPtr<EFI_HANDLE> handles(raw);
    for (UINTN i = 0; i < count; ++i)
      if (EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(handles[i])) ConnectWithPath(handles[i], path);
  }
  raw = nullptr;
  count = 0;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_SIO_PROTOCOL_GUID, nullptr, &count, &raw))) return;
  PoolPtr<EFI_HANDLE> sio(raw);
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(sio[i]);
    if (NamesSerialPort(path)) ConnectWithPath(sio[i], path);
  }
}

}  // namespace

void FastBootConnectConsoles() {
  if (gImage.BootServices == nullptr) return;
  const FastBootPolicy* policy = Policy();
  ReportProgress(kProgressConsoleOut);
  for (const FastBootPciHook* hook = FastBootDisplayHooks; *hook != nullptr; ++hook) (*hook)();
  InstallConsoleMarker(u"ConOutDev", ConsoleOutReadyMarker);
  ReportProgress(kProgressConsoleIn);
  if (policy != nullptr) {
    if (policy->ConsoleMode == 2) {
      SwapConsoleState(policy);
      ConnectUsbHostControllers();
    } else if (policy->ConsoleMode != 0) {
      ConnectUsbHostControllers();
    }
    if (policy->ConnectPs2 != 0) ConnectPs2Devices();
    if (policy->ConnectVendorDevices != 0) ConnectFlaggedVendorDevices();
    if (policy->ConnectSerial != 0) ConnectSerialConsoles();
  }
  InstallConsoleMarker(u"ConInDev", ConsoleInReadyMarker);
}
