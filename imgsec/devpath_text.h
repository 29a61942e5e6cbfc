// Device path text: the UEFI text representation of a device path, in the full (not
// display-only) forms, as the image security driver names images in its records.
//
//   CHAR16* name = DevicePathToText(path, TRUE);   // "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/..."
//   ...
//   FreePool(name);
#pragma once

#include "common/format.h"
#include "uefi/device_path.h"

// A new pool string (the caller frees it) with the text of every node up to the end node;
// nodes are separated by "/", instances by ",". An empty (or NULL) path gives an empty string.
// With `allowShortcuts` messaging vendor nodes of the known terminal, flow-control, SAS and
// debug-port GUIDs use their short forms. NULL only when the pool is exhausted.
CHAR16* DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN allowShortcuts);

// The growable pool string the text is built in. Reserve sizes the buffer once up front; an
// append that does not fit grows it geometrically, to at least twice its capacity (and never
// below kMinChars characters), so that a conversion costs one allocation in the common case and
// a logarithmic number at worst. An allocation failure is sticky: later appends do nothing and
// Take returns NULL.
class PoolText {
 public:
  PoolText() = default;
  ~PoolText();
  PoolText(const PoolText&) = delete;
  PoolText& operator=(const PoolText&) = delete;

  // Makes room for `chars` characters and the terminator, unless there is room already.
  void Reserve(UINTN chars);
  void Append(const CHAR16* text, UINTN length);
  void Append(const CHAR16* text) { Append(text, Ucs2LengthBounded(text, kMaxStringChars)); }

  // Formats with FormatUcs2 (counted first, then written) and appends the result.
  template <class... Args> void Format(Ucs2Format<Args...> format, Args... args) {
    if (failed_) return;
    // Straight into the buffer when the text fits the room left in it.
    const UINTN room = capacityBytes_ / sizeof(CHAR16) - length_;
    if (buffer_ != nullptr && room > 1) {
      const UINTN n = FormatUcs2(buffer_ + length_, room * sizeof(CHAR16), format, args...);
      if (n + 1 < room) {
        length_ += n;
        return;
      }
      buffer_[length_] = 0;
    }
    CHAR16 scratch[kScratchChars];
    const UINTN n = FormatUcs2(scratch, sizeof(scratch), format, args...);
    if (n + 1 < kScratchChars) {
      Append(scratch, n);
      return;
    }
    // Longer than the scratch buffer: count in ever larger pool buffers until it fits.
    for (UINTN chars = kScratchChars * 4; chars <= kMaxStringChars; chars *= 4) {
      CHAR16* big = Allocate(chars * sizeof(CHAR16));
      if (big == nullptr) return;
      const UINTN m = FormatUcs2(big, chars * sizeof(CHAR16), format, args...);
      if (m + 1 < chars) {
        Append(big, m);
        Release(big);
        return;
      }
      Release(big);
    }
  }

  UINTN Length() const { return length_; }
  CHAR16 Last() const { return length_ == 0 ? 0 : buffer_[length_ - 1]; }
  bool Failed() const { return failed_; }
  // The string (an empty string when nothing was appended); ownership passes to the caller.
  CHAR16* Take();

 private:
  static constexpr UINTN kScratchChars = 256;
  static constexpr UINTN kMinChars = 64;
  bool Grow(UINTN chars);
  CHAR16* Allocate(UINTN bytes);
  static void Release(CHAR16* p);

  CHAR16* buffer_ = nullptr;
  UINTN length_ = 0;         // characters, without the terminator
  UINTN capacityBytes_ = 0;
  bool failed_ = false;
};

// Appends the text of one node (exposed for the node tables' tests). `node` holds `length`
// readable bytes, the node's own length.
void AppendNodeText(PoolText& text, const UINT8* node, UINTN length, BOOLEAN allowShortcuts);
