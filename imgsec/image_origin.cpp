// Image origin classification and the list of trusted firmware volumes.
#include "imgsec/image_origin.h"

#include "common/byte_reader.h"
#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/device_path.h"
#include "common/events.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/hob.h"
#include "uefi/pi_protocols.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/file_system.h"
#include "uefi/protocols/pci.h"

constinit ImageOriginState gImageOrigin = {};

namespace {

// Device paths reach this module from the DXE core and from other drivers' handles. A node
// shorter than its own header cannot be stepped over; it ends the walk like the end node.
bool AtPathEnd(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return IsEndEntireNode(node) || NodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subType) {
  return node->Type == type && node->SubType == subType;
}

// The GUID of a firmware volume, firmware file or vendor node (false when the node is too short).
bool NodeGuid(const EFI_DEVICE_PATH_PROTOCOL* node, EFI_GUID& guid) {
  ByteReader r(node, NodeLength(node));
  return r.Read(4, guid);
}

// ---- Flash areas -------------------------------------------------------------------------

struct FlashArea {
  EFI_GUID Name;
  UINT64 Start;
  UINT32 Size;
  UINT32 Attributes;
};

UINTN FlashAreaCount() {
  const FlashAreaCopy& t = gImageOrigin.FlashAreaTable;
  if (t.Records == nullptr || t.RecordSize < kFlashAreaRecordMinimum) return 0;
  return t.ArraySize / t.RecordSize;
}

FlashArea FlashAreaAt(UINTN index) {
  const FlashAreaCopy& t = gImageOrigin.FlashAreaTable;
  ByteReader r(t.Records + index * t.RecordSize, t.RecordSize);
  FlashArea a{};
  r.Read(kFlashAreaNameOffset, a.Name);
  r.Read(kFlashAreaStartOffset, a.Start);
  r.Read(kFlashAreaSizeOffset, a.Size);
  r.Read(kFlashAreaAttributesOffset, a.Attributes);
  return a;
}

// The flash area a device path node belongs to: a firmware volume node by its name, a
// memory-mapped node by its starting address (the area's range includes both ends).
bool FindFlashArea(const EFI_DEVICE_PATH_PROTOCOL* node, FlashArea& area) {
  const UINTN count = FlashAreaCount();
  if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) {
    EFI_GUID name;
    if (!NodeGuid(node, name)) return false;
    for (UINTN i = 0; i < count; ++i) {
      area = FlashAreaAt(i);
      if (area.Name == name) return true;
    }
    return false;
  }
  if (IsNode(node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) {
    ByteReader r(node, NodeLength(node));
    UINT64 address;
    if (!r.Read(offsetof(MEMMAP_DEVICE_PATH, StartingAddress), address)) return false;
    for (UINTN i = 0; i < count; ++i) {
      area = FlashAreaAt(i);
      if (address >= area.Start && address - area.Start <= area.Size) return true;
    }
  }
  return false;
}

// ---- Trusted volume list -------------------------------------------------------------------

void AddTrustedFv(EFI_HANDLE handle) {
  ImageOriginState& s = gImageOrigin;
  if (s.TrustedFvCount == s.TrustedFvCapacity) {
    const UINTN capacity = s.TrustedFvCapacity + kTrustedFvGrowth;
    auto* grown = static_cast<EFI_HANDLE*>(AllocBootPool(capacity * sizeof(EFI_HANDLE)));
    if (grown == nullptr) return;
    if (s.TrustedFvList != nullptr) CopyBytes(grown, s.TrustedFvList, s.TrustedFvCount * sizeof(EFI_HANDLE));
    FreePool(s.TrustedFvList);
    s.TrustedFvList = grown;
    s.TrustedFvCapacity = capacity;
  }
  s.TrustedFvList[s.TrustedFvCount++] = handle;
}

void EFIAPI OnFirmwareVolume(EFI_EVENT, void*) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (EFI_ERROR(bs->LocateHandle(ByRegisterNotify, nullptr, gImageOrigin.FvRegistration, &size, &handle))) return;
    if (handle != nullptr && !InTrustedFvList(handle) && IsTrustedFv(handle)) AddTrustedFv(handle);
  }
}

// From ready to boot on, no volume becomes trusted any more.
void EFIAPI OnReadyToBootFreeze(EFI_EVENT event, void*) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (gImageOrigin.FvNotifyEvent != nullptr) bs->CloseEvent(gImageOrigin.FvNotifyEvent);
  gImageOrigin.FvNotifyEvent = nullptr;
  bs->CloseEvent(event);
  gImageOrigin.ReadyToBootEvent = nullptr;
}

// ---- Firmware volume HOBs ------------------------------------------------------------------

// Calls visit(hob bytes) for every HOB of `type` that is at least `minimum` bytes long; stops
// at the end-of-list HOB, at a HOB too short to step over, or when visit returns true.
template <class Visit> bool ForEachHobOfType(UINT16 type, UINTN minimum, Visit&& visit) {
  const auto* at = static_cast<const UINT8*>(HobList());
  if (at == nullptr) return false;
  for (;;) {
    EFI_HOB_GENERIC_HEADER header;
    CopyBytes(&header, at, sizeof(header));
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength < sizeof(header)) return false;
    if (header.HobType == type && header.HobLength >= minimum && visit(ByteReader(at, header.HobLength))) return true;
    at += header.HobLength;
  }
}

