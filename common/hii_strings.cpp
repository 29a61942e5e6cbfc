/*
 * Fetches strings from the image's own HII package in the language that suits the platform best.
 * RegisterBootNameStrings adds the package list to the HII database and keeps its handle in gHii,
 * where GetBootNameString picks it up, so registration has to come first. A lookup reads
 * PlatformLang, lets ChooseBootNameLanguage pick an entry of the package's language list, and goes
 * through the whole list if that language lacks the string.
 */
#include "common/hii_strings.h"

#include "common/bytes.h"
#include "common/image_context.h"
#include "common/layer_state.h"
#include "common/pool.h"
#include "common/strings.h"
#include "common/variables.h"

namespace {

struct HiiStringCache {
  EFI_HII_STRING_PROTOCOL* Strings;
  EFI_HII_HANDLE Package;
  void* PlatformLang;  // reused between calls
  UINTN PlatformLangSize;
};
constinit HiiStringCache gHii = {};

constexpr CHAR8 kDefaultLanguage[] = "en-US";
constexpr UINTN kDefaultLanguageLength = 5;

// One language of a ';'-separated list.
struct Span {
  const CHAR8* Text;
  UINTN Length;
};

// Length of the list entry at `s` (up to ';' or the end of the list).
UINTN EntryLength(const CHAR8* s, UINTN remaining) {
  UINTN n = 0;
  while (n < remaining && s[n] != ';' && s[n] != 0) ++n;
  return n;
}

// Candidate `c` against the list: a language starting with the candidate wins at once; else the
// last language that agrees with the candidate up to and including one of the candidate's '-'.
bool MatchCandidate(Span c, const CHAR8* list, UINTN listLength, UINTN* start, UINTN* length) {
  // A fallback does not end the scan, because a full match may follow: for "en-US", the list
  // "en-GB;en-US" first records "en-GB" and then returns "en-US". With "en-GB;en-AU" the later
  // "en-AU" remains. The outputs are left unwritten when nothing agrees.
  bool haveFallback = false;
  UINTN pos = 0;
  while (pos < listLength && list[pos] != 0) {
    const UINTN n = EntryLength(list + pos, listLength - pos);
    const CHAR8* lang = list + pos;
    UINTN common = 0;
    while (common < c.Length && common < n && lang[common] == c.Text[common]) ++common;
    // The comparison is case-sensitive, and the entry may be longer than the candidate: "en" takes
    // "en-US". An empty candidate takes the first entry.
    if (common == c.Length) {
      *start = pos;
      *length = n;
      return true;
    }
    // Agreement up to and including a '-' of the candidate.
    for (UINTN i = common; i > 0; --i) {
      if (c.Text[i - 1] == '-') {
        *start = pos;
        *length = n;
        haveFallback = true;
        break;
      }
    }
    pos += n;
    if (pos < listLength && list[pos] == ';') ++pos;
  }
  return haveFallback;
}

// GetString needs a zero-terminated language, but list entries end at ';', so the entry is copied
// out first. `size` and `buffer` go straight through to the protocol.
EFI_STATUS GetStringIn(const CHAR8* list, UINTN start, UINTN length, EFI_STRING_ID id, UINTN* size,
                       CHAR16* buffer) {
  PoolPtr<CHAR8> language(AllocBootPool(length + 1));
  if (!language) return EFI_OUT_OF_RESOURCES;
  CopyBytes(language.Get(), list + start, length);
  language[length] = 0;
  return gHii.Strings->GetString(gHii.Strings, language.Get(), gHii.Package, id, buffer, size, nullptr);
}

}  // namespace

void ResetHiiStringCache() { gHii = {}; }

EFI_STATUS RegisterBootNameStrings(EFI_HANDLE imageHandle, EFI_HII_HANDLE* hiiHandle) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return EFI_NOT_READY;
  if (hiiHandle == nullptr) return EFI_INVALID_PARAMETER;
  void* packageList = nullptr;
  EFI_STATUS status = bs->OpenProtocol(imageHandle, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, &packageList,
                                       imageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return status;
  if (packageList == nullptr) return EFI_NOT_FOUND;
  void* db = nullptr;
  status = bs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &db);
  if (EFI_ERROR(status)) return status;
  if (db == nullptr) return EFI_NOT_FOUND;
  auto* database = static_cast<EFI_HII_DATABASE_PROTOCOL*>(db);
  EFI_HII_HANDLE handle = nullptr;
  status = database->NewPackageList(database, static_cast<EFI_HII_PACKAGE_LIST_HEADER*>(packageList),
                                    nullptr, &handle);
  if (EFI_ERROR(status)) return status;
  // Later lookups use this handle; registering again redirects them to the newer package.
  gHii.Package = handle;
  *hiiHandle = handle;
  return EFI_SUCCESS;
}

