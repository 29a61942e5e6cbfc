// Device paths: the generic node header, every node type and sub-type constant, one packed
// structure per node kind, the EISA PnP identifiers used for ISA and console devices, and the
// device path utilities, to-text and from-text protocols.
// Written from the public UEFI 2.x specification (chapter 10 "Device Path Protocol").
//
// Nodes are byte-packed and carry their length in a little-endian UINT16 split over two bytes;
// a path is a sequence of nodes ended by an END_DEVICE_PATH_TYPE/END_ENTIRE_DEVICE_PATH_SUBTYPE
// node, instances of a multi-instance path are separated by END_INSTANCE_DEVICE_PATH_SUBTYPE.
#pragma once

#include "uefi/base.h"

// Gives the byte layout of device path nodes so that code can read and build them in place, and
// the call interfaces through which paths are measured, joined, split and turned into text and
// back. A walker reads the common four-byte header, picks a structure from Type and then SubType,
// and steps forward by Length until it meets the node that ends the entire path. The node
// structures are declared under one-byte packing, and the static_asserts after them pin their
// sizes and offsets. The protocol tables come after the packing is popped, so their function
// pointers keep natural alignment.
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#pragma pack(push, 1)

// The common prefix of the node structures. Packing and byte-sized members give it alignment 1, so
// a pointer to it may hold any address, which matters because a node of odd length, such as the
// 37-byte MAC_ADDR_DEVICE_PATH, leaves the next node at an odd offset.
struct EFI_DEVICE_PATH_PROTOCOL {
  // A static member takes no room in the object, so the header stays at four bytes while
  // ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL> still finds the GUID.
  static constexpr EFI_GUID Guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  UINT8 Type;
  // Has meaning only together with Type: 0x01 is a PCI node under HARDWARE_DEVICE_PATH, an ATAPI
  // node under MESSAGING_DEVICE_PATH and a hard drive node under MEDIA_DEVICE_PATH.
  UINT8 SubType;
  // The size of the whole node, with this header and any trailing data, low byte first. Read it as
  // Length[0] | Length[1] << 8: a 42-byte hard drive node holds 0x2A, 0x00. A value below 4 cannot
  // be valid, and a walker that accepted 0 would never advance.
  UINT8 Length[2];
};
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

// ---- Node types ------------------------------------------------------------------------------
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
// The type values select which group of sub-type constants below applies, so compare Type before
// SubType.
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
// Shared by two different markers: SubType decides whether the path is finished or only the
// current instance. A walker that stops on Type alone would miss the later instances of a
// multi-instance path.
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
// Another instance follows straight after this node, so a size computed for the entire path has to
// continue past it.
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
// An end node is a bare header, which is why this equals sizeof(EFI_DEVICE_PATH_PROTOCOL). It is
// stored in Length as the bytes 0x04, 0x00.
inline constexpr UINT16 END_DEVICE_PATH_LENGTH = 4;

// ---- Hardware nodes --------------------------------------------------------------------------
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_PCCARD_DP = 0x02;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 HW_CONTROLLER_DP = 0x05;
inline constexpr UINT8 HW_BMC_DP = 0x06;

// The two bytes locate a function on its parent bus only. The bus number is absent because the
// nodes before this one in the path identify the bus, so the path does not change when buses are
// renumbered.
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Function comes before Device, the reverse of the usual device.function notation: device 0x1F,
  // function 2 is stored as the bytes 0x02, 0x1F.
  UINT8 Function;
  UINT8 Device;
};

struct PCCARD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
};

struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  // The last address of the range, not one past it: a 4 KiB region at 0x1000 ends at 0x1FFF.
  EFI_PHYSICAL_ADDRESS EndingAddress;
};

// Hardware, messaging and media vendor nodes share this layout; vendor data may follow.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // An ordinary member stored in the node, unlike the static Guid of the protocol structures. It
  // says how to read the vendor data, which starts at offset 20 and is Length - 20 bytes long.
  EFI_GUID Guid;
};

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};

struct BMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 InterfaceType;
  // A byte array because the 64-bit address starts at offset 5. Assemble it from the bytes or copy
  // it out rather than reading it through an aligned UINT64 pointer.
  UINT8 BaseAddress[8];
};

