// Compile-time checks of the core interface headers beyond the layout checks they carry
// themselves: every GUID against its registry text form, table signatures against their ASCII
// names, slot positions callers depend on, the HOB and descriptor sizes that parsers of outside
// bytes rely on, and that every protocol structure is tied to its GUID.
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/pi_protocols.h"
#include "uefi/system_table.h"

namespace {

// Not constexpr: reaching it during constant evaluation fails the build at the bad GUID text.
inline void InvalidGuidText() {}

// Accepts both letter cases. The return of 0 exists only to complete the function: in a constant
// expression the call before it already stops the build.
constexpr UINT32 HexDigit(char c) {
  if (c >= '0' && c <= '9') return UINT32(c - '0');
  if (c >= 'a' && c <= 'f') return UINT32(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return UINT32(c - 'A' + 10);
  InvalidGuidText();
  return 0;
}

// Takes the digits from left to right, each pushing the earlier ones up by four bits, so "8BE4"
// becomes 0x8BE4. Eight digits are the most a UINT32 can hold; more would drop the leading ones.
constexpr UINT32 Hex(const char* s, int digits) {
  UINT32 v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", the registry form of a GUID.
constexpr EFI_GUID ParseGuid(const char* s) {
  // The terminator test at index 36 rejects text that is too long. Text that is too short fails at
  // a dash position or by reading outside the literal, which a constant expression does not allow.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' || s[36] != '\0')
    InvalidGuidText();
  // The groups start at 0, 9 and 14, one past each dash. These three fields are integers, so their
  // digits are read in number order whatever the byte order in memory.
  EFI_GUID g{Hex(s, 8), UINT16(Hex(s + 9, 4)), UINT16(Hex(s + 14, 4)), {}};
  // Data4 is a byte array, so text order equals memory order. Its first two bytes come from the
  // fourth group, at offsets 19 and 21.
  g.Data4[0] = UINT8(Hex(s + 19, 2));
  g.Data4[1] = UINT8(Hex(s + 21, 2));
  // The last six bytes begin after the dash at 23; i = 5 reads the digits at 34 and 35, just
  // before the terminator.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = UINT8(Hex(s + 24 + 2 * i, 2));
  return g;
}

// Eight ASCII characters read as a little-endian UINT64, as table signatures are formed.
constexpr UINT64 Signature64(const char (&s)[9]) {
  UINT64 v = 0;
  // Starts at the last character so that the first ends up in the lowest byte. "BOOTSERV" gives
  // 0x56524553544F4F42, with 'B' (0x42) at the bottom. The parameter's ninth element is the
  // terminator and is not read.
  for (int i = 7; i >= 0; --i) v = (v << 8) | UINT8(s[i]);
  return v;
}

// ---- GUIDs ------------------------------------------------------------------------------------
struct GuidCase {
  // A reference, so the comparison reads the header's own constant rather than a copy made for the
  // table.
  const EFI_GUID& Value;
  const char* Text;
};

// Both checks below walk this table, so a new GUID is covered once it has a row. A constant may be
// listed only once, because a repeated row would fail the distinctness check.
constexpr GuidCase kGuids[] = {
    {EFI_GLOBAL_VARIABLE, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
    {EFI_IMAGE_SECURITY_DATABASE_GUID, "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"},
    {EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "27ABF055-B1B8-4C26-8048-748F37BAA2DF"},
    {EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, "8BE0E274-3970-4B44-80C5-1AB9502F3BFC"},
    {EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, "13FA7698-C831-49C7-87EA-8F43FCC25196"},
    {EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, "78BEE926-692F-48FD-9EDB-01422EF0D7AB"},
    {EFI_EVENT_GROUP_READY_TO_BOOT, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
    {EFI_EVENT_GROUP_AFTER_READY_TO_BOOT, "3A2A00AD-98B9-4CDF-A478-702777F1C10B"},
    {EFI_EVENT_GROUP_RESET_SYSTEM, "62DA6A56-13FB-485A-A8DA-A3DD7912CB6B"},
    {EFI_EVENT_GROUP_DXE_DISPATCH_GUID, "7081E22F-CAC6-4053-9468-675782CF88E5"},
    {EFI_END_OF_DXE_EVENT_GROUP_GUID, "02CE967A-DD7E-4FFC-9EE7-810CF0470880"},
    {EFI_EVENT_LEGACY_BOOT_GUID, "2A571201-4966-47F6-8B86-F31E41F32F10"},
    {EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "387477C1-69C7-11D2-8E39-00A0C969723B"},
    {EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "387477C2-69C7-11D2-8E39-00A0C969723B"},
    {EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, "DD9E7534-7762-4698-8C14-F58517A625AA"},
    {EFI_DXE_SERVICES_TABLE_GUID, "05AD34BA-6F02-4214-952E-4DA0398E2BB9"},
    {EFI_HOB_LIST_GUID, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
    {EFI_MEMORY_TYPE_INFORMATION_GUID, "4C19049F-4137-4DD3-9C10-8B97A83FFDFA"},
    {EFI_DEVICE_PATH_PROTOCOL_GUID, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
    {EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, "0379BE4E-D706-437D-B037-EDB82FB772A4"},
    {EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, "8B843E20-8132-4852-90CC-551A4E4A7F1C"},
    {EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, "05C99A21-C70F-4AD2-8A5F-35DF3343F51E"},
    {EFI_PC_ANSI_GUID, "E0C14753-F9BE-11D2-9A0C-0090273FC14D"},
    {EFI_VT_100_GUID, "DFA66065-B419-11D3-9A2D-0090273FC14D"},
    {EFI_VT_100_PLUS_GUID, "7BAEC70B-57E0-4C76-8E87-2F9E28088343"},
    {EFI_VT_UTF8_GUID, "AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88"},
    {EFI_UART_DEVICE_PATH_GUID, "37499A9D-542F-4C89-A026-35DA142094E4"},
    {EFI_SAS_DEVICE_PATH_GUID, "D487DDB4-008B-11D9-AFDC-001083FFCA4D"},
    {EFI_BDS_ARCH_PROTOCOL_GUID, "665E3FF6-46CC-11D4-9A38-0090273FC14D"},
    {EFI_SECURITY_ARCH_PROTOCOL_GUID, "A46423E3-4617-49F1-B9FF-D1BFA9115839"},
    {EFI_SECURITY2_ARCH_PROTOCOL_GUID, "94AB2F58-1438-4EF1-9152-18941A3A0E68"},
    {EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, "220E73B6-6BDB-4413-8405-B974B108619A"},
    {EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, "8F644FA9-E850-4DB1-9CE2-0B44698E8DA4"},
    {EFI_FIRMWARE_FILE_SYSTEM2_GUID, "8C8CE578-8A3D-4F1C-9935-896185C32DD3"},
    {EFI_FIRMWARE_FILE_SYSTEM3_GUID, "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"},
    {EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, "D2B2B828-0826-48A7-B3DF-983C006024F0"},
    {EFI_PCD_PROTOCOL_GUID, "13A3F0F6-264A-3EF0-F2E0-DEC512342F34"},
    {PCD_PROTOCOL_GUID, "11B34006-D85B-4D0A-A290-D5A571310EF7"},
    {EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, "60FF8964-E906-41D0-AFED-F241E974E08E"},
    {EFI_SMM_COMMUNICATION_PROTOCOL_GUID, "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332"},
    {EFI_SMM_CONTROL2_PROTOCOL_GUID, "843DC720-AB1E-42CB-9357-8A0078F3561B"},
    {EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, "15853D7C-3DDF-43E0-A1CB-EBF85B8F872C"},
};

constexpr bool AllGuidsMatchTheirText() {
  for (const GuidCase& c : kGuids)
    if (c.Value != ParseGuid(c.Text)) return false;
  return true;
}
static_assert(AllGuidsMatchTheirText());

// No two distinct names share a GUID by a copy-and-paste slip.
constexpr bool AllGuidsDistinct() {
  // The count follows the table, so adding rows needs no other change.
  constexpr size_t n = sizeof(kGuids) / sizeof(kGuids[0]);
  // j starts behind i, so each pair is compared once and no entry is compared with itself.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      if (kGuids[i].Value == kGuids[j].Value) return false;
  return true;
}
static_assert(AllGuidsDistinct());

// Every protocol structure resolves through ProtocolGuid to its own GUID.
static_assert(ProtocolGuid<EFI_SIMPLE_TEXT_INPUT_PROTOCOL> == EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID);
// The plain and the Ex input interfaces have similar names but different GUIDs; a binding copied
// from one to the other would fail here.
static_assert(ProtocolGuid<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL> == EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL> == EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL> == EFI_DEVICE_PATH_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_DEVICE_PATH_UTILITIES_PROTOCOL> == EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL> == EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL> == EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_BDS_ARCH_PROTOCOL> == EFI_BDS_ARCH_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_SECURITY_ARCH_PROTOCOL> == EFI_SECURITY_ARCH_PROTOCOL_GUID);
// Security and Security2 are separate interfaces with their own GUIDs and function signatures, so
// mixing up the bindings would lead to calls with the wrong arguments.
static_assert(ProtocolGuid<EFI_SECURITY2_ARCH_PROTOCOL> == EFI_SECURITY2_ARCH_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_FIRMWARE_VOLUME2_PROTOCOL> == EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL> == EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_STATUS_CODE_RUNTIME_PROTOCOL> == EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_PCD_PROTOCOL> == EFI_PCD_PROTOCOL_GUID);
// PCD_PROTOCOL and EFI_PCD_PROTOCOL differ only by a prefix, yet they are two protocols with
// different GUIDs.
static_assert(ProtocolGuid<PCD_PROTOCOL> == PCD_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL> == EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_SMM_COMMUNICATION_PROTOCOL> == EFI_SMM_COMMUNICATION_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_SMM_CONTROL2_PROTOCOL> == EFI_SMM_CONTROL2_PROTOCOL_GUID);
static_assert(ProtocolGuid<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL> == EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);

// ---- Signatures -------------------------------------------------------------------------------
static_assert(EFI_SYSTEM_TABLE_SIGNATURE == Signature64("IBI SYST"));
static_assert(EFI_BOOT_SERVICES_SIGNATURE == Signature64("BOOTSERV"));
static_assert(EFI_RUNTIME_SERVICES_SIGNATURE == Signature64("RUNTSERV"));
static_assert(DXE_SERVICES_SIGNATURE == Signature64("DXE_SERV"));
// This signature is 32 bits wide. The four NULs pad the literal to the eight characters
// Signature64 takes, and the cast keeps the low half, which holds "_FVH".
static_assert(EFI_FVH_SIGNATURE == UINT32(Signature64("_FVH\0\0\0\0")));

// ---- Tables -----------------------------------------------------------------------------------
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
// A 24-byte table header plus 44 pointers of 8 bytes: 24 + 352 = 376.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
// 24 bytes of header plus 14 pointers: 24 + 112 = 136.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
// 24 bytes of header plus 18 pointers: 24 + 144 = 168.
static_assert(sizeof(EFI_DXE_SERVICES) == 168);
// Slots are counted from 0 behind the 24-byte header: 24 + 37 * 8 = 320.
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);  // slot 37
// The last slot must end exactly at the end of the table. Together with the size check this shows
// up a member added or lost at the tail.
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == sizeof(EFI_BOOT_SERVICES) - 8);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == sizeof(EFI_RUNTIME_SERVICES) - 8);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == sizeof(EFI_DXE_SERVICES) - 8);
// Slot 16, the last but one: 24 + 16 * 8 = 152.
static_assert(offsetof(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 152);
// The 4-byte firmware revision earlier in the table is padded to 8 bytes; without that padding
// this pointer would sit at 92.
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

// ---- Records parsed from outside bytes --------------------------------------------------------
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
// A 16-byte GUID and one 8-byte pointer; consumers step through the configuration table by this
// size.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
// A GUID and three 32-bit fields, 16 + 12. The size is no multiple of 8, so an 8-byte aligned
// member would change it.
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);
// Ten fixed bytes plus two keys of 4 bytes. Natural alignment would pad the fixed part to 12 and
// shift the keys that follow it in the variable.
static_assert(sizeof(EFI_KEY_OPTION) + 2 * sizeof(EFI_INPUT_KEY) == 18);  // Key#### with two keys
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
// The 8-byte generic header, two 32-bit fields and five 64-bit addresses: 8 + 8 + 40.
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);
// The generic header plus the GUID; the data of a GUID HOB begins right after these 24 bytes.
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);
// Adds two 16-byte GUIDs, for the volume and the file, to the 24 bytes of the plain volume HOB.
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 56);
// Eight bytes more than the second form: a 32-bit authentication status, a one-byte flag and three
// bytes of padding.
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME3) == 64);
static_assert(sizeof(EFI_HOB_CPU) == 16);
static_assert(sizeof(EFI_HOB_UEFI_CAPSULE) == 24);
// HOBs are laid end to end at 8-byte alignment, so every fixed part must be a multiple of 8.
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) % 8 == 0 && sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE) % 8 == 0);
// The 32-bit type is followed by 4 bytes of padding, so that the two handles after it are 8-byte
// aligned.
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40);
// The size includes one 8-byte block map entry; the fixed fields alone take 56 bytes.
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
// The structure ends in a one-byte array that marks where the payload starts. Without that byte
// the size must equal the header alone, so no padding may follow it.
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) - 1 == EFI_SMM_COMMUNICATE_HEADER_SIZE);

