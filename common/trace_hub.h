// Debug messages to the platform's trace hub, in the MIPI SyS-T message format, written as
// stores to one software trace channel. Output happens only when the platform has switched
// tracing on (CMOS upper-bank byte 3 is 1 and the trace control byte has bits 0 and 2 set).
//
//   TraceMessage("POSTCODE = <%08x>\n", postCode);
#pragma once

#include "common/format.h"

inline constexpr UINTN kTraceTextSize = 256;

// Where the platform keeps its switches.
inline constexpr UINT16 kCmosUpperIndexPort = 0x72;
inline constexpr UINT16 kCmosUpperDataPort = 0x73;
inline constexpr UINT8 kCmosTraceEnableIndex = 3;
inline constexpr UINTN kTraceControlAddress = 0xFE1000E8;

// The software trace channel: master 72, channel 14, window of 64 bytes at
// (master * 128 + channel) * 64 - 0x1E20000 (modulo 2^32).
inline constexpr UINT32 kTraceMaster = 72;
inline constexpr UINT32 kTraceChannel = 14;
constexpr UINT32 TraceChannelAddress(UINT32 master, UINT32 channel) {
  return static_cast<UINT32>((master * 128u + channel) * 64u - 0x1E20000u);
}
static_assert(TraceChannelAddress(kTraceMaster, kTraceChannel) == 0xFE270380u);

// Offsets of the stores within the channel window.
inline constexpr UINTN kTraceDataOffset = 0x00;
inline constexpr UINTN kTraceTimestampedOffset = 0x10;
inline constexpr UINTN kTraceMarkedTimestampedOffset = 0x18;
inline constexpr UINTN kTraceFlagOffset = 0x30;

// Sends `text` (length characters, no terminator needed) as one string message when tracing
// is on. An empty text sends nothing.
void TraceText(const CHAR8* text, UINTN length);

// Formats with FormatAscii into a 256-character buffer and sends the result.
template <class... Args> void TraceMessage(AsciiFormat<Args...> format, Args... args) {
  CHAR8 text[kTraceTextSize];
  const UINTN length = FormatAscii(text, sizeof(text), format, args...);
  TraceText(text, length);
}