// ---- ACPI nodes ------------------------------------------------------------------------------
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
inline constexpr UINT8 ACPI_ADR_DP = 0x03;
inline constexpr UINT8 ACPI_NVDIMM_DP = 0x04;

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A compressed EISA identifier as built by EISA_PNP_ID; a PCI root bridge carries PNP0A03, which
  // is 0x0A0341D0.
  UINT32 HID;
  // Tells apart devices with the same HID, for example two root bridges with UIDs 0 and 1.
  UINT32 UID;
};

// Followed by the NUL-terminated ASCII strings HIDSTR, UIDSTR and CIDSTR.
struct ACPI_EXTENDED_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  // The three strings start right after this field, at offset 16. They have no offsets of their
  // own, so the second and third are found by scanning past the NUL of the one before; an empty
  // string still takes its NUL byte.
  UINT32 CID;
};

// Further UINT32 _ADR values may follow the first.
struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The number of _ADR values is not stored. It follows from the node length as (Length - 4) / 4,
  // so a 12-byte node holds two.
  UINT32 ADR;
};

struct ACPI_NVDIMM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NFITDeviceHandle;
};

// A compressed EISA identifier: the "PNP" vendor code in the low word, the product in the high.
inline constexpr UINT32 PNP_EISA_ID_CONST = 0x41D0;
// Isolates the vendor word: PNP0A03 & PNP_EISA_ID_MASK gives 0x41D0, which equals
// PNP_EISA_ID_CONST for a PNP identifier.
inline constexpr UINT32 PNP_EISA_ID_MASK = 0xFFFF;
// Name is not masked, so it must fit in 16 bits or it would corrupt the product number. Bits of
// Num above the low 16 are shifted out and lost.
constexpr UINT32 EISA_ID(UINT32 Name, UINT32 Num) { return Name | (Num << 16); }
// The hexadecimal digits of the PNP name are the argument: 0x0501 becomes 0x05010000 | 0x41D0 =
// 0x050141D0.
constexpr UINT32 EISA_PNP_ID(UINT32 PNPId) { return EISA_ID(PNP_EISA_ID_CONST, PNPId); }
constexpr UINT32 EFI_PNP_ID(UINT32 PNPId) { return EISA_PNP_ID(PNPId); }
// Returns the product word alone, so identifiers of different vendors can give the same number.
// Check the low word first when the vendor matters.
constexpr UINT32 EISA_ID_TO_NUM(UINT32 Id) { return Id >> 16; }

inline constexpr UINT32 PNP0A03 = EISA_PNP_ID(0x0A03);  // PCI root bridge
inline constexpr UINT32 PNP0A08 = EISA_PNP_ID(0x0A08);  // PCI Express root bridge
inline constexpr UINT32 PNP0303 = EISA_PNP_ID(0x0303);  // PS/2 keyboard
inline constexpr UINT32 PNP0F03 = EISA_PNP_ID(0x0F03);  // PS/2 mouse
inline constexpr UINT32 PNP0F13 = EISA_PNP_ID(0x0F13);  // PS/2 port mouse
inline constexpr UINT32 PNP0604 = EISA_PNP_ID(0x0604);  // floppy controller
inline constexpr UINT32 PNP0501 = EISA_PNP_ID(0x0501);  // 16550 serial port
inline constexpr UINT32 PNP0401 = EISA_PNP_ID(0x0401);  // ECP parallel port

