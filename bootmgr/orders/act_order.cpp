// Step ApplyActBootOrder: while "ACTBootOrder" asks for it, "BootOrder" is reordered after it
// was written, by up to four class names. Each name in turn gathers the entries of its class
// at the front, each swapped into the next position still to fill; the positions filled stay
// counted from one name to the next.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/loadoptions/option_variables.h"
#include "bootmgr/orders/orders.h"
#include "bootmgr/steps/steps.h"
#include "common/byte_reader.h"
#include "common/format.h"
#include "common/image_context.h"
#include "common/path_view.h"
#include "common/pool.h"
#include "common/variables.h"

namespace {

// The class of a node by (type, subtype). The class codes are the platform's own and unused.
constexpr ActClass kActClassTable[] = {
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, 3, u"ODD"},
    {MESSAGING_DEVICE_PATH, 0x20, 0, u"HDD"},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, 1, u"USB"},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 2, u"LAN"},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, 3, u"ODD"},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 0, u"HDD"},
};

inline constexpr UINTN kActNameChars = kActNameBytes / sizeof(CHAR16);

// Whether the name slot holds `name`. The slot is compared inside its own 20 bytes: a slot
// without a terminator ends there.
bool SlotHoldsName(const CHAR16* slot, const CHAR16* name) {
  for (UINTN i = 0; i < kActNameChars; ++i) {
    if (slot[i] != name[i]) return false;
    if (slot[i] == 0) return true;
  }
  return name[kActNameChars] == 0;
}


// The class name of "BootOrder" entry `number`; NULL when the option cannot be read, does not
// hold together, or its first device path has no node of the class table. The name points into
// the table. *unread is set when the option is there but could not be read.
const CHAR16* ClassNameOfEntry(UINT16 number, bool* unread) {
  void* raw = nullptr;
  UINTN size = 0;
  CHAR16 name[kBootOptionNameChars];
  const EFI_STATUS status = ReadBootOptionAlloc(number, name, &raw, &size);
  PoolPtr<UINT8> bytes(raw);
  if (EFI_ERROR(status)) {
    if (status != EFI_NOT_FOUND) *unread = true;
    return nullptr;
  }
  LoadOptionView view;
  if (!ViewLoadOption(bytes.Get(), size, &view)) return nullptr;
  return ActClassNameOfPath(reinterpret_cast<const UINT8*>(view.FilePath), view.FilePathListLength);
}

UINT16 EntryAt(const UINT8* order, UINTN j) { return static_cast<UINT16>(order[2 * j] | (order[2 * j + 1] << 8)); }

void SwapEntries(UINT8* order, UINTN a, UINTN b) {
  for (UINTN i = 0; i < sizeof(UINT16); ++i) {
    const UINT8 t = order[2 * a + i];
    order[2 * a + i] = order[2 * b + i];
    order[2 * b + i] = t;
  }
}

}  // namespace

const ActClass* FindActClass(UINT8 type, UINT8 subType) {
  for (const ActClass& row : kActClassTable)
    if (row.Type == type && row.SubType == subType) return &row;
  return nullptr;
}

const CHAR16* ActClassNameOfPath(const UINT8* path, UINTN limit) {
  // The nodes of every instance of the first device path, in order, up to one that does not
  // hold together.
  PathNodeWalk n(PathView(path, limit));
  do {
    for (; n.Node() != nullptr; n.Next()) {
      const EFI_DEVICE_PATH_PROTOCOL* node = n.Node();
      if (node->Type != MESSAGING_DEVICE_PATH && node->Type != MEDIA_DEVICE_PATH) continue;
      if (const ActClass* row = FindActClass(node->Type, node->SubType)) return row->Name;
    }
  } while (n.NextInstance());
  return nullptr;
}

EFI_STATUS ApplyActBootOrder() {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  // A boot that left "BootOrder" as it was does not reorder it either.
  if (BootOptionList.Incomplete) return EFI_SUCCESS;
  // Zero-filled, so that the name slots of a shorter variable end where its bytes end.
  CHAR16 act[kActBootOrderSize / sizeof(CHAR16)] = {};
  UINTN actSize = sizeof(act);
  if (EFI_ERROR(rt->GetVariable(const_cast<CHAR16*>(kActBootOrderName), &ACT_BOOT_ORDER_GUID, nullptr, &actSize,
                                act)))
    return EFI_SUCCESS;
  // The enable byte must be one the variable holds.
  const auto* actBytes = reinterpret_cast<const UINT8*>(act);
  if (actSize <= kActEnableOffset || actBytes[kActEnableOffset] != kActEnabled) return EFI_SUCCESS;

  void* raw = nullptr;
  UINTN orderSize = 0;
  UINT32 attributes = 0;
  const EFI_STATUS status = ReadVariableInto(u"BootOrder", &EFI_GLOBAL_VARIABLE, &attributes, &orderSize, &raw);
  PoolPtr<UINT8> order(raw);
  if (EFI_ERROR(status)) return EFI_SUCCESS;
  // Whole 16-bit entries are reordered; a stray last byte stays where it is and is written back.
  const UINTN count = orderSize / sizeof(UINT16);

  UINTN next = 0;
  bool unread = false;
  for (UINTN pass = 0; pass < kActClassNames && next < count; ++pass) {
    const CHAR16* name = act + pass * kActNameChars;
    for (UINTN j = 0; j < count; ++j) {
      const CHAR16* className = ClassNameOfEntry(EntryAt(order.Get(), j), &unread);
      // An option that cannot be read, or one of no class, ends the pass.
      if (className == nullptr) break;
      if (!SlotHoldsName(name, className)) continue;
      if (j != next) SwapEntries(order.Get(), j, next);
      // Every position is filled: nothing is left to move.
      if (++next == count) break;
    }
  }

  // An order reordered around an option that could not be read this time is not written; else
  // the order is rewritten only when a pass moved something.
  if (unread) return EFI_SUCCESS;
  WriteVariableIfChanged(u"BootOrder", &EFI_GLOBAL_VARIABLE, attributes, orderSize, order.Get());
  return EFI_SUCCESS;
}
