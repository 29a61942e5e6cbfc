// The va_list core of the formatter, shared by the UCS-2 and the ASCII entry.
#include "common/format.h"

#include "uefi/base.h"

namespace format_detail {
namespace {

// The private value buffer: one NUL plus up to 37 characters of digits or of the text of '%g',
// '%t' and '%r'.
inline constexpr UINTN kValueBufferChars = 38;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// StatusText indexes this table directly with status values 0 to 5, so the order must follow the
// UEFI warning codes and a new entry needs that bound raised too.
constexpr const char* kSuccessNames[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Indexed by the status with its error bit removed. StatusText accepts 1 to 33, and the two
// reserved entries must stay so that the later names keep their codes.
constexpr const char* kErrorNames[] = {
    nullptr,  // index 0 is not an error code
    "Load Error",           "Invalid Parameter",   "Unsupported",        "Bad Buffer Size",
    "Buffer Too Small",     "Not Ready",           "Device Error",       "Write Protected",
    "Out of Resources",     "Volume Corrupt",      "Volume Full",        "No Media",
    "Media changed",        "Not Found",           "Access Denied",      "No Response",
    "No mapping",           "Time out",            "Not started",        "Already started",
    "Aborted",              "ICMP Error",          "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation",  "CRC Error",          "End of Media",
    "Reserved (29)",        "Reserved (30)",       "End of File",        "Invalid Language",
    "Compromised Data",
};
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 34);

// The output buffer. The last slot is kept for the terminator; Put fails once the buffer holds
// capacity - 1 characters, which ends the formatting.
template <class OutT> struct Sink {
  OutT* Buffer;
  // With a capacity of 9 this is 8, which leaves slot 8 for the zero that FormatCore writes last.
  UINTN Limit;  // capacity - 1
  UINTN Count;

  bool Full() const { return Count >= Limit; }
  bool Put(UINT16 c) {
    if (Count >= Limit) return false;
    Buffer[Count++] = static_cast<OutT>(sizeof(OutT) == 1 ? (c & 0xFF) : c);
    return true;
  }
  // Stops at the first failed Put, so a very large width costs no more steps than the buffer has
  // room for. What was written before the failure stays.
  bool Repeat(UINT16 c, UINTN n) {
    for (UINTN i = 0; i < n; ++i)
      if (!Put(c)) return false;
    return true;
  }
};

// Argument reader over a va_list.
struct VaArgs {
  // Wrapped in a struct so that it can be passed by reference even where va_list is an array type;
  // each va_arg then advances the same list.
  va_list Ap;
};

// Writes the blanks of a right-aligned field. `fieldLength` must already include sign, commas and
// zeros; the strict comparison keeps the unsigned subtraction from wrapping.
template <class OutT>
bool PadBefore(Sink<OutT>& out, const ConversionSpec& spec, UINTN fieldLength) {
  if ((spec.Flags & kHasWidth) && (spec.Flags & kLeft) == 0 && spec.Width > fieldLength)
    return out.Repeat(' ', spec.Width - fieldLength);
  return true;
}

template <class OutT>
bool PadAfter(Sink<OutT>& out, const ConversionSpec& spec, UINTN fieldLength) {
  if ((spec.Flags & kHasWidth) && (spec.Flags & kLeft) != 0 && spec.Width > fieldLength)
    return out.Repeat(' ', spec.Width - fieldLength);
  return true;
}

// Emits a number: magnitude `value`, sign or blank `prefix` (0 for none), in base 10 or 16.
template <class OutT>
bool EmitNumber(Sink<OutT>& out, const ConversionSpec& spec, UINT64 value, UINT16 prefix, UINT32 base,
                bool comma) {
  // The conversion is read in place (a copy of the whole record costs more than the digits); only
  // the precision changes here.
  UINTN precision = spec.Precision;
  char digits[kValueBufferChars];
  UINTN n = 0;
  if (!(precision == 0 && value == 0)) {
    // Each base with its constant divisor: shifts for 16, a multiplication for 10.
    if (base == 16) {
      do {
        digits[n++] = kHexDigits[value & 0xF];
        value >>= 4;
      } while (value != 0);
    } else {
      do {
        digits[n++] = kHexDigits[value % 10];
        value /= 10;
      } while (value != 0);
    }
  }
  UINTN count = n + (comma && n > 0 ? (n - 1) / 3 : 0) + (prefix != 0 ? 1 : 0);
  if ((spec.Flags & kZero) && (spec.Flags & kHasWidth) && (spec.Flags & kLeft) == 0 &&
      (spec.Flags & kHasPrecision) == 0) {
    precision = spec.Width;
  } else if (prefix != 0) {
    precision += 1;
  }
  const UINTN fieldLength = precision > count ? precision : count;
  if (!PadBefore(out, spec, fieldLength)) return false;
  if (prefix != 0 && !out.Put(prefix)) return false;
  if (precision > count && !out.Repeat('0', precision - count)) return false;
  for (UINTN i = 0; i < n; ++i) {
    if (!out.Put(static_cast<UINT16>(digits[n - 1 - i]))) return false;
    const UINTN remaining = n - 1 - i;
    if (comma && remaining > 0 && remaining % 3 == 0 && !out.Put(',')) return false;
  }
  return PadAfter(out, spec, fieldLength);
}

// A character of a string argument as a UCS-2 code unit: an ASCII (8-bit) character is taken as
// unsigned, so that bytes 0x80 to 0xFF become U+0080 to U+00FF rather than sign-extended values.
inline UINT16 CodeUnit(CHAR8 c) { return static_cast<UINT8>(c); }
inline UINT16 CodeUnit(CHAR16 c) { return c; }

// Emits a string argument (ASCII or UCS-2) with the precision and width rules.
template <class OutT, class InT>
bool EmitText(Sink<OutT>& out, const ConversionSpec& spec, const InT* text) {
  const bool hasPrecision = (spec.Flags & kHasPrecision) != 0;
  UINTN limit = kMaxStringChars;
  if (hasPrecision && spec.Precision < limit) limit = spec.Precision;
  UINTN length = 0;
  while (length < limit && text[length] != 0) ++length;
  const UINTN fieldLength = hasPrecision && spec.Precision > length ? spec.Precision : length;
  if (!PadBefore(out, spec, fieldLength)) return false;
  if (hasPrecision && spec.Precision > length && !out.Repeat(' ', spec.Precision - length)) return false;
  for (UINTN i = 0; i < length; ++i)
    if (!out.Put(CodeUnit(text[i]))) return false;
  return PadAfter(out, spec, fieldLength);
}

// The text of '%r' into the value buffer.
void StatusText(char* value, EFI_STATUS status) {
  const char* name = nullptr;
  if (EFI_ERROR(status)) {
    const UINTN index = status & ~EFI_ERROR_BIT;
    if (index >= 1 && index <= 33) name = kErrorNames[index];
  } else if (status <= 5) {
    name = kSuccessNames[status];
  }
  if (name != nullptr) {
    UINTN i = 0;
    for (; name[i] != 0 && i + 1 < kValueBufferChars; ++i) value[i] = name[i];
    value[i] = 0;
    return;
  }
  // Codes without a name become eight hexadecimal digits of the low 32 bits: status 16 gives
  // "00000010". This enters FormatCore again, but with a plain %X that cannot lead back here.
  FormatAscii(value, kValueBufferChars, "%08X", static_cast<UINT32>(status));
}

// Line-ending rules: a line feed (alone, or followed by a carriage return that is consumed) and
// a carriage return followed by a line feed are written as CR LF; a lone CR is written alone.
// `f` points just after `c`; returns the position after what was consumed.
template <class OutT, class InT>
const InT* EmitLineEnd(Sink<OutT>& out, UINT16 c, const InT* f, bool& ok) {
  if (c == '\n') {
    // With one free slot the CR is written and the LF fails, so truncated text can end in a lone
    // CR.
    ok = out.Put('\r') && out.Put('\n');
    return *f == '\r' ? f + 1 : f;
  }
  if (*f == '\n') {
    ok = out.Put('\r') && out.Put('\n');
    return f + 1;
  }
  ok = out.Put('\r');
  return f;
}

template <class CharT>
UINTN FormatCore(CharT* buffer, UINTN capacity, const CharT* format, VaArgs& args) {
  if (buffer == nullptr || format == nullptr || capacity == 0 || capacity > kMaxStringChars) return 0;
  UINTN formatLength = 0;
  while (formatLength <= kMaxStringChars && format[formatLength] != 0) ++formatLength;
  if (formatLength > kMaxStringChars) {
    buffer[0] = 0;
    return 0;
  }

  Sink<CharT> out{buffer, capacity - 1, 0};
  const CharT* f = format;
  bool ok = true;
  while (ok && *f != 0 && !out.Full()) {
    const UINT16 c = static_cast<UINT16>(static_cast<traits::RemoveCv<CharT>>(*f));
    if (c == '\n' || c == '\r') {
      f = EmitLineEnd(out, c, f + 1, ok);
      continue;
    }
    if (c != '%') {
      ok = out.Put(c);
      ++f;
      continue;
    }

    ConversionSpec spec;
    f = ParseConversion(f + 1, spec, [&]() -> UINTN { return va_arg(args.Ap, UINTN); });
    char value[kValueBufferChars];
    switch (spec.Type) {
      case 0:
        ok = false;  // the format ends right after '%': nothing more is written
        break;
      case '\n':
      case '\r':
        f = EmitLineEnd(out, spec.Type, f, ok);
        break;
      case 'd': {
        const INT64 v = (spec.Flags & kLong) ? va_arg(args.Ap, INT64) : static_cast<INT64>(va_arg(args.Ap, int));
        if (spec.Flags & kComma) {
          spec.Precision = 1;
          spec.Flags &= ~kZero;
        }
        const UINT64 magnitude = v < 0 ? UINT64{0} - static_cast<UINT64>(v) : static_cast<UINT64>(v);
        UINT16 prefix = 0;
        if (v < 0) prefix = '-';
        else if (spec.Flags & kPlus) prefix = '+';
        else if (spec.Flags & kBlank) prefix = ' ';
        ok = EmitNumber(out, spec, magnitude, prefix, 10, (spec.Flags & kComma) != 0);
        break;
      }
      case 'u': {
        const UINT64 v = (spec.Flags & kLong) ? va_arg(args.Ap, UINT64) : va_arg(args.Ap, unsigned int);
        if (spec.Flags & kComma) {
          spec.Precision = 1;
          spec.Flags &= ~kZero;
        }
        ok = EmitNumber(out, spec, v, (spec.Flags & kBlank) ? ' ' : 0, 10, (spec.Flags & kComma) != 0);
        break;
      }
      case 'x':
      case 'X': {
        const UINT64 v = (spec.Flags & kLong) ? va_arg(args.Ap, UINT64) : va_arg(args.Ap, unsigned int);
        if (spec.Type == 'X') spec.Flags |= kZero;
        UINT16 prefix = 0;
        if (spec.Flags & kPlus) prefix = '+';
        else if (spec.Flags & kBlank) prefix = ' ';
        ok = EmitNumber(out, spec, v, prefix, 16, false);
        break;
      }
      case 'p': {
        const UINT64 v = reinterpret_cast<UINTN>(va_arg(args.Ap, const void*));
        spec.Flags |= kZero;
        ok = EmitNumber(out, spec, v, 0, 16, false);
        break;
      }
      case 'a': {
        const CHAR8* s = va_arg(args.Ap, const CHAR8*);
        ok = EmitText(out, spec, s != nullptr ? s : "<null string>");
        break;
      }
      case 's':
      case 'S': {
        const CHAR16* s = va_arg(args.Ap, const CHAR16*);
        if (s != nullptr) ok = EmitText(out, spec, s);
        else ok = EmitText(out, spec, "<null string>");
        break;
      }
      case 'c': {
        const CHAR16 ch[2] = {static_cast<CHAR16>(va_arg(args.Ap, UINTN) & 0xFFFF), 0};
        ConversionSpec charSpec = spec;
        charSpec.Flags &= ~kHasPrecision;
        // A zero character is still one character of output.
        if (ch[0] == 0) {
          ok = PadBefore(out, charSpec, 1) && out.Put(0) && PadAfter(out, charSpec, 1);
        } else {
          ok = EmitText(out, charSpec, ch);
        }
        break;
      }
      case 'g': {
        const EFI_GUID* g = va_arg(args.Ap, const EFI_GUID*);
        if (g == nullptr) {
          ok = EmitText(out, spec, "<null guid>");
          break;
        }
        // 8-4-4-4-12 hexadecimal digits, written here rather than by a nested format.
        char* p = value;
        auto hex = [&p](UINT64 v, int digits) {
          for (int i = digits - 1; i >= 0; --i) *p++ = kHexDigits[(v >> (4 * i)) & 0xF];
        };
        hex(g->Data1, 8);
        *p++ = '-';
        hex(g->Data2, 4);
        *p++ = '-';
        hex(g->Data3, 4);
        *p++ = '-';
        hex(g->Data4[0], 2);
        hex(g->Data4[1], 2);
        *p++ = '-';
        for (int i = 2; i < 8; ++i) hex(g->Data4[i], 2);
        *p = 0;
        ok = EmitText(out, spec, value);
        break;
      }
      case 't': {
        const EFI_TIME* t = va_arg(args.Ap, const EFI_TIME*);
        if (t == nullptr) {
          ok = EmitText(out, spec, "<null time>");
          break;
        }
        FormatAscii(value, kValueBufferChars, "%02d/%02d/%04d  %02d:%02d", t->Month, t->Day,
                    t->Year, t->Hour, t->Minute);
        ok = EmitText(out, spec, value);
        break;
      }
      case 'r':
        StatusText(value, va_arg(args.Ap, EFI_STATUS));
        ok = EmitText(out, spec, value);
        break;
      default:
        // '%%' and any other character: the character itself.
        ok = out.Put(spec.Type);
        break;
    }
  }
  buffer[out.Count] = 0;
  return out.Count;
}

}  // namespace

// FormatUcs2 calls this after checking the arguments against the format; a direct call gets no
// such check.
UINTN FormatUcs2Variadic(CHAR16* buffer, UINTN bufferSizeBytes, const CHAR16* format, ...) {
  va_list ap;
  va_start(ap, format);
  const UINTN n = FormatUcs2V(buffer, bufferSizeBytes, format, ap);
  va_end(ap);
  return n;
}

UINTN FormatAsciiVariadic(CHAR8* buffer, UINTN bufferChars, const CHAR8* format, ...) {
  va_list ap;
  va_start(ap, format);
  const UINTN n = FormatAsciiV(buffer, bufferChars, format, ap);
  va_end(ap);
  return n;
}

}  // namespace format_detail

UINTN FormatUcs2V(CHAR16* buffer, UINTN bufferSizeBytes, const CHAR16* format, va_list args) {
  format_detail::VaArgs a;
  // Working on a copy leaves the caller's list where it was. The division below drops an odd byte:
  // 9 bytes give 4 characters.
  va_copy(a.Ap, args);
  const UINTN n = format_detail::FormatCore(buffer, bufferSizeBytes / sizeof(CHAR16), format, a);
  va_end(a.Ap);
  return n;
}

UINTN FormatAsciiV(CHAR8* buffer, UINTN bufferChars, const CHAR8* format, va_list args) {
  format_detail::VaArgs a;
  va_copy(a.Ap, args);
  const UINTN n = format_detail::FormatCore(buffer, bufferChars, format, a);
  va_end(a.Ap);
  return n;
}
