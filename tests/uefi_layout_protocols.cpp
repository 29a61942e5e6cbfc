// Compile-time checks of the protocol and data format headers of uefi/protocols.
//
// The headers check their own layouts. This unit adds what a single header cannot see:
// - every GUID constant, compared with its registry (text) form, so that a byte slipped in
//   transcription of Data4 or a swapped field fails the build;
// - the GUIDs are pairwise distinct, so a copy-pasted GUID cannot hide behind a new name;
// - ProtocolGuid<T> resolves for every interface structure;
// - the protocol headers and the core headers (system table, device path, DXE services, HOBs,
//   PI protocols) coexist in one translation unit and agree where they meet.
// Compile-only: there is nothing to run.

#include "uefi/protocols/all.h"

#include "uefi/device_path.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/pi_protocols.h"
#include "uefi/system_table.h"

namespace {

// ---- GUID text form ----------------------------------------------------------------------

constexpr int HexDigit(char c) {
  // Returns -1 for a bad character instead of breaking the build, so that WellFormed can answer
  // false and that answer can itself be asserted.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads hex digits of "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"; WellFormed checks the shape.
constexpr UINT64 HexField(const char (&text)[37], int start, int digits) {
  UINT64 value = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexDigit(text[start + i]);
    // The marker is all ones. Callers narrow it to their field, where it looks like an ordinary
    // value (0xFFFF in Data2), so the text has to pass WellFormed before a parsed GUID means
    // anything.
    if (d < 0) return ~0ull;
    // Each digit moves the earlier ones up by four bits: "93CA" becomes 0x93CA.
    value = (value << 4) | UINT64(d);
  }
  return value;
}

// The parameter is an array of exactly 37 characters, 36 of text and the terminator, so a literal
// of another length does not compile here.
constexpr bool WellFormed(const char (&text)[37]) {
  for (int i = 0; i < 36; ++i) {
    bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
    // The condition picks the test for this position: a dash is required at the four separators
    // and a hex digit everywhere else.
    if (dash ? text[i] != '-' : HexDigit(text[i]) < 0) return false;
  }
  return text[36] == '\0';
}

// Does no checking of its own; AllGuidsMatchText calls WellFormed first.
constexpr EFI_GUID GuidFromText(const char (&text)[37]) {
  EFI_GUID g{};
  g.Data1 = UINT32(HexField(text, 0, 8));
  // The offset 9 skips the dash at 8, and 14 in the next line skips the one at 13.
  g.Data2 = UINT16(HexField(text, 9, 4));
  g.Data3 = UINT16(HexField(text, 14, 4));
  // The fourth group holds the first two bytes of Data4. They are stored in text order, unlike the
  // integer fields before them.
  g.Data4[0] = UINT8(HexField(text, 19, 2));
  g.Data4[1] = UINT8(HexField(text, 21, 2));
  // Reads the last group in pairs from offset 24; i = 5 takes the characters at 34 and 35.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = UINT8(HexField(text, 24 + 2 * i, 2));
  return g;
}

// Text is an array rather than a pointer, so a literal that is too long fails to compile. One that
// is too short is filled with NULs, which WellFormed then rejects.
struct GuidCase {
  const EFI_GUID* Value;
  const char Text[37];
};

// The rows are grouped by the header that declares them. Each value may appear once only: the
// execution info table shares its GUID with the image security database constant, so adding that
// name too would fail AllGuidsDistinct.
constexpr GuidCase kGuids[] = {
    // loaded_image.h
    {&EFI_LOADED_IMAGE_PROTOCOL_GUID, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
    {&EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "BC62157E-3E33-4FEC-9920-2D3B36D750DF"},
    // driver_model.h
    {&EFI_DRIVER_BINDING_PROTOCOL_GUID, "18A031AB-B443-4D1A-A5C0-0C09261E9F71"},
    {&EFI_COMPONENT_NAME_PROTOCOL_GUID, "107A772C-D5E1-11D4-9A46-0090273FC14D"},
    {&EFI_COMPONENT_NAME2_PROTOCOL_GUID, "6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14"},
    {&EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID, "3BC1B285-8A15-4A82-AABF-4D7D13FB3265"},
    {&EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID, "6B30C738-A391-11D4-9A3B-0090273FC14D"},
    {&EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID, "4D330321-025F-4AAC-90D8-5ED900173B63"},
    {&EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL_GUID, "5C198761-16A8-4E69-972C-89D67954F81D"},
    {&EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID, "B1EE129E-DA36-4181-91F8-04A4923766A7"},
    // file_system.h
    {&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964E5B22-6459-11D2-8E39-00A0C969723B"},
    {&EFI_FILE_INFO_ID, "09576E92-6D3F-11D2-8E39-00A0C969723B"},
    {&EFI_FILE_SYSTEM_INFO_ID, "09576E93-6D3F-11D2-8E39-00A0C969723B"},
    {&EFI_FILE_SYSTEM_VOLUME_LABEL_ID, "DB47D7D3-FE81-11D3-9A35-0090273FC14D"},
    {&EFI_LOAD_FILE_PROTOCOL_GUID, "56EC3091-954C-11D2-8E3F-00A0C969723B"},
    {&EFI_LOAD_FILE2_PROTOCOL_GUID, "4006C0C1-FCB3-403E-996D-4A6C8724E06D"},
    // block_io.h
    {&EFI_BLOCK_IO_PROTOCOL_GUID, "964E5B21-6459-11D2-8E39-00A0C969723B"},
    {&EFI_BLOCK_IO2_PROTOCOL_GUID, "A77B2472-E282-4E9F-A245-C2C0E27BBCC1"},
    {&EFI_DISK_IO_PROTOCOL_GUID, "CE345171-BA0B-11D2-8E4F-00A0C969723B"},
    {&EFI_DISK_IO2_PROTOCOL_GUID, "151C8EAE-7F2C-472C-9E54-9828194F6A88"},
    {&EFI_DISK_INFO_PROTOCOL_GUID, "D432A67F-14DC-484B-B3BB-3F0270A8F1D4"},
    {&EFI_DISK_INFO_IDE_INTERFACE_GUID, "5E948FE3-26D3-42B5-AF17-610287188DEC"},
    {&EFI_DISK_INFO_SCSI_INTERFACE_GUID, "08F74BAA-EA36-41D9-9521-21A70F8780BC"},
    {&EFI_DISK_INFO_USB_INTERFACE_GUID, "CB871572-C11A-47B5-B492-675EAFA77727"},
    {&EFI_DISK_INFO_AHCI_INTERFACE_GUID, "9E498932-4ABC-45AF-A34D-0247787BE7C6"},
    {&EFI_DISK_INFO_NVME_INTERFACE_GUID, "3AB14680-5D3F-4A4D-BCDC-CC380018C7F7"},
    {&EFI_DISK_INFO_UFS_INTERFACE_GUID, "4B3029CC-6B98-47FB-BC96-76DCB80441F0"},
    {&EFI_DISK_INFO_SD_MMC_INTERFACE_GUID, "8DEEC992-D39C-4A5C-AB6B-986E14242B9D"},
    {&EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {&EFI_PART_TYPE_LEGACY_MBR_GUID, "024DEE41-33E7-11D3-9D69-0008C781F39F"},
    {&EFI_PART_TYPE_UNUSED_GUID, "00000000-0000-0000-0000-000000000000"},
    // pci.h
    {&EFI_PCI_IO_PROTOCOL_GUID, "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"},
    {&EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, "2F707EBB-4A1A-11D4-9A38-0090273FC14D"},
    // usb.h
    {&EFI_USB_IO_PROTOCOL_GUID, "2B2F68D6-0CD2-44CF-8E8B-BBA20B1B5B75"},
    {&EFI_USB2_HC_PROTOCOL_GUID, "3E745226-9818-45B6-A2AC-D7CD0E8BA2BC"},
    // nvme.h
    {&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, "52C78312-8EDC-4233-98F2-1A1AA5E388A5"},
    // graphics.h
    {&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042A9DE-23DC-4A38-96FB-7ADED080516A"},
    {&EFI_EDID_DISCOVERED_PROTOCOL_GUID, "1C0C34F6-D380-41FA-A049-8AD06C1A66AA"},
    {&EFI_EDID_ACTIVE_PROTOCOL_GUID, "BD8C1056-9F36-44EC-92A8-A6337F817986"},
    {&EFI_EDID_OVERRIDE_PROTOCOL_GUID, "48ECB431-FB72-45C0-A922-F458FE040BD5"},
    // hii.h
    {&EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, "6A1EE763-D47A-43B4-AABE-EF1DE2AB56FC"},
    {&EFI_HII_DATABASE_PROTOCOL_GUID, "EF9FC172-A1B2-4693-B327-6D32FC416042"},
    {&EFI_HII_STRING_PROTOCOL_GUID, "0FD96974-23AA-4CDC-B9CB-98D17750322A"},
    {&EFI_HII_FONT_PROTOCOL_GUID, "E9CA4775-8657-47FC-97E7-7ED65A084324"},
    {&EFI_HII_IMAGE_PROTOCOL_GUID, "31A6406A-6BDF-4E46-B2A2-EBAA89C40920"},
    // firmware_management.h
    {&EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, "86C77A67-0B97-4633-A187-49104D0685C7"},
    {&EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID, "6DCBD5ED-E82D-4C44-BDA1-7194199AD92A"},
    // boot_manager_policy.h
    {&EFI_BOOT_MANAGER_POLICY_PROTOCOL_GUID, "FEDF8E0C-E147-11E3-9903-B8E8562CBAFA"},
    {&EFI_BOOT_MANAGER_POLICY_CONSOLE_GUID, "CAB0E94C-E15F-11E3-918D-B8E8562CBAFA"},
    {&EFI_BOOT_MANAGER_POLICY_NETWORK_GUID, "D04159DC-E15F-11E3-B261-B8E8562CBAFA"},
    {&EFI_BOOT_MANAGER_POLICY_CONNECT_ALL_GUID, "113B2126-FC8A-11E3-BD6C-B8E8562CBAFA"},
    // win_certificate.h
    {&EFI_CERT_TYPE_PKCS7_GUID, "4AAFD29D-68DF-49EE-8AA9-347D375665A7"},
    {&EFI_CERT_TYPE_RSA2048_SHA256_GUID, "A7717414-C616-4977-9420-844712A735BF"},
    // security_db.h
    {&EFI_CERT_SHA1_GUID, "826CA512-CF10-4AC9-B187-BE01496631BD"},
    {&EFI_CERT_SHA224_GUID, "0B6E5233-A65C-44C9-9407-D9AB83BFC8BD"},
    {&EFI_CERT_SHA256_GUID, "C1C41626-504C-4092-ACA9-41F936934328"},
    {&EFI_CERT_SHA384_GUID, "FF3E5307-9FD0-48C9-85F1-8AD56C701E01"},
    {&EFI_CERT_SHA512_GUID, "093E0FAE-A6C4-4F50-9F1B-D41E2B89C19A"},
    {&EFI_CERT_RSA2048_GUID, "3C5766E8-269C-4E34-AA14-ED776E85B3B6"},
    {&EFI_CERT_RSA2048_SHA256_GUID, "E2B36190-879B-4A3D-AD8D-F2E7BBA32784"},
    {&EFI_CERT_RSA2048_SHA1_GUID, "67F8444F-8743-48F1-A328-1EAAB8736080"},
    {&EFI_CERT_X509_GUID, "A5C059A1-94E4-4AA7-87B5-AB155C2BF072"},
    {&EFI_CERT_X509_SHA256_GUID, "3BD2A492-96C0-4079-B420-FCF98EF103ED"},
    {&EFI_CERT_X509_SHA384_GUID, "7076876E-80C2-4EE6-AAD2-28B349A6865B"},
    {&EFI_CERT_X509_SHA512_GUID, "446DBF63-2502-4CDA-BCFA-2465D2B0FE9D"},
    {&EFI_CERT_EXTERNAL_MANAGEMENT_GUID, "452E8CED-DFFF-4B8C-AE01-5118862E682C"},
    {&EFI_HASH_ALGORITHM_SHA1_GUID, "2AE9D80F-3FB2-4095-B7B1-E93157B946B6"},
    {&EFI_HASH_ALGORITHM_SHA224_GUID, "8DF01A06-9BD5-4BF7-B021-DB4FD9CCF45B"},
    {&EFI_HASH_ALGORITHM_SHA256_GUID, "51AA59DE-FDF2-4EA3-BC63-875FB7842EE9"},
    {&EFI_HASH_ALGORITHM_SHA384_GUID, "EFA96432-DE33-4DD2-AEE6-328C33DF777A"},
    {&EFI_HASH_ALGORITHM_SHA512_GUID, "CAA4381E-750C-4770-B870-7A23B4E42130"},
    {&EFI_IMAGE_EXECUTION_INFO_TABLE::Guid, "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"},
    // misc.h
    {&EFI_SIO_PROTOCOL_GUID, "215FDD18-BD50-4FEB-890B-58CA0B4739E9"},
    {&EFI_LEGACY_BIOS_PROTOCOL_GUID, "DB9A1E3D-45CB-4ABB-853B-E5387FDB2E2D"},
    {&EFI_TCG_PROTOCOL_GUID, "F541796D-A62E-4954-A775-9584F61B9CDD"},
    {&EFI_TCG2_PROTOCOL_GUID, "607F766C-7455-42BE-930B-E4D76DB2720F"},
    {&EFI_SIMPLE_POINTER_PROTOCOL_GUID, "31878C87-0B75-11D5-9A4F-0090273FC14D"},
    {&EFI_SERIAL_IO_PROTOCOL_GUID, "BB25CF6F-F1D4-11D2-9A0C-0090273FC1FD"},
    {&EFI_SERIAL_TERMINAL_DEVICE_TYPE_GUID, "6AD9A60F-5815-4C7C-8A10-5053D2BF7A1B"},
    {&EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL_GUID, "642CD590-8059-4C0A-A958-C5EC07D23C4B"},
};
constexpr UINTN kGuidCount = sizeof(kGuids) / sizeof(kGuids[0]);

constexpr bool AllGuidsMatchText() {
  for (const GuidCase& c : kGuids) {
    // The shape comes first, because the parser turns malformed text into a plausible value
    // instead of reporting it.
    if (!WellFormed(c.Text)) return false;
    // Compares the pointed-to values, which covers all three integer fields and the eight bytes of
    // Data4.
    if (*c.Value != GuidFromText(c.Text)) return false;
  }
  return true;
}
static_assert(AllGuidsMatchText(), "a GUID constant differs from its registry form");

// Comparing rows with all later ones visits each pair once. The dereference matters: two names
// always have different addresses, even when their GUIDs are equal.
constexpr bool AllGuidsDistinct() {
  for (UINTN i = 0; i < kGuidCount; ++i)
    for (UINTN j = i + 1; j < kGuidCount; ++j)
      if (*kGuids[i].Value == *kGuids[j].Value) return false;
  return true;
}
static_assert(AllGuidsDistinct(), "two GUID names share one value");

// The parser itself must tell neighbouring bytes apart, or the comparisons above prove little.
static_assert(GuidFromText("00112233-4455-6677-8899-AABBCCDDEEFF").Data1 == 0x00112233);
// The sample text has a different value in every byte, so a wrong offset cannot go unnoticed:
// reading one group early would give 0x4455 here.
static_assert(GuidFromText("00112233-4455-6677-8899-AABBCCDDEEFF").Data3 == 0x6677);
// The second half of the fourth group, which catches both a swap with 0x88 and a start in the
// wrong place.
static_assert(GuidFromText("00112233-4455-6677-8899-AABBCCDDEEFF").Data4[1] == 0x99);
// The last byte, read from the last two characters before the terminator.
static_assert(GuidFromText("00112233-4455-6677-8899-AABBCCDDEEFF").Data4[7] == 0xFF);
// The dash at index 23 is replaced by an underscore. It also shows that WellFormed can fail, so
// its use above is a real check.
static_assert(!WellFormed("00112233-4455-6677-8899_AABBCCDDEEFF"));

// ---- ProtocolGuid<T> binds each interface structure to its GUID ----------------------------

template <class T>
constexpr bool Bound(const EFI_GUID& expected) {
  // The expected GUID is passed separately, so a structure bound to another interface's GUID is
  // found even though that GUID is itself correct.
  return ProtocolGuid<T> == expected;
}
static_assert(Bound<EFI_LOADED_IMAGE_PROTOCOL>(EFI_LOADED_IMAGE_PROTOCOL_GUID));
static_assert(Bound<EFI_DRIVER_BINDING_PROTOCOL>(EFI_DRIVER_BINDING_PROTOCOL_GUID));
static_assert(Bound<EFI_COMPONENT_NAME_PROTOCOL>(EFI_COMPONENT_NAME_PROTOCOL_GUID));
// Component Name and Component Name 2 have the same members and differ in the language code
// format, so the GUID is what tells callers which one they hold.
static_assert(Bound<EFI_COMPONENT_NAME2_PROTOCOL>(EFI_COMPONENT_NAME2_PROTOCOL_GUID));
static_assert(Bound<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL>(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID));
static_assert(Bound<EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL>(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID));
static_assert(Bound<EFI_DRIVER_DIAGNOSTICS2_PROTOCOL>(EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID));
static_assert(Bound<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
// This and the next two are information records, not protocols. Their GUIDs select the record type
// in the file GetInfo and SetInfo calls, and ProtocolGuid serves for them as well.
static_assert(Bound<EFI_FILE_INFO>(EFI_FILE_INFO_ID));
static_assert(Bound<EFI_FILE_SYSTEM_INFO>(EFI_FILE_SYSTEM_INFO_ID));
static_assert(Bound<EFI_FILE_SYSTEM_VOLUME_LABEL>(EFI_FILE_SYSTEM_VOLUME_LABEL_ID));
static_assert(Bound<EFI_LOAD_FILE_PROTOCOL>(EFI_LOAD_FILE_PROTOCOL_GUID));
// Load File and Load File 2 have the same single function, so a swapped binding would compile and
// be noticed only in behaviour.
static_assert(Bound<EFI_LOAD_FILE2_PROTOCOL>(EFI_LOAD_FILE2_PROTOCOL_GUID));
static_assert(Bound<EFI_BLOCK_IO_PROTOCOL>(EFI_BLOCK_IO_PROTOCOL_GUID));
static_assert(Bound<EFI_BLOCK_IO2_PROTOCOL>(EFI_BLOCK_IO2_PROTOCOL_GUID));
static_assert(Bound<EFI_DISK_IO_PROTOCOL>(EFI_DISK_IO_PROTOCOL_GUID));
static_assert(Bound<EFI_DISK_IO2_PROTOCOL>(EFI_DISK_IO2_PROTOCOL_GUID));
static_assert(Bound<EFI_DISK_INFO_PROTOCOL>(EFI_DISK_INFO_PROTOCOL_GUID));
static_assert(Bound<EFI_PCI_IO_PROTOCOL>(EFI_PCI_IO_PROTOCOL_GUID));
static_assert(Bound<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL>(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID));
static_assert(Bound<EFI_USB_IO_PROTOCOL>(EFI_USB_IO_PROTOCOL_GUID));
static_assert(Bound<EFI_USB2_HC_PROTOCOL>(EFI_USB2_HC_PROTOCOL_GUID));
static_assert(Bound<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL>(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID));
static_assert(Bound<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
static_assert(Bound<EFI_EDID_DISCOVERED_PROTOCOL>(EFI_EDID_DISCOVERED_PROTOCOL_GUID));
// The discovered and active EDID interfaces both hold a size and a data pointer; only the GUID
// separates them.
static_assert(Bound<EFI_EDID_ACTIVE_PROTOCOL>(EFI_EDID_ACTIVE_PROTOCOL_GUID));
static_assert(Bound<EFI_EDID_OVERRIDE_PROTOCOL>(EFI_EDID_OVERRIDE_PROTOCOL_GUID));
// The structure here is the package list header itself, since the interface installed under this
// GUID is the package list and not a table of functions.
static_assert(Bound<EFI_HII_PACKAGE_LIST_HEADER>(EFI_HII_PACKAGE_LIST_PROTOCOL_GUID));
static_assert(Bound<EFI_HII_DATABASE_PROTOCOL>(EFI_HII_DATABASE_PROTOCOL_GUID));
static_assert(Bound<EFI_HII_STRING_PROTOCOL>(EFI_HII_STRING_PROTOCOL_GUID));
static_assert(Bound<EFI_HII_FONT_PROTOCOL>(EFI_HII_FONT_PROTOCOL_GUID));
static_assert(Bound<EFI_HII_IMAGE_PROTOCOL>(EFI_HII_IMAGE_PROTOCOL_GUID));
static_assert(Bound<EFI_FIRMWARE_MANAGEMENT_PROTOCOL>(EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID));
static_assert(Bound<EFI_BOOT_MANAGER_POLICY_PROTOCOL>(EFI_BOOT_MANAGER_POLICY_PROTOCOL_GUID));
static_assert(Bound<EFI_SIO_PROTOCOL>(EFI_SIO_PROTOCOL_GUID));
static_assert(Bound<EFI_LEGACY_BIOS_PROTOCOL>(EFI_LEGACY_BIOS_PROTOCOL_GUID));
static_assert(Bound<EFI_SIMPLE_POINTER_PROTOCOL>(EFI_SIMPLE_POINTER_PROTOCOL_GUID));
static_assert(Bound<EFI_SERIAL_IO_PROTOCOL>(EFI_SERIAL_IO_PROTOCOL_GUID));
static_assert(Bound<EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL>(
    EFI_PLATFORM_TO_DRIVER_CONFIGURATION_PROTOCOL_GUID));

// ---- Agreement with the core headers -------------------------------------------------------

// The execution information table is published under the image security database GUID.
static_assert(EFI_IMAGE_EXECUTION_INFO_TABLE::Guid == EFI_IMAGE_SECURITY_DATABASE_GUID);

// The loaded image's unload hook has the boot services' UnloadImage type.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL::Unload) == sizeof(EFI_IMAGE_UNLOAD));
// The general case is false; the specialisation below is chosen only when both arguments are the
// same type. Like std::is_same, it also counts a difference in const as a different type.
template <class A, class B>
inline constexpr bool kSameType = false;
template <class A>
inline constexpr bool kSameType<A, A> = true;
// Stronger than the size check above: function pointers have the same size here whatever their
// parameters, so only the type comparison catches a wrong signature.
static_assert(kSameType<decltype(EFI_LOADED_IMAGE_PROTOCOL::Unload), EFI_IMAGE_UNLOAD>);

// Memory-type and allocate-type parameters are carried as 32-bit values.
static_assert(sizeof(EFI_MEMORY_TYPE) == sizeof(EFI_LOADED_IMAGE_PROTOCOL::ImageCodeType));
// The enumeration is passed by value across the firmware interface, so its size must match on both
// sides of the call.
static_assert(sizeof(EFI_ALLOCATE_TYPE) == sizeof(UINT32));

// ---- Enumerations passed by value or stored in structures are 32 bits ------------------------
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4 && sizeof(EFI_PCI_IO_PROTOCOL_OPERATION) == 4);
// Widths and operations like these are also call arguments; a compiler option that shrinks
// enumerations would break the agreed calling interface and is caught here.
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION) == 4);
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH) == 4);
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION) == 4);
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4 && sizeof(EFI_GRAPHICS_OUTPUT_BLT_OPERATION) == 4);
static_assert(sizeof(EFI_USB_DATA_DIRECTION) == 4 && sizeof(EFI_USB_HC_STATE) == 4);
static_assert(sizeof(EFI_USB_PORT_FEATURE) == 4 && sizeof(EFI_DRIVER_DIAGNOSTIC_TYPE) == 4);
static_assert(sizeof(EFI_PARITY_TYPE) == 4 && sizeof(EFI_STOP_BITS_TYPE) == 4);
// Three groups of four widths, plain, FIFO and fill, take the values 0 to 11. Checking the last
// one and the bound behind it shows up a missing or extra entry.
static_assert(EfiPciIoWidthFillUint64 == 11 && EfiPciIoWidthMaximum == 12);
// The 64-bit operations follow the three basic ones, so the last of the six has the value 5.
static_assert(EfiPciOperationBusMasterCommonBuffer64 == 5);
static_assert(EfiPciIoAttributeOperationSupported == 4);
// Both are the last real entries of their lists, so a member lost before them would change the
// value.
static_assert(PixelBltOnly == 3 && EfiBltVideoToVideo == 3);
// The port features are not numbered consecutively, so the value 20 must be assigned explicitly
// and would not result from counting entries.
static_assert(EfiUsbNoData == 2 && EfiUsbPortResetChange == 20);

