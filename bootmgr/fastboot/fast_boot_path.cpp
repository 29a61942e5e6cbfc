// Step TryFastBoot: the gate, the fast path with its launch, and the fallback.
#include "bootmgr/bootflow/boot_flow.h"
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/connect/connect.h"
#include "bootmgr/fastboot/fast_boot.h"
#include "bootmgr/fastboot/fast_boot_records.h"
#include "bootmgr/fastboot/fast_connect.h"
#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/policy/boot_manager_policy.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/usb/usb_stack_layout.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/events.h"
#include "common/hii_strings.h"
#include "common/hw.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/status_code.h"
#include "common/trace_hub.h"
#include "common/variables.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/pci.h"

namespace {

// Runs a fast boot attempt from the first check to the cleanup. TryFastBoot puts the policy in
// gFastBoot, passes the gate and walks FastBootPath until a step returns an error, then runs the
// fallback. The last step returns EFI_ABORTED even after a good launch, so that status means the
// path reached its end and control came back. The target is started either directly by
// LaunchAndEnd or by the boot menu component through gFastBootLaunch. Path steps use
// gFastBoot.Policy without a null test, so they must not run before TryFastBoot has set it.
constexpr EFI_GUID kEfi11ShellInterfaceGuid = {
    0x47C7B223, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kUefiShellProtocolGuid = {
    0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};

EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID& guid, UINTN* size, void* data) {
  return FastBootGetVariable(name, guid, nullptr, size, data);
}

// Boot-services access alone makes the variable volatile: it is gone after a reset and hidden from
// the operating system at runtime.
EFI_STATUS WriteBootFlow(UINT32 value) {
  if (gImage.RuntimeServices == nullptr) return EFI_NOT_READY;
  return gImage.RuntimeServices->SetVariable(const_cast<CHAR16*>(u"BootFlow"),
                                             const_cast<EFI_GUID*>(&kBootFlowVariableGuid),
                                             EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(value), &value);
}

// The target's device path, when the record's nodes hold together.
const EFI_DEVICE_PATH_PROTOCOL* TargetPath() { return TargetPath(gFastBoot.Policy); }

// A failed collection counts as no controllers, so callers get no error. The action runs while the
// handle buffer is still owned here.
void ForEachPciClass(UINT8 base, UINT8 sub, void (*action)(EFI_HANDLE)) {
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(CollectPciHandlesByClass(base, sub, &count, &raw))) return;
  PoolPtr<EFI_HANDLE> handles(raw);
  for (UINTN i = 0; i < count; ++i) action(handles[i]);
}

// The last argument makes the connection recursive, so the children a controller produces, such as
// disks and their partitions, get their drivers as well.
void ConnectRecursively(EFI_HANDLE handle) { gImage.BootServices->ConnectController(handle, nullptr, nullptr, TRUE); }
void Disconnect(EFI_HANDLE handle) { gImage.BootServices->DisconnectController(handle, nullptr, nullptr); }

UINT32 ReadBootFlow(EFI_STATUS* status) {
  UINT32 value = 0;
  UINTN size = sizeof(value);
  *status = GetVariable(u"BootFlow", kBootFlowVariableGuid, &size, &value);
  return value;
}

