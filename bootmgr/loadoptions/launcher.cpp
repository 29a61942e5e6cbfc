// The launcher of one boot option, the expansion of short-form hard-drive paths, the
// ready-to-boot signal and the Secure Boot state.
#include "bootmgr/loadoptions/load_options.h"

#include "common/bytes.h"
#include "common/device_path.h"
#include "common/events.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/status_code.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/file_system.h"
#include "uefi/protocols/loaded_image.h"

namespace {

struct LoadOptionState {
  BOOLEAN SecureBootRead;  // "SecureBoot" has been read once in this boot
  UINT8 SecureBootState;   // what it held (0 when it could not be read)
};
constinit LoadOptionState gLoadOptions = {FALSE, 0};

// The removable-media default loader as one media file path node.
struct RemovableMediaNode {
  UINT8 Bytes[sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(kRemovableMediaLoader)];
};
static_assert(sizeof(RemovableMediaNode) == 48);

constexpr RemovableMediaNode MakeRemovableMediaNode() {
  RemovableMediaNode n = {};
  n.Bytes[0] = MEDIA_DEVICE_PATH;
  n.Bytes[1] = MEDIA_FILEPATH_DP;
  n.Bytes[2] = sizeof(n.Bytes);
  n.Bytes[3] = 0;
  for (UINTN i = 0; i < sizeof(kRemovableMediaLoader) / sizeof(CHAR16); ++i) {
    n.Bytes[4 + 2 * i] = static_cast<UINT8>(kRemovableMediaLoader[i] & 0xFF);
    n.Bytes[5 + 2 * i] = static_cast<UINT8>(kRemovableMediaLoader[i] >> 8);
  }
  return n;
}
inline constexpr RemovableMediaNode kRemovableMediaNode = MakeRemovableMediaNode();

// The last node of a path before its End-Entire node; NULL for an end-only path.
const EFI_DEVICE_PATH_PROTOCOL* LastNode(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsEndEntireNode(node); node = NextNode(node)) {
    if (NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    last = node;
  }
  return last;
}

// The partition fields a short-form hard-drive node is matched by.
struct PartitionIdentity {
  UINT32 Number;
  UINT8 SignatureType;
  UINT8 Signature[16];
};

bool ReadIdentity(const EFI_DEVICE_PATH_PROTOCOL* node, PartitionIdentity& out) {
  if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP ||
      NodeLength(node) < sizeof(HARDDRIVE_DEVICE_PATH))
    return false;
  const auto* bytes = reinterpret_cast<const UINT8*>(node);
  CopyBytes(&out.Number, bytes + offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber), sizeof(out.Number));
  out.SignatureType = bytes[offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)];
  CopyBytes(out.Signature, bytes + offsetof(HARDDRIVE_DEVICE_PATH, Signature), sizeof(out.Signature));
  return true;
}

bool IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP;
}

// The partition's own device path without its end node, then the nodes that followed the
// hard-drive node in the option (up to and including their End-Entire node). The option's
// bytes were bounded when the option was read; the partition's path is the handle's own.
// NULL when the pool is exhausted or either path has no end.
EFI_DEVICE_PATH_PROTOCOL* JoinAfterPartition(const EFI_DEVICE_PATH_PROTOCOL* partition,
                                             const EFI_DEVICE_PATH_PROTOCOL* rest) {
  const UINTN partitionSize = PathSize(partition);
  const UINTN tail = PathSize(rest);
  if (partitionSize < sizeof(EFI_DEVICE_PATH_PROTOCOL) || tail < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  const UINTN head = partitionSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto* joined = static_cast<UINT8*>(AllocPool(EfiBootServicesData, head + tail));
  if (joined == nullptr) return nullptr;
  CopyBytes(joined, partition, head);
  CopyBytes(joined + head, rest, tail);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined);
}

EFI_STATUS Load(const EFI_DEVICE_PATH_PROTOCOL* path, EFI_HANDLE* image) {
  *image = nullptr;
  EFI_STATUS status = gImage.BootServices->LoadImage(TRUE, gImage.ImageHandle,
                                                     const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path), nullptr, 0, image);
  // A refused image is still loaded and cannot be started: give it back.
  if (status == EFI_SECURITY_VIOLATION && *image != nullptr) gImage.BootServices->UnloadImage(*image);
  if (EFI_ERROR(status)) *image = nullptr;
  return status;
}

// The removable-media default loader behind the path.
EFI_STATUS LoadRemovableMediaLoader(const EFI_DEVICE_PATH_PROTOCOL* device, EFI_HANDLE* image) {
  EFI_DEVICE_PATH_PROTOCOL* path =
      PathAddNode(device, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kRemovableMediaNode.Bytes));
  if (path == nullptr) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status = Load(path, image);
  FreePool(path);
  return status;
}

