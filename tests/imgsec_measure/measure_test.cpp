// The measurement image check on the platform model, with the image measurement service model:
// what the headers yield, which images are measured with which path, which disks' partition
// tables are offered and in which order, and how the service's own checks of the GPT behave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "common/image_context.h"
#include "imgsec/image_checks.h"
#include "imgsec/measure/image_measure.h"
#include "imgsec/security.h"
#include "sim/devices/storage/device_paths.h"
#include "sim/devices/storage/storage.h"
#include "sim/loader/device_path_util.h"
#include "sim/services/measurement/measurement_service.h"
#include "tests/imgsec/imgsec_world.h"
#include "tests/imgsec_measure/measure_images.h"
#include "uefi/protocols/pe.h"

namespace {

using imgsec_test::Dp;
using imgsec_test::FlashAreaRecord;
using imgsec_test::World;
using measure_test::Bytes;
using measure_test::BuildImage;
using measure_test::PeShape;
using sim::measurement::MeasurementService;
using sim::measurement::RequestKind;

// ---- What the headers yield ------------------------------------------------------------------
struct InfoCase {
  const char* Name;
  std::function<Bytes()> Image;
  // Base and Subsystem are compared only when this is EFI_SUCCESS; the failing cases leave them 0.
  EFI_STATUS Status;
  uint64_t Base;
  uint16_t Subsystem;
};

// Overwrites the PE header offset at byte 60 of the DOS header and leaves the real PE header at
// 0x40, so only the pointer is wrong.
Bytes WithLfanew(uint32_t offset) {
  Bytes b = BuildImage({});
  std::memcpy(b.data() + 60, &offset, 4);
  return b;
}

// The refused images each break a different bound. A file cut to 0x100 ends before the section
// table at 0x148. The offset 0xFFFFFFF0 would wrap to 8 if 24 were added in 32 bits, so a careless
// range check would accept it. The offset 0x3FE leaves two bytes of a 0x400-byte file, too few for
// the 4-byte signature. A file cut to 0x300 has whole headers, but its section needs the bytes up
// to 0x200 + 0x200 = 0x400.
const InfoCase kInfoCases[] = {
    {"pe32plus_application", [] { return BuildImage({}); }, EFI_SUCCESS, 0x180000000ull, 10},
    {"pe32_driver", [] { return BuildImage({.Pe32 = true, .Machine = 0x014C, .Subsystem = 11, .ImageBase = 0x10000}); },
     EFI_SUCCESS, 0x10000, 11},
    {"te_runtime_driver", [] { return BuildImage({.Te = true, .Subsystem = 12, .ImageBase = 0xFFE00000}); },
     EFI_SUCCESS, 0xFFE00000, 12},
    {"aarch64_and_ebc_are_known", [] { return BuildImage({.Machine = 0xAA64}); }, EFI_SUCCESS, 0x180000000ull, 10},
    {"unknown_machine", [] { return BuildImage({.Machine = 0x5064}); }, EFI_UNSUPPORTED, 0, 0},
    {"headers_cut_short", [] { Bytes b = BuildImage({}); b.resize(0x100); return b; }, EFI_LOAD_ERROR, 0, 0},
    {"pe_offset_past_the_end", [] { return WithLfanew(0xFFFFFFF0u); }, EFI_LOAD_ERROR, 0, 0},
    {"pe_offset_at_the_last_bytes", [] { return WithLfanew(0x3FE); }, EFI_LOAD_ERROR, 0, 0},
    {"two_bytes", [] { return Bytes{'M', 'Z'}; }, EFI_LOAD_ERROR, 0, 0},
    {"section_data_past_the_end", [] { Bytes b = BuildImage({}); b.resize(0x300); return b; }, EFI_LOAD_ERROR, 0, 0},
};

class HeaderInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(HeaderInfo, BaseAndSubsystemOrTheReadersStatus) {
  const InfoCase& c = GetParam();
  const Bytes image = c.Image();
  // The start values match no expected base or subsystem, so a reader that returns success without
  // filling the structure fails the comparison.
  MeasuredImageInfo info{0xAAAA, 0xBBBB};
  ASSERT_EQ(ReadMeasuredImageInfo(image.data(), image.size(), &info), c.Status);
  if (c.Status != EFI_SUCCESS) return;
  EXPECT_EQ(info.ImageBase, c.Base);
  EXPECT_EQ(info.Subsystem, c.Subsystem);
}

INSTANTIATE_TEST_SUITE_P(Images, HeaderInfo, ::testing::ValuesIn(kInfoCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- The check on a platform ----------------------------------------------------------------
constexpr EFI_GUID kMainFv = {0x5A1E0C3B, 0x7D21, 0x4E0F, {0x9B, 0x11, 0x42, 0x6C, 0x0D, 0x3A, 0x77, 0x19}};
constexpr EFI_GUID kFile = {0x0B6F4C1E, 0x2A33, 0x47D8, {0xA1, 0x05, 0x6E, 0x3B, 0x90, 0x12, 0x4C, 0x55}};
constexpr UINTN kPcdLocal = kPcdMeasureGptWithoutTcg;

// Builds a file path node without an end node. The length covers the 4-byte header and the name
// with its terminator, which comes from the zeroed buffer: "\a.efi" has 6 characters and gives 4 +
// 7 * 2 = 18. It is stored low byte first.
Bytes FileNode(const std::u16string& name) {
  Bytes n(4 + (name.size() + 1) * 2, 0);
  n[0] = MEDIA_DEVICE_PATH;
  n[1] = MEDIA_FILEPATH_DP;
  n[2] = static_cast<uint8_t>(n.size());
  n[3] = static_cast<uint8_t>(n.size() >> 8);
  std::memcpy(n.data() + 4, name.data(), name.size() * 2);
  return n;
}

Bytes Path(const EFI_DEVICE_PATH_PROTOCOL* p) { return sim::storage::CopyDevicePath(p); }

class MeasureTest : public ::testing::Test {
 protected:
  // The flash area record and the volume carry the same GUID and are both in place before the
  // driver's entry runs. No measurement service is installed here, so that each test can choose
  // whether and when one appears.
  void SetUp() override {
    world_.AddFlashAreas({FlashAreaRecord{kMainFv, 0, 0x1000, 0x200}});
    fv_ = &world_.AddVolume({.Name = kMainFv});
    ASSERT_EQ(world_.StartDriver(), EFI_SUCCESS);
    // Past End-of-DXE nothing is deferred any more.
    world_.SignalEndOfDxe();
  }
  // Runs while world_ and the service are still alive; the flag keeps tests that never installed
  // the service from uninstalling it.
  void TearDown() override {
    if (installed_) service_.Uninstall(world_.Platform());
  }

  void InstallService(bool tcg) {
    // The member is replaced before it is installed, which gives an empty request log but also
    // drops any earlier settings. Failure injection therefore has to come after this call, and a
    // test should make the call only once.
    service_ = MeasurementService({.InstallTcgProtocol = tcg});
    service_.Install(world_.Platform());
    installed_ = true;
  }
  // The GPT disk on SATA port 0, connected: its partitions are children with HD nodes.
  void AddDisk(Bytes bytes = measure_test::GptDisk()) {
    storage_ = std::make_unique<sim::storage::StorageModel>(world_.Platform());
    disk_ = storage_->AddDisk(sim::storage::DiskImage::FromBytes(std::move(bytes), {.read_only = true}),
                              {.device_path = DiskPath()});
  }
  // Used both to attach the disk and as the expected GPT request path, so the two cannot drift
  // apart.
  static Bytes DiskPath() { return sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0); }
  // The device path of partition `number` as the partition driver made it.
  Bytes PartitionPath(uint32_t number) {
    sim::ModelScope model(world_.Platform());
    EFI_BOOT_SERVICES* bs = world_.Bs();
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    // A failed lookup returns a well-formed empty path and records a test failure below, so
    // callers can go on building paths from the result.
    Bytes found = sim::storage::EndPath();
    bool ok = false;
    if (bs->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles) == EFI_SUCCESS) {
      for (UINTN i = 0; i < count && !ok; ++i) {
        void* p = nullptr;
        if (bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &p) != EFI_SUCCESS) continue;
        const auto* last = sim::storage::LastNode(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p));
        // The whole disk has a block device too, but its path does not end in a hard-drive node.
        // Only the last node counts, since it describes the handle itself.
        if (last == nullptr || last->Type != MEDIA_DEVICE_PATH || last->SubType != MEDIA_HARDDRIVE_DP) continue;
        uint32_t n;
        // The partition number follows the node's 4-byte header. It is copied out because device
        // path nodes have no guaranteed alignment.
        std::memcpy(&n, reinterpret_cast<const uint8_t*>(last) + 4, 4);
        if (n != number) continue;
        found = Path(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p));
        ok = true;
      }
      bs->FreePool(handles);
    }
    if (!ok) ADD_FAILURE() << "no partition " << number;
    return found;
  }
  static Bytes OnPath(const Bytes& path, const std::u16string& file) { return sim::storage::Append(path, FileNode(file)); }

  // Enters through the driver's security protocol, as an image load would, so the whole check
  // table runs and not just the measurement. The image is taken by value because the call wants a
  // mutable buffer; the caller's bytes stay as they were.
  EFI_STATUS Authenticate(const Bytes& path, Bytes image) {
    sim::DriverScope driver(world_.Platform());
    return gSecurity2Arch.FileAuthentication(&gSecurity2Arch, Dp(path), image.data(), image.size(), FALSE);
  }
  // The paths of the GPT requests, each closed by a plain end node (the driver cuts its copy by
  // turning a hard-drive node into an end node, which keeps that node's length).
  std::vector<Bytes> GptRequestPaths() const {
    std::vector<Bytes> out;
    for (const auto& r : service_.Requests()) {
      if (r.Kind != RequestKind::GptOfDisk) continue;
      size_t at = 0;
      // Steps from node to node by the little-endian length in bytes 2 and 3 and stops at the
      // first end type. For a partition path cut at its 42-byte hard-drive node, the walk stops on
      // that node, drops it and adds a 4-byte end node, so the result can be compared with
      // DiskPath().
      while (at + 4 <= r.DevicePath.size() && r.DevicePath[at] != END_DEVICE_PATH_TYPE)
        at += r.DevicePath[at + 2] | (r.DevicePath[at + 3] << 8);
      // The last length may lead past the end of the recorded path, so the copy is limited to the
      // bytes that exist.
      Bytes p(r.DevicePath.begin(), r.DevicePath.begin() + std::min(at, r.DevicePath.size()));
      p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
      out.push_back(p);
    }
    return out;
  }
  // The pointers refer to the service's own request list, so fetch them again after another image
  // has been checked.
  std::vector<const sim::measurement::MeasurementRequest*> PeRequests() const {
    std::vector<const sim::measurement::MeasurementRequest*> out;
    for (const auto& r : service_.Requests())
      if (r.Kind == RequestKind::PeImage) out.push_back(&r);
    return out;
  }

  // Declared first so that it is destroyed last: the storage model and the service work on its
  // platform.
  World world_;
  sim::firmware::FirmwareVolumeDevice* fv_ = nullptr;
  MeasurementService service_;
  bool installed_ = false;
  std::unique_ptr<sim::storage::StorageModel> storage_;
  EFI_HANDLE disk_ = nullptr;
};

