// Pieces shared by the loader option files: node tests over the bounded path view, reading file
// path nodes, and opening files on a volume.
#pragma once

#include "bootmgr/loadoptions/option_variables.h"
#include "common/path_view.h"
#include "uefi/device_path.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/file_system.h"
#include "uefi/system_table.h"

namespace osloader {

inline constexpr UINTN kHardDriveNodeSize = sizeof(HARDDRIVE_DEVICE_PATH);  // 42

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subtype);
// A hard-drive media node of its full 42 bytes.
bool IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL* node);
bool IsFileNode(const EFI_DEVICE_PATH_PROTOCOL* node);

// The first hard-drive node of the path's first device path (NULL when there is none).
const EFI_DEVICE_PATH_PROTOCOL* FirstHardDriveNode(const void* path, UINTN limit);
// The last node before the End node of the path's first device path.
const EFI_DEVICE_PATH_PROTOCOL* LastNode(const void* path, UINTN limit);
// The partition fields of a hard-drive node (the node may be unaligned).
HARDDRIVE_DEVICE_PATH ReadHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL* node);
// Whether the path's first device path holds a USB node (messaging subtype 5, 15 or 16).
bool PathHasUsbNode(const void* path, UINTN limit);

// Whether the name a file path node holds (up to its terminator or the node's end; the node may
// be unaligned) equals `name`; with `ignoreCase`, ASCII letters are compared without regard to
// case.
bool FileNodeNames(const EFI_DEVICE_PATH_PROTOCOL* fileNode, const CHAR16* name, bool ignoreCase);
// The same between the names of two file path nodes.
bool SameFileNames(const EFI_DEVICE_PATH_PROTOCOL* a, const EFI_DEVICE_PATH_PROTOCOL* b, bool ignoreCase);

// Whether the volume holds a loader under `name`: it opens for reading and is a file with
// contents. A directory of that name or an empty file is no loader; a file whose information
// cannot be read counts as it opened (the file is closed again).
bool LoaderFileOpens(EFI_FILE_PROTOCOL* root, const CHAR16* name);
// The same on the simple file system of a handle (the volume is closed again).
bool LoaderFileOpensOnHandle(EFI_HANDLE handle, const CHAR16* name);
// The media of the handle's block I/O, or NULL.
const EFI_BLOCK_IO_MEDIA* BlockMediaOf(EFI_HANDLE handle);

// "Boot%04X" of the number.
void BootVariableName(UINT16 number, CHAR16 (&name)[kBootOptionNameChars]);


}  // namespace osloader
