// Pairing the discovered devices with the options of BootOptionList. Every stored path is
// tested one instance at a time (the last one in place, the others on a private copy closed by
// an End-Entire node) against the match rules in order; nothing of an option's bytes is read
// past its FilePathListLength. What an instance's path leads to depends on the instance alone:
// it is looked up once per instance and boot, and an option that only that lookup can match is
// tried against its one device, not against every device found.
#include "bootmgr/bootoptions/boot_option.h"
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/discovery/discovery.h"
#include "bootmgr/naming/naming.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/path_view.h"
#include "common/pool.h"
#include "uefi/protocols/all.h"

namespace {

inline constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// What LocateDevicePath answers for one instance of an option's paths depends on the instance
// alone: it is asked once per instance and boot, not once per device it is tried against.
struct InstanceFacts {
  BOOLEAN Known;
  BOOLEAN LeadsToFile;  // nothing is left of the instance but an End node or a file node
  BOOLEAN WholeDisk;    // the instance names a block device that is not a partition, whole
  BOOLEAN Consumed;     // the lookup consumed the whole instance: a device stands at that place
  EFI_HANDLE Located;   // NULL when the lookup failed
};
inline constexpr UINTN kRememberedInstances = 4;
struct OptionFacts {
  InstanceFacts Instances[kRememberedInstances];
  BOOLEAN Planned;
  // Only one device can match the option at all: the one whose handle its path leads to (NULL
  // for none), since no other rule applies to the instance its first path is made of.
  BOOLEAN OnlyOne;
  EFI_HANDLE Only;
  // Whether the device at the place of the first path carries the option's identity too (it
  // holds the option there), once asked.
  BOOLEAN HeldKnown;
  BOOLEAN Held;
};

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subtype) {
  return node != nullptr && node->Type == type && node->SubType == subtype;
}

bool SameNode(const EFI_DEVICE_PATH_PROTOCOL* a, const EFI_DEVICE_PATH_PROTOCOL* b) {
  return NodeLength(a) == NodeLength(b) && CompareBytes(a, b, NodeLength(a)) == 0;
}

// The last messaging node of a path (NULL when there is none).
const EFI_DEVICE_PATH_PROTOCOL* LastMessagingNode(const PathView& path) {
  const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
  for (PathNodeWalk n(path); n.Node() != nullptr; n.Next())
    if (n.Node()->Type == MESSAGING_DEVICE_PATH) last = n.Node();
  return last;
}

// The path installed on the device's handle (empty when there is none).
PathView DevicePath(const DiscoveredDevice* device) {
  return PathView::Installed(device->Handle != nullptr ? PathOfHandle(device->Handle) : nullptr);
}

// Whether the file a file path node names opens for reading on the device's file system. The
// name is copied out of the node (it may be unaligned and, in a stored option, unterminated).
bool FileOpensOnDevice(const EFI_DEVICE_PATH_PROTOCOL* fileNode, EFI_HANDLE handle) {
  if (handle == nullptr) return false;
  const UINTN nameBytes = NodeLength(fileNode) - kHeader;
  PoolPtr<CHAR16> name(AllocZeroedBootPool(nameBytes + sizeof(CHAR16)));
  if (!name) {
    MarkBootOptionListIncomplete();
    return false;
  }
  CopyBytes(name.Get(), reinterpret_cast<const UINT8*>(fileNode) + kHeader, nameBytes);

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                    reinterpret_cast<void**>(&fs))) ||
      fs == nullptr)
    return false;
  EFI_FILE_PROTOCOL* root = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root)) || root == nullptr) return false;
  EFI_FILE_PROTOCOL* file = nullptr;
  const EFI_STATUS status = root->Open(root, &file, name.Get(), EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(status) && file != nullptr) file->Close(file);
  root->Close(root);
  return !EFI_ERROR(status);
}

InstanceFacts LocateInstance(EFI_DEVICE_PATH_PROTOCOL* instance) {
  InstanceFacts facts = {TRUE, FALSE, FALSE, FALSE, nullptr};
  EFI_DEVICE_PATH_PROTOCOL* remaining = instance;
  EFI_HANDLE found = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &found))) return facts;
  facts.Located = found;
  facts.LeadsToFile = (remaining->Type == END_DEVICE_PATH_TYPE || IsNode(remaining, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) ||
                       IsNode(remaining, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP))
                          ? TRUE
                          : FALSE;
  if (remaining->Type == END_DEVICE_PATH_TYPE) {
    facts.Consumed = TRUE;
    EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
    if (!EFI_ERROR(gImage.BootServices->HandleProtocol(found, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                       reinterpret_cast<void**>(&blockIo))) &&
        blockIo != nullptr && blockIo->Media != nullptr && !blockIo->Media->LogicalPartition)
      facts.WholeDisk = TRUE;
  }
  return facts;
}