// Looks at the table as the driver's entry left it in SetUp. No service is installed at this
// point, so registration does not depend on one being there.
TEST_F(MeasureTest, RegisteredAtEntryBehindTheDeviceBlockCheck) {
  ASSERT_EQ(ImageCheckTable.Count, 2u);
  EXPECT_EQ(ImageCheckTable.MeasureCount, 1u);
  EXPECT_EQ(ImageCheckTable.Entries[1].Operations, IMAGE_CHECK_MEASURE | IMAGE_CHECK_NEEDS_FILE);
  EXPECT_EQ(ImageCheckTable.Entries[1].Check, &ImageMeasurement);
}

TEST_F(MeasureTest, WithoutTheServiceImagesPassUnmeasuredAndTheNextImageLooksAgain) {
  const Bytes path = OnPath(sim::storage::PciPath({{0x1C, 0}}), u"\\a.efi");
  // Not even read: an image the header reader would refuse is let through.
  EXPECT_EQ(Authenticate(path, {'n', 'o', 't', ' ', 'p', 'e'}), EFI_SUCCESS);
  EXPECT_EQ(gImageMeasurement.Service, nullptr);
  // The service arrives only after an image has already passed. The request expected below shows
  // that the failed lookup was not remembered as final.
  InstallService(false);
  EXPECT_EQ(Authenticate(path, BuildImage({})), EFI_SUCCESS);
  ASSERT_EQ(PeRequests().size(), 1u);
  EXPECT_EQ(PeRequests()[0]->DevicePath, path);
}

