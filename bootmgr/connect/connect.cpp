// The connection operations shared by the connection stages of the boot.
#include "bootmgr/connect/connect.h"

#include "common/bytes.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/path_view.h"
#include "common/pool.h"
#include "uefi/protocols/pci.h"

// Connects devices by walking a multi-instance path one instance at a time: the end node is found
// first, then the instance is looked up and connected in rounds until its device is reached or
// progress stops. The PCI class search filters the PCI I/O handles by their class register. The
// bridge record is the only state kept between calls, and its path copy is owned here.
constinit IsaBridgeRecord LastIsaBridge = {};

EFI_DEVICE_PATH_PROTOCOL* InstanceEnd(EFI_DEVICE_PATH_PROTOCOL* node) {
  for (;;) {
    if (NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    if (node->Type == END_DEVICE_PATH_TYPE) return node;
    node = NextNode(node);
  }
}

EFI_STATUS LocateInstance(EFI_DEVICE_PATH_PROTOCOL* instance, EFI_DEVICE_PATH_PROTOCOL* end,
                          EFI_DEVICE_PATH_PROTOCOL** remaining, EFI_HANDLE* handle) {
  *remaining = nullptr;
  *handle = nullptr;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  // The caller's path is never written (another driver's installed path may be read-only): the
  // last instance is searched where it stands, an earlier one as a copy closed by an End-Entire
  // node, whose remainder is then pointed back into the caller's path.
  if (end->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
    EFI_DEVICE_PATH_PROTOCOL* at = instance;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &at, handle);
    if (EFI_ERROR(status)) return status;
    if (at == nullptr) return EFI_NOT_FOUND;
    *remaining = at;
    return EFI_SUCCESS;
  }
  const UINTN prefix = static_cast<UINTN>(reinterpret_cast<UINT8*>(end) - reinterpret_cast<UINT8*>(instance));
  PoolPtr<UINT8> copy(AllocBootPool(prefix + END_DEVICE_PATH_LENGTH));
  if (!copy) return EFI_OUT_OF_RESOURCES;
  CopyBytes(copy.Get(), instance, prefix);
  const UINT8 closing[END_DEVICE_PATH_LENGTH] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                                 END_DEVICE_PATH_LENGTH, 0};
  CopyBytes(copy.Get() + prefix, closing, sizeof(closing));
  auto* at = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.Get());
  EFI_STATUS status = bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &at, handle);
  if (EFI_ERROR(status)) return status;
  if (at == nullptr) return EFI_NOT_FOUND;
  const UINTN matched = static_cast<UINTN>(reinterpret_cast<UINT8*>(at) - copy.Get());
  if (matched > prefix) return EFI_NOT_FOUND;  // not inside the copy: no remainder to go on with
  *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(instance) + matched);
  return EFI_SUCCESS;
}

namespace {

// Drives one instance (closed by `end`) towards its device: each round finds the handle
// closest to the device, and either connects it recursively when the whole instance matched,
// or asks its drivers non-recursively for the next node of the remainder. A remainder that no
// longer shrinks ends the attempt.
void ConnectInstance(EFI_DEVICE_PATH_PROTOCOL* instance, EFI_DEVICE_PATH_PROTOCOL* end) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_DEVICE_PATH_PROTOCOL* previous = nullptr;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
    EFI_HANDLE handle = nullptr;
    // Looked up afresh each round, because the previous connect may have produced a handle nearer
    // to the device.
    if (EFI_ERROR(LocateInstance(instance, end, &remaining, &handle))) return;

    // Only the type is tested: the subtype is already restored, so a full match may stop at an
    // End-Instance node.
    if (remaining->Type == END_DEVICE_PATH_TYPE) {
      bs->ConnectController(handle, nullptr, nullptr, TRUE);
      return;
    }
    // Both pointers lie in the same path, so equal addresses mean the last connect brought the
    // match no further.
    if (remaining == previous) return;
    previous = remaining;
    if (EFI_ERROR(bs->ConnectController(handle, nullptr, remaining, FALSE))) return;
  }
}

}  // namespace

void ConnectDevicePathInstances(EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr || gImage.BootServices == nullptr) return;
  EFI_DEVICE_PATH_PROTOCOL* instance = path;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL* end = InstanceEnd(instance);
    if (end == nullptr) return;
    // Any end subtype other than End-Instance stops the walk, so nothing behind such a node is
    // read.
    const bool last = end->SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE;
    ConnectInstance(instance, end);
    if (last) return;
    instance = NextNode(end);
  }
}

void ConnectDevicePathInstances(EFI_DEVICE_PATH_PROTOCOL* path, UINTN size) {
  if (path == nullptr || gImage.BootServices == nullptr) return;
  auto* bytes = reinterpret_cast<UINT8*>(path);
  PathNodeWalk n(PathView(path, size));
  for (;;) {
    const UINTN start = n.Offset();
    while (n.Node() != nullptr) n.Next();
    const EFI_DEVICE_PATH_PROTOCOL* end = n.End();
    if (end == nullptr) return;
    ConnectInstance(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes + start),
                    reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes + n.Offset()));
    if (end->SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE || !n.NextInstance()) return;
  }
}

EFI_STATUS CollectPciHandlesByClass(UINT8 baseClass, UINT8 subClass, UINTN* count, EFI_HANDLE** handles) {
  if (count == nullptr || handles == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *handles = nullptr;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return EFI_NOT_READY;

  UINTN total = 0;
  EFI_HANDLE* raw = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &total, &raw);
  if (EFI_ERROR(status)) return status;
  PoolPtr<EFI_HANDLE> all(raw);

  // Matches are packed to the front of the same buffer; kept never exceeds i, so no unread handle
  // is overwritten. Matches at 1 and 3 end up in slots 0 and 1.
  UINTN kept = 0;
  for (UINTN i = 0; i < total; ++i) {
    EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(all[i], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pciIo))) ||
        pciIo == nullptr)
      continue;
    // Offset 8: revision ID, programming interface, subclass, base class.
    UINT32 classWord = 0;
    if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 8, 1, &classWord))) continue;
    // A class word of 0x06010000 gives base class 0x06 and subclass 0x01; the low 16 bits do not
    // affect the match.
    if (static_cast<UINT8>(classWord >> 24) == baseClass && static_cast<UINT8>(classWord >> 16) == subClass)
      all[kept++] = all[i];
  }
  if (kept == 0) return EFI_NOT_FOUND;
  *count = kept;
  *handles = all.Release();
  return EFI_SUCCESS;
}

void RecordLastIsaBridge(EFI_HANDLE bridge, const EFI_DEVICE_PATH_PROTOCOL* path) {
  // The old copy goes before the new one is made, so path must not point into the recorded copy.
  FreePool(LastIsaBridge.Path);
  LastIsaBridge = {};
  EFI_DEVICE_PATH_PROTOCOL* copy = PathCopy(path);
  // Handle and path are recorded together or not at all.
  if (bridge == nullptr || copy == nullptr) {
    FreePool(copy);
    return;
  }
  LastIsaBridge = {bridge, copy};
}

// Must run before the first record of a boot, since recording frees whatever path is still held.
void ResetConnectState() { LastIsaBridge = {}; }
