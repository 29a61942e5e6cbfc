// Starting load options: the launcher of one boot option with its fall-backs (short-form
// hard-drive paths, the removable-media default loader), the ready-to-boot signal that
// precedes every boot option, and the Secure Boot state that gates Driver#### and SysPrep####
// options. The steps ProcessDriverOrder, ProcessSysPrepOrder and BootFromBootOrder are declared
// with the other steps in bootmgr/steps/steps.h.
#pragma once

#include "uefi/device_path.h"
#include "uefi/system_table.h"

// Progress code reported when a boot option is about to start.
inline constexpr UINT32 kProgressReadyToBoot = 0x03051001;

// The removable-media default loader, appended to a device path that names no file.
inline constexpr CHAR16 kRemovableMediaLoader[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

// True when "SecureBoot" reads as 1. The variable is read once per boot; when it cannot be
// read, Secure Boot counts as disabled for the rest of the boot.
bool IsSecureBootEnabled();
// Forgets the cached Secure Boot state (a fresh load of the driver starts without one).
void ResetSecureBootState();

// Loads and starts one boot option: the file path list as given, else (for a short-form
// hard-drive path) the matching partition's path with the rest of the option's path, else the
// removable-media default loader behind the path (or behind the partition), else, for a path
// that names a whole disk, that loader on the first of its partitions that has one. Sets the image's
// load options to the optional data when there is any, signals ready-to-boot for
// `optionNumber` and starts the image. Returns when the image failed to start or has returned:
// StartImage's status, or the failure that stopped the launch (EFI_UNSUPPORTED for an image
// that is not an application).
EFI_STATUS LaunchLoadOption(const EFI_DEVICE_PATH_PROTOCOL* filePath, UINT16 optionNumber, const void* optionalData,
                            UINT32 optionalDataSize);

// The device path of the partition a short-form hard-drive node designates: the first Block I/O
// handle of a logical partition whose path ends with a hard-drive node of the same partition
// number, signature type and signature. The handle's own path (not a copy), or NULL.
EFI_DEVICE_PATH_PROTOCOL* ExpandHardDrivePath(const HARDDRIVE_DEVICE_PATH* node);

// Whether an option may be booted without being chosen: LOAD_OPTION_ACTIVE set and the boot
// category (an application option, LOAD_OPTION_CATEGORY_APP, runs only when chosen).
bool IsAutomaticBootOption(UINT32 attributes);

// Takes the one-shot "BootNext" request: the variable is deleted (so that the option is tried
// once, whatever becomes of it) and *number receives its value. EFI_NOT_FOUND when there is
// none, or when it did not hold one option number.
EFI_STATUS TakeBootNext(UINT16* number);

// For a short-form path (one that starts with a hard-drive node, as "efibootmgr" writes by
// default): the present partition's device path followed by the nodes after the hard-drive node,
// in a new pool buffer the caller frees. NULL for any other path, when no partition matches, or
// when the pool is exhausted.
EFI_DEVICE_PATH_PROTOCOL* ExpandShortFormPath(const EFI_DEVICE_PATH_PROTOCOL* path);

// Writes "BootCurrent" (unless the number is 0xFFFF), signals the ready-to-boot event group and
// reports kProgressReadyToBoot.
void SignalReadyToBootForOption(UINT16 optionNumber);
