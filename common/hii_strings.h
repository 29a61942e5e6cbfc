// The driver's own HII strings (the package list carried by the image): registration with the
// HII database, and fetching a string in the language the platform asks for.
#pragma once

#include "uefi/protocols/hii.h"
#include "uefi/system_table.h"

// Adds the package list of the image (its EFI_HII_PACKAGE_LIST_PROTOCOL interface) to the HII
// database, without a driver handle. On success *hiiHandle is set and kept for
// GetBootNameString; any failure leaves *hiiHandle unset.
EFI_STATUS RegisterBootNameStrings(EFI_HANDLE imageHandle, EFI_HII_HANDLE* hiiHandle);

// Called once the package list `hiiHandle` has been removed from the HII database: when it is
// the one kept for GetBootNameString, it is forgotten, so that no later lookup names a handle
// the database may since have given to another list. Any other handle is left alone.
void ForgetBootNameStrings(EFI_HII_HANDLE hiiHandle);

// Fetches string `id` of the registered package into `buffer` (*size bytes), in the language
// chosen from "PlatformLang" and the package's languages:
//   candidates: the platform language ("en-US" when it cannot be read), "en-US", and the
//   package's own first language; for each, a package language that starts with the candidate
//   is taken at once, else the last package language agreeing with it up to and including a
//   '-' of the candidate. If the chosen language answers EFI_INVALID_LANGUAGE, the package's
//   languages are tried in order.
//   EFI_NOT_FOUND  no HII string protocol, no language list, or no usable language
//   else the status of GetString (EFI_BUFFER_TOO_SMALL with the needed *size)
EFI_STATUS GetBootNameString(EFI_STRING_ID id, UINTN* size, CHAR16* buffer);

// The language choice on its own: the index and length of the chosen language within the
// ';'-separated `supported` list (supportedLength characters), for the candidate `platform`
// (platformLength characters). False when no language can be chosen.
bool ChooseBootNameLanguage(const CHAR8* platform, UINTN platformLength, const CHAR8* supported,
                            UINTN supportedLength, UINTN* start, UINTN* length);
