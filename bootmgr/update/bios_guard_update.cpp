#include "bootmgr/update/bios_guard_update.h"

#include "bootmgr/update/update_image.h"
#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/hw.h"
#include "common/image_context.h"
#include "uefi/hob.h"
#include "uefi/protocols/bios_guard.h"

namespace {

// The completion value handed to the progress callback starts at the package count, but no
// higher than 20, and never passes 100 (more packages than counted are written when two
// regions share a name).
constexpr UINTN kFirstCompletionCap = 20;
constexpr UINTN kLastCompletion = 100;
constexpr UINTN kCompletionSpan = 80;

// Where the packages go: the service's update buffer and the port that starts BIOS Guard.
struct UpdateBuffer {
  UINT8* UpdateArea;
  UINTN UpdateAreaSize;  // bytes before the certificate area
  UINT8* CertificateArea;
  UINT16 Port;
};

// One run of the update over one image.
struct UpdateRun {
  ByteReader Image;
  const FlashRegionTable* Regions;
  UpdateBuffer Buffer;
  EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress;
  UINTN Completion;
  UINTN Step;
};

bool BiosGuardActive() {
  return (hw::ReadMsr(kMsrPlatformInfo) & kBiosGuardOffered) != 0 &&
         (hw::ReadMsr(kMsrFirmwareProtectControl) & kBiosGuardEnabled) != 0;
}

// The service's buffer: the update area at its start, the certificate area 160 KiB before its
// end. A buffer that cannot hold both is unusable.
EFI_STATUS LocateUpdateBuffer(UpdateBuffer* buffer) {
  BIOS_GUARD_SERVICE_PROTOCOL* service = nullptr;
  const EFI_STATUS status = gImage.BootServices->LocateProtocol(&BIOS_GUARD_SERVICE_PROTOCOL_GUID, nullptr,
                                                                reinterpret_cast<void**>(&service));
  if (EFI_ERROR(status)) return status;
  if (service == nullptr || service->BufferInfo == nullptr) return EFI_NOT_READY;
  BIOS_GUARD_BUFFER_INFO info;
  CopyBytes(&info, service->BufferInfo, sizeof info);
  const UINT64 size = static_cast<UINT64>(info.BufferSizeMiB) * BIOS_GUARD_MIB;
  UINT64 end;
  if (info.BufferAddress == 0 || size <= BIOS_GUARD_CERTIFICATE_AREA_FROM_END ||
      __builtin_add_overflow(info.BufferAddress, size, &end))
    return EFI_NOT_READY;
  buffer->UpdateArea = reinterpret_cast<UINT8*>(static_cast<UINTN>(info.BufferAddress));
  buffer->UpdateAreaSize = static_cast<UINTN>(size - BIOS_GUARD_CERTIFICATE_AREA_FROM_END);
  buffer->CertificateArea = buffer->UpdateArea + buffer->UpdateAreaSize;
  buffer->Port = info.IoPort;
  return EFI_SUCCESS;
}

UINT32 ReadOutcome(const UINT8* area) {
  UINT32 outcome;
  CopyBytes(&outcome, area, sizeof outcome);
  return outcome;
}

// Hands package `index` to BIOS Guard and reports progress.
EFI_STATUS WritePackage(UpdateRun& run, UINTN index, UINT32 bootMode) {
  ByteReader package;
  const EFI_STATUS status = LocateUpdatePackage(run.Image, index, &package);
  if (EFI_ERROR(status)) return status;
  const UINTN body = UpdatePackageBodySize(package);
  if (body > run.Buffer.UpdateAreaSize) return EFI_BAD_BUFFER_SIZE;

  CopyBytes(run.Buffer.UpdateArea, package.Data(), body);
  CopyBytes(run.Buffer.CertificateArea, package.Data() + body, BIOS_GUARD_CERTIFICATE_SIZE);
  hw::Out8(run.Buffer.Port, 0);
  hw::WriteBackInvalidateCaches();

  if (run.Progress != nullptr) {
    run.Progress(run.Completion);
    run.Completion += run.Step;
    if (run.Completion > kLastCompletion) run.Completion = kLastCompletion;
  }
  if (bootMode == BOOT_IN_RECOVERY_MODE && ReadOutcome(run.Buffer.UpdateArea) != 0) return EFI_ACCESS_DENIED;
  if (bootMode == BOOT_ON_FLASH_UPDATE && ReadOutcome(run.Buffer.CertificateArea) != 0) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

// Writes the packages of every region that bears the name of `named`, in line order.
EFI_STATUS UpdateRegionsNamed(UpdateRun& run, const FlashRegion& named) {
  const UINT32 bootMode = PhitBootMode();
  const FlashRegionTable& regions = *run.Regions;
  for (UINTN r = 0; r < regions.Count; ++r) {
    const FlashRegion& region = regions.Regions[r];
    if (region.NameLength != named.NameLength || CompareBytes(region.Name, named.Name, named.NameLength) != 0)
      continue;
    for (UINTN n = 0; n < region.PackageCount; ++n) {
      const EFI_STATUS status = WritePackage(run, region.FirstPackage + n, bootMode);
      if (EFI_ERROR(status)) return status;
    }
  }
  return EFI_SUCCESS;
}

bool Type9Allowed() {
  const UINT8 control = hw::MmioRead8(kLpcBiosControlAddress) & hw::MmioRead8(kSpiBiosControlAddress);
  return (control & kBiosControlBit4) == 0;
}

// Update kinds 'a' to 'e': the regions the order line places, position by position.
EFI_STATUS UpdateInOrder(UpdateRun& run) {
  const FlashRegionTable& regions = *run.Regions;
  UINT8 order[kMaxOrderBytes];
  UINTN pairs = 0;
  const EFI_STATUS decoded = DecodeUpdateOrder(run.Image, order, &pairs);
  if (EFI_ERROR(decoded)) {
    for (UINTN r = 0; r < regions.Count; ++r) {
      if (regions.Regions[r].Type != kFlashRegionType1) continue;
      const EFI_STATUS status = UpdateRegionsNamed(run, regions.Regions[r]);
      if (EFI_ERROR(status)) return status;
    }
    return decoded;
  }

  for (UINTN position = 0; position < pairs; ++position) {
    UINTN k = 0;
    while (k < pairs && static_cast<UINTN>(order[2 * k + 1]) != position) ++k;
    // A pair for a region the text does not have places nothing.
    if (k == pairs || k >= regions.Count) continue;
    const FlashRegion& region = regions.Regions[k];
    const bool update = region.Type == kFlashRegionType1 || (region.Type == kFlashRegionType9 && Type9Allowed());
    if (!update) continue;
    const EFI_STATUS status = UpdateRegionsNamed(run, region);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS BiosGuardUpdate(const VOID* Image, UINTN ImageSize, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress) {
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  if (!BiosGuardActive()) return EFI_UNSUPPORTED;

  const ByteReader image(Image, ImageSize);
  UINT8 kind = 0;
  if (!image.Read(BIOS_GUARD_IMAGE_KIND_OFFSET, kind) || kind < 'a' || kind > 'f') return EFI_NOT_READY;

  FlashRegionTable regions;
  EFI_STATUS status = ParseFlashRegions(image, &regions);
  if (EFI_ERROR(status)) return status;

  UpdateRun run{};
  status = LocateUpdateBuffer(&run.Buffer);
  if (EFI_ERROR(status)) return status;
  if (regions.Count == 0 || regions.TotalPackages == 0) return EFI_NOT_READY;

  run.Image = image;
  run.Regions = &regions;
  run.Progress = Progress;
  run.Step = kCompletionSpan / regions.TotalPackages;
  run.Completion = regions.TotalPackages < kFirstCompletionCap ? regions.TotalPackages : kFirstCompletionCap;

  if (kind == 'f') {
    for (UINTN r = 0; r < regions.Count; ++r) {
      status = UpdateRegionsNamed(run, regions.Regions[r]);
      if (EFI_ERROR(status)) return status;
    }
    return EFI_SUCCESS;
  }
  return UpdateInOrder(run);
}