bool IsTrustedFvAt(EFI_HANDLE handle, UINTN depth);

// Trust through the HOB that describes the volume at (base, length): a firmware volume 3 HOB of
// an extracted volume first, then a firmware volume 2 HOB.
bool TrustedByHob(UINT64 base, UINT64 length, UINTN depth) {
  bool trusted = false;
  const bool decided = ForEachHobOfType(EFI_HOB_TYPE_FV3, sizeof(EFI_HOB_FIRMWARE_VOLUME3), [&](ByteReader hob) {
    EFI_HOB_FIRMWARE_VOLUME3 fv;
    hob.Read(0, fv);
    if (fv.BaseAddress != base || fv.Length != length || fv.ExtractedFv == 0) return false;
    EFI_HANDLE from = FindFvByName(&fv.FvName);
    if (from == nullptr) return false;
    trusted = IsTrustedFvAt(from, depth + 1);
    return true;
  });
  if (decided) return trusted;
  ForEachHobOfType(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2), [&](ByteReader hob) {
    EFI_HOB_FIRMWARE_VOLUME2 fv;
    hob.Read(0, fv);
    if (fv.BaseAddress != base || fv.Length != length) return false;
    EFI_HANDLE from = FindFvByName(&fv.FvName);
    if (from == nullptr) return false;
    trusted = IsTrustedFvAt(from, depth + 1);
    return true;
  });
  return trusted;
}

bool IsTrustedFvAt(EFI_HANDLE handle, UINTN depth) {
  if (handle == nullptr || depth > kMaxTrustChain) return false;
  if (InTrustedFvList(handle)) return true;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;

  const EFI_DEVICE_PATH_PROTOCOL* node = PathOfHandle(handle);
  if (node == nullptr) return false;
  bool lastHadArea = false;
  for (; !AtPathEnd(node); node = NextNode(node)) {
    FlashArea area;
    lastHadArea = FindFlashArea(node, area);
    if (lastHadArea && (area.Attributes & FLASH_AREA_TRUSTED) != 0) return true;
  }
  // The volume itself is a known, untrusted flash area.
  if (lastHadArea) return false;

  void* iface = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &iface)) || iface == nullptr)
    return false;
  auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(iface);
  if (fvb->ParentHandle != nullptr) return IsTrustedFvAt(fvb->ParentHandle, depth + 1);

  EFI_PHYSICAL_ADDRESS base = 0;
  if (EFI_ERROR(fvb->GetPhysicalAddress(fvb, &base)) || base == 0) return false;
  UINT64 length;
  CopyBytes(&length, reinterpret_cast<const UINT8*>(static_cast<UINTN>(base)) + 32, sizeof(length));
  return TrustedByHob(base, length, depth);
}

// ---- Origin rules ----------------------------------------------------------------------------

// LocateDevicePath for `protocol` from the start of `path`, then HandleProtocol on the handle
// found; both must succeed. `stopped` is where LocateDevicePath stopped.
bool LocateOnPath(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_GUID& protocol, EFI_HANDLE& handle,
                  void*& iface, const EFI_DEVICE_PATH_PROTOCOL*& stopped) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  handle = nullptr;
  if (EFI_ERROR(bs->LocateDevicePath(&protocol, &remaining, &handle)) || handle == nullptr) return false;
  iface = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(handle, &protocol, &iface))) return false;
  stopped = remaining;
  return true;
}

bool FollowedByEnd(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return NodeLength(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && IsEndEntireNode(NextNode(node));
}

// A file of a firmware volume: the firmware volume nodes from `node` on must lead to the handle
// of the volume, followed by exactly one firmware file node.
UINT32 FirmwareFileRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  EFI_HANDLE handle;
  void* iface;
  const EFI_DEVICE_PATH_PROTOCOL* stopped;
  if (!LocateOnPath(path, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, handle, iface, stopped)) return ORIGIN_UNKNOWN;
  node = NextNode(node);
  while (!AtPathEnd(node) && IsNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) node = NextNode(node);
  if (node != stopped || AtPathEnd(node) || !IsNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      !FollowedByEnd(node))
    return ORIGIN_UNKNOWN;
  return InTrustedFvList(handle) ? ORIGIN_TRUSTED_FIRMWARE : ORIGIN_UNKNOWN;
}

// A PCI option ROM image: the last node of the path, right after the PCI device's own path.
UINT32 OptionRomRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  EFI_HANDLE handle;
  void* iface;
  const EFI_DEVICE_PATH_PROTOCOL* stopped;
  if (!LocateOnPath(path, EFI_PCI_IO_PROTOCOL_GUID, handle, iface, stopped) || iface == nullptr) return ORIGIN_UNKNOWN;
  if (node != stopped || !FollowedByEnd(node)) return ORIGIN_UNKNOWN;
  auto* pciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
  UINT64 attributes = 0;
  if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes))) return ORIGIN_UNKNOWN;
  return (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 ? ORIGIN_TRUSTED_FIRMWARE : ORIGIN_OPTION_ROM;
}