TEST_F(MeasureTest, AnImageTheHeaderReaderRefusesIsNotLoaded) {
  InstallService(true);
  const Bytes path = OnPath(sim::storage::PciPath({{0x1C, 0}}), u"\\a.efi");
  EXPECT_EQ(Authenticate(path, BuildImage({.Machine = 0x5064})), EFI_UNSUPPORTED);
  Bytes cut = BuildImage({});
  // 0x180 lies behind the section table, which ends at 0x148 + 40 = 0x170, but short of the 0x200
  // bytes the headers claim. The reader's status reaches the caller unchanged in both cases, and
  // nothing is sent to the service.
  cut.resize(0x180);
  EXPECT_EQ(Authenticate(path, cut), EFI_LOAD_ERROR);
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(MeasureTest, TrustedFirmwareApplicationsAreMeasuredWithoutAPathAndDriversNotAtAll) {
  InstallService(true);
  const Bytes path = fv_->FilePath(kFile);
  EXPECT_EQ(Authenticate(path, BuildImage({.Subsystem = 11})), EFI_SUCCESS);
  EXPECT_TRUE(service_.Requests().empty());
  // The chosen ImageBase shows that the reported address comes from the header and not from where
  // the test's buffer happens to lie.
  EXPECT_EQ(Authenticate(path, BuildImage({.Subsystem = 10, .ImageBase = 0x7000000})), EFI_SUCCESS);
  ASSERT_EQ(service_.Requests().size(), 1u);
  const auto& r = service_.Requests()[0];
  EXPECT_EQ(r.Kind, RequestKind::PeImage);
  EXPECT_FALSE(r.HasDevicePath);
  EXPECT_EQ(r.ImageType, 10);
  EXPECT_EQ(r.ImageAddress, 0x7000000u);
  EXPECT_EQ(r.Mode, 0);
  EXPECT_EQ(r.Reserved, 0u);
}

// A component that checks an image as soon as the security protocols appear (from a notification
// on their installation) finds the measurement already in the table: no image escapes it.
TEST(MeasureAtEntry, AnImageCheckedFromTheSecurityProtocolsInstallationIsMeasured) {
  World world;
  world.AddFlashAreas({FlashAreaRecord{kMainFv, 0, 0x1000, 0x200}});
  sim::firmware::FirmwareVolumeDevice& fv = world.AddVolume({.Name = kMainFv});
  MeasurementService service({.InstallTcgProtocol = true});
  service.Install(world.Platform());
  static Bytes path, image;
  static EFI_STATUS answer;
  path = fv.FilePath(kFile);
  image = BuildImage({.Subsystem = 10});
  answer = EFI_NOT_STARTED;
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  {
    sim::ModelScope model(world.Platform());
    ASSERT_EQ(world.Bs()->CreateEvent(
                  EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                  [](EFI_EVENT self, void*) EFIAPI {
                    EFI_BOOT_SERVICES* bs = sim::Platform::Current()->BootServices();
                    void* p = nullptr;
                    if (bs->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &p) != EFI_SUCCESS) return;
                    bs->CloseEvent(self);
                    auto* security = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(p);
                    answer = security->FileAuthentication(security, Dp(path), image.data(), image.size(), FALSE);
                  },
                  nullptr, &event),
              EFI_SUCCESS);
    ASSERT_EQ(world.Bs()->RegisterProtocolNotify(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, event, &registration),
              EFI_SUCCESS);
  }
  ASSERT_EQ(world.StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(answer, EFI_SUCCESS);
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].Kind, RequestKind::PeImage);
  service.Uninstall(world.Platform());
}

