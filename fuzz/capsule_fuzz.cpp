// libFuzzer target for the capsule HOBs and the firmware-management descriptors: capsule HOBs
// whose capsules (header and body of any size) are published as capsule tables, the capsule
// variables cleaned, and firmware-management producers whose GetImageInfo answers with the
// input's descriptors, sizes and counts (outside input too); an image then reaches the BIOS
// Guard SetImage the patch installs.
#include "fuzz/variable_steps.h"
#include "uefi/protocols/firmware_management.h"

namespace {
constexpr const char16_t* kNames[] = {u"CapsuleUpdateData", u"CapsuleUpdateData1", u"CapsuleUpdateData2",
                                      u"OsIndications"};
constexpr fuzz::HobKind kHobs[] = {{EFI_HOB_TYPE_UEFI_CAPSULE, nullptr}};

// A producer: its descriptor bytes, the size it reports in each call, and its count.
struct Producer {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL Protocol;
  std::vector<uint8_t> Descriptors;
  UINTN FirstSize, SecondSize;
  UINT8 Count;
};
std::vector<Producer> gProducers;

EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINTN* size,
                               EFI_FIRMWARE_IMAGE_DESCRIPTOR* info, UINT32* version, UINT8* count,
                               UINTN* descriptorSize, UINT32* packageVersion, CHAR16** packageName) {
  Producer& p = *reinterpret_cast<Producer*>(This);
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (version != nullptr) *version = 3;
  if (descriptorSize != nullptr) *descriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  if (packageVersion != nullptr) *packageVersion = 0;
  if (packageName != nullptr) *packageName = nullptr;
  if (info == nullptr || *size < p.FirstSize) {
    *size = p.FirstSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(info, p.Descriptors.data(), std::min(*size, p.Descriptors.size()));
  *size = p.SecondSize;
  if (count != nullptr) *count = p.Count;
  return EFI_SUCCESS;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes are up to three producers: a 16-bit length, a count and two 16-bit sizes,
  // then the descriptors; the rest are the variable and HOB blocks.
  gProducers.clear();
  gProducers.reserve(3);
  size_t at = 0;
  const size_t producers = size != 0 ? data[0] % 4 : 0;
  at = size != 0 ? 1 : 0;
  for (size_t i = 0; i < producers && at + 7 <= size; ++i) {
    const size_t length = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 7);
    Producer p{};
    p.Count = data[at + 2];
    p.FirstSize = data[at + 3] | data[at + 4] << 8;
    p.SecondSize = data[at + 5] | data[at + 6] << 8;
    p.Descriptors.assign(data + at + 7, data + at + 7 + length);
    p.Descriptors.resize(std::max<size_t>(p.Descriptors.size(), p.FirstSize));
    p.Protocol.GetImageInfo = GetImageInfo;
    gProducers.push_back(std::move(p));
    at += 7 + length;
  }
  return fuzz::RunVariableSteps(
      data + at, size - at, kNames, kHobs,
      [&] {
        PatchFirmwareManagement();
        CleanCapsuleVariables();
        RunCapsuleHook();
        for (Producer& p : gProducers)
          if (p.Protocol.SetImage != nullptr && !p.Descriptors.empty()) {
            CHAR16* reason = nullptr;
            p.Protocol.SetImage(&p.Protocol, 1, p.Descriptors.data(), p.Descriptors.size(), nullptr, nullptr, &reason);
            if (reason != nullptr) FreePool(reason);
          }
      },
      [&](fuzz::Firmware& fw) {
        for (size_t i = 0; i < gProducers.size(); ++i)
          fw.Install(reinterpret_cast<EFI_HANDLE>(uintptr_t(0x100 + i)), &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID,
                     &gProducers[i].Protocol);
      });
}