// The facts of the instance: those remembered, else asked now (and remembered when there is a
// place for them).
InstanceFacts FactsOf(EFI_DEVICE_PATH_PROTOCOL* instance, InstanceFacts* remembered) {
  if (remembered == nullptr) return LocateInstance(instance);
  if (!remembered->Known) *remembered = LocateInstance(instance);
  return *remembered;
}

// Rule 1: the path leads to the device's handle, with nothing left but a file. `facts` (may be
// NULL) remembers the lookup of this instance.
bool PathLeadsToDevice(EFI_DEVICE_PATH_PROTOCOL* instance, const DiscoveredDevice* device, InstanceFacts* facts) {
  if (device->Handle == nullptr) return false;
  const InstanceFacts known = FactsOf(instance, facts);
  return known.Located == device->Handle && known.LeadsToFile;
}

// A whole disk named without partition or file (PciRoot/Pci/Sata(...), as virtual machines'
// firmware and some installers store it): the device is a partition of that disk, and the
// option boots through the removable-media loader there.
bool PartitionOfWholeDisk(const EFI_DEVICE_PATH_PROTOCOL* instance, UINTN size, const DiscoveredDevice* device,
                          InstanceFacts* facts) {
  if (device->Handle == nullptr || size <= kHeader || instance->Type == END_DEVICE_PATH_TYPE) return false;
  if (!FactsOf(const_cast<EFI_DEVICE_PATH_PROTOCOL*>(instance), facts).WholeDisk) return false;
  // The instance names a device only: no media node anywhere in it.
  for (PathNodeWalk n(PathView(instance, size)); n.Node() != nullptr; n.Next())
    if (n.Node()->Type == MEDIA_DEVICE_PATH || n.Node()->Type == BBS_DEVICE_PATH) return false;
  const UINTN head = size - kHeader;
  const PathView devicePath = DevicePath(device);
  if (devicePath.Size() <= head + kHeader || CompareBytes(devicePath.Data(), instance, head) != 0) return false;
  // The device's path: the instance's nodes, then the partition's hard-drive node.
  PathNodeWalk n(devicePath);
  while (n.Node() != nullptr && n.Offset() < head) n.Next();
  return n.Offset() == head && IsNode(n.Node(), MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

// Rule 2: a hard-drive node of the device's partition, and a file on it.
bool PartitionShortForm(const EFI_DEVICE_PATH_PROTOCOL* instance, UINTN size, const DiscoveredDevice* device) {
  if (!IsNode(instance, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) || NodeLength(instance) < sizeof(HARDDRIVE_DEVICE_PATH))
    return false;
  if (device->Handle == nullptr) return false;
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(device->Handle, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                    reinterpret_cast<void**>(&blockIo))) ||
      blockIo == nullptr || blockIo->Media == nullptr || !blockIo->Media->LogicalPartition)
    return false;
  const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
  for (PathNodeWalk n(DevicePath(device)); n.Node() != nullptr; n.Next()) last = n.Node();
  if (!IsNode(last, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) || NodeLength(last) < sizeof(HARDDRIVE_DEVICE_PATH))
    return false;
  HARDDRIVE_DEVICE_PATH stored;
  HARDDRIVE_DEVICE_PATH own;
  CopyBytes(&stored, instance, sizeof(stored));
  CopyBytes(&own, last, sizeof(own));
  if (stored.PartitionNumber != own.PartitionNumber || stored.SignatureType != own.SignatureType ||
      CompareBytes(stored.Signature, own.Signature, sizeof(own.Signature)) != 0)
    return false;
  for (PathNodeWalk n(PathView(instance, size)); n.Node() != nullptr; n.Next())
    if (IsNode(n.Node(), MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return FileOpensOnDevice(n.Node(), device->Handle);
  return false;
}

// Rule 3: a file that opens on the device.
bool FileOnDevice(const EFI_DEVICE_PATH_PROTOCOL* instance, const DiscoveredDevice* device) {
  return IsNode(instance, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) && FileOpensOnDevice(instance, device->Handle);
}

// Rule 4: the class node that stands for any USB device, and a device on USB.
bool AnyUsbDevice(const EFI_DEVICE_PATH_PROTOCOL* instance, const DiscoveredDevice* device) {
  if (!IsNode(instance, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
      NodeLength(instance) < sizeof(USB_CLASS_DEVICE_PATH))
    return false;
  USB_CLASS_DEVICE_PATH usb;
  CopyBytes(&usb, instance, sizeof(usb));
  if (usb.VendorId != 0xFFFF || usb.ProductId != 0xFFFF || usb.DeviceClass != 0xFF || usb.DeviceSubClass != 0xFF ||
      usb.DeviceProtocol != 0xFF)
    return false;
  for (PathNodeWalk n(DevicePath(device)); n.Node() != nullptr; n.Next()) {
    const EFI_DEVICE_PATH_PROTOCOL* node = n.Node();
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_DP) || IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
        IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP))
      return true;
  }
  return false;
}