// Which partition tables an image offers, by the platform's TPM set-up and the image's path.
struct GptCase {
  const char* Name;
  bool Tcg;
  bool Pcd;
  // How many of the first GPT requests the service refuses; 0 injects no failure.
  unsigned FailFirstGpt;
  // The image's path and the GPT request paths expected, from the fixture.
  std::function<std::pair<Bytes, std::vector<Bytes>>(MeasureTest&)> Paths;
};

// The using declarations make the fixture's protected helpers public, because the case lambdas and
// Nested are not members. The lambdas take a MeasureTest and cast it down, which is valid because
// the one caller passes a GptOffers object.
class GptOffers : public MeasureTest, public ::testing::WithParamInterface<GptCase> {
 public:
  using MeasureTest::DiskPath;
  using MeasureTest::OnPath;
  using MeasureTest::PartitionPath;
};

// A partition of the disk nested inside partition 1: the same GPT again behind a second HD node.
Bytes Nested(GptOffers& t) {
  const Bytes p1 = t.PartitionPath(1);
  const EFI_DEVICE_PATH_PROTOCOL* hd = sim::storage::LastNode(Dp(p1));
  // Copies the 42 bytes of the hard-drive node without the end node behind it, so that it can be
  // appended to the path it came from.
  const Bytes node(reinterpret_cast<const uint8_t*>(hd), reinterpret_cast<const uint8_t*>(hd) + 42);
  return sim::storage::Append(p1, node);
}

