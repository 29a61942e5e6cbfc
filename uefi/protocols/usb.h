// USB: the standard descriptors and the device request as they travel on the wire, the USB
// I/O protocol the bus driver produces for each interface, and the USB 2 host controller
// protocol a host controller driver produces, with transfer result bits, port status and
// port features.
#pragma once

#include "uefi/base.h"

// ---- Wire structures -----------------------------------------------------------------------
// Descriptor types.
inline constexpr UINT8 USB_DESC_TYPE_DEVICE = 0x01;
// In a GET_DESCRIPTOR request the descriptor type travels in the high byte of Value and the index
// in the low byte, so configuration 0 is asked for with Value 0x0200.
inline constexpr UINT8 USB_DESC_TYPE_CONFIG = 0x02;
inline constexpr UINT8 USB_DESC_TYPE_STRING = 0x03;
inline constexpr UINT8 USB_DESC_TYPE_INTERFACE = 0x04;
inline constexpr UINT8 USB_DESC_TYPE_ENDPOINT = 0x05;

// Standard requests.
inline constexpr UINT8 USB_REQ_GET_STATUS = 0x00;
// A stalled bulk or interrupt endpoint is resumed by clearing its halt feature with this request,
// which also puts the device's data toggle for that endpoint back to DATA0; the host side has to
// follow.
inline constexpr UINT8 USB_REQ_CLEAR_FEATURE = 0x01;
inline constexpr UINT8 USB_REQ_SET_FEATURE = 0x03;
inline constexpr UINT8 USB_REQ_SET_ADDRESS = 0x05;
// For string descriptors Index carries the language ID: string 2 in US English is Value 0x0302
// with Index 0x0409. For device and configuration descriptors Index is 0.
inline constexpr UINT8 USB_REQ_GET_DESCRIPTOR = 0x06;
inline constexpr UINT8 USB_REQ_SET_DESCRIPTOR = 0x07;
inline constexpr UINT8 USB_REQ_GET_CONFIG = 0x08;
inline constexpr UINT8 USB_REQ_SET_CONFIG = 0x09;
inline constexpr UINT8 USB_REQ_GET_INTERFACE = 0x0A;
inline constexpr UINT8 USB_REQ_SET_INTERFACE = 0x0B;

// Interface classes.
inline constexpr UINT8 USB_MASS_STORE_CLASS = 0x08;
// The class codes are matched against InterfaceClass of the interface descriptor.
inline constexpr UINT8 USB_HID_CLASS = 0x03;
inline constexpr UINT8 USB_HUB_CLASS = 0x09;

// EndpointAddress bit 7: IN endpoint; Attributes bits 0-1: transfer type.
inline constexpr UINT8 USB_ENDPOINT_DIR_IN = 0x80;
// Isochronous endpoints also use bits 2-5 of Attributes, so the type must be masked before
// comparing: 0x0D & 0x03 gives 0x01, an isochronous endpoint, although 0x0D equals none of the
// type values.
inline constexpr UINT8 USB_ENDPOINT_TYPE_MASK = 0x03;
inline constexpr UINT8 USB_ENDPOINT_CONTROL = 0x00;
inline constexpr UINT8 USB_ENDPOINT_ISO = 0x01;
inline constexpr UINT8 USB_ENDPOINT_BULK = 0x02;
inline constexpr UINT8 USB_ENDPOINT_INTERRUPT = 0x03;

#pragma pack(push, 1)
// The 8-byte setup packet that opens a control transfer. Multi-byte fields are little-endian on
// the wire, which matches the processor's order, so the structure can be sent as it lies in
// memory.
struct EFI_USB_DEVICE_REQUEST {
  // Bit 7 gives the direction (1 is device to host), bits 5-6 the kind of request (standard,
  // class, vendor) and bits 0-4 the recipient. 0xA1 is therefore an IN class request to an
  // interface.
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  // Size of the data stage; 0 means there is none. For an IN request it is an upper limit, and a
  // device with less to say may answer with fewer bytes.
  UINT16 Length;
};

