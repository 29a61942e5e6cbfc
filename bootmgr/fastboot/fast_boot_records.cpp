// The fast boot records: "LastBoot", "FastBootOption" and the reset of "LastBootFailed".
#include "bootmgr/fastboot/fast_boot_records.h"

#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/fastboot/fast_boot.h"
#include "bootmgr/fastboot/fast_connect.h"
#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/loadoptions/option_variables.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/format.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/variables.h"
#include "uefi/protocols/block_io.h"

namespace {

// Keeps the variables that let the next boot start the same option directly. RecordLastBoot is the
// entry: after a popup it drops the record through InvalidateFastBootRecords, with a readable
// "LastBoot" it only updates that record, and otherwise it takes the first active option of
// "BootOrder" and has WriteFastBootOption store a path that can be loaded without further lookup.
// The policy comes from the shared gFastBoot state and may be null. Direct variable access goes
// through two wrappers that return EFI_NOT_READY when runtime services are absent.
constexpr UINT8 kBbsDevicePathType = 0x05;
constexpr UINT8 kMacAddressSubType = 0x0B;
constexpr UINT8 kCdromSubType = 0x02;

// The removable-media default loader as the record names it: no leading backslash.
constexpr CHAR16 kRecordedDefaultLoader[] = u"EFI\\BOOT\\BOOTx64.EFI";
// The node is a 4-byte header plus the name: 20 characters and a terminator take 21 * 2 = 42
// bytes, and 42 + 4 = 46 = 0x2E. A longer name needs a larger node buffer wherever 0x2E is used.
static_assert(sizeof(kRecordedDefaultLoader) + 4 == 0x2E);

// A size of 0 deletes the variable, which is how "LastBoot" is removed. The casts are there
// because the UEFI prototype takes non-const pointers.
EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID& guid, UINT32 attributes, UINTN size, void* data) {
  if (gImage.RuntimeServices == nullptr) return EFI_NOT_READY;
  return gImage.RuntimeServices->SetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&guid), attributes,
                                             size, data);
}

void CloseEvent(EFI_EVENT event) {
  if (event != nullptr && gImage.BootServices != nullptr) gImage.BootServices->CloseEvent(event);
}

// Writes the record with the attributes of the records of this module.
void WriteLastBoot(UINT8* record) {
  SetVariable(u"LastBoot", kFastBootRecordGuid, kFastBootRecordAttributes, kLastBootSize, record);
}

// The file-path node of the default loader, built in place (the node is not aligned).
void BuildDefaultLoaderNode(UINT8 (&node)[0x2E]) {
  auto* header = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node);
  header->Type = MEDIA_DEVICE_PATH;
  header->SubType = MEDIA_FILEPATH_DP;
  SetNodeLength(header, sizeof(node));
  CopyBytes(node + 4, kRecordedDefaultLoader, sizeof(kRecordedDefaultLoader));
}

}  // namespace

EFI_STATUS FastBootGetVariable(const CHAR16* name, const EFI_GUID& guid, UINT32* attributes, UINTN* size, void* data) {
  if (gImage.RuntimeServices == nullptr) return EFI_NOT_READY;
  return gImage.RuntimeServices->GetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&guid), attributes,
                                             size, data);
}

EFI_STATUS ReadBootOptionInto(UINT16 number, UINTN* size, void** buffer) {
  CHAR16 name[kBootOptionNameChars];
  const UINTN length = FormatUcs2(name, sizeof(name), u"Boot%04X", number);
  EFI_STATUS status = ReadVariableInto(name, &EFI_GLOBAL_VARIABLE, nullptr, size, buffer);
  // Number 0x001A is tried as "Boot001A" and then as "Boot001a". An error other than EFI_NOT_FOUND
  // is returned at once.
  if (status != EFI_NOT_FOUND || !LowerCaseOptionDigits(name, length)) return status;
  return ReadVariableInto(name, &EFI_GLOBAL_VARIABLE, nullptr, size, buffer);
}

bool IsActiveOption(const void* option, UINTN size) {
  if (option == nullptr || size < sizeof(UINT32)) return false;
  UINT32 attributes = 0;
  CopyBytes(&attributes, option, sizeof(attributes));
  return (attributes & LOAD_OPTION_ACTIVE) != 0;
}

