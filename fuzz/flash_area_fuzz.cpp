// libFuzzer target for the flash area tables: the block built from a layout ("ROML") section,
// the private copy made from a block of any size, and the acquisition that finds the block as a
// configuration table, GUID HOB or layout section of a firmware volume (the input's first byte
// chooses).
#include "common/flash_area.h"
#include "common/flash_area_copy.h"
#include "common/pool.h"
#include "fuzz/fuzz_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Firmware& fw = fuzz::Firmware::Get();
  fw.Begin();
  const std::vector<uint8_t> bytes(data + (size != 0), data + size);
  const UINT8 how = size != 0 ? data[0] % 3 : 0;
  if (how == 1) fw.AddHobShapedTable(kFlashAreaGuid, bytes);
  if (how == 2) {
    std::vector<uint8_t> hob(sizeof(EFI_HOB_GENERIC_HEADER) + sizeof(EFI_GUID));
    std::memcpy(hob.data() + sizeof(EFI_HOB_GENERIC_HEADER), &kFlashAreaGuid, sizeof(EFI_GUID));
    hob.insert(hob.end(), bytes.begin(), bytes.end());
    hob.resize(std::min<size_t>((hob.size() + 7) & ~size_t(7), 0xFFF8));
    const EFI_HOB_GENERIC_HEADER header{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(hob.size()), 0};
    std::memcpy(hob.data(), &header, sizeof(header));
    fw.AddHobList(hob);
  }
  static fuzz::Volume2 volume;
  fuzz::InitVolume2(volume, how == 0 ? bytes : std::vector<uint8_t>());
  fw.Install(reinterpret_cast<EFI_HANDLE>(uintptr_t(0xF5)), &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume.Protocol);
  fw.Start();

  const void* section = fw.Copy(bytes);
  void* block = nullptr;
  if (!EFI_ERROR(BuildFlashAreaBlock(section, bytes.size(), &block))) FreePool(block);
  FlashAreaCopy copy{};
  if (!EFI_ERROR(CopyFlashAreaRecords(static_cast<const UINT8*>(section), bytes.size(), &copy))) FreePool(copy.Records);
  FlashAreaCopy acquired{};
  if (!EFI_ERROR(AcquireFlashAreaTable(&acquired))) FreePool(acquired.Records);
  fw.End();
  return 0;
}
