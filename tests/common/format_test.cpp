// The formatter: conversions, flags, line endings, status names, truncation and bounds, and the
// checked C++ entries against the va_list core.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "common/format.h"

namespace {

// Compares the formatter's output and returned count with literal expectations. Conversion cases
// mostly go through EXPECT_FORMAT, which sends one format through the checked entries and, by way
// of the variadic shims CoreAscii and CoreUcs2, through the va_list functions, in 8-bit and 16-bit
// characters. Buffer cases call the checked entries directly with a chosen capacity and look at
// fill patterns to see what was touched. The static_asserts at the end run the argument checker at
// compile time, so a disagreement there stops the build instead of failing a test.
UINTN CoreAscii(CHAR8* buffer, UINTN chars, const CHAR8* format, ...) {
  va_list ap;
  va_start(ap, format);
  const UINTN n = FormatAsciiV(buffer, chars, format, ap);
  va_end(ap);
  return n;
}

// The capacity is in bytes, as for FormatUcs2, so the macro passes sizeof(uc), which is 512 for
// its 256 characters.
UINTN CoreUcs2(CHAR16* buffer, UINTN bytes, const CHAR16* format, ...) {
  va_list ap;
  va_start(ap, format);
  const UINTN n = FormatUcs2V(buffer, bytes, format, ap);
  va_end(ap);
  return n;
}

// Keeps only the low byte of each character, so the comparison is exact only for text up to 0xFF;
// the expected texts here are ASCII.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

// Formats through the checked entry and through the va_list core, in both character widths,
// and checks that all four agree with `expected` (the UCS-2 output compared character by
// character) and that the return value counts exactly what was written.
#define EXPECT_FORMAT(expected, fmt, ...)                                                        \
  do {                                                                                          \
    const std::string want = (expected);                                                        \
    CHAR8 a[256], ac[256];                                                                      \
    const UINTN na = FormatAscii(a, sizeof(a), fmt __VA_OPT__(, ) __VA_ARGS__);                 \
    const UINTN nac = CoreAscii(ac, sizeof(ac), fmt __VA_OPT__(, ) __VA_ARGS__);                \
    EXPECT_EQ(std::string(a, na), want) << "format " << fmt;                                    \
    EXPECT_EQ(std::strlen(a), na) << "format " << fmt;                                          \
    EXPECT_EQ(std::string(ac, nac), want) << "core, format " << fmt;                            \
    CHAR16 u[256], uc[256];                                                                     \
    const UINTN nu = FormatUcs2(u, sizeof(u), u"" fmt __VA_OPT__(, ) __VA_ARGS__);              \
    const UINTN nuc = CoreUcs2(uc, sizeof(uc), u"" fmt __VA_OPT__(, ) __VA_ARGS__);             \
    EXPECT_EQ(Narrow(std::u16string(u, nu)), want) << "UCS-2, format " << fmt;                  \
    EXPECT_EQ(u[nu], 0);                                                                        \
    EXPECT_EQ(Narrow(std::u16string(uc, nuc)), want) << "UCS-2 core, format " << fmt;           \
  } while (0)

// EXPECT_FORMAT glues u"" to the format, so the format must be a string literal. It evaluates the
// arguments four times, so they must have no side effects, and the expected text must stay below
// the 256 characters of its buffers.
TEST(FormatTest, NumbersAndFlags) {
  EXPECT_FORMAT("FF", "%x", 255);
  EXPECT_FORMAT("FF", "%X", 255u);
  EXPECT_FORMAT("0000001F", "%08x", 0x1F);
  EXPECT_FORMAT("42    |", "%-6d|", 42);
  EXPECT_FORMAT("   -42", "%6d", -42);
  // The sign counts towards the width and stands before the zeros: '-', three zeros and "42" fill
  // the six places.
  EXPECT_FORMAT("-00042", "%06d", -42);
  EXPECT_FORMAT("1,234,567", "%,d", 1234567);
  EXPECT_FORMAT("-1,234,567", "%,d", -1234567);
  EXPECT_FORMAT("123", "%,d", 123);
  EXPECT_FORMAT("1,000", "%,u", 1000u);
  EXPECT_FORMAT("  12,345", "%,08d", 12345);  // ',' cancels '0'
  EXPECT_FORMAT("+42", "%+d", 42);
  EXPECT_FORMAT(" 42", "% d", 42);
  EXPECT_FORMAT("+42", "%+ d", 42);  // '+' wins over blank
  EXPECT_FORMAT("-42", "%+d", -42);
  EXPECT_FORMAT("42", "%+u", 42u);  // '+' is ignored for %u
  // The blank flag still works for %u, although '+' does not.
  EXPECT_FORMAT(" 42", "% u", 42u);
  EXPECT_FORMAT("+2A", "%+x", 42);
  EXPECT_FORMAT("000A", "%4X", 0xA);  // %X implies '0'
  EXPECT_FORMAT("   A", "%4x", 0xA);
  EXPECT_FORMAT("A   |", "%-4X|", 0xA);  // '-' disables the zero fill
  // For integers the precision is the least number of digits, filled up with zeros.
  EXPECT_FORMAT("00042", "%.5d", 42);
  // The precision counts digits only and the sign comes on top: five digits and '-' make six
  // characters, while %06d counts the sign within its six.
  EXPECT_FORMAT("-00042", "%.5d", -42);
  // Zero with precision 0 has no digits at all; a width, as in the next case, still yields its
  // blanks.
  EXPECT_FORMAT("", "%.0d", 0);
  EXPECT_FORMAT("     ", "%5.0d", 0);
  EXPECT_FORMAT("0", "%d", 0);
  EXPECT_FORMAT("-1", "%d", -1);
  EXPECT_FORMAT("FFFFFFFF", "%x", -1);  // 32-bit, taken as unsigned
  EXPECT_FORMAT("4294967295", "%u", 0xFFFFFFFFu);
  // The lowest INT64 has no positive counterpart, so negating it as a signed value would overflow.
  // It is spelled as -max - 1 because the literal 9223372036854775808 does not fit a signed 64-bit
  // type.
  EXPECT_FORMAT("-9223372036854775808", "%ld", INT64(-9223372036854775807LL - 1));
  EXPECT_FORMAT("18446744073709551615", "%lu", ~UINT64{0});
  EXPECT_FORMAT("FFFFFFFFFFFFFFFF", "%lx", ~UINT64{0});
  // 'L' means the same as 'l'. This is the longest grouped number: 20 digits and six commas.
  EXPECT_FORMAT("18,446,744,073,709,551,615", "%,Lu", ~UINT64{0});
  // '*' reads a whole UINTN from the argument list, so the width is passed as UINTN{5}; a plain
  // int would have the wrong size in the va_list path.
  EXPECT_FORMAT("   42", "%*d", UINTN{5}, 42);
  EXPECT_FORMAT("42   |", "%-*d|", UINTN{5}, 42);
  EXPECT_FORMAT("00042", "%.*d", UINTN{5}, 42);
  EXPECT_FORMAT("1234ABCD", "%p", reinterpret_cast<void*>(0x1234ABCD));
  // A width on %p fills with zeros without a '0' flag: eight digits get eight zeros in front.
  EXPECT_FORMAT("000000001234ABCD", "%16p", reinterpret_cast<void*>(0x1234ABCD));
  EXPECT_FORMAT("1234ABCD", "%+ p", reinterpret_cast<void*>(0x1234ABCD));
  // A null pointer prints as the number 0 here, whereas the string, GUID and time conversions
  // print a text for it.
  EXPECT_FORMAT("0", "%p", nullptr);
  EXPECT_FORMAT("12345678", "%d", 12345678);
}

TEST(FormatTest, StringsCharactersAndLiterals) {
  EXPECT_FORMAT("abc", "%.3a", "abcdef");
  // A precision above the length of the string also acts as a minimum: three characters at .6 come
  // out right-aligned in six places.
  EXPECT_FORMAT("   abc", "%.6a", "abc");
  EXPECT_FORMAT("  abc", "%5a", "abc");
  EXPECT_FORMAT("abc  |", "%-5a|", "abc");
  EXPECT_FORMAT("", "%a", "");
  // %s takes a 16-bit string and %a an 8-bit one whatever the output width, so each string case
  // converts characters in one of the two widths.
  EXPECT_FORMAT("wide", "%s", u"wide");
  EXPECT_FORMAT("wi", "%.2S", u"wide");
  EXPECT_FORMAT("<null string>", "%s", static_cast<const CHAR16*>(nullptr));
  // A bare nullptr passed through '...' arrives as a void pointer, so the va_list path can read it
  // as the pointer it expects.
  EXPECT_FORMAT("<null string>", "%a", nullptr);
  EXPECT_FORMAT("<null guid>", "%g", nullptr);
  EXPECT_FORMAT("<null time>", "%t", nullptr);
  EXPECT_FORMAT("x", "%c", UINTN{'x'});
  EXPECT_FORMAT("  x", "%3c", UINTN{'x'});
  EXPECT_FORMAT("A", "%c", UINTN{0x10041});  // truncated to 16 bits
  EXPECT_FORMAT("100%", "100%%");
  // An unknown conversion letter is printed as it stands and takes no argument.
  EXPECT_FORMAT("k", "%k");
  EXPECT_FORMAT("ab", "ab%");   // the format ends right after '%'
  EXPECT_FORMAT("ab", "ab%-5");  // ... or inside the conversion
}

// Bytes 0x80 to 0xFF of an ASCII argument (an ATA serial number, a Latin-1 name) become the
// code points U+0080 to U+00FF in UCS-2 output, and stay the same bytes in ASCII output.
TEST(FormatTest, HighAsciiBytesKeepTheirValue) {
  const CHAR8 text[] = {'S', static_cast<CHAR8>(0x80), static_cast<CHAR8>(0xE9), static_cast<CHAR8>(0xFF), 0};
  CHAR16 u[16];
  ASSERT_EQ(FormatUcs2(u, sizeof(u), u"%a|%.2a", text, text), 7u);
  EXPECT_EQ(std::u16string(u, 7), (std::u16string{u'S', 0x0080, 0x00E9, 0x00FF, u'|', u'S', 0x0080}));
  CHAR8 a[16];
  ASSERT_EQ(FormatAscii(a, sizeof(a), "%a", text), 4u);
  EXPECT_EQ(std::string(a, 4), std::string(text, 4));
}

TEST(FormatTest, GuidTimeAndStatus) {
  // The first three fields print as numbers; the eight bytes print in memory order, split after
  // the second. The distinct values make any swap show.
  const EFI_GUID g = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0xA5, 0xB6, 0xC7, 0xD8}};
  EXPECT_FORMAT("12345678-9ABC-DEF0-0102-0304A5B6C7D8", "%g", &g);
  EXPECT_FORMAT("[12345678-9ABC-DEF0-0102-0304A5B6C7D8]", "[%g]", &g);
  EFI_TIME t = {};
  // Each field has a different value, so an exchange of month and day or hour and minute changes
  // the text.
  t.Year = 2021;
  t.Month = 3;
  t.Day = 4;
  t.Hour = 5;
  t.Minute = 6;
  EXPECT_FORMAT("03/04/2021  05:06", "%t", &t);

  struct StatusCase {
    EFI_STATUS Status;
    const char* Text;
  };
  // Codes without a name fall back to eight hex digits of the low part: error 34 is 0x22 and
  // prints 00000022, with the error bit outside the digits shown.
  const StatusCase cases[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {6, "00000006"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EfiEncodeError(29), "Reserved (29)"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EfiEncodeError(34), "00000022"},
      {EFI_ERROR_BIT, "00000000"},  // error index 0 has no name
      {EFI_NOT_AVAILABLE_YET, "00000002"},
  };
  for (const StatusCase& c : cases) EXPECT_FORMAT(c.Text, "%r", c.Status);
}

