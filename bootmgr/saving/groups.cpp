// Step AssignBootGroups: the group key of every option, from the kind of its device.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/discovery/discovery.h"
#include "bootmgr/saving/saving.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"

namespace {

// The kinds in the order of group keys: UEFI options first, then legacy hard disks, CD/DVD
// drives, floppies and network devices.
constexpr DeviceKind kKindOrderTable[] = {
    DeviceKind::UEFI_LEGACY_FLOPPY, DeviceKind::UEFI_HARD_DISK,   DeviceKind::UEFI_CDROM,
    DeviceKind::UEFI_LEGACY_PCMCIA, DeviceKind::UEFI_USB,         DeviceKind::UEFI_NETWORK,
    DeviceKind::UEFI_OTHER,         DeviceKind::BUILT_IN_SHELL,   DeviceKind::LEGACY_HARD_DISK,
    DeviceKind::LEGACY_CDROM,       DeviceKind::LEGACY_FLOPPY,    DeviceKind::LEGACY_NETWORK,
};

// The first value of the running sequence number in the codes of UEFI options.
inline constexpr UINT32 kFirstSequence = 0x100;

// A BBS node's device type ends here: header, then the 16-bit type.
inline constexpr UINTN kBbsTypeEnd = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(UINT16);

bool LegacyKindOfType(UINT16 type, DeviceKind* kind) {
  if (type >= BBS_FLOPPY && type <= BBS_EMBED_NETWORK) {
    *kind = static_cast<DeviceKind>(type - BBS_FLOPPY);
    return true;
  }
  if (type == BBS_BEV_DEVICE) {
    *kind = DeviceKind::LEGACY_BEV;
    return true;
  }
  return false;
}

// The device type of a legacy option: its BBS node's, or, without a file path list or with a
// node too short to hold one, its legacy entry's (the same device type).
bool LegacyDeviceType(const BootOption* option, UINT16* type) {
  const UINT8* list = option->FilePathList;
  if (list != nullptr && option->FilePathListLength >= kBbsTypeEnd) {
    UINT16 length;
    CopyBytes(&length, list + 2, sizeof(length));
    if (length >= kBbsTypeEnd && length <= option->FilePathListLength) {
      CopyBytes(type, list + 4, sizeof(*type));
      return true;
    }
  }
  if (option->LegacyEntry == nullptr) return false;
  *type = option->LegacyEntry->DeviceType;
  return true;
}

// The kind a UEFI option's first device path gives: its first USB, network, hard-drive or
// CD-ROM node decides; a path without one is decided by the legacy entry.
DeviceKind UefiKind(const BootOption* option) {
  const UINT8* list = option->FilePathList;
  const UINTN limit = static_cast<UINTN>(option->FilePathListLength);
  UINTN at = 0;
  while (at + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= limit) {
    const UINT8 type = list[at];
    const UINT8 subType = list[at + 1];
    const UINT16 length = static_cast<UINT16>(list[at + 2] | (list[at + 3] << 8));
    // A node that does not hold together ends the walk as the End node would.
    if (type == END_DEVICE_PATH_TYPE || length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > limit - at) break;
    if (type == MESSAGING_DEVICE_PATH) {
      if (subType == MSG_USB_DP) return DeviceKind::UEFI_USB;
      if (subType == MSG_MAC_ADDR_DP || subType == MSG_IPv4_DP || subType == MSG_IPv6_DP)
        return DeviceKind::UEFI_NETWORK;
    } else if (type == MEDIA_DEVICE_PATH) {
      if (subType == MEDIA_HARDDRIVE_DP) return DeviceKind::UEFI_HARD_DISK;
      if (subType == MEDIA_CDROM_DP) return DeviceKind::UEFI_CDROM;
    }
    at += length;
  }
  if (option->LegacyEntry != nullptr) {
    if (option->LegacyEntry->DeviceType == BBS_PCMCIA) return DeviceKind::UEFI_LEGACY_PCMCIA;
    if (option->LegacyEntry->DeviceType == BBS_FLOPPY) return DeviceKind::UEFI_LEGACY_FLOPPY;
  }
  return DeviceKind::UEFI_OTHER;
}

}  // namespace

UINT16 KindPosition(DeviceKind kind) {
  for (UINTN i = 0; i < sizeof(kKindOrderTable) / sizeof(kKindOrderTable[0]); ++i)
    if (kKindOrderTable[i] == kind) return static_cast<UINT16>(i);
  return 0xFFFF;
}

bool OptionDeviceKind(const BootOption* option, DeviceKind* kind) {
  if (option == nullptr || kind == nullptr) return false;
  if (IsLegacyOption(option)) {
    UINT16 type;
    return LegacyDeviceType(option, &type) && LegacyKindOfType(type, kind);
  }
  if (HasBuiltInShellPath(option)) {
    *kind = DeviceKind::BUILT_IN_SHELL;
    return true;
  }
  if (option->FilePathList == nullptr) return false;
  *kind = UefiKind(option);
  return true;
}

EFI_STATUS AssignBootGroups() {
  UINT32 sequence = kFirstSequence;
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    DeviceKind kind;
    if (!OptionDeviceKind(option, &kind)) continue;
    UINT32 code = static_cast<UINT32>(kind);
    if (kind != DeviceKind::BUILT_IN_SHELL && !IsLegacyOption(option)) {
      // The code stays in the lower half, whatever the count of options: the position above it
      // is what orders the kinds.
      code = (code + sequence) & 0xFFFF;
      ++sequence;
    }
    option->GroupKey = (static_cast<UINT32>(KindPosition(kind)) << 16) | code;
  }
  return EFI_SUCCESS;
}
