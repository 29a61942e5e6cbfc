#include "bootmgr/bootoptions/boot_option.h"

#include "common/bytes.h"
#include "common/device_path.h"
#include "common/format.h"
#include "common/image_context.h"
#include "common/pool.h"

constinit BootOptionListHead BootOptionList = {};
constinit DiscoveredDeviceListHead DiscoveredDeviceList = {};

namespace {

// The built-in shell: a media vendor node with this GUID, optionally followed by the firmware
// file node of the shell application.
inline constexpr EFI_GUID kBuiltInShellVendorGuid = {
    0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};
inline constexpr EFI_GUID kBuiltInShellFileGuid = {
    0xC57AD6B7, 0x0515, 0x40A8, {0x9D, 0x21, 0x55, 0x16, 0x52, 0x85, 0x4E, 0x37}};

// The shell's vendor node as it stands in a device path, byte for byte.
struct ShellVendorNode {
  UINT8 Bytes[sizeof(VENDOR_DEVICE_PATH)];
};
constexpr ShellVendorNode MakeShellVendorNode() {
  ShellVendorNode n = {};
  n.Bytes[0] = MEDIA_DEVICE_PATH;
  n.Bytes[1] = MEDIA_VENDOR_DP;
  n.Bytes[2] = sizeof(VENDOR_DEVICE_PATH);
  n.Bytes[3] = 0;
  const EFI_GUID& g = kBuiltInShellVendorGuid;
  for (UINTN i = 0; i < 4; ++i) n.Bytes[4 + i] = static_cast<UINT8>(g.Data1 >> (8 * i));
  n.Bytes[8] = static_cast<UINT8>(g.Data2);
  n.Bytes[9] = static_cast<UINT8>(g.Data2 >> 8);
  n.Bytes[10] = static_cast<UINT8>(g.Data3);
  n.Bytes[11] = static_cast<UINT8>(g.Data3 >> 8);
  for (UINTN i = 0; i < 8; ++i) n.Bytes[12 + i] = g.Data4[i];
  return n;
}
inline constexpr ShellVendorNode kShellVendorNode = MakeShellVendorNode();

// Unsigned three-way comparison.
INTN Compare(UINT64 a, UINT64 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The group entry comes first when exactly one of the two is one.
INTN GroupEntryFirst(const BootOption* a, const BootOption* b) {
  if ((a->IsGroupEntry != 0) == (b->IsGroupEntry != 0)) return 0;
  return a->IsGroupEntry ? -1 : 1;
}

}  // namespace

BootOption* NewBootOption() {
  auto* option = static_cast<BootOption*>(AllocZeroedBootPool(sizeof(BootOption)));
  if (option == nullptr) return nullptr;
  option->Attributes = LOAD_OPTION_ACTIVE;
  option->OptionNumber = kUnnumberedOption;
  option->SortPriority = kNoSortPriority;
  option->GroupKey = kNoGroupKey;
  option->LegacyIndex = kNoLegacyIndex;

  option->Prev = BootOptionList.Last;
  if (BootOptionList.Last != nullptr) BootOptionList.Last->Next = option;
  else BootOptionList.First = option;
  BootOptionList.Last = option;
  ++BootOptionList.Count;
  return option;
}

void DropBootOption(BootOption* option) {
  if (option == nullptr) return;
  if (option->Prev != nullptr) option->Prev->Next = option->Next;
  else BootOptionList.First = option->Next;
  if (option->Next != nullptr) option->Next->Prev = option->Prev;
  else BootOptionList.Last = option->Prev;
  --BootOptionList.Count;

  FreePool(option->Description);
  FreePool(option->FilePathList);
  if (option->OptionalDataSize != 0) FreePool(option->OptionalData);
  FreePool(option);
}

void EraseBootOption(BootOption* option) {
  if (option == nullptr) return;
  if (IsNumbered(option) && !BootOptionList.Incomplete) {
    CHAR16 name[9];
    FormatUcs2(name, sizeof(name), u"Boot%04X", option->OptionNumber);
    gImage.RuntimeServices->SetVariable(name, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
  }
  DropBootOption(option);
}

void DropAllBootOptions() {
  while (BootOptionList.First != nullptr) DropBootOption(BootOptionList.First);
  const BOOLEAN incomplete = BootOptionList.Incomplete;
  BootOptionList = {};
  BootOptionList.Incomplete = incomplete;
}

void DropAllDiscoveredDevices() {
  while (DiscoveredDeviceList.First != nullptr) DropDiscoveredDevice(DiscoveredDeviceList.First);
  DiscoveredDeviceList = {};
}

INTN ByGroupKey(const BootOption* a, const BootOption* b) {
  if (INTN c = Compare(a->GroupKey, b->GroupKey)) return c;
  if (INTN c = GroupEntryFirst(a, b)) return c;
  return Compare(a->SortPriority, b->SortPriority);
}

INTN BySortPriority(const BootOption* a, const BootOption* b) {
  if (INTN c = Compare(a->SortPriority, b->SortPriority)) return c;
  if (INTN c = Compare(a->OptionNumber, b->OptionNumber)) return c;
  return GroupEntryFirst(a, b);
}

void SortBootOptionList(BootOptionComparator comparator) {
  if (comparator == nullptr || BootOptionList.First == nullptr || BootOptionList.First->Next == nullptr) return;

  // Runs of `width` records are merged pairwise along the Next links; Prev links and the tail
  // are rebuilt as the merged list is laid down. The pass that merges at most one pair leaves
  // the list sorted.
  BootOption* head = BootOptionList.First;
  for (UINTN width = 1;; width *= 2) {
    BootOption* left = head;
    BootOption* tail = nullptr;
    head = nullptr;
    UINTN merges = 0;
    while (left != nullptr) {
      ++merges;
      BootOption* right = left;
      UINTN leftSize = 0;
      while (leftSize < width && right != nullptr) {
        ++leftSize;
        right = right->Next;
      }
      UINTN rightSize = width;
      while (leftSize > 0 || (rightSize > 0 && right != nullptr)) {
        BootOption* take;
        if (leftSize == 0) {
          take = right;
          right = right->Next;
          --rightSize;
        } else if (rightSize == 0 || right == nullptr || comparator(left, right) <= 0) {
          // Ties go to the left run: records that compare equal keep their order.
          take = left;
          left = left->Next;
          --leftSize;
        } else {
          take = right;
          right = right->Next;
          --rightSize;
        }
        take->Prev = tail;
        if (tail != nullptr) tail->Next = take;
        else head = take;
        tail = take;
      }
      left = right;
    }
    tail->Next = nullptr;
    if (merges <= 1) {
      BootOptionList.First = head;
      BootOptionList.Last = tail;
      return;
    }
  }
}

DiscoveredDevice* NewDiscoveredDevice(EFI_HANDLE handle, UINT16 legacyIndex, BBS_TABLE* legacyEntry) {
  auto* device = static_cast<DiscoveredDevice*>(AllocZeroedBootPool(sizeof(DiscoveredDevice)));
  if (device == nullptr) return nullptr;
  device->Handle = handle;
  device->LegacyIndex = legacyIndex;
  device->LegacyEntry = legacyEntry;
  device->Prev = DiscoveredDeviceList.Last;
  if (DiscoveredDeviceList.Last != nullptr) DiscoveredDeviceList.Last->Next = device;
  else DiscoveredDeviceList.First = device;
  DiscoveredDeviceList.Last = device;
  ++DiscoveredDeviceList.Count;
  return device;
}

void DropDiscoveredDevice(DiscoveredDevice* device) {
  if (device == nullptr) return;
  if (device->Prev != nullptr) device->Prev->Next = device->Next;
  else DiscoveredDeviceList.First = device->Next;
  if (device->Next != nullptr) device->Next->Prev = device->Prev;
  else DiscoveredDeviceList.Last = device->Prev;
  --DiscoveredDeviceList.Count;
  FreePool(device);
}

void AddDevicesWithProtocol(const EFI_GUID& protocol) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  const EFI_STATUS status = gImage.BootServices->LocateHandleBuffer(ByProtocol, &protocol, nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    // No handle carries the protocol: nothing to add. Any other failure hides devices.
    if (status != EFI_NOT_FOUND) MarkBootOptionListIncomplete();
    return;
  }
  for (UINTN i = 0; i < count; ++i) {
    if (NewDiscoveredDevice(handles[i], kNoLegacyIndex, nullptr) == nullptr) {
      MarkBootOptionListIncomplete();
      break;
    }
  }
  FreePool(handles);
}

bool IsLegacyOption(const BootOption* option) {
  if (option == nullptr) return false;
  if (option->FilePathList != nullptr)
    return option->FilePathListLength != 0 && option->FilePathList[0] == BBS_DEVICE_PATH;
  return option->LegacyEntry != nullptr;
}

bool IsBuiltInShellPath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return false;
  if (NodeLength(path) != sizeof(kShellVendorNode.Bytes)) return false;
  if (CompareBytes(path, kShellVendorNode.Bytes, sizeof(kShellVendorNode.Bytes)) != 0) return false;
  const EFI_DEVICE_PATH_PROTOCOL* next = NextNode(path);
  if (next->Type == END_DEVICE_PATH_TYPE) return true;
  if (next->Type != MEDIA_DEVICE_PATH || next->SubType != MEDIA_PIWG_FW_FILE_DP) return false;
  if (NodeLength(next) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) return false;
  EFI_GUID file;
  CopyBytes(&file, reinterpret_cast<const UINT8*>(next) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(file));
  return file == kBuiltInShellFileGuid;
}
