// A bounded view of device paths that come from outside bytes: a load option's file path list,
// a console variable, a fast-boot record, a policy structure, a stored loader option. The view
// knows the byte size the path came with (from the variable, record or structure), and every
// walk, test and copy below stays inside it: a node whose length field would carry a read past
// the end of the view ends the walk, as if the path stopped there.
//
// Paths the firmware installed on handles are walked with the helpers of device_path.h; a path
// read from a variable is walked only through a PathView.
//
//   const PathView list(option->FilePathList, option->FilePathListLength);
//   for (PathView path = list.FirstPath(); !path.Empty(); path = list.PathAfter(path)) {
//     for (PathNodeWalk n(path); n.Node() != nullptr; n.Next()) { ... n.Node() ... }
//   }
#pragma once

#include "common/byte_reader.h"
#include "uefi/device_path.h"

class PathView {
 public:
  constexpr PathView() = default;
  PathView(const void* bytes, UINTN size) : bytes_(bytes, size) {}

  const UINT8* Data() const { return bytes_.Data(); }
  UINTN Size() const { return bytes_.Size(); }
  bool Empty() const { return bytes_.Empty(); }
  const EFI_DEVICE_PATH_PROTOCOL* Path() const {
    return Empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Data());
  }
  const ByteReader& Bytes() const { return bytes_; }
  // A view of a path the firmware installed on a handle, measured by its End-Entire node
  // (PathSize); empty for NULL.
  static PathView Installed(const EFI_DEVICE_PATH_PROTOCOL* path);

  // The node at `offset` when its header and its whole length (at least the header) lie inside
  // the view; NULL otherwise.
  const EFI_DEVICE_PATH_PROTOCOL* NodeAt(UINTN offset) const;
  // The bytes of the view from `offset` on (empty past the end).
  PathView From(UINTN offset) const;

  // Size of the first device path of the view, up to and including its End-Entire node, when it
  // is well formed inside the view: every node at least its header long and inside the view, of
  // type 1 to 5 or 0x7F (End-Instance nodes are passed over), at most 0x10000 bytes of nodes
  // before the End-Entire node. 0 otherwise.
  UINTN FirstPathSize() const;
  // The first device path (FirstPathSize bytes); empty when it is not well formed.
  PathView FirstPath() const { return Sub(0, FirstPathSize()); }
  // The well-formed device path that follows `path` (a view returned by FirstPath or PathAfter
  // of this view) in a list of device paths packed back to back; empty at the end of the list or
  // when the next path is not well formed.
  PathView PathAfter(const PathView& path) const;
  // Whether the view is a list of well-formed device paths that fill it exactly (at least one).
  bool IsWellFormedList() const;
  // Whether the first device path is well formed (FirstPathSize is not 0).
  bool IsWellFormed() const { return FirstPathSize() != 0; }
  // The stricter structural test of PathIsValid, inside the view: known types and subtypes,
  // zero-terminated file names, End-Instance nodes of 4 bytes, a closing End-Entire node of 4.
  bool IsValid() const;

  // A pool copy of the first device path (FirstPathSize bytes); NULL when it is not well formed
  // or the pool is exhausted.
  EFI_DEVICE_PATH_PROTOCOL* CopyFirstPath() const;
  // A pool copy of the whole view with its last node turned into an End-Entire node: a device
  // path instance made a path of its own. NULL when the view does not end with an End node
  // (PathInstanceWalk's instances do) or the pool is exhausted.
  EFI_DEVICE_PATH_PROTOCOL* CopyAsPath() const;

 private:
  PathView Sub(UINTN offset, UINTN size) const;
  ByteReader bytes_;
};

// The nodes of one device path instance in a view, from an offset up to (not including) the
// first End node, never past the view's end and never over a node shorter than its header.
//
//   for (PathNodeWalk n(path); n.Node() != nullptr; n.Next()) if (n.Node()->Type == 3) ...
class PathNodeWalk {
 public:
  explicit PathNodeWalk(const PathView& view, UINTN offset = 0) : view_(view), offset_(offset) {}
  // The current node; NULL at the End node or when no whole node is left.
  const EFI_DEVICE_PATH_PROTOCOL* Node() const;
  // The End node the walk stopped at; NULL while it is on an inner node or when it ran out of
  // whole nodes before an End node.
  const EFI_DEVICE_PATH_PROTOCOL* End() const;
  // Offset of the current node in the view.
  UINTN Offset() const { return offset_; }
  // Bytes of the view from the current node on.
  UINTN Left() const { return offset_ <= view_.Size() ? view_.Size() - offset_ : 0; }
  // Moves to the next node; at the end it stays there.
  void Next();
  // Stopped at an End node that closes an instance (any End node but End-Entire): moves past it
  // to the first node of the next instance. False at the End-Entire node, on an inner node, or
  // when no whole node is left.
  //
  //   PathNodeWalk n(path);
  //   do { for (; n.Node() != nullptr; n.Next()) ... } while (n.NextInstance());
  bool NextInstance();

 private:
  PathView view_;
  UINTN offset_;
};

// The instances of the first device path of a view: each one the bytes from its first node up to
// and including the End node that closes it (End-Instance or End-Entire). The walk ends after the
// End-Entire node, or early when a node does not fit the view.
//
//   for (PathInstanceWalk i(path); i.Next();) Try(i.Instance());
class PathInstanceWalk {
 public:
  explicit PathInstanceWalk(const PathView& view) : view_(view) {}
  // Moves to the next instance; false when there is none (the last one was closed by End-Entire,
  // or the path ran out of whole nodes before closing the instance).
  bool Next();
  PathView Instance() const { return instance_; }
  // Whether the current instance is the last (closed by the End-Entire node).
  bool Last() const { return done_; }

 private:
  PathView view_;
  PathView instance_;
  UINTN offset_ = 0;
  bool done_ = false;
};
