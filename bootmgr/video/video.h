// Video output selection: which display controllers are connected, in which order, and which
// display output a native graphics driver produces first.
//
// The steps (WatchGopPlatformProtocol, ConnectIntegratedGraphics, ConnectVideoOutputPath,
// BindVideoOutputDriver, ConnectDisplayControllers) are declared with the other steps in
// bootmgr/steps/steps.h. "ZelGopOutputDp" belongs to another firmware component; this module
// only reads it, and deletes it when it no longer leads to a graphics output.
#pragma once

#include "uefi/device_path.h"
#include "uefi/protocols/driver_model.h"
#include "uefi/protocols/pci.h"
#include "uefi/system_table.h"

// ---- Variables -------------------------------------------------------------------------------
// "ZelGopOutputDp": the device path of one display output (a graphics output child's path,
// whose last node names the output).
inline constexpr EFI_GUID kVideoOutputVariableGuid = {
    0xC143929C, 0xBF5D, 0x423B, {0x99, 0x9B, 0x0F, 0x2D, 0xD2, 0xB6, 0x1F, 0xF7}};
inline constexpr const CHAR16* kVideoOutputVariableName = u"ZelGopOutputDp";

// "SaSetup": byte 58 asks for a black integrated graphics screen, byte 178 at 2 puts the cards
// behind the processor's graphics ports after the other cards.
inline constexpr EFI_GUID kSaSetupVariableGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
inline constexpr UINTN kSaSetupVariableSize = 1401;
inline constexpr UINTN kSaSetupClearScreenOffset = 58;
inline constexpr UINTN kSaSetupGraphicsPortOrderOffset = 178;
inline constexpr UINT8 kGraphicsPortsAfterOthers = 2;

// "Setup" (the platform's main setup variable) holds the graphics platform value as a UINT32;
// "NBGopPlatformData" (same GUID, boot-service access only) tells the platform the value was
// taken over.
inline constexpr EFI_GUID kVideoSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr UINTN kVideoSetupVariableSize = 4045;
inline constexpr UINTN kSetupGraphicsPlatformOffset = 3254;
inline constexpr const CHAR16* kGopPlatformDataName = u"NBGopPlatformData";
inline constexpr UINT16 kGopPlatformDataValue = 1;
inline constexpr UINT32 kGopPlatformDataAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// ---- Outside protocols ---------------------------------------------------------------------------
// The graphics platform protocol of the platform's graphics component. Used only when Revision
// is at least 1.
inline constexpr EFI_GUID kGraphicsPlatformProtocolGuid = {
    0x6FF23F1D, 0x877C, 0x4B1B, {0x93, 0xFC, 0xF1, 0x42, 0xB2, 0xEE, 0xA6, 0xA7}};
struct GraphicsPlatformProtocol;
typedef EFI_STATUS(EFIAPI* GRAPHICS_PLATFORM_GET)(GraphicsPlatformProtocol* This, UINT32* Value);
typedef EFI_STATUS(EFIAPI* GRAPHICS_PLATFORM_SET)(GraphicsPlatformProtocol* This, UINT32 Value);
struct GraphicsPlatformProtocol {
  UINT32 Revision;
  GRAPHICS_PLATFORM_GET GetLimit;
  GRAPHICS_PLATFORM_GET GetValue;
  GRAPHICS_PLATFORM_SET SetValue;
};
static_assert(sizeof(GraphicsPlatformProtocol) == 32);
static_assert(offsetof(GraphicsPlatformProtocol, GetLimit) == 8);
static_assert(offsetof(GraphicsPlatformProtocol, SetValue) == 24);

// Graphics drivers whose driver-binding handle carries this protocol are not native display
// drivers: the output selection leaves them alone.
inline constexpr EFI_GUID kExcludedGraphicsDriverGuid = {
    0x2362EA9C, 0x84E5, 0x4DFF, {0x83, 0xBC, 0xB5, 0xAC, 0xEC, 0xB5, 0x7C, 0xBB}};

// ---- Module state --------------------------------------------------------------------------------
// One per hooked driver binding: the binding and the Start it had before. The list lives for the
// rest of the boot.
struct StartHookRecord {
  EFI_DRIVER_BINDING_PROTOCOL* Binding;
  EFI_DRIVER_BINDING_PROTOCOL_START SavedStart;
  StartHookRecord* Next;
};

