// The device side of discovery: collecting the bootable devices, dropping the kinds the
// platform forbids and the fixed disks nobody asked for, creating options for the devices left
// over, the built-in shell's option, and what becomes of options whose device was not found.
#include "bootmgr/bootoptions/boot_option.h"
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/discovery/discovery.h"
#include "bootmgr/entry/driver_state.h"
#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/naming/naming.h"
#include "bootmgr/steps/shell_load_file.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/path_view.h"
#include "common/pool.h"
#include "uefi/protocols/all.h"

namespace {

// Where the three filter switches stand in the copies of "DfciDeviceMenuConfig" that the image
// entry read: a switch of 0 turns its filter on. The SD-card filter reads the USB byte.
bool UsbFilterOn() { return gBds.DfciDeviceMenuConfig[0][2] == 0; }
bool NetworkFilterOn() { return gBds.DfciDeviceMenuConfig[1][12] == 0; }
bool SdCardFilterOn() { return gBds.DfciDeviceMenuConfig[2][2] == 0; }

bool IsNetworkSubtype(UINT8 subtype) {
  return subtype == MSG_IPv4_DP || subtype == MSG_IPv6_DP || subtype == MSG_ISCSI_DP || subtype == MSG_URI_DP;
}

bool Rejected(const DiscoveredDevice* device) {
  const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(device->Handle);
  if (path == nullptr) return false;
  const UINT8 subtype = LastMessagingSubtype(path, PathSize(path));
  if (UsbFilterOn() && subtype == MSG_USB_DP) return true;
  if (NetworkFilterOn() && IsNetworkSubtype(subtype)) return true;
  if (SdCardFilterOn() && subtype == MSG_SD_DP) return true;
  return false;
}

bool IsFixedBlockDevice(EFI_HANDLE handle) {
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                    reinterpret_cast<void**>(&blockIo))) ||
      blockIo == nullptr || blockIo->Media == nullptr)
    return false;
  return !blockIo->Media->RemovableMedia;
}

// The name and paths of a firmware-created option for the device it is matched to.
void DescribeNewOption(BootOption* option) {
  option->FirmwareCreated = TRUE;
  NameBootOption(option);
  if (!BuildOptionPaths(option)) {
    FreePool(option->FilePathList);
    option->FilePathList = nullptr;
    option->FilePathListLength = 0;
  }
}

// Puts the MissingDeviceMarker in front of the option's paths. Nothing changes when the pool is
// exhausted, or when the longer list could no longer be stated in the variable's 16-bit length.
void PrefixMissingDeviceMarker(BootOption* option, bool ownerHidden) {
  UINT8 marker[kOwnerHiddenMarkerSize];
  const UINTN markerSize = WriteMissingDeviceMarker(marker, ownerHidden);
  const UINT64 length = option->FilePathListLength + markerSize;
  if (length > 0xFFFF) return;
  auto* list = static_cast<UINT8*>(AllocBootPool(static_cast<UINTN>(length)));
  if (list == nullptr) {
    // Hidden without the marker, the option would never come back: it must not be written so.
    MarkBootOptionListIncomplete();
    return;
  }
  CopyBytes(list, marker, markerSize);
  if (option->FilePathList != nullptr)
    CopyBytes(list + markerSize, option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
  FreePool(option->FilePathList);
  option->FilePathList = list;
  option->FilePathListLength = length;
}

}  // namespace

bool HasBuiltInShellPath(const BootOption* option) {
  // A list too short for the shell's vendor node and the node after it cannot be the shell.
  if (option->FilePathList == nullptr || option->FilePathListLength < sizeof(BuiltInShellDevicePath)) return false;
  // The shell test reads the node after the vendor node by its own length: the first path must
  // hold together inside the list (a group member's list is not checked when it is decoded).
  if (!PathView(option->FilePathList, static_cast<UINTN>(option->FilePathListLength)).IsWellFormed()) return false;
  return IsBuiltInShellPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(option->FilePathList));
}

UINT8 LastMessagingSubtype(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN limit) {
  UINT8 subtype = 0;
  for (PathNodeWalk n(PathView(path, limit)); n.Node() != nullptr; n.Next())
    if (n.Node()->Type == MESSAGING_DEVICE_PATH) subtype = n.Node()->SubType;
  return subtype;
}

