// Individual setting variables: another component changes one setup setting by writing a small
// variable named after it under kSettingRequestGuid. Steps ApplySettingsTableA ("Setup") and
// ApplySettingsTableB (the chipset setup variables) copy each such value into its place, delete
// the request once the setup variable holding it is written back, and, when anything changed,
// ask the platform reset protocol for a cold reset, which it carries out later in the boot.
#pragma once

#include "uefi/system_table.h"

inline constexpr EFI_GUID kSettingRequestGuid = {
    0x40549AB1, 0x95A3, 0x49C0, {0xBF, 0x45, 0x2E, 0xC9, 0x10, 0xAF, 0x47, 0xD1}};

// One setting: its request variable's name, its place in the target variable and its size (1, 2,
// 4 or 8 bytes; a request of any other size is ignored). A list ends with a NULL name.
struct SettingRequestRow {
  const CHAR16* Name;
  UINT16 Offset;
  UINT8 Size;
};

// A setup variable with the settings that may be asked for in it.
struct SettingRequestTarget {
  const CHAR16* Variable;
  const EFI_GUID* Guid;
  UINTN Size;  // bytes read and written back
  const SettingRequestRow* Rows;
};

inline constexpr UINTN kSettingRequestMaxRows = 33;
inline constexpr UINTN kSettingTableBTargets = 5;
extern const SettingRequestTarget SettingTableA;
extern const SettingRequestTarget SettingTableB[kSettingTableBTargets];