// Rule 5: an HTTP boot address. The addresses of IPv4 and IPv6 nodes may differ; a device
// whose URI node is empty takes any address.
bool HttpBootAddress(const EFI_DEVICE_PATH_PROTOCOL* instance, UINTN size, const DiscoveredDevice* device) {
  const PathView stored(instance, size);
  const EFI_DEVICE_PATH_PROTOCOL* storedUri = LastMessagingNode(stored);
  if (!IsNode(storedUri, MESSAGING_DEVICE_PATH, MSG_URI_DP)) return false;
  const PathView devicePath = DevicePath(device);
  const EFI_DEVICE_PATH_PROTOCOL* deviceUri = LastMessagingNode(devicePath);
  if (!IsNode(deviceUri, MESSAGING_DEVICE_PATH, MSG_URI_DP)) return false;
  const bool deviceUriEmpty = NodeLength(deviceUri) == kHeader;
  if (storedUri == instance) return deviceUriEmpty || SameNode(storedUri, deviceUri);

  PathNodeWalk a(stored);
  PathNodeWalk b(devicePath);
  for (; a.Node() != nullptr && b.Node() != nullptr; a.Next(), b.Next()) {
    const EFI_DEVICE_PATH_PROTOCOL* x = a.Node();
    const EFI_DEVICE_PATH_PROTOCOL* y = b.Node();
    if (SameNode(x, y)) continue;
    if (x->Type != y->Type || x->SubType != y->SubType) return false;
    if (x->SubType == MSG_IPv4_DP || x->SubType == MSG_IPv6_DP) continue;
    if (x->SubType == MSG_URI_DP && NodeLength(y) == kHeader) continue;
    return false;
  }
  return a.Node() == nullptr && b.Node() == nullptr;
}

// Whether the vendor node holds exactly `identity` (length characters) with its terminator.
bool IdentityNodeHolds(const EFI_DEVICE_PATH_PROTOCOL* node, const CHAR16* identity, UINTN length) {
  const UINTN stringBytes = (length + 1) * sizeof(CHAR16);
  if (NodeLength(node) != sizeof(VENDOR_DEVICE_PATH) + stringBytes) return false;
  return CompareBytes(reinterpret_cast<const UINT8*>(node) + sizeof(VENDOR_DEVICE_PATH), identity, stringBytes) == 0;
}

// Rule 6: the NameIdentityPath holds the device's identity string.
bool DeviceIdentity(const EFI_DEVICE_PATH_PROTOCOL* instance, const DiscoveredDevice* device) {
  if (!IsNode(instance, HARDWARE_DEVICE_PATH, HW_VENDOR_DP) || NodeLength(instance) < sizeof(VENDOR_DEVICE_PATH) ||
      CompareBytes(reinterpret_cast<const UINT8*>(instance) + kHeader, &NAME_IDENTITY_PATH_GUID, sizeof(EFI_GUID)) != 0)
    return false;
  BootOption scratch = {};
  scratch.MatchedHandle = device->Handle;
  scratch.LegacyIndex = device->LegacyIndex;
  scratch.LegacyEntry = device->LegacyEntry;
  PoolPtr<CHAR16> identity(AllocBootPool(kBootNameChars * sizeof(CHAR16)));
  if (!identity) {
    MarkBootOptionListIncomplete();
    return false;
  }
  UINTN length = DeviceIdentityString(&scratch, identity.Get(), kBootNameChars);
  if (length != 0 && IdentityNodeHolds(instance, identity.Get(), length)) return true;
  if (device->LegacyEntry == nullptr) return false;
  length = LegacyDescriptionIdentity(&scratch, identity.Get(), kBootNameChars);
  return length != 0 && IdentityNodeHolds(instance, identity.Get(), length);
}