EFI_STATUS DiscoverBootDevices() {
  AddDevicesWithProtocol(EFI_LOAD_FILE_PROTOCOL_GUID);
  AddDevicesWithProtocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);

  EFI_LEGACY_BIOS_PROTOCOL* legacyBios = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateProtocol(&EFI_LEGACY_BIOS_PROTOCOL_GUID, nullptr,
                                                    reinterpret_cast<void**>(&legacyBios))) ||
      legacyBios == nullptr)
    return EFI_SUCCESS;
  UINT16 hddCount = 0;
  HDD_INFO* hddInfo = nullptr;
  UINT16 bbsCount = 0;
  BBS_TABLE* bbsTable = nullptr;
  if (EFI_ERROR(legacyBios->GetBbsInfo(legacyBios, &hddCount, &hddInfo, &bbsCount, &bbsTable)) || bbsTable == nullptr)
    return EFI_SUCCESS;
  for (UINT16 i = 0; i < bbsCount; ++i) {
    BBS_TABLE* entry = &bbsTable[i];
    if (entry->BootPriority == BBS_IGNORE_ENTRY) continue;
    const UINT64 handle = static_cast<UINT64>(entry->IBV1) | (static_cast<UINT64>(entry->IBV2) << 32);
    if (NewDiscoveredDevice(reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(handle)), i, entry) == nullptr) {
      MarkBootOptionListIncomplete();
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS FilterBootDevices() {
  DiscoveredDevice* next = nullptr;
  for (DiscoveredDevice* device = DiscoveredDeviceList.First; device != nullptr; device = next) {
    next = device->Next;
    if (Rejected(device)) DropDiscoveredDevice(device);
  }
  return EFI_SUCCESS;
}

EFI_STATUS AddBuiltInApplicationOption() {
  for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next)
    if (HasBuiltInShellPath(option)) return EFI_SUCCESS;
  if (IsSecureBootEnabled()) return EFI_SUCCESS;

  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  BuiltInShellDevicePath shellPath = kBuiltInShellDevicePath;
  auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&shellPath);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(bs->LocateDevicePath(&EFI_LOAD_FILE_PROTOCOL_GUID, &remaining, &handle)) || handle == nullptr)
    return EFI_NOT_FOUND;
  EFI_LOAD_FILE_PROTOCOL* loadFile = nullptr;
  bs->HandleProtocol(handle, &EFI_LOAD_FILE_PROTOCOL_GUID, reinterpret_cast<void**>(&loadFile));
  UINTN size = 0;
  if (BuiltInShellLoadFile(loadFile, remaining, TRUE, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_NOT_FOUND;

  BootOption* option = NewBootOption();
  if (option == nullptr) return EFI_OUT_OF_RESOURCES;
  option->MatchedHandle = handle;
  DescribeNewOption(option);
  // Matched like every other option, by MatchDevicesToOptions.
  option->MatchedHandle = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS DropUnmatchedFixedDisks() {
  DiscoveredDevice* next = nullptr;
  for (DiscoveredDevice* device = DiscoveredDeviceList.First; device != nullptr; device = next) {
    next = device->Next;
    if (device->Handle != nullptr && device->LegacyEntry == nullptr && IsFixedBlockDevice(device->Handle))
      DropDiscoveredDevice(device);
  }
  return EFI_SUCCESS;
}

EFI_STATUS CreateOptionsForNewDevices() {
  DiscoveredDevice* next = nullptr;
  for (DiscoveredDevice* device = DiscoveredDeviceList.First; device != nullptr; device = next) {
    next = device->Next;
    BootOption* option = NewBootOption();
    if (option == nullptr) {
      MarkBootOptionListIncomplete();
      return EFI_OUT_OF_RESOURCES;
    }
    option->LegacyEntry = device->LegacyEntry;
    option->LegacyIndex = device->LegacyIndex;
    option->MatchedHandle = device->Handle;
    DropDiscoveredDevice(device);
    DescribeNewOption(option);
  }
  return EFI_SUCCESS;
}

EFI_STATUS RemoveBuiltInOptionUnderSecureBoot() {
  if (!IsSecureBootEnabled()) return EFI_SUCCESS;
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    if (HasBuiltInShellPath(option)) {
      EraseBootOption(option);
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS RemoveStaleOptions() {
  BootOption* next = nullptr;
  for (BootOption* option = BootOptionList.First; option != nullptr; option = next) {
    next = option->Next;
    if (option->IsGroupEntry || option->LegacyEntry != nullptr || option->MatchedHandle != nullptr) continue;
    if (option->FirmwareCreated) {
      EraseBootOption(option);
    } else {
      // Only the hidden bit this manager sets goes again with the marker; one the owner set
      // is noted in the marker and stays.
      const bool ownerHidden = (option->Attributes & LOAD_OPTION_HIDDEN) != 0;
      option->Attributes |= LOAD_OPTION_HIDDEN;
      PrefixMissingDeviceMarker(option, ownerHidden);
    }
  }
  return EFI_SUCCESS;
}
