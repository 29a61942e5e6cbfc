// DeviceIdentityString and BuildOptionPaths: a stable identity of the device, stored behind the
// option's own device path as a NameIdentityPath.
#include "bootmgr/naming/name_parts.h"
#include "bootmgr/naming/naming.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/format.h"
#include "common/hw.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/all.h"

namespace {

// A reader writes a terminated string into `buffer` and returns its length in characters, or
// returns 0 to hand over to the next reader. DeviceIdentityString has checked that `capacity` is
// at least 1, so even an empty result has room for its terminator.
typedef UINTN (*IdentityReader)(const BootOption* option, CHAR16* buffer, UINTN capacity);

// NULL covers both a null handle and a missing protocol, so a reader can pass on the result of a
// handle lookup and test once.
void* ProtocolOn(EFI_HANDLE handle, const EFI_GUID& guid) {
  void* p = nullptr;
  if (handle == nullptr || EFI_ERROR(gImage.BootServices->HandleProtocol(handle, &guid, &p))) return nullptr;
  return p;
}

// `count` ASCII bytes (stopping at a zero), trailing blanks removed, widened into the buffer.
UINTN WidenAscii(const UINT8* text, UINTN count, CHAR16* buffer, UINTN capacity) {
  UINTN n = 0;
  // One character stays free because TrimTrailingBlanks writes the terminator at text[n]. "AB12  "
  // with a count of 6 stops at n = 6 and comes back as 4.
  while (n < count && n + 1 < capacity && text[n] != 0) {
    buffer[n] = CHAR16(text[n]);
    ++n;
  }
  return naming::TrimTrailingBlanks(buffer, n);
}

// The serial number field (20 bytes at offset 20) of the IDENTIFY data of an IDE or AHCI disk,
// taken as stored.
UINTN AtaSerialNumber(const BootOption* option, CHAR16* buffer, UINTN capacity) {
  if (option->MatchedHandle == nullptr) return 0;
  // Asking the whole disk gives a partition the same serial number as the disk it lies on.
  auto* info = static_cast<EFI_DISK_INFO_PROTOCOL*>(
      ProtocolOn(WholeDiskHandle(option->MatchedHandle), EFI_DISK_INFO_PROTOCOL_GUID));
  if (info == nullptr) return 0;
  // The layout of the Identify data depends on the interface, and only these two return the ATA
  // layout that is read below.
  if (!(info->Interface == EFI_DISK_INFO_IDE_INTERFACE_GUID) && !(info->Interface == EFI_DISK_INFO_AHCI_INTERFACE_GUID))
    return 0;
  ATAPI_IDENTIFY identify = {};
  UINT32 size = sizeof(identify);
  // The driver may shorten `size`. The field ends at 20 + 20 = 40 bytes, so a shorter answer does
  // not hold all of it.
  if (EFI_ERROR(info->Identify(info, &identify, &size)) || size < 40) return 0;
  CHAR8 serial[21];
  CopyBytes(serial, reinterpret_cast<const UINT8*>(&identify) + 20, 20);
  // The field has no terminator of its own, hence the 21st byte before it is formatted as a
  // string.
  serial[20] = 0;
  return FormatUcs2(buffer, capacity * sizeof(CHAR16), u"%a", static_cast<const CHAR8*>(serial));
}

// The string descriptor that the device descriptor names as serial number, in US English.
UINTN UsbSerialNumber(const BootOption* option, CHAR16* buffer, UINTN capacity) {
  if (option->MatchedHandle == nullptr) return 0;
  auto* usb = static_cast<EFI_USB_IO_PROTOCOL*>(
      ProtocolOn(WholeDiskHandle(option->MatchedHandle), EFI_USB_IO_PROTOCOL_GUID));
  if (usb == nullptr) return 0;
  EFI_USB_DEVICE_DESCRIPTOR device = {};
  // Index 0 means that the device has no serial number string.
  if (EFI_ERROR(usb->UsbGetDeviceDescriptor(usb, &device)) || device.StrSerialNumber == 0) return 0;
  CHAR16* serial = nullptr;
  if (EFI_ERROR(usb->UsbGetStringDescriptor(usb, 0x0409, device.StrSerialNumber, &serial)) || serial == nullptr)
    return 0;
  UINTN n = 0;
  while (n + 1 < capacity && serial[n] != 0) {
    buffer[n] = serial[n];
    ++n;
  }
  buffer[n] = 0;
  // The driver allocated the string from pool for its caller, so it is freed here once the
  // characters are copied.
  FreePool(serial);
  return n;
}

// The serial number of the Identify Controller data of the NVMe controller whose namespace the
// matched device is.
UINTN NvmeSerialNumber(const BootOption* option, CHAR16* buffer, UINTN capacity) {
  if (option->MatchedHandle == nullptr) return 0;
  const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(option->MatchedHandle);
  if (path == nullptr) return 0;
  const EFI_DEVICE_PATH_PROTOCOL* lastMessaging = nullptr;
  for (PathNodeWalk walk(PathView::Installed(path)); walk.Node(); walk.Next())
    if (walk.Node()->Type == MESSAGING_DEVICE_PATH) lastMessaging = walk.Node();
  if (lastMessaging == nullptr || lastMessaging->SubType != MSG_NVME_NAMESPACE_DP) return 0;

  EFI_DEVICE_PATH_PROTOCOL* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  EFI_HANDLE controller = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateDevicePath(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &remaining,
                                                      &controller)))
    return 0;
  auto* nvme = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(
      ProtocolOn(controller, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID));
  if (nvme == nullptr) return 0;

  constexpr UINT32 kIdentifyBytes = 4096;
  PoolPtr<UINT8> data(static_cast<UINT8*>(AllocZeroedBootPool(kIdentifyBytes)));
  if (!data) return 0;
  EFI_NVM_EXPRESS_COMMAND command = {};
  command.Cdw0 = NvmeCdw0(0x06, NORMAL_CMD);  // Identify
  command.Flags = CDW10_VALID;
  command.Nsid = NVME_CONTROLLER_NSID;
  command.Cdw10 = 1;  // CNS 1: the controller
  EFI_NVM_EXPRESS_COMPLETION completion = {};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet = {};
  packet.CommandTimeout = 10000000;  // one second
  packet.TransferBuffer = data.Get();
  packet.TransferLength = kIdentifyBytes;
  packet.QueueType = NVME_ADMIN_QUEUE;
  packet.NvmeCmd = &command;
  packet.NvmeCompletion = &completion;
  if (EFI_ERROR(nvme->PassThru(nvme, NVME_CONTROLLER_NSID, &packet, nullptr))) return 0;
  return WidenAscii(data.Get() + 4, 20, buffer, capacity);
}

