/*
 * Sets up and drives a simulated machine for tests of the image security driver. HOBs, firmware
 * volumes and option ROMs are put on the platform, StartDriver runs the driver's entry inside a
 * driver scope, and signalled event groups or marker protocols then move the boot along. The
 * devices and the image services are all built on the one platform, so it is declared first and
 * destroyed last.
 */
#include "tests/imgsec/imgsec_world.h"

#include <cstring>

namespace imgsec_test {

std::vector<uint8_t> FlashAreaHobData(const std::vector<FlashAreaRecord>& records) {
  std::vector<uint8_t> data(16 + 48 * records.size(), 0);
  const uint32_t header[4] = {1, 40, 48, 0};
  std::memcpy(data.data(), header, sizeof(header));
  for (size_t i = 0; i < records.size(); ++i) {
    uint8_t* r = data.data() + 16 + 48 * i;
    // The stored offset is 16 more than the data's place in this buffer, which fits a count that
    // starts at the HOB's 16-byte GUID. Record 1 has its data at 16 + 48 + 8 = 72 here and stores
    // 88.
    const uint32_t offset = static_cast<uint32_t>(40 + 48 * i);
    std::memcpy(r, &offset, 4);
    uint8_t* d = r + 8;
    std::memcpy(d, &records[i].Name, 16);
    std::memcpy(d + 16, &records[i].Start, 8);
    std::memcpy(d + 28, &records[i].Size, 4);
    std::memcpy(d + 36, &records[i].Attributes, 4);
  }
  return data;
}

World::World() {}

World::~World() {
  // Without this reset the image services would be destroyed after volumes_ and roms_, since
  // members go in reverse order of declaration.
  images_.reset();
  UtilityLayerInit(nullptr, nullptr);
}

void World::AddFlashAreas(const std::vector<FlashAreaRecord>& records) {
  platform_.Hobs().AddGuidHob(kFlashAreaGuid, FlashAreaHobData(records));
}

EFI_STATUS World::StartDriver() {
  sim::DriverScope driver(platform_);
  return EfiMain(platform_.CoreImageHandle(), platform_.SystemTable());
}

sim::firmware::FirmwareVolumeDevice& World::AddVolume(sim::firmware::FirmwareVolumeOptions options, bool install) {
  volumes_.push_back(std::make_unique<sim::firmware::FirmwareVolumeDevice>(platform_, options));
  if (install) volumes_.back()->Install();
  return *volumes_.back();
}

sim::optionrom::PciOptionRomDevice& World::AddOptionRom(sim::optionrom::PciOptionRomOptions options,
                                                        std::vector<uint8_t> image) {
  roms_.push_back(std::make_unique<sim::optionrom::PciOptionRomDevice>(platform_, options));
  roms_.back()->AddImage(0, image.size() - 1, std::move(image));
  roms_.back()->Install();
  return *roms_.back();
}

namespace {
void EFIAPI Nothing(EFI_EVENT, void*) {}
}  // namespace

void World::SignalEventGroup(const EFI_GUID& group) {
  // Signalling one member of an event group signals the whole group, so a throwaway event reaches
  // the handlers registered for it. EVT_NOTIFY_SIGNAL needs a notify function, hence Nothing.
  EFI_EVENT event = nullptr;
  ASSERT_EQ(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &group, &event), EFI_SUCCESS);
  Bs()->SignalEvent(event);
  Bs()->CloseEvent(event);
}

void World::InstallMarker(const EFI_GUID& protocol, bool uninstall) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&handle, &protocol, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  if (uninstall) Bs()->UninstallProtocolInterface(handle, &protocol, nullptr);
}

sim::loader::ImageServices& World::Images() {
  if (!images_) images_ = std::make_unique<sim::loader::ImageServices>(platform_, sim::loader::ImageServices::Options{
                                                                                      .TestImages = &registry_});
  return *images_;
}

}  // namespace imgsec_test
