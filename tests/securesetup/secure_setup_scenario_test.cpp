// Whole boots of the default machine in both flavours with the platform around the secure boot
// setup: the platform reset protocol, the shared status record, and an extra firmware volume at
// flash address 0xFF0B0000 (and a copy of it in a recovery image) whose driver the DXE core runs
// when the boot manager hands the volume over.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/loader/pe_image.h"
#include "sim/loader/test_image.h"
#include "sim/services/secure_setup/extra_volume_dispatcher.h"
#include "sim/services/secure_setup/secure_boot_databases.h"
#include "sim/services/secure_setup/shared_status_record.h"
#include "sim/services/settings/platform_reset.h"
#include "tests/scenarios/scenario.h"
#include "uefi/hob.h"
#include "uefi/protocols/security_db.h"

namespace {

using scenario::BootRecord;
using scenario::ScenarioTest;
using sim::machine::BootEnd;
using sim::machine::VariableChange;
using Bytes = std::vector<uint8_t>;
using Head = sim::secure_setup::SharedStatusRecord::Head;

constexpr EFI_GUID kSecureBootSetupGuid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
constexpr EFI_GUID kConfigGuid = {0x91B89306, 0x5BAC, 0x4AE0, {0xAA, 0xB3, 0x20, 0x7E, 0xC1, 0x2E, 0x98, 0x9B}};
constexpr EFI_GUID kRecoveryImageHob = {0xDAC3CB98, 0x2295, 0x412E, {0x82, 0x6D, 0xFD, 0xEE, 0xA3, 0x20, 0xCF, 0x31}};
constexpr EFI_GUID kFlashAreaHob = {0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};
constexpr EFI_GUID kFlashVolume = {0x2E7A1C40, 0x51D3, 0x4F0B, {0x9E, 0x66, 0x0A, 0x4B, 0x7C, 0x21, 0x90, 0x01}};
constexpr EFI_GUID kRecoveryVolume = {0x2E7A1C40, 0x51D3, 0x4F0B, {0x9E, 0x66, 0x0A, 0x4B, 0x7C, 0x21, 0x90, 0x02}};
constexpr EFI_GUID kDriverFile = {0x5C90F0A1, 0x3D27, 0x4B88, {0xA1, 0x0E, 0x6F, 0x35, 0xC2, 0x48, 0x1D, 0x77}};
constexpr EFI_GUID kDriverVolume = sim::machine::kDriverVolume;

constexpr uint64_t kFlash = 0xFF0B0000;
constexpr uint64_t kRecoveryBase = 0x7E000000;
constexpr uint32_t kRecoveryOffset = 0x00B0000;
constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kTrusted = 0x200;

sim::machine::FirmwareVolume VolumeWithDriver(const EFI_GUID& name, const std::string& driver) {
  sim::machine::FirmwareVolume v;
  v.Name = name;
  v.Label = driver + " volume";
  sim::machine::FirmwareFile f;
  f.Name = kDriverFile;
  f.Type = EFI_FV_FILETYPE_DRIVER;
  f.Label = driver;
  f.Sections.push_back({EFI_SECTION_PE32, sim::loader::MakeTestImage(driver, sim::loader::kSubsystemEfiBootServiceDriver)});
  v.Files.push_back(std::move(f));
  return v;
}

template <class T>
void Put(Bytes& b, size_t at, T v) {
  if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// The flash layout HOB's data: format word, record size 40, stride 48, reserved; then one record
// per area behind an 8-byte prefix (volume name, flash address, region offset in the image, size,
// reserved, attributes).
struct Area {
  EFI_GUID Volume;
  uint64_t Flash;
  uint32_t Offset, Size;
};
Bytes FlashLayout(const std::vector<Area>& areas) {
  Bytes b(16, 0);
  Put<uint32_t>(b, 0, 1);
  Put<uint32_t>(b, 4, 40);
  Put<uint32_t>(b, 8, 48);
  for (size_t i = 0; i < areas.size(); ++i) {
    const size_t at = 16 + i * 48;
    Put<uint32_t>(b, at, static_cast<uint32_t>(24 + at));
    Put<uint32_t>(b, at + 4, 0);
    Put<EFI_GUID>(b, at + 8, areas[i].Volume);
    Put<uint64_t>(b, at + 8 + 16, areas[i].Flash);
    Put<uint32_t>(b, at + 8 + 24, areas[i].Offset);
    Put<uint32_t>(b, at + 8 + 28, areas[i].Size);
    Put<uint32_t>(b, at + 8 + 32, 0);
    Put<uint32_t>(b, at + 8 + 36, kTrusted);
  }
  return b;
}

Bytes Config(uint8_t byte32, uint8_t byte213) {
  Bytes c(256, 0x00);
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(i * 7);
  c[32] = byte32;
  c[213] = byte213;
  return c;
}

class SecureSetupScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    reset_ = std::make_shared<sim::settings::PlatformResetComponent>();
    status_ = std::make_shared<sim::secure_setup::SharedStatusRecord>();
    dispatcher_ = std::make_shared<sim::secure_setup::ExtraVolumeDispatcher>();
    dispatcher_->MapVolume(kFlash, 0x200000, VolumeWithDriver(kFlashVolume, "flash-driver"));
    dispatcher_->MapVolume(kRecoveryBase + kRecoveryOffset, 0x200000,
                           VolumeWithDriver(kRecoveryVolume, "recovery-driver"));
    machine_.AddComponent(reset_);
    machine_.AddComponent(status_);
    machine_.AddComponent(dispatcher_);
    for (const char* name : {"flash-driver", "recovery-driver"})
      machine_.TestImages().Register(name, [this, name](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
        ran_.push_back(name);
        return EFI_SUCCESS;
      });
    // The extra volume's areas join the platform's flash layout.
    for (sim::machine::GuidHob& hob : machine_.Hobs())
      if (hob.Name == kFlashAreaHob)
        hob.Data = FlashLayout({{kDriverVolume, 0xFF800000, 0x0, 0x200000},
                                {kFlashVolume, kFlash, 0x0, 0x200000},
                                {kRecoveryVolume, kFlash, kRecoveryOffset, 0x200000}});
  }

