// Finding the USB host controllers the stack is to manage, and the pieces that the xHCI and
// EHCI preparation share: the controllers' memory and their PCI attributes.
#include "bootmgr/usb/usb_prep.h"
#include "bootmgr/usb/usb_stack_layout.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pcd.h"
#include "common/pool.h"

// The values are positional and must follow the field order of UsbPrepState. ResetUsbPrepState
// repeats them, so a new field has to be added in both places.
constinit UsbPrepState gUsbPrep = {{}, {}, 0, 0, EfiRuntimeServicesData, 0, nullptr, nullptr, nullptr, nullptr};

void ResetUsbPrepState() {
  gUsbPrep = UsbPrepState{{}, {}, 0, 0, EfiRuntimeServicesData, 0, nullptr, nullptr, nullptr, nullptr};
}

namespace {

// Base class 0x0C is a serial bus controller and subclass 0x03 is USB; the last byte is the
// programming interface that tells xHCI from EHCI.
inline constexpr UINT32 kClassXhci = 0x0C0330;
inline constexpr UINT32 kClassEhci = 0x0C0320;

// Class code (base class, subclass, programming interface) of a PCI function; false when the
// configuration read fails.
bool ReadClassCode(EFI_PCI_IO_PROTOCOL* pciIo, UINT32* classCode) {
  // The 32-bit word holds the revision in its low byte and the class code above it, so 0x0C033005
  // gives 0x0C0330 after the shift.
  UINT32 word = 0;
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, PCI_REVISION_ID_OFFSET, 1, &word))) return false;
  *classCode = word >> 8;
  return true;
}

// True when the first PCI node of `path` is a PCI-to-PCI bridge: the controller hangs behind a
// bridge or a PCI Express root port rather than on the root bus.
bool FirstPciNodeIsBridge(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // Each failure from here on answers false, so a controller whose position can't be determined is
  // treated as sitting on the root bus and is still recorded.
  const UINTN size = PathSizeChecked(path);
  if (size == 0) return false;
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  while (!IsEndEntireNode(node) && !(node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_PCI_DP))
    node = NextNode(node);
  if (IsEndEntireNode(node)) return false;

  // The path cut after that node.
  const UINTN prefix = static_cast<UINTN>(reinterpret_cast<const UINT8*>(NextNode(node)) -
                                          reinterpret_cast<const UINT8*>(path));
  // LocateDevicePath needs a path with its own end node, so the prefix is copied and terminated
  // instead of changing the path that belongs to the handle.
  PoolPtr<UINT8> cut(AllocBootPool(prefix + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (!cut) return false;
  CopyBytes(cut.Get(), path, prefix);
  CopyBytes(cut.Get() + prefix, &kEndOnlyPath, sizeof(EFI_DEVICE_PATH_PROTOCOL));

  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(cut.Get());
  EFI_HANDLE handle = nullptr;
  // The call finds the handle closest to the end of the cut path and moves `remaining` forward;
  // `cut` keeps the start of the allocation for freeing. For a controller directly on the root bus
  // the first PCI node is the controller itself, whose class is not a bridge.
  if (EFI_ERROR(bs->LocateDevicePath(&EFI_PCI_IO_PROTOCOL_GUID, &remaining, &handle))) return false;
  EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pciIo))) ||
      pciIo == nullptr)
    return false;
  UINT32 classCode = 0;
  if (!ReadClassCode(pciIo, &classCode)) return false;
  // The programming interface byte is ignored, so 0x060400 and 0x060401 both count as bridges.
  return (classCode >> 16) == PCI_CLASS_BRIDGE && ((classCode >> 8) & 0xFF) == PCI_CLASS_BRIDGE_P2P;
}

void RecordControllers(UINT32 controllerFlags, UINT32 globalFlags) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &raw))) return;
  PoolPtr<EFI_HANDLE> handles(raw);
  // EHCI needs both the controller bit and the global flag, the same pair that
  // PrepareEhciControllers tests. xHCI controllers are recorded without such a test.
  const bool ehciWanted =
      (controllerFlags & usbstack::kControllerEhci) != 0 && (globalFlags & usbstack::kFlagEhciWanted) != 0;
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pciIo))) ||
        pciIo == nullptr)
      continue;
    UINT32 classCode = 0;
    if (!ReadClassCode(pciIo, &classCode)) continue;
    if (classCode != kClassXhci && classCode != kClassEhci) continue;
    const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(handles[i]);
    if (path == nullptr) continue;
    // The path lookup runs only when controllers behind a bridge are not allowed; with
    // kControllerBehindBridge set, position does not matter.
    if ((controllerFlags & usbstack::kControllerBehindBridge) == 0 && FirstPciNodeIsBridge(path)) continue;
    // Controllers beyond the tables' 50 slots are left to the stack's own discovery.
    if (classCode == kClassXhci) {
      if (gUsbPrep.XhciCount < kUsbHandleSlots) gUsbPrep.XhciHandleTable[gUsbPrep.XhciCount++] = handles[i];
    } else if (ehciWanted) {
      if (gUsbPrep.EhciCount < kUsbHandleSlots) gUsbPrep.EhciHandleTable[gUsbPrep.EhciCount++] = handles[i];
    }
  }
}

}  // namespace