// An expected GPT path is the image's path cut at a hard-drive node. The nested path has two such
// nodes: cutting at the first gives the disk, cutting at the second gives partition 1. One
// accepted offer ends the search, so the inner path is expected only when the first request is
// made to fail. A hard-drive node below a PCI device that carries no block device yields no offer.
const GptCase kGptCases[] = {
    {"tcg_offers_the_disk_of_the_partition", true, false, 0,
     [](MeasureTest& m) {
       auto& t = static_cast<GptOffers&>(m);
       return std::pair{t.OnPath(t.PartitionPath(1), u"\\EFI\\BOOT\\BOOTX64.EFI"), std::vector<Bytes>{t.DiskPath()}};
     }},
    {"configuration_value_490_without_tcg", false, true, 0,
     [](MeasureTest& m) {
       auto& t = static_cast<GptOffers&>(m);
       return std::pair{t.OnPath(t.PartitionPath(2), u"\\x.efi"), std::vector<Bytes>{t.DiskPath()}};
     }},
    {"neither_tcg_nor_490_offers_nothing", false, false, 0,
     [](MeasureTest& m) {
       auto& t = static_cast<GptOffers&>(m);
       return std::pair{t.OnPath(t.PartitionPath(1), u"\\x.efi"), std::vector<Bytes>{}};
     }},
    {"path_without_hard_drive_node", true, false, 0,
     [](MeasureTest& m) {
       auto& t = static_cast<GptOffers&>(m);
       return std::pair{t.OnPath(t.DiskPath(), u"\\x.efi"), std::vector<Bytes>{}};
     }},
    {"hard_drive_node_on_no_block_device", true, false, 0,
     [](MeasureTest& m) {
       auto& t = static_cast<GptOffers&>(m);
       const Bytes p1 = t.PartitionPath(1);
       const EFI_DEVICE_PATH_PROTOCOL* hd = sim::storage::LastNode(Dp(p1));
       const Bytes node(reinterpret_cast<const uint8_t*>(hd), reinterpret_cast<const uint8_t*>(hd) + 42);
       return std::pair{t.OnPath(sim::storage::Append(sim::storage::PciPath({{9, 0}}), node), u"\\x.efi"),
                        std::vector<Bytes>{}};
     }},
    {"two_hard_drive_nodes_outer_disk_first_and_only", true, false, 0,
     [](MeasureTest& m) {
       auto& t = static_cast<GptOffers&>(m);
       return std::pair{t.OnPath(Nested(t), u"\\x.efi"), std::vector<Bytes>{t.DiskPath()}};
     }},
    {"two_hard_drive_nodes_inner_after_a_refusal", true, false, 1,
     [](MeasureTest& m) {
       auto& t = static_cast<GptOffers&>(m);
       return std::pair{t.OnPath(Nested(t), u"\\x.efi"), std::vector<Bytes>{t.DiskPath(), t.PartitionPath(1)}};
     }},
};