TEST(FormatTest, LineEndings) {
  EXPECT_FORMAT("abc\r\n", "abc\n");
  EXPECT_FORMAT("a\r\nb", "a\n\rb");  // LF CR: one pair, the CR consumed
  EXPECT_FORMAT("a\r\nb", "a\r\nb");
  EXPECT_FORMAT("a\rb", "a\rb");
  // Two line feeds in a row stay two line ends; only a CR next to a line feed is absorbed.
  EXPECT_FORMAT("a\r\n\r\nb", "a\n\nb");
  EXPECT_FORMAT("a\r\nb", "a%\nb");  // the same rules directly after '%'
  EXPECT_FORMAT("a\r\nb", "a%\r\nb");
  EXPECT_FORMAT("a\rb", "a%\rb");
  CHAR8 out[16];
  // The count includes the added CR: three letters and two line-end characters make five.
  EXPECT_EQ(FormatAscii(out, sizeof(out), "abc\n"), 5u);
}

TEST(FormatTest, BufferCapacityAndTruncation) {
  CHAR16 name[16];
  // The pattern marks slots that the formatter has not touched.
  for (CHAR16& c : name) c = 0x5A5A;
  // 18 bytes are nine characters, exactly "Boot002A" and its terminator.
  EXPECT_EQ(FormatUcs2(name, 18, u"Boot%04X", 0x2A), 8u);
  EXPECT_EQ(std::u16string(name), u"Boot002A");
  // A width is only a minimum, so 0x12345 keeps its five digits, and the ninth character of
  // "Boot12345" falls to the terminator.
  EXPECT_EQ(FormatUcs2(name, 18, u"Boot%04X", 0x12345), 8u);
  EXPECT_EQ(std::u16string(name), u"Boot1234");
  EXPECT_EQ(name[9], 0x5A5A);  // the tenth slot is outside the 18 bytes

  // An odd byte count: the capacity is the whole characters it holds.
  EXPECT_EQ(FormatUcs2(name, 7, u"abcdef"), 2u);
  // Seven bytes hold three whole characters: "ab" and the terminator.
  EXPECT_EQ(std::u16string(name), u"ab");

  CHAR8 one[2] = {'x', 'y'};
  // With room for one character only the terminator is written, and the next byte keeps its 'y'.
  EXPECT_EQ(FormatAscii(one, 1, "abc"), 0u);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(one[1], 'y');

  CHAR8 crlf[4];
  EXPECT_EQ(FormatAscii(crlf, 3, "a\n"), 2u);  // the pair is cut after CR
  EXPECT_EQ(std::string(crlf), "a\r");
}

