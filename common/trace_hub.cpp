// The SyS-T writer behind TraceMessage: a message is described by a record and a small store
// program, which a writer runs against the channel's memory-mapped window.
#include "common/trace_hub.h"

#include "common/bytes.h"
#include "common/hw.h"
#include "common/layer_state.h"
#include "common/pool.h"
#include "common/status_code.h"

namespace {

struct TraceWriter;

// The stores a writer can make, all into its channel window.
struct TraceStores {
  // Each store takes the writer because the target address is derived from its ChannelAddress.
  void (*D8)(const TraceWriter&, UINT8);
  void (*D16)(const TraceWriter&, UINT16);
  void (*D32)(const TraceWriter&, UINT32);
  void (*D64)(const TraceWriter&, UINT64);
  void (*D32Ts)(const TraceWriter&, UINT32);   // time-stamped
  void (*D32Mts)(const TraceWriter&, UINT32);  // marked, time-stamped
  void (*D8Ts)(const TraceWriter&, UINT8);     // time-stamped
  void (*Flag)(const TraceWriter&);            // end of message
};

struct TraceWriter {
  const TraceStores* Stores;
  UINT32 Master;
  UINT32 Channel;
  // Base of the channel window; 0 means there is none, and TraceText then sends nothing.
  UINTN ChannelAddress;
  // Only the bits in kHeaderKeepMask reach a message; SendString supplies the rest.
  UINT32 HeaderTemplate;
  EFI_GUID Origin;
  // Next sequence number, advanced only for messages whose header has kHeaderSequencePresent set.
  UINT32 Sequence;
};

// The data stores of every width go to one fixed address, so a message is defined by the order and
// width of its stores, not by where they land.
void StoreD8(const TraceWriter& w, UINT8 v) { hw::MmioWrite8(w.ChannelAddress + kTraceDataOffset, v); }
void StoreD16(const TraceWriter& w, UINT16 v) { hw::MmioWrite16(w.ChannelAddress + kTraceDataOffset, v); }
void StoreD32(const TraceWriter& w, UINT32 v) { hw::MmioWrite32(w.ChannelAddress + kTraceDataOffset, v); }
void StoreD64(const TraceWriter& w, UINT64 v) { hw::MmioWrite64(w.ChannelAddress + kTraceDataOffset, v); }
void StoreD32Ts(const TraceWriter& w, UINT32 v) { hw::MmioWrite32(w.ChannelAddress + kTraceTimestampedOffset, v); }
void StoreD32Mts(const TraceWriter& w, UINT32 v) {
  hw::MmioWrite32(w.ChannelAddress + kTraceMarkedTimestampedOffset, v);
}
void StoreD8Ts(const TraceWriter& w, UINT8 v) { hw::MmioWrite8(w.ChannelAddress + kTraceTimestampedOffset, v); }
void StoreFlag(const TraceWriter& w) { hw::MmioWrite32(w.ChannelAddress + kTraceFlagOffset, 0); }

constexpr TraceStores kChannelStores = {StoreD8,    StoreD16,    StoreD32,  StoreD64,
                                        StoreD32Ts, StoreD32Mts, StoreD8Ts, StoreFlag};

// Header bits.
constexpr UINT32 kHeaderOriginIsGuid = 0x00FF0000;  // bits 16-23 all set: origin given by GUID
// Keeps bits 7 to 23 of the template; the low seven bits and the top byte come from the message
// constants.
constexpr UINT32 kHeaderKeepMask = 0x00FFFF80;
constexpr UINT32 kHeaderStringMessage = 0x01000042;  // string message, severity 4
constexpr UINT32 kHeaderLengthPresent = 0x00000200;
constexpr UINT32 kHeaderSequencePresent = 0x00000080;

// What a message carries; the store program addresses its fields by offset.
struct TraceRecord {
  UINT32 Header;
  UINT32 Reserved;
  EFI_GUID Origin;
  UINT32 Sequence;
  UINT16 Length;
  UINT16 Reserved2;
  union {
    const UINT8* Text;
    UINT8 Inline[24];
  } Payload;
};
// Store programs address fields by byte offset, so these checks pin the layout: the 16-byte GUID
// at 8 ends at 24, followed by the sequence, the length and the payload at 32.
static_assert(offsetof(TraceRecord, Origin) == 8);
static_assert(offsetof(TraceRecord, Sequence) == 24);
static_assert(offsetof(TraceRecord, Length) == 28);
static_assert(offsetof(TraceRecord, Payload) == 32);

// One step of a store program: `Count` stores of `Width` bytes from the record at `Offset`;
// width 16 stores `Count` bytes from the pointer held at `Offset`; width 0xFF ends the program.
struct StoreItem {
  UINT8 Width;
  UINT8 Offset;
  UINT16 Count;
};
static_assert(sizeof(StoreItem) == 4);
constexpr UINT8 kBlockWidth = 16;
constexpr UINT8 kEndWidth = 0xFF;

// Sends n bytes in the fewest stores, widest first: 15 bytes go out as 8, 4, 2 and 1. A length of
// 0 stores nothing.
void StoreBlock(const TraceWriter& w, const UINT8* p, UINTN n) {
  for (; n >= 8; n -= 8, p += 8) {
    UINT64 v;
    // Copied into a local because p may have any alignment and cannot be read directly as a 64-bit
    // value.
    CopyBytes(&v, p, 8);
    w.Stores->D64(w, v);
  }
  if (n >= 4) {
    UINT32 v;
    CopyBytes(&v, p, 4);
    w.Stores->D32(w, v);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    UINT16 v;
    CopyBytes(&v, p, 2);
    w.Stores->D16(w, v);
    p += 2;
    n -= 2;
  }
  if (n >= 1) w.Stores->D8(w, *p);
}

// Plays one message: the time-stamped header opens it, the items follow in program order, and the
// flag store closes it. The program must end with a kEndWidth item, as nothing else stops the
// loop.
void RunProgram(const TraceWriter& w, const TraceRecord& record, const StoreItem* program) {
  const auto* base = reinterpret_cast<const UINT8*>(&record);
  w.Stores->D32Ts(w, record.Header);
  for (const StoreItem* item = program; item->Width != kEndWidth; ++item) {
    const UINT8* at = base + item->Offset;
    // Block items skip this loop and leave `at` on the field itself, which the code below it
    // relies on.
    for (UINTN i = 0; item->Width != kBlockWidth && i < item->Count; ++i, at += item->Width) {
      switch (item->Width) {
        case 1: w.Stores->D8(w, *at); break;
        case 2: { UINT16 v; CopyBytes(&v, at, 2); w.Stores->D16(w, v); break; }
        case 4: { UINT32 v; CopyBytes(&v, at, 4); w.Stores->D32(w, v); break; }
        case 8: { UINT64 v; CopyBytes(&v, at, 8); w.Stores->D64(w, v); break; }
        default: i = item->Count; break;  // any other width stores nothing
      }
    }
    if (item->Width == kBlockWidth) {
      const UINT8* p;
      // The field holds a pointer, so its value is copied out first and Count then gives the
      // number of bytes behind it.
      CopyBytes(&p, at, sizeof(p));
      StoreBlock(w, p, item->Count);
    }
  }
  w.Stores->Flag(w);
}

// Builds the record and a matching program on the stack, then runs it at once; text is only
// borrowed for the call. The length must fit in 16 bits, which TraceText ensures.
void SendString(TraceWriter& w, const CHAR8* text, UINTN length) {
  TraceRecord record = {};
  // With the template from GetWriter this gives 0x00FF0000 | 0x01000042 | 0x200 = 0x01FF0242:
  // origin by GUID, length present, no sequence number.
  record.Header = (w.HeaderTemplate & kHeaderKeepMask) | kHeaderStringMessage | kHeaderLengthPresent;
  record.Origin = w.Origin;
  record.Length = static_cast<UINT16>(length);
  record.Payload.Text = reinterpret_cast<const UINT8*>(text);

  // At most five items are used: origin, sequence, length, text and end.
  StoreItem program[6];
  UINTN n = 0;
  if ((record.Header & kHeaderOriginIsGuid) == kHeaderOriginIsGuid)
    program[n++] = {8, offsetof(TraceRecord, Origin), 2};
  if (record.Header & kHeaderSequencePresent) {
    // Post-increment, so the first numbered message carries 0.
    record.Sequence = w.Sequence++;
    program[n++] = {4, offsetof(TraceRecord, Sequence), 1};
  }
  // The length precedes the text in the program, so it is stored before the bytes it counts.
  program[n++] = {2, offsetof(TraceRecord, Length), 1};
  program[n++] = {kBlockWidth, offsetof(TraceRecord, Payload), static_cast<UINT16>(length)};
  program[n++] = {kEndWidth, 0, 0};
  RunProgram(w, record, program);
}

// The writer, created on first use; the static instance serves when the pool is exhausted.
struct TraceState {
  TraceWriter* Writer;
  TraceWriter Fallback;
};
constinit TraceState gTrace = {};

// Creates the writer once and returns the same one until ResetTraceWriter. Runtime services data
// is used because that memory type stays reserved after boot services end.
TraceWriter* GetWriter() {
  if (gTrace.Writer != nullptr) return gTrace.Writer;
  auto* w = static_cast<TraceWriter*>(AllocPool(EfiRuntimeServicesData, sizeof(TraceWriter)));
  // The fallback lives in the image's own data, so this function never returns null.
  if (w == nullptr) w = &gTrace.Fallback;
  w->Stores = &kChannelStores;
  w->Master = kTraceMaster;
  w->Channel = kTraceChannel;
  w->ChannelAddress = TraceChannelAddress(kTraceMaster, kTraceChannel);
  w->HeaderTemplate = kHeaderOriginIsGuid;  // bits 12-15 clear
  w->Origin = kDriverCallerGuid;
  w->Sequence = 0;
  gTrace.Writer = w;
  return w;
}

UINT8 ReadTraceEnable() {
  // Selecting the index and reading the data are two port accesses; with interrupts off, no
  // handler on this processor can select another index in between.
  const bool wereEnabled = hw::SaveAndDisableInterrupts();
  hw::Out8(kCmosUpperIndexPort, kCmosTraceEnableIndex);
  const UINT8 v = hw::In8(kCmosUpperDataPort);
  hw::RestoreInterrupts(wereEnabled);
  return v;
}

}  // namespace

// Also clears the fallback instance; the next message that gets through sets up a writer with
// sequence 0.
void ResetTraceWriter() { gTrace = {}; }

// Entry point of the trace path: the enable byte, the arguments and the control register are
// checked in turn before a writer is created, so a disabled trace allocates nothing.
void TraceText(const CHAR8* text, UINTN length) {
  if (ReadTraceEnable() != 1 || text == nullptr || length == 0) return;
  const UINT8 control = hw::MmioRead8(kTraceControlAddress);
  // Bits 0 and 2 must both be set: 0x07 passes, 0x04 does not. 0xFF would pass that mask too, but
  // all-ones is what a read with no device behind it typically returns, so it is refused
  // separately.
  if (control == 0xFF || (control & 0x05) != 0x05) return;
  TraceWriter* w = GetWriter();
  if (w->ChannelAddress == 0) return;
  // Longer text is cut, since SendString narrows the length to 16 bits: 70000 would otherwise wrap
  // to 4464.
  if (length > 0xFFFF) length = 0xFFFF;
  SendString(*w, text, length);
}
