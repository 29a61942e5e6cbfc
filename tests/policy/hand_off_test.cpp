// Step HandOffToBootManagerUi: the boot capabilities, the Boot Manager Policy protocol, the
// release of the boot option records and the call of the boot menu component.
#include <gtest/gtest.h>

#include <cstring>

#include "bootmgr/bootoptions/boot_option.h"
#include "bootmgr/policy/boot_manager_policy.h"
#include "bootmgr/steps/steps.h"
#include "tests/connect/device_fixture.h"

namespace bm_test {
namespace {

// Without the non-volatile attribute the variables last only until reset, so each boot has to
// publish them again.
constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The boot menu component as the step sees it: what the platform looked like when it was called.
struct MenuObservation {
  int calls = 0;
  EFI_TPL tpl = 0;
  EFI_BOOT_MANAGER_POLICY_PROTOCOL* policy = nullptr;
  // Starts at a value no real count reaches, so a 0 proves that the menu ran and saw an empty
  // list.
  UINT64 bootOptionsLeft = ~0ull;
};
// The menu entry point takes no arguments, so the running fixture hands it the record and the boot
// services through these globals.
MenuObservation* gMenu = nullptr;
EFI_BOOT_SERVICES* gMenuBs = nullptr;

EFI_STATUS EFIAPI MenuEnter() {
  gMenu->calls++;
  // UEFI has no call to read the TPL; raising it returns the previous level. It is restored at
  // once, since LocateProtocol must not be called at TPL_HIGH_LEVEL.
  gMenu->tpl = gMenuBs->RaiseTPL(TPL_HIGH_LEVEL);
  gMenuBs->RestoreTPL(gMenu->tpl);
  gMenuBs->LocateProtocol(&EFI_BOOT_MANAGER_POLICY_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&gMenu->policy));
  gMenu->bootOptionsLeft = BootOptionList.Count;
  // An error on purpose, so that the step's EFI_SUCCESS cannot simply be the menu's result passed
  // on.
  return EFI_ABORTED;
}

class HandOffTest : public DeviceTest {
 protected:
  HandOffTest() {
    gMenu = &menu;
    gMenuBs = platform.BootServices();
    // The list is a global shared by all tests, so each one starts from an empty one.
    BootOptionList = {};
  }
  ~HandOffTest() override {
    // Runs before the base class is destroyed, while the platform still exists.
    DropAllBootOptions();
    gMenu = nullptr;
  }
  void InstallMenu() {
    sim::ModelScope scope(platform);
    EFI_HANDLE h = nullptr;
    platform.BootServices()->InstallProtocolInterface(&h, &kBootMenuProtocolGuid, EFI_NATIVE_INTERFACE, &menuProtocol);
  }
  // Yields nothing when the variable is absent or its size differs from T, so a comparison checks
  // the width as well as the value. The copy avoids reading a possibly misaligned buffer.
  template <class T>
  static std::optional<T> Scalar(const std::optional<Bytes>& b) {
    if (!b || b->size() != sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, b->data(), sizeof(T));
    return v;
  }

  MenuObservation menu;
  BootMenuProtocol menuProtocol{MenuEnter};
};

TEST_F(HandOffTest, PublishesCapabilitiesInstallsPolicyAndCallsTheMenu) {
  InstallMenu();
  ASSERT_NE(NewBootOption(), nullptr);
  ASSERT_NE(NewBootOption(), nullptr);

  EXPECT_EQ(HandOffToBootManagerUi(), EFI_SUCCESS) << "whatever the menu returns";

  uint32_t attr = 0;
  EXPECT_EQ(Scalar<uint32_t>(Global(u"BootOptionSupport", &attr)), 0x313u);
  EXPECT_EQ(attr, kVolatile);
  EXPECT_EQ(Scalar<uint64_t>(Global(u"OsIndicationsSupported", &attr)), 0x1Fu);
  EXPECT_EQ(attr, kVolatile);

  ASSERT_EQ(menu.calls, 1);
  // The step must not call the menu with a raised TPL.
  EXPECT_EQ(menu.tpl, TPL_APPLICATION);
  // The menu and what it boots find the policy protocol, and no boot option record is left.
  ASSERT_NE(menu.policy, nullptr);
  EXPECT_EQ(menu.policy->Revision, 0x00010001u);
  EXPECT_EQ(menu.policy->ConnectDevicePath, &ConnectDevicePath);
  // Counted inside the menu call, so the records were released before it and not after.
  EXPECT_EQ(menu.bootOptionsLeft, 0u);
  EXPECT_EQ(BootOptionList.First, nullptr);
}

TEST_F(HandOffTest, WithoutTheMenuTheStepStillPublishesAndReturns) {
  ASSERT_NE(NewBootOption(), nullptr);
  EXPECT_EQ(HandOffToBootManagerUi(), EFI_SUCCESS);
  EXPECT_EQ(menu.calls, 0);
  EXPECT_TRUE(Global(u"BootOptionSupport").has_value());
  EXPECT_TRUE(Global(u"OsIndicationsSupported").has_value());
  void* policy = nullptr;
  EXPECT_EQ(platform.BootServices()->LocateProtocol(&EFI_BOOT_MANAGER_POLICY_PROTOCOL_GUID, nullptr, &policy),
            EFI_SUCCESS);
  EXPECT_EQ(BootOptionList.Count, 0u);
}

TEST_F(HandOffTest, FailuresOnTheWayDoNotStopTheHandOff) {
  InstallMenu();
  // The faults are set after InstallMenu, so its own install call is not the one that fails. The
  // first variable written is BootOptionSupport, hence it is missing below while
  // OsIndicationsSupported is present.
  platform.Faults().FailSetVariable(1);
  platform.Faults().FailService("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(HandOffToBootManagerUi(), EFI_SUCCESS);
  EXPECT_EQ(menu.calls, 1);
  EXPECT_EQ(menu.policy, nullptr);
  EXPECT_FALSE(Global(u"BootOptionSupport").has_value());
  EXPECT_TRUE(Global(u"OsIndicationsSupported").has_value());
}

}  // namespace
}  // namespace bm_test