// MaxPacketSize0 sits at offset 7, inside the first 8 bytes, so a host can read just those 8 bytes
// to learn the packet size of endpoint 0 before it fetches the full 18.
struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Binary-coded decimal: 0x0210 means USB 2.10.
  UINT16 BcdUSB;
  // Zero here means that the class is declared per interface, so a driver has to look at the
  // interface descriptors instead.
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  // For SuperSpeed devices this is an exponent, not a byte count: 9 stands for 2^9 = 512 bytes.
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  // The three Str fields are indexes of string descriptors, not text; 0 means the device has no
  // such string.
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};

struct EFI_USB_CONFIG_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Counts this descriptor plus the interface, endpoint and class descriptors that follow it. One
  // interface with two endpoints and no class descriptors gives 9 + 9 + 7 + 7 = 32, so a reader
  // first fetches 9 bytes, then TotalLength bytes.
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  // The value to pass to SET_CONFIG. It is not the index used to fetch the descriptor, and the two
  // need not agree.
  UINT8 ConfigurationValue;
  // Index of a string descriptor that describes the configuration, 0 for none.
  UINT8 Configuration;
  UINT8 Attributes;
  // In units of 2 mA up to high speed, so 250 means 500 mA; SuperSpeed devices count in units of 8
  // mA.
  UINT8 MaxPower;
};

struct EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  // Descriptors that share an InterfaceNumber but differ here are alternatives for one interface,
  // chosen with SET_INTERFACE. Counting descriptors therefore can give more than NumInterfaces.
  UINT8 AlternateSetting;
  // Leaves out endpoint 0, so an interface that uses just the control pipe reports 0.
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
};

struct EFI_USB_ENDPOINT_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Bits 0-3 hold the endpoint number and bit 7 the direction: 0x81 is IN endpoint 1 and 0x01 is
  // OUT endpoint 1, two separate endpoints.
  UINT8 EndpointAddress;
  UINT8 Attributes;
  // Bits 0-10 are the packet size. For high-speed periodic endpoints bits 11-12 add extra
  // transactions per microframe: 0x1400 means 1024 bytes with 2 more, three in total, so the raw
  // value is not a size there.
  UINT16 MaxPacketSize;
  // The unit depends on speed. A full-speed interrupt endpoint counts milliseconds, while a
  // high-speed one gives an exponent: 4 means 2^(4-1) = 8 microframes, or 1 ms.
  UINT8 Interval;
};

