// The USB stack's data structures as this driver fills them in before any USB driver runs.
//
// The USB stack (another firmware component, with a part in System Management Mode) owns these
// structures and fixes their layout; only the fields named here are touched. Every field is
// little endian and may be unaligned, so each access goes through UsbField / SetUsbField.
//
//   UINT8* global = ...;   // first field of the USB stack protocol's interface
//   UINT32 flags = UsbField<UINT32>(global, usbstack::kGlobalFlags);
//   SetUsbField<UINT32>(global, usbstack::kGlobalFlags, flags | usbstack::kFlagsWithoutSmm);
#pragma once

#include "common/bytes.h"
#include "uefi/base.h"

template <class T> T UsbField(const void* base, UINTN offset) {
  T value;
  CopyBytes(&value, static_cast<const UINT8*>(base) + offset, sizeof(T));
  return value;
}
template <class T> void SetUsbField(void* base, UINTN offset, T value) {
  CopyBytes(static_cast<UINT8*>(base) + offset, &value, sizeof(T));
}
inline UINT8* UsbPointerField(const void* base, UINTN offset) {
  return reinterpret_cast<UINT8*>(static_cast<UINTN>(UsbField<UINT64>(base, offset)));
}
inline void SetUsbPointerField(void* base, UINTN offset, const void* pointer) {
  SetUsbField<UINT64>(base, offset, reinterpret_cast<UINTN>(pointer));
}

// The USB stack protocol: the first field of its interface points at UsbGlobalData.
inline constexpr EFI_GUID kUsbStackProtocolGuid = {
    0x2AD8E2D2, 0x2E91, 0x4CD1, {0x95, 0xF5, 0xE7, 0x8F, 0xE5, 0xEB, 0xE3, 0x16}};
// Installed on each prepared xHCI controller: its memory's host address and page count.
inline constexpr EFI_GUID kUsbMemoryRecordProtocolGuid = {
    0x3279A703, 0xBA93, 0x4CBC, {0xAD, 0x11, 0x5C, 0x2A, 0x82, 0xC9, 0x4A, 0x80}};
// Its presence, together with PCD token 73, asks for the layout of a stack without SMM support.
inline constexpr EFI_GUID kUsbSmmBypassProtocolGuid = {
    0x4E939DE9, 0xD948, 0x4B0F, {0x88, 0xED, 0xE6, 0xE1, 0xCE, 0x51, 0x7C, 0x1E}};
// Signalled once the controllers are prepared.
inline constexpr EFI_GUID kUsbControllersPreparedGroupGuid = {
    0x56346C8D, 0x0237, 0x485A, {0xBF, 0x49, 0xB3, 0xCA, 0xDF, 0x93, 0x6C, 0x65}};
// Token space of the USB PCDs: 73 (boolean, see kUsbSmmBypassProtocolGuid) and 107 (UINT32,
// UsbPoolPages).
inline constexpr EFI_GUID kUsbPcdTokenSpaceGuid = {
    0xA13D1E82, 0x21B8, 0x4204, {0x92, 0xBB, 0x37, 0x3A, 0xFB, 0x01, 0xC6, 0xAC}};
inline constexpr UINTN kUsbPcdSmmBypass = 73;
inline constexpr UINTN kUsbPcdPoolPages = 107;

// The interface of the USB stack protocol, as far as this driver reads it.
struct UsbStackProtocol {
  UINT8* GlobalData;
};

// The 16-byte interface of the memory record protocol.
struct UsbMemoryRecord {
  UINT64 HostAddress;
  UINT64 Pages;
};
static_assert(sizeof(UsbMemoryRecord) == 16);