// ---- The fast path, in list order ------------------------------------------------------------------
EFI_STATUS BootFlowIsClear() {
  EFI_STATUS status;
  const UINT32 value = ReadBootFlow(&status);
  // An absent or unreadable variable counts as clear; only a value that was read and is not zero
  // ends the path.
  return (!EFI_ERROR(status) && value != 0) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS BootFlowIsNotSetupKey() {
  EFI_STATUS status;
  const UINT32 value = ReadBootFlow(&status);
  return (!EFI_ERROR(status) && value == kBootFlowStopsFastPath) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// The recorder stays registered also when the path ends here: on a boot without a record it
// seeds the record at the normal boot's ready to boot. Records that do not hold together (cut,
// of another size, or for a Boot#### that changed since) are deleted here, so that this boot is
// a full one and its ready to boot records afresh.
EFI_STATUS ArmLastBootRecorder() {
  EFI_EVENT event = nullptr;
  EFI_STATUS status = OnReadyToBoot(RecordLastBoot, &event);
  if (EFI_ERROR(status)) return status;
  if (!FastBootRecordsHoldTogether()) return EFI_UNSUPPORTED;
  return gFastBoot.Policy->LastBootValid == 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS CheckBootOrder() { return gFastBoot.Policy->VerifyBootOrder != 0 ? VerifyTargetInBootOrder() : EFI_SUCCESS; }

EFI_STATUS WatchGraphicsPlatform() { return WatchGopPlatformProtocol(); }

EFI_STATUS ConnectConsoles() {
  FastBootConnectConsoles();
  return EFI_SUCCESS;
}

EFI_STATUS RegisterStrings() {
  // The handle is kept in gFastBoot so that RemoveStringPackage can take the same list out again.
  RegisterBootNameStrings(gImage.ImageHandle, &gFastBoot.HiiHandle);
  return EFI_SUCCESS;
}

EFI_STATUS RunPciHooks() {
  for (const FastBootPciHook* hook = FastBootPciHooks; *hook != nullptr; ++hook) (*hook)();
  return EFI_SUCCESS;
}

EFI_STATUS ConnectStorage() {
  // Only mode 0 can end the path, with the status of connecting the target's own controller. Mode
  // 1 connects storage controllers without reporting failures, and other values connect nothing
  // here.
  switch (gFastBoot.Policy->StorageConnectMode) {
    case 0:
      return ConnectTargetController();
    case 1:
      ConnectStorageControllers();
      return EFI_SUCCESS;
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS ConnectNvmeControllers() {
  // Subclass 0x08 of mass storage is the PCI code for non-volatile memory controllers.
  if (gFastBoot.Policy->ConnectNvme != 0) ForEachPciClass(PCI_CLASS_MASS_STORAGE, 0x08, ConnectRecursively);
  return EFI_SUCCESS;
}

EFI_STATUS PrepareTarget() { return gFastBoot.Policy->Mode == 1 ? PrepareUefiTarget() : EFI_SUCCESS; }

void SignalDriversConnected() { SignalAllDriversConnected(); }
constinit const FastBootPciHook FastBootDriversConnectedHooks[] = {SignalDriversConnected, nullptr};

EFI_STATUS AnnounceDriversConnected() {
  for (const FastBootPciHook* hook = FastBootDriversConnectedHooks; *hook != nullptr; ++hook) (*hook)();
  return EFI_SUCCESS;
}

EFI_STATUS DispatchOnce() {
  RunDxeDispatcher();
  return EFI_SUCCESS;
}

EFI_STATUS ReclaimMemory() {
  ReclaimTaggedReservedMemory();
  return EFI_SUCCESS;
}

EFI_STATUS Placeholder() { return EFI_SUCCESS; }

EFI_STATUS HandOverUnlessDirect() {
  if (gFastBoot.Policy->DirectLaunch != 0) return EFI_SUCCESS;
  // EFI_ABORTED means the menu component ran and returned, so the target must not be launched a
  // second time. Other failures are turned into success, and the next step launches directly
  // instead.
  return HandOverToBootMenu() == EFI_ABORTED ? EFI_ABORTED : EFI_SUCCESS;
}

// The end of the path in every case: the fallback always follows.
EFI_STATUS LaunchAndEnd() {
  if (gFastBoot.Services != nullptr && gFastBoot.Services->BeforeLaunch != nullptr) gFastBoot.Services->BeforeLaunch();
  // The status is dropped: a target that failed to load and one that ran and returned both lead to
  // the fallback.
  if (gFastBoot.Policy->Mode == 1) Launch();
  return EFI_ABORTED;
}

// ---- The fallback, in list order -------------------------------------------------------------------
void RestoreConsoleState() {
  const FastBootPolicy* policy = gFastBoot.Policy;
  // The fallback also runs when the gate refused, before anything was swapped; the null pointer
  // and the FALSE flag below then keep this step from restoring values that were never saved.
  if (policy == nullptr || policy->ConsoleMode != 2) return;
  if (gFastBoot.ConsoleState != nullptr) gFastBoot.ConsoleState[kConsoleStateByteOffset] = gFastBoot.SavedConsoleState;
  if (!gFastBoot.UsbTableSwapped) return;
  VOID* stack = nullptr;
  // Only a table that was saved goes back: when the swap was skipped, the stack still holds its own.
  if (gFastBoot.SavedUsbTable != nullptr &&
      !EFI_ERROR(gImage.BootServices->LocateProtocol(&kUsbStackProtocolGuid, nullptr, &stack)) && stack != nullptr) {
    USB_STACK_DEVICE_TABLE table = nullptr;
    CopyBytes(&table, static_cast<const UINT8*>(stack) + kUsbStackDeviceTableOffset, sizeof(table));
    UINT8 count = gFastBoot.SavedUsbCount;
    if (table != nullptr) table(gFastBoot.SavedUsbTable, &count, FALSE);
  }
  // These controllers were connected while the policy's table was in place. Disconnecting them
  // after the table has gone back lets the normal boot connect them afresh with the stack's own
  // table.
  ForEachPciClass(PCI_CLASS_SERIAL, PCI_CLASS_SERIAL_USB, Disconnect);
  FreePool(gFastBoot.SavedUsbTable);
  gFastBoot.SavedUsbTable = nullptr;
  gFastBoot.SavedUsbCount = 0;
  gFastBoot.UsbTableSwapped = FALSE;
}

void RemoveStringPackage() {
  if (gFastBoot.HiiHandle == nullptr) return;
  VOID* db = nullptr;
  if (!EFI_ERROR(gImage.BootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &db)) && db != nullptr) {
    auto* database = static_cast<EFI_HII_DATABASE_PROTOCOL*>(db);
    // Gone from the database (also when it was gone already): the name lookups forget it too.
    const EFI_STATUS status = database->RemovePackageList(database, gFastBoot.HiiHandle);
    if (!EFI_ERROR(status) || status == EFI_NOT_FOUND) ForgetBootNameStrings(gFastBoot.HiiHandle);
  }
  // Dropped even when the database was not found, so a later fallback does not try this handle
  // again.
  gFastBoot.HiiHandle = nullptr;
}

// Keeps no record of what the path connected: it disconnects RAID controllers on each fallback,
// also after a refusal by the gate.
void DisconnectRaidControllers() { ForEachPciClass(PCI_CLASS_MASS_STORAGE, PCI_CLASS_MASS_STORAGE_RAID, Disconnect); }

void RunFallback() {
  for (const FastBootFallbackStep* step = FastBootFallback; *step != nullptr; ++step) (*step)();
}

// ---- FastBootLaunch ------------------------------------------------------------------------------
EFI_STATUS EFIAPI LaunchNothing() { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ConnectConInForMenu() { return ConnectConIn(); }

// Once a shell is there, its screen starts clean and shows the cursor again.
void EFIAPI ShellArrived(EFI_EVENT event, void*) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gImage.SystemTable != nullptr ? gImage.SystemTable->ConOut : nullptr;
  if (out != nullptr) out->ClearScreen(out);
  // Closing the event makes the notification one-shot. The two shell protocols have an event each,
  // so each can clear the screen once.
  gImage.BootServices->CloseEvent(event);
  if (out != nullptr) out->EnableCursor(out, TRUE);
}

void WatchForShell(const EFI_GUID& protocol, VOID** registration) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ShellArrived, nullptr, &event))) return;
  if (EFI_ERROR(bs->RegisterProtocolNotify(const_cast<EFI_GUID*>(&protocol), event, registration)))
    bs->CloseEvent(event);
}

}  // namespace

