// NameBootOption: "UEFI: " prefix, the device name of the first description builder that
// answers, the partition suffix.
#include "bootmgr/naming/name_parts.h"
#include "bootmgr/naming/naming.h"
#include "bootmgr/strings/boot_name_strings.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/format.h"
#include "common/pool.h"

namespace {

using naming::TrimTrailingBlanks;

// A description builder writes a name into `buffer` (`capacity` characters, terminated) and
// returns its length; 0 means it has none and the next builder is asked.
typedef UINTN (*DescriptionBuilder)(const BootOption* option, CHAR16* buffer, UINTN capacity);

// The matched handle when it is no partition, else NULL.
EFI_HANDLE WholeMatchedHandle(const BootOption* option) {
  if (option->MatchedHandle == nullptr) return nullptr;
  return WholeDiskHandle(option->MatchedHandle) == option->MatchedHandle ? option->MatchedHandle : nullptr;
}

// A load-file path through a Wi-Fi node: the network words with the built-in texts, then the
// words of the handle's path.
UINTN WifiNetworkName(const BootOption* option, CHAR16* buffer, UINTN capacity) {
  EFI_HANDLE matched = WholeMatchedHandle(option);
  if (matched == nullptr) return 0;
  UINT8 ipVersion = 0;
  BOOLEAN hasUri = FALSE;
  if (NetworkBootController(matched, MSG_WIFI_DP, &ipVersion, &hasUri) == matched) return 0;
  const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(matched);
  if (path == nullptr) return 0;
  const CHAR16* ip = ipVersion == 4 ? u"IP4 " : ipVersion == 6 ? u"IP6 " : u"";
  UINTN length = FormatUcs2(buffer, capacity * sizeof(CHAR16), u"%s%s", hasUri ? u"HTTP " : u"PXE ", ip);
  if (length + 1 >= capacity) return 0;
  const UINTN words = PathWords(path, buffer + length, capacity - length);
  if (words == 0) {
    buffer[0] = 0;
    return 0;
  }
  return TrimTrailingBlanks(buffer, length + words);
}

UINTN MatchedPathWords(const BootOption* option, CHAR16* buffer, UINTN capacity) {
  if (option->MatchedHandle == nullptr) return 0;
  const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(option->MatchedHandle);
  if (path == nullptr) return 0;
  return PathWords(path, buffer, capacity);
}

UINTN OwnPathWords(const BootOption* option, CHAR16* buffer, UINTN capacity) {
  if (option->FilePathList == nullptr) return 0;
  return PathWordsWithin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(option->FilePathList),
                         UINTN(option->FilePathListLength), buffer, capacity);
}

constexpr DescriptionBuilder kDescriptionBuilders[] = {
    naming::ControllerOrNetworkName,
    WifiNetworkName,
    MatchedPathWords,
    OwnPathWords,
    nullptr,
};

// The first hard-drive media node of the matched handle's path, or NULL.
const HARDDRIVE_DEVICE_PATH* PartitionNode(const BootOption* option) {
  if (option->MatchedHandle == nullptr) return nullptr;
  for (PathNodeWalk walk(PathView::Installed(PathOfHandle(option->MatchedHandle))); walk.Node(); walk.Next()) {
    const EFI_DEVICE_PATH_PROTOCOL* node = walk.Node();
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP &&
        NodeLength(node) >= sizeof(HARDDRIVE_DEVICE_PATH))
      return reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(node);
  }
  return nullptr;
}

}  // namespace

UINTN NameBootOption(BootOption* option) {
  if (option == nullptr) return 0;
  CHAR16 name[kBootNameChars];
  name[0] = 0;
  const bool legacy = IsLegacyOption(option);

  UINTN length = 0;
  if (!legacy) length = naming::FetchWordOr(STR_UEFI_PREFIX, u"UEFI: ", name, 1024);

  if (length + 1 < kBootNameChars) {
    UINTN named = 0;
    for (const DescriptionBuilder* b = kDescriptionBuilders; *b != nullptr && named == 0; ++b) {
      named = (*b)(option, name + length, kBootNameChars - length);
      if (named == 0) name[length] = 0;
    }
    if (named == 0)
      named = naming::FetchWordOr(STR_UNKNOWN_DEVICE, u"Unknown Device", name + length,
                                  (kBootNameChars - length) * sizeof(CHAR16));
    length += named;
  }

  if (!legacy && length + 1 < kBootNameChars) {
    if (const HARDDRIVE_DEVICE_PATH* partition = PartitionNode(option)) {
      CHAR16 word[30];
      if (naming::FetchWord(STR_PARTITION, word, sizeof(word)) != 0) {
        UINT32 number = 0;
        CopyBytes(&number, &partition->PartitionNumber, sizeof(number));
        length += FormatUcs2(name + length, (kBootNameChars - length) * sizeof(CHAR16), u", %s %d",
                             static_cast<const CHAR16*>(word), static_cast<INT32>(number));
      }
    }
  }

  if (length > kBootNameChars - 1) length = kBootNameChars - 1;
  name[length] = 0;
  option->Description = static_cast<CHAR16*>(DuplicatePool(EfiBootServicesData, (length + 1) * sizeof(CHAR16), name));
  return option->Description != nullptr ? length : 0;
}
