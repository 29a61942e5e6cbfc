// A platform with the boot manager's capsule code linked in (white box), the capsule work buffer
// allocated as the image entry does, and the platform pieces the capsule steps meet: firmware
// management instances, the SMM validation handler, the capsule hooks, the BIOS Guard service
// and the processor's BIOS Guard MSRs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bootmgr/capsule/capsule.h"
#include "bootmgr/entry/driver_state.h"
#include "common/hw_seam.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "sim/core/platform.h"
#include "sim/hw/hardware_model.h"
#include "sim/services/bios_guard/bios_guard_service.h"
#include "sim/services/bios_guard/update_image_builder.h"
#include "sim/services/capsule/capsule_models.h"

namespace capsule_test {

using Bytes = std::vector<uint8_t>;

class CapsuleTest : public ::testing::Test {
 protected:
  CapsuleTest() : guard_(hardware_), control_(hardware_) {
    saved_ = HardwareSeam;
    HardwareSeam = hardware_.Ops();
    sim::bios_guard::SetProcessorSupport(hardware_, true, true);
  }
  ~CapsuleTest() override {
    Uninstall();
    platform_.reset();
    HardwareSeam = saved_;
  }

  // A fresh platform with `models` installed (and the BIOS Guard service), and the driver's
  // state as a new load of the image has it.
  void PowerOn(std::vector<std::shared_ptr<sim::machine::ComponentModel>> models = {}, bool workBuffer = true) {
    Uninstall();
    platform_.reset();
    platform_ = std::make_unique<sim::Platform>();
    models_ = std::move(models);
    guard_.Install(*platform_);
    for (const auto& m : models_) m->Install(*platform_);
    UtilityLayerInit(nullptr, platform_->SystemTable());
    ResetCapsuleState();
    gBds = BootManagerState{};
    if (workBuffer) {
      sim::DriverScope driver(*platform_);
      gBds.CapsuleWorkBuffer = AllocPool(EfiRuntimeServicesData, kCapsuleWorkBufferSize);
    }
  }

  void Uninstall() {
    if (!platform_) return;
    for (const auto& m : models_) m->Uninstall(*platform_);
    guard_.Uninstall(*platform_);
    models_.clear();
  }

  sim::Platform& platform() { return *platform_; }
  size_t LivePool() const { return platform_->Memory().LivePoolAllocations(); }
  size_t TraceCount(const std::string& service) const {
    size_t n = 0;
    for (const auto& e : platform_->Trace().Entries())
      if (e.service == service) ++n;
    return n;
  }

  // A BIOS Guard update image with `packages` packages (tags 1, 2, ...) in one type-1 region.
  static Bytes UpdateImage(unsigned packages = 2) {
    sim::bios_guard::UpdateImageSpec spec;
    spec.Kind = 'f';
    spec.Regions = {sim::bios_guard::RegionLine(1, "BIOS", packages)};
    for (unsigned n = 0; n < packages; ++n)
      spec.Packages.push_back(sim::bios_guard::MakePackage(static_cast<uint8_t>(n + 1), 16, 32));
    return sim::bios_guard::BuildUpdateImage(spec);
  }

  sim::hw::HardwareModel hardware_;
  sim::bios_guard::BiosGuardServiceModel guard_;
  sim::bios_guard::BiosControlRegisters control_;
  std::unique_ptr<sim::Platform> platform_;
  std::vector<std::shared_ptr<sim::machine::ComponentModel>> models_;
  const HardwareOps* saved_ = nullptr;
};

}  // namespace capsule_test