// Length includes the two header bytes and the text has no terminator, so Length 10 means (10 - 2)
// / 2 = 4 characters. String[1] marks the start of variable data, so sizes must be computed from
// Length rather than sizeof. String descriptor 0 holds language IDs instead of text.
struct EFI_USB_STRING_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  CHAR16 String[1];
};
#pragma pack(pop)
// These checks tie the packed layouts to the wire format: padding or a reordered field would make
// the build fail rather than misread device data.
static_assert(sizeof(EFI_USB_DEVICE_REQUEST) == 8);
static_assert(offsetof(EFI_USB_DEVICE_REQUEST, Value) == 2);
static_assert(offsetof(EFI_USB_DEVICE_REQUEST, Length) == 6);
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(EFI_USB_DEVICE_DESCRIPTOR, IdVendor) == 8);
static_assert(offsetof(EFI_USB_DEVICE_DESCRIPTOR, StrSerialNumber) == 16);
static_assert(sizeof(EFI_USB_CONFIG_DESCRIPTOR) == 9);
static_assert(offsetof(EFI_USB_CONFIG_DESCRIPTOR, MaxPower) == 8);
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(offsetof(EFI_USB_INTERFACE_DESCRIPTOR, InterfaceClass) == 5);
static_assert(sizeof(EFI_USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(offsetof(EFI_USB_ENDPOINT_DESCRIPTOR, MaxPacketSize) == 4);
static_assert(offsetof(EFI_USB_STRING_DESCRIPTOR, String) == 2);

// ---- Transfer results and directions -------------------------------------------------------
inline constexpr UINT32 EFI_USB_NOERROR = 0x0000;
// The error values are separate bits and may be combined, so they are tested with &; success is
// tested by comparing the whole value with EFI_USB_NOERROR.
inline constexpr UINT32 EFI_USB_ERR_NOTEXECUTE = 0x0001;
inline constexpr UINT32 EFI_USB_ERR_STALL = 0x0002;
inline constexpr UINT32 EFI_USB_ERR_BUFFER = 0x0004;
inline constexpr UINT32 EFI_USB_ERR_BABBLE = 0x0008;
inline constexpr UINT32 EFI_USB_ERR_NAK = 0x0010;
inline constexpr UINT32 EFI_USB_ERR_CRC = 0x0020;
inline constexpr UINT32 EFI_USB_ERR_TIMEOUT = 0x0040;
inline constexpr UINT32 EFI_USB_ERR_BITSTUFF = 0x0080;
inline constexpr UINT32 EFI_USB_ERR_SYSTEM = 0x0100;

// Directions are seen from the host: EfiUsbDataIn moves data from device to memory. The choice has
// to agree with bit 7 of RequestType, and EfiUsbNoData goes with a request whose Length is 0. The
// UINT32 base fixes the size passed through the interface.
enum EFI_USB_DATA_DIRECTION : UINT32 { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData };

// Status carries EFI_USB_ERR_* bits and has to be checked before Data is used. Context is the
// pointer given when the transfer was submitted, which is how the callback finds its own state.
typedef EFI_STATUS(EFIAPI* EFI_ASYNC_USB_TRANSFER_CALLBACK)(IN VOID* Data, IN UINTN DataLength, IN VOID* Context,
                                                            IN UINT32 Status);

// ---- USB I/O -------------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_USB_IO_PROTOCOL_GUID = {
    0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

struct EFI_USB_IO_PROTOCOL;

// DataLength is passed by value, so the count really moved does not come back. Status gives the
// EFI_USB_ERR_* detail behind a failed transfer. Timeout is in milliseconds, where 0 means no time
// limit.
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_CONTROL_TRANSFER)(IN EFI_USB_IO_PROTOCOL* This,
                                                        IN EFI_USB_DEVICE_REQUEST* Request,
                                                        IN EFI_USB_DATA_DIRECTION Direction, IN UINT32 Timeout,
                                                        IN OUT VOID* Data OPTIONAL, IN UINTN DataLength OPTIONAL,
                                                        OUT UINT32* Status);
// DeviceEndpoint is the full endpoint address, direction bit included, so 0x81 reads and 0x01
// writes. DataLength goes in as the buffer size and comes back as the bytes moved, so it must be
// set again before reuse.
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_BULK_TRANSFER)(IN EFI_USB_IO_PROTOCOL* This, IN UINT8 DeviceEndpoint,
                                                     IN OUT VOID* Data, IN OUT UINTN* DataLength, IN UINTN Timeout,
                                                     OUT UINT32* Status);
// One function both starts and stops polling: IsNewTransfer TRUE submits a transfer that repeats
// until it is cancelled, and FALSE cancels it. The arguments after it are optional because a
// cancel needs none of them.
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER)(
    IN EFI_USB_IO_PROTOCOL* This, IN UINT8 DeviceEndpoint, IN BOOLEAN IsNewTransfer,
    IN UINTN PollingInterval OPTIONAL, IN UINTN DataLength OPTIONAL,
    IN EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack OPTIONAL, IN VOID* Context OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_SYNC_INTERRUPT_TRANSFER)(IN EFI_USB_IO_PROTOCOL* This,
                                                               IN UINT8 DeviceEndpoint, IN OUT VOID* Data,
                                                               IN OUT UINTN* DataLength, IN UINTN Timeout,
                                                               OUT UINT32* Status);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_ISOCHRONOUS_TRANSFER)(IN EFI_USB_IO_PROTOCOL* This, IN UINT8 DeviceEndpoint,
                                                            IN OUT VOID* Data, IN UINTN DataLength,
                                                            OUT UINT32* Status);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER)(
    IN EFI_USB_IO_PROTOCOL* This, IN UINT8 DeviceEndpoint, IN OUT VOID* Data, IN UINTN DataLength,
    IN EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack, IN VOID* Context OPTIONAL);
// The caller provides the storage for this and the configuration, interface and endpoint
// descriptors, unlike the pool-allocated string below.
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_DEVICE_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL* This,
                                                             OUT EFI_USB_DEVICE_DESCRIPTOR* DeviceDescriptor);