// A path that names a whole disk (a block device that is not a partition, nothing behind it):
// the removable-media default loader of the first of its partitions that has one.
EFI_STATUS LoadFromPartitionsOf(const EFI_DEVICE_PATH_PROTOCOL* disk, EFI_HANDLE* image) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_DEVICE_PATH_PROTOCOL* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(disk);
  EFI_HANDLE diskHandle = nullptr;
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  if (EFI_ERROR(bs->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &diskHandle)) ||
      !IsEndEntireNode(remaining) ||
      EFI_ERROR(bs->HandleProtocol(diskHandle, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&blockIo))) ||
      blockIo == nullptr || blockIo->Media == nullptr || blockIo->Media->LogicalPartition)
    return EFI_NOT_FOUND;
  const UINTN head = PathSize(disk) - sizeof(EFI_DEVICE_PATH_PROTOCOL);

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &handles)))
    return EFI_NOT_FOUND;
  EFI_STATUS status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count && EFI_ERROR(status); ++i) {
    const EFI_DEVICE_PATH_PROTOCOL* partition = PathOfHandle(handles[i]);
    if (partition == nullptr || PathSize(partition) <= head + sizeof(EFI_DEVICE_PATH_PROTOCOL) ||
        CompareBytes(partition, disk, head) != 0)
      continue;
    const auto* next = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(partition) + head);
    if (!IsHardDriveNode(next)) continue;
    status = LoadRemovableMediaLoader(partition, image);
  }
  FreePool(handles);
  return status;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* ExpandShortFormPath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr || !IsHardDriveNode(path)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* partition = ExpandHardDrivePath(reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(path));
  return partition != nullptr ? JoinAfterPartition(partition, NextNode(path)) : nullptr;
}

bool IsSecureBootEnabled() {
  if (!gLoadOptions.SecureBootRead) {
    UINT8 value = 0;
    UINTN size = sizeof(value);
    EFI_STATUS status = gImage.RuntimeServices->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, &value);
    gLoadOptions = {TRUE, static_cast<UINT8>(EFI_ERROR(status) ? 0 : value)};
  }
  return gLoadOptions.SecureBootState == 1;
}

void ResetSecureBootState() { gLoadOptions = {FALSE, 0}; }

EFI_DEVICE_PATH_PROTOCOL* ExpandHardDrivePath(const HARDDRIVE_DEVICE_PATH* node) {
  PartitionIdentity wanted;
  if (node == nullptr || !ReadIdentity(&node->Header, wanted)) return nullptr;

  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles))) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL* found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&blockIo))) ||
        blockIo == nullptr || blockIo->Media == nullptr || !blockIo->Media->LogicalPartition)
      continue;
    EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(handles[i]);
    if (path == nullptr) continue;
    const EFI_DEVICE_PATH_PROTOCOL* last = LastNode(path);
    PartitionIdentity have;
    if (last == nullptr || !ReadIdentity(last, have)) continue;
    if (have.Number == wanted.Number && have.SignatureType == wanted.SignatureType &&
        CompareBytes(have.Signature, wanted.Signature, sizeof(have.Signature)) == 0)
      found = path;
  }
  FreePool(handles);
  return found;
}

void SignalReadyToBootForOption(UINT16 optionNumber) {
  if (optionNumber != 0xFFFF) {
    gImage.RuntimeServices->SetVariable(u"BootCurrent", &EFI_GLOBAL_VARIABLE,
                                        EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                        sizeof(optionNumber), &optionNumber);
  }
  EFI_EVENT event = nullptr;
  if (!EFI_ERROR(OnReadyToBoot(EmptyNotify, &event))) {
    gImage.BootServices->SignalEvent(event);
    gImage.BootServices->CloseEvent(event);
  }
  ReportProgress(kProgressReadyToBoot);
}

EFI_STATUS LaunchLoadOption(const EFI_DEVICE_PATH_PROTOCOL* filePath, UINT16 optionNumber, const void* optionalData,
                            UINT32 optionalDataSize) {
  if (filePath == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;

  EFI_HANDLE image = nullptr;
  EFI_STATUS status = Load(filePath, &image);
  if (EFI_ERROR(status)) {
    const EFI_DEVICE_PATH_PROTOCOL* base = filePath;
    // A short-form hard-drive path: the partition it designates, with the rest of the path.
    if (IsHardDriveNode(filePath)) {
      EFI_DEVICE_PATH_PROTOCOL* partition = ExpandHardDrivePath(reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(filePath));
      if (partition != nullptr) {
        EFI_DEVICE_PATH_PROTOCOL* full = JoinAfterPartition(partition, NextNode(filePath));
        if (full != nullptr) {
          status = Load(full, &image);
          FreePool(full);
        }
        if (EFI_ERROR(status)) base = partition;
      }
    }
    // The removable-media default loader on the device, or on a partition of the whole disk
    // the path names.
    if (EFI_ERROR(status)) {
      status = LoadRemovableMediaLoader(base, &image);
      if (EFI_ERROR(status) && base == filePath && !EFI_ERROR(LoadFromPartitionsOf(filePath, &image))) status = EFI_SUCCESS;
      if (EFI_ERROR(status)) return status;
    }
  }

  // Only an application is started from a boot option; anything else is given back.
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&loaded));
  if (!EFI_ERROR(status) && loaded == nullptr) status = EFI_NOT_FOUND;
  if (!EFI_ERROR(status) && loaded->ImageCodeType != EfiLoaderCode) status = EFI_UNSUPPORTED;
  if (EFI_ERROR(status)) {
    bs->UnloadImage(image);
    return status;
  }
  if (optionalDataSize != 0) {
    loaded->LoadOptionsSize = optionalDataSize;
    loaded->LoadOptions = const_cast<void*>(optionalData);
  }
  SignalReadyToBootForOption(optionNumber);
  return bs->StartImage(image, nullptr, nullptr);
}
