// Pieces shared by the naming files: fetching a word of the string package, trimming, walking
// the nodes of a device path, and the controller-or-network name (both a description builder and
// an identity reader).
#pragma once

#include "common/path_view.h"

#include "bootmgr/bootoptions/boot_option.h"
#include "uefi/device_path.h"
#include "uefi/protocols/hii.h"
#include "uefi/system_table.h"

namespace naming {

// String `id` of the package into `buffer` of `bytes` bytes; its length in characters, 0 when it
// cannot be fetched (no string service, no such string, too small a buffer). The result is
// always terminated inside the buffer.
UINTN FetchWord(EFI_STRING_ID id, CHAR16* buffer, UINTN bytes);
// As FetchWord, but the built-in `fallback` when the string cannot be fetched.
UINTN FetchWordOr(EFI_STRING_ID id, const CHAR16* fallback, CHAR16* buffer, UINTN bytes);
// Removes trailing blanks of the `length` characters at `text`; the new length.
UINTN TrimTrailingBlanks(CHAR16* text, UINTN length);


// The first description builder and the controller-name identity reader: "%s%s%s" of the
// network protocol word, the IP word and the controller's name (the whole disk's for a
// partition, the network controller's for a network boot device), trailing blanks removed.
// 0 when there is no MatchedHandle or no controller name.
UINTN ControllerOrNetworkName(const BootOption* option, CHAR16* buffer, UINTN capacity);

}  // namespace naming