// _ADR of a display output (ACPI "_DOD" device attributes).
inline constexpr UINT32 ACPI_ADR_DISPLAY_TYPE_OTHER = 0;
inline constexpr UINT32 ACPI_ADR_DISPLAY_TYPE_VGA = 1;
inline constexpr UINT32 ACPI_ADR_DISPLAY_TYPE_TV = 2;
inline constexpr UINT32 ACPI_ADR_DISPLAY_TYPE_EXTERNAL_DIGITAL = 3;
inline constexpr UINT32 ACPI_ADR_DISPLAY_TYPE_INTERNAL_DIGITAL = 4;
// Packs the arguments into one _ADR value. DeviceIdScheme lands in bit 31, HeadId in bits 18 to
// 20, the two one-bit flags in 17 and 16, and four-bit fields fill the low 16 bits; bits 21 to 30
// stay zero.
constexpr UINT32 ACPI_DISPLAY_ADR(UINT32 DeviceIdScheme, UINT32 HeadId, UINT32 NonVgaOutput,
                                  UINT32 BiosCanDetect, UINT32 VendorInfo, UINT32 Type,
                                  UINT32 Port, UINT32 Index) {
  // Masking before the shift keeps an oversized argument out of its neighbours but truncates it
  // silently: HeadId 9 is stored as 1. With DeviceIdScheme 1, BiosCanDetect 1, Type VGA and the
  // rest 0, the result is 0x80000000 | 0x10000 | 0x100 = 0x80010100.
  return ((DeviceIdScheme & 1u) << 31) | ((HeadId & 7u) << 18) | ((NonVgaOutput & 1u) << 17) |
         ((BiosCanDetect & 1u) << 16) | ((VendorInfo & 0xFu) << 12) | ((Type & 0xFu) << 8) |
         ((Port & 0xFu) << 4) | (Index & 0xFu);
}

// ---- Messaging nodes -------------------------------------------------------------------------
inline constexpr UINT8 MSG_ATAPI_DP = 0x01;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_FIBRECHANNEL_DP = 0x03;
inline constexpr UINT8 MSG_1394_DP = 0x04;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_I2O_DP = 0x06;
// The numbering jumps from 0x06 to 0x09, so these constants cannot serve as a dense table index
// without handling the gap.
inline constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
inline constexpr UINT8 MSG_VENDOR_DP = 0x0A;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_IPv6_DP = 0x0D;
inline constexpr UINT8 MSG_UART_DP = 0x0E;
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
inline constexpr UINT8 MSG_ISCSI_DP = 0x13;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MSG_FIBRECHANNELEX_DP = 0x15;
inline constexpr UINT8 MSG_SASEX_DP = 0x16;
inline constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MSG_UFS_DP = 0x19;
inline constexpr UINT8 MSG_SD_DP = 0x1A;
inline constexpr UINT8 MSG_BLUETOOTH_DP = 0x1B;
inline constexpr UINT8 MSG_WIFI_DP = 0x1C;
inline constexpr UINT8 MSG_EMMC_DP = 0x1D;
inline constexpr UINT8 MSG_BLUETOOTH_LE_DP = 0x1E;
inline constexpr UINT8 MSG_DNS_DP = 0x1F;
inline constexpr UINT8 MSG_NVDIMM_NAMESPACE_DP = 0x20;
inline constexpr UINT8 MSG_REST_SERVICE_DP = 0x21;
inline constexpr UINT8 MSG_NVME_OF_NAMESPACE_DP = 0x22;

struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;  // 0 primary, 1 secondary
  UINT8 SlaveMaster;       // 0 master, 1 slave
  UINT16 Lun;
};

struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};

struct FIBRECHANNEL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 WWN;
  UINT64 Lun;
};

// Has the same size and offsets as FIBRECHANNEL_DEVICE_PATH, so only the sub-type tells the two
// apart. Here the name and the LUN are byte arrays, whose order is kept as stored instead of being
// read as little-endian integers.
struct FIBRECHANNELEX_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT8 WWN[8];
  UINT8 Lun[8];
};

struct F1394_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 Guid;
};

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The port on the parent hub or controller, not a bus address. A device behind a hub is
  // described by a chain of these nodes, one for the hub and one for the device.
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};

struct I2O_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Tid;
};

struct INFINIBAND_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ResourceFlags;
  UINT8 PortGid[16];
  UINT64 ServiceId;
  UINT64 TargetPortId;
  UINT64 DeviceId;
};

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A fixed 32-byte field whatever the real address length. An Ethernet address uses the first six
  // bytes, and IfType stays at offset 36 in either case.
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};

struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  // Starts at the odd offset 19, after the one-byte StaticIpAddress. The address type consists of
  // bytes, so its members can be accessed there without an alignment problem.
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};

struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  // Counts the leading network bits of the address, taking the place of the SubnetMask in the IPv4
  // node: 64 covers the first eight bytes.
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
};

// Describes the line settings only. Flow control and the terminal type do not fit here and are
// given by vendor nodes that follow, using the GUIDs defined further down.
struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;    // 0 default, 1 none, 2 even, 3 odd, 4 mark, 5 space
  UINT8 StopBits;  // 0 default, 1 one, 2 one and a half, 3 two
};

struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Matching nodes of this kind can use wildcards: 0xFFFF in VendorId or ProductId, and 0xFF in
  // the class fields, accept any value.
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};

// Followed by the device's serial number as CHAR16 characters (not NUL-terminated).
struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  // The serial number starts at offset 10 and its character count comes only from Length: a
  // 26-byte node holds (26 - 10) / 2 = 8 characters. Passing it to a routine that expects a NUL
  // would read into the next node.
  UINT16 ProductId;
};

struct DEVICE_LOGICAL_UNIT_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Lun;
};

// Compare the whole field with this value instead of testing it as a bit mask: multiplier port 1
// also has a bit in common with 0xFFFF.
inline constexpr UINT16 SATA_HBA_DIRECT_CONNECT_FLAG = 0xFFFF;

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;  // SATA_HBA_DIRECT_CONNECT_FLAG when directly attached
  UINT16 Lun;
};

// Followed by the iSCSI target name as NUL-less ASCII.
struct ISCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 NetworkProtocol;
  UINT16 LoginOption;
  UINT64 Lun;
  // The target name begins right after this field at offset 18 and runs for Length - 18 bytes, so
  // code that needs a C string must copy it and add the terminator.
  UINT16 TargetPortalGroupTag;
};

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};

struct SASEX_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SasAddress[8];
  UINT8 Lun[8];
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
};

struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;  // IEEE EUI-64
};

// The URI (ASCII, not NUL-terminated) fills the rest of the node.
struct URI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A flexible array adds nothing to sizeof, so allocate 4 bytes plus the text and set Length to
  // that sum. An empty URI is a node of length 4.
  CHAR8 Uri[];
};

struct UFS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Pun;
  UINT8 Lun;
};

struct SD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
};

struct EMMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
};

struct BLUETOOTH_ADDRESS {
  UINT8 Address[6];
};

struct BLUETOOTH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  BLUETOOTH_ADDRESS BD_ADDR;
};

// Extends the six address bytes with an address type, since Bluetooth LE has public and random
// addresses and the same six bytes can occur as either.
struct BLUETOOTH_LE_ADDRESS {
  UINT8 Address[6];
  UINT8 Type;
};

struct BLUETOOTH_LE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  BLUETOOTH_LE_ADDRESS Address;
};

struct WIFI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // No length is stored, and a name that uses the full 32 bytes has no terminator, so a reader
  // must stop at 32 even without meeting a zero.
  UINT8 SSId[32];
};

// Followed by one or more 16-byte IP addresses (IPv4 in the first four bytes unless IsIPv6).
struct DNS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Applies to the whole address list, which starts at offset 5. The count is (Length - 5) / 16,
  // so two servers give a node of 37 bytes, for IPv4 as well because its entries are also 16 bytes
  // wide.
  UINT8 IsIPv6;
};

struct NVDIMM_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Uuid;
};

struct REST_SERVICE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 RESTService;
  UINT8 AccessMode;
};

// Followed by the NVMe qualified name of the subsystem (ASCII, NUL-terminated).
struct NVME_OF_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 NamespaceIdType;
  // Sixteen bytes are reserved whichever identifier NamespaceIdType selects, so the subsystem name
  // starts at offset 21 in every case.
  UINT8 NamespaceId[16];
};

