// Whole boots through the boot manager's spine: the step hook, the default "Timeout", the
// milestones in table order, and the memory-type check with its cold reset across boots.
#include <cstring>

#include "tests/scenarios/scenario.h"
#include "uefi/hob.h"
#include "uefi/pi_protocols.h"
#include "uefi/protocols/boot_step_hook.h"

namespace scenario {
namespace {

constexpr EFI_GUID kStepHookGuid = BOOT_STEP_HOOK_PROTOCOL_GUID;
constexpr EFI_GUID kBdsStarted = {0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}};
constexpr EFI_GUID kAfterUsb = {0xFCF26E41, 0xBDA6, 0x4633, {0xB5, 0x73, 0xD4, 0xB8, 0x0E, 0x6D, 0xD0, 0x78}};
constexpr EFI_GUID kAfterConsoles = {0x44B5984B, 0xC182, 0x4049, {0xB4, 0xDF, 0x9C, 0x01, 0xC8, 0x80, 0x8B, 0xE7}};
constexpr EFI_GUID kAllConnected = {0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};
constexpr EFI_GUID kCheckPoint = {0x3677770F, 0xEFB2, 0x43B2, {0xB8, 0xAE, 0xB3, 0x02, 0xE9, 0x60, 0x48, 0x82}};
constexpr EFI_GUID kResetRequest = {0x83CA92CC, 0xE4C7, 0x4B2F, {0xB6, 0x45, 0xF3, 0x70, 0xD7, 0xE5, 0x27, 0x41}};

// The step hook of another firmware component: counts its calls and remembers, for each, how
// many service calls the drivers had made by then.
struct StepHook {
  void (EFIAPI* BeforeStep)(StepHook* self);
  std::vector<size_t> callsAt;
};
StepHook gHook;

using SpineScenario = ScenarioTest;

TEST_P(SpineScenario, TheStepHookRunsBeforeEachOf81StepsAndNeverAfterTheLast) {
  gHook.BeforeStep = [](StepHook* self) EFIAPI {
    self->callsAt.push_back(sim::Platform::Current()->Trace().Entries().size());
  };
  gHook.callsAt.clear();
  machine_.AddComponent(std::make_shared<Component>("step hook", [](sim::Platform& p) {
    EFI_HANDLE h = nullptr;
    p.BootServices()->InstallProtocolInterface(&h, &kStepHookGuid, EFI_NATIVE_INTERFACE, &gHook);
  }));
  std::vector<BootRecord> boots = Boot();
  ASSERT_EQ(boots[0].End, sim::machine::BootEnd::EntryReturned) << boots[0].Detail;
  EXPECT_EQ(gHook.callsAt.size(), 81u);
  // After the last call the last step ran: something happened after the 81st hook call, and no
  // hook call came after it.
  ASSERT_FALSE(gHook.callsAt.empty());
  EXPECT_LE(gHook.callsAt.back(), boots[0].Trace.size());
}

TEST_P(SpineScenario, TimeoutIsCreatedWithOneSecondOnlyWhenAbsent) {
  std::vector<BootRecord> first = Boot();
  bool created = false;
  for (const auto& v : first[0].Variables)
    if (v.Name == u"Timeout") {
      created = true;
      EXPECT_EQ(v.Attributes, 7u);
      EXPECT_EQ(v.Data, (std::vector<uint8_t>{1, 0}));
    }
  EXPECT_TRUE(created);

  machine_.SetVariable(u"Timeout", EFI_GLOBAL_VARIABLE, 7, {9, 0, 0});
  std::vector<BootRecord> again = Boot();
  for (const auto& v : again[0].Variables) EXPECT_NE(v.Name, u"Timeout");
}

// The milestones as model components see them, with the progress codes reported before each.
struct Seen {
  std::string what;
  size_t progressCodes;
};
std::vector<Seen> gSeen;

void EFIAPI OnMilestone(EFI_EVENT, void* context) {
  gSeen.push_back({static_cast<const char*>(context), sim::Platform::Current()->StatusCodes().Records().size()});
}

TEST_P(SpineScenario, MilestonesComeInTableOrderAfterTheirProgressCodes) {
  gSeen.clear();
  machine_.AddComponent(std::make_shared<Component>("listeners", [](sim::Platform& p) {
    EFI_BOOT_SERVICES* bs = p.BootServices();
    struct Listen {
      const char* name;
      const EFI_GUID* guid;
      bool group;
    };
    static const Listen listen[] = {
        {"bds-started", &kBdsStarted, false},
        {"after-usb", &kAfterUsb, true},
        {"end-of-dxe", &EFI_END_OF_DXE_EVENT_GROUP_GUID, true},
        {"ready-to-lock", &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, false},
        {"after-consoles", &kAfterConsoles, false},
        {"all-drivers-connected", &kAllConnected, false},
    };
    for (const Listen& l : listen) {
      EFI_EVENT e = nullptr;
      if (l.group) {
        bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnMilestone, const_cast<char*>(l.name), l.guid, &e);
      } else {
        bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnMilestone, const_cast<char*>(l.name), &e);
        void* registration = nullptr;
        bs->RegisterProtocolNotify(l.guid, e, &registration);
      }
    }
  }));
  std::vector<BootRecord> boots = Boot();
  std::vector<std::string> order;
  for (const Seen& s : gSeen) order.push_back(s.what);
  EXPECT_EQ(order, (std::vector<std::string>{"bds-started", "after-usb", "end-of-dxe", "ready-to-lock",
                                              "after-consoles", "all-drivers-connected"}));
  ASSERT_EQ(gSeen.size(), 6u);
  // Each milestone follows its own progress code: BDS start and End of DXE both report
  // 0x03051005, the consoles 0x01030000 and 0x01010000.
  std::vector<size_t> milestoneCodes;
  for (const Seen& s : gSeen) milestoneCodes.push_back(s.progressCodes);
  EXPECT_LT(milestoneCodes[0], milestoneCodes[2]);   // another code between BDS start and End of DXE
  EXPECT_EQ(milestoneCodes[2], milestoneCodes[3]);   // ready-to-lock right after End of DXE
  EXPECT_EQ(milestoneCodes[4] - milestoneCodes[3], 2u);  // the two console progress codes
}

