// Fast boot: step TryFastBoot starts the option that booted last time straight after the early
// platform steps. A gate of ordered checks decides whether it may be tried; the fast path then
// connects only what the target needs, checks that the target is still first in "BootOrder"
// and still present, and starts it (here, or through the boot menu component with the
// FastBootLaunch protocol); when the gate refuses, a path step fails or the target returns, the
// fallback undoes the path's changes and invalidates the records, and the normal boot goes on.
//
// The gate, the path, the fallback and the PCI pass are ordered, NULL-terminated lists fixed at
// build time: a platform adds or removes a check or a step by editing a list below.
#pragma once

#include "bootmgr/fastboot/fast_boot_policy.h"
#include "uefi/protocols/hii.h"
#include "uefi/system_table.h"

// ---- FastBootLaunch ------------------------------------------------------------------------------
// Installed on a new handle when the fast path hands over to the boot menu component; never
// uninstalled. The component may call the three functions at any later time.
inline constexpr EFI_GUID kFastBootLaunchProtocolGuid = {
    0x30CB7768, 0xECDE, 0x445A, {0xBA, 0xAC, 0x66, 0x54, 0x45, 0x09, 0x55, 0x22}};
typedef EFI_STATUS(EFIAPI* FAST_BOOT_LAUNCH)();
typedef EFI_STATUS(EFIAPI* FAST_BOOT_CONNECT_CON_IN)();
typedef UINT8(EFIAPI* FAST_BOOT_IS_LAUNCHED)();
struct FastBootLaunchProtocol {
  FAST_BOOT_LAUNCH Launch;  // the launch routine when Mode is 1, else one that does nothing
  FAST_BOOT_CONNECT_CON_IN ConnectConIn;
  FAST_BOOT_IS_LAUNCHED IsLaunched;
};
static_assert(sizeof(FastBootLaunchProtocol) == 24);

// ---- Outside protocols read by the fast path -------------------------------------------------------
// The console-state protocol: its interface points at a structure whose byte 0x2F is the
// console state that the fast path clears and the launch sets.
inline constexpr EFI_GUID kConsoleStateProtocolGuid = {
    0x5859CB76, 0x6BEF, 0x468A, {0xBE, 0x2D, 0xB3, 0xDD, 0x1A, 0x27, 0xF0, 0x12}};
inline constexpr UINTN kConsoleStateByteOffset = 0x2F;
// The USB stack's device-table function, at byte 0x68 of the USB stack protocol's interface:
// (table, count, get). get TRUE with a NULL table returns the count, get TRUE with a table
// fills it, get FALSE installs the given table.
typedef EFI_STATUS(EFIAPI* USB_STACK_DEVICE_TABLE)(VOID* Table, UINT8* Count, BOOLEAN Get);
inline constexpr UINTN kUsbStackDeviceTableOffset = 0x68;
inline constexpr UINTN kUsbDeviceTableEntrySize = 16;

// ---- Variables -------------------------------------------------------------------------------------
// The platform vendor's GUID of "RuvoWarningRomdataCorrupted", "RuvoAssignedBootOrder",
// "RuvoHddPasswordExist" and "RuvoOpalPasswordExist".
inline constexpr EFI_GUID kRuvoVariableGuid = {
    0x607005D5, 0x3F75, 0x4B2E, {0x98, 0xF0, 0x85, 0xBA, 0x66, 0x79, 0x7A, 0x3E}};
