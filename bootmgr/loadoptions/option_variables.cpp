/*
 * Turns an option number into a variable name and reads that variable, trying a second spelling of
 * the name if the first read fails in a way that allows it. ReadOptionVariable goes through
 * ReadGlobalVariable into a buffer the caller reuses and finally frees, while ReadBootOptionAlloc
 * reads into a fresh allocation. Both let LowerCaseOptionDigits rewrite the name in place and tell
 * them whether a second spelling exists.
 */
#include "bootmgr/loadoptions/option_variables.h"

#include "common/format.h"
#include "common/variables.h"

EFI_STATUS ReadGlobalVariable(const CHAR16* name, VariableBuffer& buffer, UINTN* size) {
  UINTN inOut = buffer.Capacity;
  EFI_STATUS status = ReadVariableInto(name, &EFI_GLOBAL_VARIABLE, nullptr, &inOut, &buffer.Data);
  if (EFI_ERROR(status)) {
    // On failure the helper reports what the buffer holds now (0 when it could not grow).
    buffer.Capacity = buffer.Data != nullptr ? inOut : 0;
    *size = 0;
    return status;
  }
  // Capacity never shrinks on success: with 300 recorded, a 120-byte variable leaves 300 and a
  // 500-byte one raises it to 500.
  if (inOut > buffer.Capacity) buffer.Capacity = inOut;
  *size = inOut;
  return status;
}

EFI_STATUS ReadOptionVariable(OptionKind kind, UINT16 number, VariableBuffer& buffer, UINTN* size) {
  // Buffers as long as the longest name of each kind needs, terminator included.
  CHAR16 name[15];
  UINTN length = 0;
  switch (kind) {
    case OptionKind::Boot: length = FormatUcs2(name, 15 * sizeof(CHAR16), u"Boot%04X", number); break;
    case OptionKind::Driver: length = FormatUcs2(name, 11 * sizeof(CHAR16), u"Driver%04X", number); break;
    case OptionKind::SysPrep: length = FormatUcs2(name, 12 * sizeof(CHAR16), u"SysPrep%04X", number); break;
  }
  EFI_STATUS status = ReadGlobalVariable(name, buffer, size);
  const bool retry = kind == OptionKind::Boot ? EFI_ERROR(status) : status == EFI_NOT_FOUND;
  // 0x001A is retried as "Boot001a"; 0x0012 has no letter, so the first status stands.
  if (!retry || !LowerCaseOptionDigits(name, length)) return status;
  return ReadGlobalVariable(name, buffer, size);
}

bool LowerCaseOptionDigits(CHAR16* name, UINTN length) {
  // Without this check the unsigned length - 4 would wrap.
  if (length < 4) return false;
  bool changed = false;
  // Starting at the digits spares the prefix, whose "B" or "D" would also match A to F.
  for (UINTN i = length - 4; i < length; ++i) {
    if (name[i] >= u'A' && name[i] <= u'F') {
      name[i] = static_cast<CHAR16>(name[i] - u'A' + u'a');
      changed = true;
    }
  }
  return changed;
}

EFI_STATUS ReadBootOptionAlloc(UINT16 number, CHAR16 (&name)[kBootOptionNameChars], void** data, UINTN* size) {
  const UINTN length = FormatUcs2(name, sizeof(name), u"Boot%04X", number);
  EFI_STATUS status = ReadVariableAlloc(name, &EFI_GLOBAL_VARIABLE, data, size);
  // Unlike ReadOptionVariable for Boot, other failures are returned without a retry.
  if (status != EFI_NOT_FOUND || !LowerCaseOptionDigits(name, length)) return status;
  return ReadVariableAlloc(name, &EFI_GLOBAL_VARIABLE, data, size);
}
