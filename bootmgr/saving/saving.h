// The end of the boot option pipeline: every option gets a group key that classifies its kind
// of device, the options created in this boot get numbers and priorities next to the option
// before them, legacy devices of one kind are gathered behind one group entry, and finally every
// option is written as its Boot#### variable and "BootOrder" is rebuilt from them.
//
// The steps (AssignBootGroups, NumberNewOptions, SortBootOptions, WriteBootOptions) are declared
// with the other steps in bootmgr/steps/steps.h; the pieces below are what they are made of.
//
//   GroupKey = (position of the kind in the kind order) << 16 | code
//
// where the code of a UEFI option is its kind plus a running sequence number (so that each UEFI
// option has a key of its own), and that of a legacy option or the built-in shell its kind (so
// that legacy options of one kind share one key).
#pragma once

#include "bootmgr/bootoptions/boot_option.h"

// The device kinds of group keys.
enum class DeviceKind : UINT16 {
  LEGACY_FLOPPY = 0,
  LEGACY_HARD_DISK = 1,
  LEGACY_CDROM = 2,
  LEGACY_PCMCIA = 3,
  LEGACY_USB = 4,
  LEGACY_NETWORK = 5,
  LEGACY_BEV = 6,
  UEFI_LEGACY_FLOPPY = 7,   // a UEFI option with no recognised node, legacy entry of BBS type 1
  UEFI_HARD_DISK = 8,
  UEFI_CDROM = 9,
  UEFI_LEGACY_PCMCIA = 10,  // a UEFI option with no recognised node, legacy entry of BBS type 4
  UEFI_USB = 11,
  UEFI_NETWORK = 12,
  UEFI_OTHER = 13,
  BUILT_IN_SHELL = 14,
};

// Where a kind stands in the order of group keys (the upper 16 bits of the key); 0xFFFF for the
// kinds that have no place (legacy PCMCIA, legacy USB, legacy BEV).
UINT16 KindPosition(DeviceKind kind);

// The kind of the option's device; false when it has none (a legacy option of an unknown BBS
// type, a UEFI option without a file path list). Only bytes inside the file path list are read.
bool OptionDeviceKind(const BootOption* option, DeviceKind* kind);

// Whether the UCS-2 `text` contains `part` (both zero-terminated; a NULL text contains nothing).
bool Ucs2Contains(const CHAR16* text, const CHAR16* part);
