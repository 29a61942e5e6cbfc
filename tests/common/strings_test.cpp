// Bounded string routines and byte primitives.
#include <gtest/gtest.h>
#include <cstring>

#include <vector>

#include "common/bytes.h"
#include "common/strings.h"

namespace {

TEST(StringsTest, Ucs2LengthBounded) {
  EXPECT_EQ(Ucs2LengthBounded(nullptr, 10), 0u);
  EXPECT_EQ(Ucs2LengthBounded(u"abc", 0), 0u);
  EXPECT_EQ(Ucs2LengthBounded(u"abc", 10), 3u);
  EXPECT_EQ(Ucs2LengthBounded(u"abc", 2), 2u);
  // There is no terminator here, so only the bound can stop the scan. A result equal to the bound
  // therefore means that no terminator was seen within it.
  const CHAR16 unterminated[2] = {u'a', u'b'};
  EXPECT_EQ(Ucs2LengthBounded(unterminated, 2), 2u);
}

TEST(StringsTest, Ucs2CopyChecked) {
  CHAR16 dest[4] = {u'x', u'x', u'x', u'x'};
  struct Case {
    CHAR16* Dest;
    UINTN Max;
    const CHAR16* Source;
    EFI_STATUS Expected;
  };
  // Max counts characters including the terminator: "abcd" needs 5 and fails with 4, while "abc"
  // below fills all 4 exactly.
  const Case cases[] = {
      {nullptr, 4, u"a", EFI_INVALID_PARAMETER},
      {dest, 4, nullptr, EFI_INVALID_PARAMETER},
      {dest, 0, u"a", EFI_INVALID_PARAMETER},
      {dest, kMaxStringChars + 1, u"a", EFI_INVALID_PARAMETER},
      {dest, 4, u"abcd", EFI_BUFFER_TOO_SMALL},
      {dest, 4, u"abcdef", EFI_BUFFER_TOO_SMALL},
  };
  // The x fill is the marker: each refusal must come before the first store, and so must leave
  // dest[0] as it was, even where dest is not the buffer passed.
  for (const Case& c : cases) {
    EXPECT_EQ(Ucs2CopyChecked(c.Dest, c.Max, c.Source), c.Expected);
    EXPECT_EQ(dest[0], u'x');  // nothing written on failure
  }
  EXPECT_EQ(Ucs2CopyChecked(dest, 4, u"abc"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(dest), u"abc");

  CHAR16 overlap[8] = u"abc";
  // The source occupies elements 0 to 3 with its terminator and the destination starts at 1, so
  // the copy is refused although 7 elements would hold it.
  EXPECT_EQ(Ucs2CopyChecked(overlap + 1, 7, overlap), EFI_ACCESS_DENIED);
  EXPECT_EQ(std::u16string(overlap), u"abc");
}

TEST(StringsTest, Ucs2CopyCheckedN) {
  CHAR16 dest[4] = {u'x', u'x', u'x', u'x'};
  // The count stops the copy after two characters and a terminator is still added, which leaves a,
  // b, 0, x in dest.
  EXPECT_EQ(Ucs2CopyCheckedN(dest, 4, u"abcdef", 2), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(dest), u"ab");
  EXPECT_EQ(Ucs2CopyCheckedN(dest, 4, u"ab", 10), EFI_SUCCESS);  // the shorter of the two
  EXPECT_EQ(std::u16string(dest), u"ab");
  // Four characters are wanted and the terminator makes five, one more than dest holds. The text
  // is not cut to fit.
  EXPECT_EQ(Ucs2CopyCheckedN(dest, 4, u"abcdef", 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Ucs2CopyCheckedN(dest, 4, u"abcdef", kMaxStringChars + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ucs2CopyCheckedN(dest, 0, u"a", 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ucs2CopyCheckedN(nullptr, 4, u"a", 1), EFI_INVALID_PARAMETER);
  CHAR16 overlap[8] = u"abcdef";
  EXPECT_EQ(Ucs2CopyCheckedN(overlap + 2, 6, overlap, 3), EFI_ACCESS_DENIED);
  // Source and destination side by side (no shared byte) are fine.
  CHAR16 pair[8] = u"ab";
  // The source with its terminator ends at element 2 and the destination begins at 3.
  EXPECT_EQ(Ucs2CopyCheckedN(pair + 3, 5, pair, 2), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(pair + 3), u"ab");
}

TEST(StringsTest, Ucs2Compare) {
  EXPECT_EQ(Ucs2Compare(u"abc", u"abc"), 0);
  EXPECT_EQ(Ucs2Compare(u"abd", u"abc"), 1);
  // The result is the difference of the first unequal characters, not just a sign. The shorter
  // text supplies its terminator, so this is 0 - 99.
  EXPECT_EQ(Ucs2Compare(u"ab", u"abc"), -static_cast<INTN>(u'c'));
  EXPECT_EQ(Ucs2Compare(u"\xFFFF", u"a"), 0xFFFF - u'a');  // unsigned characters
}

TEST(StringsTest, AsciiDecimalToU64) {
  struct Case {
    const char* Text;
    EFI_STATUS Status;
    UINT64 Value;
  };
  // Leading blanks, tabs and zeros are skipped and parsing ends at the first non-digit, so text
  // without digits gives 0 with success. Overflow is judged by value, not by digit count: the
  // zero-padded maximum passes, while one more than the maximum saturates and reports
  // EFI_UNSUPPORTED.
  const Case cases[] = {
      {"0", EFI_SUCCESS, 0},
      {"", EFI_SUCCESS, 0},
      {" \t 00042abc", EFI_SUCCESS, 42},
      {"x12", EFI_SUCCESS, 0},
      {"18446744073709551615", EFI_SUCCESS, ~UINT64{0}},
      {"000000000000000000000018446744073709551615", EFI_SUCCESS, ~UINT64{0}},
      {"18446744073709551616", EFI_UNSUPPORTED, ~UINT64{0}},
      {"99999999999999999999999", EFI_UNSUPPORTED, ~UINT64{0}},
  };
  for (const Case& c : cases) {
    UINT64 v = 7;
    EXPECT_EQ(AsciiDecimalToU64(c.Text, &v), c.Status) << c.Text;
    EXPECT_EQ(v, c.Value) << c.Text;
  }
  UINT64 v = 7;
  EXPECT_EQ(AsciiDecimalToU64(nullptr, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiDecimalToU64("1", nullptr), EFI_INVALID_PARAMETER);
  // Length is tested ahead of the value: these digits would also overflow, yet the status is
  // EFI_INVALID_PARAMETER and v keeps its 7 instead of saturating.
  std::string tooLong(kMaxStringChars + 1, '1');
  EXPECT_EQ(AsciiDecimalToU64(tooLong.c_str(), &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(v, 7u);
}

TEST(StringsTest, AsciiHexToBytes) {
  // Four digits make two bytes. The 0xEE marker in out[2] shows that the rest of the buffer is not
  // cleared.
  UINT8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(AsciiHexToBytes("0aFf", 4, out, sizeof(out)), EFI_SUCCESS);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0xEE);
  UINT8 keep[2] = {0x11, 0x22};
  EXPECT_EQ(AsciiHexToBytes("12g4", 4, keep, 2), EFI_UNSUPPORTED);
  EXPECT_EQ(keep[0], 0x11);  // all characters are tested before anything is written
  EXPECT_EQ(AsciiHexToBytes("123", 3, keep, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiHexToBytes("123456", 6, keep, 2), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(AsciiHexToBytes(nullptr, 2, keep, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiHexToBytes("12", kMaxStringChars + 2, keep, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('c'), 12);
  EXPECT_EQ(HexDigitValue('F'), 15);
}

TEST(BytesTest, Primitives) {
  UINT8 b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Bytes 2 to 4 are both source and destination. Copying upwards would read bytes already
  // replaced and give 1, 2, 1, 2, 1, 2, 1, 8, so this direction has to start from the end.
  CopyBytes(b + 2, b, 5);  // overlapping, forwards
  EXPECT_EQ(std::vector<UINT8>(b, b + 8), (std::vector<UINT8>{1, 2, 1, 2, 3, 4, 5, 8}));
  CopyBytes(b, b + 2, 5);  // overlapping, backwards
  EXPECT_EQ(std::vector<UINT8>(b, b + 8), (std::vector<UINT8>{1, 2, 3, 4, 5, 4, 5, 8}));
  FillBytes(b, 3, 0xAB);
  EXPECT_EQ(b[2], 0xAB);
  EXPECT_EQ(b[3], 4);
  ZeroBytes(b, 8);
  EXPECT_EQ(CompareBytes(b, b + 1, 7), 0);
  const UINT8 x[2] = {1, 0xF0}, y[2] = {1, 0x10};
  // Bytes compare as unsigned: 240 - 16 = 224. As signed values the first operand would be -16 and
  // the order would flip.
  EXPECT_EQ(CompareBytes(x, y, 2), 0xF0 - 0x10);
  EXPECT_EQ(CompareBytes(y, x, 2), 0x10 - 0xF0);
}

// Copies of every length up to 40 between buffers that overlap by every distance, in both
// directions, and between disjoint ones, against memmove: word-sized steps must not read
// source bytes a step has already overwritten.
TEST(BytesTest, CopiesOverlappingInEitherDirectionAsMemmove) {
  constexpr size_t kSize = 96;
  UINT8 start[kSize];
  for (size_t i = 0; i < kSize; ++i) start[i] = static_cast<UINT8>(i * 7 + 1);
  for (size_t length = 0; length <= 40; ++length)
    for (size_t from = 0; from <= 50; ++from)
      for (size_t to = 0; to <= 50; ++to) {
        UINT8 got[kSize], want[kSize];
        std::memcpy(got, start, kSize);
        std::memcpy(want, start, kSize);
        CopyBytes(got + to, got + from, length);
        std::memmove(want + to, want + from, length);
        ASSERT_EQ(std::memcmp(got, want, kSize), 0) << "length " << length << " from " << from << " to " << to;
      }
}

}  // namespace
