#include "imgsec/devpath_text.h"

#include "common/bytes.h"
#include "common/device_path.h"
#include "common/pool.h"

PoolText::~PoolText() { FreePool(buffer_); }

CHAR16* PoolText::Allocate(UINTN bytes) {
  auto* p = static_cast<CHAR16*>(AllocBootPool(bytes));
  if (p == nullptr) failed_ = true;
  return p;
}

void PoolText::Release(CHAR16* p) { FreePool(p); }

// Moves the text into a buffer of `chars` characters (the terminator included).
bool PoolText::Grow(UINTN chars) {
  const UINTN capacity = chars * sizeof(CHAR16);
  CHAR16* grown = Allocate(capacity);
  if (grown == nullptr) return false;
  if (buffer_ != nullptr) CopyBytes(grown, buffer_, length_ * sizeof(CHAR16));
  grown[length_] = 0;
  FreePool(buffer_);
  buffer_ = grown;
  capacityBytes_ = capacity;
  return true;
}

void PoolText::Reserve(UINTN chars) {
  if (failed_ || chars > kMaxStringChars || (chars + 1) * sizeof(CHAR16) <= capacityBytes_) return;
  Grow(chars + 1);
}

void PoolText::Append(const CHAR16* text, UINTN length) {
  if (failed_) return;
  const UINTN needed = length_ + length + 1;
  if (needed * sizeof(CHAR16) > capacityBytes_) {
    UINTN chars = 2 * (capacityBytes_ / sizeof(CHAR16));
    if (chars < kMinChars) chars = kMinChars;
    if (chars < needed) chars = needed;
    if (!Grow(chars)) return;
  }
  CopyBytes(buffer_ + length_, text, length * sizeof(CHAR16));
  length_ += length;
  buffer_[length_] = 0;
}

CHAR16* PoolText::Take() {
  if (failed_) return nullptr;
  if (buffer_ == nullptr) {
    buffer_ = Allocate(sizeof(CHAR16));
    if (buffer_ == nullptr) return nullptr;
    buffer_[0] = 0;
    capacityBytes_ = sizeof(CHAR16);
  }
  CHAR16* out = buffer_;
  // Cleared so that the destructor does not free the string the caller now owns.
  buffer_ = nullptr;
  length_ = capacityBytes_ = 0;
  return out;
}

// Room for the text of a path of `bytes` bytes: the text of a node is seldom longer than four
// characters per byte of the node, and most are much shorter.
constexpr UINTN kTextCharsPerPathByte = 4;
constexpr UINTN kTextSlackChars = 32;

CHAR16* DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN allowShortcuts) {
  PoolText text;
  UINTN bytes = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path;
       node != nullptr && !IsEndEntireNode(node) && NodeLength(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL) &&
       bytes < kMaxStringChars;
       node = NextNode(node))
    bytes += NodeLength(node);
  text.Reserve(bytes * kTextCharsPerPathByte + kTextSlackChars);
  // A node shorter than its header cannot be stepped over and ends the text like the end node.
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path;
       node != nullptr && !IsEndEntireNode(node) && NodeLength(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
       node = NextNode(node)) {
    if (text.Length() != 0 && !IsEndInstanceNode(node) && text.Last() != u',') text.Append(u"/", 1);
    AppendNodeText(text, reinterpret_cast<const UINT8*>(node), NodeLength(node), allowShortcuts);
    if (text.Failed()) return nullptr;
  }
  return text.Take();
}
