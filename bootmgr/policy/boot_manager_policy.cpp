// The Boot Manager Policy protocol and step HandOffToBootManagerUi.
#include "bootmgr/policy/boot_manager_policy.h"

#include "bootmgr/bootflow/boot_flow.h"
#include "bootmgr/bootoptions/boot_option.h"
#include "bootmgr/connect/connect.h"
#include "bootmgr/console/console_variables.h"
#include "bootmgr/steps/steps.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/variables.h"
#include "uefi/protocols/pci.h"

// Answers requests to connect a device path or a class of devices, and offers that service just
// before control goes to the boot menu. A network request searches the PCI functions and sends the
// network controllers through ConnectDevicePath; console and connect-all requests go to helpers.
// Both interface functions first test the caller's task priority level. HandOffToBootManagerUi
// installs this very object, not a copy, so it must stay in place while the interface is in use.
constinit EFI_BOOT_MANAGER_POLICY_PROTOCOL gBootManagerPolicy = {kBootManagerPolicyRevision, ConnectDevicePath,
                                                                  ConnectDeviceClass};

namespace {

inline constexpr UINT8 kPciClassNetwork = 0x02;
inline constexpr UINT32 kPciBaseClassOffset = 0x0B;

inline constexpr UINT32 kBootOptionSupport = 0x00000313;
inline constexpr UINT64 kOsIndicationsSupported = 0x1F;
// Without EFI_VARIABLE_NON_VOLATILE the two published variables last until the next reset, so they
// have to be written again in each boot.
inline constexpr UINT32 kPublishedAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The connect requests come from boot options and their drivers, which run at TPL_APPLICATION;
// a notification function asking from a higher level is refused. Raising to TPL_HIGH_LEVEL and
// restoring at once yields the caller's level.
bool CalledAtApplicationLevel() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  // ConnectDevicePath relies on this test: it uses the boot services later without checking the
  // pointer itself.
  if (bs == nullptr) return false;
  const EFI_TPL caller = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(caller);
  return caller == TPL_APPLICATION;
}

}  // namespace

EFI_STATUS EFIAPI ConnectDevicePath(EFI_BOOT_MANAGER_POLICY_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                    BOOLEAN Recursive) {
  if (!CalledAtApplicationLevel()) return EFI_UNSUPPORTED;
  if (DevicePath == nullptr) return ConnectEveryPresentHandle();
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_DEVICE_PATH_PROTOCOL* previous = nullptr;
  EFI_HANDLE handle = nullptr;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL* remaining = DevicePath;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &handle);
    if (EFI_ERROR(status)) return status;
    if (remaining == nullptr) return EFI_NOT_FOUND;
    if (remaining->Type == END_DEVICE_PATH_TYPE) break;
    if (remaining == previous) return EFI_NOT_FOUND;
    previous = remaining;
    status = bs->ConnectController(handle, nullptr, remaining, FALSE);
    if (EFI_ERROR(status)) return status;
  }
  return bs->ConnectController(handle, nullptr, nullptr, Recursive);
}

EFI_STATUS EFIAPI ConnectDeviceClass(EFI_BOOT_MANAGER_POLICY_PROTOCOL*, EFI_GUID* Class) {
  if (!CalledAtApplicationLevel()) return EFI_UNSUPPORTED;
  if (Class == nullptr) return EFI_INVALID_PARAMETER;
  if (*Class == EFI_BOOT_MANAGER_POLICY_CONSOLE_GUID) {
    ConnectConsoleVariable(u"ConOut");
    ConnectConsoleVariable(u"ConIn");
    return EFI_SUCCESS;
  }
  if (*Class == EFI_BOOT_MANAGER_POLICY_NETWORK_GUID) return ConnectNetworkDevices();
  if (*Class == EFI_BOOT_MANAGER_POLICY_CONNECT_ALL_GUID) return ConnectEveryPresentHandle();
  return EFI_NOT_FOUND;
}

EFI_STATUS ConnectNetworkDevices() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return EFI_NOT_READY;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &raw);
  if (EFI_ERROR(status)) return status;
  PoolPtr<EFI_HANDLE> handles(raw);

  // Starts as an error so that the first connection replaces it; a success then stays. Results of
  // EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_NOT_FOUND in that order give EFI_SUCCESS.
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pciIo))) ||
        pciIo == nullptr)
      continue;
    UINT8 baseClass = 0;
    if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, kPciBaseClassOffset, 1, &baseClass)) ||
        baseClass != kPciClassNetwork)
      continue;
    EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(handles[i]);
    if (path == nullptr) continue;
    EFI_STATUS connected = ConnectDevicePath(nullptr, path, TRUE);
    if (EFI_ERROR(result)) result = connected;
  }
  return result;
}

void PublishBootCapabilities() {
  UINT32 bootOptionSupport = kBootOptionSupport;
  WriteVariableIfChanged(u"BootOptionSupport", &EFI_GLOBAL_VARIABLE, kPublishedAttributes, sizeof(bootOptionSupport),
                         &bootOptionSupport);
  UINT64 osIndicationsSupported = kOsIndicationsSupported;
  WriteVariableIfChanged(u"OsIndicationsSupported", &EFI_GLOBAL_VARIABLE, kPublishedAttributes,
                         sizeof(osIndicationsSupported), &osIndicationsSupported);
}

bool TakeFirmwareUiRequest() {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  // Little endian: the request bit is bit 0 of the first byte. A value written with fewer than
  // its eight bytes refuses fast boot as the full one does, so it is taken the same way and
  // written back with the size it has.
  UINT8 indications[sizeof(UINT64)] = {};
  UINTN size = sizeof(indications);
  UINT32 attributes = 0;
  if (EFI_ERROR(rt->GetVariable(const_cast<CHAR16*>(u"OsIndications"), &EFI_GLOBAL_VARIABLE, &attributes, &size,
                                indications)) ||
      size == 0 || size > sizeof(indications) || (indications[0] & EFI_OS_INDICATIONS_BOOT_TO_FW_UI) == 0)
    return false;
  // The request is for this boot only: the bit goes, the others stay as the OS wrote them.
  indications[0] = static_cast<UINT8>(indications[0] & ~EFI_OS_INDICATIONS_BOOT_TO_FW_UI);
  rt->SetVariable(const_cast<CHAR16*>(u"OsIndications"), &EFI_GLOBAL_VARIABLE, attributes, size, indications);
  return true;
}

EFI_STATUS HandOffToBootManagerUi() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  if (bs == nullptr || rt == nullptr) return EFI_NOT_READY;

  PublishBootCapabilities();
  // The OS asked for the firmware's user interface: the boot menu component is told as for a
  // setup key pressed during the POST delay.
  if (TakeFirmwareUiRequest()) {
    UINT32 flow = kBootFlowSetupKey;
    rt->SetVariable(const_cast<CHAR16*>(u"BootFlow"), const_cast<EFI_GUID*>(&kBootFlowVariableGuid),
                    kBootFlowAttributes, sizeof(flow), &flow);
  }

  EFI_HANDLE policyHandle = nullptr;
  bs->InstallProtocolInterface(&policyHandle, &EFI_BOOT_MANAGER_POLICY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                               &gBootManagerPolicy);

  // From here on the boot options live only in their variables.
  DropAllBootOptions();

  BootMenuProtocol* menu = nullptr;
  if (!EFI_ERROR(bs->LocateProtocol(&kBootMenuProtocolGuid, nullptr, reinterpret_cast<void**>(&menu))) &&
      menu != nullptr && menu->Enter != nullptr)
    menu->Enter();
  return EFI_SUCCESS;
}
