// Fast boot device connection.
#include "bootmgr/fastboot/fast_connect.h"

#include "bootmgr/connect/connect.h"
#include "bootmgr/console/console_variables.h"
#include "bootmgr/fastboot/fast_boot.h"
#include "bootmgr/fastboot/fast_boot_policy.h"
#include "bootmgr/steps/shell_load_file.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/file_system.h"
#include "uefi/protocols/pci.h"

// Brings up the hardware a fast boot needs and checks that its target can be opened.
// SnapshotHandlesForPlatform has to run first: it resets gFastConnect and stores the handle list
// that FastPciConnection later connects and frees. ConnectTargetController and PrepareUefiTarget
// both start from the device path in the policy's boot record; the first connects the storage
// controller on it, the second checks the block device and file, or installs a load-file handle
// for the built-in shell. PciPass applies the policy's class rules, while gFastConnect holds the
// bridges and setup bytes that its exception needs.
constinit FastConnectState gFastConnect = {};

namespace {

constexpr UINTN kPchSataInterfaceMode = 74;
constexpr UINTN kPchExceptionSwitch = 145;

// A missing table or slot counts as no objection. The test is for EFI_SUCCESS itself, so a warning
// status does not abandon the boot either.
bool AbandonWhenServicesSayso() {
  FastBootServices* services = LocateFastBootServices();
  if (services == nullptr || services->ShouldAbandon == nullptr) return false;
  VOID* first = nullptr;
  VOID* second = nullptr;
  return services->ShouldAbandon(&first, &second) == EFI_SUCCESS;
}

void ConnectClass(UINT8 baseClass, UINT8 subClass) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(CollectPciHandlesByClass(baseClass, subClass, &count, &handles))) return;
  for (UINTN i = 0; i < count; ++i) gImage.BootServices->ConnectController(handles[i], nullptr, nullptr, TRUE);
  FreePool(handles);
}

bool PathHasNode(const EFI_DEVICE_PATH_PROTOCOL* path, UINT8 type, UINT8 subType) {
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsEndEntireNode(node); node = NextNode(node)) {
    if (NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    if (node->Type == type && node->SubType == subType) return true;
  }
  return false;
}

// Lets a device through although the skip table lists it. Class word 0x01080200 splits into base
// 0x01, subclass 0x08 and interface 0x02, which passes the class test. With a recorded bridge
// covering buses 1 to 3, such a device on bus 2 is excepted and one on bus 4 is not.
bool Excepted(UINT32 classWord, UINTN bus) {
  if (gFastConnect.PchSetup[kPchSataInterfaceMode] != 1 || gFastConnect.PchSetup[kPchExceptionSwitch] != 1)
    return false;
  const UINT8 base = static_cast<UINT8>(classWord >> 24);
  const UINT8 sub = static_cast<UINT8>(classWord >> 16);
  const UINT8 progIf = static_cast<UINT8>(classWord >> 8);
  if (base != 0x01 || sub != 0x08 || progIf != 0x02) return false;
  for (UINTN i = 0; i < gFastConnect.BridgeCount; ++i) {
    const RecordedBridge& b = gFastConnect.Bridges[i];
    if (bus >= b.Secondary && bus <= b.Subordinate) return true;
  }
  return false;
}

void RecordBridge(EFI_PCI_IO_PROTOCOL* io) {
  if (gFastConnect.BridgeCount >= kMaxRecordedBridges) return;  // the fixed list is full
  // Bytes 0x18 to 0x1A of a bridge's configuration header are its primary, secondary and
  // subordinate bus numbers; the last two bound the buses behind it.
  UINT8 buses[3] = {};
  if (EFI_ERROR(io->Pci.Read(io, EfiPciIoWidthUint8, 0x18, 3, buses))) return;
  gFastConnect.Bridges[gFastConnect.BridgeCount++] = {buses[0], buses[1], buses[2]};
}

