// Step ApplyAssignedBootOrder: the one-shot request "RuvoAssignedBootOrder" ranks the options
// by device class. Each option's SortPriority is rewritten so that WriteBootOptions, which
// orders "BootOrder" by it, puts the class of position 0 first, then that of position 1, and
// so on, the options of no assigned class last; within each, the list order is kept.
#include "bootmgr/orders/orders.h"
#include "bootmgr/steps/steps.h"
#include "common/byte_reader.h"
#include "common/image_context.h"
#include "common/path_view.h"

namespace {

// A BBS node's device type ends here: header, then the 16-bit type.
inline constexpr UINTN kBbsTypeEnd = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(UINT16);

bool LegacyClassOfType(UINT16 type, AssignedClass* assignedClass) {
  switch (type) {
    case BBS_HARDDISK: *assignedClass = AssignedClass::LEGACY_HARD_DISK; return true;
    case BBS_CDROM: *assignedClass = AssignedClass::LEGACY_CDROM; return true;
    case BBS_FLOPPY:
    case BBS_PCMCIA:
    case BBS_USB: *assignedClass = AssignedClass::LEGACY_REMOVABLE; return true;
    case BBS_EMBED_NETWORK:
    case BBS_BEV_DEVICE: *assignedClass = AssignedClass::LEGACY_NETWORK; return true;
    default: return false;
  }
}

// The device type in the BBS node that begins the list; false when the list has no room for
// it or the node is too short to hold it.
bool LegacyClassOf(const BootOption* option, AssignedClass* assignedClass) {
  const ByteReader list(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
  UINT16 length, type;
  if (!list.Read(2, length) || length < kBbsTypeEnd || !list.Fits(0, length)) return false;
  if (!list.Read(4, type)) return false;
  return LegacyClassOfType(type, assignedClass);
}

// The first device path's decisive nodes, in order; the last one decides, except that media
// nodes behind a USB node leave the class USB. A node that does not hold together inside the
// list ends the walk as the End-Entire node would.
bool UefiClassOf(const BootOption* option, AssignedClass* assignedClass) {
  const PathView list(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
  bool found = false;
  AssignedClass current = AssignedClass::UEFI_HARD_DISK;
  // The instances of the first device path; an End node other than End-Instance ends the walk.
  PathNodeWalk n(list);
  do {
    for (; n.Node() != nullptr; n.Next()) {
      const UINT8 type = n.Node()->Type;
      const UINT8 subType = n.Node()->SubType;
      if (type == MESSAGING_DEVICE_PATH) {
        if (subType == MSG_USB_DP) {
          current = AssignedClass::UEFI_USB;
          found = true;
        } else if (subType == MSG_MAC_ADDR_DP || subType == MSG_IPv4_DP || subType == MSG_IPv6_DP) {
          current = AssignedClass::UEFI_NETWORK;
          found = true;
        }
      } else if (type == MEDIA_DEVICE_PATH && (subType == MEDIA_HARDDRIVE_DP || subType == MEDIA_CDROM_DP)) {
        if (!(found && current == AssignedClass::UEFI_USB)) {
          current = subType == MEDIA_HARDDRIVE_DP ? AssignedClass::UEFI_HARD_DISK : AssignedClass::UEFI_CDROM;
          found = true;
        }
      }
    }
  } while (n.End() != nullptr && n.End()->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE && n.NextInstance());
  if (found) *assignedClass = current;
  return found;
}

}  // namespace

bool AssignedClassOf(const BootOption* option, AssignedClass* assignedClass) {
  if (option == nullptr || assignedClass == nullptr || option->FilePathList == nullptr) return false;
  return IsLegacyOption(option) ? LegacyClassOf(option, assignedClass) : UefiClassOf(option, assignedClass);
}

EFI_STATUS ApplyAssignedBootOrder() {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  // The request waits for a boot whose list is written back.
  if (BootOptionList.Incomplete) return EFI_SUCCESS;
  UINT32 request = 0;
  UINT32 attributes = 0;
  UINTN size = sizeof(request);
  // Absent, or larger than its four bytes: nothing changes. A shorter one is applied with the
  // bytes it lacks left at 0, and deleted like any other.
  if (EFI_ERROR(rt->GetVariable(const_cast<CHAR16*>(kAssignedBootOrderName), &ASSIGNED_BOOT_ORDER_GUID, &attributes,
                                &size, &request)))
    return EFI_SUCCESS;

  UINT8 positions[kAssignedPositions];
  for (UINTN k = 0; k < kAssignedPositions; ++k) positions[k] = static_cast<UINT8>((request >> (4 * k)) & 0xF);

  UINT32 sequence = 0;
  UINT32 fallback = kUnassignedPriority;
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    AssignedClass assignedClass;
    UINTN k = kAssignedPositions;
    if (AssignedClassOf(option, &assignedClass)) {
      for (k = 0; k < kAssignedPositions; ++k)
        if (positions[k] == static_cast<UINT8>(assignedClass)) break;
    }
    if (k < kAssignedPositions) {
      option->SortPriority = (static_cast<UINT32>(k) << 16) | sequence;
      ++sequence;
    } else {
      option->SortPriority = fallback;
      ++fallback;
    }
  }

  rt->SetVariable(const_cast<CHAR16*>(kAssignedBootOrderName), &ASSIGNED_BOOT_ORDER_GUID, attributes, 0, nullptr);
  return EFI_SUCCESS;
}
