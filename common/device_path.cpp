#include "common/device_path.h"

#include "common/bytes.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/strings.h"

const EFI_DEVICE_PATH_PROTOCOL kEndOnlyPath = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                               {END_DEVICE_PATH_LENGTH, 0}};

namespace {

// Where the first End-Entire node lies: the bytes before it and its own length. Without one
// (a node of type 0 or length 0 came first) `EndFound` is false and `Prefix` counts the bytes
// before that node.
struct PathExtent {
  UINTN Prefix;
  UINTN EndLength;
  bool EndFound;
};

// Nodes of 12 and 8 bytes and a 4-byte End node give Prefix 20 and EndLength 4. The test for type
// 0 or length 0 comes first because a zero length would keep the walk on the same node for good.
// No buffer size is known here, so the caller's path must contain a node that stops the walk.
PathExtent Measure(const EFI_DEVICE_PATH_PROTOCOL* path) {
  PathExtent e{0, 0, false};
  if (path == nullptr) return e;
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  for (;;) {
    const UINT16 length = NodeLength(node);
    if (node->Type == 0 || length == 0) return e;
    if (IsEndEntireNode(node)) {
      e.EndLength = length;
      e.EndFound = true;
      return e;
    }
    e.Prefix += length;
    node = NextNode(node);
  }
}

UINT8* Bytes(EFI_DEVICE_PATH_PROTOCOL* p) { return reinterpret_cast<UINT8*>(p); }
const UINT8* Bytes(const EFI_DEVICE_PATH_PROTOCOL* p) { return reinterpret_cast<const UINT8*>(p); }

void WriteEnd(UINT8* at, UINT8 subType) {
  at[0] = END_DEVICE_PATH_TYPE;
  at[1] = subType;
  at[2] = END_DEVICE_PATH_LENGTH;
  at[3] = 0;
}

// Highest valid subtype of each node type 1..5.
constexpr UINT8 kSubtypeLimit[6] = {0, 6, 4, 32, 9, 1};

}  // namespace

UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const PathExtent e = Measure(path);
  return e.Prefix + e.EndLength;
}

UINTN PathSizeChecked(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // Validation has to come first: PathSize alone also returns a nonzero size for a path cut short
  // by a node of type 0 or length 0.
  if (!PathIsValid(path)) return 0;
  return PathSize(path);
}

EFI_DEVICE_PATH_PROTOCOL* PathCopy(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINTN size = PathSize(path);
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(DuplicatePool(EfiBootServicesData, size, path));
}

EFI_DEVICE_PATH_PROTOCOL* PathCopyChecked(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINTN size = PathSizeChecked(path);
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(DuplicatePool(EfiBootServicesData, size, path));
}

