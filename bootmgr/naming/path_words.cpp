// PathWords: the words of a device path, one per node that has one.
#include "bootmgr/naming/name_parts.h"
#include "bootmgr/naming/naming.h"
#include "bootmgr/strings/boot_name_strings.h"
#include "common/device_path.h"

namespace {

// The word of a BBS node's 16-bit device type.
EFI_STRING_ID BbsWord(UINT16 deviceType) {
  switch (deviceType) {
    case 1: return STR_REMOVABLE_DRIVE;
    case 2: return STR_HARD_DRIVE;
    case 3: return STR_CD_DVD_DRIVE;
    case 4: return STR_PCMCIA_DEVICE;
    case 5: return STR_USB;
    case 6: return STR_NETWORK_CARD;
    case 0x80: return STR_BEV_DEVICE;
    default: return STR_UNKNOWN_DEVICE;
  }
}

// The word of a node, 0 for none.
// `left` bytes of the path remain from this node on.
EFI_STRING_ID NodeWord(const EFI_DEVICE_PATH_PROTOCOL* node, UINTN left) {
  // The shell test reads the whole node after this one (its firmware file GUID), which must lie
  // inside the path.
  if (left >= UINTN{NodeLength(node)} + sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    const auto* next = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) +
                                                                         NodeLength(node));
    if (NodeLength(next) >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && left - NodeLength(node) >= NodeLength(next) &&
        IsBuiltInShellPath(node))
      return STR_BUILT_IN_SHELL;
  }
  if (node->Type == BBS_DEVICE_PATH) {
    // A BBS node too short to hold its device type has no word.
    if (NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(UINT16)) return 0;
    const UINT8* type = reinterpret_cast<const UINT8*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    return BbsWord(UINT16(type[0] | (type[1] << 8)));
  }
  if (node->Type == MESSAGING_DEVICE_PATH) {
    switch (node->SubType) {
      case MSG_ATAPI_DP: return STR_ATAPI;
      case MSG_SCSI_DP: return STR_SCSI;
      case MSG_USB_DP: return STR_USB;
      case MSG_MAC_ADDR_DP: return STR_NETWORK_CARD;
      default: return 0;
    }
  }
  if (node->Type == MEDIA_DEVICE_PATH) {
    if (node->SubType == MEDIA_HARDDRIVE_DP) return STR_HARD_DRIVE;
    if (node->SubType == MEDIA_CDROM_DP) return STR_CD_DVD_DRIVE;
  }
  return 0;
}

}  // namespace

UINTN PathWordsWithin(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN limit, CHAR16* buffer, UINTN capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  buffer[0] = 0;
  UINTN length = 0;
  for (PathNodeWalk walk(PathView(path, limit)); walk.Node() != nullptr; walk.Next()) {
    const EFI_STRING_ID word = NodeWord(walk.Node(), walk.Left());
    if (word == 0 || length + 1 >= capacity) continue;
    const UINTN n = naming::FetchWord(word, buffer + length, (capacity - length) * sizeof(CHAR16));
    if (n == 0) continue;
    length += n;
    if (length + 1 < capacity) buffer[length++] = u' ';
    buffer[length] = 0;
  }
  // The blank after the last word goes; a last word that filled the buffer keeps its letters.
  if (length > 0 && buffer[length - 1] == u' ') --length;
  buffer[length] = 0;
  return length;
}

UINTN PathWords(const EFI_DEVICE_PATH_PROTOCOL* path, CHAR16* buffer, UINTN capacity) {
  return PathWordsWithin(path, PathSize(path), buffer, capacity);
}