// Vendor GUIDs used in messaging vendor nodes after a UART node.
inline constexpr EFI_GUID EFI_PC_ANSI_GUID = {
    0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_VT_100_GUID = {
    0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_VT_100_PLUS_GUID = {
    0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
inline constexpr EFI_GUID EFI_VT_UTF8_GUID = {
    0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
// Identifies a vendor node as UART_FLOW_CONTROL_DEVICE_PATH, unlike the terminal GUIDs above,
// which name a terminal type and need no further data.
inline constexpr EFI_GUID EFI_UART_DEVICE_PATH_GUID = {
    0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
inline constexpr EFI_GUID EFI_SAS_DEVICE_PATH_GUID = {
    0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};

// Vendor GUID of a messaging vendor node naming the debug port.
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_DEBUGPORT = {
    0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};

inline constexpr UINT32 UART_FLOW_CONTROL_HARDWARE = 0x00000001u;
inline constexpr UINT32 UART_FLOW_CONTROL_XON_XOFF = 0x00000010u;

// Its first 20 bytes match VENDOR_DEVICE_PATH and it has no sub-type of its own. Read such a node
// as a vendor node, compare the GUID, and check that Length reaches 24 before using
// FlowControlMap.
struct UART_FLOW_CONTROL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;  // EFI_UART_DEVICE_PATH_GUID
  UINT32 FlowControlMap;
};

// ---- Media nodes -----------------------------------------------------------------------------
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_CDROM_DP = 0x02;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;
inline constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;

// HARDDRIVE_DEVICE_PATH.MBRType
inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
// Goes with SIGNATURE_TYPE_GUID in the neighbouring SignatureType field, as MBR_TYPE_PCAT goes
// with SIGNATURE_TYPE_MBR. The two are separate bytes, and a node that matches a partition has to
// agree in both.
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
// HARDDRIVE_DEVICE_PATH.SignatureType
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;  // 1-based; 0 means the whole disk
  // Counted in the logical blocks of the disk, so the byte offset depends on its block size: LBA
  // 2048 is 1 MiB with 512-byte blocks but 8 MiB with 4096-byte blocks.
  UINT64 PartitionStart;   // LBA
  // A count, not an end address: start 2048 and size 16384 make 18431 the last block.
  UINT64 PartitionSize;    // in logical blocks
  // SignatureType decides how these bytes are read. For an MBR disk the 12 bytes after the
  // signature should be zero, since comparing nodes byte by byte would otherwise treat equal
  // partitions as different.
  UINT8 Signature[16];     // MBR: 32-bit disk signature in the first 4 bytes; GPT: partition GUID
  UINT8 MBRType;
  UINT8 SignatureType;
};

struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};

// The path name (NUL-terminated UCS-2) fills the rest of the node.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Length covers the terminator: a path of two characters takes 4 + 3 * 2 = 10 bytes. The node
  // may begin at an odd address, so copy the text to an aligned buffer before handing it to code
  // that expects an aligned CHAR16 pointer.
  CHAR16 PathName[];
};
// The fixed part only, without any text. It is checked below against sizeof, which ignores the
// flexible array.
inline constexpr UINTN SIZE_OF_FILEPATH_DEVICE_PATH = 4;

struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
};

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};

struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  // The offset of the last byte in the range, so a range of 512 bytes starting at 0 ends at 511.
  UINT64 EndingOffset;
};

struct MEDIA_RAM_DISK_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A 64-bit address kept as two 32-bit halves, low half first: 0x123456000 is stored as
  // 0x23456000, 0x1. Both halves are needed for a disk above 4 GiB.
  UINT32 StartingAddr[2];
  UINT32 EndingAddr[2];
  EFI_GUID TypeGuid;
  UINT16 Instance;
};

// RAM disk types (MEDIA_RAM_DISK_DEVICE_PATH.TypeGuid).
inline constexpr EFI_GUID EFI_VIRTUAL_DISK_GUID = {
    0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
inline constexpr EFI_GUID EFI_VIRTUAL_CD_GUID = {
    0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
inline constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_DISK_GUID = {
    0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
inline constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_CD_GUID = {
    0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};

// ---- BIOS boot specification nodes -----------------------------------------------------------
inline constexpr UINT8 BBS_BBS_DP = 0x01;

// These are 16-bit values for DeviceType in the node body, not sub-types of the node; the only
// sub-type in this group is BBS_BBS_DP.
inline constexpr UINT16 BBS_TYPE_FLOPPY = 0x01;
inline constexpr UINT16 BBS_TYPE_HARDDRIVE = 0x02;
inline constexpr UINT16 BBS_TYPE_CDROM = 0x03;
inline constexpr UINT16 BBS_TYPE_PCMCIA = 0x04;
inline constexpr UINT16 BBS_TYPE_USB = 0x05;
inline constexpr UINT16 BBS_TYPE_EMBEDDED_NETWORK = 0x06;
inline constexpr UINT16 BBS_TYPE_BEV = 0x80;
inline constexpr UINT16 BBS_TYPE_UNKNOWN = 0xFF;

// The description (NUL-terminated ASCII) fills the rest of the node.
struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  // Starts at offset 8. An empty description still needs its NUL, which makes the shortest node 9
  // bytes long.
  CHAR8 String[];
};

#pragma pack(pop)

// ---- Layout checks ---------------------------------------------------------------------------
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
// Packing belongs to a type from its definition on, so these checks still see the packed layouts
// although the pack setting has already been restored. A failure means that a member was added,
// resized or reordered and the node no longer matches its binary form.
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, SubType) == 1);
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);

