// The formatted-text routine: printf-style formatting into a caller's fixed-size buffer. It never
// allocates, always terminates the output (when the buffer is usable at all) and silently
// truncates what does not fit. Both entries return the number of characters written, not
// counting the terminating zero.
//
//   FormatUcs2   UCS-2 format, UCS-2 output, buffer size in BYTES
//   FormatAscii  ASCII format, ASCII output, buffer size in CHARACTERS
//
// Conversions: %d %u %x %X (32-bit; with 'l' or 'L' 64-bit), %p, %a (ASCII string), %s %S
// (UCS-2 string), %c, %g (EFI_GUID*), %t (EFI_TIME*), %r (EFI_STATUS by name), %%. Flags '-',
// '+', ' ', ',', '0', width and precision digits, '*' (width or precision from the next
// argument, a UINTN). Hexadecimal digits are always upper case. A line feed is written as
// carriage return plus line feed.
//
// The C++ entries check the arguments against the conversions. With a literal format the check
// happens at compile time:
//
//   CHAR16 name[9];
//   FormatUcs2(name, sizeof(name), u"Boot%04X", optionNumber);   // optionNumber: UINT16
//   FormatUcs2(name, sizeof(name), u"Boot%04X", UINT64{1});      // error: %X takes 32 bits
//
// A format chosen at run time is wrapped in RuntimeFormat(); its arguments are then checked when
// the call runs, and a mismatch produces an empty string:
//
//   FormatUcs2(name, sizeof(name), RuntimeFormat(upper ? u"Boot%04X" : u"Boot%04x"), number);
//
// The argument rules: %d %u %x %X take an integer of at most 32 bits, and exactly 64 bits with
// 'l'/'L'; '*', %c and %r take a 64-bit integer (UINTN, EFI_STATUS); %a takes a CHAR8 pointer,
// %s/%S a CHAR16 pointer, %g an EFI_GUID pointer, %t an EFI_TIME pointer, %p any pointer; each
// pointer may be nullptr.
//
// FormatUcs2V / FormatAsciiV are the va_list cores behind these entries; their arguments must
// follow the same rules, as C variadic arguments after default promotion.
#pragma once

#include <stdarg.h>

#include "common/strings.h"
#include "common/type_traits.h"
#include "uefi/base.h"

UINTN FormatUcs2V(CHAR16* buffer, UINTN bufferSizeBytes, const CHAR16* format, va_list args);
UINTN FormatAsciiV(CHAR8* buffer, UINTN bufferChars, const CHAR8* format, va_list args);