TEST_P(GptOffers, DisksOfferedInPathOrderAndTheImageMeasuredWithItsWholePath) {
  const GptCase& c = GetParam();
  InstallService(c.Tcg);
  if (c.Pcd) world_.Platform().Pcds().SetBool({.token = kPcdLocal}, true);
  // Set on the installed service, after InstallService has replaced the object.
  if (c.FailFirstGpt) service_.FailGptRequests(c.FailFirstGpt, EFI_DEVICE_ERROR);
  AddDisk();
  // The case lambdas look up partition handles, so they can run only after AddDisk has connected
  // the disk.
  const auto [path, expected] = c.Paths(*this);
  EXPECT_EQ(Authenticate(path, BuildImage({})), EFI_SUCCESS);
  // Compares whole vectors, so the order and the number of the offers count as well as their
  // paths.
  EXPECT_EQ(GptRequestPaths(), expected);
  ASSERT_EQ(PeRequests().size(), 1u);
  // The cut copies never touch the path the image is measured with.
  EXPECT_TRUE(PeRequests()[0]->HasDevicePath);
  EXPECT_EQ(PeRequests()[0]->DevicePath, path);
  EXPECT_EQ(PeRequests()[0]->ImageType, 10);
  EXPECT_EQ(PeRequests()[0]->ImageAddress, 0x180000000ull);
  // The GPT requests come before the image's.
  if (!expected.empty()) EXPECT_EQ(service_.Requests().back().Kind, RequestKind::PeImage);
}

INSTANTIATE_TEST_SUITE_P(Paths, GptOffers, ::testing::ValuesIn(kGptCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(MeasureTest, APathThatDoesNotHoldTogetherIsNotHandedOn) {
  InstallService(true);
  AddDisk();
  Bytes path = OnPath(PartitionPath(1), u"\\x.efi");
  // The added bytes are a file path node of length 2 followed by a proper end node. The part
  // before them still holds a valid hard-drive node, yet no GPT offer may result, because the path
  // is rejected as a whole.
  path.resize(path.size() - 4);  // the end node becomes a node shorter than its own header
  path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0, 0x7F, 0xFF, 4, 0});
  Bytes image = BuildImage({});
  // The check is called directly here, without Authenticate, so the test has to open the driver
  // scope itself.
  sim::DriverScope driver(world_.Platform());
  EXPECT_EQ(ImageMeasurement(0, Dp(path), image.data(), image.size(), FALSE), EFI_SUCCESS);
  EXPECT_TRUE(GptRequestPaths().empty());
  ASSERT_EQ(PeRequests().size(), 1u);
  EXPECT_FALSE(PeRequests()[0]->HasDevicePath);
}

