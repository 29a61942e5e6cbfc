// USB host controller preparation: before any USB driver is connected, the EHCI and xHCI
// controllers that the USB stack is to manage are found and recorded in the stack's host
// controller data, each xHCI controller is taken from legacy firmware ownership and given the
// memory it needs (device context array, contexts, rings, scratchpad buffers), each EHCI
// controller gets a 128 KiB working buffer, and the prepared data goes to the stack's SMM part
// through a software SMI. Step PrepareUsbHostControllers runs the stages in order; each stage
// is callable on its own for tests and skips what it cannot do.
#pragma once

#include "uefi/protocols/pci.h"
#include "uefi/system_table.h"

inline constexpr UINTN kUsbHandleSlots = 50;

struct UsbPrepState {
  // The recorded controllers, in PCI I/O handle order.
  EFI_HANDLE XhciHandleTable[kUsbHandleSlots];
  EFI_HANDLE EhciHandleTable[kUsbHandleSlots];
  UINT32 XhciCount;
  UINT32 EhciCount;
  // Memory type of every allocation: runtime data unless the stack runs at boot time only.
  EFI_MEMORY_TYPE UsbMemoryType;
  UINT32 UsbPoolPages;
  UINT8* GlobalData;          // UsbGlobalData (NULL: no USB stack)
  UINT8* HostControllerData;  // UsbHostControllerData
  UINT8* XhciArea;            // NULL when no xHCI controller was recorded
  UINT8* EhciArea;            // NULL when no EHCI controller was recorded
};
extern constinit UsbPrepState gUsbPrep;

// Forgets everything of an earlier run (tables cleared, memory type back to runtime data).
void ResetUsbPrepState();

// PCI I/O AllocateBuffer of UsbMemoryType below 4 GiB, else anywhere; the host address, or 0
// for 0 pages or when both fail.
UINT64 AllocateControllerPages(EFI_PCI_IO_PROTOCOL* pciIo, UINTN pages);

// Saves the current attributes in *previous, then enables the supported ones among I/O, memory,
// bus master and, for an xHCI controller, dual-address cycle.
//   EFI_SUCCESS; EFI_DEVICE_ERROR when any attribute operation fails (or an argument is NULL)
EFI_STATUS EnableUsbController(EFI_PCI_IO_PROTOCOL* pciIo, bool xhci, UINT64* previous);

// Pages an xHCI controller needs: the fixed part, the scratchpad buffer array and the buffers.
UINT64 XhciPagesNeeded(UINT32 slots, UINT32 hcsParams2, UINT32 contextSize, UINT32 pageSize);
// The maximum scratchpad buffers of HCSPARAMS2 (high and low halves joined).
UINT32 XhciMaxScratchpads(UINT32 hcsParams2);
// Bytes of the fixed part of an xHCI controller's memory.
UINT64 XhciFixedBytes(UINT32 slots, UINT32 contextSize);

// The stages of the step.
void DiscoverUsbControllers();
void PrepareXhciControllers();
void PrepareEhciControllers();
void HandOffToUsbSmm();
