// The boot steps: every function of BootStepTable, in table order.
// Each step takes no arguments; the runner ignores what it returns.
#pragma once

#include "uefi/base.h"

typedef EFI_STATUS (*BootStep)();

// The fixed, ordered, NULL-terminated table the runner walks: 81 steps and the NULL entry.
inline constexpr UINTN kBootStepCount = 81;
extern const BootStep BootStepTable[kBootStepCount + 1];
// The name of each step, same order (diagnostics and tests).
extern const char* const BootStepNames[kBootStepCount];

// Steps whose work is not built yet (see pending_steps.cpp): NULL-terminated.
extern const BootStep PendingBootSteps[];
bool IsPendingBootStep(BootStep step);

EFI_STATUS EmptyStep1();
EFI_STATUS SnapshotHandlesForPlatform();
EFI_STATUS SyncSettingsSnapshot();
EFI_STATUS SignalPlatformEarlyEvent();
EFI_STATUS SyncSecureBootConfig();
EFI_STATUS SignalBdsStarted();
EFI_STATUS EmptyStep2();
EFI_STATUS EmptyStep3();
EFI_STATUS ConnectRootBridgesEarly();
EFI_STATUS WatchGopPlatformProtocol();
EFI_STATUS ConnectIntegratedGraphics();
EFI_STATUS PrepareUsbHostControllers();
EFI_STATUS PlatformHookAfterUsb();
EFI_STATUS HandlePendingPchReset();
EFI_STATUS SignalEndOfDxe();
EFI_STATUS LoadDeferredImages();
EFI_STATUS ConnectRootBridges();
EFI_STATUS SignalPlatformNotify();
EFI_STATUS RegisterExitBootServicesHook();
EFI_STATUS WatchMemoryTypeInformation();
EFI_STATUS ConnectVideoOutputPath();
EFI_STATUS BindVideoOutputDriver();
EFI_STATUS TryFastBoot();
EFI_STATUS DispatchExtraFirmwareVolume();
EFI_STATUS ReportConsoleOutProgress();
EFI_STATUS ConnectDisplayControllers();
EFI_STATUS ConnectConOut();
EFI_STATUS SignalConOutStarted();
EFI_STATUS ReportConsoleInProgress();
EFI_STATUS ConnectPs2Devices();
EFI_STATUS ConnectFlaggedVendorDevices();
EFI_STATUS ConnectUsbHostControllers();
EFI_STATUS ConnectConIn();
EFI_STATUS SignalConInStarted();
EFI_STATUS PlatformHookAfterConsoles();
EFI_STATUS ConnectAllHandles();
EFI_STATUS MarkBootStateAndNotify();
EFI_STATUS ProcessDriverOrder();
EFI_STATUS UpdateErrOut();
EFI_STATUS WaitForSetupHotKey();
EFI_STATUS UnblockRaidDriver();
EFI_STATUS ProcessSysPrepOrder();
EFI_STATUS SignalAllDriversConnected();
EFI_STATUS RunDxeDispatcher();
EFI_STATUS InitBootOptionLists();
EFI_STATUS RemoveDuplicateDiskOptions();
EFI_STATUS LoadBootOrder();
EFI_STATUS ResolveLegacyBootNext();
EFI_STATUS StripMissingDeviceMarker();
EFI_STATUS EmptyStep4();
EFI_STATUS DiscoverBootDevices();
EFI_STATUS FilterBootDevices();
EFI_STATUS DetectOsLoaders();
EFI_STATUS AddBuiltInApplicationOption();
EFI_STATUS MatchDevicesToOptions();
EFI_STATUS MarkWindowsBootManager();
EFI_STATUS DropUnmatchedFixedDisks();
EFI_STATUS CreateOptionsForNewDevices();
EFI_STATUS AddWindowsToGoOption();
EFI_STATUS RemoveBuiltInOptionUnderSecureBoot();
EFI_STATUS AssignBootGroups();
EFI_STATUS RefreshOptionNames();
EFI_STATUS RemoveStaleOptions();
EFI_STATUS ArrangeWindowsToGoOptions();
EFI_STATUS NumberNewOptions();
EFI_STATUS ApplyNewOptionPolicy();
EFI_STATUS SortBootOptions();
EFI_STATUS SetLegacyBootNext();
EFI_STATUS WriteDefaultBootOrder();
EFI_STATUS ApplyAssignedBootOrder();
EFI_STATUS WriteBootOptions();
EFI_STATUS WriteEfiOsBootOrder();
EFI_STATUS ApplyActBootOrder();
EFI_STATUS PatchFirmwareManagement();
EFI_STATUS CleanCapsuleVariables();
EFI_STATUS RunCapsuleHook();
EFI_STATUS ReclaimTaggedReservedMemory();
EFI_STATUS ApplySettingsTableA();
EFI_STATUS ApplySettingsTableB();
EFI_STATUS HandOffToBootManagerUi();
EFI_STATUS BootFromBootOrder();