// ---- Values the boot manager and image security driver depend on ---------------------------
static_assert(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE == 0x2000);
static_assert(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM == 0x4000);
static_assert(EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE == 0x8000);
// I/O (0x100), memory (0x200) and bus master (0x400) together, enabled in one attribute call.
static_assert(EFI_PCI_DEVICE_ENABLE == 0x0700);
// Class, subclass and programming interface are tested together: 0C, 03 and 30 identify an xHCI
// USB controller.
static_assert(PCI_CLASS_SERIAL == 0x0C && PCI_CLASS_SERIAL_USB == 0x03 && PCI_IF_XHCI == 0x30);
static_assert(PCI_CLASS_MASS_STORAGE_SATADPA == 6 && PCI_CLASS_MASS_STORAGE_RAID == 4 &&
              PCI_CLASS_MASS_STORAGE_NVM == 8);
// The first two are subclasses below the bridge class, while the display value is a base class, so
// they are compared with different bytes of the class code.
static_assert(PCI_CLASS_BRIDGE_ISA == 1 && PCI_CLASS_BRIDGE_P2P == 4 && PCI_CLASS_DISPLAY == 3);
static_assert(WIN_CERT_TYPE_PKCS_SIGNED_DATA == 0x0002 && WIN_CERT_TYPE_EFI_GUID == 0x0EF1);
// The 8-byte certificate header plus the 16-byte type GUID; the certificate data starts at this
// offset.
static_assert(WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE == 24);
static_assert(EFI_IMAGE_EXECUTION_INITIALIZED == 8 && EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND == 4);
// These are indices into the PE optional header's data directory, so an error of one would read
// the address and size of a different table.
static_assert(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY == 4 && EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC == 5);
static_assert(EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE == 2 && EFI_IMAGE_DIRECTORY_ENTRY_CLR == 14);
static_assert(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER == 11);
// The create flag is bit 63 and needs a 64-bit constant. The valid attributes 0x37 leave out bit
// 3, which is reserved.
static_assert(EFI_FILE_MODE_CREATE == 0x8000000000000000ull && EFI_FILE_VALID_ATTR == 0x37);
// The low byte 0x45 is 'E' and the high byte 0x54 is 'T', so the characters appear in order in
// little-endian memory.
static_assert(EFI_PTAB_HEADER_ID == 0x5452415020494645ull);  // bytes "EFI PART"
static_assert(EFI_HII_PACKAGE_STRINGS == 4 && EFI_HII_PACKAGE_END == 0xDF);
static_assert(EFI_HII_SIBT_STRING_UCS2 == 0x14 && EFI_HII_SIBT_FONT == 0x40 && EFI_HII_SIBT_SKIP1 == 0x22);
// The major version is in the high half and the minor in the low half: 0x0002 and 0x001F, that is
// 2 and 31.
static_assert(EFI_BLOCK_IO_PROTOCOL_REVISION3 == 0x0002001F);

