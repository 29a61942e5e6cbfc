// libFuzzer target for BIOS Guard update images: the input is a whole image, copied into a block
// of exactly its size so that ASan reports any read past it. The region lines, the order line
// and every package the walk finds are read, checking what the reader promises; then the whole
// update runs against a BIOS Guard service whose buffer is a block of exactly its size, so that
// a package copied past the update area or the buffer is reported too. The first input byte
// picks the boot mode (normal, flash update, recovery), so the read-back paths are reached, and
// with its top bit the image's fixed signature and marker are written over the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bootmgr/update/bios_guard_update.h"
#include "bootmgr/update/update_image.h"
#include "common/hw_seam.h"
#include "common/image_context.h"
#include "fuzz/fuzz_pool.h"
#include "common/pool.h"
#include "uefi/hob.h"
#include "uefi/protocols/bios_guard.h"

namespace {

constexpr UINT8 kBufferMiB = 1;

BIOS_GUARD_BUFFER_INFO gInfo;
BIOS_GUARD_SERVICE_PROTOCOL gService;
EFI_STATUS EFIAPI Locate(const EFI_GUID* guid, VOID*, VOID** out) {
  if (std::memcmp(guid, &BIOS_GUARD_SERVICE_PROTOCOL_GUID, sizeof(EFI_GUID)) != 0) return EFI_NOT_FOUND;
  *out = &gService;
  return EFI_SUCCESS;
}

// BIOS Guard offered and enabled; BIOS control bytes with bit 4 clear; ports and caches inert.
UINT64 EFIAPI PortIn(void*, UINT16, UINT8) { return 0xFF; }
void EFIAPI PortOut(void*, UINT16, UINT8, UINT64) {}
UINT64 EFIAPI MmioRead(void*, UINTN, UINT8) { return 0; }
void EFIAPI MmioWrite(void*, UINTN, UINT8, UINT64) {}
UINT64 EFIAPI ReadMsr(void*, UINT32) { return ~UINT64{0}; }
void EFIAPI Cpuid(void*, UINT32, UINT32, UINT32 out[4]) { out[0] = out[1] = out[2] = out[3] = 0; }
void EFIAPI Wbinvd(void*) {}
bool EFIAPI SaveInt(void*) { return false; }
void EFIAPI RestoreInt(void*, bool) {}
void EFIAPI Pause(void*) {}
const HardwareOps kOps = {nullptr, PortIn,  PortOut,    MmioRead,   MmioWrite, ReadMsr,
                          Cpuid,   Wbinvd,  SaveInt,    RestoreInt, Pause};

// A HOB list of the PHIT alone, then the end-of-list HOB.
struct PhitList {
  EFI_HOB_HANDOFF_INFO_TABLE Phit;
  EFI_HOB_GENERIC_HEADER End;
};
PhitList gHobs;
EFI_CONFIGURATION_TABLE gTables[1];

void Init() {
  EFI_BOOT_SERVICES& bs = fuzz::FuzzBootServices();
  static EFI_SYSTEM_TABLE st;
  bs.LocateProtocol = Locate;
  st.BootServices = &bs;
  gHobs.Phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  gHobs.Phit.Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  gHobs.End.HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  gHobs.End.HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  gTables[0].VendorGuid = EFI_HOB_LIST_GUID;
  gTables[0].VendorTable = &gHobs;
  st.NumberOfTableEntries = 1;
  st.ConfigurationTable = gTables;
  UtilityLayerInit(nullptr, &st);
  HardwareSeam = &kOps;
  gInfo.BufferSizeMiB = kBufferMiB;
  gInfo.IoPort = 0xB2;
  gService.BufferInfo = &gInfo;
}

void CheckReader(const uint8_t* bytes, size_t size) {
  const ByteReader image(bytes, size);
  {
    FlashRegionTable regions;
    if (!EFI_ERROR(ParseFlashRegions(image, &regions))) {
      if (regions.Count > kMaxFlashRegions || regions.TotalPackages > kMaxUpdatePackages) std::abort();
      for (UINTN i = 0; i < regions.Count; ++i)
        if (regions.Regions[i].Name == nullptr || regions.Regions[i].Name[regions.Regions[i].NameLength] != 0)
          std::abort();
    }
  }
  UINT8 order[kMaxOrderBytes];
  UINTN pairs = 0;
  if (!EFI_ERROR(DecodeUpdateOrder(image, order, &pairs)) && pairs > kMaxOrderBytes / 2) std::abort();
  for (UINTN n = 0; n < kMaxUpdatePackages + 50; ++n) {
    ByteReader package;
    if (EFI_ERROR(LocateUpdatePackage(image, n, &package))) break;
    if (package.Data() < bytes || package.Size() < BIOS_GUARD_PACKAGE_FIXED_SIZE ||
        static_cast<size_t>(package.Data() - bytes) > size || package.Size() > size - (package.Data() - bytes))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (Init(), true);
  (void)initialised;
  if (size == 0) return 0;
  static const EFI_BOOT_MODE kModes[] = {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_FLASH_UPDATE, BOOT_IN_RECOVERY_MODE};
  gHobs.Phit.BootMode = kModes[data[0] % 3];
  ++data;
  --size;

  const bool framed = (data[-1] & 0x80) != 0;
  auto* bytes = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(bytes, data, size);
  // Half the inputs get the image's fixed signature and marker, so that the search goes on to
  // the order line, the region lines and the packages instead of stopping at the first bytes.
  if (framed && size >= BIOS_GUARD_IMAGE_ORDER_OFFSET) {
    std::memcpy(bytes + BIOS_GUARD_IMAGE_SIGNATURE_OFFSET, BIOS_GUARD_IMAGE_SIGNATURE, BIOS_GUARD_IMAGE_SIGNATURE_SIZE);
    std::memcpy(bytes + BIOS_GUARD_IMAGE_MARKER_OFFSET, BIOS_GUARD_IMAGE_MARKER, BIOS_GUARD_IMAGE_MARKER_SIZE);
  }
  const size_t bufferSize = size_t{kBufferMiB} * BIOS_GUARD_MIB;
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, bufferSize));
  gInfo.BufferAddress = reinterpret_cast<UINT64>(buffer);

  CheckReader(bytes, size);
  BiosGuardUpdate(bytes, size, nullptr);

  std::free(buffer);
  std::free(bytes);
  return 0;
}