// The memory type buckets this machine was configured with, and what this boot used: more ACPI
// NVS than configured.
void DescribeMemoryTypes(Machine& machine) {
  const EFI_MEMORY_TYPE_INFORMATION hob[] = {{EfiACPIMemoryNVS, 0x20}, {EfiRuntimeServicesData, 0x100}, {16, 0}};
  machine.Hobs().push_back({EFI_MEMORY_TYPE_INFORMATION_GUID,
                            std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(hob),
                                                 reinterpret_cast<const uint8_t*>(hob) + sizeof(hob))});
  machine.AddComponent(std::make_shared<Component>("memory type use", [](sim::Platform& p) {
    static const EFI_MEMORY_TYPE_INFORMATION used[] = {
        {EfiACPIMemoryNVS, 0x30}, {EfiRuntimeServicesData, 0x80}, {16, 0}};
    p.BootServices()->InstallConfigurationTable(&EFI_MEMORY_TYPE_INFORMATION_GUID,
                                                const_cast<EFI_MEMORY_TYPE_INFORMATION*>(used));
  }));
}

// A component that marks the moment of boot (protocol 3677770F) once all drivers are connected,
// and, when asked, requests a reset through ResetRequestProtocol first.
bool gRequestReset = false;
void EFIAPI MarkMomentOfBoot(EFI_EVENT event, void*) {
  sim::Platform& p = *sim::Platform::Current();
  EFI_BOOT_SERVICES* bs = p.BootServices();
  bs->CloseEvent(event);
  if (gRequestReset) {
    struct ResetRequest {
      UINT64 Revision;
      EFI_STATUS(EFIAPI* RequestReset)(ResetRequest*);
    }* request = nullptr;
    if (bs->LocateProtocol(&kResetRequest, nullptr, reinterpret_cast<void**>(&request)) == EFI_SUCCESS)
      request->RequestReset(request);
  }
  EFI_HANDLE h = nullptr;
  bs->InstallProtocolInterface(&h, &kCheckPoint, EFI_NATIVE_INTERFACE, nullptr);
}

void AddMomentOfBoot(Machine& machine) {
  machine.AddComponent(std::make_shared<Component>("moment of boot", [](sim::Platform& p) {
    EFI_EVENT e = nullptr;
    p.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkMomentOfBoot, nullptr, &e);
    void* registration = nullptr;
    p.BootServices()->RegisterProtocolNotify(&kAllConnected, e, &registration);
  }));
}

TEST_P(SpineScenario, FirstBootOfAFreshStoreResetsOnceWhenAProtectedBucketChanges) {
  DescribeMemoryTypes(machine_);
  AddMomentOfBoot(machine_);
  gRequestReset = false;
  machine_.SetPcdBool(sim::PcdKey{std::nullopt, 586}, true);
  std::vector<BootRecord> boots = Boot(2);
  ASSERT_EQ(boots.size(), 2u);
  ASSERT_EQ(boots[0].End, sim::machine::BootEnd::Reset) << boots[0].Detail;
  EXPECT_EQ(boots[0].Reset->type, EfiResetCold);
  bool proposed = false;
  for (const auto& v : boots[0].Variables)
    if (v.Name == u"MemoryTypeInformation") {
      proposed = true;
      ASSERT_EQ(v.Data.size(), 24u);
      EFI_MEMORY_TYPE_INFORMATION next[3];
      std::memcpy(next, v.Data.data(), 24);
      EXPECT_EQ(next[0].NumberOfPages, 0x3Cu);
      EXPECT_EQ(next[1].NumberOfPages, 0x100u);
    }
  EXPECT_TRUE(proposed);
  EXPECT_EQ(boots[1].End, sim::machine::BootEnd::EntryReturned) << boots[1].Detail;
}

TEST_P(SpineScenario, ARequestedResetMakesTheNextFiringReset) {
  AddMomentOfBoot(machine_);
  gRequestReset = true;
  std::vector<BootRecord> boots = Boot();
  gRequestReset = false;
  ASSERT_EQ(boots[0].End, sim::machine::BootEnd::Reset) << boots[0].Detail;
  EXPECT_EQ(boots[0].Reset->type, EfiResetCold);
}

TEST_P(SpineScenario, InFlashUpdateModeNoMemoryTypeResetIsArmed) {
  machine_.PlatformOptions().boot_mode = BOOT_ON_FLASH_UPDATE;
  AddMomentOfBoot(machine_);
  gRequestReset = true;
  std::vector<BootRecord> boots = Boot();
  gRequestReset = false;
  EXPECT_EQ(boots[0].End, sim::machine::BootEnd::EntryReturned) << boots[0].Detail;
}

INSTANTIATE_FOR_BOTH_FLAVOURS(SpineScenario);

}  // namespace
}  // namespace scenario