// A file on block media: removable or fixed, as the media says.
UINT32 MediaRule(const EFI_DEVICE_PATH_PROTOCOL* path) {
  EFI_HANDLE handle;
  void* iface;
  const EFI_DEVICE_PATH_PROTOCOL* stopped;
  const EFI_BLOCK_IO_MEDIA* media = nullptr;
  if (LocateOnPath(path, EFI_BLOCK_IO_PROTOCOL_GUID, handle, iface, stopped) && iface != nullptr)
    media = static_cast<EFI_BLOCK_IO_PROTOCOL*>(iface)->Media;
  else if (LocateOnPath(path, EFI_BLOCK_IO2_PROTOCOL_GUID, handle, iface, stopped) && iface != nullptr)
    media = static_cast<EFI_BLOCK_IO2_PROTOCOL*>(iface)->Media;
  else
    return ORIGIN_UNKNOWN;
  if (media == nullptr) return ORIGIN_UNKNOWN;
  return media->RemovableMedia ? ORIGIN_REMOVABLE_MEDIA : ORIGIN_FIXED_MEDIA;
}

// The firmware's own load-file source: its vendor node first, then at most one firmware file.
UINT32 FirmwareLoadFileRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  EFI_GUID guid;
  if (node != path || NodeLength(node) != sizeof(VENDOR_DEVICE_PATH) || !NodeGuid(node, guid) ||
      guid != kFirmwareLoadFileNodeGuid)
    return ORIGIN_UNKNOWN;
  EFI_HANDLE handle;
  void* iface;
  const EFI_DEVICE_PATH_PROTOCOL* stopped;
  if (!LocateOnPath(path, EFI_LOAD_FILE_PROTOCOL_GUID, handle, iface, stopped)) return ORIGIN_UNKNOWN;
  const EFI_DEVICE_PATH_PROTOCOL* next = NextNode(node);
  if (stopped != next) return ORIGIN_UNKNOWN;
  if (!AtPathEnd(next) && IsNode(next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) next = NextNode(next);
  return IsEndEntireNode(next) ? ORIGIN_TRUSTED_FIRMWARE : ORIGIN_UNKNOWN;
}

}  // namespace

void ResetImageOrigin() { gImageOrigin = {}; }

EFI_STATUS AcquireImageOriginFlashAreas() { return AcquireFlashAreaTable(&gImageOrigin.FlashAreaTable); }

bool InTrustedFvList(EFI_HANDLE handle) {
  for (UINTN i = 0; i < gImageOrigin.TrustedFvCount; ++i)
    if (gImageOrigin.TrustedFvList[i] == handle) return true;
  return false;
}

void StartTrustedFvTracking() {
  ImageOriginState& s = gImageOrigin;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (s.TrackingStarted || bs == nullptr) return;
  s.TrackingStarted = true;
  OnReadyToBoot(OnReadyToBootFreeze, &s.ReadyToBootEvent);
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnFirmwareVolume, nullptr, &s.FvNotifyEvent))) {
    s.FvNotifyEvent = nullptr;
    return;
  }
  if (EFI_ERROR(bs->RegisterProtocolNotify(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, s.FvNotifyEvent, &s.FvRegistration))) {
    bs->CloseEvent(s.FvNotifyEvent);
    s.FvNotifyEvent = nullptr;
    return;
  }
  // The volumes installed before the registration are reported too.
  bs->SignalEvent(s.FvNotifyEvent);
}

bool IsTrustedFv(EFI_HANDLE handle) { return IsTrustedFvAt(handle, 0); }

EFI_HANDLE FindFvByName(const EFI_GUID* name) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (name == nullptr || bs == nullptr) return nullptr;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &count, &raw)))
    return nullptr;
  PoolPtr<EFI_HANDLE> handles(raw);
  for (UINTN i = 0; i < count; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL* node = PathOfHandle(handles[i]);
    if (node == nullptr || AtPathEnd(node)) continue;
    while (!AtPathEnd(NextNode(node))) node = NextNode(node);
    EFI_GUID nodeName;
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP) && NodeGuid(node, nodeName) && nodeName == *name)
      return handles[i];
  }
  return nullptr;
}

UINT32 ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr || gImage.BootServices == nullptr) return ORIGIN_UNKNOWN;
  // The rules walk the path node by node: one whose nodes do not hold together (a zero length
  // would name the same node for ever) has no origin that could be trusted.
  if (EFI_ERROR(PathIsWellFormed(path))) return ORIGIN_UNKNOWN;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !AtPathEnd(node); node = NextNode(node)) {
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) return FirmwareFileRule(path, node);
    if (IsNode(node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) {
      const UINT32 origin = OptionRomRule(path, node);
      return origin != ORIGIN_UNKNOWN ? origin : FirmwareFileRule(path, node);
    }
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP)) return OptionRomRule(path, node);
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return MediaRule(path);
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP)) return FirmwareLoadFileRule(path, node);
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP)) return ORIGIN_REMOVABLE_MEDIA;
  }
  return ORIGIN_UNKNOWN;
}