struct VideoState {
  BOOLEAN OutputDriverBound;  // BindVideoOutputDriver ran in this boot
  StartHookRecord* Hooks;     // in the order they were made
};
extern constinit VideoState gVideo;

// Forgets the hook records without freeing them (the pool they came from may be gone); for the
// start of a boot.
void ResetVideoState();

// ---- Operations ------------------------------------------------------------------------------------
// The driver that has `controller` open by driver: the agent of the first such open-protocol
// entry over every protocol of every handle, when that agent is itself a handle.
//   EFI_SUCCESS            *agent set
//   EFI_NOT_FOUND          no such driver
//   EFI_INVALID_PARAMETER  agent NULL
EFI_STATUS FindControllerDriver(EFI_HANDLE controller, EFI_HANDLE* agent);

// EFI_SUCCESS when `agent` does not carry kExcludedGraphicsDriverGuid and the controller behind
// `pciIo` is a display controller (base class 3); otherwise EFI_UNSUPPORTED.
EFI_STATUS IsNativeDisplayDriver(EFI_HANDLE agent, EFI_PCI_IO_PROTOCOL* pciIo);

// The base class code of the PCI function; 0xFF when it cannot be read.
UINT8 BaseClassOf(EFI_PCI_IO_PROTOCOL* pciIo);
// The handle's PCI I/O protocol, or NULL.
EFI_PCI_IO_PROTOCOL* PciIoOf(EFI_HANDLE handle);

// The Start that BindVideoOutputDriver puts into each native display driver's binding: with a
// stored output that is not produced yet, the driver is first asked for that output.
//   EFI_NOT_FOUND        This is not a hooked binding
//   EFI_ALREADY_STARTED  the stored output already has its graphics output
//   else what the driver's own Start returns
EFI_STATUS EFIAPI HookedStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                              EFI_DEVICE_PATH_PROTOCOL* remaining);

// What reading "ZelGopOutputDp" found.
enum class StoredOutput : UINT8 {
  Missing,    // not there, or it could not be read (no pool)
  Malformed,  // read, but its bytes are not one whole device path
  Usable,
};
// "ZelGopOutputDp" in a new pool buffer (the caller frees it) when it is usable, else NULL.
EFI_DEVICE_PATH_PROTOCOL* ReadStoredVideoOutput(StoredOutput* found);
// True when some graphics output handle has exactly `path` (same checked size, same bytes).
bool GraphicsOutputHasPath(const EFI_DEVICE_PATH_PROTOCOL* path);
// The last node before the End-Entire node of a well-formed path (the path itself when it has
// no node before its end).
const EFI_DEVICE_PATH_PROTOCOL* LastPathNode(const EFI_DEVICE_PATH_PROTOCOL* path);
// True when every node of `prefix` (up to its end node) equals the node at the same place in
// `path`, lengths and bytes.
bool PathBeginsWith(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* prefix);

// ---- Graphics root ports -------------------------------------------------------------------------
// Processor types, from the CPUID leaf 1 signature and the host bridge's device ID.
inline constexpr UINT8 kProcessorType0 = 0;
inline constexpr UINT8 kProcessorType2 = 2;
inline constexpr UINT8 kProcessorType4 = 4;
inline constexpr UINT32 kProcessorSignatureMask = 0x0FFF0FF0;

// `signature` is CPUID leaf 1 EAX already masked with kProcessorSignatureMask.
UINT8 ProcessorTypeOf(UINT32 signature, UINT16 hostBridgeDeviceId);
// The host bridge's device ID (offset 2 of PCI 0/0/0, found among `handles`; 0xFFFF when it is
// not there), and the processor type of this machine.
UINT8 DetectProcessorType(const EFI_HANDLE* pciHandles, UINTN count);

#pragma pack(push, 1)
// PciRoot(0)/Pci(device, function).
struct GraphicsRootPortPath {
  ACPI_HID_DEVICE_PATH Root;
  PCI_DEVICE_PATH Port;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(GraphicsRootPortPath) == 22);

// How many graphics root ports a processor type has (1 for type 2, else 3).
UINTN GraphicsRootPortCount(UINT8 processorType);
// Index 0: Pci(6,0); 1: Pci(1,0); 2: Pci(6,2).
GraphicsRootPortPath GraphicsRootPort(UINTN index);
