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
#include "common/path_view.h"
#include "common/pool.h"
#include "common/variables.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/file_system.h"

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

// Writes the record with the attributes of the records of this module (a record rewritten with
// the bytes it holds is not written again).
void WriteLastBoot(UINT8* record) {
  WriteVariableIfChanged(u"LastBoot", &kFastBootRecordGuid, kFastBootRecordAttributes, kLastBootSize, record);
}

void DeleteRecords() {
  SetVariable(u"LastBoot", kFastBootRecordGuid, 0, 0, nullptr);
  SetVariable(u"FastBootOption", kFastBootRecordGuid, 0, 0, nullptr);
}

// Whether the path names a file (a file-path node stands among its nodes before the first end).
bool NamesFile(const EFI_DEVICE_PATH_PROTOCOL* path) {
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; node->Type != END_DEVICE_PATH_TYPE; node = NextNode(node))
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) return true;
  return false;
}

// Whether two hard-drive nodes designate one partition, as ExpandHardDrivePath finds it: the
// same partition number, signature type and signature (the start and size may be stated
// differently in a short form).
bool SamePartition(const UINT8* a, const UINT8* b) {
  const UINT16 lengthA = static_cast<UINT16>(a[2] | (a[3] << 8));
  const UINT16 lengthB = static_cast<UINT16>(b[2] | (b[3] << 8));
  if (lengthA < sizeof(HARDDRIVE_DEVICE_PATH) || lengthB < sizeof(HARDDRIVE_DEVICE_PATH)) return false;
  constexpr UINTN kNumber = offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber);
  constexpr UINTN kSignature = offsetof(HARDDRIVE_DEVICE_PATH, Signature);
  constexpr UINTN kSignatureType = offsetof(HARDDRIVE_DEVICE_PATH, SignatureType);
  return CompareBytes(a + kNumber, b + kNumber, sizeof(UINT32)) == 0 &&
         CompareBytes(a + kSignature, b + kSignature, 16) == 0 && a[kSignatureType] == b[kSignatureType];
}

bool IsHardDrive(const UINT8* node) { return node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_HARDDRIVE_DP; }

// Whether the recorded path (`recorded`, `recordedSize` bytes with its end node) is what the
// option's path `wanted` (`wantedSize` bytes) turns into: the same path, the option's nodes at
// its head (the default loader appended), or, for a short form, the partition the option's
// hard-drive node designates followed by the option's remaining nodes. Both paths are bounded.
bool RecordedPathFits(const UINT8* recorded, UINTN recordedSize, const UINT8* wanted, UINTN wantedSize) {
  constexpr UINTN kEnd = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (wantedSize < kEnd || recordedSize < kEnd) return false;
  if (recordedSize >= wantedSize && CompareBytes(recorded, wanted, wantedSize - kEnd) == 0) return true;
  if (!IsHardDrive(wanted)) return false;
  const UINT16 wantedNode = static_cast<UINT16>(wanted[2] | (wanted[3] << 8));
  const UINTN rest = wantedSize - wantedNode;
  for (UINTN at = 0; at + kEnd <= recordedSize;) {
    const UINT16 length = static_cast<UINT16>(recorded[at + 2] | (recorded[at + 3] << 8));
    if (length < kEnd || length > recordedSize - at) return false;
    if (IsHardDrive(recorded + at) && recordedSize - at - length == rest && SamePartition(recorded + at, wanted))
      return CompareBytes(recorded + at + length, wanted + wantedNode, rest) == 0;
    at += length;
  }
  return false;
}

