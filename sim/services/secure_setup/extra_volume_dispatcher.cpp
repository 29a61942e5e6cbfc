/*
 * Publishes mapped firmware volumes on request and later runs their drivers, through two hooks set
 * on the platform. Process matches an address to a mapped volume and adds it to published_;
 * Dispatch walks published_ and loads and starts the driver files of entries not yet dispatched.
 * Mapped volumes and the call logs last across boots, while published_ belongs to one boot and is
 * cleared on install and uninstall. A volume must be mapped before Process is asked for it.
 */
#include "sim/services/secure_setup/extra_volume_dispatcher.h"

#include "sim/loader/device_path_util.h"

namespace sim::secure_setup {

ExtraVolumeDispatcher::ExtraVolumeDispatcher() = default;
ExtraVolumeDispatcher::~ExtraVolumeDispatcher() = default;

// Each mapping has its own heap allocation, so the Source pointers held in published_ stay valid
// when mapped_ grows.
void ExtraVolumeDispatcher::MapVolume(uint64_t address, uint64_t length, machine::FirmwareVolume volume) {
  auto m = std::make_unique<Mapped>();
  m->Address = address;
  m->Length = length;
  m->Volume = std::move(volume);
  mapped_.push_back(std::move(m));
}

void ExtraVolumeDispatcher::Install(Platform& platform) {
  platform_ = &platform;
  ++boot_;
  published_.clear();
  platform.SetDispatcherHooks({
      .Dispatch = [this] { return Dispatch(); },
      .ProcessFirmwareVolume = [this](const VOID* header, UINTN size, EFI_HANDLE* handle) {
        return Process(header, size, handle);
      },
  });
}

void ExtraVolumeDispatcher::Uninstall(Platform& platform) {
  // The old hooks use this object and platform_, so they are replaced before platform_ becomes
  // null.
  platform.SetDispatcherHooks({});
  published_.clear();
  platform_ = nullptr;
}

EFI_STATUS ExtraVolumeDispatcher::Process(const VOID* header, UINTN size, EFI_HANDLE* handle) {
  ProcessCall call{boot_, reinterpret_cast<uint64_t>(header), size, platform_->CurrentTpl(), EFI_SUCCESS};
  auto finish = [&](EFI_STATUS status) {
    call.Status = status;
    processed_.push_back(call);
    return status;
  };
  if (header == nullptr || handle == nullptr) return finish(EFI_INVALID_PARAMETER);
  const Mapped* found = nullptr;
  // The search does not stop at a match: if two volumes are mapped at one address, the later
  // mapping wins.
  for (const auto& m : mapped_)
    if (m->Address == call.Address) found = m.get();
  if (found == nullptr || size < found->Length) return finish(EFI_VOLUME_CORRUPTED);
  for (const Published& p : published_)
    if (p.Source == found) {
      *handle = p.Producer->Handle();
      return finish(EFI_SUCCESS);
    }
  Published p;
  p.Source = found;
  p.Producer = std::make_unique<machine::FirmwareVolumeProducer>(*platform_, found->Volume);
  EFI_STATUS status = p.Producer->Install();
  // On failure p is dropped without entering published_, so a later call for the same volume tries
  // again.
  if (EFI_ERROR(status)) return finish(status);
  *handle = p.Producer->Handle();
  published_.push_back(std::move(p));
  return finish(EFI_SUCCESS);
}

EFI_STATUS ExtraVolumeDispatcher::Dispatch() {
  DispatchCall call{boot_, platform_->CurrentTpl(), EFI_NOT_FOUND};
  EFI_BOOT_SERVICES* bs = platform_->BootServices();
  // Index loop: a started driver may process further volumes.
  for (size_t i = 0; i < published_.size(); ++i) {
    if (published_[i].Dispatched) continue;
    // Marked before its drivers run, so a driver that calls Dispatch again does not start this
    // volume a second time.
    published_[i].Dispatched = true;
    // Refers to the mapped volume, not to the published_ entry, because a started driver can make
    // published_ grow and move its entries.
    const machine::FirmwareVolume& volume = published_[i].Source->Volume;
    for (const machine::FirmwareFile& file : volume.Files) {
      if (file.Type != EFI_FV_FILETYPE_DRIVER) continue;
      // One driver file is enough for success, even if it then fails to load or start; those
      // results go to started_.
      call.Status = EFI_SUCCESS;
      StartedDriver started{boot_, file.Label, EFI_SUCCESS, std::nullopt};
      loader::DevicePathBytes path = loader::DevicePathBuilder().FvVol(volume.Name).FvFile(file.Name).End();
      EFI_HANDLE image = nullptr;
      {
        ModelScope model(*platform_);
        started.LoadStatus =
            bs->LoadImage(FALSE, platform_->CoreImageHandle(), loader::AsDevicePath(path), nullptr, 0, &image);
        if (started.LoadStatus == EFI_SUCCESS) started.StartStatus = bs->StartImage(image, nullptr, nullptr);
      }
      started_.push_back(started);
    }
  }
  dispatches_.push_back(call);
  return call.Status;
}

}  // namespace sim::secure_setup
