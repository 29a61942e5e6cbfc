// The path tests of loader options (same loader on the same partition, the partition of a
// hard-drive node, the loader option predicates) and the node and file helpers behind them.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/osloader/os_loaders.h"
#include "bootmgr/osloader/path_nodes.h"
#include "common/bytes.h"
#include "common/config_tables.h"
#include "common/device_path.h"
#include "common/format.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/strings.h"
#include "uefi/hob.h"
#include "uefi/protocols/all.h"

namespace osloader {

namespace {

inline constexpr UINTN kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Folds only a to z; every other character, accented letters included, is returned unchanged and
// so has to match exactly even when case is ignored.
CHAR16 UpperAscii(CHAR16 c) { return (c >= u'a' && c <= u'z') ? static_cast<CHAR16>(c - u'a' + u'A') : c; }

// The characters of a file path node's name: up to its terminator or the node's end.
class NodeName {
 public:
  // The node must come from PathNodes::Node() or be checked alike: with a length below the header
  // size the subtraction would wrap to a huge count. An odd last byte is dropped by the division.
  // For a 14-byte node holding "AB" and a terminator, chars_ starts at (14 - 4) / 2 = 5 and the
  // scan cuts it to 2.
  explicit NodeName(const EFI_DEVICE_PATH_PROTOCOL* node)
      : bytes_(reinterpret_cast<const UINT8*>(node) + kHeader), chars_((NodeLength(node) - kHeader) / 2) {
    UINTN n = 0;
    while (n < chars_ && At(n) != 0) ++n;
    chars_ = n;
  }
  UINTN Length() const { return chars_; }
  // Built from single bytes because nodes are packed and a name can start at an odd address. There
  // is no range check here, so callers keep i below Length().
  CHAR16 At(UINTN i) const { return static_cast<CHAR16>(bytes_[2 * i] | (bytes_[2 * i + 1] << 8)); }

 private:
  const UINT8* bytes_;
  UINTN chars_;
};

bool SameChar(CHAR16 a, CHAR16 b, bool ignoreCase) { return ignoreCase ? UpperAscii(a) == UpperAscii(b) : a == b; }

}  // namespace

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subtype) {
  return node != nullptr && node->Type == type && node->SubType == subtype;
}

// The length test is what allows callers to compare kHardDriveNodeSize bytes from the node; a
// truncated node is treated as no hard-drive node at all.
bool IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return IsNode(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) && NodeLength(node) >= kHardDriveNodeSize;
}

bool IsFileNode(const EFI_DEVICE_PATH_PROTOCOL* node) { return IsNode(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP); }

const EFI_DEVICE_PATH_PROTOCOL* FirstHardDriveNode(const void* path, UINTN limit) {
  for (PathNodeWalk n(PathView(path, limit)); n.Node() != nullptr; n.Next())
    if (IsHardDriveNode(n.Node())) return n.Node();
  return nullptr;
}

const EFI_DEVICE_PATH_PROTOCOL* LastNode(const void* path, UINTN limit) {
  const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
  for (PathNodeWalk n(PathView(path, limit)); n.Node() != nullptr; n.Next()) last = n.Node();
  return last;
}

// Copies a fixed size whatever the node's own length says, so the node must have passed
// IsHardDriveNode. The local copy also lets fields be read without regard to the node's alignment.
HARDDRIVE_DEVICE_PATH ReadHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  HARDDRIVE_DEVICE_PATH hd = {};
  CopyBytes(&hd, node, sizeof(hd));
  return hd;
}

bool PathHasUsbNode(const void* path, UINTN limit) {
  for (PathNodeWalk n(PathView(path, limit)); n.Node() != nullptr; n.Next()) {
    const EFI_DEVICE_PATH_PROTOCOL* node = n.Node();
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_DP) || IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
        IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP))
      return true;
  }
  return false;
}

bool FileNodeNames(const EFI_DEVICE_PATH_PROTOCOL* fileNode, const CHAR16* name, bool ignoreCase) {
  if (!IsFileNode(fileNode) || name == nullptr) return false;
  const NodeName own(fileNode);
  // The bound is one more than the node's name length, so a longer `name` comes out unequal
  // instead of matching by its first characters, and is not scanned to its end.
  const UINTN length = Ucs2LengthBounded(name, own.Length() + 1);
  if (length != own.Length()) return false;
  for (UINTN i = 0; i < length; ++i)
    if (!SameChar(own.At(i), name[i], ignoreCase)) return false;
  return true;
}

bool SameFileNames(const EFI_DEVICE_PATH_PROTOCOL* a, const EFI_DEVICE_PATH_PROTOCOL* b, bool ignoreCase) {
  if (!IsFileNode(a) || !IsFileNode(b)) return false;
  const NodeName x(a);
  const NodeName y(b);
  if (x.Length() != y.Length()) return false;
  for (UINTN i = 0; i < x.Length(); ++i)
    if (!SameChar(x.At(i), y.At(i), ignoreCase)) return false;
  return true;
}

