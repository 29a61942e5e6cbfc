// Device connection: the connection operations that the staged connection of the boot shares,
// the search for PCI functions of one class, and the ISA bridge that the PS/2 connection left
// behind for the floppy rule of ConnectAllHandles.
#pragma once

#include "uefi/device_path.h"
#include "uefi/system_table.h"

// Connects the controllers that every instance of a multi-instance device path leads to. The
// path is only read (it may be another driver's, in read-only memory): each instance but the
// last is searched as a copy closed by an End-Entire node. NULL does nothing; an instance that
// cannot be reached is skipped and the next one is tried.
void ConnectDevicePathInstances(EFI_DEVICE_PATH_PROTOCOL* path);
// The same for a path from outside bytes (a console variable, a stored output, a record), walked
// only inside its `size` bytes: an instance is connected once its end node lies inside them, and
// the walk ends at the first node that does not.
void ConnectDevicePathInstances(EFI_DEVICE_PATH_PROTOCOL* path, UINTN size);

// The end node (End-Instance or End-Entire) that closes the instance starting at `node`, or
// NULL when a node shorter than its header comes first, the end node included (the walk could
// not go on: a zero-length End-Instance node would name the same instance again and again).
EFI_DEVICE_PATH_PROTOCOL* InstanceEnd(EFI_DEVICE_PATH_PROTOCOL* node);

// LocateDevicePath for the device path protocol on the one instance closed by `end`, without
// writing the path (an instance closed by End-Instance is searched as a pool copy closed by
// End-Entire). *handle as LocateDevicePath gives it; *remaining the unmatched rest, in the
// caller's path (at `end` when the whole instance matched); EFI_NOT_FOUND when it leaves no
// remainder, EFI_OUT_OF_RESOURCES when the copy cannot be made.
EFI_STATUS LocateInstance(EFI_DEVICE_PATH_PROTOCOL* instance, EFI_DEVICE_PATH_PROTOCOL* end,
                          EFI_DEVICE_PATH_PROTOCOL** remaining, EFI_HANDLE* handle);

// Connects every handle present now recursively (as the connect-all class of the Boot Manager
// Policy protocol asks: controllers that appeared after the boot manager started too), then
// applies the floppy controller rule of step ConnectAllHandles.
//   EFI_SUCCESS, or the failure of the handle search (nothing connected)
EFI_STATUS ConnectEveryPresentHandle();

// The PCI functions of one base class and subclass, in handle database order.
//   EFI_SUCCESS            *count handles in *handles (pool; the caller frees it)
//   EFI_NOT_FOUND          none of that class (*handles NULL, *count 0)
//   EFI_INVALID_PARAMETER  count or handles NULL
//   else the failure of the PCI I/O handle search
EFI_STATUS CollectPciHandlesByClass(UINT8 baseClass, UINT8 subClass, UINTN* count, EFI_HANDLE** handles);

// The last ISA bridge the PS/2 connection connected: its handle and a private copy of its device
// path. Empty (both NULL) until one is recorded.
struct IsaBridgeRecord {
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL* Path;
};
extern constinit IsaBridgeRecord LastIsaBridge;

// Records `bridge` with a copy of `path` as LastIsaBridge, replacing (and freeing) an earlier
// record. When the copy cannot be made, no bridge is recorded.
void RecordLastIsaBridge(EFI_HANDLE bridge, const EFI_DEVICE_PATH_PROTOCOL* path);
// Forgets LastIsaBridge without freeing its copy (the pool it came from may be gone); for the
// start of a boot.
void ResetConnectState();