// The first partition of the whole disk `disk` (a partition's path is the disk's nodes, then its
// hard-drive node) on which the loader `fileNode` names opens: a new pool path of that partition
// and the file node, or NULL.
EFI_DEVICE_PATH_PROTOCOL* PartitionWithLoader(const EFI_DEVICE_PATH_PROTOCOL* disk, const UINT8* fileNode) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  const UINTN head = PathSize(disk) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &raw)))
    return nullptr;
  PoolPtr<EFI_HANDLE> handles(raw);
  for (UINTN i = 0; i < count; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL* partition = PathOfHandle(handles[i]);
    if (partition == nullptr || PathSize(partition) <= head + sizeof(EFI_DEVICE_PATH_PROTOCOL) ||
        CompareBytes(partition, disk, head) != 0 || !IsHardDrive(reinterpret_cast<const UINT8*>(partition) + head))
      continue;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> candidate(
        PathAddNode(partition, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(fileNode)));
    if (candidate && !EFI_ERROR(CheckTargetFile(handles[i], candidate.Get()))) return candidate.Release();
  }
  return nullptr;
}

// "FastBootOption" as stored: a device path that closes inside the variable, the u32 size m,
// and exactly m bytes of optional data. *pathSize and *dataSize receive the parts' sizes.
bool FastBootOptionHoldsTogether(const UINT8* bytes, UINTN size, UINTN* pathSize, UINT32* dataSize) {
  const UINTN path = PathView(bytes, size).FirstPathSize();
  if (path == 0 || size - path < sizeof(UINT32)) return false;
  UINT32 m = 0;
  CopyBytes(&m, bytes + path, sizeof(m));
  if (size - path - sizeof(UINT32) != m) return false;
  *pathSize = path;
  *dataSize = m;
  return true;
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
  return IsAutomaticBootOption(attributes);
}

bool FastBootRecordsHoldTogether() {
  PoolPtr<UINT8> last;
  UINTN lastSize = 0;
  const EFI_STATUS lastRead = ReadVariableAlloc(u"LastBoot", &kFastBootRecordGuid, last.OutVoid(), &lastSize);
  PoolPtr<UINT8> option;
  UINTN optionSize = 0;
  const EFI_STATUS optionRead = ReadVariableAlloc(u"FastBootOption", &kFastBootRecordGuid, option.OutVoid(), &optionSize);

  bool valid = true;
  if (!EFI_ERROR(lastRead) && lastSize != kLastBootSize) valid = false;
  UINTN pathSize = 0;
  UINT32 dataSize = 0;
  if (valid && !EFI_ERROR(optionRead) && !FastBootOptionHoldsTogether(option.Get(), optionSize, &pathSize, &dataSize))
    valid = false;
  // A record of a UEFI option stands for the Boot#### it names: when that option no longer
  // boots the recorded target by itself (gone, not to be booted automatically, another path or
  // other load options), the record is stale.
  if (valid && !EFI_ERROR(lastRead) && (last[kLastBootFlagsOffset] & kRecordFlagFastBootOption) != 0) {
    if (EFI_ERROR(optionRead)) {
      valid = false;
    } else {
      UINT16 number = 0;
      CopyBytes(&number, last.Get() + kLastBootNumberOffset, sizeof(number));
      void* bootOption = nullptr;
      UINTN bootSize = 0;
      const EFI_STATUS read = ReadBootOptionInto(number, &bootSize, &bootOption);
      PoolPtr<UINT8> bootOwner(bootOption);
      LoadOptionView view = {};
      if (EFI_ERROR(read) || !ViewLoadOption(bootOwner.Get(), bootSize, &view) || !IsAutomaticBootOption(view.Attributes)) {
        valid = false;
      } else {
        const auto* wanted = reinterpret_cast<const UINT8*>(view.FilePath);
        const UINTN wantedSize = PathView(wanted, view.FilePathListLength).FirstPathSize();
        valid = view.OptionalDataSize == dataSize &&
                (dataSize == 0 || CompareBytes(view.OptionalData, option.Get() + pathSize + sizeof(UINT32), dataSize) == 0) &&
                RecordedPathFits(option.Get(), pathSize, wanted, wantedSize);
      }
    }
  }
  if (!valid) DeleteRecords();
  return valid;
}

