// Whole boots of the default machine with the real drivers, in both flavours: the host images
// and the .efi files. A scenario test is parameterised by the flavour and must observe the same
// in both.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "tests/scenarios/driver_files.h"

namespace scenario {

using sim::machine::BootRecord;
using sim::machine::BootRunner;
using sim::machine::Flavour;
using sim::machine::Machine;
using sim::machine::RunOptions;

// The scenarios of this folder are built only with the efi images.
inline sim::machine::DriverFiles FilesOf(Flavour flavour) { return *DriverFilesFor(flavour); }

class ScenarioTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim::machine::BuildDefaultMachine(machine_, FilesOf(GetParam()), &error)) << error;
  }

  std::vector<BootRecord> Boot(unsigned boots = 1, RunOptions options = {}) {
    options.Boots = boots;
    return BootRunner(machine_).Run(options);
  }

  Machine machine_;
};

inline std::string FlavourParamName(const ::testing::TestParamInfo<Flavour>& info) {
  return sim::machine::FlavourName(info.param);
}

#define INSTANTIATE_FOR_BOTH_FLAVOURS(Suite)                                                                  \
  INSTANTIATE_TEST_SUITE_P(Flavours, Suite,                                                                   \
                           ::testing::Values(::scenario::Flavour::Host, ::scenario::Flavour::Efi), \
                           ::scenario::FlavourParamName)

// A component of other firmware for a scenario: installs what the test gives it at every boot.
class Component : public sim::machine::ComponentModel {
 public:
  Component(std::string name, std::function<void(sim::Platform&)> install)
      : name_(std::move(name)), install_(std::move(install)) {}
  std::string Name() const override { return name_; }
  void Install(sim::Platform& platform) override { install_(platform); }

 private:
  std::string name_;
  std::function<void(sim::Platform&)> install_;
};

}  // namespace scenario
