// Step BootFromBootOrder: when nothing else has booted, the one-shot "BootNext" option is tried
// first (its variable deleted before, so that it is tried once), then every non-legacy option
// named in "BootOrder" that may be booted without being asked for: active, and of the boot
// category (an application option runs only when chosen). Hidden options are booted like the
// others; a number listed twice is tried once.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/loadoptions/option_variables.h"
#include "bootmgr/steps/steps.h"
#include "common/byte_reader.h"
#include "common/image_context.h"
#include "common/pool.h"

namespace {

enum class Request { Chosen, Automatic };

// Reads and launches the option of `number`. A chosen option ("BootNext") is launched whatever
// its attributes; an automatic one only when it is active and of the boot category.
EFI_STATUS TryOption(UINT16 number, Request request, VariableBuffer& option) {
  UINTN size = 0;
  EFI_STATUS status = ReadOptionVariable(OptionKind::Boot, number, option, &size);
  if (EFI_ERROR(status)) return status;
  // An option whose description or first device path does not close inside the variable
  // cannot be launched.
  LoadOptionView view;
  if (!ViewLoadOption(option.Data, size, &view)) return EFI_NOT_FOUND;
  if (view.FilePath->Type == BBS_DEVICE_PATH) return EFI_UNSUPPORTED;
  if (request == Request::Automatic && !IsAutomaticBootOption(view.Attributes)) return EFI_UNSUPPORTED;
  return LaunchLoadOption(view.FilePath, number, view.OptionalData, view.OptionalDataSize);
}

}  // namespace

bool IsAutomaticBootOption(UINT32 attributes) {
  return (attributes & LOAD_OPTION_ACTIVE) != 0 && (attributes & LOAD_OPTION_CATEGORY) == LOAD_OPTION_CATEGORY_BOOT;
}

EFI_STATUS TakeBootNext(UINT16* number) {
  UINT16 value = 0;
  UINTN size = sizeof(value);
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  const EFI_STATUS status = rt->GetVariable(const_cast<CHAR16*>(u"BootNext"), &EFI_GLOBAL_VARIABLE, nullptr, &size, &value);
  if (status == EFI_NOT_FOUND) return status;
  // Whatever it holds, it is used up: a "BootNext" of another size is deleted too.
  rt->SetVariable(const_cast<CHAR16*>(u"BootNext"), &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
  if (EFI_ERROR(status) || size != sizeof(value)) return EFI_NOT_FOUND;
  *number = value;
  return EFI_SUCCESS;
}

EFI_STATUS BootFromBootOrder() {
  VariableBuffer option = {};
  UINT16 next = 0;
  EFI_STATUS status = EFI_NOT_FOUND;
  if (!EFI_ERROR(TakeBootNext(&next))) status = TryOption(next, Request::Chosen, option);

  VariableBuffer order = {};
  UINTN orderSize = 0;
  const EFI_STATUS read = ReadGlobalVariable(u"BootOrder", order, &orderSize);
  if (EFI_ERROR(read)) {
    FreePool(order.Data);
    FreePool(option.Data);
    return read;
  }

  const ByteReader entries(order.Data, orderSize);
  for (UINTN i = 0; i < orderSize / sizeof(UINT16); ++i) {
    UINT16 number;
    if (!entries.Read(i * sizeof(UINT16), number)) break;
    bool seen = false;
    for (UINTN j = 0; j < i && !seen; ++j) {
      UINT16 earlier;
      seen = entries.Read(j * sizeof(UINT16), earlier) && earlier == number;
    }
    if (seen) continue;
    status = TryOption(number, Request::Automatic, option);
  }
  FreePool(option.Data);
  FreePool(order.Data);
  return status;
}
