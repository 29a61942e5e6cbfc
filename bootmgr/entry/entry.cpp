// Image entry point of the boot manager driver.
//
// The entry does not boot anything itself. It runs the library constructors (utility layer,
// DXE services table, the flash area records, the three "DfciDeviceMenuConfig" records, the
// capsule work buffer), then the module entry: the firmware vendor name and revision in the
// system table, the three interfaces on one new handle, and the measurement of boot-services
// data pages that the memory-type check later subtracts.
#include "bootmgr/entry/driver_state.h"
#include "bootmgr/entry/protocols.h"
#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/flash_area_copy.h"
#include "common/image_context.h"
#include "common/image_export.h"
#include "common/pool.h"
#include "common/strings.h"

constinit BootManagerState gBds = {};

namespace {

inline constexpr EFI_GUID kDfciDeviceMenuConfigGuid = {
    0xE54011BF, 0x9F35, 0x4477, {0x9D, 0x62, 0xE2, 0xCC, 0x35, 0x15, 0xD0, 0x61}};

inline constexpr CHAR16 kFirmwareVendor[] = u"RUVO COMPUTER INC.";
inline constexpr UINTN kFirmwareVendorMaxChars = 200;
inline constexpr UINT32 kFirmwareRevision = 0x00050020;

// Each record is read on its own; a failed read marks the byte of the device filter that is
// then not applied (byte 2, byte 12, byte 2 of the three records). A variable too short to hold
// that byte has not asked for the filter either.
void ReadDfciDeviceMenuConfig() {
  static constexpr UINTN kFlagByte[3] = {2, 12, 2};
  for (UINTN i = 0; i < 3; ++i) {
    UINTN size = kDfciRecordSize;
    EFI_STATUS status = gImage.RuntimeServices->GetVariable(u"DfciDeviceMenuConfig", &kDfciDeviceMenuConfigGuid,
                                                            nullptr, &size, gBds.DfciDeviceMenuConfig[i]);
    if (EFI_ERROR(status) || size <= kFlagByte[i]) gBds.DfciDeviceMenuConfig[i][kFlagByte[i]] = 1;
  }
}

void LibraryConstructors(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  UtilityLayerInit(imageHandle, systemTable);
  gBds = BootManagerState{};
  EFI_DXE_SERVICES* dxe = nullptr;
  if (!EFI_ERROR(DxeServicesTable(&dxe))) gBds.DxeServices = dxe;

  FlashAreaCopy copy = {};
  if (!EFI_ERROR(AcquireFlashAreaTable(&copy))) {
    gBds.FlashAreaTable = FlashAreaRecords{copy.Records, copy.RecordSize, copy.ArraySize, copy.End};
  }

  ReadDfciDeviceMenuConfig();
  gBds.CapsuleWorkBuffer = AllocPool(EfiRuntimeServicesData, kCapsuleWorkBufferSize);
}

void SetFirmwareVendor() {
  UINTN length = Ucs2LengthBounded(kFirmwareVendor, kFirmwareVendorMaxChars);
  auto* vendor = static_cast<CHAR16*>(AllocPool(EfiRuntimeServicesData, (length + 1) * sizeof(CHAR16)));
  if (vendor != nullptr) {
    CopyBytes(vendor, kFirmwareVendor, length * sizeof(CHAR16));
    vendor[length] = 0;
    gImage.SystemTable->FirmwareVendor = vendor;
  }
  gImage.SystemTable->FirmwareRevision = kFirmwareRevision;
  // The header's CRC32 covers the fields just changed: it is computed anew (over the header size,
  // with the CRC32 field zero), as every table header must match its contents.
  EFI_SYSTEM_TABLE* st = gImage.SystemTable;
  st->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  if (!EFI_ERROR(gImage.BootServices->CalculateCrc32(st, st->Hdr.HeaderSize, &crc))) st->Hdr.CRC32 = crc;
}

EFI_STATUS ModuleEntry() {
  SetFirmwareVendor();
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = gImage.BootServices->InstallMultipleProtocolInterfaces(
      &handle, &EFI_BDS_ARCH_PROTOCOL_GUID, &gBdsArchProtocol, &kDeviceLoadPolicyProtocolGuid,
      &gDeviceLoadPolicy, &kResetRequestProtocolGuid, &gResetRequest, nullptr);
  gBds.EntryBootServicesDataPages = MeasureBootServicesDataPages();
  return status;
}

}  // namespace

extern "C" IMAGE_EXPORT EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  if (systemTable == nullptr || systemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  LibraryConstructors(imageHandle, systemTable);
  return ModuleEntry();
}