EFI_DEVICE_PATH_PROTOCOL* PathJoin(const EFI_DEVICE_PATH_PROTOCOL* first,
                                   const EFI_DEVICE_PATH_PROTOCOL* second) {
  if (first == nullptr && second == nullptr) return PathCopy(&kEndOnlyPath);
  if (first == nullptr) return PathCopyChecked(second);
  if (second == nullptr) return PathCopyChecked(first);
  if (!PathIsValid(first) || !PathIsValid(second)) return nullptr;
  // A valid path closes with an End-Entire node of length 4.
  const UINTN firstPrefix = Measure(first).Prefix;
  const UINTN secondSize = PathSize(second);
  UINTN total;
  // Only the first path loses its End node, as the second brings the one that closes the result:
  // 12 + 4 bytes joined with 8 + 4 bytes give 12 + 12 = 24.
  if (!__builtin_add_overflow(firstPrefix, secondSize, &total)) {
    auto* out = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocBootPool(total));
    if (out == nullptr) return nullptr;
    CopyBytes(out, first, firstPrefix);
    CopyBytes(Bytes(out) + firstPrefix, second, secondSize);
    return out;
  }
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL* PathAddNode(const EFI_DEVICE_PATH_PROTOCOL* path,
                                      const EFI_DEVICE_PATH_PROTOCOL* node) {
  if (node == nullptr) return PathCopy(path != nullptr ? path : &kEndOnlyPath);
  const UINTN nodeLength = NodeLength(node);
  if (nodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  // A NULL path measures as 0, so the result is then just the node and an End node. With a prefix
  // of 20 and a node of 8 bytes the total is 20 + 8 + 4 = 32.
  const UINTN prefix = Measure(path).Prefix;
  const UINTN total = prefix + nodeLength + END_DEVICE_PATH_LENGTH;
  auto* out = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocBootPool(total));
  if (out == nullptr) return nullptr;
  if (prefix != 0) CopyBytes(out, path, prefix);
  CopyBytes(Bytes(out) + prefix, node, nodeLength);
  WriteEnd(Bytes(out) + prefix + nodeLength, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return out;
}

EFI_DEVICE_PATH_PROTOCOL* PathAddInstance(const EFI_DEVICE_PATH_PROTOCOL* first,
                                          const EFI_DEVICE_PATH_PROTOCOL* second) {
  if (first == nullptr) return PathCopy(second);
  if (second == nullptr) return PathCopy(first);
  // Each instance must reach its End-Entire node: without it the first could not be closed by
  // an End-Instance node (the two instances would run together), and the second would leave the
  // result unterminated.
  const PathExtent e = Measure(first);
  const PathExtent s = Measure(second);
  if (!e.EndFound || !s.EndFound) return nullptr;
  const UINTN firstSize = e.Prefix + e.EndLength;
  const UINTN secondSize = s.Prefix + s.EndLength;
  auto* out = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocBootPool(firstSize + secondSize));
  if (out == nullptr) return nullptr;
  CopyBytes(out, first, firstSize);
  Bytes(out)[e.Prefix + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  CopyBytes(Bytes(out) + firstSize, second, secondSize);
  return out;
}

EFI_DEVICE_PATH_PROTOCOL* PathWithFile(EFI_HANDLE handle, const CHAR16* fileName) {
  if (fileName == nullptr) return nullptr;
  // The bound is one above the limit, so a name of just kMaxStringChars characters can be told
  // from a longer one.
  const UINTN chars = Ucs2LengthBounded(fileName, kMaxStringChars + 1);
  if (chars > kMaxStringChars) return nullptr;
  // Header, characters and terminator: a name of 4 characters needs 4 + 5 * 2 = 14 bytes. The
  // 16-bit length field allows at most 32764 characters, which make 65534 bytes; the check below
  // also keeps the later cast to UINT16 from losing bits.
  const UINTN nodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (chars + 1) * sizeof(CHAR16);
  if (nodeLength > 0xFFFF) return nullptr;
  // The handle's path, when there is one, goes in front as PathJoin would put it (it must be
  // valid); the result is built in the one buffer it ends in.
  const EFI_DEVICE_PATH_PROTOCOL* device = handle != nullptr ? PathOfHandle(handle) : nullptr;
  UINTN prefix = 0;
  if (device != nullptr) {
    if (!PathIsValid(device)) return nullptr;
    prefix = Measure(device).Prefix;
  }
  UINTN total;
  if (__builtin_add_overflow(prefix, nodeLength + END_DEVICE_PATH_LENGTH, &total)) return nullptr;
  auto* out = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocBootPool(total));
  if (out == nullptr) return nullptr;
  if (prefix != 0) CopyBytes(out, device, prefix);
  auto* file = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Bytes(out) + prefix);
  file->Type = MEDIA_DEVICE_PATH;
  file->SubType = MEDIA_FILEPATH_DP;
  SetNodeLength(file, static_cast<UINT16>(nodeLength));
  CopyBytes(Bytes(file) + sizeof(EFI_DEVICE_PATH_PROTOCOL), fileName, (chars + 1) * sizeof(CHAR16));
  WriteEnd(Bytes(file) + nodeLength, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return out;
}

EFI_DEVICE_PATH_PROTOCOL* PathOfHandle(EFI_HANDLE handle) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (handle == nullptr || bs == nullptr) return nullptr;
  void* interface = nullptr;
  // The interface belongs to the handle, so callers must neither change nor free it;
  // ControllerName cuts nodes off a copy for that reason.
  if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);
}

bool PathIsValid(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return false;
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  UINT64 total = 0;
  for (;;) {
    const UINT16 length = NodeLength(node);
    // Checked before the End-Entire test, so an End node with a length below 4 fails too, and each
    // step moves forward by at least a header.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    if (total > ~UINT64{0} - 4 - length) return false;
    if (IsEndEntireNode(node)) return length == END_DEVICE_PATH_LENGTH;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      // The name must end with a zero UCS-2 character inside the node.
      const UINT8* b = Bytes(node);
      // At least 6 bytes are needed for the header and the terminator of an empty name; in a
      // shorter node the test below would read header bytes as the name's end.
      if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(CHAR16)) return false;
      if (b[length - 1] != 0 || b[length - 2] != 0) return false;
    }
    if (node->Type == END_DEVICE_PATH_TYPE) {
      if (node->SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE || length != END_DEVICE_PATH_LENGTH) return false;
    } else {
      // The type range must be checked before the type is used as index into kSubtypeLimit, which
      // has slots 0 to 5. Type 2, for example, accepts subtypes 1 to 4.
      if (node->Type < 1 || node->Type > 5) return false;
      if (node->SubType < 1 || node->SubType > kSubtypeLimit[node->Type]) return false;
    }
    total += length;
    node = NextNode(node);
  }
}

EFI_STATUS PathIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  UINTN total = 0;
  for (;;) {
    // Unlike PathIsValid, this accepts an End-Entire node before looking at its length, and the
    // End node is not counted in the total.
    if (IsEndEntireNode(node)) return EFI_SUCCESS;
    const UINT16 length = NodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_INVALID_PARAMETER;
    if (!((node->Type >= 1 && node->Type <= 5) || node->Type == END_DEVICE_PATH_TYPE))
      return EFI_INVALID_PARAMETER;
    total += length;
    // Since each node adds at least 4 bytes, this limit also ends the walk over a path that has no
    // End-Entire node. A total of exactly 0x10000 still passes.
    if (total > kMaxWellFormedPathBytes) return EFI_INVALID_PARAMETER;
    node = NextNode(node);
  }
}