TEST_F(MeasureTest, AFailedPoolCopyStillMeasuresTheImage) {
  InstallService(true);
  AddDisk();
  const Bytes path = OnPath(PartitionPath(1), u"\\x.efi");
  Bytes image = BuildImage({});
  sim::DriverScope driver(world_.Platform());
  // Armed after the path has been built, because the partition lookup also allocates from the pool
  // and could use up the failure. The check must then do without both the GPT offer and the path,
  // but still report the image.
  world_.Platform().Faults().FailPoolAllocation(1);
  EXPECT_EQ(ImageMeasurement(0, Dp(path), image.data(), image.size(), FALSE), EFI_SUCCESS);
  EXPECT_TRUE(GptRequestPaths().empty());
  ASSERT_EQ(PeRequests().size(), 1u);
  EXPECT_FALSE(PeRequests()[0]->HasDevicePath);
}

// ---- The service model's events ------------------------------------------------------------
TEST_F(MeasureTest, EachDiskTableIsLoggedOnceAndImagesGoToTheirPcrs) {
  InstallService(true);
  AddDisk();
  EXPECT_EQ(Authenticate(OnPath(PartitionPath(1), u"\\a.efi"), BuildImage({})), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(OnPath(PartitionPath(2), u"\\b.efi"), BuildImage({.Subsystem = 11})), EFI_SUCCESS);
  // Each of the two loads offers the table and both requests succeed, but only the first adds an
  // event. With the two images that makes three events.
  EXPECT_EQ(GptRequestPaths().size(), 2u);
  const auto& events = service_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Pcr, 5u);
  EXPECT_EQ(events[0].EventType, sim::measurement::EV_EFI_GPT_EVENT);
  ASSERT_GE(events[0].EventData.size(), 100u);
  EXPECT_EQ(std::string(events[0].EventData.begin(), events[0].EventData.begin() + 8), "EFI PART");
  uint64_t partitions;
  // The event data is the 92-byte GPT header, an 8-byte partition count and then 128 bytes for
  // each entry. Two partitions give 100 + 256 = 356 bytes, so unused table entries are not part of
  // it. The size assertion above keeps this read in bounds.
  std::memcpy(&partitions, events[0].EventData.data() + 92, 8);
  EXPECT_EQ(partitions, 2u);
  EXPECT_EQ(events[0].EventData.size(), 100u + 2 * 128);
  // The application is extended into PCR 4 and the boot services driver into PCR 2, while the
  // partition table went into PCR 5.
  EXPECT_EQ(events[1].Pcr, 4u);
  EXPECT_EQ(events[1].EventType, sim::measurement::EV_EFI_BOOT_SERVICES_APPLICATION);
  EXPECT_EQ(events[2].Pcr, 2u);
  EXPECT_EQ(events[2].EventType, sim::measurement::EV_EFI_BOOT_SERVICES_DRIVER);
  for (const auto& r : service_.Requests()) EXPECT_EQ(r.Status, EFI_SUCCESS);
}

TEST_F(MeasureTest, ACorruptTableIsRefusedByTheServiceAndTheImageStillLoads) {
  InstallService(true);
  Bytes disk = measure_test::GptDisk();
  // The primary GPT header is in the second 512-byte sector and has its CRC32 at offset 16. The
  // disk is a copy, so the cached bytes other tests use stay intact.
  disk[512 + 16] ^= 0xFF;  // the header's CRC32
  AddDisk(disk);
  EXPECT_EQ(Authenticate(OnPath(PartitionPath(1), u"\\a.efi"), BuildImage({})), EFI_SUCCESS);
  ASSERT_EQ(GptRequestPaths().size(), 1u);
  EXPECT_EQ(service_.Requests()[0].Status, EFI_VOLUME_CORRUPTED);
  // The refused table leaves no event, so the one that remains belongs to the image.
  ASSERT_EQ(service_.Events().size(), 1u);
  EXPECT_EQ(service_.Events()[0].Pcr, 4u);
}