TEST(FormatTest, InvalidPreconditionsWriteNothing) {
  CHAR8 buffer[8];
  std::memset(buffer, 'q', sizeof(buffer));
  EXPECT_EQ(FormatAscii(buffer, 0, "abc"), 0u);
  // The capacity is refused for its value alone. It must be turned down before any write, since
  // the real buffer has only eight bytes.
  EXPECT_EQ(FormatAscii(buffer, kMaxStringChars + 1, "abc"), 0u);
  EXPECT_EQ(FormatAscii(nullptr, 8, "abc"), 0u);
  EXPECT_EQ(FormatAscii(buffer, 8, RuntimeFormat(static_cast<const CHAR8*>(nullptr))), 0u);
  // The refused calls share this buffer, so one look at its first byte covers them: not even a
  // terminator was written.
  EXPECT_EQ(buffer[0], 'q');
  CHAR16 wide[4] = {0x5151, 0x5151, 0x5151, 0x5151};
  EXPECT_EQ(FormatUcs2(wide, 1, u"abc"), 0u);  // one byte holds no character
  // The limit counts characters and this entry takes bytes, hence the factor of two.
  EXPECT_EQ(FormatUcs2(wide, (kMaxStringChars + 1) * 2, u"abc"), 0u);
  EXPECT_EQ(wide[0], 0x5151);
}