  void SetSecureBootSetup(Bytes bytes) { machine_.SetVariable(u"SecureBootSetup", kSecureBootSetupGuid, kNv, bytes); }
  void SetConfig(Bytes bytes) { machine_.SetVariable(u"CNFG", kConfigGuid, kNv, bytes); }
  void SetDb(Bytes bytes) { machine_.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kNv, bytes); }

  static const VariableChange* Change(const BootRecord& boot, std::u16string_view name) {
    for (const VariableChange& v : boot.Variables)
      if (v.Name == name) return &v;
    return nullptr;
  }
  std::vector<uint8_t> BracketCalls(unsigned boot) const {
    std::vector<uint8_t> out;
    for (const auto& c : reset_->Calls())
      if (c.Function == "SetUpdateInProgress" && c.Boot == boot) out.push_back(c.Value);
    return out;
  }
  std::vector<uint64_t> ProcessedAddresses(unsigned boot) const {
    std::vector<uint64_t> out;
    for (const auto& c : dispatcher_->Processed())
      if (c.Boot == boot) out.push_back(c.Address);
    return out;
  }

  std::shared_ptr<sim::settings::PlatformResetComponent> reset_;
  std::shared_ptr<sim::secure_setup::SharedStatusRecord> status_;
  std::shared_ptr<sim::secure_setup::ExtraVolumeDispatcher> dispatcher_;
  std::vector<std::string> ran_;
};

// Boot 1 clears "SecureBootSetup" byte 2 and records it in "CNFG", sets byte 7, reports both
// flags and runs the extra volume's driver; boot 2 changes nothing any more and reports again.
TEST_P(SecureSetupScenario, TheOneTimeAdjustmentsHappenOnceAndTheExtraDriverRunsAtEveryBoot) {
  SetConfig(Config(0x01, 0x00));
  SetSecureBootSetup({0, 0, 1, 0, 0, 0, 0, 0});
  std::vector<BootRecord> boots = Boot(2);
  ASSERT_EQ(boots.size(), 2u);
  for (const BootRecord& b : boots) EXPECT_NE(b.End, BootEnd::Reset) << b.Detail;

  const VariableChange* setup = Change(boots[0], u"SecureBootSetup");
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->Data, (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(setup->Attributes, kNv);
  const VariableChange* config = Change(boots[0], u"CNFG");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Data, Config(0x01, 0x80));
  EXPECT_EQ(BracketCalls(1), (std::vector<uint8_t>{1, 0, 1, 0}));

  EXPECT_EQ(Change(boots[1], u"SecureBootSetup"), nullptr);
  EXPECT_EQ(Change(boots[1], u"CNFG"), nullptr);
  EXPECT_TRUE(BracketCalls(2).empty());

  EXPECT_EQ(status_->AtEnd(), (std::vector<Head>{{1, 1, 'B', 'B'}, {1, 1, 'B', 'B'}}));
  EXPECT_EQ(ProcessedAddresses(1), (std::vector<uint64_t>{kFlash}));
  EXPECT_EQ(ProcessedAddresses(2), (std::vector<uint64_t>{kFlash}));
  EXPECT_EQ(ran_, (std::vector<std::string>{"flash-driver", "flash-driver"}));
}

