// Device path helpers: measuring, copying, joining and testing UEFI device paths (node lists
// closed by an End-Entire node, instances separated by End-Instance nodes).
//
// New paths come from EfiBootServicesData pool; the caller frees them with FreePool. Every
// helper returns NULL (or 0) on invalid input or exhausted pool and writes nothing else.
//
//   EFI_DEVICE_PATH_PROTOCOL* boot = PathWithFile(partitionHandle, u"\\EFI\\BOOT\\BOOTX64.EFI");
//   if (boot != nullptr && PathIsValid(boot)) { ... FreePool(boot); }
#pragma once

#include "uefi/device_path.h"

// ---- Node access (the length is a little-endian UINT16 split over two bytes) ----------------
inline UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}
inline void SetNodeLength(EFI_DEVICE_PATH_PROTOCOL* node, UINT16 length) {
  node->Length[0] = static_cast<UINT8>(length & 0xFF);
  node->Length[1] = static_cast<UINT8>(length >> 8);
}
inline const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) +
                                                           NodeLength(node));
}
inline EFI_DEVICE_PATH_PROTOCOL* NextNode(EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(node) + NodeLength(node));
}
inline bool IsEndEntireNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline bool IsEndInstanceNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

// The End-only path 7F FF 04 00.
extern const EFI_DEVICE_PATH_PROTOCOL kEndOnlyPath;

// Bytes up to and including the first End-Entire node (End-Instance nodes are passed over); 0
// for NULL; when a node of type 0 or length 0 comes first, the bytes before that node.
UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL* path);
// 0 for NULL or a path that fails PathIsValid; else PathSize.
UINTN PathSizeChecked(const EFI_DEVICE_PATH_PROTOCOL* path);
// A pool copy of PathSize bytes; NULL for NULL (or a size of 0).
EFI_DEVICE_PATH_PROTOCOL* PathCopy(const EFI_DEVICE_PATH_PROTOCOL* path);
// A pool copy of PathSizeChecked bytes; NULL when that size is 0 or the pool is exhausted.
EFI_DEVICE_PATH_PROTOCOL* PathCopyChecked(const EFI_DEVICE_PATH_PROTOCOL* path);
// Both NULL: a fresh End-only path. One NULL: PathCopyChecked of the other. Else both must pass
// PathIsValid, and the result is `first` without its End-Entire node followed by `second`.
EFI_DEVICE_PATH_PROTOCOL* PathJoin(const EFI_DEVICE_PATH_PROTOCOL* first,
                                   const EFI_DEVICE_PATH_PROTOCOL* second);
// `path` without its End-Entire node, then `node` (its own length), then an End-Entire node.
// A NULL node gives a copy of the path (of the End-only path when the path is NULL too); a node
// shorter than its 4-byte header gives NULL.
EFI_DEVICE_PATH_PROTOCOL* PathAddNode(const EFI_DEVICE_PATH_PROTOCOL* path,
                                      const EFI_DEVICE_PATH_PROTOCOL* node);
// `first` with its End-Entire node turned into End-Instance, then `second`; with either NULL a
// copy of the other. NULL when either instance does not reach its End-Entire node.
EFI_DEVICE_PATH_PROTOCOL* PathAddInstance(const EFI_DEVICE_PATH_PROTOCOL* first,
                                          const EFI_DEVICE_PATH_PROTOCOL* second);
// A media file path node holding `fileName` (with its terminator) and an End-Entire node,
// joined behind the device path of `handle` when a handle is given. NULL for a NULL name or a
// name too long for a node's 16-bit length.
EFI_DEVICE_PATH_PROTOCOL* PathWithFile(EFI_HANDLE handle, const CHAR16* fileName);
// The EFI_DEVICE_PATH_PROTOCOL interface on the handle (not a copy); NULL when there is none.
EFI_DEVICE_PATH_PROTOCOL* PathOfHandle(EFI_HANDLE handle);

// Structural test: node lengths of at least 4, zero-terminated file names, End-Instance nodes of
// length 4, known types and subtypes, and a closing End-Entire node of length 4.
bool PathIsValid(const EFI_DEVICE_PATH_PROTOCOL* path);
// The looser test for load option file path lists: EFI_SUCCESS, or EFI_INVALID_PARAMETER for
// NULL, a node shorter than 4 bytes, an unknown node type, or more than 0x10000 bytes of nodes.
EFI_STATUS PathIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL* path);

// Limit on the bytes of nodes PathIsWellFormed accepts.
inline constexpr UINTN kMaxWellFormedPathBytes = 0x10000;