bool InSkipTable(const FastBootPolicy* policy, UINT8 base, UINT8 sub) {
  const auto* table = static_cast<const UINT8*>(policy->SkipClassTable);
  if (table == nullptr) return false;
  // The division drops an odd trailing byte. The pair 02 FF matches any device of base class 02,
  // while 01 06 matches that one subclass.
  const UINT64 entries = policy->SkipClassTableSize / 2;
  for (UINT64 i = 0; i < entries; ++i) {
    if (table[2 * i] == base && (table[2 * i + 1] == 0xFF || table[2 * i + 1] == sub)) return true;
  }
  return false;
}

void PciPass() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  const FastBootPolicy* policy = LocateFastBootPolicy();
  if (policy == nullptr) return;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // The handles are listed afresh, so PCI devices that appeared after the snapshot are included,
  // and so are those under other root bridges.
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles))) return;
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* io = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&io))))
      continue;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (EFI_ERROR(io->GetLocation(io, &segment, &bus, &device, &function))) continue;
    if (segment == 0 && bus == 0 && device == 0x16 && function == 4) continue;
    UINT32 classWord = 0;
    if (EFI_ERROR(io->Pci.Read(io, EfiPciIoWidthUint32, 0x08, 1, &classWord))) continue;
    const UINT8 base = static_cast<UINT8>(classWord >> 24);
    const UINT8 sub = static_cast<UINT8>(classWord >> 16);
    // Recording comes before the skip test, so a bridge that is itself skipped still counts.
    // Excepted knows only the bridges recorded so far, which makes the handle order matter.
    if (base == 0x06 && sub == 0x04 && bus == 0 && device == 1) RecordBridge(io);
    if (InSkipTable(policy, base, sub) && !Excepted(classWord, bus)) continue;
    if (policy->ConsoleMode == 0 && base == 0x0C && sub == 0x03) continue;
    // Without recursion a network controller gets its own drivers, but the child handles they
    // create are not connected in turn.
    const BOOLEAN recursive = (base == 0x02 && policy->RecursiveNetworkConnect == 0) ? FALSE : TRUE;
    bs->ConnectController(handles[i], nullptr, nullptr, recursive);
  }
  FreePool(handles);
}

}  // namespace

// The result points into the policy's record and is not a copy, so callers must not free it. A
// length and optional data follow the end node, so no walk may go past it.
EFI_DEVICE_PATH_PROTOCOL* TargetPath(const FastBootPolicy* policy) {
  if (policy == nullptr || policy->BootRecord == nullptr) return nullptr;
  auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(policy->BootRecord);
  // The record comes from another component: walk it only when its nodes hold together.
  if (EFI_ERROR(PathIsWellFormed(path))) return nullptr;
  return path;
}

constinit const FastBootAbortHook FastBootAbortHooks[] = {AbandonWhenServicesSayso, nullptr};

void ResetFastConnectState() { gFastConnect = {}; }

bool StartsWithShellNode(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr || path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_VENDOR_DP) return false;
  // The GUID is read only when the node is long enough to hold it.
  if (NodeLength(path) < sizeof(VENDOR_DEVICE_PATH)) return false;
  return CompareBytes(&reinterpret_cast<const VENDOR_DEVICE_PATH*>(path)->Guid, &kBuiltInShellVendorGuid,
                      sizeof(EFI_GUID)) == 0;
}

// The list belongs to gFastConnect until FastPciConnection frees it. A failed listing still
// returns success and leaves no handles to connect.
EFI_STATUS SnapshotHandlesForPlatform() {
  // The first fast-boot step of every boot: the records may be invalidated from here on.
  ResetFastConnectState();
  ResetFastBootState();
  if (gImage.BootServices == nullptr) return EFI_SUCCESS;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles)))
    return EFI_SUCCESS;
  gFastConnect.SnapshotCount = count;
  gFastConnect.Snapshot = handles;
  return EFI_SUCCESS;
}

void ConnectStorageControllers() {
  if (gImage.BootServices == nullptr) return;
  ConnectClass(0x01, 0x01);
  ConnectClass(0x01, 0x06);
  ConnectClass(0x01, 0x04);
}

