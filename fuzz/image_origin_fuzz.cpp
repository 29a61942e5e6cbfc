// libFuzzer target for the image origin classification and the firmware-volume HOB walks: the
// flash area block (configuration table), up to four firmware volumes whose paths, parents and
// volume headers come from the input, firmware volume 2 and 3 HOBs naming volumes by base,
// length and name, and an image path (of any nodes) classified against all of them. Paths are
// whole nodes closed by an End node, as the DXE core installs and hands them over.
#include "common/flash_area.h"
#include "fuzz/fuzz_firmware.h"
#include "imgsec/image_origin.h"
#include "uefi/pi_protocols.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

namespace {
constexpr size_t kVolumes = 4;

struct Volume {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Block;
  std::vector<uint8_t> Path;
  void* Header;  // the volume's first bytes (its length at offset 32)
};
Volume gVolumes[kVolumes];
fuzz::Volume2 gFv2[kVolumes];

EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* address) {
  const Volume& v = *reinterpret_cast<const Volume*>(This);
  if (v.Header == nullptr) return EFI_NOT_FOUND;
  *address = reinterpret_cast<uintptr_t>(v.Header);
  return EFI_SUCCESS;
}

EFI_HANDLE HandleOf(size_t i) { return reinterpret_cast<EFI_HANDLE>(uintptr_t(0xF00 + i)); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Blocks: the control byte block (which volumes have a block protocol, their parents), the
  // flash area block, the image path, four volume paths, four volume headers, then HOB bodies
  // (first byte: 0 a firmware volume 2 HOB, else 3).
  const std::vector<std::vector<uint8_t>> blocks = fuzz::Blocks(data, size, 20);
  const std::vector<uint8_t>& control = blocks[0];
  fuzz::Firmware& fw = fuzz::Firmware::Get();
  fw.Begin();
  if (!blocks[1].empty()) fw.AddHobShapedTable(kFlashAreaGuid, blocks[1]);
  std::vector<uint8_t> hobs;
  for (size_t i = 11; i < blocks.size(); ++i) {
    if (blocks[i].empty()) continue;
    const UINT16 type = blocks[i][0] == 0 ? EFI_HOB_TYPE_FV2 : EFI_HOB_TYPE_FV3;
    std::vector<uint8_t> hob(sizeof(EFI_HOB_GENERIC_HEADER));
    hob.insert(hob.end(), blocks[i].begin() + 1, blocks[i].end());
    hob.resize(std::min<size_t>((hob.size() + 7) & ~size_t(7), 0xFFF8));
    const EFI_HOB_GENERIC_HEADER header{type, static_cast<UINT16>(hob.size()), 0};
    std::memcpy(hob.data(), &header, sizeof(header));
    hobs.insert(hobs.end(), hob.begin(), hob.end());
  }
  fw.AddHobList(hobs);
  for (size_t i = 0; i < kVolumes; ++i) {
    Volume& v = gVolumes[i];
    const UINT8 c = i < control.size() ? control[i] : 0;
    v.Block = {};
    v.Block.GetPhysicalAddress = GetPhysicalAddress;
    v.Block.ParentHandle = (c & 0x10) != 0 ? HandleOf((c >> 5) % kVolumes) : nullptr;
    v.Path = fuzz::PathFrom(blocks[3 + i]);
    std::vector<uint8_t> header = blocks[7 + i];
    header.resize(std::max<size_t>(header.size(), 40));
    v.Header = (c & 4) != 0 ? fw.Copy(header) : nullptr;
    fw.Install(HandleOf(i), &EFI_DEVICE_PATH_PROTOCOL_GUID, fw.Copy(v.Path));
    // A volume with the flash layout section (its header block) when the flash area block is
    // absent.
    fuzz::InitVolume2(gFv2[i], (c & 8) != 0 ? blocks[7 + i] : std::vector<uint8_t>());
    if ((c & 1) != 0) fw.Install(HandleOf(i), &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &gFv2[i].Protocol);
    if ((c & 2) != 0) fw.Install(HandleOf(i), &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &v.Block);
  }
  fw.Start();
  EfiMain(fuzz::Firmware::kImageHandle, fw.System());
  AcquireImageOriginFlashAreas();
  StartTrustedFvTracking();
  for (size_t i = 0; i < kVolumes; ++i) IsTrustedFv(HandleOf(i));
  EFI_GUID name{};
  if (control.size() >= 4 + sizeof(EFI_GUID)) std::memcpy(&name, control.data() + 4, sizeof(EFI_GUID));
  FindFvByName(&name);
  const auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(fw.Copy(fuzz::PathFrom(blocks[2])));
  ClassifyImageOrigin(path);
  fw.End();
  return 0;
}
