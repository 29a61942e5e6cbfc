// Whole boots of the default machine in both flavours with a GPT disk on the SATA controller and
// the image measurement service (with a TCG protocol) that a late driver brings at End-of-DXE:
// the boot menu component loads a loader from each of the disk's two partitions; the first
// load hands the disk's partition table to the service, the second offers it again and the
// service, having logged it, adds no event; both images are measured with their whole paths.
#include <cstring>
#include <memory>

#include "sim/devices/storage/device_paths.h"
#include "sim/devices/storage/storage.h"
#include "sim/services/measurement/measurement_service.h"
#include "tests/imgsec_measure/measure_images.h"
#include "tests/imgsec_verify/signed_images.h"
#include "tests/scenarios/scenario.h"
#include "uefi/protocols/block_io.h"

namespace scenario {
namespace {

using measure_test::Bytes;
using sim::measurement::MeasurementService;
using sim::measurement::RequestKind;

constexpr EFI_GUID kBootMenuGuid = {0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}};

Bytes DiskPath() { return sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0); }

Bytes FileNode(const std::u16string& name) {
  Bytes n(4 + (name.size() + 1) * 2, 0);
  n[0] = MEDIA_DEVICE_PATH;
  n[1] = MEDIA_FILEPATH_DP;
  n[2] = static_cast<uint8_t>(n.size());
  n[3] = static_cast<uint8_t>(n.size() >> 8);
  std::memcpy(n.data() + 4, name.data(), name.size() * 2);
  return n;
}

struct Seen {
  EFI_STATUS Loads[2] = {EFI_NOT_STARTED, EFI_NOT_STARTED};
  Bytes Paths[2];
};
Seen gSeen;
Bytes gImage;

// The path of partition `number` of the SATA disk, as the partition driver published it.
Bytes PartitionPath(EFI_BOOT_SERVICES* bs, uint32_t number) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  Bytes found;
  if (bs->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS)
    return found;
  for (UINTN i = 0; i < count && found.empty(); ++i) {
    void* p = nullptr;
    if (bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &p) != EFI_SUCCESS) continue;
    const auto* last = sim::storage::LastNode(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p));
    if (last == nullptr || last->Type != MEDIA_DEVICE_PATH || last->SubType != MEDIA_HARDDRIVE_DP) continue;
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const uint8_t*>(last) + 4, 4);
    if (n == number) found = sim::storage::CopyDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p));
  }
  bs->FreePool(handles);
  return found;
}

EFI_STATUS EFIAPI RunMenu() {
  sim::Platform* p = sim::Platform::Current();
  EFI_BOOT_SERVICES* bs = p->BootServices();
  for (uint32_t i = 0; i < 2; ++i) {
    const Bytes partition = PartitionPath(bs, i + 1);
    if (partition.empty()) continue;
    gSeen.Paths[i] = sim::storage::Append(partition, FileNode(i == 0 ? u"\\EFI\\BOOT\\BOOTX64.EFI" : u"\\EFI\\x.efi"));
    EFI_HANDLE image = nullptr;
    gSeen.Loads[i] = bs->LoadImage(TRUE, p->CoreImageHandle(),
                                   reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(gSeen.Paths[i].data()), gImage.data(),
                                   gImage.size(), &image);
    if (gSeen.Loads[i] == EFI_SUCCESS) bs->UnloadImage(image);
  }
  return EFI_SUCCESS;
}

struct MenuProtocol {
  EFI_STATUS(EFIAPI* Run)();
};
MenuProtocol gMenu = {RunMenu};

class GptDiskComponent : public sim::machine::ComponentModel {
 public:
  std::string Name() const override { return "GPT disk"; }
  void Install(sim::Platform& platform) override {
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::FromBytes(measure_test::GptDisk(), {.read_only = true}),
                      {.device_path = DiskPath()});
  }
  void Uninstall(sim::Platform&) override { storage_.reset(); }

 private:
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

class MeasuredBootScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    gSeen = {};
    gImage = verify_test::BuildPeImage({});
    service_ = std::make_shared<MeasurementService>(
        MeasurementService::Options{.InstallTcgProtocol = true, .AvailableFromEndOfDxe = FromEndOfDxe()});
    machine_.AddComponent(std::make_shared<GptDiskComponent>());
    machine_.AddComponent(service_);
    machine_.AddComponent(std::make_shared<Component>("boot menu", [](sim::Platform& p) {
      EFI_HANDLE handle = nullptr;
      p.BootServices()->InstallMultipleProtocolInterfaces(&handle, &kBootMenuGuid, &gMenu, nullptr);
    }));
  }
  virtual bool FromEndOfDxe() const { return true; }
  std::shared_ptr<MeasurementService> service_;
};