void ResetLastBootFailed() {
  UINT8 value[sizeof(UINT32)] = {};
  UINTN size = sizeof(value);
  UINT32 attributes = 0;
  if (EFI_ERROR(FastBootGetVariable(u"LastBootFailed", kFastBootRecordGuid, &attributes, &size, value))) return;
  ZeroBytes(value, sizeof(value));
  // A flag that reads 0 already is not written again (every fast boot resets it).
  WriteVariableIfChanged(u"LastBootFailed", &kFastBootRecordGuid, attributes, size, value);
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
  const bool namesFile = NamesFile(path);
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
  if (path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_HARDDRIVE_DP) {
    // A short-form path: the partition's full path, then the rest of the option's path.
    if (NodeLength(path) < sizeof(HARDDRIVE_DEVICE_PATH)) return EFI_UNSUPPORTED;
    const EFI_DEVICE_PATH_PROTOCOL* partition =
        ExpandHardDrivePath(reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(path));
    if (partition == nullptr) return EFI_UNSUPPORTED;
    built.Reset(PathJoin(partition, NextNode(path)));
    if (!built) return EFI_UNSUPPORTED;
    recorded = built.Get();
  } else if ((path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_VENDOR_DP) || hardDriveNamesFile || namesFile) {
    // The path names its loader already (USB(..)/\EFI\BOOT\BOOTX64.EFI, or a full path down to a
    // file): it is recorded as it stands, so that the loader is named once.
    recorded = path;
  } else {
    // A device without a file: its removable-media loader, which must open there.
    UINT8 node[0x2E];
    BuildDefaultLoaderNode(node);
    built.Reset(PathAddNode(path, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node)));
    if (!built) return EFI_UNSUPPORTED;
    EFI_DEVICE_PATH_PROTOCOL* remaining = built.Get();
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = gImage.BootServices->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &handle);
    if (EFI_ERROR(status)) return status;
    if (EFI_ERROR(CheckTargetFile(handle, built.Get()))) {
      // A whole disk without a file system of its own boots from the first of its partitions
      // that holds the loader, as the launcher starts it: that partition's path is recorded.
      built.Reset(PartitionWithLoader(path, node));
      if (!built) return EFI_UNSUPPORTED;
    }
    recorded = built.Get();
  }

  const UINTN pathSize = PathSize(recorded);
  const UINT32 dataSize = view.OptionalDataSize;
  const UINTN total = pathSize + sizeof(UINT32) + dataSize;
  PoolPtr<UINT8> buffer(AllocBootPool(total));
  if (!buffer) return EFI_UNSUPPORTED;
  CopyBytes(buffer.Get(), recorded, pathSize);
  CopyBytes(buffer.Get() + pathSize, &dataSize, sizeof(dataSize));
  if (dataSize != 0) CopyBytes(buffer.Get() + pathSize + sizeof(UINT32), view.OptionalData, dataSize);
  return WriteVariableIfChanged(u"FastBootOption", &kFastBootRecordGuid, kFastBootRecordAttributes, total,
                                buffer.Get());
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
  // Only a record of its own size is rewritten in place; one of another size is replaced whole.
  if (!EFI_ERROR(FastBootGetVariable(u"LastBoot", kFastBootRecordGuid, nullptr, &recordSize, record)) &&
      recordSize == kLastBootSize) {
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
  if (found) {
    CopyBytes(record + kLastBootNumberOffset, &number, sizeof(number));
    LoadOptionView view = {};
    bool complete = false;
    if (ViewLoadOption(option, optionSize, &view) && view.FilePath->Type == kBbsDevicePathType) {
      record[kLastBootFlagsOffset] &= static_cast<UINT8>(~(kRecordFlagFastBootOption | kRecordFlagCleared));
      complete = true;
    } else {
      record[kLastBootFlagsOffset] =
          static_cast<UINT8>((record[kLastBootFlagsOffset] | kRecordFlagFastBootOption) & ~kRecordFlagCleared);
      complete = !EFI_ERROR(WriteFastBootOption(option, optionSize));
    }
    if (complete) WriteLastBoot(record);
  }
  CloseEvent(event);
}