// Clears the handle only if it is the current one, so a newer registration survives. The package
// list itself stays in the HII database.
void ForgetBootNameStrings(EFI_HII_HANDLE hiiHandle) {
  if (hiiHandle != nullptr && gHii.Package == hiiHandle) gHii.Package = nullptr;
}

bool ChooseBootNameLanguage(const CHAR8* platform, UINTN platformLength, const CHAR8* supported,
                            UINTN supportedLength, UINTN* start, UINTN* length) {
  // Tried in order of preference. The supported list's own first entry comes last and matches
  // itself: platform "de-DE" with "fr-FR;es-ES" ends at "fr-FR". An empty list, or a chosen entry
  // of length 0, gives false.
  const Span candidates[] = {
      {platform, platform != nullptr ? EntryLength(platform, platformLength) : 0},
      {kDefaultLanguage, kDefaultLanguageLength},
      {kDefaultLanguage, kDefaultLanguageLength},
      {supported, EntryLength(supported, supportedLength)},
  };
  for (const Span& c : candidates) {
    if (c.Text == nullptr) continue;
    if (MatchCandidate(c, supported, supportedLength, start, length)) return *length != 0;
  }
  return false;
}

EFI_STATUS GetBootNameString(EFI_STRING_ID id, UINTN* size, CHAR16* buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return EFI_NOT_FOUND;
  if (gHii.Strings == nullptr) {
    void* p = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, &p)) || p == nullptr)
      return EFI_NOT_FOUND;
    gHii.Strings = static_cast<EFI_HII_STRING_PROTOCOL*>(p);
  }

  // The platform language: the variable's bytes up to its first zero (it need not carry one).
  const CHAR8* platform = kDefaultLanguage;
  UINTN platformLength = kDefaultLanguageLength;
  // If the variable cannot be read, the lookup goes on with "en-US" instead of failing.
  if (!EFI_ERROR(ReadVariableInto(u"PlatformLang", &EFI_GLOBAL_VARIABLE, nullptr, &gHii.PlatformLangSize,
                                  &gHii.PlatformLang)) &&
      gHii.PlatformLang != nullptr) {
    platform = static_cast<const CHAR8*>(gHii.PlatformLang);
    platformLength = AsciiLengthBounded(platform, gHii.PlatformLangSize);
  }

  // The package's languages.
  UINTN listSize = 0;
  // The call without a buffer asks for the size, so EFI_BUFFER_TOO_SMALL is the expected answer
  // and anything else counts as not found.
  EFI_STATUS status = gHii.Strings->GetLanguages(gHii.Strings, gHii.Package, nullptr, &listSize);
  if (status != EFI_BUFFER_TOO_SMALL || listSize == 0) return EFI_NOT_FOUND;
  PoolPtr<CHAR8> list(AllocBootPool(listSize));
  if (!list) return EFI_NOT_FOUND;
  UINTN got = listSize;
  status = gHii.Strings->GetLanguages(gHii.Strings, gHii.Package, list.Get(), &got);
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;
  // The returned size is capped at the allocated one, which keeps the scans below inside the
  // buffer.
  const UINTN listLength = AsciiLengthBounded(list.Get(), got < listSize ? got : listSize);

  UINTN start = 0, length = 0;
  if (!ChooseBootNameLanguage(platform, platformLength, list.Get(), listLength, &start, &length))
    return EFI_NOT_FOUND;
  status = GetStringIn(list.Get(), start, length, id, size, buffer);
  // Only EFI_INVALID_LANGUAGE leads to other languages. EFI_BUFFER_TOO_SMALL returns at once, so
  // the caller can retry with the size now in *size.
  if (status != EFI_INVALID_LANGUAGE) return status;

  // The chosen language has no such string: the package's languages, in order.
  UINTN pos = 0;
  while (pos < listLength) {
    const UINTN n = EntryLength(list.Get() + pos, listLength - pos);
    // Empty entries, as in "en;;fr", are skipped without a protocol call.
    if (n != 0) {
      status = GetStringIn(list.Get(), pos, n, id, size, buffer);
      if (status != EFI_INVALID_LANGUAGE) return status;
    }
    pos += n + 1;
  }
  // Still EFI_INVALID_LANGUAGE here, as no listed language had the string.
  return status;
}
