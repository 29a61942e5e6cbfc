/*
 * Writes and reads the small text format that stands in for an executable in tests, with a parser
 * that sets its outputs only after every check has passed.
 */
#include "sim/loader/test_image.h"

#include "sim/loader/pe_image.h"

namespace sim::loader {

// Nothing is checked here: an empty name, or one holding a newline, gives bytes that
// ParseTestImage refuses.
std::vector<uint8_t> MakeTestImage(std::string_view name, uint16_t subsystem) {
  std::string text(kTestImageMagic);
  text += name;
  text += '\n';
  text += std::to_string(subsystem);
  text += '\n';
  return std::vector<uint8_t>(text.begin(), text.end());
}

bool LooksLikeTestImage(std::span<const uint8_t> file) {
  return file.size() >= kTestImageMagic.size() &&
         std::string_view(reinterpret_cast<const char*>(file.data()), kTestImageMagic.size()) == kTestImageMagic;
}

EFI_STATUS ParseTestImage(std::span<const uint8_t> file, std::string& name, uint16_t& subsystem) {
  if (!LooksLikeTestImage(file)) return EFI_UNSUPPORTED;
  if (file.size() > kTestImageMaxSize) return EFI_LOAD_ERROR;
  std::string_view rest(reinterpret_cast<const char*>(file.data()) + kTestImageMagic.size(),
                        file.size() - kTestImageMagic.size());
  const size_t nameEnd = rest.find('\n');
  if (nameEnd == std::string_view::npos || nameEnd == 0) return EFI_LOAD_ERROR;
  // For "os-loader\n10\n" nameEnd is 9 and number is "10\n"; the closing newline is required, so a
  // file cut short is refused.
  std::string_view number = rest.substr(nameEnd + 1);
  if (number.empty() || number.back() != '\n') return EFI_LOAD_ERROR;
  number.remove_suffix(1);
  // Five digits reach at most 99999, so value cannot overflow, and the 0xFFFF test runs before the
  // narrowing cast.
  if (number.empty() || number.size() > 5) return EFI_LOAD_ERROR;
  unsigned value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return EFI_LOAD_ERROR;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  EFI_MEMORY_TYPE code, data;
  if (value > 0xFFFF || !MemoryTypesForSubsystem(static_cast<uint16_t>(value), code, data)) return EFI_UNSUPPORTED;
  name.assign(rest.substr(0, nameEnd));
  subsystem = static_cast<uint16_t>(value);
  return EFI_SUCCESS;
}

}  // namespace sim::loader
