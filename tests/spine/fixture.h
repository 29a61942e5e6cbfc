// A platform with the boot manager's code linked in (white box): the entry and the steps are
// called directly, as the DXE core and the runner would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bootmgr/entry/driver_state.h"
#include "common/image_context.h"
#include "sim/core/platform.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

namespace spine_test {

inline constexpr EFI_GUID kImageTag = {0x5A5A0001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

class BootManagerTest : public ::testing::Test {
 protected:
  explicit BootManagerTest(sim::Platform::Options options = {}) { PowerOn(std::move(options)); }

  sim::Platform& platform() { return *platform_; }

  // A reset: the next boot starts with this one's non-volatile variables.
  void Reboot(sim::Platform::Options options = {}) {
    options.nv_state = platform_->TakeNvState();
    platform_.reset();
    PowerOn(std::move(options));
  }

  // The image entry, as the DXE dispatcher calls it.
  EFI_STATUS RunEntry() {
    sim::DriverScope driver(*platform_);
    return EfiMain(image_, platform_->SystemTable());
  }

  // Installs `guid` with a NULL interface as a model component would.
  void InstallMarker(const EFI_GUID& guid) {
    sim::ModelScope model(*platform_);
    EFI_HANDLE h = nullptr;
    bs_->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, nullptr);
  }

  void PowerOn(sim::Platform::Options options) {
    platform_ = std::make_unique<sim::Platform>(std::move(options));
    bs_ = platform_->BootServices();
    rt_ = platform_->RuntimeServices();
    image_ = nullptr;
    sim::ModelScope model(*platform_);
    bs_->InstallProtocolInterface(&image_, &kImageTag, EFI_NATIVE_INTERFACE, nullptr);
  }

  std::vector<uint8_t> Var(std::u16string_view name, const EFI_GUID& guid) {
    const sim::Variable* v = platform_->Variables().Find(name, guid);
    return v ? v->data : std::vector<uint8_t>{};
  }

  std::unique_ptr<sim::Platform> platform_;
  EFI_BOOT_SERVICES* bs_ = nullptr;
  EFI_RUNTIME_SERVICES* rt_ = nullptr;
  EFI_HANDLE image_ = nullptr;
};

}  // namespace spine_test