// The service present from the first driver on: the drivers themselves pass the measurement
// check (their headers are read like any image's), the boot manager runs, and the loaders are
// measured as before.
class MeasuredFromTheStartScenario : public MeasuredBootScenario {
 protected:
  bool FromEndOfDxe() const override { return false; }
};

// Whether `path` lies on the scenario's disk.
bool OnDisk(const Bytes& path) {
  const Bytes disk = DiskPath();
  return path.size() > disk.size() && std::equal(disk.begin(), disk.end() - 4, path.begin());
}

TEST_P(MeasuredBootScenario, TheDisksTableIsLoggedOnceAndBothLoadersWithTheirPaths) {
  std::vector<BootRecord> boots = Boot(1);
  EXPECT_EQ(boots[0].End, sim::machine::BootEnd::EntryReturned) << boots[0].Detail;
  EXPECT_EQ(gSeen.Loads[0], EFI_SUCCESS);
  EXPECT_EQ(gSeen.Loads[1], EFI_SUCCESS);

  const Bytes disk = DiskPath();
  std::vector<const sim::measurement::MeasurementRequest*> onDisk;
  for (const auto& r : service_->Requests())
    if (r.HasDevicePath && OnDisk(r.DevicePath)) onDisk.push_back(&r);
  ASSERT_EQ(onDisk.size(), 4u);
  // Partition table first, then the image, for each load; the table's second offer succeeds too.
  for (int i = 0; i < 2; ++i) {
    const auto& gpt = *onDisk[2 * i];
    const auto& pe = *onDisk[2 * i + 1];
    EXPECT_EQ(gpt.Kind, RequestKind::GptOfDisk);
    EXPECT_EQ(gpt.Status, EFI_SUCCESS);
    ASSERT_GE(gpt.DevicePath.size(), disk.size());
    EXPECT_TRUE(std::equal(disk.begin(), disk.end() - 4, gpt.DevicePath.begin()));
    EXPECT_EQ(gpt.DevicePath[disk.size() - 4], END_DEVICE_PATH_TYPE);
    EXPECT_EQ(pe.Kind, RequestKind::PeImage);
    EXPECT_EQ(pe.DevicePath, gSeen.Paths[i]);
    EXPECT_EQ(pe.ImageType, 10);
    EXPECT_EQ(pe.ImageAddress, 0x180000000ull);
    EXPECT_EQ(pe.ImageSize, gImage.size());
  }
  size_t gptEvents = 0, loaderEvents = 0;
  for (const auto& e : service_->Events()) {
    if (e.EventType == sim::measurement::EV_EFI_GPT_EVENT) ++gptEvents;
    if (e.EventType == sim::measurement::EV_EFI_BOOT_SERVICES_APPLICATION && e.Digest == service_->Events().back().Digest)
      ++loaderEvents;
  }
  EXPECT_EQ(gptEvents, 1u);
  EXPECT_EQ(loaderEvents, 2u);
}

INSTANTIATE_FOR_BOTH_FLAVOURS(MeasuredBootScenario);

TEST_P(MeasuredFromTheStartScenario, TheDriversPassTheCheckAndTheLoadersAreMeasured) {
  std::vector<BootRecord> boots = Boot(1);
  EXPECT_EQ(boots[0].End, sim::machine::BootEnd::EntryReturned) << boots[0].Detail;
  EXPECT_EQ(gSeen.Loads[0], EFI_SUCCESS);
  EXPECT_EQ(gSeen.Loads[1], EFI_SUCCESS);
  size_t gptEvents = 0, loaderEvents = 0;
  for (const auto& e : service_->Events()) {
    gptEvents += e.EventType == sim::measurement::EV_EFI_GPT_EVENT;
    loaderEvents += e.EventType == sim::measurement::EV_EFI_BOOT_SERVICES_APPLICATION;
  }
  EXPECT_EQ(gptEvents, 1u);
  EXPECT_EQ(loaderEvents, 2u);
  // Drivers of the trusted volume are not measured, but nothing was refused on the way.
  for (const auto& r : service_->Requests()) EXPECT_EQ(r.Status, EFI_SUCCESS);
}

INSTANTIATE_FOR_BOTH_FLAVOURS(MeasuredFromTheStartScenario);

}  // namespace
}  // namespace scenario
