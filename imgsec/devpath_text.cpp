/*
 * Builds the text of a device path in one growing pool buffer. DevicePathToText walks the nodes,
 * writes the separators, lets AppendNodeText write each node and takes the finished string out
 * with Take. A failed allocation sets failed_, which ends the walk with NULL while the destructor
 * frees the partial text.
 */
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

void PoolText::Append(const CHAR16* text, UINTN length) {
  if (failed_) return;
  if ((length_ + length + 1) * sizeof(CHAR16) > capacityBytes_) {
    // Four characters appended to an empty string need 10 bytes and get (0 + 2 * 5) * 2 = 20, room
    // for nine characters and the terminator.
    const UINTN capacity = (length_ + 2 * (length + 1)) * sizeof(CHAR16);
    CHAR16* grown = Allocate(capacity);
    if (grown == nullptr) return;
    if (buffer_ != nullptr) CopyBytes(grown, buffer_, length_ * sizeof(CHAR16));
    FreePool(buffer_);
    buffer_ = grown;
    capacityBytes_ = capacity;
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

CHAR16* DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN allowShortcuts) {
  PoolText text;
  // A node shorter than its header cannot be stepped over and ends the text like the end node.
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path;
       node != nullptr && !IsEndEntireNode(node) && NodeLength(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
       node = NextNode(node)) {
    // The comma of an end-instance node stands in for the slash, so none is written before it or
    // right after it.
    if (text.Length() != 0 && !IsEndInstanceNode(node) && text.Last() != u',') text.Append(u"/", 1);
    AppendNodeText(text, reinterpret_cast<const UINT8*>(node), NodeLength(node), allowShortcuts);
    if (text.Failed()) return nullptr;
  }
  return text.Take();
}