namespace format_detail {

// Flags of one conversion.
inline constexpr UINT32 kLeft = 1u << 0;
inline constexpr UINT32 kPlus = 1u << 1;
inline constexpr UINT32 kBlank = 1u << 2;
inline constexpr UINT32 kComma = 1u << 3;
inline constexpr UINT32 kZero = 1u << 4;
inline constexpr UINT32 kLong = 1u << 5;
inline constexpr UINT32 kHasWidth = 1u << 6;
inline constexpr UINT32 kHasPrecision = 1u << 7;

// Widths and precisions are kept below this: any larger value fills every buffer the formatter
// accepts, so capping does not change what is printed.
inline constexpr UINTN kFieldCap = kMaxStringChars + 1;

struct ConversionSpec {
  UINT32 Flags = 0;
  UINTN Width = 0;
  UINTN Precision = 1;
  UINT16 Type = 0;  // the type character; 0 when the format ends inside the conversion
};

constexpr UINTN CapField(UINTN v) { return v > kFieldCap ? kFieldCap : v; }

// Parses the flag, width and precision characters after a '%' and the type character. `f`
// points just after the '%'; the return value points after the type character (or at the
// terminating zero). `star` is called for every '*' and returns the argument it consumed.
template <class CharT, class StarFn>
constexpr const CharT* ParseConversion(const CharT* f, ConversionSpec& spec, StarFn&& star) {
  bool inPrecision = false;
  for (;;) {
    const UINT16 c = static_cast<UINT16>(static_cast<traits::RemoveCv<CharT>>(*f));
    switch (c) {
      case '-': spec.Flags |= kLeft; ++f; continue;
      case '+': spec.Flags |= kPlus; ++f; continue;
      case ' ': spec.Flags |= kBlank; ++f; continue;
      case ',': spec.Flags |= kComma; ++f; continue;
      case 'l':
      case 'L': spec.Flags |= kLong; ++f; continue;
      case '.':
        inPrecision = true;
        spec.Flags |= kHasPrecision;
        spec.Precision = 0;
        ++f;
        continue;
      case '*': {
        const UINTN v = CapField(star());
        if (inPrecision) {
          spec.Precision = v;
        } else {
          spec.Width = v;
          spec.Flags |= kHasWidth;
        }
        ++f;
        continue;
      }
      default: break;
    }
    if (c >= '0' && c <= '9') {
      if (c == '0' && !inPrecision && (spec.Flags & kHasWidth) == 0) spec.Flags |= kZero;
      UINTN v = 0;
      while (*f >= '0' && *f <= '9') {
        v = CapField(v * 10 + static_cast<UINTN>(*f - '0'));
        ++f;
      }
      if (inPrecision) {
        spec.Precision = v;
      } else {
        spec.Width = v;
        spec.Flags |= kHasWidth;
      }
      continue;
    }
    spec.Type = c;
    return c == 0 ? f : f + 1;
  }
}

// ---- Argument checking ------------------------------------------------------------------------

enum class ArgClass : UINT8 { Int32, Int64, Char8Ptr, Char16Ptr, GuidPtr, TimePtr, OtherPtr, Null, Other };

template <class P> constexpr ArgClass PointeeClass() {
  using T = traits::RemoveCv<P>;
  if constexpr (traits::IsSame<T, CHAR8>) return ArgClass::Char8Ptr;
  else if constexpr (traits::IsSame<T, CHAR16>) return ArgClass::Char16Ptr;
  else if constexpr (traits::IsSame<T, EFI_GUID>) return ArgClass::GuidPtr;
  else if constexpr (traits::IsSame<T, EFI_TIME>) return ArgClass::TimePtr;
  else return ArgClass::OtherPtr;
}

template <class T> struct ArgClassOfT {
  static constexpr ArgClass Value =
      (traits::IsIntegral<T> || traits::IsEnum<T>)
          ? (sizeof(T) <= 4 ? ArgClass::Int32 : (sizeof(T) == 8 ? ArgClass::Int64 : ArgClass::Other))
          : ArgClass::Other;
};
template <class P> struct ArgClassOfT<P*> { static constexpr ArgClass Value = PointeeClass<P>(); };
template <> struct ArgClassOfT<decltype(nullptr)> { static constexpr ArgClass Value = ArgClass::Null; };
template <class T> inline constexpr ArgClass ArgClassOf = ArgClassOfT<traits::RemoveCv<T>>::Value;

enum class Fault : UINT8 {
  None,
  TooFewArguments,
  TooManyArguments,
  Needs32BitInteger,
  Needs64BitInteger,
  NeedsAsciiString,
  NeedsUcs2String,
  NeedsGuidPointer,
  NeedsTimePointer,
  NeedsPointer,
  FormatTooLong,
};

constexpr bool IsPointerClass(ArgClass c) {
  return c == ArgClass::Char8Ptr || c == ArgClass::Char16Ptr || c == ArgClass::GuidPtr ||
         c == ArgClass::TimePtr || c == ArgClass::OtherPtr || c == ArgClass::Null;
}

// Walks the format exactly as the formatter does and matches every argument it would consume.
template <class CharT>
constexpr Fault CheckFormat(const CharT* f, const ArgClass* args, UINTN count) {
  if (f == nullptr) return count == 0 ? Fault::None : Fault::TooManyArguments;
  UINTN next = 0;
  Fault fault = Fault::None;
  auto take = [&](ArgClass& out) {
    if (next >= count) {
      if (fault == Fault::None) fault = Fault::TooFewArguments;
      return false;
    }
    out = args[next++];
    return true;
  };
  auto need = [&](bool ok, Fault f2) {
    if (!ok && fault == Fault::None) fault = f2;
  };
  UINTN scanned = 0;
  while (*f != 0 && fault == Fault::None) {
    if (++scanned > kMaxStringChars) return Fault::FormatTooLong;
    if (*f != '%') {
      ++f;
      continue;
    }
    ConversionSpec spec;
    f = ParseConversion(f + 1, spec, [&]() -> UINTN {
      ArgClass a{};
      if (take(a)) need(a == ArgClass::Int64, Fault::Needs64BitInteger);
      return 0;
    });
    ArgClass a{};
    switch (spec.Type) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
        if (take(a)) {
          if (spec.Flags & kLong) need(a == ArgClass::Int64, Fault::Needs64BitInteger);
          else need(a == ArgClass::Int32, Fault::Needs32BitInteger);
        }
        break;
      case 'c':
      case 'r':
        if (take(a)) need(a == ArgClass::Int64, Fault::Needs64BitInteger);
        break;
      case 'p':
        if (take(a)) need(IsPointerClass(a), Fault::NeedsPointer);
        break;
      case 'a':
        if (take(a)) need(a == ArgClass::Char8Ptr || a == ArgClass::Null, Fault::NeedsAsciiString);
        break;
      case 's':
      case 'S':
        if (take(a)) need(a == ArgClass::Char16Ptr || a == ArgClass::Null, Fault::NeedsUcs2String);
        break;
      case 'g':
        if (take(a)) need(a == ArgClass::GuidPtr || a == ArgClass::Null, Fault::NeedsGuidPointer);
        break;
      case 't':
        if (take(a)) need(a == ArgClass::TimePtr || a == ArgClass::Null, Fault::NeedsTimePointer);
        break;
      case 0:
        return fault != Fault::None ? fault : (next == count ? Fault::None : Fault::TooManyArguments);
      default: break;
    }
  }
  if (fault != Fault::None) return fault;
  return next == count ? Fault::None : Fault::TooManyArguments;
}

