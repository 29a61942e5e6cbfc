// Step BootFromBootOrder: when nothing else has booted, every non-legacy option named in
// "BootOrder" is launched in turn, active or not, hidden or not.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/loadoptions/option_variables.h"
#include "bootmgr/steps/steps.h"
#include "common/byte_reader.h"
#include "common/pool.h"

EFI_STATUS BootFromBootOrder() {
  VariableBuffer order = {};
  UINTN orderSize = 0;
  EFI_STATUS status = ReadGlobalVariable(u"BootOrder", order, &orderSize);
  if (EFI_ERROR(status)) {
    FreePool(order.Data);
    return status;
  }

  VariableBuffer option = {};
  const ByteReader entries(order.Data, orderSize);
  for (UINTN i = 0; i < orderSize / sizeof(UINT16); ++i) {
    UINT16 number;
    if (!entries.Read(i * sizeof(UINT16), number)) break;
    UINTN size = 0;
    status = ReadOptionVariable(OptionKind::Boot, number, option, &size);
    if (EFI_ERROR(status)) continue;
    // An option whose description or first device path does not close inside the variable
    // cannot be launched.
    LoadOptionView view;
    if (!ViewLoadOption(option.Data, size, &view)) continue;
    if (view.FilePath->Type == BBS_DEVICE_PATH) continue;
    status = LaunchLoadOption(view.FilePath, number, view.OptionalData, view.OptionalDataSize);
  }
  FreePool(option.Data);
  FreePool(order.Data);
  return status;
}
