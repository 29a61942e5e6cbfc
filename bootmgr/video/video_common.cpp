// What the video output steps share: the stored output, the search for a controller's driver,
// the native display driver test and device path comparisons.
#include "bootmgr/video/video.h"

#include "common/byte_reader.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/path_view.h"
#include "common/pool.h"
#include "common/variables.h"
#include "uefi/protocols/graphics.h"

constinit VideoState gVideo = {};

// Replacing the whole state drops the list head without walking the records, so no pool memory is
// touched. OutputDriverBound falls back to FALSE as well, which lets BindVideoOutputDriver do its
// work again.
void ResetVideoState() { gVideo = {}; }

namespace {

// True when `size` bytes at `data` hold one whole device path: every node header and node lies
// inside, and an End-Entire node of length 4 closes it. The variable is another component's
// bytes; the device path helpers walk until the end node and would otherwise run past them.
bool HoldsWholePath(const void* data, UINTN size) {
  // Every node of every instance inside the bytes, up to an End-Entire node of 4 bytes.
  PathNodeWalk n(PathView(data, size));
  do {
    while (n.Node() != nullptr) n.Next();
  } while (n.NextInstance());
  return n.End() != nullptr && IsEndEntireNode(n.End()) && NodeLength(n.End()) == END_DEVICE_PATH_LENGTH;
}

bool NodesEqual(const EFI_DEVICE_PATH_PROTOCOL* a, const EFI_DEVICE_PATH_PROTOCOL* b) {
  // The lengths are compared first so that CompareBytes stays inside both nodes. The length counts
  // the header, so type and subtype take part in the comparison.
  const UINT16 length = NodeLength(a);
  return length == NodeLength(b) && CompareBytes(a, b, length) == 0;
}

bool HandleIn(EFI_HANDLE handle, const EFI_HANDLE* handles, UINTN count) {
  for (UINTN i = 0; i < count; ++i)
    if (handles[i] == handle) return true;
  return false;
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* ReadStoredVideoOutput(StoredOutput* found) {
  StoredOutput dummy;
  if (found == nullptr) found = &dummy;
  *found = StoredOutput::Missing;
  void* data = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadVariableInto(kVideoOutputVariableName, &kVideoOutputVariableGuid, nullptr, &size, &data);
  // Takes ownership before the status is looked at, so each early return frees the buffer; only
  // Release below hands it to the caller.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(data);
  if (EFI_ERROR(status)) return nullptr;
  // A failed read has to leave before this test: ConnectVideoOutputPath deletes the variable on
  // Malformed but keeps it on Missing.
  if (!path || !HoldsWholePath(path.Get(), size)) {
    *found = StoredOutput::Malformed;
    return nullptr;
  }
  *found = StoredOutput::Usable;
  return path.Release();
}

bool GraphicsOutputHasPath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  const UINTN size = PathSizeChecked(path);
  // Size 0 is refused here because a handle's path that also measured 0 would otherwise match over
  // no bytes at all.
  if (bs == nullptr || size == 0) return false;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &raw)))
    return false;
  PoolPtr<EFI_HANDLE> handles(raw);
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* own = PathOfHandle(handles[i]);
    if (own != nullptr && PathSizeChecked(own) == size && CompareBytes(own, path, size) == 0) return true;
  }
  return false;
}

const EFI_DEVICE_PATH_PROTOCOL* LastPathNode(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const EFI_DEVICE_PATH_PROTOCOL* last = path;
  // `last` trails one node behind the walk. For PciRoot/Pci/output/End it stops on the output
  // node, which is what the callers pass to a driver as the remaining path.
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsEndEntireNode(node); node = NextNode(node)) {
    // NextNode moves on by the node's length, so a length of 0 would keep the loop on the same
    // node forever.
    if (NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    last = node;
  }
  return last;
}

bool PathBeginsWith(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* prefix) {
  if (path == nullptr || prefix == nullptr) return false;
  for (;;) {
    // The prefix's end is tested before the path's, so equal paths count as a match and an empty
    // prefix matches any path. Pci(6,0) leads Pci(6,0)/output, while Pci(6,2) fails at its first
    // node. Only the type is tested, so an end-of-instance node ends the prefix too.
    if (prefix->Type == END_DEVICE_PATH_TYPE) return true;
    if (path->Type == END_DEVICE_PATH_TYPE || NodeLength(prefix) < sizeof(EFI_DEVICE_PATH_PROTOCOL) ||
        !NodesEqual(path, prefix))
      return false;
    path = NextNode(path);
    prefix = NextNode(prefix);
  }
}

EFI_STATUS FindControllerDriver(EFI_HANDLE controller, EFI_HANDLE* agent) {
  if (agent == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return EFI_NOT_FOUND;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  // One snapshot of all handles serves twice: as the list to search and, in HandleIn, as the test
  // that an agent is still a handle.
  if (EFI_ERROR(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &raw))) return EFI_NOT_FOUND;
  PoolPtr<EFI_HANDLE> handles(raw);

  for (UINTN h = 0; h < count; ++h) {
    EFI_GUID** rawGuids = nullptr;
    UINTN guidCount = 0;
    // A handle or protocol that cannot be queried is passed over, so one failure does not end the
    // search.
    if (EFI_ERROR(bs->ProtocolsPerHandle(handles[h], &rawGuids, &guidCount))) continue;
    PoolPtr<EFI_GUID*> guids(rawGuids);
    for (UINTN g = 0; g < guidCount; ++g) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* rawEntries = nullptr;
      UINTN entryCount = 0;
      if (EFI_ERROR(bs->OpenProtocolInformation(handles[h], guids[g], &rawEntries, &entryCount))) continue;
      PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> entries(rawEntries);
      for (UINTN e = 0; e < entryCount; ++e) {
        // The attribute is tested as a bit, so an open made by driver and exclusive together
        // counts as well.
        if (entries[e].ControllerHandle != controller || (entries[e].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) == 0)
          continue;
        // The first matching entry decides: when its agent is not in the snapshot, the search ends
        // without trying later entries, and *agent keeps its old value.
        if (!HandleIn(entries[e].AgentHandle, handles.Get(), count)) return EFI_NOT_FOUND;
        *agent = entries[e].AgentHandle;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

UINT8 BaseClassOf(EFI_PCI_IO_PROTOCOL* pciIo) {
  UINT8 baseClass = 0xFF;
  // The class code is three bytes with the base class last, hence the offset of 2. The 0xFF
  // returned on failure differs from the display class, so IsNativeDisplayDriver rejects a
  // function it cannot read.
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET + 2, 1, &baseClass))) return 0xFF;
  return baseClass;
}

EFI_PCI_IO_PROTOCOL* PciIoOf(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                                    reinterpret_cast<void**>(&pciIo))))
    return nullptr;
  return pciIo;
}

EFI_STATUS IsNativeDisplayDriver(EFI_HANDLE agent, EFI_PCI_IO_PROTOCOL* pciIo) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr || pciIo == nullptr) return EFI_UNSUPPORTED;
  void* marker = nullptr;
  // Finding the marker is what disqualifies the driver, so success of the call leads to
  // EFI_UNSUPPORTED; the interface itself is not used.
  if (!EFI_ERROR(bs->HandleProtocol(agent, &kExcludedGraphicsDriverGuid, &marker))) return EFI_UNSUPPORTED;
  return BaseClassOf(pciIo) == PCI_CLASS_DISPLAY ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