void ResetLastBootFailed() {
  UINT8 value[sizeof(UINT32)] = {};
  UINTN size = sizeof(value);
  UINT32 attributes = 0;
  // A value larger than four bytes fails this read and is left alone. A shorter one sets size to
  // its real length, so a one-byte variable is written back as one byte.
  if (EFI_ERROR(FastBootGetVariable(u"LastBootFailed", kFastBootRecordGuid, &attributes, &size, value))) return;
  ZeroBytes(value, sizeof(value));
  SetVariable(u"LastBootFailed", kFastBootRecordGuid, attributes, size, value);
}

void InvalidateFastBootRecords() {
  gFastBoot.TargetLaunched = 0;
  ResetLastBootFailed();
  if (gFastBoot.Policy == nullptr || gFastBoot.Policy->LastBootValid == 0) return;
  // Read whole, so that a record of another size than this module writes still goes.
  void* record = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = ReadVariableInto(u"LastBoot", &kFastBootRecordGuid, &attributes, &size, &record);
  FreePool(record);
  if (!EFI_ERROR(status)) SetVariable(u"LastBoot", kFastBootRecordGuid, attributes, 0, nullptr);
}

EFI_STATUS WriteFastBootOption(const void* option, UINTN size) {
  LoadOptionView view = {};
  if (option == nullptr || !ViewLoadOption(option, size, &view)) return EFI_UNSUPPORTED;
  const EFI_DEVICE_PATH_PROTOCOL* path = view.FilePath;

  bool hardDriveNamesFile = false;
  // Ends at an end node of either kind or at the first hard drive node. Of what follows that node,
  // only the next node's type matters: a media node there is taken as the file name.
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; node->Type != END_DEVICE_PATH_TYPE; node = NextNode(node)) {
    if (node->Type == kBbsDevicePathType) return EFI_UNSUPPORTED;
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == kMacAddressSubType) return EFI_UNSUPPORTED;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == kCdromSubType) return EFI_UNSUPPORTED;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP) {
      hardDriveNamesFile = NextNode(node)->Type == MEDIA_DEVICE_PATH;
      break;
    }
  }

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> built;
  const EFI_DEVICE_PATH_PROTOCOL* recorded = path;
  // HD/File is short-form and gets the partition's full path in front. PciRoot/Pci/Sata/HD/File,
  // or a path that begins with a vendor media node, is stored unchanged. PciRoot/Pci/USB names no
  // file, so the default loader is appended and must pass a trial open.
  if (path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_HARDDRIVE_DP) {
    // A short-form path: the partition's full path, then the rest of the option's path.
    if (NodeLength(path) < sizeof(HARDDRIVE_DEVICE_PATH)) return EFI_UNSUPPORTED;
    const EFI_DEVICE_PATH_PROTOCOL* partition =
        ExpandHardDrivePath(reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(path));
    if (partition == nullptr) return EFI_UNSUPPORTED;
    built.Reset(PathJoin(partition, NextNode(path)));
    if (!built) return EFI_UNSUPPORTED;
    recorded = built.Get();
  } else if ((path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_VENDOR_DP) || hardDriveNamesFile) {
    recorded = path;
  } else {
    // A device without a file: its removable-media loader, which must open there.
    UINT8 node[0x2E];
    BuildDefaultLoaderNode(node);
    built.Reset(PathAddNode(path, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node)));
    if (!built) return EFI_UNSUPPORTED;
    // LocateDevicePath advances the pointer it is given, so it gets its own variable and built
    // keeps the start of the path.
    EFI_DEVICE_PATH_PROTOCOL* remaining = built.Get();
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = gImage.BootServices->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &handle);
    if (EFI_ERROR(status)) return status;
    if (EFI_ERROR(CheckTargetFile(handle, built.Get()))) return EFI_UNSUPPORTED;
    recorded = built.Get();
  }

  const UINTN pathSize = PathSize(recorded);
  const UINT32 dataSize = view.OptionalDataSize;
  // Example: a 100-byte path with 8 bytes of optional data takes 112 bytes, with the path at 0,
  // the length at 100 and the data at 104. The length can fall on any offset, hence the byte
  // copies.
  const UINTN total = pathSize + sizeof(UINT32) + dataSize;
  PoolPtr<UINT8> buffer(AllocBootPool(total));
  if (!buffer) return EFI_UNSUPPORTED;
  CopyBytes(buffer.Get(), recorded, pathSize);
  CopyBytes(buffer.Get() + pathSize, &dataSize, sizeof(dataSize));
  if (dataSize != 0) CopyBytes(buffer.Get() + pathSize + sizeof(UINT32), view.OptionalData, dataSize);
  return SetVariable(u"FastBootOption", kFastBootRecordGuid, kFastBootRecordAttributes, total, buffer.Get());
}

