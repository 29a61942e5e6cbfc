#include "imgsec/measure/image_measure.h"

#include "common/byte_reader.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pcd.h"
#include "common/pool.h"
#include "imgsec/image_origin.h"
#include "imgsec/verify/verify_internal.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/misc.h"
#include "uefi/protocols/pe.h"

constinit ImageMeasurementState gImageMeasurement = {};

void ResetImageMeasurement() { gImageMeasurement = {}; }

EFI_STATUS ReadMeasuredImageInfo(const void* buffer, UINTN size, MeasuredImageInfo* info) {
  const ByteReader file(buffer, size);
  PeCoffLocation where{};
  const EFI_STATUS s = ReadPeCoffHeaders(file, &where);
  if (EFI_ERROR(s)) return s;
  // The reader has checked that every header lies inside the file; the reads below are checked
  // again all the same.
  const UINT32 peOffset = where.PeOffset;
  if (where.Te) {
    EFI_TE_IMAGE_HEADER te;
    if (!file.Read(0, te)) return EFI_LOAD_ERROR;
    info->ImageBase = te.ImageBase;
    info->Subsystem = te.Subsystem;
    return EFI_SUCCESS;
  }
  const UINTN optional = UINTN(peOffset) + 24;
  UINT16 magic = 0;
  if (!file.Read(optional, magic)) return EFI_LOAD_ERROR;
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    UINT32 base = 0;
    if (!file.Read(optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase), base) ||
        !file.Read(optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem), info->Subsystem))
      return EFI_LOAD_ERROR;
    info->ImageBase = base;
    return EFI_SUCCESS;
  }
  if (!file.Read(optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase), info->ImageBase) ||
      !file.Read(optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem), info->Subsystem))
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

namespace {

// The size of a device path whose nodes all hold together (each at least its 4-byte header,
// within kMaxWellFormedPathBytes) up to an End-Entire node; 0 for anything else, so that the
// walks below and the service never follow a length that cannot be one.
UINTN WholePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return 0;
  const UINT8* bytes = reinterpret_cast<const UINT8*>(path);
  UINTN size = 0;
  for (;;) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + size);
    const UINT16 length = NodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > kMaxWellFormedPathBytes - size) return 0;
    size += length;
    if (IsEndEntireNode(node)) return size;
  }
}

EFI_DEVICE_PATH_PROTOCOL* CopyWholePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINTN size = WholePathSize(path);
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(DuplicatePool(EfiBootServicesData, size, path));
}

bool Located(const EFI_GUID& protocol) {
  void* iface = nullptr;
  return !EFI_ERROR(gImage.BootServices->LocateProtocol(&protocol, nullptr, &iface));
}

bool PartitionTableWanted() {
  if (Located(EFI_TCG_PROTOCOL_GUID)) return true;
  const PcdProtocols& pcd = PcdAccess();
  return pcd.Platform != nullptr && pcd.Platform->GetBool(kPcdMeasureGptWithoutTcg);
}

bool IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP;
}

}  // namespace

void MeasureGptOfImageDisk(IMAGE_MEASUREMENT_SERVICE_PROTOCOL* service, const EFI_DEVICE_PATH_PROTOCOL* path) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> cut(CopyWholePath(path));
  if (!cut) return;
  // The copy holds together up to its End-Entire node (CopyWholePath), so the walk stays inside.
  for (EFI_DEVICE_PATH_PROTOCOL* node = cut.Get(); !IsEndEntireNode(node); node = NextNode(node)) {
    if (!IsHardDriveNode(node)) continue;
    // The copy now ends before this node.
    node->Type = END_DEVICE_PATH_TYPE;
    node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    EFI_DEVICE_PATH_PROTOCOL* remaining = cut.Get();
    EFI_HANDLE disk = nullptr;
    if (!EFI_ERROR(gImage.BootServices->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &disk)) &&
        service->MeasureGptOfDisk(cut.Get()) == EFI_SUCCESS)
      return;
    node->Type = MEDIA_DEVICE_PATH;
    node->SubType = MEDIA_HARDDRIVE_DP;
  }
}

EFI_STATUS ImageMeasurement(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, void* fileBuffer, UINTN fileSize,
                            BOOLEAN) {
  if (fileBuffer == nullptr) return EFI_SUCCESS;
  if (gImageMeasurement.Service == nullptr) {
    void* iface = nullptr;
    if (EFI_ERROR(gImage.BootServices->LocateProtocol(&IMAGE_MEASUREMENT_SERVICE_PROTOCOL_GUID, nullptr, &iface)) ||
        iface == nullptr)
      return EFI_SUCCESS;
    gImageMeasurement.Service = static_cast<IMAGE_MEASUREMENT_SERVICE_PROTOCOL*>(iface);
  }
  IMAGE_MEASUREMENT_SERVICE_PROTOCOL* service = gImageMeasurement.Service;

  MeasuredImageInfo info{};
  const EFI_STATUS s = ReadMeasuredImageInfo(fileBuffer, fileSize, &info);
  if (EFI_ERROR(s)) return s;

  // A path that does not hold together is treated as no path at all: it is neither classified
  // nor handed on, and the image is measured without one.
  const EFI_DEVICE_PATH_PROTOCOL* path = WholePathSize(file) != 0 ? file : nullptr;
  if (ClassifyImageOrigin(path) == ORIGIN_TRUSTED_FIRMWARE) {
    // Drivers of the trusted firmware volumes are not measured here.
    if (info.Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION)
      service->MeasurePeImage(0, fileBuffer, fileSize, info.ImageBase, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, 0,
                              nullptr);
    return EFI_SUCCESS;
  }

  // Without a copy (exhausted pool) the image is measured without its path.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> copy(CopyWholePath(path));
  if (copy && PartitionTableWanted()) MeasureGptOfImageDisk(service, copy.Get());
  service->MeasurePeImage(0, fileBuffer, fileSize, info.ImageBase, info.Subsystem, 0, copy.Get());
  return EFI_SUCCESS;
}
