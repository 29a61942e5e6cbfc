// EHCI controllers: identity and a 128 KiB working buffer each, alone or from one shared block.
#include "bootmgr/usb/usb_prep.h"
#include "bootmgr/usb/usb_stack_layout.h"
#include "common/image_context.h"

namespace {
using namespace usbstack;
inline constexpr UINT64 kPage = 4096;
}  // namespace

// Works only from what DiscoverUsbControllers left behind: the handle table, the zeroed area and
// the flags in the global data. A controller's pointer slot is written last, so one that is
// skipped halfway keeps a null slot.
void PrepareEhciControllers() {
  if (gUsbPrep.EhciArea == nullptr || gUsbPrep.GlobalData == nullptr) return;
  const UINT32 flags = UsbField<UINT32>(gUsbPrep.GlobalData, kGlobalFlags);
  if ((UsbField<UINT32>(gUsbPrep.GlobalData, kGlobalControllerFlags) & kControllerEhci) == 0 ||
      (flags & kFlagEhciWanted) == 0)
    return;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  const UINT32 count = gUsbPrep.EhciCount;

  UINT8* shared = nullptr;
  if (flags & kFlagEhciSharedBuffer) {
    EFI_PCI_IO_PROTOCOL* first = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(gUsbPrep.EhciHandleTable[0], &EFI_PCI_IO_PROTOCOL_GUID,
                                     reinterpret_cast<void**>(&first))))
      return;
    // One block serves all controllers, 33 pages for each: 32 for the buffer and one that makes
    // room for the 0x1000 start offset. With two controllers the block has 66 pages; the buffers
    // start at 0x1000 and 0x22000, and the second ends exactly at 0x42000, the end of the block.
    shared = reinterpret_cast<UINT8*>(
        static_cast<UINTN>(AllocateControllerPages(first, kEhciSharedPagesPerController * count)));
    if (shared == nullptr) return;
  }

  for (UINT32 i = 0; i < count; ++i) {
    EFI_HANDLE handle = gUsbPrep.EhciHandleTable[i];
    EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pciIo))) ||
        pciIo == nullptr)
      continue;
    // The records follow the pointer slots. With two controllers, record 1 lies at 16 + 20 = 36
    // and ends at 56, which is twice kEhciAreaPerController.
    UINT8* record = gUsbPrep.EhciArea + 8 * count + kEhciRecordSize * i;
    UINT16 ids[2] = {0, 0};
    if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, 2, ids))) continue;
    SetUsbField<UINT16>(record, kEhciVendorId, ids[0]);
    SetUsbField<UINT16>(record, kEhciDeviceId, ids[1]);
    SetUsbField<UINT64>(record, kEhciHandle, reinterpret_cast<UINTN>(handle));
    UINT8* buffer =
        shared != nullptr
            ? shared + kEhciSharedFirstOffset + static_cast<UINT64>(i) * kEhciSharedPagesPerController * kPage
            : reinterpret_cast<UINT8*>(static_cast<UINTN>(AllocateControllerPages(pciIo, kEhciBufferPages)));
    if (buffer == nullptr) continue;
    ZeroBytes(buffer, kEhciBufferBytes);
    SetUsbPointerField(record, kEhciBuffer, buffer);
    SetUsbPointerField(gUsbPrep.EhciArea, 8 * i, record);
  }
}