UINT64 AllocateControllerPages(EFI_PCI_IO_PROTOCOL* pciIo, UINTN pages) {
  if (pciIo == nullptr || pages == 0) return 0;
  // For AllocateMaxAddress the pointer is also an input: the highest address the buffer may reach.
  // It is cleared before the second attempt, where no ceiling applies.
  void* host = reinterpret_cast<void*>(static_cast<UINTN>(0xFFFFFFFFu));
  if (!EFI_ERROR(pciIo->AllocateBuffer(pciIo, AllocateMaxAddress, gUsbPrep.UsbMemoryType, pages, &host, 0)) &&
      host != nullptr)
    return reinterpret_cast<UINTN>(host);
  host = nullptr;
  if (!EFI_ERROR(pciIo->AllocateBuffer(pciIo, AllocateAnyPages, gUsbPrep.UsbMemoryType, pages, &host, 0)) &&
      host != nullptr)
    return reinterpret_cast<UINTN>(host);
  return 0;
}

EFI_STATUS EnableUsbController(EFI_PCI_IO_PROTOCOL* pciIo, bool xhci, UINT64* previous) {
  if (pciIo == nullptr || previous == nullptr) return EFI_DEVICE_ERROR;
  UINT64 current = 0;
  if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &current))) return EFI_DEVICE_ERROR;
  *previous = current;
  UINT64 supported = 0;
  if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationSupported, 0, &supported)))
    return EFI_DEVICE_ERROR;
  // The wanted bits are masked with the supported ones below, because enabling an attribute that
  // the device does not support makes the whole call fail.
  UINT64 wanted = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  if (xhci) wanted |= EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationEnable, supported & wanted, nullptr)))
    return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

void DiscoverUsbControllers() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UsbStackProtocol* stack = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&kUsbStackProtocolGuid, nullptr, reinterpret_cast<void**>(&stack))) ||
      stack == nullptr || stack->GlobalData == nullptr)
    return;
  UINT8* global = stack->GlobalData;
  // Stored before the later checks, so PrepareUsbHostControllers can read the global data even
  // when discovery stops early. The area pointers then stay null, and PrepareEhciControllers does
  // nothing.
  gUsbPrep.GlobalData = global;
  // Must come before the first allocation: the area block below and the controllers' buffers take
  // their memory type from here.
  if (UsbField<UINT8>(global, usbstack::kGlobalOperation) & usbstack::kOperationBootOnly)
    gUsbPrep.UsbMemoryType = EfiBootServicesData;
  UINT8* hcd = UsbPointerField(global, usbstack::kGlobalHostControllerData);
  if (hcd == nullptr) return;
  gUsbPrep.HostControllerData = hcd;

  const PcdProtocols& pcd = PcdAccess();
  UINT32 flags = UsbField<UINT32>(global, usbstack::kGlobalFlags);
  void* bypass = nullptr;
  // Only the presence of the protocol counts; the interface pointer is not used.
  if (pcd.Pi != nullptr && pcd.Pi->GetBool(&kUsbPcdTokenSpaceGuid, kUsbPcdSmmBypass) &&
      !EFI_ERROR(bs->LocateProtocol(&kUsbSmmBypassProtocolGuid, nullptr, &bypass)))
    flags |= usbstack::kFlagsWithoutSmm;
  // kFlagsWithoutSmm combines kFlagEhciSharedBuffer and kFlagXhciMapMemory. The flags are written
  // back because PrepareEhciControllers reads them again from the global data, and so takes its
  // shared-block path.
  if (UsbField<UINT8>(global, usbstack::kGlobalSmmSupport) == 0) flags |= usbstack::kFlagsWithoutSmm;
  SetUsbField<UINT32>(global, usbstack::kGlobalFlags, flags);

  RecordControllers(UsbField<UINT32>(global, usbstack::kGlobalControllerFlags), flags);
  if (gUsbPrep.XhciCount == 0 && gUsbPrep.EhciCount == 0) return;
  SetUsbField<UINT32>(hcd, usbstack::kHcdXhciCount, gUsbPrep.XhciCount);
  SetUsbField<UINT32>(hcd, usbstack::kHcdEhciCount, gUsbPrep.EhciCount);

  gUsbPrep.UsbPoolPages = pcd.Pi != nullptr ? pcd.Pi->Get32(&kUsbPcdTokenSpaceGuid, kUsbPcdPoolPages) : 0;
  // Two xHCI controllers and one EHCI controller need 2 * 800 + 28 = 1628 bytes, which a
  // configured pool raises to 16384. With 21 xHCI controllers the need is 16800 bytes and stays as
  // it is.
  const UINTN needed = gUsbPrep.XhciCount * usbstack::kXhciAreaPerController +
                       gUsbPrep.EhciCount * usbstack::kEhciAreaPerController;
  // With a pool size configured the stack expects a block of 0x4000 bytes; more controllers than
  // that holds get the bytes they need, so that no record lies past the block.
  UINTN size = needed;
  if (gUsbPrep.UsbPoolPages != 0 && size < usbstack::kAreaBlockWithPool) size = usbstack::kAreaBlockWithPool;
  auto* block = static_cast<UINT8*>(AllocPool(gUsbPrep.UsbMemoryType, size));
  if (block == nullptr) return;
  // The zeroes matter later: a pointer slot that no stage fills reads as null.
  ZeroBytes(block, size);
  if (gUsbPrep.XhciCount != 0) {
    gUsbPrep.XhciArea = block;
    SetUsbPointerField(hcd, usbstack::kHcdXhciArea, block);
  }
  if (gUsbPrep.EhciCount != 0) {
    // The EHCI part starts right behind the xHCI part, at offset 1600 with two xHCI controllers
    // and at 0 with none.
    gUsbPrep.EhciArea = block + gUsbPrep.XhciCount * usbstack::kXhciAreaPerController;
    SetUsbPointerField(hcd, usbstack::kHcdEhciArea, gUsbPrep.EhciArea);
  }
}