constinit FastBootState gFastBoot = {};
constinit FastBootLaunchProtocol gFastBootLaunch = {LaunchNothing, ConnectConInForMenu, IsLaunched};

// The order matters. Steps that only test come before anything is connected, the recorder is armed
// before the boot order can refuse, and the graphics watch is set before the consoles bring
// displays up. Storage is connected before the target is prepared, and the menu gets its turn
// before the direct launch.
constinit const FastBootPathStep FastBootPath[] = {
    BootFlowIsClear,        BootFlowIsNotSetupKey, ArmLastBootRecorder,  CheckBootOrder,  WatchGraphicsPlatform,
    ConnectConsoles,        RegisterStrings,       RunPciHooks,          ConnectStorage,  ConnectNvmeControllers,
    PrepareTarget,          AnnounceDriversConnected, DispatchOnce,      ReclaimMemory,   Placeholder,
    HandOverUnlessDirect,   LaunchAndEnd,          nullptr,
};
// The extra one is the null terminator; adding or removing a step needs kFastBootPathLength
// changed with it.
static_assert(sizeof(FastBootPath) / sizeof(FastBootPath[0]) == kFastBootPathLength + 1);

// The whole list runs, whatever an entry meets, so each must cope with a path that stopped at any
// step or never started.
constinit const FastBootFallbackStep FastBootFallback[] = {
    InvalidateFastBootRecords, RestoreConsoleState, RemoveStringPackage, DisconnectRaidControllers, nullptr,
};

