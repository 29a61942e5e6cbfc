// The boot step hook: a protocol a platform (or a test) installs to be called before every
// step the boot manager's runner takes. A producer may keep its own data behind the one member.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID BOOT_STEP_HOOK_PROTOCOL_GUID = {
    0xC7A047A8, 0x82B1, 0x48DB, {0x8E, 0x6A, 0x7B, 0x27, 0xCC, 0x7C, 0x56, 0x1F}};

struct BootStepHookProtocol;
typedef VOID(EFIAPI* BOOT_STEP_HOOK_BEFORE_STEP)(BootStepHookProtocol* This);
struct BootStepHookProtocol {
  BOOT_STEP_HOOK_BEFORE_STEP BeforeStep;
};
