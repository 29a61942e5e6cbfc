// Step WriteDefaultBootOrder: the list is put in device-group order, and that order is
// published as "DefaultBootOrder" for other components: the visible options first, then the
// hidden ones.
#include "bootmgr/orders/orders.h"
#include "bootmgr/steps/steps.h"
#include "common/byte_reader.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/variables.h"

namespace {

inline constexpr UINT32 kOrderAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// GroupKey, then LegacyIndex; equal keys compare equal, so the sort keeps their order.
INTN ByGroupKeyAndLegacyIndex(const BootOption* a, const BootOption* b) {
  if (a->GroupKey != b->GroupKey) return a->GroupKey < b->GroupKey ? -1 : 1;
  if (a->LegacyIndex != b->LegacyIndex) return a->LegacyIndex < b->LegacyIndex ? -1 : 1;
  return 0;
}

// The numbers being collected. A legacy group's entry and members share one number and stand
// together in the sorted list: it is appended once. Options not numbered yet have no Boot####
// to name and are left out.
struct OrderBuilder {
  UINT16* Entries;
  UINTN Capacity;
  UINTN Count;
  bool HasLast;
  UINT16 Last;

  void AppendOptions(bool hidden) {
    for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
      if (((option->Attributes & LOAD_OPTION_HIDDEN) != 0) != hidden) continue;
      if (!IsNumbered(option)) continue;
      if (HasLast && option->OptionNumber == Last) continue;
      if (Count == Capacity) return;
      Entries[Count++] = option->OptionNumber;
      Last = option->OptionNumber;
      HasLast = true;
    }
  }
};

}  // namespace

EFI_STATUS WriteDefaultBootOrder() {
  const UINT64 count = BootOptionList.Count;
  if (count == 0) {
    WriteVariableIfChanged(kDefaultBootOrderName, &DEFAULT_BOOT_ORDER_GUID, kOrderAttributes, 0, nullptr);
    return EFI_SUCCESS;
  }

  SortBootOptionList(ByGroupKeyAndLegacyIndex);

  UINTN bytes = 0;
  if (!CheckedMul(static_cast<UINTN>(count), sizeof(UINT16), bytes)) return EFI_OUT_OF_RESOURCES;
  PoolPtr<UINT16> entries(AllocBootPool(bytes));
  if (!entries) return EFI_OUT_OF_RESOURCES;

  OrderBuilder order = {entries.Get(), static_cast<UINTN>(count), 0, false, 0};
  order.AppendOptions(false);
  order.AppendOptions(true);

  WriteVariableIfChanged(kDefaultBootOrderName, &DEFAULT_BOOT_ORDER_GUID, kOrderAttributes,
                         order.Count * sizeof(UINT16), entries.Get());
  return EFI_SUCCESS;
}
