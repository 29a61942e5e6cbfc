// The whole BIOS Guard update against the platform model: the BIOS Guard service model (what
// it was handed, and the outcome it leaves), the processor's MSRs, the BIOS control bytes and
// the boot mode of the HOB list.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootmgr/update/bios_guard_update.h"
#include "common/hw_seam.h"
#include "common/image_context.h"
#include "sim/core/platform.h"
#include "sim/hw/hardware_model.h"
#include "sim/services/bios_guard/bios_guard_service.h"
#include "sim/services/bios_guard/update_image_builder.h"

namespace {

using namespace sim::bios_guard;
using Bytes = std::vector<uint8_t>;

std::vector<UINTN> gProgress;
EFI_STATUS EFIAPI RecordProgress(UINTN completion) {
  gProgress.push_back(completion);
  return EFI_SUCCESS;
}

class BiosGuardUpdateTest : public ::testing::Test {
 protected:
  explicit BiosGuardUpdateTest(ServiceOptions options = {})
      : service_(hardware_, options), control_(hardware_) {
    saved_ = HardwareSeam;
    HardwareSeam = hardware_.Ops();
    SetProcessorSupport(hardware_, true, true);
    PowerOn(BOOT_WITH_FULL_CONFIGURATION);
    gProgress.clear();
  }
  ~BiosGuardUpdateTest() override {
    if (platform_) service_.Uninstall(*platform_);
    HardwareSeam = saved_;
  }

  void PowerOn(EFI_BOOT_MODE mode) {
    if (platform_) service_.Uninstall(*platform_);
    platform_.reset();
    platform_ = std::make_unique<sim::Platform>(sim::Platform::Options{.boot_mode = mode});
    UtilityLayerInit(nullptr, platform_->SystemTable());
    service_.Install(*platform_);
  }

  // Runs the update on an exact-size copy of the image; no pool may be left behind.
  EFI_STATUS Update(const Bytes& image, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress = nullptr) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[image.size() + (image.empty() ? 1 : 0)]);
    if (!image.empty()) std::memcpy(copy.get(), image.data(), image.size());
    const size_t pool = platform_->Memory().LivePoolAllocations();
    EFI_STATUS status;
    {
      sim::DriverScope driver(*platform_);
      status = BiosGuardUpdate(copy.get(), image.size(), progress);
    }
    EXPECT_EQ(platform_->Memory().LivePoolAllocations(), pool);
    return status;
  }

  // The tags of the packages BIOS Guard was handed, in order; each must be whole and carry its
  // own certificate.
  std::vector<int> Written() const {
    std::vector<int> tags;
    for (const Execution& e : service_.Executions()) {
      EXPECT_FALSE(e.PackageClipped);
      EXPECT_EQ(e.PortValue, 0u);
      EXPECT_EQ(e.PortWidth, 1u);
      if (e.Package.empty()) continue;
      const uint8_t tag = e.Package[0];
      const Bytes package = MakePackage(tag, static_cast<uint32_t>(e.Package.size() - 48 - kDataSize), kDataSize);
      EXPECT_EQ(e.Package, PackageBody(package)) << "tag " << int(tag);
      EXPECT_EQ(e.Certificate, PackageCertificate(package)) << "tag " << int(tag);
      tags.push_back(tag);
    }
    return tags;
  }

  // An image whose package n has tag n + 1 (script n + 1 bytes, data kDataSize bytes).
  static Bytes Image(char kind, std::vector<std::string> regions, size_t packages, std::string order = "") {
    UpdateImageSpec spec;
    spec.Kind = kind;
    spec.Regions = std::move(regions);
    spec.Order = std::move(order);
    for (size_t n = 0; n < packages; ++n)
      spec.Packages.push_back(MakePackage(static_cast<uint8_t>(n + 1), static_cast<uint32_t>(n + 1), kDataSize));
    return BuildUpdateImage(spec);
  }

  static constexpr uint32_t kDataSize = 64;
  sim::hw::HardwareModel hardware_;
  BiosGuardServiceModel service_;
  BiosControlRegisters control_;
  std::unique_ptr<sim::Platform> platform_;
  const HardwareOps* saved_ = nullptr;
};