bool LoaderFileOpens(EFI_FILE_PROTOCOL* root, const CHAR16* name) {
  if (root == nullptr || name == nullptr) return false;
  EFI_FILE_PROTOCOL* file = nullptr;
  const EFI_STATUS status = root->Open(root, &file, const_cast<CHAR16*>(name), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status) || file == nullptr) return false;
  // The information's size first (it holds the file's name), then the information itself. A
  // file whose information cannot be had is taken as it opened.
  UINTN size = 0;
  bool loader = true;
  EFI_GUID infoType = EFI_FILE_INFO_ID;
  if (file->GetInfo(file, &infoType, &size, nullptr) == EFI_BUFFER_TOO_SMALL && size >= SIZE_OF_EFI_FILE_INFO) {
    PoolPtr<EFI_FILE_INFO> info(AllocBootPool(size));
    // Not knowing whether the loader is there, this boot must not write the list without it.
    if (!info) MarkBootOptionListIncomplete();
    UINTN got = size;
    if (info && !EFI_ERROR(file->GetInfo(file, &infoType, &got, info.Get())) && got >= SIZE_OF_EFI_FILE_INFO)
      loader = (info->Attribute & EFI_FILE_DIRECTORY) == 0 && info->FileSize != 0;
  }
  file->Close(file);
  return loader;
}

bool LoaderFileOpensOnHandle(EFI_HANDLE handle, const CHAR16* name) {
  if (handle == nullptr) return false;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                    reinterpret_cast<void**>(&fs))) ||
      fs == nullptr)
    return false;
  EFI_FILE_PROTOCOL* root = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root)) || root == nullptr) return false;
  const bool opens = LoaderFileOpens(root, name);
  root->Close(root);
  return opens;
}

// The media structure belongs to the protocol and must not be freed. NULL means no block I/O,
// which callers have to tell apart from fixed media.
const EFI_BLOCK_IO_MEDIA* BlockMediaOf(EFI_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                                    reinterpret_cast<void**>(&blockIo))) ||
      blockIo == nullptr)
    return nullptr;
  return blockIo->Media;
}

// Taking the array by reference makes sizeof(name) the buffer's size in bytes rather than a
// pointer's. Number 10 gives "Boot000A".
void BootVariableName(UINT16 number, CHAR16 (&name)[kBootOptionNameChars]) {
  FormatUcs2(name, sizeof(name), u"Boot%04X", number);
}

}  // namespace osloader

using namespace osloader;

bool SameLoaderOnPartition(const void* a, UINTN aLimit, const void* b, UINTN bLimit) {
  // The first hard-drive node of each path and the node right after it.
  const EFI_DEVICE_PATH_PROTOCOL* hd[2] = {};
  const EFI_DEVICE_PATH_PROTOCOL* file[2] = {};
  const void* paths[2] = {a, b};
  const UINTN limits[2] = {aLimit, bLimit};
  for (int i = 0; i < 2; ++i) {
    PathNodeWalk n(PathView(paths[i], limits[i]));
    while (n.Node() != nullptr && !IsHardDriveNode(n.Node())) n.Next();
    hd[i] = n.Node();
    if (hd[i] == nullptr) return false;
    n.Next();
    file[i] = n.Node();
    if (!IsFileNode(file[i])) return false;
  }
  if (CompareBytes(hd[0], hd[1], kHardDriveNodeSize) != 0) return false;
  return SameFileNames(file[0], file[1], true);
}

EFI_HANDLE FindPartitionHandle(const void* path, UINTN limit) {
  const EFI_DEVICE_PATH_PROTOCOL* node = FirstHardDriveNode(path, limit);
  if (node == nullptr || gImage.BootServices == nullptr) return nullptr;
  const HARDDRIVE_DEVICE_PATH wanted = ReadHardDriveNode(node);

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count,
                                                        &handles)) ||
      handles == nullptr)
    return nullptr;
  EFI_HANDLE found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    const EFI_BLOCK_IO_MEDIA* media = BlockMediaOf(handles[i]);
    if (media == nullptr || !media->LogicalPartition) continue;
    const EFI_DEVICE_PATH_PROTOCOL* own = PathOfHandle(handles[i]);
    const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
    for (PathNodeWalk n(PathView::Installed(own)); n.Node() != nullptr; n.Next())
      if (IsHardDriveNode(n.Node())) last = n.Node();
    if (last == nullptr) continue;
    const HARDDRIVE_DEVICE_PATH hd = ReadHardDriveNode(last);
    if (hd.PartitionNumber == wanted.PartitionNumber && hd.SignatureType == wanted.SignatureType &&
        CompareBytes(hd.Signature, wanted.Signature, sizeof(hd.Signature)) == 0)
      found = handles[i];
  }
  gImage.BootServices->FreePool(handles);
  return found;
}

bool IsOsLoaderOption(const BootOption* option, const OsLoaderPair& pair) {
  if (option == nullptr || option->Description == nullptr || option->FilePathList == nullptr) return false;
  if (Ucs2Compare(option->Description, pair.OptionName) != 0) return false;
  bool partition = false;
  bool file = false;
  for (PathNodeWalk n(PathView(option->FilePathList, static_cast<UINTN>(option->FilePathListLength))); n.Node() != nullptr;
       n.Next()) {
    if (IsNode(n.Node(), MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) partition = true;
    if (IsFileNode(n.Node())) file = true;
  }
  return partition && file;
}

// Goes through the same tables DetectOsLoaders creates options from, so a row added to one of them
// is recognised here too. A null option gives false through IsOsLoaderOption.
bool IsOperatingSystemLoaderOption(const BootOption* option) {
  for (const OsLoaderPair& pair : OsLoaderTable)
    if (IsOsLoaderOption(option, pair)) return true;
  if (IsOsLoaderOption(option, DefaultLoaderPair)) return true;
  for (const ShimLoaderRow& row : ShimLoaderTable)
    if (IsOsLoaderOption(option, row.Preferred) || IsOsLoaderOption(option, row.Alternative)) return true;
  return false;
}
