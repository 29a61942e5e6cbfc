// Step DispatchExtraFirmwareVolume: the volume at 0xFF0B0000 from the flash, or in recovery mode
// the regions of the flash area table that hold it, taken from the recovery image; withheld when
// secure boot is requested and the vendor's certificate is not in "db".
#include <cstring>

#include "bootmgr/entry/driver_state.h"
#include "bootmgr/steps/steps.h"
#include "tests/securesetup/secure_setup_fixture.h"
#include "uefi/protocols/security_db.h"

namespace securesetup_test {
namespace {

constexpr uint64_t kFlash = 0xFF0B0000;
// These tests write no bytes at this address. It appears only as the base in the recovery HOB and,
// with a region offset added, as a key for MapVolume.
constexpr uint64_t kRecoveryBase = 0x7F000000;

// The tag is OR-ed into the first GUID field, so tags below 0x10000 give distinct names: 1 gives
// 0x6B1A0001. The volume gets no files.
sim::machine::FirmwareVolume Volume(uint32_t tag) {
  sim::machine::FirmwareVolume v;
  v.Name = {0x6B1A0000 | tag, 0x11, 0x22, {1, 2, 3, 4, 5, 6, 7, 8}};
  v.Label = "volume " + std::to_string(tag);
  return v;
}

// Nine bytes: the image base in bytes 0 to 7 and the flag in byte 8, where nonzero marks the image
// unusable.
Bytes RecoveryHob(uint64_t base, uint8_t unusable) {
  Bytes b(9, 0);
  std::memcpy(b.data(), &base, 8);
  b[8] = unusable;
  return b;
}

// FlashAreaTable records of 40 bytes: flash address at 16, region offset at 24, size at 28.
struct Region {
  uint64_t Flash;
  uint32_t Offset, Size;
};
// Bytes outside the three fields stay 0xCC, so a read at a wrong offset does not pass for a zero
// field. Record 1 starts at byte 40, which puts its flash address at 56, its offset at 64 and its
// size at 68.
Bytes Records(const std::vector<Region>& regions) {
  Bytes b(regions.size() * 40, 0xCC);
  for (size_t i = 0; i < regions.size(); ++i) {
    std::memcpy(&b[i * 40 + 16], &regions[i].Flash, 8);
    std::memcpy(&b[i * 40 + 24], &regions[i].Offset, 4);
    std::memcpy(&b[i * 40 + 28], &regions[i].Size, 4);
  }
  return b;
}

// Volume 1 is mapped at the flash address in the recovery tests too, so an unwanted fallback to
// the flash shows up as a processed range at kFlash.
class ExtraVolumeTest : public SecureSetupTest {
 protected:
  explicit ExtraVolumeTest(sim::Platform::Options options = {}) : SecureSetupTest(std::move(options)) {
    dispatcher_.MapVolume(kFlash, 0x200000, Volume(1));
  }
  // Ranges come in call order and include calls that failed, so an entry here means the volume was
  // handed over, not that it was accepted.
  std::vector<std::pair<uint64_t, uint64_t>> ProcessedRanges() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& c : dispatcher_.Processed()) out.emplace_back(c.Address, c.Size);
    return out;
  }
  // Call this after Start, so that nothing the entry does to gBds can replace the table. Two
  // regions give 80 bytes of records, with the end pointer just past the last one.
  void UseFlashAreas(const std::vector<Region>& regions) {
    // This comes first because the assignment replaces the buffer whose address the table takes.
    records_ = Records(regions);
    gBds.FlashAreaTable = {records_.data(), 40, static_cast<UINT32>(records_.size()), records_.data() + records_.size()};
  }
  // Owns the bytes gBds.FlashAreaTable points into, so it must stay unchanged while the step runs.
  Bytes records_;
};

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

TEST_F(ExtraVolumeTest, WithoutSecureBootSetupTheFlashVolumeIsProcessedAndDispatched) {
  Start();
  DispatchExtraFirmwareVolume();
  EXPECT_EQ(ProcessedRanges(), (Ranges{{kFlash, 0x200000}}));
  ASSERT_EQ(dispatcher_.Processed().size(), 1u);
  EXPECT_EQ(dispatcher_.Processed()[0].Status, EFI_SUCCESS);
  EXPECT_EQ(dispatcher_.Dispatches().size(), 1u);
}