static_assert(sizeof(PCI_DEVICE_PATH) == 6);
static_assert(offsetof(PCI_DEVICE_PATH, Function) == 4 && offsetof(PCI_DEVICE_PATH, Device) == 5);
static_assert(sizeof(PCCARD_DEVICE_PATH) == 5);
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);
static_assert(offsetof(MEMMAP_DEVICE_PATH, StartingAddress) == 8);
static_assert(offsetof(MEMMAP_DEVICE_PATH, EndingAddress) == 16);
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20 && offsetof(VENDOR_DEVICE_PATH, Guid) == 4);
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);
static_assert(sizeof(BMC_DEVICE_PATH) == 13 && offsetof(BMC_DEVICE_PATH, BaseAddress) == 5);

static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);
static_assert(offsetof(ACPI_HID_DEVICE_PATH, HID) == 4 && offsetof(ACPI_HID_DEVICE_PATH, UID) == 8);
static_assert(sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) == 16);
static_assert(offsetof(ACPI_EXTENDED_HID_DEVICE_PATH, CID) == 12);
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);
static_assert(sizeof(ACPI_NVDIMM_DEVICE_PATH) == 8);
// Checks both directions of the packing: the vendor word must end up low and the product word
// high, and EISA_ID_TO_NUM must return the original number.
static_assert(PNP0A03 == 0x0A0341D0 && PNP0303 == 0x030341D0 && EISA_ID_TO_NUM(PNP0501) == 0x0501);

