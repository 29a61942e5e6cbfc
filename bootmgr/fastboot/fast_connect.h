// Fast boot device connection: the routines the fast path uses instead of the connect-all
// steps, steered by FastBootPolicy. Only the target's controller, the storage controllers or
// the PCI controllers the policy does not exclude are connected.
#pragma once

#include "bootmgr/fastboot/fast_boot_policy.h"
#include "uefi/device_path.h"
#include "uefi/system_table.h"

// The copy of "PchSetup" the PCI pass reads its exception settings from.
inline constexpr EFI_GUID kPchSetupGuid = {
    0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}};
inline constexpr UINTN kPchSetupSize = 2128;

// True when the first node of `path` is the built-in shell's vendor media node (type, subtype
// and vendor GUID; the node length is not compared). NULL: false.
bool StartsWithShellNode(const EFI_DEVICE_PATH_PROTOCOL* path);

// Connects every IDE, then SATA, then RAID controller recursively.
void ConnectStorageControllers();
// The target's device path in the policy's record (NULL without a policy or record, or when
// its nodes do not hold together).
EFI_DEVICE_PATH_PROTOCOL* TargetPath(const FastBootPolicy* policy);
// Connects the storage controller of the policy's target by its PCI class.
//   EFI_SUCCESS  connected, nothing to connect, or a class this routine leaves alone
//   else         the failure of locating the target's PCI controller (EFI_NOT_FOUND without a
//                policy or target)
EFI_STATUS ConnectTargetController();
// Brings up a UEFI target and checks its file, then polls the abort hook.
//   EFI_NOT_FOUND  the abort hook asked to abandon the fast boot (or no policy/target)
//   else           the failure of locating the block device or opening the file
EFI_STATUS PrepareUefiTarget();
// Opens and closes the file the first file-path node of `path` names on the file system of
// `handle`. EFI_DEVICE_ERROR without a file-path node; else the failure of any step.
EFI_STATUS CheckTargetFile(EFI_HANDLE handle, const EFI_DEVICE_PATH_PROTOCOL* path);
// Connects each instance of `path` node by node (the path must be writable: the end node of
// each instance is made End-Entire for the lookup and restored at once).
void ConnectAlongDevicePath(EFI_DEVICE_PATH_PROTOCOL* path);
// Connects the handles recorded by SnapshotHandlesForPlatform, running the policy-steered PCI
// pass for the root bridges, frees the snapshot and installs both console ready markers.
void FastPciConnection();

// The list that PrepareUefiTarget polls: NULL-terminated, true abandons the fast boot.
typedef bool (*FastBootAbortHook)();
extern const FastBootAbortHook FastBootAbortHooks[];

// Forgets the handle snapshot, the recorded bridges and the "PchSetup" copy (the pool of an
// earlier load may be gone: nothing is freed).
void ResetFastConnectState();

// Recorded PCI-to-PCI bridges (tests read them).
struct RecordedBridge {
  UINT8 Primary;
  UINT8 Secondary;
  UINT8 Subordinate;
};
inline constexpr UINTN kMaxRecordedBridges = 32;
struct FastConnectState {
  UINTN SnapshotCount;
  EFI_HANDLE* Snapshot;
  UINT8 PchSetup[kPchSetupSize];
  UINTN BridgeCount;
  RecordedBridge Bridges[kMaxRecordedBridges];
};
extern constinit FastConnectState gFastConnect;