// Whether a disk has a GPT is decided by LBA 0, as the partition driver decides it: only under a
// protective MBR is the table logged. A legacy MBR written over a GPT disk by an old tool leaves
// the stale GPT behind; the disk is partitioned by its MBR, and its old table is not measured.
struct LbaZeroCase {
  const char* Name;
  std::function<void(Bytes&)> Rewrite;
  EFI_STATUS GptStatus;
  size_t GptEvents;
};

void LegacyMbr(Bytes& disk) {
  std::fill(disk.begin() + 446, disk.begin() + 510, 0);
  uint8_t* record = disk.data() + 446;
  record[4] = 0x0C;  // FAT32 LBA
  const uint32_t start = 2048, count = 2048;
  std::memcpy(record + 8, &start, 4);
  std::memcpy(record + 12, &count, 4);
}

class LbaZero : public MeasureTest, public ::testing::WithParamInterface<LbaZeroCase> {};

TEST_P(LbaZero, OnlyAProtectiveMbrHasItsGptLogged) {
  InstallService(true);
  Bytes disk = measure_test::GptDisk();
  GetParam().Rewrite(disk);
  AddDisk(disk);
  EXPECT_EQ(Authenticate(OnPath(PartitionPath(1), u"\\a.efi"), BuildImage({})), EFI_SUCCESS);
  ASSERT_EQ(GptRequestPaths().size(), 1u);
  EXPECT_EQ(service_.Requests()[0].Status, GetParam().GptStatus);
  size_t gpt = 0;
  for (const auto& e : service_.Events()) gpt += e.EventType == sim::measurement::EV_EFI_GPT_EVENT;
  EXPECT_EQ(gpt, GetParam().GptEvents);
  EXPECT_EQ(service_.Events().back().EventType, sim::measurement::EV_EFI_BOOT_SERVICES_APPLICATION);
}

const LbaZeroCase kLbaZeroCases[] = {
    {"ProtectiveMbr", [](Bytes&) {}, EFI_SUCCESS, 1},
    {"LegacyMbrOverAnOldGpt", LegacyMbr, EFI_NOT_FOUND, 0},
};
INSTANTIATE_TEST_SUITE_P(Disks, LbaZero, ::testing::ValuesIn(kLbaZeroCases),
                         [](const auto& i) { return std::string(i.param.Name); });

TEST(AuthenticodeDigest, LeavesOutTheChecksumAndCoversTheSections) {
  Bytes image = BuildImage({});
  const Bytes digest = sim::measurement::AuthenticodeSha256(image.data(), image.size());
  ASSERT_EQ(digest.size(), 32u);
  // The checksum field at 0x40 + 24 + 64 = 0x98 is left out of an Authenticode hash, because it
  // may change after signing. The digest must stay equal here and differ once a section byte is
  // flipped.
  image[measure_test::kChecksumOffset] ^= 0x5A;
  EXPECT_EQ(sim::measurement::AuthenticodeSha256(image.data(), image.size()), digest);
  image[measure_test::kSectionData + 3] ^= 0x01;
  EXPECT_NE(sim::measurement::AuthenticodeSha256(image.data(), image.size()), digest);
  // The section still claims data up to 0x400, so the result is an empty digest and not a hash of
  // the bytes that are left.
  image.resize(0x300);  // the section's raw data no longer fits
  EXPECT_TRUE(sim::measurement::AuthenticodeSha256(image.data(), image.size()).empty());
}

}  // namespace