// ---- Helpers -------------------------------------------------------------------------------
// The package header keeps Length in the low 24 bits: a length that spills over must not
// change the type, and setting one field must leave the other alone.
constexpr bool PackageHeaderFieldsIndependent() {
  // The length has bit 24 set, one above its field. It must be cut to 0x10 instead of being added
  // to the type.
  EFI_HII_PACKAGE_HEADER h = MakeHiiPackageHeader(0x01000010, EFI_HII_PACKAGE_FORMS);
  if (HiiPackageType(h) != EFI_HII_PACKAGE_FORMS || HiiPackageLength(h) != 0x10) return false;
  // The largest length that fits, so all 24 bits are set and a mask that is too narrow or too wide
  // shows.
  SetHiiPackageLength(h, 0xFFFFFF);
  if (HiiPackageType(h) != EFI_HII_PACKAGE_FORMS) return false;
  SetHiiPackageType(h, EFI_HII_PACKAGE_STRINGS);
  // The whole word is compared as well, which proves the layout: type 4 in the top byte over
  // 0xFFFFFF. The accessors alone could agree with each other on a wrong one.
  return HiiPackageLength(h) == 0xFFFFFF && h.LengthAndType == 0x04FFFFFF;
}
static_assert(PackageHeaderFieldsIndependent());

