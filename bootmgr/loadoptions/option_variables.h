// Reading "DriverOrder"/"SysPrepOrder"/"BootOrder" and the option variables they name into
// buffers that are reused from one read to the next.
#pragma once

#include "uefi/system_table.h"

// A pool buffer that grows as the variables read into it need.
struct VariableBuffer {
  void* Data;
  UINTN Capacity;
};

// Reads a global variable into `buffer`; *size receives the variable's size on success.
EFI_STATUS ReadGlobalVariable(const CHAR16* name, VariableBuffer& buffer, UINTN* size);

enum class OptionKind { Boot, Driver, SysPrep };

// Reads the option variable of `number` ("Boot%04X", "Driver%04X", "SysPrep%04X"); when that
// name reads as not found (for Boot####: fails in any way), the lower-case form
// ("Boot%04x" ...) is read instead.
EFI_STATUS ReadOptionVariable(OptionKind kind, UINT16 number, VariableBuffer& buffer, UINTN* size);

// "Boot####" and its terminator.
inline constexpr UINTN kBootOptionNameChars = 9;

// Turns the hexadecimal letters of the four digits that end `name` (of `length` characters,
// terminator not counted) to lower case in place: the formatter writes upper-case digits only,
// and an option may be stored under the lower-case form of its name. False when the digits hold
// no letter (the name has one form only).
bool LowerCaseOptionDigits(CHAR16* name, UINTN length);

// Reads "Boot%04X" of `number` into a new pool buffer (the size first, then the bytes), and
// "Boot%04x" when the upper-case name is not found. `name` receives the name last tried.
EFI_STATUS ReadBootOptionAlloc(UINT16 number, CHAR16 (&name)[kBootOptionNameChars], void** data, UINTN* size);
