/*
 * Asks efivar for the text of a device path and brings path texts to a form in which numbers
 * compare by value. EfivarText hands the raw path bytes to the C formatter through a wrapper that
 * casts the pointers, then trims the result to its real length. NormaliseNumbers rewrites one
 * alphanumeric run at a time and copies the characters between runs as they are.
 */
#include "tests/imgsec/efivar_compare.h"

#include <cctype>

extern "C" {
#include <efivar/efivar.h>
}

namespace imgsec_test {

namespace {

// Calls the formatter whatever the exact pointer types of its declaration are.
template <class Buf, class Dp>
ssize_t CallFormatter(ssize_t (*format)(Buf*, size_t, Dp, ssize_t), char* buffer, size_t size, const void* path,
                      ssize_t limit) {
  return format(reinterpret_cast<Buf*>(buffer), size, reinterpret_cast<Dp>(path), limit);
}

}  // namespace

std::string EfivarText(const std::vector<uint8_t>& path, bool& ok) {
  std::string out(4096, '\0');
  const ssize_t n = CallFormatter(&efidp_format_device_path, out.data(), out.size(), path.data(),
                                  static_cast<ssize_t>(path.size()));
  ok = n >= 0;
  if (!ok) return {};
  // A count above 4096 is cut to the buffer's size, so resize cannot lengthen the string.
  out.resize(std::min<size_t>(static_cast<size_t>(n), out.size()));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string NormaliseNumbers(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
    std::string run = text.substr(i, j - i);
    i = j;
    const bool prefixed = run.size() > 2 && run[0] == '0' && (run[1] == 'x' || run[1] == 'X');
    const std::string digits = prefixed ? run.substr(2) : run;
    bool hex = !digits.empty(), dec = !digits.empty();
    for (char c : digits) {
      hex = hex && std::isxdigit(static_cast<unsigned char>(c));
      dec = dec && std::isdigit(static_cast<unsigned char>(c));
    }
    // Sixteen hexadecimal digits fit in 64 bits and 18 decimal digits stay below 2^64, so stoull
    // cannot overflow; longer runs keep their digits. A GUID group made of decimal digits loses
    // its leading zeros here: 0102 becomes 102.
    if (prefixed && hex && digits.size() <= 16) {
      out += std::to_string(std::stoull(digits, nullptr, 16));
    } else if (!prefixed && dec && digits.size() <= 18) {
      out += std::to_string(std::stoull(digits, nullptr, 10));
    } else if (hex) {
      for (char c : run) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += run;
    }
  }
  return out;
}

}  // namespace imgsec_test