constinit const FastBootPciHook FastBootPciHooks[] = {FastPciConnection, nullptr};

void ResetFastBootState() {
  // LaunchInstalled becomes FALSE as well, so the next handover installs the protocol again.
  gFastBoot = {};
  gFastBootLaunch = {LaunchNothing, ConnectConInForMenu, IsLaunched};
}

UINT8 EFIAPI IsLaunched() { return gFastBoot.TargetLaunched; }

EFI_STATUS VerifyTargetInBootOrder() {
  FastBootPolicy* policy = gFastBoot.Policy;
  if (policy == nullptr) return EFI_NOT_FOUND;
  void* order = nullptr;
  UINTN orderSize = 0;
  EFI_STATUS status = ReadVariableInto(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &orderSize, &order);
  PoolPtr<UINT8> orderOwner(order);
  if (EFI_ERROR(status)) return status;

  void* option = nullptr;
  UINTN optionSize = 0;
  bool found = false;
  UINT16 number = 0;
  // An odd trailing byte is ignored: 7 bytes give 3 entries.
  const UINTN entries = orderSize / sizeof(UINT16);
  for (UINTN i = 0; i < entries && i < kBootOrderScanLimit; ++i) {
    CopyBytes(&number, orderOwner.Get() + i * sizeof(UINT16), sizeof(number));
    status = ReadBootOptionInto(number, &optionSize, &option);
    if (EFI_ERROR(status)) {
      // The buffer pointer is passed by address on each read, so PoolPtr takes ownership only
      // after the loop and this early return must free it by hand.
      FreePool(option);
      return status;
    }
    // Inactive options are skipped; the first active one ends the scan, whether or not it is the
    // target.
    if (IsActiveOption(option, optionSize)) {
      found = true;
      break;
    }
  }
  PoolPtr<UINT8> optionOwner(option);
  if (!found) return EFI_UNSUPPORTED;
  if (number == policy->BootOptionNumber) return EFI_SUCCESS;

  // Renumbered? The option's path must stand at the tail of the target's path.
  LoadOptionView view = {};
  const EFI_DEVICE_PATH_PROTOCOL* target = TargetPath();
  if (target == nullptr || !ViewLoadOption(option, optionSize, &view)) return EFI_UNSUPPORTED;
  const EFI_DEVICE_PATH_PROTOCOL* wanted = view.FilePath;
  const UINTN wantedSize = PathSize(wanted);
  const UINTN targetSize = PathSize(target);
  const auto* start = reinterpret_cast<const UINT8*>(target);
  UINTN comparisons = 0;
  // Example: a target of ACPI 12, PCI 6, SATA 10, hard drive 42, file 30 and end 4 bytes is 104
  // long, and an option of hard drive, file and end is 76. The first three nodes differ in type;
  // at offset 28 exactly 76 bytes remain, they match, and the target takes the new number.
  for (const EFI_DEVICE_PATH_PROTOCOL* node = target;; node = NextNode(node)) {
    const UINTN remaining = targetSize - static_cast<UINTN>(reinterpret_cast<const UINT8*>(node) - start);
    // Tested before the comparison so that it never reads beyond the target's path; it also ends
    // the walk when the option's path is the longer one.
    if (remaining < wantedSize || IsEndEntireNode(node)) return EFI_UNSUPPORTED;
    if (node->Type != wanted->Type || node->SubType != wanted->SubType) continue;
    // The compared size includes the end node, so a match reaches to the end of the target and not
    // just into its middle.
    if (CompareBytes(node, wanted, wantedSize) == 0) {
      // A direct launch signals ready to boot with this number, so it has to follow the
      // renumbering.
      policy->BootOptionNumber = number;
      return EFI_SUCCESS;
    }
    if (++comparisons >= kTailCompareLimit) return EFI_UNSUPPORTED;
  }
}

