// xHCI controllers: the capability registers, legacy firmware ownership, the protocol
// capabilities, and the controller memory (device context base address array, the slot areas,
// the scratchpad buffer array and its buffers), alone or from one shared block.
#include "bootmgr/usb/usb_prep.h"
#include "bootmgr/usb/usb_stack_layout.h"
#include "common/image_context.h"
#include "common/pool.h"

namespace {

using namespace usbstack;

// Prepares xHCI controllers in two passes. PrepareOne enables a controller, copies its registers
// and capabilities into a record in gUsbPrep.XhciArea, works out how many pages it needs and,
// without a shared block, allocates them. It fills the controller's pointer slot last, so the
// second pass in PrepareXhciControllers meets only records whose first pass got to the end. That
// pass hands out the shared block if there is one, settles the bus address, lays out the
// scratchpads and fills in the area addresses. The page count and the layout come from the same
// size helpers and have to change together.
inline constexpr UINT8 kCapLegacySupport = 1;
inline constexpr UINT8 kCapSupportedProtocol = 2;
inline constexpr UINT8 kCapDebug = 10;

inline constexpr UINT32 kLegacyBiosOwned = 1u << 16;
inline constexpr UINT32 kLegacyOsOwned = 1u << 24;
// These two bits belong to the control word 4 bytes after the capability's first word, while the
// two ownership bits above are in that first word itself.
inline constexpr UINT32 kLegacyUsbSmiEnable = 1u << 0;
inline constexpr UINT32 kLegacySmiOnOsOwnershipEnable = 1u << 13;

inline constexpr UINT32 kHccContextSize64 = 1u << 2;
// Counted from the operational registers, so the capability length has to be added before it is an
// offset into the BAR.
inline constexpr UINT32 kOperationalPageSize = 0x08;
inline constexpr UINT8 kPciSbrnOffset = 0x60;

inline constexpr UINT64 kPage = 4096;
// Rounds up to whole pages: 0 bytes give 0 pages, 4096 give 1 and 4097 give 2.
constexpr UINT64 PagesOf(UINT64 bytes) { return (bytes + kPage - 1) / kPage; }
constexpr UINT64 AlignPage(UINT64 bytes) { return PagesOf(bytes) * kPage; }

// XhciArea holds three arrays in a row, each with one element per controller: 8-byte record
// pointers, then the records, then the protocol tables. With 2 controllers the first record starts
// at byte 16 and the first table at 16 + 2 * kXhciRecordSize.
UINT8* RecordOf(UINTN i) { return gUsbPrep.XhciArea + 8 * gUsbPrep.XhciCount + kXhciRecordSize * i; }
UINT8* ProtocolTableOf(UINTN i) {
  return gUsbPrep.XhciArea + (8 + kXhciRecordSize) * gUsbPrep.XhciCount + kXhciProtocolTableSize * i;
}
// Reads the pointer slot and does not compute the address as RecordOf does, because a null slot is
// how the second pass recognises a controller to skip.
UINT8* PublishedRecord(UINTN i) { return UsbPointerField(gUsbPrep.XhciArea, 8 * i); }

bool MemRead32(EFI_PCI_IO_PROTOCOL* pciIo, UINT64 offset, UINT32* value) {
  return !EFI_ERROR(pciIo->Mem.Read(pciIo, EfiPciIoWidthUint32, 0, offset, 1, value));
}
bool MemWrite32(EFI_PCI_IO_PROTOCOL* pciIo, UINT64 offset, UINT32 value) {
  return !EFI_ERROR(pciIo->Mem.Write(pciIo, EfiPciIoWidthUint32, 0, offset, 1, &value));
}

// The revision is in the upper half of the word, major above minor: 0x03100802 is major 3, minor
// 0x10 and belongs in the table. Minor 0 is left out because RecordCapabilities keeps that
// revision in a field of the record.
bool IsTableProtocol(UINT32 header) {
  const UINT8 major = static_cast<UINT8>(header >> 24);
  const UINT8 minor = static_cast<UINT8>(header >> 16);
  return major == 3 && (minor == 0x01 || minor == 0x10 || minor == 0x20);
}

// Walks the extended capability list from the capabilities pointer of HCCPARAMS1; `visit`
// gets each capability's offset and first word. A failed read ends the walk. The offsets only
// grow, and reads past the BAR fail, so the walk always ends.
template <class Visit> void WalkCapabilities(EFI_PCI_IO_PROTOCOL* pciIo, UINT32 hccParams1, Visit visit) {
  // This pointer and the next field of each capability count 32-bit words, not bytes: 0x2000 in
  // the upper half starts the walk at 0x8000, and a next value of 0x08 moves it on by 0x20.
  UINT64 offset = static_cast<UINT64>(hccParams1 >> 16) * 4;
  if (offset == 0) return;
  for (;;) {
    UINT32 header = 0;
    if (!MemRead32(pciIo, offset, &header)) return;
    visit(offset, header);
    const UINT8 next = static_cast<UINT8>(header >> 8);
    if (next == 0) return;
    offset += static_cast<UINT64>(next) * 4;
  }
}

// Copies the first 12 bytes of the capability. A failed read stops the copy and leaves the
// remaining words of the destination as they were.
void ReadProtocolWords(EFI_PCI_IO_PROTOCOL* pciIo, UINT64 offset, UINT8* out) {
  for (UINTN w = 0; w < 3; ++w) {
    UINT32 word = 0;
    if (!MemRead32(pciIo, offset + 4 * w, &word)) return;
    SetUsbField<UINT32>(out, 4 * w, word);
  }
}

// Takes the controller from legacy firmware ownership and records the protocol and debug
// capabilities.
void RecordCapabilities(EFI_PCI_IO_PROTOCOL* pciIo, UINT8* record, UINT8* table, UINT32 hccParams1) {
  // The entries are counted in a walk of their own, so that the count is limited and stored before
  // the second walk fills the table.
  UINTN tableEntries = 0;
  WalkCapabilities(pciIo, hccParams1, [&](UINT64, UINT32 header) {
    if (static_cast<UINT8>(header) == kCapSupportedProtocol && IsTableProtocol(header)) ++tableEntries;
  });
  // The table holds 21 entries; the count never claims more than it holds.
  if (tableEntries > kProtocolTableEntries) tableEntries = kProtocolTableEntries;
  if (tableEntries != 0) {
    SetUsbField<UINT8>(record, kXhciProtocolCount, static_cast<UINT8>(tableEntries));
    SetUsbPointerField(record, kXhciProtocolTable, table);
  }

  UINTN filled = 0;
  WalkCapabilities(pciIo, hccParams1, [&](UINT64 offset, UINT32 header) {
    const UINT8 id = static_cast<UINT8>(header);
    if (id == kCapLegacySupport) {
      SetUsbField<UINT32>(record, kXhciLegacyCapOffset, static_cast<UINT32>(offset));
      // The ownership bits are cleared in the word as the walk read it, and its other bits go back
      // unchanged. The walk takes the next pointer from its own copy of the word, so this write
      // cannot divert it.
      MemWrite32(pciIo, offset, header & ~(kLegacyBiosOwned | kLegacyOsOwned));
      UINT32 control = 0;
      if (MemRead32(pciIo, offset + 4, &control))
        MemWrite32(pciIo, offset + 4, control & ~(kLegacyUsbSmiEnable | kLegacySmiOnOsOwnershipEnable));
    } else if (id == kCapSupportedProtocol) {
      const UINT8 major = static_cast<UINT8>(header >> 24);
      const UINT8 minor = static_cast<UINT8>(header >> 16);
      if (major == 2) {
        // There is one place for USB 2 and one for USB 3.0, so if a controller lists several
        // capabilities of such a kind, the last one read overwrites those before it.
        ReadProtocolWords(pciIo, offset, record + kXhciUsb2Protocol);
      } else if (major == 3 && minor == 0) {
        ReadProtocolWords(pciIo, offset, record + kXhciUsb30Protocol);
      } else if (IsTableProtocol(header) && filled < tableEntries) {
        ReadProtocolWords(pciIo, offset, table + kProtocolEntrySize * filled);
        ++filled;
      }
    } else if (id == kCapDebug) {
      SetUsbField<UINT32>(record, kXhciDebugCapOffset, static_cast<UINT32>(offset));
    }
  });
}

// The low byte of HCSPARAMS1 is the number of device slots. The page size is passed as the raw
// register value, which works as a number of 4 KB pages per scratchpad buffer: 1 means 4096 bytes,
// 2 means 8192.
UINT64 RecordPagesNeeded(const UINT8* record) {
  return XhciPagesNeeded(UsbField<UINT32>(record, kXhciHcsParams1) & 0xFF, UsbField<UINT32>(record, kXhciHcsParams2),
                         UsbField<UINT8>(record, kXhciContextSize),
                         static_cast<UINT32>(UsbField<UINT64>(record, kXhciPageSize)));
}
UINT64 RecordFixedBytes(const UINT8* record) {
  return XhciFixedBytes(UsbField<UINT32>(record, kXhciHcsParams1) & 0xFF, UsbField<UINT8>(record, kXhciContextSize));
}

// First pass for controller i: registers, capabilities and (without a shared block) memory.
// True when the record was published.
bool PrepareOne(UINTN i, UINT32 globalFlags, UINT64* sharedTotal) {
  EFI_HANDLE handle = gUsbPrep.XhciHandleTable[i];
  EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                                    reinterpret_cast<void**>(&pciIo))) ||
      pciIo == nullptr)
    return false;
  // From here on the record is filled step by step, but a return before the end leaves the pointer
  // slot unwritten, so a half-filled record is not picked up.
  UINT8* record = RecordOf(i);
  UINT64 previous = 0;
  if (EFI_ERROR(EnableUsbController(pciIo, true, &previous))) return false;
  // Keeps the attributes that EnableUsbController reported from before its change.
  SetUsbField<UINT64>(record, kXhciPreviousAttributes, previous);

  UINT32 bar[2] = {0, 0};
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, PCI_BASE_ADDRESSREG_OFFSET, 1, &bar[0]))) return false;
  UINT64 base = bar[0];
  // Bits 1 and 2 of the BAR give its width, and the value 2 means 64 bits. A low word of
  // 0xF7E00004 gives 2, so both words are read and the second becomes the upper half of the
  // address.
  if (((bar[0] >> 1) & 3) == 2) {
    if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, PCI_BASE_ADDRESSREG_OFFSET, 2, bar))) return false;
    base = bar[0] | (static_cast<UINT64>(bar[1]) << 32);
  }
  // Takes the type bits out of the address; otherwise they would end up in the operational base
  // computed below.
  base &= ~static_cast<UINT64>(0x7F);

  UINT16 ids[2] = {0, 0};
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, 2, ids))) return false;
  // The capability registers, read as 32-bit words.
  UINT32 caps[8] = {};
  for (UINTN w = 0; w < 8; ++w)
    if (!MemRead32(pciIo, 4 * w, &caps[w])) return false;
  // The first word packs two registers: 0x01100080 means a capability length of 0x80, where the
  // operational registers begin, and interface version 0x0110.
  const UINT8 capLength = static_cast<UINT8>(caps[0]);
  UINT32 pageSize = 0;
  if (!MemRead32(pciIo, capLength + kOperationalPageSize, &pageSize)) return false;
  UINT8 sbrn = 0;
  // The result of this read is not checked and the byte is preset to 0, so a failure here does not
  // cost the controller its record.
  pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, kPciSbrnOffset, 1, &sbrn);

  SetUsbField<UINT16>(record, kXhciVendorId, ids[0]);
  SetUsbField<UINT16>(record, kXhciDeviceId, ids[1]);
  SetUsbField<UINT8>(record, kXhciCapLength, capLength);
  SetUsbField<UINT16>(record, kXhciHciVersion, static_cast<UINT16>(caps[0] >> 16));
  SetUsbField<UINT32>(record, kXhciHcsParams1, caps[1]);
  SetUsbField<UINT32>(record, kXhciHcsParams2, caps[2]);
  SetUsbField<UINT32>(record, kXhciHcsParams3, caps[3]);
  SetUsbField<UINT32>(record, kXhciHccParams1, caps[4]);
  SetUsbField<UINT32>(record, kXhciDbOff, caps[5]);
  SetUsbField<UINT32>(record, kXhciRtsOff, caps[6]);
  SetUsbField<UINT32>(record, kXhciHccParams2, caps[7]);
  SetUsbField<UINT64>(record, kXhciPageSize, pageSize);
  SetUsbField<UINT8>(record, kXhciSbrn, sbrn);
  SetUsbField<UINT64>(record, kXhciOperationalBase, base + capLength);
  SetUsbField<UINT8>(record, kXhciContextSize, (caps[4] & kHccContextSize64) ? 64 : 32);

  // Needs only HCCPARAMS1, but has to come before the record is published so that the protocol
  // table is filled by then.
  RecordCapabilities(pciIo, record, ProtocolTableOf(i), caps[4]);

  const UINT64 pages = RecordPagesNeeded(record);
  if ((globalFlags & kFlagXhciSharedBuffer) == 0) {
    UINT8* memory = UsbPointerField(record, kXhciMemoryHost);
    // A record that already has memory keeps it, and only the fixed part is cleared. New memory is
    // cleared over its full length, scratchpad pages included.
    if (memory != nullptr) {
      ZeroBytes(memory, RecordFixedBytes(record));
    } else {
      const UINT64 address = AllocateControllerPages(pciIo, pages);
      if (address == 0) return false;
      ZeroBytes(reinterpret_cast<void*>(static_cast<UINTN>(address)), pages * kPage);
      SetUsbField<UINT64>(record, kXhciMemoryHost, address);
    }
  }
  SetUsbField<UINT64>(record, kXhciPages, pages);

  SetUsbField<UINT64>(record, kXhciHandle, reinterpret_cast<UINTN>(handle));
  // Publishes the record. With a shared block its pages join the total only now, so controllers
  // that failed earlier do not enlarge the block.
  SetUsbPointerField(gUsbPrep.XhciArea, 8 * i, record);
  if (globalFlags & kFlagXhciSharedBuffer) *sharedTotal += pages;
  return true;
}

