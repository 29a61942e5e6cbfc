/*
 * Finds a controller's name by asking drivers for it through their component name protocols.
 * ControllerName first asks the drivers that hold the controller open, then cuts nodes off a copy
 * of its device path and asks the drivers of each parent handle found that way. AskDrivers gets
 * those drivers from the open-protocol records of a handle, and AskAgent puts the question to one
 * of them. The walk stops at the first parent whose records list the controller as a child,
 * whether or not a name came back.
 */
#include "common/controller_name.h"

#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/driver_model.h"

namespace {

// The two protocols use different language codes: component name 2 takes RFC 4646 tags such as
// en-US, the older protocol three-letter ISO 639-2 codes such as eng.
CHAR8 kLangEnUs[] = "en-US";
CHAR8 kLangEn[] = "en";
CHAR8 kLangEng[] = "eng";

// Asks the driver behind `agent` for the name of (handle, child).
bool AskAgent(EFI_BOOT_SERVICES* bs, EFI_HANDLE agent, EFI_HANDLE handle, EFI_HANDLE child, CHAR16** name) {
  void* p = nullptr;
  if (!EFI_ERROR(bs->HandleProtocol(agent, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &p)) && p != nullptr) {
    auto* cn2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(p);
    if (!EFI_ERROR(cn2->GetControllerName(cn2, handle, child, kLangEnUs, name))) return true;
    if (!EFI_ERROR(cn2->GetControllerName(cn2, handle, child, kLangEn, name))) return true;
  }
  p = nullptr;
  if (!EFI_ERROR(bs->HandleProtocol(agent, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &p)) && p != nullptr) {
    auto* cn = static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(p);
    if (!EFI_ERROR(cn->GetControllerName(cn, handle, child, kLangEng, name))) return true;
  }
  return false;
}

struct AskResult {
  bool Named;
  bool OwnsChild;  // with a child: an entry showed that the handle's driver owns the child
};

// Asks the drivers of `handle` for the name of `child` (NULL: of the handle itself).
AskResult AskDrivers(EFI_BOOT_SERVICES* bs, EFI_HANDLE handle, EFI_HANDLE child, CHAR16** name) {
  AskResult result{false, false};
  PoolPtr<EFI_GUID*> protocols;
  UINTN protocolCount = 0;
  if (EFI_ERROR(bs->ProtocolsPerHandle(handle, protocols.OutPtr(), &protocolCount))) return result;
  for (UINTN i = 0; i < protocolCount; ++i) {
    const EFI_GUID* protocol = protocols[i];
    if (protocol == nullptr || *protocol == EFI_DISK_IO_PROTOCOL_GUID) continue;
    PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> entries;
    UINTN entryCount = 0;
    if (EFI_ERROR(bs->OpenProtocolInformation(handle, protocol, entries.OutPtr(), &entryCount))) continue;
    for (UINTN e = 0; e < entryCount; ++e) {
      const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY& entry = entries[e];
      // For the handle itself only agents that manage it count. The bit test also accepts combined
      // attributes: BY_DRIVER with EXCLUSIVE is 0x30, and 0x30 & 0x10 is not zero.
      if (child == nullptr) {
        if ((entry.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) == 0) continue;
      } else {
        if ((entry.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0 || entry.ControllerHandle != child)
          continue;
        // Set before the agent is asked, so ownership is reported even if no agent knows a name;
        // the loop goes on, as another entry may still give one.
        result.OwnsChild = true;
      }
      if (AskAgent(bs, entry.AgentHandle, handle, child, name)) {
        result.Named = true;
        return result;
      }
    }
  }
  return result;
}

// Cuts the last node before the End-Entire node off `path` (`size` bytes, in place); false when
// no node is left to cut or the path does not close with an End-Entire node inside its size.
bool DropLastNode(EFI_DEVICE_PATH_PROTOCOL* path, UINTN size) {
  UINT8* bytes = reinterpret_cast<UINT8*>(path);
  UINTN offset = 0;
  // With nodes of 12 and 8 bytes and a 4-byte End node, size is 24. The first call ends with last
  // = 12 and writes the End node there; the second, still given 24, writes it at 0; the third
  // meets the End node at once, keeps last == size and returns false.
  UINTN last = size;  // none yet
  for (;;) {
    if (size - offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes + offset);
    if (IsEndEntireNode(node)) break;
    const UINTN length = NodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > size - offset) return false;
    last = offset;
    offset += length;
  }
  if (last == size) return false;
  auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes + last);
  node->Type = END_DEVICE_PATH_TYPE;
  node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetNodeLength(node, END_DEVICE_PATH_LENGTH);
  return true;
}

}  // namespace

bool ControllerName(EFI_HANDLE controller, CHAR16** name) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr || controller == nullptr || name == nullptr) return false;
  if (AskDrivers(bs, controller, nullptr, name).Named) return true;

  const EFI_DEVICE_PATH_PROTOCOL* own = PathOfHandle(controller);
  const UINTN size = PathSize(own);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(PathCopy(own));
  if (!path) return false;
  while (DropLastNode(path.Get(), size)) {
    // LocateDevicePath moves this pointer to the unmatched rest of the path, so it gets a separate
    // variable and the buffer start stays usable for the next cut.
    EFI_DEVICE_PATH_PROTOCOL* remaining = path.Get();
    EFI_HANDLE parent = nullptr;
    if (EFI_ERROR(bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &parent)) || parent == nullptr)
      return false;
    const AskResult r = AskDrivers(bs, parent, controller, name);
    // An owning parent settles the search: if its drivers gave no name, handles further up are not
    // asked.
    if (r.OwnsChild) return r.Named;
  }
  return false;
}
