// Steps ResolveLegacyBootNext and SetLegacyBootNext: a "BootNext" that names a legacy option of
// a device kind (BBS types 0x80 to 0x83) is redirected, once the list is sorted, to the last
// UEFI option of the same kind.
#include "bootmgr/bootflow/boot_flow.h"
#include "bootmgr/steps/steps.h"
#include "common/byte_reader.h"
#include "common/image_context.h"
#include "common/variables.h"

namespace {

struct PendingLegacyBootNext {
  UINT16 DeviceType;  // BBS device type of the legacy option "BootNext" names
  BOOLEAN Pending;    // set when that type is one of the device kinds
};
constinit PendingLegacyBootNext gPending = {};

bool IsDeviceKind(UINT16 type) { return type >= kBbsKindHardDisk && type <= kBbsKindNetwork; }

}  // namespace

void ResetLegacyBootNext() { gPending = {}; }

bool BbsDeviceTypeOf(const BootOption* option, UINT16* type) {
  if (option == nullptr || option->FilePathList == nullptr) return false;
  const ByteReader path(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
  UINT8 nodeType;
  UINT16 nodeLength;
  if (!path.Read(0, nodeType) || nodeType != BBS_DEVICE_PATH) return false;
  // The device type is the u16 at offset 4 of the node; a node too short to hold it has none.
  if (!path.Read(2, nodeLength) || nodeLength < 6) return false;
  return path.Read(4, *type);
}

UINT16 DeviceKindOf(const BootOption* option) {
  if (option == nullptr || option->FilePathList == nullptr) return kNoBbsKind;
  const ByteReader path(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
  bool behindUsb = false;
  for (UINTN at = 0;;) {
    UINT8 type, subType;
    UINT16 length;
    if (!path.Read(at, type) || !path.Read(at + 1, subType) || !path.Read(at + 2, length)) return kNoBbsKind;
    if (type == END_DEVICE_PATH_TYPE) return kNoBbsKind;
    if (type == MESSAGING_DEVICE_PATH && subType == MSG_USB_DP) behindUsb = true;
    if (type == MESSAGING_DEVICE_PATH && subType == MSG_MAC_ADDR_DP) return kBbsKindNetwork;
    if (type == MEDIA_DEVICE_PATH && subType == MEDIA_HARDDRIVE_DP) return behindUsb ? kBbsKindUsbHardDisk : kBbsKindHardDisk;
    if (type == MEDIA_DEVICE_PATH && subType == MEDIA_CDROM_DP) return kBbsKindCdRom;
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return kNoBbsKind;
    at += length;
  }
}

EFI_STATUS ResolveLegacyBootNext() {
  ResetLegacyBootNext();
  UINT16 bootNext = 0;
  UINTN size = sizeof(bootNext);
  // "BootNext" is one UINT16; a variable of another size names no option.
  const bool haveBootNext =
      !EFI_ERROR(gImage.RuntimeServices->GetVariable(u"BootNext", &EFI_GLOBAL_VARIABLE, nullptr, &size, &bootNext)) &&
      size == sizeof(bootNext);

  for (BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    UINT16 type;
    if (!BbsDeviceTypeOf(option, &type)) continue;
    if (haveBootNext && option->OptionNumber == bootNext) {
      gPending.DeviceType = type;
      if (IsDeviceKind(type)) gPending.Pending = TRUE;
    }
    if (IsDeviceKind(type)) option->FirmwareCreated = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetLegacyBootNext() {
  if (!gPending.Pending) return EFI_SUCCESS;
  // The last matching option in list order is the one "BootNext" names: it is written once.
  bool found = false;
  UINT16 number = 0;
  for (const BootOption* option = BootOptionList.First; option != nullptr; option = option->Next) {
    if (DeviceKindOf(option) != gPending.DeviceType) continue;
    number = option->OptionNumber;
    found = true;
  }
  if (found)
    WriteVariableIfChanged(u"BootNext", &EFI_GLOBAL_VARIABLE,
                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           sizeof(number), &number);
  return EFI_SUCCESS;
}