// Stored lowest byte first, as in an MBR. Four different bytes make a wrong order visible: read
// the other way round the result would be 0x78563412.
constexpr UINT8 kLba[4] = {0x78, 0x56, 0x34, 0x12};
static_assert(MbrUnpackUint32(kLba) == 0x12345678);

// The top four bits of a relocation entry are the type: 0xA123 gives 0xA, which is 10, the 64-bit
// form.
static_assert(EfiImageRelocType(0xA123) == EFI_IMAGE_REL_BASED_DIR64);
// The remaining twelve bits are the offset within the 4 KiB page of the block.
static_assert(EfiImageRelocOffset(0xA123) == 0x123);

// The opcode is the low byte, and a nonzero fused value above it must not leak into it.
static_assert(NvmeCdw0OpCode(NvmeCdw0(0x06, FUSED_SECOND_CMD)) == 0x06);
static_assert(NvmeCdw0FusedOperation(NvmeCdw0(0x06, FUSED_SECOND_CMD)) == FUSED_SECOND_CMD);
// Of 0x7 only the low two bits are kept: 3 shifted to bits 8 and 9 gives 0x300, plus the opcode
// 0xFF. Without the mask, bit 10 would be set too and the result would be 0x7FF.
static_assert(NvmeCdw0(0xFF, 0x7) == 0x3FF);  // fused field is two bits wide

}  // namespace