EFI_STATUS HandOverToBootMenu() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  VOID* interface = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&kBootMenuProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  if (interface == nullptr) return EFI_NOT_FOUND;
  // Set before the installation, so that the component finds the right function from the first
  // moment.
  gFastBootLaunch.Launch = gFastBoot.Policy->Mode == 1 ? Launch : LaunchNothing;
  // One installation per boot: the protocol is never taken away again.
  if (!gFastBoot.LaunchInstalled) {
    // A null handle asks the firmware to create a new one for the protocol.
    EFI_HANDLE handle = nullptr;
    status = bs->InstallProtocolInterface(&handle, &kFastBootLaunchProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &gFastBootLaunch);
    if (EFI_ERROR(status)) return status;
    gFastBoot.LaunchInstalled = TRUE;
  }
  status = WriteBootFlow(kBootFlowFastBootMenu);
  if (EFI_ERROR(status)) return status;
  static_cast<BootMenuProtocol*>(interface)->Enter();
  // Taken back once the component returns, so that the normal boot does not read the fast boot
  // value. The result is not checked because the path ends here either way.
  WriteBootFlow(kBootFlowNone);
  return EFI_ABORTED;
}

EFI_STATUS EFIAPI Launch() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  const FastBootPolicy* policy = gFastBoot.Policy;
  const EFI_DEVICE_PATH_PROTOCOL* path = TargetPath();
  // Without a policy there is no path either, so the policy can be used freely below this line.
  if (bs == nullptr || path == nullptr) return EFI_NOT_FOUND;
  const UINTN pathSize = PathSize(path);
  // The record holds the path with its end node, a UINT32 data size and then the data: for a
  // 104-byte path the size is at offset 104 and the data at 108. The size is copied because
  // nothing aligns it.
  const UINT8* after = static_cast<const UINT8*>(policy->BootRecord) + pathSize;
  UINT32 dataSize = 0;
  CopyBytes(&dataSize, after, sizeof(dataSize));
  const UINT8* data = after + sizeof(UINT32);

  // RestoreTPL may only lower the level, so it is raised to the top first. The pair brings any
  // caller down to application level, lets pending notifications run, and starts the target at the
  // level images expect.
  bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(TPL_APPLICATION);
  // When the menu component calls this function, DirectLaunch is 0 and the signal is not sent from
  // here.
  if (policy->DirectLaunch != 0) SignalReadyToBootForOption(policy->BootOptionNumber);
  ReportProgress(kProgressFastBootLoad);

  EFI_HANDLE image = nullptr;
  // With no source buffer the firmware reads the image from the path; TRUE marks the request as
  // coming from the boot manager.
  EFI_STATUS status = bs->LoadImage(TRUE, gImage.ImageHandle, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path), nullptr, 0,
                                    &image);
  if (EFI_ERROR(status)) return status;
  gFastBoot.TargetImage = image;
  if (dataSize != 0) {
    EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
    status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&loaded));
    if (EFI_ERROR(status)) {
      // Without the loaded image protocol the options cannot be passed on, so the image is
      // unloaded rather than started without them.
      bs->UnloadImage(image);
      gFastBoot.TargetImage = nullptr;
      return status;
    }
    loaded->LoadOptionsSize = dataSize;
    // Points into the policy's record, not at a copy, so the record's memory must stay in place
    // while the target runs.
    loaded->LoadOptions = const_cast<UINT8*>(data);
  }
  if (policy->DirectLaunch != 0 && gFastBoot.Services != nullptr && gFastBoot.Services->ImageLoaded != nullptr)
    gFastBoot.Services->ImageLoaded();
  ResetLastBootFailed();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gImage.SystemTable != nullptr ? gImage.SystemTable->ConOut : nullptr;
  // Hidden for the target; ShellArrived shows it again if the target turns out to bring a shell.
  if (out != nullptr) out->EnableCursor(out, FALSE);
  WatchForShell(kEfi11ShellInterfaceGuid, &gFastBoot.ShellRegistration[0]);
  WatchForShell(kUefiShellProtocolGuid, &gFastBoot.ShellRegistration[1]);
  if (gFastBoot.ConsoleState != nullptr) gFastBoot.ConsoleState[kConsoleStateByteOffset] = 1;
  // Set before StartImage because that call does not come back while the target runs, and
  // IsLaunched may be asked in the meantime.
  gFastBoot.TargetLaunched = 1;
  hw::Out16(kPostCodePort, kFastBootPostCode);
  TraceMessage("POSTCODE = <%08x>\n", UINT32{kFastBootPostCode});
  // Comes back only when the target exits or could not be started; a loader that has taken over
  // the machine does not return here.
  return bs->StartImage(image, nullptr, nullptr);
}