struct GateCase {
  const char* Name;
  Bytes Setup;                // empty: no "SecureBootSetup"
  // VendorInDb counts only when Db is true; otherwise no "db" is written at all.
  bool Db, VendorInDb;
  bool Dispatched;
};

// The gate closes only when byte 0 of "SecureBootSetup" is exactly 1 and "db" lacks the vendor's
// certificate. The first case sets the other seven bytes to 1 to show they do not ask for secure
// boot, and the last shows that a one-byte record is enough to ask.
TEST_F(ExtraVolumeTest, SecureBootRequestedNeedsTheVendorCertificate) {
  const GateCase cases[] = {
      {"not requested", {0, 1, 1, 1, 1, 1, 1, 1}, false, false, true},
      {"requested, no db", {1, 0, 0, 0, 0, 0, 0, 0}, false, false, false},
      {"requested, published db only", {1, 0, 0, 0, 0, 0, 0, 0}, true, false, false},
      {"requested, vendor in db", {1, 0, 0, 0, 0, 0, 0, 0}, true, true, true},
      {"byte 0 other than 1", {2, 0, 0, 0, 0, 0, 0, 0}, false, false, true},
      {"short record still asks", {1}, true, false, false},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Drops the previous case's variables, so a "db" written for one case cannot open the gate for
    // the next.
    PowerOnFresh();
    // A dispatcher per case keeps the counts at 0 or 1. Start would install the fixture's own one,
    // so the entry is run directly below.
    sim::secure_setup::ExtraVolumeDispatcher dispatcher;
    dispatcher.MapVolume(kFlash, 0x200000, Volume(1));
    dispatcher.Install(platform());
    if (!c.Setup.empty()) Put(u"SecureBootSetup", kSecureBootSetupGuid, c.Setup);
    if (c.Db)
      Put(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
          c.VendorInDb ? sim::secure_setup::DbWithVendorCertificate(SECUREBOOT_TESTDATA, kVendorCertificateOwner)
                       : sim::secure_setup::PublishedDb(SECUREBOOT_TESTDATA));
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    DispatchExtraFirmwareVolume();
    EXPECT_EQ(dispatcher.Processed().size(), c.Dispatched ? 1u : 0u);
    EXPECT_EQ(dispatcher.Dispatches().size(), c.Dispatched ? 1u : 0u);
    // Done while this case's platform and dispatcher both still exist; the next pass destroys the
    // platform.
    dispatcher.Uninstall(platform());
  }
}

TEST_F(ExtraVolumeTest, AMissingFlashVolumeStillDispatchesAndIsNotReported) {
  sim::secure_setup::ExtraVolumeDispatcher empty;  // nothing mapped at the flash address
  Start();
  // Installed after Start, so the step reaches this dispatcher and not the fixture's, which has
  // the flash volume mapped.
  empty.Install(platform());
  EXPECT_EQ(DispatchExtraFirmwareVolume(), EFI_SUCCESS);
  ASSERT_EQ(empty.Processed().size(), 1u);
  // The failure is recorded, yet the step goes on to dispatch and returns success. From a recovery
  // image, a failure like this one would mean no dispatch.
  EXPECT_EQ(empty.Processed()[0].Status, EFI_VOLUME_CORRUPTED);
  ASSERT_EQ(empty.Dispatches().size(), 1u);
  EXPECT_EQ(empty.Dispatches()[0].Status, EFI_NOT_FOUND);
  empty.Uninstall(platform());
}

// Outside recovery mode the recovery image is never looked at.
TEST_F(ExtraVolumeTest, ARecoveryImageHobOutsideRecoveryModeIsIgnored) {
  platform().Hobs().AddGuidHob(kRecoveryImageHobGuid, RecoveryHob(kRecoveryBase, 0));
  // Mapped so that wrongly using the image would succeed and show as 0x7F010000 in the ranges.
  dispatcher_.MapVolume(kRecoveryBase + 0x10000, 0x200000, Volume(2));
  Start();
  UseFlashAreas({{kFlash, 0x10000, 0x200000}});
  DispatchExtraFirmwareVolume();
  EXPECT_EQ(ProcessedRanges(), (Ranges{{kFlash, 0x200000}}));
}