// "%x;%x": vendor and device identifiers of the entry's PCI function, and how many entries
// directly before it belong to the same function and look alike.
UINTN LegacyPciIdentity(const BootOption* option, CHAR16* buffer, UINTN capacity) {
  const BBS_TABLE* entry = option->LegacyEntry;
  if (entry == nullptr || option->LegacyIndex == kNoLegacyIndex) return 0;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count,
                                                        &handles)))
    return 0;
  // Frees the handle array on every return below. The protocol pointer kept in `pci` belongs to
  // its driver and does not depend on the array.
  PoolPtr<EFI_HANDLE> owned(handles);
  EFI_PCI_IO_PROTOCOL* pci = nullptr;
  for (UINTN i = 0; i < count && pci == nullptr; ++i) {
    auto* candidate = static_cast<EFI_PCI_IO_PROTOCOL*>(ProtocolOn(handles[i], EFI_PCI_IO_PROTOCOL_GUID));
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (candidate == nullptr || EFI_ERROR(candidate->GetLocation(candidate, &segment, &bus, &device, &function)))
      continue;
    // A BBS entry has no segment field, so only functions on segment 0 can match it.
    if (segment == 0 && bus == entry->Bus && device == entry->Device && function == entry->Function) pci = candidate;
  }
  if (pci == nullptr) return 0;
  // The first configuration dword holds the vendor in its low half and the device in its high
  // half: vendor 8086 and device 2922 read as 29228086.
  UINT32 ids = 0;
  if (EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint32, 0, 1, &ids))) return 0;

  // The entries before this one in the table, as long as they are alike.
  UINT32 alike = 0;
  // LegacyEntry must be element LegacyIndex of its table, so that `entry - back` stops at element
  // 0. The count tells apart several drives on one controller: if entries 3, 4 and 5 are alike and
  // entry 2 differs, entry 5 gets 2 and entry 3 gets 0.
  for (UINT16 back = 1; back <= option->LegacyIndex; ++back) {
    const BBS_TABLE* before = entry - back;
    if (before->Bus != entry->Bus || before->Device != entry->Device || before->Function != entry->Function ||
        before->Class != entry->Class || before->SubClass != entry->SubClass || before->IBV1 != entry->IBV1 ||
        before->IBV2 != entry->IBV2)
      break;
    ++alike;
  }
  return FormatUcs2(buffer, capacity * sizeof(CHAR16), u"%x;%x", ids, alike);
}

// The order is part of the identity: the first reader that answers wins, so moving one can change
// the string a device gets. Serial numbers come before the controller name, which devices of one
// model can share. The null entry ends the loop in DeviceIdentityString.
IdentityReader const kIdentityReaders[] = {
    AtaSerialNumber,
    UsbSerialNumber,
    NvmeSerialNumber,
    naming::ControllerOrNetworkName,
    LegacyPciIdentity,
    LegacyDescriptionIdentity,
    nullptr,
};

}  // namespace