// Device path nodes are read at any byte offset: none may need more than byte alignment.
static_assert(alignof(HARDDRIVE_DEVICE_PATH) == 1 && alignof(FILEPATH_DEVICE_PATH) == 1);
// With byte alignment the compiler also emits accesses that work at odd addresses, as happens
// behind a node of odd length such as the 37-byte MAC node.
static_assert(alignof(MEMMAP_DEVICE_PATH) == 1 && alignof(UART_DEVICE_PATH) == 1);
static_assert(alignof(NVME_NAMESPACE_DEVICE_PATH) == 1 && alignof(VENDOR_DEVICE_PATH) == 1);
// 4 header bytes, a 32-bit partition number, two 64-bit LBAs, a 16-byte signature and two type
// bytes: 4 + 4 + 16 + 16 + 2. Normal alignment would round this up.
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(sizeof(PCI_DEVICE_PATH) == 6 && sizeof(ACPI_HID_DEVICE_PATH) == 12);
static_assert(sizeof(USB_DEVICE_PATH) == 6 && sizeof(SATA_DEVICE_PATH) == 10);
// The IPv4 size of 27 includes the gateway address and subnet mask at its end, 4 bytes each.
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37 && sizeof(IPv4_DEVICE_PATH) == 27);
// The BBS size covers the header and two 16-bit fields only; the description string behind them
// has variable length.
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20 && sizeof(BBS_BBS_DEVICE_PATH) == 8);