// The output has room for the 9-byte header only. The descriptors counted by TotalLength have to
// be fetched with a GET_DESCRIPTOR control transfer.
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_CONFIG_DESCRIPTOR)(
    IN EFI_USB_IO_PROTOCOL* This, OUT EFI_USB_CONFIG_DESCRIPTOR* ConfigurationDescriptor);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_INTERFACE_DESCRIPTOR)(
    IN EFI_USB_IO_PROTOCOL* This, OUT EFI_USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor);
// EndpointIndex is a zero-based position, from 0 to NumEndpoints - 1, not an endpoint address. The
// address for transfers comes from the descriptor returned.
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL* This,
                                                               IN UINT8 EndpointIndex,
                                                               OUT EFI_USB_ENDPOINT_DESCRIPTOR* EndpointDescriptor);
// String: allocated from pool, freed by the caller.
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_STRING_DESCRIPTOR)(IN EFI_USB_IO_PROTOCOL* This, IN UINT16 LangID,
                                                             IN UINT8 StringID, OUT CHAR16** String);
// TableSize: in bytes.
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_SUPPORTED_LANGUAGE)(IN EFI_USB_IO_PROTOCOL* This,
                                                              OUT UINT16** LangIDTable, OUT UINT16* TableSize);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_PORT_RESET)(IN EFI_USB_IO_PROTOCOL* This);

// Callers reach these functions by slot position, so the order is binary interface. The static
// Guid takes no space in an instance: 13 pointers of 8 bytes make the 104 checked below.
struct EFI_USB_IO_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_USB_IO_PROTOCOL_GUID;

  EFI_USB_IO_CONTROL_TRANSFER UsbControlTransfer;
  EFI_USB_IO_BULK_TRANSFER UsbBulkTransfer;
  EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER UsbAsyncInterruptTransfer;
  EFI_USB_IO_SYNC_INTERRUPT_TRANSFER UsbSyncInterruptTransfer;
  EFI_USB_IO_ISOCHRONOUS_TRANSFER UsbIsochronousTransfer;
  EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER UsbAsyncIsochronousTransfer;
  EFI_USB_IO_GET_DEVICE_DESCRIPTOR UsbGetDeviceDescriptor;
  EFI_USB_IO_GET_CONFIG_DESCRIPTOR UsbGetConfigDescriptor;
  EFI_USB_IO_GET_INTERFACE_DESCRIPTOR UsbGetInterfaceDescriptor;
  EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR UsbGetEndpointDescriptor;
  EFI_USB_IO_GET_STRING_DESCRIPTOR UsbGetStringDescriptor;
  EFI_USB_IO_GET_SUPPORTED_LANGUAGE UsbGetSupportedLanguages;
  EFI_USB_IO_PORT_RESET UsbPortReset;
};
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 104);
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetDeviceDescriptor) == 48);
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetStringDescriptor) == 80);
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbPortReset) == 96);

// ---- USB 2 host controller -----------------------------------------------------------------
inline constexpr EFI_GUID EFI_USB2_HC_PROTOCOL_GUID = {
    0x3E745226, 0x9818, 0x45B6, {0xA2, 0xAC, 0xD7, 0xCD, 0x0E, 0x8B, 0xA2, 0xBC}};

// The values are not sorted by speed: full is 0 and low is 1, so comparing them with < misjudges
// those two.
inline constexpr UINT8 EFI_USB_SPEED_FULL = 0x0000;
inline constexpr UINT8 EFI_USB_SPEED_LOW = 0x0001;
inline constexpr UINT8 EFI_USB_SPEED_HIGH = 0x0002;
inline constexpr UINT8 EFI_USB_SPEED_SUPER = 0x0003;

inline constexpr UINT16 EFI_USB_HC_RESET_GLOBAL = 0x0001;
inline constexpr UINT16 EFI_USB_HC_RESET_HOST_CONTROLLER = 0x0002;
inline constexpr UINT16 EFI_USB_HC_RESET_GLOBAL_WITH_DEBUG = 0x0004;
inline constexpr UINT16 EFI_USB_HC_RESET_HOST_WITH_DEBUG = 0x0008;

