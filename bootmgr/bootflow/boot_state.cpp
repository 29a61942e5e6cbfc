#include "bootmgr/bootflow/boot_state.h"

#include "common/image_context.h"
#include "common/pool.h"
#include "common/variables.h"

bool BootStateExists() {
  void* buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadVariableAlloc(u"BootState", &kBootStateVariableGuid, &buffer, &size);
  FreePool(buffer);
  return !EFI_ERROR(status);
}

void CreateBootState() {
  UINT8 marker = 0;
  gImage.RuntimeServices->SetVariable(u"BootState", &kBootStateVariableGuid,
                                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(marker),
                                      &marker);
}
