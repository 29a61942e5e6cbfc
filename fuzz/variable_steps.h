// The frame of the fuzz targets that feed the boot manager's steps with variables: the input is
// a series of blocks (fuzz::Blocks); each block's first byte picks one of the target's variable
// names (below 0x80) or HOB kinds (0x80 and up), and the rest is that variable's data or that
// HOB's body. Variables are found by name whatever GUID the
// step reads them with. Every run starts the driver afresh through its image entry, runs the
// target's steps and frees what they left in pool.
//
//   constexpr const char16_t* kNames[] = {u"DriverOrder", u"Driver0000", ...};
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     return fuzz::RunVariableSteps(data, size, kNames, [] { ProcessDriverOrder(); });
//   }
#pragma once

#include <algorithm>
#include <iterator>

#include "bootmgr/bootoptions/boot_option.h"
#include "bootmgr/capsule/capsule.h"
#include "bootmgr/connect/connect.h"
#include "bootmgr/fastboot/fast_boot.h"
#include "bootmgr/fastboot/fast_connect.h"
#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/policy/device_load_policy.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/usb/usb_prep.h"
#include "bootmgr/video/video.h"
#include "common/pool.h"
#include "fuzz/fuzz_firmware.h"
#include "uefi/protocols/platform_reset.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

namespace fuzz {

inline constexpr size_t kMaxVariableBlocks = 24;

// A kind of HOB a target's input may hold: its type, the GUID of a GUID-extension HOB, and for
// a capsule HOB that it describes its body (BaseAddress and Length of a pool copy of it).
struct HobKind {
  UINT16 Type;
  const EFI_GUID* Guid;
};
inline constexpr HobKind kNoHobs[] = {{EFI_HOB_TYPE_UNUSED, nullptr}};

// Puts the blocks into the store as variables named from `names` and into the HOB list as HOBs
// of `kinds`. Each HOB's length covers its body, rounded up to 8 bytes as HOBs are laid out.
template <size_t N, size_t K>
void PutVariablesAndHobs(Firmware& fw, const uint8_t* data, size_t size, const char16_t* const (&names)[N],
                         const HobKind (&kinds)[K]) {
  std::vector<uint8_t> hobs;
  for (const std::vector<uint8_t>& block : Blocks(data, size, kMaxVariableBlocks)) {
    if (block.empty()) continue;
    const std::vector<uint8_t> body(block.begin() + 1, block.end());
    if (block[0] < 0x80 || kinds[0].Type == EFI_HOB_TYPE_UNUSED) {
      fw.Put(names[block[0] % N], EFI_GUID{}, body);
      continue;
    }
    const HobKind& kind = kinds[(block[0] & 0x7F) % K];
    std::vector<uint8_t> hob(sizeof(EFI_HOB_GENERIC_HEADER));
    if (kind.Guid != nullptr) hob.insert(hob.end(), reinterpret_cast<const uint8_t*>(kind.Guid),
                                         reinterpret_cast<const uint8_t*>(kind.Guid) + sizeof(EFI_GUID));
    if (kind.Type == EFI_HOB_TYPE_UEFI_CAPSULE) {
      const UINT64 base = reinterpret_cast<uintptr_t>(fw.Copy(body)), length = body.size();
      hob.insert(hob.end(), reinterpret_cast<const uint8_t*>(&base), reinterpret_cast<const uint8_t*>(&base) + 8);
      hob.insert(hob.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 8);
    } else {
      hob.insert(hob.end(), body.begin(), body.end());
    }
    hob.resize(std::min<size_t>((hob.size() + 7) & ~size_t(7), 0xFFF8));
    const EFI_HOB_GENERIC_HEADER header{kind.Type, static_cast<UINT16>(hob.size()), 0};
    std::memcpy(hob.data(), &header, sizeof(header));
    hobs.insert(hobs.end(), hob.begin(), hob.end());
  }
  fw.AddHobList(hobs);
}

// Starts the boot manager on the firmware as its image entry does, with every module's state
// cleared.
inline void StartBootManager(Firmware& fw) {
  fw.Start();
  DropAllBootOptions();
  ResetCapsuleState();
  ResetConnectState();
  ResetFastBootState();
  ResetFastConnectState();
  ResetDeviceLoadPolicy();
  ResetSecureBootState();
  ResetUsbPrepState();
  ResetVideoState();
  EfiMain(Firmware::kImageHandle, fw.System());
}

inline void EndBootManager(Firmware& fw) {
  DropAllBootOptions();
  fw.End();
}

// The platform's reset protocol, which the settings and secure setup steps use around their
// writes: every call succeeds and no reset is pending.
inline void InstallPlatformReset(Firmware& fw) {
  static PlatformResetProtocol reset = {
      [](PlatformResetProtocol*) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; },
      [](PlatformResetProtocol*, UINT8) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; },
      [](PlatformResetProtocol*, UINT8* type) EFIAPI -> EFI_STATUS {
        if (type != nullptr) *type = 0;
        return EFI_SUCCESS;
      },
      [](PlatformResetProtocol*, BOOLEAN) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; }};
  fw.Install(reinterpret_cast<EFI_HANDLE>(uintptr_t(0x2E5)), &PLATFORM_RESET_PROTOCOL_GUID, &reset);
}

// `prepare(fw)` (optional) adds handles, protocols or tables before the driver starts.
template <size_t N, size_t K, class Steps, class Prepare>
int RunVariableSteps(const uint8_t* data, size_t size, const char16_t* const (&names)[N], const HobKind (&kinds)[K],
                     Steps steps, Prepare prepare) {
  Firmware& fw = Firmware::Get();
  fw.Begin();
  fw.MatchNamesOnly(true);
  PutVariablesAndHobs(fw, data, size, names, kinds);
  prepare(fw);
  StartBootManager(fw);
  steps();
  EndBootManager(fw);
  return 0;
}
template <size_t N, class Steps>
int RunVariableSteps(const uint8_t* data, size_t size, const char16_t* const (&names)[N], Steps steps) {
  return RunVariableSteps(data, size, names, kNoHobs, steps, [](Firmware&) {});
}

}  // namespace fuzz
