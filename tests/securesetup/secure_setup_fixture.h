// A platform with the boot manager linked in, its entry run, and the platform pieces the secure
// boot setup steps meet: the platform reset protocol, the shared status record and the DXE
// core's processing of memory-mapped firmware volumes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bootmgr/securesetup/secure_setup.h"
#include "sim/services/secure_setup/extra_volume_dispatcher.h"
#include "sim/services/secure_setup/secure_boot_databases.h"
#include "sim/services/secure_setup/shared_status_record.h"
#include "sim/services/settings/platform_reset.h"
#include "tests/spine/fixture.h"

namespace securesetup_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class SecureSetupTest : public spine_test::BootManagerTest {
 protected:
  explicit SecureSetupTest(sim::Platform::Options options = {}) : BootManagerTest(std::move(options)) {}

  // Installs the components and runs the image entry (after HOBs and variables are in place).
  void Start(bool withReset = true, bool withStatus = true) {
    if (withReset) reset_.Install(platform());
    if (withStatus) status_.Install(platform());
    dispatcher_.Install(platform());
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  }

  void TearDown() override {
    status_.Uninstall(platform());
    reset_.Uninstall(platform());
    dispatcher_.Uninstall(platform());
  }

  // A new machine: nothing of the previous platform, its variables included, is kept.
  void PowerOnFresh(sim::Platform::Options options = {}) {
    platform_.reset();
    PowerOn(std::move(options));
  }

  void Put(std::u16string name, const EFI_GUID& guid, const Bytes& data, uint32_t attributes = kNv) {
    sim::ModelScope model(platform());
    ASSERT_EQ(rt_->SetVariable(reinterpret_cast<CHAR16*>(name.data()), const_cast<EFI_GUID*>(&guid), attributes,
                               data.size(), const_cast<uint8_t*>(data.data())),
              EFI_SUCCESS);
  }
  uint32_t AttributesOf(std::u16string_view name, const EFI_GUID& guid) {
    const sim::Variable* v = platform().Variables().Find(name, guid);
    return v ? v->attributes : 0;
  }

  // The status record's first four bytes as they stand.
  std::array<uint8_t, 4> StatusHead() {
    std::array<uint8_t, 4> head{};
    std::memcpy(head.data(), reinterpret_cast<const void*>(status_.RecordAddress()), head.size());
    return head;
  }

  std::vector<uint8_t> ResetCalls() const {
    std::vector<uint8_t> values;
    for (const sim::settings::PlatformResetCall& c : reset_.Calls())
      if (c.Function == "SetUpdateInProgress") values.push_back(c.Value);
    return values;
  }

  sim::settings::PlatformResetComponent reset_;
  sim::secure_setup::SharedStatusRecord status_;
  sim::secure_setup::ExtraVolumeDispatcher dispatcher_;
};

}  // namespace securesetup_test