// Whether only rule 1 can match the instance, whatever the device: it starts with none of the
// nodes the other rules start from, holds no URI as its last messaging node, and names no
// whole disk.
bool OnlyLeadingRuleApplies(const EFI_DEVICE_PATH_PROTOCOL* instance, UINTN size, const InstanceFacts& facts) {
  if (IsNode(instance, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) || IsNode(instance, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) ||
      IsNode(instance, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) || IsNode(instance, HARDWARE_DEVICE_PATH, HW_VENDOR_DP))
    return false;
  if (IsNode(LastMessagingNode(PathView(instance, size)), MESSAGING_DEVICE_PATH, MSG_URI_DP)) return false;
  return !facts.WholeDisk;
}

// The candidates of an option, worked out once: when its first device path is one instance to
// which only rule 1 applies, it can match no device but the one that path leads to.
void PlanOption(const BootOption* option, OptionFacts* facts) {
  facts->Planned = TRUE;
  if (option->FilePathList == nullptr || option->FilePathListLength == 0) return;
  const PathView first =
      PathView(option->FilePathList, static_cast<UINTN>(option->FilePathListLength)).FirstPath();
  PathInstanceWalk instances(first);
  if (!instances.Next() || !instances.Last()) return;
  const PathView instance = instances.Instance();
  const InstanceFacts known = FactsOf(const_cast<EFI_DEVICE_PATH_PROTOCOL*>(instance.Path()), &facts->Instances[0]);
  if (!OnlyLeadingRuleApplies(instance.Path(), instance.Size(), known)) return;
  facts->OnlyOne = TRUE;
  facts->Only = known.LeadsToFile ? known.Located : nullptr;
}

bool MatchInstance(const EFI_DEVICE_PATH_PROTOCOL* instance, UINTN size, const DiscoveredDevice* device,
                   InstanceFacts* facts) {
  if (instance == nullptr || device == nullptr || size < kHeader) return false;
  auto* mutableInstance = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(instance);
  return PathLeadsToDevice(mutableInstance, device, facts) || PartitionShortForm(instance, size, device) ||
         FileOnDevice(instance, device) || AnyUsbDevice(instance, device) || HttpBootAddress(instance, size, device) ||
         DeviceIdentity(instance, device) || PartitionOfWholeDisk(instance, size, device, facts);
}

// Each instance of the device path must match: the last one (closed by the End-Entire node) as
// it stands, the others on a copy closed by an End-Entire node. *instanceIndex counts the
// instances of the option's list, for the facts remembered of each.
bool DevicePathMatches(const PathView& path, const DiscoveredDevice* device, OptionFacts* facts,
                       UINTN* instanceIndex) {
  PathInstanceWalk instances(path);
  while (instances.Next()) {
    const PathView instance = instances.Instance();
    const UINTN index = (*instanceIndex)++;
    InstanceFacts* remembered = (facts != nullptr && index < kRememberedInstances) ? &facts->Instances[index] : nullptr;
    bool matches;
    if (instances.Last()) {
      matches = MatchInstance(instance.Path(), instance.Size(), device, remembered);
    } else {
      PoolPtr<EFI_DEVICE_PATH_PROTOCOL> copy(instance.CopyAsPath());
      if (!copy) {
        // Not knowing whether it matches, the option must not be taken for stale.
        MarkBootOptionListIncomplete();
        return false;
      }
      matches = MatchInstance(copy.Get(), instance.Size(), device, remembered);
    }
    if (!matches) return false;
    if (instances.Last()) return true;
  }
  // The path ran out before its End-Entire node.
  return false;
}

