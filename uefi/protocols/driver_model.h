// Driver model protocols: driver binding (Supported/Start/Stop), component name and component
// name 2, the bus-specific and platform driver overrides, driver diagnostics 2, the driver's
// supported UEFI version and the driver family override.
#pragma once

#include "uefi/base.h"

// Declares the binary interfaces through which firmware and drivers find and manage each other; it
// holds layouts and function pointer types, and no executable code. A protocol with functions
// follows one pattern: a GUID, a forward declaration so that the function types can take a This
// pointer, those types, then the table itself. Firmware probes a controller with Supported,
// attaches the driver with Start and detaches it with Stop, while the override tables influence
// which drivers are tried first. Member order and width are the contract with separately built
// binaries, and the static_asserts pin them for 8-byte pointers.
struct EFI_DEVICE_PATH_PROTOCOL;

// ---- Driver binding ------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};

struct EFI_DRIVER_BINDING_PROTOCOL;

// A probe that may run many times on one controller, so it must leave the device state unchanged
// and close whatever it opened before returning. For a bus driver, RemainingDevicePath can narrow
// the question to one child; null sets no such limit.
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_PROTOCOL_SUPPORTED)(
    IN EFI_DRIVER_BINDING_PROTOCOL* This, IN EFI_HANDLE ControllerHandle,
    IN EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath OPTIONAL);
// Must be called with a controller and path for which Supported has just succeeded, so Start may
// rely on those checks and need not repeat them.
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_PROTOCOL_START)(
    IN EFI_DRIVER_BINDING_PROTOCOL* This, IN EFI_HANDLE ControllerHandle,
    IN EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath OPTIONAL);
// Bus drivers are stopped in two steps. With three children, the first call passes
// NumberOfChildren 3 and their handles; a later call passes 0 and releases the controller itself.
// Freeing the parent's resources in the first step would break children that are still running.
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_PROTOCOL_STOP)(IN EFI_DRIVER_BINDING_PROTOCOL* This,
                                                             IN EFI_HANDLE ControllerHandle,
                                                             IN UINTN NumberOfChildren,
                                                             IN EFI_HANDLE* ChildHandleBuffer OPTIONAL);

struct EFI_DRIVER_BINDING_PROTOCOL {
  // Static, so it takes no room in the table and Supported stays at offset 0. Code that knows just
  // the type can get the GUID from it.
  static constexpr EFI_GUID Guid = EFI_DRIVER_BINDING_PROTOCOL_GUID;

  EFI_DRIVER_BINDING_PROTOCOL_SUPPORTED Supported;
  EFI_DRIVER_BINDING_PROTOCOL_START Start;
  EFI_DRIVER_BINDING_PROTOCOL_STOP Stop;
  // Ranks competing drivers: where no override decides, the binding with the higher value is tried
  // first.
  UINT32 Version;
  // The loaded image that owns this binding. It can differ from DriverBindingHandle, because one
  // image may install several bindings on separate handles.
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
// Version ends at byte 28, so four bytes of padding bring the next handle to an 8-byte boundary at
// 32.
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40);

// ---- Component name (ISO 639-2 languages) and component name 2 (RFC 4646 languages) --------
inline constexpr EFI_GUID EFI_COMPONENT_NAME_PROTOCOL_GUID = {
    0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// The two name tables have the same layout, so the GUID is what tells a caller which language code
// format to pass.
inline constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID = {
    0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};

struct EFI_COMPONENT_NAME_PROTOCOL;
struct EFI_COMPONENT_NAME2_PROTOCOL;

// DriverName receives a pointer to the driver's string; no caller buffer is filled, which is why
// no size is passed.
typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME_GET_DRIVER_NAME)(IN EFI_COMPONENT_NAME_PROTOCOL* This,
                                                               IN CHAR8* Language,
                                                               OUT CHAR16** DriverName);
// A null ChildHandle asks for the name of the controller itself; otherwise the name wanted is that
// of a child the bus driver created on it.
typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(
    IN EFI_COMPONENT_NAME_PROTOCOL* This, IN EFI_HANDLE ControllerHandle,
    IN EFI_HANDLE ChildHandle OPTIONAL, IN CHAR8* Language, OUT CHAR16** ControllerName);

struct EFI_COMPONENT_NAME_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_COMPONENT_NAME_PROTOCOL_GUID;

  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  // Three-letter codes run together without a separator: "engfra" lists two languages, so a reader
  // steps three characters at a time.
  CHAR8* SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);

typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME2_GET_DRIVER_NAME)(
    IN EFI_COMPONENT_NAME2_PROTOCOL* This, IN CHAR8* Language, OUT CHAR16** DriverName);
typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)(
    IN EFI_COMPONENT_NAME2_PROTOCOL* This, IN EFI_HANDLE ControllerHandle,
    IN EFI_HANDLE ChildHandle OPTIONAL, IN CHAR8* Language, OUT CHAR16** ControllerName);

// Kept as a separate type although it matches the older table member for member, so the compiler
// rejects passing one as This to the other.
struct EFI_COMPONENT_NAME2_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_COMPONENT_NAME2_PROTOCOL_GUID;

  EFI_COMPONENT_NAME2_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME GetControllerName;
  // Codes here vary in length and are separated by semicolons, as in "en;fr-FR". The
  // three-character stepping used for the older table would split them wrongly.
  CHAR8* SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24);
static_assert(offsetof(EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages) == 16);

// ---- Bus specific driver override ----------------------------------------------------------
inline constexpr EFI_GUID EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID = {
    0x3BC1B285, 0x8A15, 0x4A82, {0xAA, 0xBF, 0x4D, 0x7D, 0x13, 0xFB, 0x32, 0x65}};

struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL;

// Works as an iterator: pass a null handle to get the first driver, then pass back the handle last
// returned to get the next, until EFI_NOT_FOUND. The order of results is the order of preference.
typedef EFI_STATUS(EFIAPI* EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_GET_DRIVER)(
    IN EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL* This, IN OUT EFI_HANDLE* DriverImageHandle);

struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID;

  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_GET_DRIVER GetDriver;
};
static_assert(sizeof(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL) == 8);

// ---- Platform driver override --------------------------------------------------------------
inline constexpr EFI_GUID EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID = {
    0x6B30C738, 0xA391, 0x11D4, {0x9A, 0x3B, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

struct EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL;

// Iterates like the bus-specific GetDriver, but takes the controller as an argument because one
// table serves the whole platform.
typedef EFI_STATUS(EFIAPI* EFI_PLATFORM_DRIVER_OVERRIDE_GET_DRIVER)(
    IN EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* This, IN EFI_HANDLE ControllerHandle,
    IN OUT EFI_HANDLE* DriverImageHandle);
// Covers preferred drivers that are not loaded yet, so it yields device paths where GetDriver
// yields image handles.
typedef EFI_STATUS(EFIAPI* EFI_PLATFORM_DRIVER_OVERRIDE_GET_DRIVER_PATH)(
    IN EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* This, IN EFI_HANDLE ControllerHandle,
    IN OUT EFI_DEVICE_PATH_PROTOCOL** DriverImagePath);
// Closes the loop after GetDriverPath: the caller loads the image from that path and reports the
// resulting handle, which lets GetDriver return it later.
typedef EFI_STATUS(EFIAPI* EFI_PLATFORM_DRIVER_OVERRIDE_DRIVER_LOADED)(
    IN EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* This, IN EFI_HANDLE ControllerHandle,
    IN EFI_DEVICE_PATH_PROTOCOL* DriverImagePath, IN EFI_HANDLE DriverImageHandle);

struct EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID;

  EFI_PLATFORM_DRIVER_OVERRIDE_GET_DRIVER GetDriver;
  EFI_PLATFORM_DRIVER_OVERRIDE_GET_DRIVER_PATH GetDriverPath;
  EFI_PLATFORM_DRIVER_OVERRIDE_DRIVER_LOADED DriverLoaded;
};
static_assert(sizeof(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL) == 24);

// ---- Driver diagnostics 2 ------------------------------------------------------------------
inline constexpr EFI_GUID EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID = {
    0x4D330321, 0x025F, 0x4AAC, {0x90, 0xD8, 0x5E, 0xD9, 0x00, 0x17, 0x3B, 0x63}};

// The fixed UINT32 base keeps the argument four bytes wide under any compiler setting. The last
// enumerator is 4, a bound for range checks and not a diagnostic to request.
enum EFI_DRIVER_DIAGNOSTIC_TYPE : UINT32 {
  EfiDriverDiagnosticTypeStandard = 0,
  EfiDriverDiagnosticTypeExtended = 1,
  EfiDriverDiagnosticTypeManufacturing = 2,
  EfiDriverDiagnosticTypeCancel = 3,
  EfiDriverDiagnosticTypeMaximum
};

struct EFI_DRIVER_DIAGNOSTICS2_PROTOCOL;

// The driver allocates Buffer from pool and the caller frees it. It starts with a NUL-terminated
// string, and further data laid out according to ErrorType may follow, so use BufferSize rather
// than the string length to find its end.
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_DIAGNOSTICS2_RUN_DIAGNOSTICS)(
    IN EFI_DRIVER_DIAGNOSTICS2_PROTOCOL* This, IN EFI_HANDLE ControllerHandle,
    IN EFI_HANDLE ChildHandle OPTIONAL, IN EFI_DRIVER_DIAGNOSTIC_TYPE DiagnosticType,
    IN CHAR8* Language, OUT EFI_GUID** ErrorType, OUT UINTN* BufferSize, OUT CHAR16** Buffer);

struct EFI_DRIVER_DIAGNOSTICS2_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID;

  EFI_DRIVER_DIAGNOSTICS2_RUN_DIAGNOSTICS RunDiagnostics;
  CHAR8* SupportedLanguages;
};
static_assert(sizeof(EFI_DRIVER_DIAGNOSTICS2_PROTOCOL) == 16);

// ---- Driver supported UEFI version ---------------------------------------------------------
inline constexpr EFI_GUID EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL_GUID = {
    0x5C198761, 0x16A8, 0x4E69, {0x97, 0x2C, 0x89, 0xD6, 0x79, 0x54, 0xF8, 0x1D}};

// Pure data with no functions: the driver installs it, and a reader looks at the fields directly.
struct EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL_GUID;

  UINT32 Length;           // size of this structure
  UINT32 FirmwareVersion;  // the UEFI revision the driver conforms to, as in the system table
};
static_assert(sizeof(EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL) == 8);

// ---- Driver family override ----------------------------------------------------------------
inline constexpr EFI_GUID EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID = {
    0xB1EE129E, 0xDA36, 0x4181, {0x91, 0xF8, 0x04, 0xA4, 0x92, 0x37, 0x66, 0xA7}};

struct EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL;

// Returns the number itself rather than an EFI_STATUS, so there is no way to report failure.
// Higher values take precedence.
typedef UINT32(EFIAPI* EFI_DRIVER_FAMILY_OVERRIDE_GET_VERSION)(IN EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL* This);

struct EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID;

  EFI_DRIVER_FAMILY_OVERRIDE_GET_VERSION GetVersion;
};
static_assert(sizeof(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL) == 8);
