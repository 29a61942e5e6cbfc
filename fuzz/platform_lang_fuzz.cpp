// libFuzzer target for the "PlatformLang" choice: the variable (of any size, with or without a
// terminating zero) against the language list an HII string producer answers with, through the
// choice on its own and through the string fetch with its fallbacks.
#include "common/hii_strings.h"
#include "fuzz/fuzz_firmware.h"

namespace {
std::vector<uint8_t> gLanguages;
UINT8 gAnswer = 0;

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, CHAR8* languages, UINTN* size) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (languages == nullptr || *size < gLanguages.size()) {
    *size = gLanguages.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, gLanguages.data(), gLanguages.size());
  *size = gLanguages.size();
  return EFI_SUCCESS;
}

// Every language but the ones whose first letter's low bit matches the answer byte lacks the
// string; the string is "Boot".
EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL*, const CHAR8* language, EFI_HII_HANDLE, EFI_STRING_ID,
                            EFI_STRING string, UINTN* size, EFI_FONT_INFO**) {
  if (language == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  size_t n = 0;
  while (language[n] != 0) ++n;  // a string of its own: the caller's copy must be terminated
  if (n == 0 || (language[0] & 1) != (gAnswer & 1)) return EFI_INVALID_LANGUAGE;
  static const CHAR16 kText[] = u"Boot";
  if (*size < sizeof kText || string == nullptr) {
    *size = sizeof kText;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(string, kText, sizeof kText);
  *size = sizeof kText;
  return EFI_SUCCESS;
}

EFI_HII_STRING_PROTOCOL gStrings{};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::vector<uint8_t>> blocks = fuzz::Blocks(data, size, 3);
  gLanguages = blocks[1];
  gAnswer = blocks[2].empty() ? 0 : blocks[2][0];
  gStrings.GetLanguages = GetLanguages;
  gStrings.GetString = GetString;

  fuzz::Firmware& fw = fuzz::Firmware::Get();
  fw.Begin();
  fw.Put(u"PlatformLang", EFI_GLOBAL_VARIABLE, blocks[0]);
  fw.Install(reinterpret_cast<EFI_HANDLE>(uintptr_t(0x411)), &EFI_HII_STRING_PROTOCOL_GUID, &gStrings);
  fw.Start();

  // The choice over exact-size copies.
  const auto* platform = static_cast<const CHAR8*>(fw.Copy(blocks[0]));
  const auto* supported = static_cast<const CHAR8*>(fw.Copy(blocks[1]));
  UINTN start = 0, length = 0;
  if (ChooseBootNameLanguage(platform, blocks[0].size(), supported, blocks[1].size(), &start, &length) &&
      (start > blocks[1].size() || length > blocks[1].size() - start))
    std::abort();  // the choice lies inside the list

  CHAR16 text[8];
  for (UINTN room : {UINTN(0), UINTN(sizeof text)}) {
    UINTN got = room;
    GetBootNameString(1, &got, text);
  }
  fw.End();
  return 0;
}
