// libFuzzer target for the secure boot setup variables: the platform configuration ("CNFG") and
// "SecureBootSetup" as the synchronisation reads and rewrites them, "db" as the vendor
// certificate check walks it, and the extra volume's dispatch that "SecureBootSetup" gates.
#include "fuzz/variable_steps.h"

namespace {
constexpr const char16_t* kNames[] = {u"CNFG", u"SecureBootSetup", u"db", u"dbx", u"SecureBoot", u"SetupMode",
                                      u"PK", u"KEK"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunVariableSteps(
      data, size, kNames, fuzz::kNoHobs,
      [] {
        SyncSecureBootConfig();
        DispatchExtraFirmwareVolume();
      },
      fuzz::InstallPlatformReset);
}
