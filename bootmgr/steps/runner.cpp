// Entry of the BDS architectural protocol: prepares the shared facts of the boot and walks
// BootStepTable, giving the platform's step hook its turn before every position.
#include "bootmgr/entry/driver_state.h"
#include "bootmgr/entry/protocols.h"
#include "bootmgr/steps/steps.h"
#include "common/config_tables.h"
#include "common/image_context.h"
#include "uefi/hob.h"
#include "uefi/protocols/boot_step_hook.h"

namespace {

// The default boot timeout: one second, written only when "Timeout" does not exist at all.
void EnsureDefaultTimeout() {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  UINTN size = 0;
  EFI_STATUS status = rt->GetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr);
  if (status != EFI_NOT_FOUND) return;
  UINT16 oneSecond = 1;
  rt->SetVariable(u"Timeout", &EFI_GLOBAL_VARIABLE,
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                  sizeof(oneSecond), &oneSecond);
}

void RecordHandlesAtEntry() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) {
    count = 0;
    handles = nullptr;
  }
  gBds.HandlesAtEntryCount = count;
  gBds.HandlesAtEntry = handles;
}

}  // namespace

void EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL*) {
  EnsureDefaultTimeout();
  RecordHandlesAtEntry();
  gBds.BootModeAtEntry = PhitBootMode();
  gBds.OptionLoadMode = (gBds.BootModeAtEntry == BOOT_ON_FLASH_UPDATE || gBds.BootModeAtEntry == BOOT_IN_RECOVERY_MODE)
                            ? kOptionLoadModeNone
                            : kOptionLoadModeNormal;

  BootStepHookProtocol* hook = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateProtocol(&BOOT_STEP_HOOK_PROTOCOL_GUID, nullptr,
                                                    reinterpret_cast<void**>(&hook))))
    hook = nullptr;

  for (const BootStep* step = BootStepTable; *step != nullptr; ++step) {
    if (hook != nullptr) hook->BeforeStep(hook);
    (*step)();
  }
}