// Sizes the Data array of BulkTransfer. An array parameter is really a pointer in C++, so the
// compiler does not enforce the bound; DataBuffersNumber tells how many entries are in use.
inline constexpr UINTN EFI_USB_MAX_BULK_BUFFER_NUM = 10;
inline constexpr UINTN EFI_USB_MAX_ISO_BUFFER_NUM = 7;
inline constexpr UINTN EFI_USB_MAX_ISO_BUFFER_NUM1 = 2;

enum EFI_USB_HC_STATE : UINT32 {
  EfiUsbHcStateHalt,
  EfiUsbHcStateOperational,
  EfiUsbHcStateSuspend,
  // Not a state but the number of states, 3, usable as an upper bound.
  EfiUsbHcStateMaximum
};

// These are feature numbers, not masks. Up to 13 they equal the bit position in PortStatus:
// EfiUsbPortReset is 4 and 1 << 4 is USB_PORT_STAT_RESET, 0x0010. From 16 on, subtract 16 for the
// bit in PortChangeStatus: 20 - 16 = 4 gives USB_PORT_STAT_C_RESET.
enum EFI_USB_PORT_FEATURE : UINT32 {
  EfiUsbPortEnable = 1,
  EfiUsbPortSuspend = 2,
  EfiUsbPortReset = 4,
  EfiUsbPortPower = 8,
  EfiUsbPortOwner = 13,
  // The change features are for clearing: doing so acknowledges the event, and until then the
  // matching PortChangeStatus bit stays set.
  EfiUsbPortConnectChange = 16,
  EfiUsbPortEnableChange = 17,
  EfiUsbPortSuspendChange = 18,
  EfiUsbPortOverCurrentChange = 19,
  EfiUsbPortResetChange = 20
};

// EFI_USB_PORT_STATUS.PortStatus bits.
inline constexpr UINT16 USB_PORT_STAT_CONNECTION = 0x0001;
inline constexpr UINT16 USB_PORT_STAT_ENABLE = 0x0002;
inline constexpr UINT16 USB_PORT_STAT_SUSPEND = 0x0004;
inline constexpr UINT16 USB_PORT_STAT_OVERCURRENT = 0x0008;
inline constexpr UINT16 USB_PORT_STAT_RESET = 0x0010;
inline constexpr UINT16 USB_PORT_STAT_POWER = 0x0100;
// Full speed has no bit of its own: a connected port with the low, high and super speed bits clear
// holds a full-speed device.
inline constexpr UINT16 USB_PORT_STAT_LOW_SPEED = 0x0200;
inline constexpr UINT16 USB_PORT_STAT_HIGH_SPEED = 0x0400;
inline constexpr UINT16 USB_PORT_STAT_SUPER_SPEED = 0x0800;
inline constexpr UINT16 USB_PORT_STAT_OWNER = 0x2000;
// EFI_USB_PORT_STATUS.PortChangeStatus bits.
inline constexpr UINT16 USB_PORT_STAT_C_CONNECTION = 0x0001;
// The change bits reuse the values of the status bits, so it matters which of the two fields they
// are tested against.
inline constexpr UINT16 USB_PORT_STAT_C_ENABLE = 0x0002;
inline constexpr UINT16 USB_PORT_STAT_C_SUSPEND = 0x0004;
inline constexpr UINT16 USB_PORT_STAT_C_OVERCURRENT = 0x0008;
inline constexpr UINT16 USB_PORT_STAT_C_RESET = 0x0010;

struct EFI_USB_PORT_STATUS {
  UINT16 PortStatus;
  UINT16 PortChangeStatus;
};
static_assert(sizeof(EFI_USB_PORT_STATUS) == 4);

// Names the high-speed hub, and the port on it, that translates for a low- or full-speed device
// behind it. Without it the controller could not route split transactions to such a device.
struct EFI_USB2_HC_TRANSACTION_TRANSLATOR {
  UINT8 TranslatorHubAddress;
  UINT8 TranslatorPortNumber;
};
static_assert(sizeof(EFI_USB2_HC_TRANSACTION_TRANSLATOR) == 2);

struct EFI_USB2_HC_PROTOCOL;

