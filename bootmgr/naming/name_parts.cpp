#include "bootmgr/naming/name_parts.h"

#include "bootmgr/naming/naming.h"
#include "bootmgr/strings/boot_name_strings.h"
#include "common/controller_name.h"
#include "common/device_path.h"
#include "common/format.h"
#include "common/hii_strings.h"
#include "common/strings.h"

namespace naming {

UINTN FetchWord(EFI_STRING_ID id, CHAR16* buffer, UINTN bytes) {
  const UINTN chars = bytes / sizeof(CHAR16);
  if (buffer == nullptr || chars == 0) return 0;
  // In and out in bytes. It is rounded down to whole characters, so 21 bytes count as 20.
  UINTN size = chars * sizeof(CHAR16);
  if (EFI_ERROR(GetBootNameString(id, &size, buffer))) {
    buffer[0] = 0;
    return 0;
  }
  const UINTN length = Ucs2LengthBounded(buffer, chars);
  if (length == chars) {  // not terminated inside the buffer: not a usable answer
    buffer[0] = 0;
    return 0;
  }
  return length;
}

// A buffer of at least one character always ends up terminated; a fallback that is too long is
// cut.
UINTN FetchWordOr(EFI_STRING_ID id, const CHAR16* fallback, CHAR16* buffer, UINTN bytes) {
  const UINTN length = FetchWord(id, buffer, bytes);
  if (length != 0) return length;
  const UINTN chars = bytes / sizeof(CHAR16);
  if (chars == 0) return 0;
  UINTN n = 0;
  while (fallback[n] != 0 && n + 1 < chars) {
    buffer[n] = fallback[n];
    ++n;
  }
  buffer[n] = 0;
  return n;
}

// `text` must have room for length + 1 characters, since the terminator goes at text[length] even
// when nothing is trimmed.
UINTN TrimTrailingBlanks(CHAR16* text, UINTN length) {
  while (length > 0 && text[length - 1] == u' ') --length;
  text[length] = 0;
  return length;
}

UINTN ControllerOrNetworkName(const BootOption* option, CHAR16* buffer, UINTN capacity) {
  if (option == nullptr || option->MatchedHandle == nullptr || capacity == 0) return 0;
  EFI_HANDLE matched = option->MatchedHandle;
  EFI_HANDLE named = WholeDiskHandle(matched);
  CHAR16 protocolPart[10] = {};
  CHAR16 ipPart[10] = {};
  // A handle that differs is a partition's disk, so the network lookup is skipped and both
  // prefixes stay empty.
  if (named == matched) {
    UINT8 ipVersion = 0;
    BOOLEAN hasUri = FALSE;
    EFI_HANDLE controller = NetworkBootController(matched, MSG_MAC_ADDR_DP, &ipVersion, &hasUri);
    // NetworkBootController returns its argument when the handle is no network boot device. For
    // IPv4 without a URI node, the built-in words give "PXE IP4 " before the controller's name.
    if (controller != matched) {
      named = controller;
      if (ipVersion == 4) FetchWordOr(STR_IPV4, u"IP4 ", ipPart, sizeof(ipPart));
      if (ipVersion == 6) FetchWordOr(STR_IPV6, u"IP6 ", ipPart, sizeof(ipPart));
      if (hasUri)
        FetchWordOr(STR_HTTP, u"HTTP ", protocolPart, sizeof(protocolPart));
      else
        FetchWordOr(STR_PXE, u"PXE ", protocolPart, sizeof(protocolPart));
    }
  }
  CHAR16* name = nullptr;
  if (!ControllerName(named, &name) || name == nullptr) return 0;
  UINTN length = FormatUcs2(buffer, capacity * sizeof(CHAR16), u"%s%s%s", protocolPart, ipPart,
                            static_cast<const CHAR16*>(name));
  return TrimTrailingBlanks(buffer, length);
}

}  // namespace naming