TEST_F(BiosGuardUpdateTest, KindFUpdatesEveryRegionInLineOrder) {
  // Neither the BIOS control bytes nor the order line (here unusable) matter to kind 'f'.
  control_.Set(0x10, 0x10);
  const Bytes image = Image('f', {"9 EC 1", "1 BIOS 2", "2 ME 1", "7 OTHER 1"}, 5, "ZZ");
  EXPECT_EQ(Update(image), EFI_SUCCESS);
  EXPECT_EQ(Written(), (std::vector<int>{1, 2, 3, 4, 5}));

  // Each package: the port write of 0, then write-back and invalidate, before the next.
  std::vector<HwAccess> sequence;
  for (const auto& a : hardware_.Accesses())
    if (a.Kind == HwAccess::PortOut || a.Kind == HwAccess::Wbinvd) sequence.push_back(a.Kind);
  std::vector<HwAccess> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back(HwAccess::PortOut);
    expected.push_back(HwAccess::Wbinvd);
  }
  EXPECT_EQ(sequence, expected);
  const uint16_t port = service_.Record().IoPort;
  for (const auto& a : hardware_.Accesses())
    if (a.Kind == HwAccess::PortOut) EXPECT_EQ(a.Address, port);
}

TEST_F(BiosGuardUpdateTest, OrderLinePlacesRegionsByPosition) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, uint8_t>> order;
    std::vector<int> written;
  } const cases[] = {
      {"(x, 1), (y, 0): region 1 first", {{0x77, 1}, {0x55, 0}}, {3, 1, 2}},
      {"identity", {{0, 0}, {0, 1}}, {1, 2, 3}},
      {"a position past the pair count is never reached", {{0, 0}, {0, 2}}, {1, 2}},
      {"the first pair naming a position wins", {{0, 1}, {0, 1}}, {1, 2}},
      {"a pair for a region the text lacks", {{0, 2}, {0, 0}, {0, 1}}, {3, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.ClearExecutions();
    // Only two regions: pair 2 (when present) has no region behind it.
    EXPECT_EQ(Update(Image('a', {"1 BIOS 2", "1 ME 1"}, 3, OrderLine(c.order))), EFI_SUCCESS);
    EXPECT_EQ(Written(), c.written);
  }
}

TEST_F(BiosGuardUpdateTest, OrderedKindsUpdateType1AlwaysAndType9UnlessBit4IsSetInBoth) {
  struct Case {
    uint8_t lpc, spi;
    std::vector<int> written;
  } const cases[] = {
      {0x00, 0x00, {1, 3}},
      {0x10, 0x00, {1, 3}},
      {0x00, 0x10, {1, 3}},
      {0xEF, 0xFF, {1, 3}},
      {0x10, 0x10, {1}},
      {0xFF, 0xFF, {1}},
  };
  // Region 1 (type 2) and region 3 (type 0) are placed but never written by ordered kinds.
  const std::string order = OrderLine({{0, 0}, {0, 1}, {0, 2}, {0, 3}});
  for (char kind : {'a', 'b', 'c', 'd', 'e'}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(1, kind) + " control " + std::to_string(c.lpc) + "/" + std::to_string(c.spi));
      control_.Set(c.lpc, c.spi);
      service_.ClearExecutions();
      EXPECT_EQ(Update(Image(kind, {"1 BIOS 1", "2 ME 1", "9 EC 1", "0 GBE 1"}, 4, order)), EFI_SUCCESS);
      EXPECT_EQ(Written(), c.written);
    }
  }
}

