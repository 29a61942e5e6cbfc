// libFuzzer target for the formatter: the format string, the buffer size and the character
// width come from the input; the buffer is allocated to exactly that size, so ASan sees any
// write past it. Arguments are words that are either NULL or a pointer to zeroed memory, which
// every conversion can take (as a number, a string, a GUID or a time).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/format.h"

namespace {

// A format consumes at most one argument per character; formats are cut to this length.
constexpr size_t kMaxFormat = 96;

alignas(16) const uint8_t kZeros[64] = {};

const void* Arg(const uint8_t* selectors, size_t i) { return (selectors[i / 8] >> (i % 8)) & 1 ? kZeros : nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 + 12) return 0;
  const size_t capacity = (data[0] | (data[1] << 8)) % 1200;  // characters, 0 allowed
  const bool wide = data[2] & 1;
  const bool oddBytes = data[2] & 2;
  const uint8_t* selectors = data + 3;  // 96 bits: which argument is NULL
  data += 15;
  size -= 15;
  const size_t n = size < kMaxFormat ? size : kMaxFormat;

  // The 96 arguments, one per format character at most.
#define A(i) Arg(selectors, i)
#define ARGS12(b) A(b), A(b + 1), A(b + 2), A(b + 3), A(b + 4), A(b + 5), A(b + 6), A(b + 7), A(b + 8), A(b + 9), A(b + 10), A(b + 11)
#define ARGS96 ARGS12(0), ARGS12(12), ARGS12(24), ARGS12(36), ARGS12(48), ARGS12(60), ARGS12(72), ARGS12(84)
  if (wide) {
    std::vector<CHAR16> format(n + 1, 0);
    for (size_t i = 0; i < n && 2 * i + 1 < size; ++i) format[i] = static_cast<CHAR16>(data[2 * i] | (data[2 * i + 1] << 8));
    const size_t bytes = capacity * 2 + (oddBytes ? 1 : 0);
    auto* buffer = static_cast<CHAR16*>(std::malloc(bytes == 0 ? 1 : bytes));
    const UINTN written = format_detail::FormatUcs2Variadic(buffer, bytes, format.data(), ARGS96);
    if (capacity > 0) {
      if (written >= capacity || buffer[written] != 0) std::abort();
    } else if (written != 0) {
      std::abort();
    }
    std::free(buffer);
  } else {
    std::vector<CHAR8> format(data, data + n);
    format.push_back(0);
    auto* buffer = static_cast<CHAR8*>(std::malloc(capacity == 0 ? 1 : capacity));
    const UINTN written = format_detail::FormatAsciiVariadic(buffer, capacity, format.data(), ARGS96);
    if (capacity > 0) {
      if (written >= capacity || buffer[written] != 0 || std::strlen(buffer) > written) std::abort();
    } else if (written != 0) {
      std::abort();
    }
    std::free(buffer);
  }
  return 0;
}