// The scratchpad buffer array after the fixed part, its entries pointing at the buffers behind
// it, and its bus address in entry 0 of the device context base address array.
EFI_STATUS SetUpScratchpads(UINT8* record, UINT8* memory, UINT64 bus, UINT64 pages) {
  // Nothing to do for a controller that asks for no scratchpads, or when the record already has an
  // array.
  const UINT32 count = XhciMaxScratchpads(UsbField<UINT32>(record, kXhciHcsParams2));
  if (count == 0 || UsbField<UINT64>(record, kXhciScratchpadArray) != 0) return EFI_SUCCESS;
  // The array and the buffers each start on a page boundary. With 33 scratchpads and a page size
  // value of 1, the array takes 264 bytes, hence one page, and the buffers follow it as 33 single
  // pages. XhciPagesNeeded rounds the same way, so its count covers this layout exactly.
  const UINT64 arrayOffset = AlignPage(RecordFixedBytes(record));
  const UINT64 bufferBytes = UsbField<UINT64>(record, kXhciPageSize) * kPage;
  const UINT64 firstBuffer = AlignPage(arrayOffset + 8ull * count);
  // Everything must lie inside the controller's own pages.
  if (firstBuffer + bufferBytes * count > pages * kPage) return EFI_BUFFER_TOO_SMALL;
  UINT8* array = memory + arrayOffset;
  ZeroBytes(array, 8ull * count);
  // The controller follows these entries itself, so they hold bus addresses, as does entry 0
  // below. The record gets the host pointer, for use by software.
  for (UINT32 k = 0; k < count; ++k) SetUsbField<UINT64>(array, 8ull * k, bus + firstBuffer + bufferBytes * k);
  SetUsbField<UINT64>(memory, 0, bus + arrayOffset);
  SetUsbPointerField(record, kXhciScratchpadArray, array);
  return EFI_SUCCESS;
}

