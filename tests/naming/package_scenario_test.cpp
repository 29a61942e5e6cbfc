// Whole boots of the default machine in both flavours: while the boot manager walks its steps,
// its image handle carries the BootNameStrings package list that the machine's image loader
// installed from the image, so the boot option pipeline can register it with the HII database.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bootmgr/strings/boot_name_strings.h"
#include "sim/services/hii_packages.h"
#include "tests/scenarios/scenario.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/boot_step_hook.h"

namespace {

constexpr EFI_GUID kBootStepHookGuid = BOOT_STEP_HOOK_PROTOCOL_GUID;

using BootStepHook = BootStepHookProtocol;

// What one look at the handle database found: the image handles carrying our package list, and
// the words read back from it.
struct PackageSight {
  size_t ImagesWithPackage = 0;
  std::u16string Prefix;
  std::u16string Partition;
};

class PackageWatcher : public sim::machine::ComponentModel {
 public:
  std::string Name() const override { return "package watcher"; }
  void Install(sim::Platform& platform) override {
    current_ = this;
    platform_ = &platform;
    handle_ = nullptr;
    platform.BootServices()->InstallProtocolInterface(&handle_, &kBootStepHookGuid, EFI_NATIVE_INTERFACE, &hook_);
  }
  void Uninstall(sim::Platform&) override {
    current_ = nullptr;
    platform_ = nullptr;
  }
  std::vector<PackageSight> sights;  // one per step

 private:
  static void EFIAPI BeforeStep(BootStepHook*) { current_->Look(); }
  void Look() {
    sim::ModelScope scope(*platform_);
    EFI_BOOT_SERVICES* bs = platform_->BootServices();
    PackageSight sight;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (!EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, nullptr, &count, &handles))) {
      for (UINTN i = 0; i < count; ++i) {
        void* list = nullptr;
        void* loaded = nullptr;
        if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, &list)) ||
            EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded)))
          continue;
        const auto* header = static_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list);
        if (!(header->PackageListGuid == BOOT_NAME_STRINGS_GUID)) continue;
        ++sight.ImagesWithPackage;
        auto packages = sim::SplitPackageList(static_cast<const uint8_t*>(list), header->PackageLength);
        if (packages && !packages->empty()) {
          sim::FindString((*packages)[0], STR_UEFI_PREFIX, &sight.Prefix);
          sim::FindString((*packages)[0], STR_PARTITION, &sight.Partition);
        }
      }
      bs->FreePool(handles);
    }
    sights.push_back(sight);
  }

  static inline PackageWatcher* current_ = nullptr;
  sim::Platform* platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  BootStepHook hook_{BeforeStep};
};

class PackageScenarioTest : public scenario::ScenarioTest {};

TEST_P(PackageScenarioTest, BootManagerImageCarriesItsStringPackageThroughTheBoot) {
  auto watcher = std::make_shared<PackageWatcher>();
  machine_.AddComponent(watcher);
  auto boots = Boot();
  ASSERT_EQ(boots.size(), 1u);
  ASSERT_FALSE(watcher->sights.empty());
  for (const PackageSight& s : watcher->sights) {
    EXPECT_EQ(s.ImagesWithPackage, 1u);
    EXPECT_EQ(s.Prefix, u"UEFI: ");
    EXPECT_EQ(s.Partition, u"Partition");
  }
}

INSTANTIATE_FOR_BOTH_FLAVOURS(PackageScenarioTest);

}  // namespace