TEST(FormatTest, FormatLongerThanTheLimitYieldsNothing) {
  // A format of exactly the limit is still accepted and is cut to the 15 characters that fit
  // before the terminator.
  std::string format(kMaxStringChars, 'a');
  CHAR8 out[16];
  EXPECT_EQ(FormatAscii(out, sizeof(out), RuntimeFormat(format.c_str())), 15u);
  format.push_back('a');
  EXPECT_EQ(FormatAscii(out, sizeof(out), RuntimeFormat(format.c_str())), 0u);
  // Unlike a bad buffer or capacity, an overlong format leaves a terminated empty string, because
  // the output buffer itself is usable.
  EXPECT_EQ(out[0], 0);
}

TEST(FormatTest, StringArgumentsAreBoundedAtTheLimit) {
  // No terminator within the limit: the string is read up to the limit and not one character
  // further (the allocation ends there, so ASan sees any overrun).
  std::vector<CHAR8> huge(kMaxStringChars, 'z');
  std::vector<CHAR8> out(kMaxStringChars);
  const UINTN n = FormatAscii(out.data(), out.size(), "%a", static_cast<const CHAR8*>(huge.data()));
  // The output has as many slots as the string has characters, and the terminator takes one of
  // them.
  EXPECT_EQ(n, kMaxStringChars - 1);
  std::vector<CHAR16> wide(kMaxStringChars, u'z');
  CHAR8 small[8];
  EXPECT_EQ(FormatAscii(small, sizeof(small), "%s", static_cast<const CHAR16*>(wide.data())), 7u);
}