bool OptionMatches(const BootOption* option, const DiscoveredDevice* device, OptionFacts* facts) {
  if (option->FilePathList == nullptr || option->FilePathListLength == 0) return false;
  if (facts != nullptr) {
    if (!facts->Planned) PlanOption(option, facts);
    if (facts->OnlyOne && (facts->Only == nullptr || facts->Only != device->Handle)) return false;
  }
  const PathView list(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
  UINTN covered = 0;
  UINTN instanceIndex = 0;
  for (PathView path = list.FirstPath(); !path.Empty(); path = list.PathAfter(path)) {
    if (!DevicePathMatches(path, device, facts, &instanceIndex)) return false;
    if (!option->FirmwareCreated) return true;
    covered += path.Size();
  }
  // Every device path of a firmware-created option matched, and they fill the list.
  return covered != 0 && covered == list.Size();
}

// The node after the last messaging node of a path's first instance (its place on the device:
// the partition's hard-drive node, a file, or the End node), with the view of the rest.
PathView AfterLastMessagingNode(const PathView& path, bool* hasMessaging) {
  UINTN offset = 0;
  *hasMessaging = false;
  PathNodeWalk n(path);
  for (; n.Node() != nullptr; n.Next()) {
    if (n.Node()->Type == MESSAGING_DEVICE_PATH) {
      *hasMessaging = true;
      offset = n.Offset() + NodeLength(n.Node());
    }
  }
  return path.From(offset);
}

// Whether two paths hold the same nodes after their last messaging nodes, up to their End nodes.
bool SamePlaceOnDevice(const PathView& stored, const PathView& device) {
  bool storedOnBus = false;
  bool deviceOnBus = false;
  const PathView a = AfterLastMessagingNode(stored, &storedOnBus);
  const PathView b = AfterLastMessagingNode(device, &deviceOnBus);
  if (!storedOnBus || !deviceOnBus) return false;
  PathNodeWalk x(a);
  PathNodeWalk y(b);
  for (; x.Node() != nullptr && y.Node() != nullptr; x.Next(), y.Next())
    if (!SameNode(x.Node(), y.Node())) return false;
  return x.Node() == nullptr && y.Node() == nullptr && x.End() != nullptr && y.End() != nullptr;
}

bool IsNameIdentityPath(const PathView& path) {
  const EFI_DEVICE_PATH_PROTOCOL* node = path.NodeAt(0);
  return IsNode(node, HARDWARE_DEVICE_PATH, HW_VENDOR_DP) && NodeLength(node) >= sizeof(VENDOR_DEVICE_PATH) &&
         CompareBytes(reinterpret_cast<const UINT8*>(node) + kHeader, &NAME_IDENTITY_PATH_GUID, sizeof(EFI_GUID)) == 0;
}

// Whether every device path behind the option's first one matches the device and they cover the
// whole list; *identity tells whether one of them is a NameIdentityPath.
bool LaterPathsMatch(const PathView& list, const PathView& first, const DiscoveredDevice* device, bool* identity) {
  *identity = false;
  UINTN covered = first.Size();
  for (PathView path = list.PathAfter(first); !path.Empty(); path = list.PathAfter(path)) {
    UINTN instanceIndex = 0;
    if (!DevicePathMatches(path, device, nullptr, &instanceIndex)) return false;
    *identity = *identity || IsNameIdentityPath(path);
    covered += path.Size();
  }
  return covered == list.Size();
}

// Whether the first path of the option still leads to a device (as its match against the devices
// found) and that device carries the option's identity as well, remembered in the facts.
bool HeldAtItsPlace(const BootOption* option, OptionFacts* known) {
  const InstanceFacts& first = known->Instances[0];
  if (!first.Known || !first.Consumed || first.Located == nullptr) return false;
  if (!known->HeldKnown) {
    const PathView list(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
    DiscoveredDevice there = {};
    there.Handle = first.Located;
    there.LegacyIndex = kNoLegacyIndex;
    bool identity = false;
    known->Held = option->FilePathList != nullptr && LaterPathsMatch(list, list.FirstPath(), &there, &identity);
    known->HeldKnown = true;
  }
  return known->Held;
}

// A firmware-created option for a device that has moved (a USB stick now in another port): its
// first device path no longer leads to the device, but it names the same place on it (the same
// nodes after the last messaging node), and the device paths behind it, among them a
// NameIdentityPath, all match the device, so the identity string found the device where it is
// now.
bool MovedDeviceMatches(const BootOption* option, const DiscoveredDevice* device, OptionFacts* known) {
  if (!option->FirmwareCreated || option->FilePathList == nullptr || device->Handle == nullptr) return false;
  const PathView list(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
  const PathView first = list.FirstPath();
  if (first.Empty() || !SamePlaceOnDevice(first, DevicePath(device))) return false;
  bool identity = false;
  if (!LaterPathsMatch(list, first, device, &identity) || !identity) return false;
  // A device at the old place that the option's identity names too (a second stick with the same
  // serial number, say) keeps the option there; another device plugged into the old port does
  // not hold on to it. What the match against the devices found of the old place is known.
  if (known != nullptr && known->Instances[0].Known) return !HeldAtItsPlace(option, known);
  PathInstanceWalk instances(first);
  if (!instances.Next()) return false;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> old(instances.Instance().CopyAsPath());
  if (!old) return false;
  EFI_DEVICE_PATH_PROTOCOL* remaining = old.Get();
  EFI_HANDLE there = nullptr;
  if (!EFI_ERROR(gImage.BootServices->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &there)) &&
      remaining->Type == END_DEVICE_PATH_TYPE) {
    DiscoveredDevice atOldPlace = {};
    atOldPlace.Handle = there;
    atOldPlace.LegacyIndex = kNoLegacyIndex;
    bool oldIdentity = false;
    if (LaterPathsMatch(list, first, &atOldPlace, &oldIdentity)) return false;
  }
  return true;
}

// Puts the device's present path in place of the option's first device path, keeping the paths
// behind it; on an exhausted pool the option keeps its old path (it is still matched).
void MoveFirstPathToDevice(BootOption* option, const DiscoveredDevice* device) {
  const PathView list(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
  const UINTN oldFirst = list.FirstPathSize();
  const PathView now = DevicePath(device);
  const UINTN newFirst = now.FirstPathSize();
  if (oldFirst == 0 || newFirst == 0) return;
  const UINTN rest = list.Size() - oldFirst;
  const UINTN size = newFirst + rest;
  if (size > 0xFFFF) return;  // the variable's file path list length is 16 bits
  auto* bytes = static_cast<UINT8*>(AllocBootPool(size));
  if (bytes == nullptr) return;
  CopyBytes(bytes, now.Data(), newFirst);
  CopyBytes(bytes + newFirst, list.Data() + oldFirst, rest);
  FreePool(option->FilePathList);
  option->FilePathList = bytes;
  option->FilePathListLength = size;
}

}  // namespace

bool InstanceMatchesDevice(const EFI_DEVICE_PATH_PROTOCOL* instance, UINTN size, const DiscoveredDevice* device) {
  return MatchInstance(instance, size, device, nullptr);
}

bool OptionPathsMatchDevice(const BootOption* option, const DiscoveredDevice* device) {
  return OptionMatches(option, device, nullptr);
}

EFI_STATUS MatchDevicesToOptions() {
  // One record of facts per option, in list order; without the pool every pair asks afresh.
  const UINTN optionCount = static_cast<UINTN>(BootOptionList.Count);
  PoolPtr<OptionFacts> facts(optionCount != 0 ? AllocZeroedBootPool(optionCount * sizeof(OptionFacts)) : nullptr);
  DiscoveredDevice* next = nullptr;
  for (DiscoveredDevice* device = DiscoveredDeviceList.First; device != nullptr; device = next) {
    next = device->Next;
    bool matched = false;
    bool firmwareMatched = false;
    bool usedUp = false;
    UINTN index = 0;
    for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next, ++index) {
      if (option->IsGroupEntry || option->LegacyEntry != nullptr || option->MatchedHandle != nullptr) continue;
      const bool legacyOption = IsLegacyOption(option);
      // A legacy device only ever goes to a legacy option: the paths need not be tried.
      if (device->LegacyIndex != kNoLegacyIndex && !legacyOption) continue;
      if (!OptionMatches(option, device, facts && index < optionCount ? &facts[index] : nullptr)) continue;
      option->LegacyEntry = device->LegacyEntry;
      option->LegacyIndex = device->LegacyIndex;
      option->MatchedHandle = device->Handle;
      if (legacyOption) {
        usedUp = true;
        break;
      }
      matched = true;
      firmwareMatched = firmwareMatched || option->FirmwareCreated;
    }
    // A device that no option of the firmware's names where it is may be one that moved: it takes
    // the first option made for it at its old place, and only one, so that no two options of the
    // firmware's end up naming it alike.
    if (!usedUp && !firmwareMatched && device->LegacyIndex == kNoLegacyIndex) {
      index = 0;
      for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next, ++index) {
        if (option->IsGroupEntry || option->LegacyEntry != nullptr || option->MatchedHandle != nullptr) continue;
        if (IsLegacyOption(option)) continue;
        if (!MovedDeviceMatches(option, device, facts && index < optionCount ? &facts[index] : nullptr)) continue;
        // The option keeps its number and its place, and from now on names the device where it is.
        MoveFirstPathToDevice(option, device);
        option->LegacyEntry = device->LegacyEntry;
        option->LegacyIndex = device->LegacyIndex;
        option->MatchedHandle = device->Handle;
        matched = true;
        break;
      }
    }
    if (usedUp || matched) DropDiscoveredDevice(device);
  }
  return EFI_SUCCESS;
}
