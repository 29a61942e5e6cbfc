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