// PortNumber returns how many root hub ports there are, which bounds the port argument of the root
// hub functions below.
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_GET_CAPABILITY)(IN EFI_USB2_HC_PROTOCOL* This, OUT UINT8* MaxSpeed,
                                                                OUT UINT8* PortNumber, OUT UINT8* Is64BitCapable);
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_RESET)(IN EFI_USB2_HC_PROTOCOL* This, IN UINT16 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_GET_STATE)(IN EFI_USB2_HC_PROTOCOL* This, OUT EFI_USB_HC_STATE* State);
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_SET_STATE)(IN EFI_USB2_HC_PROTOCOL* This, IN EFI_USB_HC_STATE State);
// Unlike the USB I/O protocol, this one has no handle for a device, so the caller states address,
// speed and packet size on each call. Address 0 reaches a device that has not yet received
// SET_ADDRESS. DataLength is a pointer here and returns the count moved.
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_CONTROL_TRANSFER)(
    IN EFI_USB2_HC_PROTOCOL* This, IN UINT8 DeviceAddress, IN UINT8 DeviceSpeed, IN UINTN MaximumPacketLength,
    IN EFI_USB_DEVICE_REQUEST* Request, IN EFI_USB_DATA_DIRECTION TransferDirection, IN OUT VOID* Data OPTIONAL,
    IN OUT UINTN* DataLength OPTIONAL, IN UINTN TimeOut, IN EFI_USB2_HC_TRANSACTION_TRANSLATOR* Translator,
    OUT UINT32* TransferResult);
// DataToggle is 0 or 1 and is read and updated by the call. The caller keeps it per endpoint and
// passes it to the next transfer; a wrong value makes the receiver take new data for a repeat and
// drop it.
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_BULK_TRANSFER)(
    IN EFI_USB2_HC_PROTOCOL* This, IN UINT8 DeviceAddress, IN UINT8 EndPointAddress, IN UINT8 DeviceSpeed,
    IN UINTN MaximumPacketLength, IN UINT8 DataBuffersNumber, IN OUT VOID* Data[EFI_USB_MAX_BULK_BUFFER_NUM],
    IN OUT UINTN* DataLength, IN OUT UINT8* DataToggle, IN UINTN TimeOut,
    IN EFI_USB2_HC_TRANSACTION_TRANSLATOR* Translator, OUT UINT32* TransferResult);
// IsNewTransfer starts or cancels as in the USB I/O protocol. DataToggle is an input when starting
// and an output when cancelling, so that a later transfer on the endpoint can carry on in step.
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_ASYNC_INTERRUPT_TRANSFER)(
    IN EFI_USB2_HC_PROTOCOL* This, IN UINT8 DeviceAddress, IN UINT8 EndPointAddress, IN UINT8 DeviceSpeed,
    IN UINTN MaxiumPacketLength, IN BOOLEAN IsNewTransfer, IN OUT UINT8* DataToggle,
    IN UINTN PollingInterval OPTIONAL, IN UINTN DataLength OPTIONAL,
    IN EFI_USB2_HC_TRANSACTION_TRANSLATOR* Translator OPTIONAL,
    IN EFI_ASYNC_USB_TRANSFER_CALLBACK CallBackFunction OPTIONAL, IN VOID* Context OPTIONAL);
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_SYNC_INTERRUPT_TRANSFER)(
    IN EFI_USB2_HC_PROTOCOL* This, IN UINT8 DeviceAddress, IN UINT8 EndPointAddress, IN UINT8 DeviceSpeed,
    IN UINTN MaximumPacketLength, IN OUT VOID* Data, IN OUT UINTN* DataLength, IN OUT UINT8* DataToggle,
    IN UINTN TimeOut, IN EFI_USB2_HC_TRANSACTION_TRANSLATOR* Translator, OUT UINT32* TransferResult);