TEST(FormatTest, NeverWritesPastItsBuffer) {
  const EFI_GUID g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EFI_TIME t = {};
  for (UINTN capacity = 1; capacity <= 48; ++capacity) {
    // Eight slots behind the stated capacity hold a pattern that must survive.
    std::vector<CHAR16> buffer(capacity + 8, 0x7777);
    CHAR16* b = buffer.data();
    const UINTN bytes = capacity * 2;
    // The formats write to the same buffer one after another, with widths and precisions far
    // beyond it: all ones in a UINTN, and a 24-digit number in the format itself. The pattern is
    // checked once after them all, so a failure names the capacity but not the format.
    const UINTN results[] = {
        FormatUcs2(b, bytes, u"%g|%t|%r", &g, &t, EFI_NOT_FOUND),
        FormatUcs2(b, bytes, u"%*d", ~UINTN{0}, 1),
        FormatUcs2(b, bytes, u"%.*s", ~UINTN{0}, u"abc"),
        FormatUcs2(b, bytes, u"%,40lu%-30x\n\n\n", ~UINT64{0}, 5),
        FormatUcs2(b, bytes, u"%0999999999999999999999999d", 7),
    };
    // The terminator always needs a slot, so the count stays below the capacity; at capacity 1 it
    // must be 0.
    for (UINTN r : results) EXPECT_LT(r, capacity);
    for (UINTN i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x7777) << "capacity " << capacity;
  }
}

TEST(FormatTest, RuntimeFormatsAreCheckedWhenTheyRun) {
  CHAR16 out[32];
  const bool upper = true;
  // The format is picked at run time, so it goes in through RuntimeFormat and its arguments are
  // checked during the call.
  EXPECT_EQ(FormatUcs2(out, sizeof(out), RuntimeFormat(upper ? u"Boot%04X" : u"Boot%04x"), 0x2Bu), 8u);
  EXPECT_EQ(std::u16string(out), u"Boot002B");
  // A 64-bit value for %d, a missing argument, a surplus one, a number for %s: empty output.
  EXPECT_EQ(FormatUcs2(out, sizeof(out), RuntimeFormat(u"%d"), UINT64{1}), 0u);
  // The buffer held "Boot002B" from the call above, so this shows that a refused format clears the
  // old text.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(FormatUcs2(out, sizeof(out), RuntimeFormat(u"%d %d"), 1), 0u);
  EXPECT_EQ(FormatUcs2(out, sizeof(out), RuntimeFormat(u"%d"), 1, 2), 0u);
  EXPECT_EQ(FormatUcs2(out, sizeof(out), RuntimeFormat(u"%s"), 1), 0u);
  EXPECT_EQ(FormatUcs2(out, sizeof(out), RuntimeFormat(u"%*d"), 5, 1), 0u);  // '*' takes a UINTN
}

// The argument checker agrees with the formatter on what each conversion consumes.
namespace fd = format_detail;
// Passes only the argument types to CheckFormat, so no values are needed and the result is usable
// in a static_assert.
template <class... Args> constexpr fd::Fault Check(const char* f) {
  return fd::CheckFormat(f, fd::ArgClassList<Args...>::Values, sizeof...(Args));
}
static_assert(Check<int>("%d") == fd::Fault::None);
// A UINT16 is promoted to int in a variadic call, so it counts as a 32-bit integer.
static_assert(Check<UINT16>("%04X") == fd::Fault::None);
static_assert(Check<UINT64>("%d") == fd::Fault::Needs32BitInteger);
static_assert(Check<int>("%ld") == fd::Fault::Needs64BitInteger);
static_assert(Check<UINTN, int>("%*d") == fd::Fault::None);
// Arguments are taken in the order width, precision, value.
static_assert(Check<UINTN, UINTN, int>("%*.*d") == fd::Fault::None);
static_assert(Check<int, int>("%*d") == fd::Fault::Needs64BitInteger);
static_assert(Check<UINTN>("%*k") == fd::Fault::None);  // '*' is consumed whatever the type
static_assert(Check<const CHAR16*>("%a") == fd::Fault::NeedsAsciiString);
static_assert(Check<const CHAR8*>("%s") == fd::Fault::NeedsUcs2String);
static_assert(Check<int>("%g") == fd::Fault::NeedsGuidPointer);
static_assert(Check<const EFI_GUID*>("%g") == fd::Fault::None);
static_assert(Check<EFI_TIME*>("%t") == fd::Fault::None);
static_assert(Check<int>("%p") == fd::Fault::NeedsPointer);
static_assert(Check<int*>("%p") == fd::Fault::None);
static_assert(Check<EFI_STATUS>("%r") == fd::Fault::None);
// A status is as wide as UINTN, so an int is too narrow for %r.
static_assert(Check<int>("%r") == fd::Fault::Needs64BitInteger);
static_assert(Check<>("%d") == fd::Fault::TooFewArguments);
static_assert(Check<int, int>("%d") == fd::Fault::TooManyArguments);
// Neither "%%" nor a '%' at the very end takes an argument, so the one int belongs to %d.
static_assert(Check<int>("%%%d%") == fd::Fault::None);
static_assert(Check<>("%\n%\r%%") == fd::Fault::None);

}  // namespace