// Lets the second pass fill in addresses without replacing ones the record already has.
void SetIfZero(UINT8* record, UINTN field, UINT64 value) {
  if (UsbField<UINT64>(record, field) == 0) SetUsbField<UINT64>(record, field, value);
}

// Publishes the memory's location on the controller's handle, once: an existing record is left as
// it is. If the installation fails, PoolPtr frees the allocation.
void InstallMemoryRecord(EFI_HANDLE handle, UINT64 host, UINT64 pages) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  void* existing = nullptr;
  if (!EFI_ERROR(bs->HandleProtocol(handle, &kUsbMemoryRecordProtocolGuid, &existing))) return;
  PoolPtr<UsbMemoryRecord> memoryRecord(AllocPool(gUsbPrep.UsbMemoryType, sizeof(UsbMemoryRecord)));
  if (!memoryRecord) return;
  memoryRecord->HostAddress = host;
  memoryRecord->Pages = pages;
  EFI_HANDLE target = handle;
  if (!EFI_ERROR(bs->InstallProtocolInterface(&target, &kUsbMemoryRecordProtocolGuid, EFI_NATIVE_INTERFACE,
                                              memoryRecord.Get())))
    memoryRecord.Release();  // the protocol keeps it
}

}  // namespace

// The count is split in HCSPARAMS2: the low five bits are in bits 27 to 31, the high five in bits
// 21 to 25. For 0x08200000 the high part gives 32 and the low part 1, so 33 buffers; the largest
// possible count is 1023.
UINT32 XhciMaxScratchpads(UINT32 hcsParams2) { return ((hcsParams2 >> 16) & 0x3E0) + (hcsParams2 >> 27); }