void EFIAPI RecordLastBoot(EFI_EVENT event, void*) {
  UINT32 popup = 0;
  UINTN popupSize = sizeof(popup);
  if (!EFI_ERROR(FastBootGetVariable(u"BbsPopupCalled", kFastBootRecordGuid, nullptr, &popupSize, &popup)) &&
      popupSize == sizeof(popup) && popup == kBbsPopupCalledValue) {
    InvalidateFastBootRecords();
    CloseEvent(event);
    return;
  }

  UINT8 record[kLastBootSize] = {};
  UINTN recordSize = sizeof(record);
  // A record longer than 38 bytes fails this read and is handled as absent. A shorter one keeps
  // the zeroed tail and is written back at full size.
  if (!EFI_ERROR(FastBootGetVariable(u"LastBoot", kFastBootRecordGuid, nullptr, &recordSize, record))) {
    const UINT32 rewritten = 1;
    CopyBytes(record + kLastBootRewrittenOffset, &rewritten, sizeof(rewritten));
    if (gFastBoot.Policy != nullptr) {
      const UINT16 number = gFastBoot.Policy->BootOptionNumber;
      CopyBytes(record + kLastBootNumberOffset, &number, sizeof(number));
    }
    WriteLastBoot(record);
    CloseEvent(event);
    return;
  }

  // No record yet: the first active option of "BootOrder" becomes the record.
  ZeroBytes(record, sizeof(record));
  void* order = nullptr;
  UINTN orderSize = 0;
  if (EFI_ERROR(ReadVariableInto(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &orderSize, &order))) {
    FreePool(order);
    CloseEvent(event);
    return;
  }
  PoolPtr<UINT8> orderOwner(order);
  void* option = nullptr;
  UINTN optionSize = 0;
  bool found = false;
  UINT16 number = 0;
  // The bound ignores an odd trailing byte: 5 bytes give two entries. The option buffer is reused
  // from round to round and has no owner until the loop ends, so the failure exit frees it by
  // hand. An entry that cannot be read ends the search; it is not passed over.
  for (UINTN i = 0; i + sizeof(UINT16) <= orderSize; i += sizeof(UINT16)) {
    CopyBytes(&number, orderOwner.Get() + i, sizeof(number));
    if (EFI_ERROR(ReadBootOptionInto(number, &optionSize, &option))) {
      FreePool(option);
      CloseEvent(event);
      return;
    }
    if (IsActiveOption(option, optionSize)) {
      found = true;
      break;
    }
  }
  PoolPtr<UINT8> optionOwner(option);
  // Without an active option, number holds merely the last entry read, and nothing is written.
  if (found) {
    CopyBytes(record + kLastBootNumberOffset, &number, sizeof(number));
    LoadOptionView view = {};
    bool complete = false;
    // The record was zeroed, so its flags end as 0x00 for a BBS option and 0x01 for any other.
    if (ViewLoadOption(option, optionSize, &view) && view.FilePath->Type == kBbsDevicePathType) {
      record[kLastBootFlagsOffset] &= static_cast<UINT8>(~(kRecordFlagFastBootOption | kRecordFlagCleared));
      complete = true;
    } else {
      record[kLastBootFlagsOffset] =
          static_cast<UINT8>((record[kLastBootFlagsOffset] | kRecordFlagFastBootOption) & ~kRecordFlagCleared);
      // This comes before the record is written, so a failure leaves no new "LastBoot" that claims
      // a "FastBootOption" was stored.
      complete = !EFI_ERROR(WriteFastBootOption(option, optionSize));
    }
    if (complete) WriteLastBoot(record);
  }
  CloseEvent(event);
}
