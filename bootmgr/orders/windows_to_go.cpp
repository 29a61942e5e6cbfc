// Step ArrangeWindowsToGoOptions: a Windows To Go option of the user or the operating system
// stays visible, with its real paths, while its stick is away.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/discovery/discovery.h"
#include "bootmgr/orders/orders.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/strings.h"

namespace {

// At most this many Windows To Go options are looked at, firmware-created ones included.
inline constexpr UINTN kWindowsToGoOptions = 2;

}  // namespace

bool IsWindowsToGoName(const CHAR16* description) {
  if (description == nullptr) return false;
  return Ucs2Compare(description, kWindowsToGoName) == 0 || Ucs2Compare(description, kWindowsToGoLogoTestName) == 0;
}

EFI_STATUS ArrangeWindowsToGoOptions() {
  UINTN handled = 0;
  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    if (IsLegacyOption(option) || option->LegacyEntry != nullptr || option->MatchedHandle != nullptr ||
        option->Description == nullptr)
      continue;
    if (!IsWindowsToGoName(option->Description)) continue;
    // One of ours is left as it is (RemoveStaleOptions erases ours when their device is gone).
    if (!option->FirmwareCreated) {
      // Only the marker RemoveStaleOptions put in front goes: when prefixing it failed, the first
      // path is the option's own and stays. A hidden bit its owner had set (the marker says so)
      // stays too.
      bool ownerHidden = false;
      RemoveMissingDeviceMarker(option, &ownerHidden);
      if (!ownerHidden) option->Attributes &= ~LOAD_OPTION_HIDDEN;
    }
    if (++handled == kWindowsToGoOptions) break;
  }
  return EFI_SUCCESS;
}