TEST_P(SecureSetupScenario, AnUnsetCnfgLeavesSecureBootSetupAloneAndReportsZeros) {
  SetConfig(Config(0xFF, 0x80));
  SetSecureBootSetup({0, 0, 1, 0, 0, 0, 0, 0});
  std::vector<BootRecord> boots = Boot(1);
  EXPECT_EQ(Change(boots[0], u"SecureBootSetup"), nullptr);
  EXPECT_EQ(Change(boots[0], u"CNFG"), nullptr);
  EXPECT_EQ(status_->AtEnd(), (std::vector<Head>{{0, 0, 'B', 'B'}}));
}

// With secure boot requested the extra volume runs only on a platform whose "db" holds the
// vendor's certificate: not with the published "db" alone.
TEST_P(SecureSetupScenario, SecureBootRequestedRunsTheExtraDriverOnlyWithTheVendorCertificate) {
  SetSecureBootSetup({1, 0, 0, 0, 0, 0, 0, 0});
  SetDb(sim::secure_setup::PublishedDb(SECUREBOOT_TESTDATA));
  std::vector<BootRecord> boots = Boot(1);
  // (The last DXE dispatch of the boot still runs; it finds nothing new.)
  EXPECT_TRUE(ProcessedAddresses(1).empty());
  EXPECT_TRUE(dispatcher_->Started().empty());
  EXPECT_TRUE(ran_.empty());

  // The same machine, its "db" now with the vendor's entry (a later initial value wins).
  SetDb(sim::secure_setup::DbWithVendorCertificate(SECUREBOOT_TESTDATA, sim::secure_setup::kVendorCertificateOwner));
  boots = Boot(1);
  EXPECT_EQ(ProcessedAddresses(2), (std::vector<uint64_t>{kFlash}));
  EXPECT_EQ(ran_, (std::vector<std::string>{"flash-driver"}));
}

// A recovery boot takes the volume from the recovery image the PEI phase left in memory, at the
// region offset the flash layout gives it; the flash copy is not touched.
TEST_P(SecureSetupScenario, ARecoveryBootRunsTheDriverOfTheRecoveryImagesCopy) {
  machine_.PlatformOptions().boot_mode = BOOT_IN_RECOVERY_MODE;
  Bytes hob(9, 0);
  Put<uint64_t>(hob, 0, kRecoveryBase);
  machine_.Hobs().push_back({kRecoveryImageHob, hob});
  std::vector<BootRecord> boots = Boot(1);
  EXPECT_EQ(ProcessedAddresses(1), (std::vector<uint64_t>{kRecoveryBase, kRecoveryBase + kRecoveryOffset}));
  ASSERT_EQ(dispatcher_->Processed().size(), 2u);
  EXPECT_EQ(dispatcher_->Processed()[0].Status, EFI_VOLUME_CORRUPTED);  // nothing at offset 0
  EXPECT_EQ(dispatcher_->Processed()[1].Status, EFI_SUCCESS);
  ASSERT_EQ(dispatcher_->Started().size(), 1u);
  EXPECT_EQ(dispatcher_->Started()[0].Label, "recovery-driver");
  EXPECT_EQ(dispatcher_->Started()[0].StartStatus, EFI_SUCCESS);
  EXPECT_EQ(ran_, (std::vector<std::string>{"recovery-driver"}));
}

INSTANTIATE_FOR_BOTH_FLAVOURS(SecureSetupScenario);

}  // namespace
