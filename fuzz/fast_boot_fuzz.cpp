// libFuzzer target for the fast-boot records and gate variables: "LastBoot", "LastBootFailed",
// "FastBootOption", "BbsPopupCalled", the setup bytes ("Setup", "TavrinSetup") and the gate's
// flags ("BootNext", "OsIndications", the assigned order, the password flags, "BootFlow"), read
// by the fast-boot attempt, the gate checks and the record upkeep.
#include "bootmgr/fastboot/fast_boot_records.h"
#include "common/pool.h"
#include "fuzz/variable_steps.h"

namespace {
constexpr const char16_t* kNames[] = {u"LastBoot", u"LastBootFailed", u"FastBootOption", u"BbsPopupCalled",
                                      u"Setup", u"TavrinSetup", u"BootNext", u"OsIndications",
                                      u"RuvoAssignedBootOrder", u"RuvoHddPasswordExist", u"RuvoOpalPasswordExist",
                                      u"BootFlow", u"RuvoWarningRomdataCorrupted", u"BootOrder", u"Boot0000",
                                      u"Boot0001"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunVariableSteps(data, size, kNames, [] {
    TryFastBoot();
    FastBootRecordsHoldTogether();
    VerifyTargetInBootOrder();
    // The checks read the setup copy, exactly kFastBootSetupSize bytes.
    std::vector<UINT8> setup(kFastBootSetupSize);
    if (const fuzz::Firmware::Variable* v = fuzz::Firmware::Get().Find(u"Setup", EFI_GUID{}))
      std::memcpy(setup.data(), v->Data.data(), std::min(v->Data.size(), setup.size()));
    for (FastBootGateCheck check : {BootNextAndModeCheck, CapsuleAndOsIndicationsCheck, NoUpdateCapsulePending,
                                    AssignedOrderCheck, DiskPasswordCheck, OpalPasswordCheck, SetupDataCheck})
      check(setup.data());
    void* option = nullptr;
    UINTN optionSize = 0;
    if (!EFI_ERROR(ReadBootOptionInto(0, &optionSize, &option))) {
      IsActiveOption(option, optionSize);
      WriteFastBootOption(option, optionSize);
    }
    if (option != nullptr) FreePool(option);
    RecordLastBoot(nullptr, nullptr);
    ResetLastBootFailed();
    InvalidateFastBootRecords();
  });
}
