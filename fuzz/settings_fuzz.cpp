// libFuzzer target for the settings snapshots and the setting variables: the control and
// snapshot variables ("AUPN", "AFTP", "ACTP"), the setup variables they copy from and restore
// into, and the individual setting requests applied to "Setup" and the other setup variables.
#include "fuzz/variable_steps.h"

namespace {
constexpr const char16_t* kNames[] = {
    u"AUPN", u"AFTP", u"ACTP", u"Setup", u"CpuSetup", u"SaSetup", u"PchSetup", u"MeSetup", u"UsbSupport",
    u"SecureBootSetup", u"ZelWrapperSetup", u"TavrinSetup", u"NetworkStackVar", u"WifiSetup",
    u"WifiSetupAddNetwork", u"RuvoSetupIoInterface", u"RuvoSetupVQMInterface", u"BootOrder", u"PlatformLang",
    u"RuvoCommercialSetup", u"SetPointDevice", u"FastBoot", u"TpmSupport", u"BootMenuHotkey", u"HyperThreading",
    u"VT", u"PchLan", u"EnableVtd", u"PcieRootPortEn[0]", u"UsbProvision", u"TpmDeviceSelection",
    u"ActiveSmallCoreCount"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunVariableSteps(
      data, size, kNames, fuzz::kNoHobs,
      [] {
        SyncSettingsSnapshot();
        ApplySettingsTableA();
        ApplySettingsTableB();
      },
      fuzz::InstallPlatformReset);
}