EFI_STATUS ConnectTargetController() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_DEVICE_PATH_PROTOCOL* path = TargetPath(LocateFastBootPolicy());
  if (bs == nullptr || path == nullptr) return EFI_NOT_FOUND;
  if (StartsWithShellNode(path)) return EFI_SUCCESS;
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->LocateDevicePath(&EFI_PCI_IO_PROTOCOL_GUID, &remaining, &handle);
  if (EFI_ERROR(status)) return status;
  EFI_PCI_IO_PROTOCOL* io = nullptr;
  status = bs->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&io));
  if (EFI_ERROR(status)) return status;
  UINT16 classWord = 0;
  if (EFI_ERROR(io->Pci.Read(io, EfiPciIoWidthUint16, 0x0A, 1, &classWord))) return EFI_SUCCESS;
  // The 16-bit read at 0x0A puts the subclass in the low byte and the base class in the high one,
  // so bytes 04 01 become 0x0104. RAID connects the storage controllers by class, SATA and IDE
  // connect along the path, and another class returns success with nothing connected.
  if (classWord == 0x0104) {
    ConnectStorageControllers();
  } else if (classWord == 0x0106 || classWord == 0x0101) {
    ConnectAlongDevicePath(path);
  }
  return EFI_SUCCESS;
}

void ConnectAlongDevicePath(EFI_DEVICE_PATH_PROTOCOL* path) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr || path == nullptr) return;
  EFI_DEVICE_PATH_PROTOCOL* instance = path;
  for (;;) {
    while (IsEndInstanceNode(instance) && NodeLength(instance) >= sizeof(EFI_DEVICE_PATH_PROTOCOL))
      instance = NextNode(instance);
    if (IsEndEntireNode(instance)) return;
    // The end node of this instance; a node shorter than its header ends the walk.
    EFI_DEVICE_PATH_PROTOCOL* end = InstanceEnd(instance);
    if (end == nullptr) return;
    EFI_DEVICE_PATH_PROTOCOL* previous = nullptr;
    // Each round finds the deepest existing handle of this instance and connects it towards the
    // rest. For PciRoot/Pci/Sata that may be PciRoot first and Pci next, until only an end node
    // remains and the last handle is connected with its children.
    for (;;) {
      EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
      EFI_HANDLE handle = nullptr;
      if (EFI_ERROR(LocateInstance(instance, end, &remaining, &handle))) break;
      if (remaining->Type == END_DEVICE_PATH_TYPE) {
        bs->ConnectController(handle, nullptr, nullptr, TRUE);
        break;
      }
      // The same remaining path twice means the last connect produced no deeper handle. Without
      // this test the loop could go on forever.
      if (remaining == previous) break;
      previous = remaining;
      bs->CloseProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, gImage.ImageHandle, handle);
      if (EFI_ERROR(bs->ConnectController(handle, nullptr, remaining, TRUE))) break;
    }
    if (IsEndEntireNode(end)) return;
    instance = NextNode(end);
  }
}

// Success means that the name in the first file-path node could be opened for reading. The handle
// must itself carry the simple file system protocol, and the file's contents are not looked at.
EFI_STATUS CheckTargetFile(EFI_HANDLE handle, const EFI_DEVICE_PATH_PROTOCOL* path) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr || path == nullptr) return EFI_INVALID_PARAMETER;
  // The path comes from a stored record: it is walked only when its nodes hold together.
  if (EFI_ERROR(PathIsWellFormed(path))) return EFI_DEVICE_ERROR;
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  for (;; node = NextNode(node)) {
    if (NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) || IsEndEntireNode(node)) return EFI_DEVICE_ERROR;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) break;
  }
  // The node's name may lack its terminator or sit unaligned: open a terminated copy.
  const UINTN nameBytes = NodeLength(node) - SIZE_OF_FILEPATH_DEVICE_PATH;
  // A 46-byte node holds 42 name bytes, so 21 characters are copied and the zeroed 22nd ends the
  // string even if the node has no terminator.
  const UINTN chars = nameBytes / sizeof(CHAR16);
  auto* name = static_cast<CHAR16*>(AllocZeroedBootPool((chars + 1) * sizeof(CHAR16)));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyBytes(name, reinterpret_cast<const UINT8*>(node) + SIZE_OF_FILEPATH_DEVICE_PATH, chars * sizeof(CHAR16));

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  EFI_STATUS status = bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<VOID**>(&fs));
  EFI_FILE_PROTOCOL* root = nullptr;
  if (!EFI_ERROR(status)) status = fs->OpenVolume(fs, &root);
  if (!EFI_ERROR(status)) {
    EFI_FILE_PROTOCOL* file = nullptr;
    status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(status)) file->Close(file);
    root->Close(root);
  }
  FreePool(name);
  return status;
}

