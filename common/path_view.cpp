#include "common/path_view.h"

#include "common/device_path.h"
#include "common/pool.h"

namespace {

inline constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Highest valid subtype of each node type 1..5 (the same limits PathIsValid applies).
constexpr UINT8 kSubtypeLimit[6] = {0, 6, 4, 32, 9, 1};

bool IsKnownType(UINT8 type) {
  return (type >= HARDWARE_DEVICE_PATH && type <= BBS_DEVICE_PATH) || type == END_DEVICE_PATH_TYPE;
}

}  // namespace

PathView PathView::Installed(const EFI_DEVICE_PATH_PROTOCOL* path) { return PathView(path, PathSize(path)); }

const EFI_DEVICE_PATH_PROTOCOL* PathView::NodeAt(UINTN offset) const {
  const UINT8* header = bytes_.At(offset, kHeader);
  if (header == nullptr) return nullptr;
  const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(header);
  const UINT16 length = NodeLength(node);
  if (length < kHeader || !bytes_.Fits(offset, length)) return nullptr;
  return node;
}

PathView PathView::From(UINTN offset) const {
  PathView v;
  v.bytes_ = bytes_.From(offset);
  return v;
}

PathView PathView::Sub(UINTN offset, UINTN size) const {
  PathView v;
  if (size != 0) v.bytes_ = bytes_.Sub(offset, size);
  return v;
}

UINTN PathView::FirstPathSize() const {
  UINTN at = 0;
  UINTN nodes = 0;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL* node = NodeAt(at);
    if (node == nullptr) return 0;
    const UINT16 length = NodeLength(node);
    if (IsEndEntireNode(node)) return at + length;
    if (!IsKnownType(node->Type)) return 0;
    nodes += length;
    if (nodes > kMaxWellFormedPathBytes) return 0;
    at += length;
  }
}

PathView PathView::PathAfter(const PathView& path) const {
  if (path.Empty() || path.Data() < Data()) return PathView();
  const UINTN offset = static_cast<UINTN>(path.Data() - Data());
  UINTN next;
  if (!CheckedAdd(offset, path.Size(), next) || next > Size()) return PathView();
  return From(next).FirstPath();
}

bool PathView::IsWellFormedList() const {
  if (Empty()) return false;
  PathView path = FirstPath();
  UINTN covered = 0;
  while (!path.Empty()) {
    covered += path.Size();
    if (covered == Size()) return true;
    path = PathAfter(path);
  }
  return false;
}

bool PathView::IsValid() const {
  UINTN at = 0;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL* node = NodeAt(at);
    if (node == nullptr) return false;
    const UINT16 length = NodeLength(node);
    if (IsEndEntireNode(node)) return length == END_DEVICE_PATH_LENGTH;
    const auto* b = reinterpret_cast<const UINT8*>(node);
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      // The name must end with a zero UCS-2 character inside the node.
      if (length < kHeader + sizeof(CHAR16) || b[length - 1] != 0 || b[length - 2] != 0) return false;
    }
    if (node->Type == END_DEVICE_PATH_TYPE) {
      if (node->SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE || length != END_DEVICE_PATH_LENGTH) return false;
    } else {
      if (node->Type < 1 || node->Type > 5) return false;
      if (node->SubType < 1 || node->SubType > kSubtypeLimit[node->Type]) return false;
    }
    at += length;
  }
}

EFI_DEVICE_PATH_PROTOCOL* PathView::CopyFirstPath() const {
  const UINTN size = FirstPathSize();
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(DuplicatePool(EfiBootServicesData, size, Data()));
}

EFI_DEVICE_PATH_PROTOCOL* PathView::CopyAsPath() const {
  if (Size() < kHeader) return nullptr;
  const UINTN endAt = Size() - kHeader;
  const UINT8* end = Data() + endAt;
  if (end[0] != END_DEVICE_PATH_TYPE || end[2] != END_DEVICE_PATH_LENGTH || end[3] != 0) return nullptr;
  auto* copy = static_cast<UINT8*>(DuplicatePool(EfiBootServicesData, Size(), Data()));
  if (copy == nullptr) return nullptr;
  copy[endAt + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
}

const EFI_DEVICE_PATH_PROTOCOL* PathNodeWalk::Node() const {
  const EFI_DEVICE_PATH_PROTOCOL* node = view_.NodeAt(offset_);
  return node != nullptr && node->Type != END_DEVICE_PATH_TYPE ? node : nullptr;
}

const EFI_DEVICE_PATH_PROTOCOL* PathNodeWalk::End() const {
  const EFI_DEVICE_PATH_PROTOCOL* node = view_.NodeAt(offset_);
  return node != nullptr && node->Type == END_DEVICE_PATH_TYPE ? node : nullptr;
}

void PathNodeWalk::Next() {
  const EFI_DEVICE_PATH_PROTOCOL* node = Node();
  if (node != nullptr) offset_ += NodeLength(node);
}

bool PathNodeWalk::NextInstance() {
  const EFI_DEVICE_PATH_PROTOCOL* end = End();
  if (end == nullptr || IsEndEntireNode(end)) return false;
  offset_ += NodeLength(end);
  return true;
}

bool PathInstanceWalk::Next() {
  if (done_) return false;
  const UINTN start = offset_;
  PathNodeWalk n(view_, start);
  while (n.Node() != nullptr) n.Next();
  const EFI_DEVICE_PATH_PROTOCOL* end = n.End();
  if (end == nullptr) {
    instance_ = PathView();
    done_ = true;
    return false;
  }
  offset_ = n.Offset() + NodeLength(end);
  instance_ = PathView(view_.Data() + start, offset_ - start);
  if (IsEndEntireNode(end)) done_ = true;
  return true;
}