// ---- Constant values --------------------------------------------------------------------------
static_assert(EISA_PNP_ID(0x0A08) == 0x0A0841D0 && PNP0A08 == 0x0A0841D0);
// The low half 0x41D0 is the compressed form of "PNP" and the high half is the product number, so
// 0x0F03 gives 0x0F0341D0.
static_assert(PNP0F03 == 0x0F0341D0 && PNP0604 == 0x060441D0 && PNP0501 == 0x050141D0);
// Bit 31 comes from the first argument, bit 16 from the fourth, and the display type 4 lands in
// bits 8 to 11 as 0x400.
static_assert(ACPI_DISPLAY_ADR(1, 0, 0, 1, 0, ACPI_ADR_DISPLAY_TYPE_INTERNAL_DIGITAL, 0, 0) ==
              0x80010400u);
// Covers the rounding edges: zero bytes need no page, one byte needs a full one, and 0x1001 spills
// into a second.
static_assert(EFI_SIZE_TO_PAGES(0) == 0 && EFI_SIZE_TO_PAGES(1) == 1 && EFI_SIZE_TO_PAGES(0x1000) == 1 &&
              EFI_SIZE_TO_PAGES(0x1001) == 2);
// The virtual address change value combines the runtime bits 0x60000000 with the signal number
// 0x202.
static_assert(EVT_SIGNAL_EXIT_BOOT_SERVICES == 0x201 && EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE == 0x60000202);
// The same sum that the runner test expects as the attributes of Timeout.
static_assert((EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS) == 7);
static_assert(EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS == 0x20 && EFI_VARIABLE_APPEND_WRITE == 0x40);
static_assert(EfiMaxMemoryType == 16 && EfiPersistentMemory == 14 && EfiACPIMemoryNVS == 10);
// The function keys are consecutive, so F12 is 0x0B + 11 = 0x16, and Escape follows directly.
static_assert(SCAN_F1 == 0x0B && SCAN_F12 == 0x16 && SCAN_ESC == 0x17);
static_assert(BOOT_ON_FLASH_UPDATE == 0x12 && BOOT_IN_RECOVERY_MODE == 0x20 && BOOT_ON_S3_RESUME == 0x11);
// The end marker is the highest value the 16-bit HOB type field can hold.
static_assert(EFI_HOB_TYPE_FV3 == 0x0C && EFI_HOB_TYPE_UEFI_CAPSULE == 0x0B && EFI_HOB_TYPE_END_OF_HOB_LIST == 0xFFFF);
// A status code value is class, subclass and operation combined: 0x03000000, 0x00050000 and
// 0x1001.
static_assert((EFI_SOFTWARE | EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT) == 0x03051001);
// This value and the next are the two console codes the runner test expects at the end of its
// list; the initialisation operation contributes 0.
static_assert((EFI_PERIPHERAL | EFI_PERIPHERAL_LOCAL_CONSOLE | EFI_P_PC_INIT) == 0x01030000);
static_assert((EFI_PERIPHERAL | EFI_PERIPHERAL_KEYBOARD | EFI_P_PC_INIT) == 0x01010000);

}  // namespace