inline constexpr EFI_GUID kFastBootSetupGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr UINTN kFastBootSetupSize = 4045;
inline constexpr UINTN kSetupAntiTamperFirmwareCheck = 3042;
inline constexpr UINTN kRomdataWarningMaxSize = 32;
inline constexpr EFI_GUID kTavrinSetupGuid = {
    0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
inline constexpr UINTN kTavrinSetupSize = 257;
inline constexpr UINTN kTavrinSecondField = 128;

// "BootFlow" while the boot menu component runs on behalf of the fast path.
inline constexpr UINT32 kBootFlowFastBootMenu = 7;
inline constexpr UINT32 kBootFlowStopsFastPath = 4;

inline constexpr UINT32 kProgressFastBootLoad = 0x03090001;
inline constexpr UINT32 kProgressConsoleOut = 0x01030000;
inline constexpr UINT32 kProgressConsoleIn = 0x01010000;
inline constexpr UINT16 kPostCodePort = 0x80;
inline constexpr UINT16 kFastBootPostCode = 0x00FB;

// At most this many unequal comparisons while looking for an option's path at the tail of the
// target's path, and at most this many "BootOrder" entries scanned.
inline constexpr UINTN kTailCompareLimit = 50;
inline constexpr UINTN kBootOrderScanLimit = 256;

// ---- Hook lists --------------------------------------------------------------------------------------
// Gate checks: true lets fast boot proceed; each gets the address of the "Setup" copy.
typedef bool (*FastBootGateCheck)(const UINT8* setup);
extern const FastBootGateCheck FastBootGate[];
// Path steps: walking stops at the first error.
typedef EFI_STATUS (*FastBootPathStep)();
extern const FastBootPathStep FastBootPath[];
inline constexpr UINTN kFastBootPathLength = 17;
// Fallback entries and PCI hooks: results are not used.
typedef void (*FastBootFallbackStep)();
extern const FastBootFallbackStep FastBootFallback[];
typedef void (*FastBootPciHook)();
extern const FastBootPciHook FastBootPciHooks[];

// The gate checks, in list order.
bool BootNextAndModeCheck(const UINT8* setup);
bool CapsuleAndOsIndicationsCheck(const UINT8* setup);
bool NoUpdateCapsulePending(const UINT8* setup);
bool AssignedOrderCheck(const UINT8* setup);
bool DiskPasswordCheck(const UINT8* setup);
bool OpalPasswordCheck(const UINT8* setup);
bool SetupDataCheck(const UINT8* setup);

// Path step 4 on its own: the first active "BootOrder" option must be the target (by number,
// or by its path standing at the tail of the target's path, which renumbers the target).
//   EFI_SUCCESS      the target is first; BootOptionNumber may have been rewritten
//   EFI_UNSUPPORTED  another option is first, none is active, or "BootOrder" is empty
//   else             the read error of "BootOrder" or of a Boot#### option
EFI_STATUS VerifyTargetInBootOrder();
// Path step 16 on its own (DirectLaunch 0): installs FastBootLaunch and calls the boot menu
// component with "BootFlow" 7 around the call. EFI_ABORTED after the call; else the failure of
// locating the component, of the installation or of the "BootFlow" write.
EFI_STATUS HandOverToBootMenu();

// First FastBootLaunch function and last action of the direct path: loads the target of the
// policy's BootRecord and starts it. Returns StartImage's status, or the failure of LoadImage
// or of the loaded image protocol (EFI_NOT_FOUND without a policy or a well-formed target).
EFI_STATUS EFIAPI Launch();
// The TargetLaunched flag.
UINT8 EFIAPI IsLaunched();

// Connects the consoles the fast-boot policy asks for, in place of the console steps.
void FastBootConnectConsoles();

// ---- State ---------------------------------------------------------------------------------------
struct FastBootState {
  UINT8 Setup[kFastBootSetupSize];  // the copy of "Setup" TryFastBoot reads
  FastBootPolicy* Policy;           // located by TryFastBoot
  FastBootServices* Services;       // located at the start of the fast path
  EFI_HANDLE TargetImage;           // LoadImage's handle of the target
  UINT8 TargetLaunched;             // 1 from just before StartImage until the records go
  EFI_HII_HANDLE HiiHandle;         // the package list the fast path registered
  BOOLEAN LaunchInstalled;          // FastBootLaunch is on its handle
  // Written by FastBootConnectConsoles, consumed by the fallback.
  UINT8* ConsoleState;              // the console-state structure, NULL when not located
  UINT8 SavedConsoleState;
  BOOLEAN UsbTableSwapped;
  UINT8* SavedUsbTable;             // kUsbDeviceTableEntrySize bytes per entry
  UINT8 SavedUsbCount;              // trailing zero entry included
  // The shell-protocol notifications the launch leaves behind.
  VOID* ShellRegistration[2];
};
extern constinit FastBootState gFastBoot;
extern constinit FastBootLaunchProtocol gFastBootLaunch;

// Forgets the state of an earlier load (nothing is freed: that pool may be gone). Run by the
// first step of the boot, before anything may invalidate the records.
void ResetFastBootState();

// GetVariable through the driver's runtime services; EFI_NOT_READY before it has them.
EFI_STATUS FastBootGetVariable(const CHAR16* name, const EFI_GUID& guid, UINT32* attributes, UINTN* size, void* data);
