// The BIOS Guard firmware management takeover: step PatchFirmwareManagement finds the instance
// that describes the BIOS Guard image and puts BiosGuardSetImage in its SetImage slot, so that
// every update of that image is validated in SMM and written by BIOS Guard.
#include "bootmgr/capsule/capsule.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/update/bios_guard_update.h"
#include "common/bytes.h"
#include "common/image_context.h"
#include "common/pool.h"

namespace {

// Bytes of the first descriptor up to the end of its ImageTypeId.
constexpr UINTN kImageTypeIdEnd = offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) + sizeof(EFI_GUID);

// The image information of one instance, fetched the usual two-call way. Owns what
// GetImageInfo handed back.
struct ImageInfo {
  PoolPtr<UINT8> Descriptors;
  PoolPtr<CHAR16> PackageVersionName;
  UINTN Size = 0;
  UINT8 Count = 0;
};

enum class InfoResult { Read, Unreadable, OutOfPool };

InfoResult ReadImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp, ImageInfo* info) {
  UINT32 descriptorVersion = 0;
  UINTN descriptorSize = 0;
  UINT32 packageVersion = 0;
  UINTN size = 0;
  UINT8 count = 0;
  EFI_STATUS status = fmp->GetImageInfo(fmp, &size, nullptr, &descriptorVersion, &count, &descriptorSize,
                                        &packageVersion, info->PackageVersionName.OutPtr());
  if (status != EFI_BUFFER_TOO_SMALL) return InfoResult::Unreadable;
  info->PackageVersionName.Reset();
  if (size == 0) return InfoResult::Unreadable;
  info->Descriptors.Reset(AllocBootPool(size));
  if (!info->Descriptors) return InfoResult::OutOfPool;
  const UINTN allocated = size;
  count = 0;
  status = fmp->GetImageInfo(fmp, &size, reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR*>(info->Descriptors.Get()),
                             &descriptorVersion, &count, &descriptorSize, &packageVersion,
                             info->PackageVersionName.OutPtr());
  // The producer's own size and count are outside input: a first descriptor is read only when
  // it lies inside the buffer this side allocated.
  if (EFI_ERROR(status) || size > allocated) return InfoResult::Unreadable;
  info->Size = size;
  info->Count = count;
  return InfoResult::Read;
}

// A pool copy of an abort text for the caller to free; NULL when the pool is exhausted.
template <UINTN N> CHAR16* AbortText(const CHAR16 (&text)[N]) {
  return static_cast<CHAR16*>(DuplicatePool(EfiBootServicesData, sizeof(text), text));
}

bool DescribesBiosGuardImage(const ImageInfo& info) {
  if (info.Count == 0 || info.Size < kImageTypeIdEnd) return false;
  EFI_GUID type;
  CopyBytes(&type, info.Descriptors.Get() + offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId), sizeof type);
  return type == BiosGuardFmpImageType;
}

}  // namespace

EFI_STATUS PatchFirmwareManagement() {
  UINTN count = 0;
  PoolPtr<EFI_HANDLE> handles;
  EFI_STATUS status = gImage.BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID,
                                                              nullptr, &count, handles.OutPtr());
  if (EFI_ERROR(status)) return status;

  for (UINTN i = 0; i < count; ++i) {
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = nullptr;
    status = gImage.BootServices->HandleProtocol(handles[i], &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID,
                                                 reinterpret_cast<void**>(&fmp));
    if (EFI_ERROR(status) || fmp == nullptr) continue;

    ImageInfo info;
    const InfoResult read = ReadImageInfo(fmp, &info);
    if (read == InfoResult::OutOfPool) return EFI_SUCCESS;
    if (read == InfoResult::Read && DescribesBiosGuardImage(info)) {
      fmp->SetImage = BiosGuardSetImage;
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BiosGuardSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINT8 ImageIndex, const VOID* Image,
                                    UINTN ImageSize, const VOID* VendorCode,
                                    EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress,
                                    CHAR16** AbortReason) {
  (void)This;
  (void)VendorCode;
  if (Image == nullptr || ImageIndex != 1) return EFI_INVALID_PARAMETER;

  EFI_STATUS status = ValidateInSmm(Image, ImageSize);
  if (EFI_ERROR(status)) {
    if (AbortReason != nullptr) *AbortReason = AbortText(kValidateFailText);
    return status;
  }

  status = BiosGuardUpdate(Image, ImageSize, Progress);
  if (EFI_ERROR(status) && AbortReason != nullptr) *AbortReason = AbortText(kUpdateFailText);
  return status;
}
