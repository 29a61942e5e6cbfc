// WholeDiskHandle and NetworkBootController: from the handle of a matched device to the handle
// that names it.
#include "bootmgr/naming/name_parts.h"
#include "bootmgr/naming/naming.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/all.h"

namespace {

constexpr UINT8 kEndEntireNode[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// The media of the handle's block I/O, or NULL.
const EFI_BLOCK_IO_MEDIA* BlockMedia(EFI_HANDLE handle) {
  void* p = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &p)) || p == nullptr)
    return nullptr;
  return static_cast<EFI_BLOCK_IO_PROTOCOL*>(p)->Media;
}

}  // namespace

EFI_HANDLE WholeDiskHandle(EFI_HANDLE handle) {
  if (handle == nullptr || gImage.BootServices == nullptr) return handle;
  const EFI_BLOCK_IO_MEDIA* media = BlockMedia(handle);
  if (media == nullptr || !media->LogicalPartition) return handle;
  const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(handle);
  if (path == nullptr) return handle;
  const UINTN size = PathSizeChecked(path);
  if (size == 0) return handle;
  PoolPtr<UINT8> copy(static_cast<UINT8*>(DuplicatePool(EfiBootServicesData, size, path)));
  if (!copy) return handle;

  // Drop the last node again and again; the first block device up the path that is no
  // partition is the disk.
  for (;;) {
    UINTN last = 0;  // offset of the last node before the End node
    for (PathNodeWalk walk(PathView(copy.Get(), size)); walk.Node(); walk.Next()) last = walk.Offset();
    if (last == 0) return handle;  // dropping the only node would leave nothing
    CopyBytes(copy.Get() + last, kEndEntireNode, sizeof(kEndEntireNode));
    EFI_DEVICE_PATH_PROTOCOL* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.Get());
    EFI_HANDLE found = nullptr;
    if (EFI_ERROR(gImage.BootServices->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &found)) ||
        found == nullptr)
      return handle;
    media = BlockMedia(found);
    if (media != nullptr && !media->LogicalPartition) return found;
  }
}

EFI_HANDLE NetworkBootController(EFI_HANDLE handle, UINT8 subtype, UINT8* ipVersion, BOOLEAN* hasUri) {
  if (ipVersion != nullptr) *ipVersion = 0;
  if (hasUri != nullptr) *hasUri = FALSE;
  if (handle == nullptr || gImage.BootServices == nullptr) return handle;
  void* loadFile = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(handle, &EFI_LOAD_FILE_PROTOCOL_GUID, &loadFile)))
    return handle;
  const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(handle);
  if (path == nullptr) return handle;
  const UINTN size = PathSizeChecked(path);
  if (size == 0) return handle;

  // The first messaging node of the subtype that another node follows: its end offset.
  const PathView view(path, size);
  UINTN cut = 0;
  for (PathNodeWalk walk(view); walk.Node(); walk.Next()) {
    const EFI_DEVICE_PATH_PROTOCOL* node = walk.Node();
    if (node->Type != MESSAGING_DEVICE_PATH || node->SubType != subtype) continue;
    const EFI_DEVICE_PATH_PROTOCOL* after = view.NodeAt(walk.Offset() + NodeLength(node));
    if (after == nullptr || after->Type == END_DEVICE_PATH_TYPE) continue;
    cut = walk.Offset() + NodeLength(node);
    break;
  }
  if (cut == 0) return handle;

  PoolPtr<UINT8> copy(static_cast<UINT8*>(DuplicatePool(EfiBootServicesData, size, path)));
  if (!copy) return handle;
  CopyBytes(copy.Get() + cut, kEndEntireNode, sizeof(kEndEntireNode));
  EFI_DEVICE_PATH_PROTOCOL* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.Get());
  EFI_HANDLE controller = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &controller)) ||
      controller == nullptr)
    return handle;
  // The controller's path must be the copy exactly, up to the network node.
  if (reinterpret_cast<UINT8*>(remaining) != copy.Get() + cut) return handle;

  for (PathNodeWalk walk(view, cut); walk.Node(); walk.Next()) {
    const EFI_DEVICE_PATH_PROTOCOL* node = walk.Node();
    if (node->Type != MESSAGING_DEVICE_PATH) continue;
    if (node->SubType == MSG_IPv4_DP && ipVersion != nullptr) *ipVersion = 4;
    if (node->SubType == MSG_IPv6_DP && ipVersion != nullptr) *ipVersion = 6;
    if (node->SubType == MSG_URI_DP && hasUri != nullptr) *hasUri = TRUE;
  }
  return controller;
}