// The entry's description string in legacy memory (segment × 16 + offset), read through the
// hardware seam, widened, trailing blanks removed.
UINTN LegacyDescriptionIdentity(const BootOption* option, CHAR16* buffer, UINTN capacity) {
  // Checks its own arguments because it is also called directly, not just through the reader
  // table.
  if (option == nullptr || buffer == nullptr || capacity == 0) return 0;
  buffer[0] = 0;
  const BBS_TABLE* entry = option->LegacyEntry;
  if (entry == nullptr) return 0;
  // Segment F000 and offset 1234 (hex) give address F1234. A zero address is taken as no
  // description.
  const UINTN address = UINTN{entry->DescStringSegment} * 16 + entry->DescStringOffset;
  if (address == 0) return 0;
  UINTN n = 0;
  for (; n + 1 < capacity; ++n) {
    const UINT8 c = hw::MmioRead8(address + n);
    if (c == 0) break;
    buffer[n] = CHAR16(c);
  }
  return naming::TrimTrailingBlanks(buffer, n);
}

// The buffer is emptied before each reader, so nothing a failed reader left behind survives, and
// it holds an empty string when none answers.
UINTN DeviceIdentityString(const BootOption* option, CHAR16* buffer, UINTN capacity) {
  if (option == nullptr || buffer == nullptr || capacity == 0 || gImage.BootServices == nullptr) return 0;
  for (const IdentityReader* reader = kIdentityReaders; *reader != nullptr; ++reader) {
    buffer[0] = 0;
    const UINTN length = (*reader)(option, buffer, capacity);
    if (length != 0) return length;
  }
  buffer[0] = 0;
  return 0;
}

// An existing list is kept and the identity goes behind it, without a check for one already there.
// A caller that wants a fresh list clears FilePathList first, as RefreshOptionNames does.
bool BuildOptionPaths(BootOption* option) {
  if (option == nullptr || gImage.BootServices == nullptr) return false;
  bool built = false;

  // The device's own path.
  if (option->FilePathList == nullptr && option->LegacyEntry == nullptr && option->MatchedHandle != nullptr) {
    const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(option->MatchedHandle);
    const UINTN size = PathSizeChecked(path);
    if (size != 0) {
      if (auto* copy = static_cast<UINT8*>(DuplicatePool(EfiBootServicesData, size, path))) {
        option->FilePathList = copy;
        option->FilePathListLength = size;
        built = true;
      }
    }
  }

  // The identity path: a hardware vendor node with the identity string, then an End node.
  CHAR16 identity[kBootNameChars];
  const UINTN chars = DeviceIdentityString(option, identity, kBootNameChars);
  // Without an identity the device path copied above still counts as a result.
  if (chars == 0) return built;
  // The string is stored with its terminator. Eight characters give 20 + 9 × 2 = 38 bytes, and 42
  // with the End node. The longest identity, 1023 characters, gives 2068, which fits the 16-bit
  // node length.
  const UINTN nodeLength = sizeof(VENDOR_DEVICE_PATH) + (chars + 1) * sizeof(CHAR16);
  const UINTN identitySize = nodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  const UINTN oldSize = option->FilePathList != nullptr ? UINTN(option->FilePathListLength) : 0;
  PoolPtr<UINT8> list(static_cast<UINT8*>(AllocBootPool(oldSize + identitySize)));
  if (!list) return built;
  // The old list keeps its End node, so a walk that stops at the first End node sees the device
  // path alone.
  if (oldSize != 0) CopyBytes(list.Get(), option->FilePathList, oldSize);
  UINT8* node = list.Get() + oldSize;
  node[0] = HARDWARE_DEVICE_PATH;
  node[1] = HW_VENDOR_DP;
  // Node lengths are stored low byte first.
  node[2] = UINT8(nodeLength);
  node[3] = UINT8(nodeLength >> 8);
  CopyBytes(node + 4, &NAME_IDENTITY_PATH_GUID, sizeof(EFI_GUID));
  CopyBytes(node + sizeof(VENDOR_DEVICE_PATH), identity, (chars + 1) * sizeof(CHAR16));
  UINT8* end = node + nodeLength;
  end[0] = END_DEVICE_PATH_TYPE;
  end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end[2] = 4;
  end[3] = 0;
  // The old list is freed only now, after its bytes are copied and nothing can fail any more; an
  // earlier return leaves the option's list as it was.
  if (option->FilePathList != nullptr) FreePool(option->FilePathList);
  option->FilePathList = list.Release();
  option->FilePathListLength = oldSize + identitySize;
  return true;
}