static_assert(sizeof(ATAPI_DEVICE_PATH) == 8 && offsetof(ATAPI_DEVICE_PATH, Lun) == 6);
static_assert(sizeof(SCSI_DEVICE_PATH) == 8 && offsetof(SCSI_DEVICE_PATH, Lun) == 6);
static_assert(sizeof(FIBRECHANNEL_DEVICE_PATH) == 24);
static_assert(offsetof(FIBRECHANNEL_DEVICE_PATH, WWN) == 8);
static_assert(offsetof(FIBRECHANNEL_DEVICE_PATH, Lun) == 16);
static_assert(sizeof(FIBRECHANNELEX_DEVICE_PATH) == 24);
static_assert(offsetof(FIBRECHANNELEX_DEVICE_PATH, Lun) == 16);
static_assert(sizeof(F1394_DEVICE_PATH) == 16 && offsetof(F1394_DEVICE_PATH, Guid) == 8);
static_assert(sizeof(USB_DEVICE_PATH) == 6 && offsetof(USB_DEVICE_PATH, InterfaceNumber) == 5);
static_assert(sizeof(I2O_DEVICE_PATH) == 8);
static_assert(sizeof(INFINIBAND_DEVICE_PATH) == 48);
static_assert(offsetof(INFINIBAND_DEVICE_PATH, PortGid) == 8);
static_assert(offsetof(INFINIBAND_DEVICE_PATH, ServiceId) == 24);
static_assert(offsetof(INFINIBAND_DEVICE_PATH, DeviceId) == 40);
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37 && offsetof(MAC_ADDR_DEVICE_PATH, IfType) == 36);
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);
static_assert(offsetof(IPv4_DEVICE_PATH, RemoteIpAddress) == 8);
static_assert(offsetof(IPv4_DEVICE_PATH, Protocol) == 16);
static_assert(offsetof(IPv4_DEVICE_PATH, StaticIpAddress) == 18);
static_assert(offsetof(IPv4_DEVICE_PATH, GatewayIpAddress) == 19);
static_assert(offsetof(IPv4_DEVICE_PATH, SubnetMask) == 23);
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);
static_assert(offsetof(IPv6_DEVICE_PATH, RemoteIpAddress) == 20);
static_assert(offsetof(IPv6_DEVICE_PATH, LocalPort) == 36);
static_assert(offsetof(IPv6_DEVICE_PATH, IpAddressOrigin) == 42);
static_assert(offsetof(IPv6_DEVICE_PATH, GatewayIpAddress) == 44);
// 4 + 4 + 8 + 3 bytes. Without packing the 64-bit BaudRate would round the size up to 24, and a
// Length taken from sizeof would be wrong.
static_assert(sizeof(UART_DEVICE_PATH) == 19);
static_assert(offsetof(UART_DEVICE_PATH, BaudRate) == 8);
static_assert(offsetof(UART_DEVICE_PATH, DataBits) == 16);
static_assert(offsetof(UART_DEVICE_PATH, StopBits) == 18);
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);
static_assert(offsetof(USB_CLASS_DEVICE_PATH, DeviceClass) == 8);
static_assert(offsetof(USB_CLASS_DEVICE_PATH, DeviceProtocol) == 10);
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10);
static_assert(offsetof(USB_WWID_DEVICE_PATH, ProductId) == 8);
static_assert(sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH) == 5);
static_assert(sizeof(SATA_DEVICE_PATH) == 10);
static_assert(offsetof(SATA_DEVICE_PATH, PortMultiplierPortNumber) == 6);
static_assert(offsetof(SATA_DEVICE_PATH, Lun) == 8);
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18);
static_assert(offsetof(ISCSI_DEVICE_PATH, Lun) == 8);
static_assert(offsetof(ISCSI_DEVICE_PATH, TargetPortalGroupTag) == 16);
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);
static_assert(sizeof(SASEX_DEVICE_PATH) == 24);
static_assert(offsetof(SASEX_DEVICE_PATH, Lun) == 12);
static_assert(offsetof(SASEX_DEVICE_PATH, RelativeTargetPort) == 22);
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);
static_assert(offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceId) == 4);
static_assert(offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid) == 8);
static_assert(sizeof(URI_DEVICE_PATH) == 4 && offsetof(URI_DEVICE_PATH, Uri) == 4);
static_assert(sizeof(UFS_DEVICE_PATH) == 6);
static_assert(sizeof(SD_DEVICE_PATH) == 5);
static_assert(sizeof(EMMC_DEVICE_PATH) == 5);
static_assert(sizeof(BLUETOOTH_DEVICE_PATH) == 10);
static_assert(sizeof(BLUETOOTH_LE_DEVICE_PATH) == 11);
static_assert(sizeof(WIFI_DEVICE_PATH) == 36);
static_assert(sizeof(DNS_DEVICE_PATH) == 5);
static_assert(sizeof(NVDIMM_NAMESPACE_DEVICE_PATH) == 20);
static_assert(sizeof(REST_SERVICE_DEVICE_PATH) == 6);
static_assert(sizeof(NVME_OF_NAMESPACE_DEVICE_PATH) == 21);
static_assert(sizeof(UART_FLOW_CONTROL_DEVICE_PATH) == 24);
static_assert(offsetof(UART_FLOW_CONTROL_DEVICE_PATH, FlowControlMap) == 20);

// The last two bytes end the node at 42; natural alignment would pad it to 48, so this check
// catches a lost pack directive.
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber) == 4);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize) == 16);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41);
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);
static_assert(offsetof(CDROM_DEVICE_PATH, PartitionStart) == 8);
static_assert(offsetof(CDROM_DEVICE_PATH, PartitionSize) == 16);
static_assert(sizeof(FILEPATH_DEVICE_PATH) == SIZE_OF_FILEPATH_DEVICE_PATH);
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20);
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
static_assert(offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName) == 4);
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);
static_assert(offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset) == 8);
static_assert(offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, EndingOffset) == 16);
// 4 + 8 + 8 + 16 + 2 bytes; natural alignment would add two bytes of padding after Instance.
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38);
static_assert(offsetof(MEDIA_RAM_DISK_DEVICE_PATH, EndingAddr) == 12);
static_assert(offsetof(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid) == 20);
static_assert(offsetof(MEDIA_RAM_DISK_DEVICE_PATH, Instance) == 36);

static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 8);
static_assert(offsetof(BBS_BBS_DEVICE_PATH, StatusFlag) == 6);
static_assert(offsetof(BBS_BBS_DEVICE_PATH, String) == 8);