class RecoveryTest : public ExtraVolumeTest {
 protected:
  RecoveryTest() : ExtraVolumeTest({.boot_mode = BOOT_IN_RECOVERY_MODE}) {}
};

// Only the two records whose flash address is kFlash count. Their offsets give 0x7F010000 and
// 0x7F400000, processed in table order, and a single dispatch follows both.
TEST_F(RecoveryTest, EveryRegionOfTheVolumeComesFromTheRecoveryImageAtApplicationLevel) {
  platform().Hobs().AddGuidHob(kRecoveryImageHobGuid, RecoveryHob(kRecoveryBase, 0));
  dispatcher_.MapVolume(kRecoveryBase + 0x10000, 0x200000, Volume(2));
  dispatcher_.MapVolume(kRecoveryBase + 0x400000, 0x100000, Volume(3));
  Start();
  UseFlashAreas({{0xFF000000, 0x0, 0x10000},
                 {kFlash, 0x10000, 0x200000},
                 {0xFFE00000, 0x300000, 0x100000},
                 {kFlash, 0x400000, 0x100000}});
  DispatchExtraFirmwareVolume();
  EXPECT_EQ(ProcessedRanges(), (Ranges{{kRecoveryBase + 0x10000, 0x200000}, {kRecoveryBase + 0x400000, 0x100000}}));
  for (const auto& c : dispatcher_.Processed()) EXPECT_EQ(c.Tpl, static_cast<EFI_TPL>(TPL_APPLICATION));
  ASSERT_EQ(dispatcher_.Dispatches().size(), 1u);
  EXPECT_EQ(dispatcher_.Dispatches()[0].Tpl, static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(platform().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

// Called above TPL_APPLICATION, the volumes are still processed and dispatched at
// TPL_APPLICATION, and the caller's level is back afterwards.
TEST_F(RecoveryTest, ACallerAboveApplicationLevelIsLoweredForTheCallsAndRestored) {
  platform().Hobs().AddGuidHob(kRecoveryImageHobGuid, RecoveryHob(kRecoveryBase, 0));
  dispatcher_.MapVolume(kRecoveryBase + 0x10000, 0x200000, Volume(2));
  Start();
  UseFlashAreas({{kFlash, 0x10000, 0x200000}});
  // Raised only after Start, so the entry itself still runs at the original level.
  const EFI_TPL old = platform().BootServices()->RaiseTPL(TPL_CALLBACK);
  DispatchExtraFirmwareVolume();
  // Checked before RestoreTPL, which would hide a level the step had failed to put back.
  EXPECT_EQ(platform().CurrentTpl(), static_cast<EFI_TPL>(TPL_CALLBACK));
  platform().BootServices()->RestoreTPL(old);
  ASSERT_EQ(dispatcher_.Processed().size(), 1u);
  EXPECT_EQ(dispatcher_.Processed()[0].Tpl, static_cast<EFI_TPL>(TPL_APPLICATION));
  ASSERT_EQ(dispatcher_.Dispatches().size(), 1u);
  EXPECT_EQ(dispatcher_.Dispatches()[0].Tpl, static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_TRUE(platform().Trace().Errors().empty());
}

TEST_F(RecoveryTest, NoVolumeProcessedFromTheImageMeansNoDispatch) {
  platform().Hobs().AddGuidHob(kRecoveryImageHobGuid, RecoveryHob(kRecoveryBase, 0));
  Start();
  UseFlashAreas({{kFlash, 0x10000, 0x200000}});  // nothing is mapped there
  DispatchExtraFirmwareVolume();
  // The failed attempt is still listed; what it prevents is the dispatch.
  EXPECT_EQ(ProcessedRanges(), (Ranges{{kRecoveryBase + 0x10000, 0x200000}}));
  EXPECT_TRUE(dispatcher_.Dispatches().empty());

  // A flash area table without records of the volume processes nothing either.
  UseFlashAreas({{0xFF000000, 0x0, 0x10000}});
  DispatchExtraFirmwareVolume();
  // The one entry is left from the first call, since the dispatcher keeps its record across calls.
  EXPECT_EQ(dispatcher_.Processed().size(), 1u);
  EXPECT_TRUE(dispatcher_.Dispatches().empty());
}

// A region offset that would carry the address past the top of the address space is no place
// inside the image.
TEST_F(RecoveryTest, AnAddressThatWrapsAroundIsSkipped) {
  platform().Hobs().AddGuidHob(kRecoveryImageHobGuid, RecoveryHob(0xFFFFFFFFFFFF0000ull, 0));
  Start();
  // Base 0xFFFFFFFFFFFF0000 plus 0x10000 wraps to 0, while plus 0xFFFF it is 0xFFFFFFFFFFFFFFFF,
  // which does not wrap but is refused as well. The image itself counts as usable, so there is no
  // fallback to the flash volume either.
  UseFlashAreas({{kFlash, 0x10000, 0x200000}, {kFlash, 0xFFFF, 0x1000}});
  DispatchExtraFirmwareVolume();
  EXPECT_TRUE(dispatcher_.Processed().empty());  // the second is all ones, the first wraps
  EXPECT_TRUE(dispatcher_.Dispatches().empty());
}

struct HobCase {
  const char* Name;
  // nullopt adds no HOB at all, which differs from adding one that is too short.
  std::optional<Bytes> Hob;
};

TEST_F(RecoveryTest, AnUnusableRecoveryImageFallsBackToTheFlash) {
  // Each case has one defect. The eight-byte HOB holds a complete nonzero base,
  // 0x1010101010101010, so only the missing flag byte rules it out.
  const HobCase cases[] = {
      {"no HOB", std::nullopt},
      {"image marked unusable", RecoveryHob(kRecoveryBase, 1)},
      {"base 0", RecoveryHob(0, 0)},
      {"HOB too short for the flag", Bytes(8, 0x10)},
  };
  for (const HobCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The boot mode has to be given again, because PowerOnFresh otherwise starts with default
    // options.
    PowerOnFresh({.boot_mode = BOOT_IN_RECOVERY_MODE});
    sim::secure_setup::ExtraVolumeDispatcher dispatcher;
    dispatcher.MapVolume(kFlash, 0x200000, Volume(1));
    // With the image's copy mapped and its region in the table, only the HOB can be the reason the
    // flash is chosen.
    dispatcher.MapVolume(kRecoveryBase + 0x10000, 0x200000, Volume(2));
    dispatcher.Install(platform());
    if (c.Hob) platform().Hobs().AddGuidHob(kRecoveryImageHobGuid, *c.Hob);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    UseFlashAreas({{kFlash, 0x10000, 0x200000}});
    DispatchExtraFirmwareVolume();
    // Collected by hand because ProcessedRanges reads the fixture's dispatcher, not this local
    // one.
    std::vector<uint64_t> addresses;
    for (const auto& p : dispatcher.Processed()) addresses.push_back(p.Address);
    EXPECT_EQ(addresses, (std::vector<uint64_t>{kFlash}));
    EXPECT_EQ(dispatcher.Dispatches().size(), 1u);
    dispatcher.Uninstall(platform());
  }
}

// The image is usable and its volume mapped, so the gate alone stops it. Being withheld does not
// lead to the flash copy either.
TEST_F(RecoveryTest, SecureBootWithoutTheVendorCertificateWithholdsTheRecoveryVolumeToo) {
  platform().Hobs().AddGuidHob(kRecoveryImageHobGuid, RecoveryHob(kRecoveryBase, 0));
  dispatcher_.MapVolume(kRecoveryBase + 0x10000, 0x200000, Volume(2));
  Put(u"SecureBootSetup", kSecureBootSetupGuid, {1, 0, 0, 0, 0, 0, 0, 0});
  Start();
  UseFlashAreas({{kFlash, 0x10000, 0x200000}});
  DispatchExtraFirmwareVolume();
  EXPECT_TRUE(dispatcher_.Processed().empty());
  EXPECT_TRUE(dispatcher_.Dispatches().empty());
}

}  // namespace
}  // namespace securesetup_test