// There is no DataToggle because isochronous transfers are not retried or acknowledged. DataLength
// is by value, so lost or short data does not show in it.
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_ISOCHRONOUS_TRANSFER)(
    IN EFI_USB2_HC_PROTOCOL* This, IN UINT8 DeviceAddress, IN UINT8 EndPointAddress, IN UINT8 DeviceSpeed,
    IN UINTN MaximumPacketLength, IN UINT8 DataBuffersNumber, IN OUT VOID* Data[EFI_USB_MAX_ISO_BUFFER_NUM],
    IN UINTN DataLength, IN EFI_USB2_HC_TRANSACTION_TRANSLATOR* Translator, OUT UINT32* TransferResult);
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_ASYNC_ISOCHRONOUS_TRANSFER)(
    IN EFI_USB2_HC_PROTOCOL* This, IN UINT8 DeviceAddress, IN UINT8 EndPointAddress, IN UINT8 DeviceSpeed,
    IN UINTN MaximumPacketLength, IN UINT8 DataBuffersNumber, IN OUT VOID* Data[EFI_USB_MAX_ISO_BUFFER_NUM],
    IN UINTN DataLength, IN EFI_USB2_HC_TRANSACTION_TRANSLATOR* Translator,
    IN EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack, IN VOID* Context OPTIONAL);
// PortNumber is zero-based: with 4 ports reported by GetCapability, the valid range is 0 to 3.
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_GET_ROOTHUB_PORT_STATUS)(IN EFI_USB2_HC_PROTOCOL* This,
                                                                         IN UINT8 PortNumber,
                                                                         OUT EFI_USB_PORT_STATUS* PortStatus);
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_SET_ROOTHUB_PORT_FEATURE)(IN EFI_USB2_HC_PROTOCOL* This,
                                                                          IN UINT8 PortNumber,
                                                                          IN EFI_USB_PORT_FEATURE PortFeature);
// Clearing EfiUsbPortEnable or EfiUsbPortPower turns that function off, while clearing a change
// feature acknowledges an event.
typedef EFI_STATUS(EFIAPI* EFI_USB2_HC_PROTOCOL_CLEAR_ROOTHUB_PORT_FEATURE)(IN EFI_USB2_HC_PROTOCOL* This,
                                                                            IN UINT8 PortNumber,
                                                                            IN EFI_USB_PORT_FEATURE PortFeature);

struct EFI_USB2_HC_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_USB2_HC_PROTOCOL_GUID;

  EFI_USB2_HC_PROTOCOL_GET_CAPABILITY GetCapability;
  EFI_USB2_HC_PROTOCOL_RESET Reset;
  EFI_USB2_HC_PROTOCOL_GET_STATE GetState;
  EFI_USB2_HC_PROTOCOL_SET_STATE SetState;
  EFI_USB2_HC_PROTOCOL_CONTROL_TRANSFER ControlTransfer;
  EFI_USB2_HC_PROTOCOL_BULK_TRANSFER BulkTransfer;
  EFI_USB2_HC_PROTOCOL_ASYNC_INTERRUPT_TRANSFER AsyncInterruptTransfer;
  EFI_USB2_HC_PROTOCOL_SYNC_INTERRUPT_TRANSFER SyncInterruptTransfer;
  EFI_USB2_HC_PROTOCOL_ISOCHRONOUS_TRANSFER IsochronousTransfer;
  EFI_USB2_HC_PROTOCOL_ASYNC_ISOCHRONOUS_TRANSFER AsyncIsochronousTransfer;
  EFI_USB2_HC_PROTOCOL_GET_ROOTHUB_PORT_STATUS GetRootHubPortStatus;
  EFI_USB2_HC_PROTOCOL_SET_ROOTHUB_PORT_FEATURE SetRootHubPortFeature;
  EFI_USB2_HC_PROTOCOL_CLEAR_ROOTHUB_PORT_FEATURE ClearRootHubPortFeature;
  // The two revision numbers follow 13 pointers, at 13 * 8 = 104 and 106. They end at 108, and
  // pointer alignment pads the structure to the 112 bytes checked below.
  UINT16 MajorRevision;
  UINT16 MinorRevision;
};
static_assert(sizeof(EFI_USB2_HC_PROTOCOL) == 112);
static_assert(offsetof(EFI_USB2_HC_PROTOCOL, GetRootHubPortStatus) == 80);
static_assert(offsetof(EFI_USB2_HC_PROTOCOL, MajorRevision) == 104);
static_assert(offsetof(EFI_USB2_HC_PROTOCOL, MinorRevision) == 106);