// Never defined: a call to one of these in a constant evaluation is how a mismatch between the
// format and the arguments shows up at compile time (the function name says what is wrong).
void FormatError_TooFewArguments();
void FormatError_TooManyArguments();
void FormatError_ConversionNeeds32BitInteger();
void FormatError_ConversionNeeds64BitInteger_UseUINTN_or_l();
void FormatError_PercentA_NeedsCHAR8Pointer();
void FormatError_PercentS_NeedsCHAR16Pointer();
void FormatError_PercentG_NeedsEFI_GUIDPointer();
void FormatError_PercentT_NeedsEFI_TIMEPointer();
void FormatError_PercentP_NeedsPointer();
void FormatError_FormatTooLong();

consteval void Report(Fault f) {
  switch (f) {
    case Fault::None: return;
    case Fault::TooFewArguments: FormatError_TooFewArguments(); return;
    case Fault::TooManyArguments: FormatError_TooManyArguments(); return;
    case Fault::Needs32BitInteger: FormatError_ConversionNeeds32BitInteger(); return;
    case Fault::Needs64BitInteger: FormatError_ConversionNeeds64BitInteger_UseUINTN_or_l(); return;
    case Fault::NeedsAsciiString: FormatError_PercentA_NeedsCHAR8Pointer(); return;
    case Fault::NeedsUcs2String: FormatError_PercentS_NeedsCHAR16Pointer(); return;
    case Fault::NeedsGuidPointer: FormatError_PercentG_NeedsEFI_GUIDPointer(); return;
    case Fault::NeedsTimePointer: FormatError_PercentT_NeedsEFI_TIMEPointer(); return;
    case Fault::NeedsPointer: FormatError_PercentP_NeedsPointer(); return;
    case Fault::FormatTooLong: FormatError_FormatTooLong(); return;
  }
}

template <class... Args> struct ArgClassList {
  static constexpr ArgClass Values[sizeof...(Args) + 1] = {ArgClassOf<Args>..., ArgClass::Other};
};

UINTN FormatUcs2Variadic(CHAR16* buffer, UINTN bufferSizeBytes, const CHAR16* format, ...);
UINTN FormatAsciiVariadic(CHAR8* buffer, UINTN bufferChars, const CHAR8* format, ...);

}  // namespace format_detail

// A format string whose arguments are checked when the call runs (see the header comment).
template <class CharT> struct RuntimeFormatText {
  const CharT* Text;
};
inline RuntimeFormatText<CHAR16> RuntimeFormat(const CHAR16* text) { return {text}; }
inline RuntimeFormatText<CHAR8> RuntimeFormat(const CHAR8* text) { return {text}; }

// A format string checked against the argument types Args.
template <class CharT, class... Args> class CheckedFormat {
 public:
  consteval CheckedFormat(const CharT* text) : text_(text), checked_(true) {
    format_detail::Report(format_detail::CheckFormat(
        text, format_detail::ArgClassList<Args...>::Values, sizeof...(Args)));
  }
  constexpr CheckedFormat(RuntimeFormatText<CharT> runtime) : text_(runtime.Text), checked_(false) {}

  // Whether the arguments fit the format: known at compile time for a literal, worked out now
  // for a RuntimeFormat.
  bool Fits() const {
    if (checked_) return true;
    return format_detail::CheckFormat(text_, format_detail::ArgClassList<Args...>::Values,
                                      sizeof...(Args)) == format_detail::Fault::None;
  }
  const CharT* RawText() const { return text_; }

 private:
  const CharT* text_;
  bool checked_;
};

template <class... Args>
using Ucs2Format = CheckedFormat<CHAR16, traits::NonDeduced<Args>...>;
template <class... Args>
using AsciiFormat = CheckedFormat<CHAR8, traits::NonDeduced<Args>...>;

// FormatUcs2: bufferSizeBytes is the size of `buffer` in bytes (capacity = bytes / 2).
template <class... Args>
UINTN FormatUcs2(CHAR16* buffer, UINTN bufferSizeBytes, Ucs2Format<Args...> format, Args... args) {
  if (!format.Fits()) {
    if (buffer != nullptr && bufferSizeBytes >= sizeof(CHAR16) && bufferSizeBytes / 2 <= kMaxStringChars) buffer[0] = 0;
    return 0;
  }
  return format_detail::FormatUcs2Variadic(buffer, bufferSizeBytes, format.RawText(), args...);
}

// FormatAscii: bufferChars is the capacity of `buffer` in characters.
template <class... Args>
UINTN FormatAscii(CHAR8* buffer, UINTN bufferChars, AsciiFormat<Args...> format, Args... args) {
  if (!format.Fits()) {
    if (buffer != nullptr && bufferChars >= 1 && bufferChars <= kMaxStringChars) buffer[0] = 0;
    return 0;
  }
  return format_detail::FormatAsciiVariadic(buffer, bufferChars, format.RawText(), args...);
}
