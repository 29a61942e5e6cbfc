// Step WaitForSetupHotKey: the POST delay. Once a second for "FbPostTime" seconds the console
// input is asked for a key stroke; a setup key (Delete, F2 or '.') is recorded in "BootFlow"
// for the boot menu component, Escape ends the wait at once.
#include "bootmgr/bootflow/boot_flow.h"
#include "bootmgr/steps/steps.h"
#include "common/config_tables.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/hob.h"

namespace {

inline constexpr UINTN kOneSecondMicroseconds = 1000000;

// Reads one byte of a setup variable of `size` bytes; false when the variable cannot be read or
// is too short to hold the byte.
bool ReadSetupByte(const CHAR16* name, const EFI_GUID& guid, UINTN size, UINTN offset, UINT8* value) {
  PoolPtr<UINT8> buffer(AllocZeroedBootPool(size));
  if (!buffer) return false;
  UINTN read = size;
  if (EFI_ERROR(gImage.RuntimeServices->GetVariable(name, &guid, nullptr, &read, buffer.Get()))) return false;
  if (read <= offset) return false;
  *value = buffer[offset];
  return true;
}

bool IsSetupKey(const EFI_INPUT_KEY& key) {
  return key.ScanCode == SCAN_DELETE || key.ScanCode == SCAN_F2 || key.UnicodeChar == u'.';
}

}  // namespace

EFI_STATUS WaitForSetupHotKey() {
  const UINT32 bootMode = PhitBootMode();
  if (bootMode == BOOT_ON_FLASH_UPDATE || bootMode == BOOT_IN_RECOVERY_MODE) return EFI_SUCCESS;

  // Without "TavrinSetup" the wait stays enabled; without "Setup" there is no delay.
  UINT8 waitEnabled = 1;
  ReadSetupByte(u"TavrinSetup", kTavrinSetupVariableGuid, kTavrinSetupVariableSize, kTavrinSetupWaitEnableOffset,
                &waitEnabled);
  UINT8 delay = 0;
  if (!ReadSetupByte(u"Setup", kSetupVariableGuid, kSetupVariableSize, kSetupPostDelayOffset, &delay))
    return EFI_SUCCESS;
  if (delay == 0 || waitEnabled == 0) return EFI_SUCCESS;

  for (UINT16 second = 0; second < delay; ++second) {
    gImage.BootServices->Stall(kOneSecondMicroseconds);
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conIn = gImage.SystemTable->ConIn;
    if (conIn == nullptr) continue;
    EFI_INPUT_KEY key = {};
    if (EFI_ERROR(conIn->ReadKeyStroke(conIn, &key))) continue;
    if (key.ScanCode == SCAN_ESC) return EFI_SUCCESS;
    if (IsSetupKey(key)) {
      UINT32 flow = kBootFlowSetupKey;
      gImage.RuntimeServices->SetVariable(u"BootFlow", &kBootFlowVariableGuid, kBootFlowAttributes, sizeof(flow), &flow);
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}