EFI_STATUS PrepareUefiTarget() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_DEVICE_PATH_PROTOCOL* path = TargetPath(LocateFastBootPolicy());
  if (bs == nullptr || path == nullptr) return EFI_NOT_FOUND;
  if (StartsWithShellNode(path)) {
    // Static because the installed protocol still points at this table after the function returns.
    static constinit EFI_LOAD_FILE_PROTOCOL shellLoadFile = {BuiltInShellLoadFile};
    EFI_HANDLE shell = nullptr;
    bs->InstallMultipleProtocolInterfaces(&shell, &EFI_LOAD_FILE_PROTOCOL_GUID, &shellLoadFile,
                                          &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                          const_cast<BuiltInShellDevicePath*>(&kBuiltInShellDevicePath), nullptr);
  } else {
    // SATA and ATAPI targets are not connected here; ConnectTargetController has the branches for
    // their controllers.
    if (!PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_SATA_DP) && !PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_ATAPI_DP))
      ConnectDevicePathInstances(path);
    EFI_DEVICE_PATH_PROTOCOL* remaining = path;
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &handle);
    if (EFI_ERROR(status)) return status;
    status = CheckTargetFile(handle, path);
    if (EFI_ERROR(status)) return status;
  }
  // The hooks run last, after the target has passed its checks. The first to return true ends the
  // loop and turns the result into EFI_NOT_FOUND.
  for (const FastBootAbortHook* hook = FastBootAbortHooks; *hook != nullptr; ++hook) {
    if ((*hook)()) return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

void FastPciConnection() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return;
  // A read error (also a larger variable than the copy holds) leaves the copy as it was.
  UINTN size = kPchSetupSize;
  UINT32 attributes = 0;
  if (gImage.RuntimeServices != nullptr)
    gImage.RuntimeServices->GetVariable(const_cast<CHAR16*>(u"PchSetup"), const_cast<EFI_GUID*>(&kPchSetupGuid),
                                        &attributes, &size, gFastConnect.PchSetup);
  for (UINTN i = 0; i < gFastConnect.SnapshotCount; ++i) {
    EFI_HANDLE handle = gFastConnect.Snapshot[i];
    VOID* unused = nullptr;
    // A handle with both protocols is a PCI root bridge. It leads to PciPass, which filters the
    // existing PCI handles by class, whereas the other snapshot handles are connected recursively
    // with no filter.
    if (!EFI_ERROR(bs->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &unused)) &&
        !EFI_ERROR(bs->HandleProtocol(handle, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &unused))) {
      PciPass();
    } else {
      bs->ConnectController(handle, nullptr, nullptr, TRUE);
    }
  }
  if (gFastConnect.Snapshot != nullptr) FreePool(gFastConnect.Snapshot);
  gFastConnect.Snapshot = nullptr;
  gFastConnect.SnapshotCount = 0;
  // The markers go in once the connect calls above have returned, and also when the snapshot was
  // empty.
  InstallConsoleMarker(nullptr, ConsoleOutReadyMarker);
  InstallConsoleMarker(nullptr, ConsoleInReadyMarker);
}