namespace usbstack {

// ---- UsbGlobalData ------------------------------------------------------------------------------
inline constexpr UINTN kGlobalFlags = 0x000;               // UINT32
inline constexpr UINTN kGlobalHostControllerData = 0x6A1;  // pointer
inline constexpr UINTN kGlobalControllerFlags = 0x6C9;     // UINT32
inline constexpr UINTN kGlobalSmmSupport = 0x6CF;          // UINT8
inline constexpr UINTN kGlobalSwSmiValue = 0x71A;          // UINT8
inline constexpr UINTN kGlobalSmiHandOff = 0x766;          // UINT8
inline constexpr UINTN kGlobalOperation = 0x921;           // UINT8

inline constexpr UINT32 kFlagEhciWanted = 0x00200000;
inline constexpr UINT32 kFlagEhciSharedBuffer = 0x00400000;
inline constexpr UINT32 kFlagXhciSharedBuffer = 0x00800000;
inline constexpr UINT32 kFlagXhciMapMemory = 0x01000000;
inline constexpr UINT32 kFlagsWithoutSmm = 0x01400000;

inline constexpr UINT32 kControllerEhci = 0x4;
inline constexpr UINT32 kControllerXhci = 0x8;
inline constexpr UINT32 kControllerBehindBridge = 0x400;

inline constexpr UINT8 kOperationBootOnly = 0x10;

// ---- UsbHostControllerData ----------------------------------------------------------------------
inline constexpr UINTN kHcdMailbox = 0x000;    // pointer to the 31-byte SMM mailbox
inline constexpr UINTN kHcdSmmReady64 = 0x008;  // UINT64
inline constexpr UINTN kHcdSmmReady8 = 0x010;   // UINT8
inline constexpr UINTN kHcdXhciArea = 0x3C2;    // pointer
inline constexpr UINTN kHcdXhciCount = 0x3CA;   // UINT32
inline constexpr UINTN kHcdEhciArea = 0x3CE;    // pointer
inline constexpr UINTN kHcdEhciCount = 0x3D6;   // UINT32

inline constexpr UINTN kMailboxSize = 31;
inline constexpr UINT8 kMailboxCommand = 0x36;
inline constexpr UINT8 kMailboxSubCommand = 2;

// ---- xHCI area: n pointers, n records of 536 bytes, n protocol tables of 256 bytes ---------------
inline constexpr UINTN kXhciRecordSize = 536;
inline constexpr UINTN kXhciProtocolTableSize = 256;
inline constexpr UINTN kXhciAreaPerController = 8 + kXhciRecordSize + kXhciProtocolTableSize;  // 800
inline constexpr UINTN kProtocolEntrySize = 12;
inline constexpr UINTN kProtocolTableEntries = kXhciProtocolTableSize / kProtocolEntrySize;  // 21

inline constexpr UINTN kXhciHandle = 0x000;         // UINT64
inline constexpr UINTN kXhciCapLength = 0x008;      // UINT8
inline constexpr UINTN kXhciHciVersion = 0x00A;     // UINT16
inline constexpr UINTN kXhciHcsParams1 = 0x00C;     // UINT32
inline constexpr UINTN kXhciHcsParams2 = 0x010;
inline constexpr UINTN kXhciHcsParams3 = 0x014;
inline constexpr UINTN kXhciHccParams1 = 0x018;
inline constexpr UINTN kXhciDbOff = 0x01C;
inline constexpr UINTN kXhciRtsOff = 0x020;
inline constexpr UINTN kXhciHccParams2 = 0x024;
inline constexpr UINTN kXhciOperationalBase = 0x028;  // UINT64
inline constexpr UINTN kXhciLegacyCapOffset = 0x038;  // UINT32
inline constexpr UINTN kXhciUsb2Protocol = 0x03C;     // 12 bytes
inline constexpr UINTN kXhciUsb30Protocol = 0x048;    // 12 bytes
inline constexpr UINTN kXhciProtocolTable = 0x058;    // pointer
inline constexpr UINTN kXhciDebugCapOffset = 0x060;   // UINT32
inline constexpr UINTN kXhciVendorId = 0x064;         // UINT16
inline constexpr UINTN kXhciDeviceId = 0x066;         // UINT16
inline constexpr UINTN kXhciPageSize = 0x070;         // UINT64
inline constexpr UINTN kXhciSbrn = 0x078;             // UINT8
inline constexpr UINTN kXhciContextSize = 0x079;      // UINT8
inline constexpr UINTN kXhciMemoryHost = 0x080;       // UINT64
inline constexpr UINTN kXhciMemoryBus = 0x088;        // UINT64
inline constexpr UINTN kXhciMemoryMapping = 0x090;    // UINT64
inline constexpr UINTN kXhciSlotAreas = 0x0D8;        // UINT64: memory + 0x6400
inline constexpr UINTN kXhciSlotAreas2 = 0x0E0;       // UINT64: previous + slots * 1024
inline constexpr UINTN kXhciSlotAreas3 = 0x0E8;       // UINT64: previous + slots * 0x8000
inline constexpr UINTN kXhciFixedArea = 0x0F0;        // UINT64: memory + 0x940
inline constexpr UINTN kXhciScratchpadArray = 0x0F8;  // UINT64 (host address)
inline constexpr UINTN kXhciProtocolCount = 0x200;    // UINT8
inline constexpr UINTN kXhciPages = 0x208;            // UINT64
inline constexpr UINTN kXhciPreviousAttributes = 0x210;  // UINT64

// Controller memory: the fixed part, then the scratchpad buffer array, then the buffers.
inline constexpr UINTN kMemoryFixedArea = 0x940;
inline constexpr UINTN kMemorySlotAreas = 0x6400;
inline constexpr UINTN kSlotArea1 = 1024;
inline constexpr UINTN kSlotArea2 = 0x8000;
inline constexpr UINTN kContextsPerSlot = 32;

// ---- EHCI area: m pointers, m records of 20 bytes ------------------------------------------------
inline constexpr UINTN kEhciRecordSize = 20;
inline constexpr UINTN kEhciAreaPerController = 8 + kEhciRecordSize;  // 28
inline constexpr UINTN kEhciHandle = 0;       // UINT64
inline constexpr UINTN kEhciVendorId = 8;     // UINT16
inline constexpr UINTN kEhciDeviceId = 10;    // UINT16
inline constexpr UINTN kEhciBuffer = 12;      // UINT64
inline constexpr UINTN kEhciBufferBytes = 0x20000;
inline constexpr UINTN kEhciBufferPages = 32;
inline constexpr UINTN kEhciSharedPagesPerController = 33;
inline constexpr UINTN kEhciSharedFirstOffset = 0x1000;

// The fixed pool block that UsbPoolPages asks for.
inline constexpr UINTN kAreaBlockWithPool = 0x4000;

}  // namespace usbstack
