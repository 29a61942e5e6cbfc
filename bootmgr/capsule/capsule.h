// Firmware update steps of the boot manager: the BIOS Guard firmware management takeover, the
// SMM validation of an update image, the capsule hand-over variables, the capsule configuration
// tables and the platform's capsule hooks.
//
// The three boot steps (declared in bootmgr/steps/steps.h) run one after another:
//   PatchFirmwareManagement  the EFI_FIRMWARE_MANAGEMENT_PROTOCOL instance whose first image
//                            descriptor is of type BiosGuardFmpImageType gets BiosGuardSetImage
//                            as its SetImage, for the rest of the boot;
//   CleanCapsuleVariables    (once per boot) deletes "CapsuleUpdateData", "CapsuleUpdateData1",
//                            ... until a deletion fails, calls the cleanup hook (EFE61723-...)
//                            and PublishCapsuleTables;
//   RunCapsuleHook           calls the fifth member of the process hook (A340C064-...) and
//                            returns its result.
//
// An update through the patched instance:
//   fmp->SetImage(fmp, 1, image, size, nullptr, progress, &abortReason);
//     -> ValidateInSmm(image, size): the image goes to the BIOS Guard SMM handler in chunks of
//        at most 64 KiB through the capsule work buffer, then the handler validates the whole;
//     -> BiosGuardUpdate(image, size, progress) (bootmgr/update/).
//   On failure *abortReason is a pool copy of a fixed text, which the caller frees.
#pragma once

#include "uefi/base.h"
#include "uefi/protocols/capsule_hooks.h"
#include "uefi/protocols/firmware_management.h"

inline constexpr EFI_GUID BiosGuardFmpImageType = BIOS_GUARD_FMP_IMAGE_TYPE_GUID;

inline constexpr CHAR16 kValidateFailText[] = u"Bios Guard BIOS Fmp Validate fail!";
inline constexpr CHAR16 kUpdateFailText[] = u"Bios Guard BIOS Fmp update fail!";
static_assert(sizeof(kValidateFailText) == 70);
static_assert(sizeof(kUpdateFailText) == 66);

// Takes the place of SetImage in the BIOS Guard instance's function table. VendorCode is not
// used; Progress may be NULL; AbortReason may be NULL (then it is not written).
//   EFI_INVALID_PARAMETER  Image NULL, or ImageIndex not 1 (nothing is sent to SMM)
//   the validation error   with *AbortReason "Bios Guard BIOS Fmp Validate fail!"
//   the update error       with *AbortReason "Bios Guard BIOS Fmp update fail!"
//   EFI_SUCCESS            the update handed every package over
// *AbortReason is NULL when the text could not be copied; it is left alone on success.
EFI_STATUS EFIAPI BiosGuardSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINT8 ImageIndex, const VOID* Image,
                                    UINTN ImageSize, const VOID* VendorCode,
                                    EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress,
                                    CHAR16** AbortReason);

// Has the BIOS Guard SMM handler validate `size` bytes at `image`: every chunk of at most
// 65536 bytes is handed over (function 1), then the image as a whole is validated (function 0).
//   EFI_SUCCESS            the handler accepted the image
//   the handler's status   of the first chunk it refused, or of the validation
//   the Communicate error  of the first call that failed
//   the locate error       the SMM communication protocol is missing (first attempt only;
//                          every later attempt then fails with BIOS_GUARD_SMM_STATUS_UNANSWERED)
//   EFI_INVALID_PARAMETER  image NULL with a size other than 0
//   EFI_OUT_OF_RESOURCES   there is no capsule work buffer
EFI_STATUS ValidateInSmm(const VOID* image, UINTN size);

// Publishes, per capsule GUID, the capsules of the HOB list that ask for it
// (CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) as one EFI_CAPSULE_TABLE configuration table, in HOB
// order; a GUID that already has a configuration table is left alone. A capsule whose header
// does not fit in its HOB's length, or whose header and image sizes contradict each other, is
// not published.
//   EFI_SUCCESS            every table that was due was installed (possibly none)
//   EFI_OUT_OF_RESOURCES   a table could not be allocated (the walk stops there)
//   else the last InstallConfigurationTable error (the walk goes on after it)
EFI_STATUS PublishCapsuleTables();

// Forgets the SMM communication lookup and the once-only flag of CleanCapsuleVariables.
void ResetCapsuleState();