// Covers everything ahead of the scratchpad array: the part before the slot areas, then three
// arrays with one element per slot. Their start addresses are set in the same order at the end of
// PrepareXhciControllers.
UINT64 XhciFixedBytes(UINT32 slots, UINT32 contextSize) {
  return kMemorySlotAreas + static_cast<UINT64>(slots) * (kSlotArea1 + kSlotArea2 + kContextsPerSlot * contextSize);
}

// Rounds the pointer array and the fixed part separately, since each begins on its own page;
// adding the bytes first could come out a page short.
UINT64 XhciPagesNeeded(UINT32 slots, UINT32 hcsParams2, UINT32 contextSize, UINT32 pageSize) {
  const UINT64 scratchpads = XhciMaxScratchpads(hcsParams2);
  return PagesOf(8 * scratchpads) + PagesOf(XhciFixedBytes(slots, contextSize)) + scratchpads * pageSize;
}

void PrepareXhciControllers() {
  if (gUsbPrep.XhciArea == nullptr || gUsbPrep.GlobalData == nullptr) return;
  if ((UsbField<UINT32>(gUsbPrep.GlobalData, kGlobalControllerFlags) & kControllerXhci) == 0) return;
  const UINT32 flags = UsbField<UINT32>(gUsbPrep.GlobalData, kGlobalFlags);
  const bool shared = (flags & kFlagXhciSharedBuffer) != 0;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;

  UINT64 total = 0;
  // The result is not needed here: a controller that fails has added nothing to the total and
  // leaves its slot as it was.
  for (UINTN i = 0; i < gUsbPrep.XhciCount; ++i) PrepareOne(i, flags, &total);

  UINT8* sharedBlock = nullptr;
  if (shared && total != 0) {
    EFI_PCI_IO_PROTOCOL* first = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(gUsbPrep.XhciHandleTable[0], &EFI_PCI_IO_PROTOCOL_GUID,
                                     reinterpret_cast<void**>(&first))))
      return;
    // A configured pool size takes precedence over the sum of the needs, so the block can be
    // smaller than what the controllers ask for together. The budget below deals with that.
    const UINT64 sharedPages = gUsbPrep.UsbPoolPages != 0 ? gUsbPrep.UsbPoolPages : total;
    sharedBlock = reinterpret_cast<UINT8*>(static_cast<UINTN>(AllocateControllerPages(first, sharedPages)));
    if (sharedBlock == nullptr) return;
    ZeroBytes(sharedBlock, sharedPages * kPage);
  }

  UINT64 nextFree = 0;                  // pages of the shared block given out so far
  UINT64 budget = gUsbPrep.UsbPoolPages;  // what is left of it when UsbPoolPages bounds it
  for (UINTN i = 0; i < gUsbPrep.XhciCount; ++i) {
    UINT8* record = PublishedRecord(i);
    if (record == nullptr) continue;
    UINT64 pages = UsbField<UINT64>(record, kXhciPages);
    if (shared && pages != 0) {
      bool fits = true;
      if (gUsbPrep.UsbPoolPages != 0) {
        // The comparison is strict, so a controller never takes the last page of a bounded block.
        // With UsbPoolPages at 100 and needs of 60, 40 and 30, the first leaves 40, the second is
        // refused and the third still fits.
        fits = budget > pages;
        if (fits) budget -= pages;
      }
      if (fits) {
        SetUsbPointerField(record, kXhciMemoryHost, sharedBlock + nextFree * kPage);
        nextFree += pages;
      } else {
        // Zero pages and a null address mark a controller without memory, and the test below then
        // skips it.
        SetUsbField<UINT64>(record, kXhciPages, 0);
        SetUsbField<UINT64>(record, kXhciMemoryHost, 0);
        pages = 0;
      }
    }
    UINT8* memory = UsbPointerField(record, kXhciMemoryHost);
    if (memory == nullptr || pages == 0) continue;
    EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(UsbField<UINT64>(record, kXhciHandle)));
    EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pciIo))) ||
        pciIo == nullptr)
      return;

    // Without the mapping flag, or when mapping fails, the host address serves as the bus address.
    // A token of 0 then records that there is no mapping to undo.
    UINT64 bus = reinterpret_cast<UINTN>(memory);
    UINT64 mappingToken = 0;
    if (flags & kFlagXhciMapMemory) {
      UINTN bytes = static_cast<UINTN>(pages * kPage);
      EFI_PHYSICAL_ADDRESS device = 0;
      void* mapping = nullptr;
      if (!EFI_ERROR(pciIo->Map(pciIo, EfiPciIoOperationBusMasterCommonBuffer, memory, &bytes, &device, &mapping))) {
        // A common buffer mapped only in part would let the controller reach past the mapping.
        if (bytes == pages * kPage) {
          bus = device;
          mappingToken = reinterpret_cast<UINTN>(mapping);
        } else {
          pciIo->Unmap(pciIo, mapping);
        }
      }
    }
    SetUsbField<UINT64>(record, kXhciMemoryBus, bus);
    SetUsbField<UINT64>(record, kXhciMemoryMapping, mappingToken);

    // On failure the record keeps its memory and bus address, but gets no area addresses and no
    // memory record on the handle.
    if (EFI_ERROR(SetUpScratchpads(record, memory, bus, pages))) continue;

    const UINT64 slots = UsbField<UINT32>(record, kXhciHcsParams1) & 0xFF;
    const UINT64 host = reinterpret_cast<UINTN>(memory);
    SetIfZero(record, kXhciFixedArea, host + kMemoryFixedArea);
    SetIfZero(record, kXhciSlotAreas, host + kMemorySlotAreas);
    // Each start is computed from the one stored before it, so the order matters. With 64 slots
    // the second array begins 64 * kSlotArea1 bytes after the first, and the third 64 * kSlotArea2
    // bytes after that.
    SetIfZero(record, kXhciSlotAreas2, UsbField<UINT64>(record, kXhciSlotAreas) + slots * kSlotArea1);
    SetIfZero(record, kXhciSlotAreas3, UsbField<UINT64>(record, kXhciSlotAreas2) + slots * kSlotArea2);

    if ((UsbField<UINT8>(gUsbPrep.GlobalData, kGlobalOperation) & kOperationBootOnly) == 0)
      InstallMemoryRecord(handle, host, pages);
  }
}