EFI_STATUS TryFastBoot() {
  if (gImage.BootServices == nullptr) return EFI_NOT_READY;
  FastBootPolicy* policy = LocateFastBootPolicy();
  if (policy == nullptr) return EFI_NOT_FOUND;
  gFastBoot.Policy = policy;
  if (policy->Enabled == 0) return EFI_SUCCESS;

  UINTN size = sizeof(gFastBoot.Setup);
  EFI_STATUS status = GetVariable(u"Setup", kFastBootSetupGuid, &size, gFastBoot.Setup);
  if (EFI_ERROR(status)) return status;

  UINT8 romdata[kRomdataWarningMaxSize] = {};
  size = sizeof(romdata);
  if (!EFI_ERROR(GetVariable(u"RuvoWarningRomdataCorrupted", kRuvoVariableGuid, &size, romdata)) && size != 0 &&
      gFastBoot.Setup[kSetupAntiTamperFirmwareCheck] == 1 && romdata[0] == 1) {
    RunFallback();
    return EFI_SUCCESS;
  }

  for (const FastBootGateCheck* check = FastBootGate; *check != nullptr; ++check) {
    if (!(*check)(gFastBoot.Setup)) {
      RunFallback();
      return EFI_SUCCESS;
    }
  }

  FastBootServices* services = LocateFastBootServices();
  if (services == nullptr) return EFI_NOT_FOUND;
  gFastBoot.Services = services;
  // A fast boot never reaches the hand-off step: what it publishes must exist all the same.
  PublishBootCapabilities();
  policy->InProgress = 1;
  status = EFI_SUCCESS;
  for (const FastBootPathStep* step = FastBootPath; *step != nullptr; ++step) {
    status = (*step)();
    if (EFI_ERROR(status)) break;
  }
  RunFallback();
  policy->InProgress = 0;
  return status;
}
