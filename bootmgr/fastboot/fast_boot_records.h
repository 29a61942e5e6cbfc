// Fast boot records: "LastBoot" names the option that booted last, "FastBootOption" holds what
// is needed to load it again without the boot option machinery (a complete device path, then a
// u32 size and the load options). Both survive the reset; the producer of FastBootPolicy reads
// them at the start of the next boot. They are written at ready to boot by RecordLastBoot and
// invalidated whenever a fast boot is refused or fails, so that the next boot is a full boot
// that records afresh.
//
//   InvalidateFastBootRecords();   // before a reset that must not be followed by a fast boot
#pragma once

#include "uefi/device_path.h"
#include "uefi/system_table.h"

// Vendor GUID of "LastBoot", "FastBootOption", "LastBootFailed" and "BbsPopupCalled".
inline constexpr EFI_GUID kFastBootRecordGuid = {
    0xB540A530, 0x6978, 0x4DA7, {0x91, 0xCB, 0x72, 0x07, 0xD7, 0x64, 0xD2, 0x62}};

inline constexpr UINTN kLastBootSize = 38;
inline constexpr UINTN kLastBootNumberOffset = 0;     // u16 BootOptionNumber
inline constexpr UINTN kLastBootFlagsOffset = 2;      // u8 RecordFlags
inline constexpr UINTN kLastBootRewrittenOffset = 7;  // u32 Rewritten (unaligned)
inline constexpr UINT8 kRecordFlagFastBootOption = 0x01;  // UEFI option, "FastBootOption" written
inline constexpr UINT8 kRecordFlagCleared = 0x02;         // cleared whenever the record is created
inline constexpr UINT32 kBbsPopupCalledValue = 0x55AA55AA;

// Attributes of the records written here: non-volatile, boot-service and runtime access.
inline constexpr UINT32 kFastBootRecordAttributes = 0x7;

// True when `option` (an EFI_LOAD_OPTION image of `size` bytes) is present, holds its
// attributes, has LOAD_OPTION_ACTIVE set and is of the boot category (an application option is
// never booted without being chosen). NULL or short: false.
bool IsActiveOption(const void* option, UINTN size);

// Checks the stored records before they are used; both can be written by the OS. They hold
// together when a "LastBoot" is of its 38 bytes, a "FastBootOption" is a device path closed
// inside the variable followed by a u32 size and exactly that many bytes, and, for the record
// of a UEFI option, the Boot#### it names is still an option booted automatically whose path and
// load options are those recorded. Records that do not hold together are deleted (false).
bool FastBootRecordsHoldTogether();

// Reads "Boot%04X" of `number` into the growing *buffer (ReadVariableInto), and the
// lower-case name after EFI_NOT_FOUND.
EFI_STATUS ReadBootOptionInto(UINT16 number, UINTN* size, void** buffer);

// Ready-to-boot notification (TPL_CALLBACK) that creates or rewrites "LastBoot" (and, for a
// newly recorded UEFI option, "FastBootOption"). Closes `event` before it returns; every
// failure ends it silently.
void EFIAPI RecordLastBoot(EFI_EVENT event, void* context);

// Builds and writes "FastBootOption" for the load option `option` of `size` bytes.
//   EFI_UNSUPPORTED  the option cannot be fast-booted (BBS, network, CD-ROM, a removable path
//                    whose default loader does not open, a malformed option, no pool)
//   else             the status of the variable write, or of locating the target's block device
EFI_STATUS WriteFastBootOption(const void* option, UINTN size);

// Clears the launched flag, resets "LastBootFailed" and, when a located FastBootPolicy says the
// last boot record is valid, deletes "LastBoot". Safe before TryFastBoot has run (then
// "LastBoot" stays as it is).
void InvalidateFastBootRecords();

// Rewrites "LastBootFailed" as 0 with the attributes and size it was read with; absent: nothing.
void ResetLastBootFailed();