TEST_F(BiosGuardUpdateTest, UnusableOrderLineUpdatesType1RegionsThenFails) {
  struct Case {
    const char* what;
    UpdateImageSpec spec;
    EFI_STATUS want;
  };
  auto base = [] {
    UpdateImageSpec spec;
    spec.Kind = 'c';
    spec.Order = OrderLine({{0, 2}, {0, 1}, {0, 0}});
    spec.Regions = {"1 BIOS 1", "9 EC 1", "1 ME 1"};
    for (uint8_t n = 1; n <= 3; ++n) spec.Packages.push_back(MakePackage(n, n, kDataSize));
    return spec;
  };
  UpdateImageSpec marker = base();
  marker.Marker[0] = 'Q';
  UpdateImageSpec hex = base();
  hex.Order += "ZZ";
  UpdateImageSpec longLine = base();
  longLine.Order = std::string(1026, '0');
  std::vector<Case> cases = {{"marker mismatch", marker, EFI_INVALID_PARAMETER},
                             {"not hexadecimal", hex, EFI_UNSUPPORTED},
                             {"too long", longLine, EFI_ABORTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.ClearExecutions();
    control_.Set(0, 0);
    EXPECT_EQ(Update(BuildUpdateImage(c.spec)), c.want);
    EXPECT_EQ(Written(), (std::vector<int>{1, 3}));  // line order, type 1 only
  }
  // With a usable line the same image goes by its order, type 9 included.
  service_.ClearExecutions();
  EXPECT_EQ(Update(BuildUpdateImage(base())), EFI_SUCCESS);
  EXPECT_EQ(Written(), (std::vector<int>{3, 2, 1}));
}

TEST_F(BiosGuardUpdateTest, ZeroCountRegionWritesNothingButTakesAPackageSlot) {
  EXPECT_EQ(Update(Image('f', {"1 EMPTY 0", "1 BIOS 2"}, 3)), EFI_SUCCESS);
  EXPECT_EQ(Written(), (std::vector<int>{2, 3}));  // package 0 is skipped
}

TEST_F(BiosGuardUpdateTest, RegionsSharingANameAreWrittenTogether) {
  // Kind 'f': each of the two lines updates both regions.
  EXPECT_EQ(Update(Image('f', {"1 BIOS 1", "2 ME 1", "1 BIOS 1"}, 3)), EFI_SUCCESS);
  EXPECT_EQ(Written(), (std::vector<int>{1, 3, 2, 1, 3}));
  // Ordered: placing the first BIOS line writes both BIOS regions, in line order.
  service_.ClearExecutions();
  EXPECT_EQ(Update(Image('a', {"1 BIOS 1", "2 ME 1", "1 BIOS 1"}, 3, OrderLine({{0, 0}}))), EFI_SUCCESS);
  EXPECT_EQ(Written(), (std::vector<int>{1, 3}));
  // Same bytes but another length is another name.
  service_.ClearExecutions();
  EXPECT_EQ(Update(Image('a', {"1 BIOS 1", "1 BIOS2 1", "1 BIO 1"}, 3, OrderLine({{0, 0}}))), EFI_SUCCESS);
  EXPECT_EQ(Written(), (std::vector<int>{1}));
}

TEST_F(BiosGuardUpdateTest, OutcomeIsReadBackOnlyInFlashUpdateAndRecoveryBoots) {
  struct Case {
    const char* what;
    EFI_BOOT_MODE mode;
    Outcome second;
    EFI_STATUS want;
    std::vector<int> written;
  } const cases[] = {
      {"normal boot ignores a failure", BOOT_WITH_FULL_CONFIGURATION, Outcome::Both(7), EFI_SUCCESS, {1, 2, 3}},
      {"recovery reads the update area", BOOT_IN_RECOVERY_MODE, {7, 0}, EFI_ACCESS_DENIED, {1, 2}},
      {"recovery ignores the certificate area", BOOT_IN_RECOVERY_MODE, {0, 7}, EFI_SUCCESS, {1, 2, 3}},
      {"flash update reads the certificate area", BOOT_ON_FLASH_UPDATE, {0, 7}, EFI_ACCESS_DENIED, {1, 2}},
      {"flash update ignores the update area", BOOT_ON_FLASH_UPDATE, {7, 0}, EFI_SUCCESS, {1, 2, 3}},
      {"flash update, all good", BOOT_ON_FLASH_UPDATE, {0, 0}, EFI_SUCCESS, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PowerOn(c.mode);
    service_.ClearExecutions();
    service_.SetOutcomes({Outcome{}, c.second});
    EXPECT_EQ(Update(Image('f', {"1 BIOS 2", "1 ME 1"}, 3)), c.want);
    EXPECT_EQ(Written(), c.written);  // nothing after the failing package
  }
}

TEST_F(BiosGuardUpdateTest, ProgressStaysWithinZeroToHundred) {
  struct Case {
    const char* what;
    Bytes image;
    std::vector<UINTN> progress;
  };
  std::vector<UINTN> thirty;
  for (UINTN i = 0; i < 30; ++i) thirty.push_back(20 + 2 * i);
  std::vector<Case> cases = {
      {"three packages: from 3 in steps of 26", Image('f', {"1 BIOS 3"}, 3), {3, 29, 55}},
      {"thirty packages: from 20 in steps of 2", Image('f', {"1 BIOS 30"}, 30), thirty},
      {"more written than counted: held at 100", Image('f', {"1 A 1", "1 A 1"}, 2), {2, 42, 82, 100}},
      {"over 80 packages: step 0", Image('f', {"1 A 90"}, 90), std::vector<UINTN>(90, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gProgress.clear();
    EXPECT_EQ(Update(c.image, RecordProgress), EFI_SUCCESS);
    EXPECT_EQ(gProgress, c.progress);
  }
  // Without a callback the update runs the same.
  service_.ClearExecutions();
  EXPECT_EQ(Update(Image('f', {"1 BIOS 3"}, 3)), EFI_SUCCESS);
  EXPECT_EQ(Written(), (std::vector<int>{1, 2, 3}));
}

TEST_F(BiosGuardUpdateTest, RefusalsWriteNothing) {
  const Bytes good = Image('f', {"1 BIOS 1"}, 1);
  UpdateImageSpec unsigned_;
  unsigned_.Signature = "_ZELPFA_";
  unsigned_.Regions = {"1 BIOS 1"};
  unsigned_.Packages = {MakePackage(1, 1, kDataSize)};
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Bytes image;
    EFI_STATUS want;
  };
  std::vector<Case> cases = {
      {"BIOS Guard offered but not enabled", [this] { SetProcessorSupport(hardware_, true, false); }, good,
       EFI_UNSUPPORTED},
      {"BIOS Guard enabled but not offered", [this] { SetProcessorSupport(hardware_, false, true); }, good,
       EFI_UNSUPPORTED},
      {"unknown kind g", [] {}, Image('g', {"1 BIOS 1"}, 1), EFI_NOT_READY},
      {"unknown kind A", [] {}, Image('A', {"1 BIOS 1"}, 1), EFI_NOT_READY},
      {"image too short for the kind", [] {}, Bytes(good.begin(), good.begin() + 16), EFI_NOT_READY},
      {"bad signature", [] {}, BuildUpdateImage(unsigned_), EFI_INVALID_PARAMETER},
      {"no region", [] {}, Image('f', {}, 1), EFI_NOT_READY},
      {"no package", [] {}, Image('f', {"1 BIOS 0", "1 ME 0"}, 2), EFI_NOT_READY},
      {"service absent", [this] { service_.Uninstall(*platform_); }, good, EFI_NOT_FOUND},
      {"service buffer of 0 MiB", [this] { service_.Record().BufferSizeMiB = 0; }, good, EFI_NOT_READY},
      {"service buffer at address 0", [this] { service_.Record().BufferAddress = 0; }, good, EFI_NOT_READY},
      {"service buffer wrapping the address space",
       [this] {
         service_.Record().BufferAddress = ~uint64_t{0} - BIOS_GUARD_MIB;
         service_.Record().BufferSizeMiB = 2;
       },
       good, EFI_NOT_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PowerOn(BOOT_ON_FLASH_UPDATE);
    SetProcessorSupport(hardware_, true, true);
    const BIOS_GUARD_BUFFER_INFO record = service_.Record();
    c.arrange();
    service_.ClearExecutions();
    gProgress.clear();
    EXPECT_EQ(Update(c.image, RecordProgress), c.want);
    EXPECT_TRUE(service_.Executions().empty());
    EXPECT_TRUE(gProgress.empty());
    service_.Record() = record;
  }
  sim::DriverScope driver(*platform_);
  EXPECT_EQ(BiosGuardUpdate(nullptr, 100, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(BiosGuardUpdateTest, PackagesOutsideTheImageOrTheBufferStopTheUpdate) {
  // The second region names packages 1 and 2, but the image holds only two packages.
  EXPECT_EQ(Update(Image('f', {"1 BIOS 1", "1 ME 2", "1 EC 1"}, 2)), EFI_NOT_FOUND);
  EXPECT_EQ(Written(), (std::vector<int>{1, 2}));

  // A package larger than the update area (1 MiB - 160 KiB) is not copied.
  service_.ClearExecutions();
  UpdateImageSpec spec;
  spec.Regions = {"1 BIOS 3"};
  const uint32_t fits = static_cast<uint32_t>(service_.UpdateAreaSize() - 48 - 1);
  spec.Packages = {MakePackage(1, 1, 8), MakePackage(2, 1, fits), MakePackage(3, 2, fits)};
  EXPECT_EQ(Update(BuildUpdateImage(spec)), EFI_BAD_BUFFER_SIZE);
  ASSERT_EQ(service_.Executions().size(), 2u);
  EXPECT_EQ(service_.Executions()[1].Package.size(), service_.UpdateAreaSize());
  EXPECT_FALSE(service_.Executions()[1].PackageClipped);
  // The last package written is still what the buffer holds.
  EXPECT_EQ(service_.Buffer()[4], 2);
}

TEST_F(BiosGuardUpdateTest, ExhaustedPoolWhileReadingNamesWritesNothing) {
  const Bytes image = Image('f', {"1 BIOS 1", "1 ME 1"}, 2);
  for (uint64_t k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    service_.ClearExecutions();
    platform_->Faults().FailPoolAllocation(k);
    EXPECT_EQ(Update(image), EFI_OUT_OF_RESOURCES);
    platform_->Faults().Clear();
    EXPECT_TRUE(service_.Executions().empty());
  }
}

}  // namespace

namespace {

// The service model on its own: what a start of BIOS Guard records and leaves behind.
TEST(BiosGuardServiceModel, RecordsTheBufferAndLeavesTheOutcome) {
  sim::hw::HardwareModel hardware;
  auto service = std::make_unique<BiosGuardServiceModel>(hardware, ServiceOptions{.BufferSizeMiB = 1, .IoPort = 0x99});
  const BIOS_GUARD_BUFFER_INFO record = service->Record();  // packed: compared by value
  const uint16_t port = record.IoPort;
  const uint8_t mib = record.BufferSizeMiB;
  const uint64_t address = record.BufferAddress;
  EXPECT_EQ(port, 0x99);
  EXPECT_EQ(mib, 1);
  EXPECT_EQ(address, reinterpret_cast<uint64_t>(service->Buffer()));
  EXPECT_EQ(address % 8, 0u);

  // Header sizes that run past the update area are clipped to it.
  const uint32_t huge = 0x80000000;
  std::memcpy(service->Buffer() + BIOS_GUARD_PACKAGE_SCRIPT_SIZE_OFFSET, &huge, 4);
  service->Buffer()[service->UpdateAreaSize()] = 0x5A;  // first certificate byte
  service->SetOutcomes({{0x11, 0x22}});
  hardware.PortOut(0x99, 1, 0);
  hardware.PortOut(0x99, 2, 0x1234);
  ASSERT_EQ(service->Executions().size(), 2u);
  const Execution& first = service->Executions()[0];
  EXPECT_TRUE(first.PackageClipped);
  EXPECT_EQ(first.Package.size(), service->UpdateAreaSize());
  EXPECT_EQ(first.Certificate.size(), BIOS_GUARD_CERTIFICATE_SIZE);
  EXPECT_EQ(first.Certificate[0], 0x5A);
  uint32_t left;
  std::memcpy(&left, service->Buffer(), 4);
  EXPECT_EQ(left, 0u);  // the second start left the default outcome
  EXPECT_EQ(service->Executions()[1].Package[0], 0x11);  // what the first start left
  EXPECT_EQ(service->Executions()[1].Certificate[0], 0x22);
  EXPECT_EQ(service->Executions()[1].PortValue, 0x1234u);
  EXPECT_EQ(service->Executions()[1].PortWidth, 2u);

  // Once the model is gone its port is inert.
  service.reset();
  hardware.PortOut(0x99, 1, 0);
}

}  // namespace