// ---- Device path utilities protocol ----------------------------------------------------------
inline constexpr EFI_GUID EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID = {
    0x0379BE4E, 0xD706, 0x437D, {0xB0, 0x37, 0xED, 0xB8, 0x2F, 0xB7, 0x72, 0xA4}};

typedef UINTN(EFIAPI* EFI_DEVICE_PATH_UTILS_GET_DEVICE_PATH_SIZE)(
    const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
// The result is a separate allocation that the caller frees, and the source stays untouched, as
// its const pointer shows. The append functions below follow the same pattern, so a loop that
// appends node by node must free each intermediate path.
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_UTILS_DUP_DEVICE_PATH)(
    const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_UTILS_APPEND_PATH)(
    const EFI_DEVICE_PATH_PROTOCOL* Src1, const EFI_DEVICE_PATH_PROTOCOL* Src2);
// Takes a single node without an end node behind it, whereas the append function above joins two
// complete paths.
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_UTILS_APPEND_NODE)(
    const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* DeviceNode);
// Adds an alternative behind an instance separator instead of extending the existing path, so the
// result is a multi-instance path.
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_UTILS_APPEND_INSTANCE)(
    const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* DevicePathInstance);
// The first argument is both input and output: the call moves it to the following instance and
// sets it to null after the last. Iterate with a copy of the pointer, because the original is
// still needed to free the path.
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_UTILS_GET_NEXT_INSTANCE)(
    EFI_DEVICE_PATH_PROTOCOL** DevicePathInstance, UINTN* DevicePathInstanceSize);
typedef BOOLEAN(EFIAPI* EFI_DEVICE_PATH_UTILS_IS_MULTI_INSTANCE)(
    const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
// NodeLength includes the four header bytes, so a PCI node asks for 6. The caller fills in what
// follows the header.
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_UTILS_CREATE_NODE)(UINT8 NodeType,
                                                                             UINT8 NodeSubType,
                                                                             UINT16 NodeLength);

// A table of function pointers called by position across separately built images, so the member
// order is part of the binary interface. Inserting or swapping entries would send callers to the
// wrong function.
struct EFI_DEVICE_PATH_UTILITIES_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID;
  EFI_DEVICE_PATH_UTILS_GET_DEVICE_PATH_SIZE GetDevicePathSize;
  EFI_DEVICE_PATH_UTILS_DUP_DEVICE_PATH DuplicateDevicePath;
  EFI_DEVICE_PATH_UTILS_APPEND_PATH AppendDevicePath;
  EFI_DEVICE_PATH_UTILS_APPEND_NODE AppendDeviceNode;
  EFI_DEVICE_PATH_UTILS_APPEND_INSTANCE AppendDevicePathInstance;
  EFI_DEVICE_PATH_UTILS_GET_NEXT_INSTANCE GetNextDevicePathInstance;
  EFI_DEVICE_PATH_UTILS_IS_MULTI_INSTANCE IsDevicePathMultiInstance;
  EFI_DEVICE_PATH_UTILS_CREATE_NODE CreateDeviceNode;
};
static_assert(sizeof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL) == 64);
// Five pointers of eight bytes come before this member. The offset checks catch a changed order
// that the total size of 64 would not reveal.
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, GetNextDevicePathInstance) == 40);
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, CreateDeviceNode) == 56);

// ---- Device path to text / from text protocols -----------------------------------------------
inline constexpr EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};
inline constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05C99A21, 0xC70F, 0x4AD2, {0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E}};

// Both return a pool buffer that the caller frees.
typedef CHAR16*(EFIAPI* EFI_DEVICE_PATH_TO_TEXT_NODE)(const EFI_DEVICE_PATH_PROTOCOL* DeviceNode,
                                                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
// Handles a whole path up to its end node, while the node variant converts one node. Pass FALSE
// for both flags when the text is to be parsed again, because the shorter display forms may drop
// details.
typedef CHAR16*(EFIAPI* EFI_DEVICE_PATH_TO_TEXT_PATH)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
  EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);

// Parses the text of one node and yields that node without an end node, ready for
// AppendDeviceNode; the path variant below yields a complete, terminated path. The caller frees
// either result.
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_FROM_TEXT_NODE)(
    const CHAR16* TextDeviceNode);
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_FROM_TEXT_PATH)(
    const CHAR16* TextDevicePath);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
  EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
  EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 16);
