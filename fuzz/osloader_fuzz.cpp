// libFuzzer target for the stored loader options. The input is wrapped into a load option whose
// header always holds together, so that every input reaches the code behind the well-formedness
// check:
//   byte 0      picks the description (a loader name of the tables, or one of no loader)
//   bytes 1..2  FilePathListLength, taken modulo what the input has left
//   the rest    the file path list, then the optional data
// The attributes are fixed (active). Every buffer a test reads lies in a block of exactly its
// size, so that ASan reports any read past it.
//
// On every input the path tests walk the raw file path list. When the option can be summarised
// (its first device path is closed inside the list; a well-formed option must be), the summary
// must lie inside the list, the path tests walk the path it picked, and the option is rewritten
// to every preferred shim loader as the distribution loader switch does it: a well-formed option
// must stay well-formed with the new name and loader, and the optional data must come through
// unchanged. Seeds in this layout: fuzz/corpus/osloader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/osloader/os_loaders.h"
#include "bootmgr/osloader/path_nodes.h"
#include "common/device_path.h"
#include "common/pool.h"
#include "common/strings.h"
#include "fuzz/fuzz_pool.h"

namespace {

constexpr CHAR16 kNoLoaderName[] = u"Fuzz";

// The descriptions byte 0 picks from: every option name of the tables, then one of no loader.
std::vector<const CHAR16*> Descriptions() {
  std::vector<const CHAR16*> names;
  for (const OsLoaderPair& pair : OsLoaderTable) names.push_back(pair.OptionName);
  for (const ShimLoaderRow& row : ShimLoaderTable) {
    names.push_back(row.Preferred.OptionName);
    names.push_back(row.Alternative.OptionName);
  }
  names.push_back(DefaultLoaderPair.OptionName);
  names.push_back(kNoLoaderName);
  return names;
}

size_t CharBytes(const CHAR16* text) { return (Ucs2LengthBounded(text, kMaxStringChars) + 1) * sizeof(CHAR16); }

// A pool block of exactly `size` bytes holding a copy of `from`.
UINT8* ExactCopy(const void* from, size_t size) {
  auto* bytes = static_cast<UINT8*>(AllocBootPool(size == 0 ? 1 : size));
  if (bytes == nullptr) std::abort();
  if (size != 0) std::memcpy(bytes, from, size);
  return bytes;
}

// The walks the tidying and the loader option tests make over a path of `limit` bytes, on a copy
// that ends exactly there.
void WalkPath(const void* path, size_t limit, const CHAR16* description) {
  UINT8* copy = ExactCopy(path, limit);
  SameLoaderOnPartition(copy, limit, copy, limit);
  const EFI_DEVICE_PATH_PROTOCOL* last = osloader::LastNode(copy, limit);
  for (const ShimLoaderRow& row : ShimLoaderTable) {
    osloader::FileNodeNames(last, row.Preferred.LoaderFile, true);
    osloader::FileNodeNames(last, row.Alternative.LoaderFile, true);
  }
  osloader::FileNodeNames(last, kWindowsBootManagerUpperPath, false);
  osloader::SameFileNames(last, last, true);
  const EFI_DEVICE_PATH_PROTOCOL* hd = osloader::FirstHardDriveNode(copy, limit);
  if (hd != nullptr) osloader::ReadHardDriveNode(hd);
  osloader::PathHasUsbNode(copy, limit);

  // The same bytes as the file path list of a record of BootOptionList.
  BootOption option = {};
  option.Description = const_cast<CHAR16*>(description);
  option.FilePathList = copy;
  option.FilePathListLength = limit;
  IsOperatingSystemLoaderOption(&option);
  FreePool(copy);
}

// The distribution loader switch's rewrite of the summarised option to `pair`'s loader.
void Rewrite(const StoredOptionSummary& s, bool wellFormed, const EFI_DEVICE_PATH_PROTOCOL* fileNode,
             const OsLoaderPair& pair) {
  const size_t oldNode = NodeLength(fileNode);
  const size_t newNode = sizeof(EFI_DEVICE_PATH_PROTOCOL) + CharBytes(pair.LoaderFile);
  const size_t listLength = s.FilePathListLength - oldNode + newNode;
  const size_t optionalOffset = static_cast<size_t>(s.FilePathList - s.Bytes) + s.FilePathListLength;
  const size_t optionalSize = s.Size - optionalOffset;

  UINTN size = 0;
  UINT8* bytes = BuildRewrittenLoaderOption(s, fileNode, pair.LoaderFile, pair.OptionName, &size);
  if (listLength > 0xFFFF) {
    if (bytes != nullptr) std::abort();
    return;
  }
  if (bytes == nullptr) std::abort();
  if (size != 6 + CharBytes(pair.OptionName) + listLength + optionalSize) std::abort();
  if (std::memcmp(bytes, s.Bytes, 4) != 0) std::abort();  // the attributes as stored
  if (std::memcmp(bytes + size - optionalSize, s.Bytes + optionalOffset, optionalSize) != 0) std::abort();

  // Stored under a block of its exact size, as SetVariable would take it.
  UINT8* stored = ExactCopy(bytes, size);
  FreePool(bytes);
  if (wellFormed) {
    if (!IsLoadOptionWellFormed(stored, size)) std::abort();
    StoredOptionSummary again = {};
    if (!SummarizeStoredOption(s.OptionNumber, stored, size, &again)) std::abort();
    if (Ucs2Compare(again.Description, pair.OptionName) != 0) std::abort();
    if (again.FilePathListLength != listLength || again.Attributes != s.Attributes) std::abort();
    if (again.FirmwareCreated != s.FirmwareCreated || again.UpdateLoader != s.UpdateLoader) std::abort();
    if (!osloader::FileNodeNames(osloader::LastNode(again.Path, again.PathLimit), pair.LoaderFile, false))
      std::abort();
  }
  FreePool(stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (fuzz::InitFuzzPool(), true);
  (void)initialised;
  static const std::vector<const CHAR16*> descriptions = Descriptions();

  const uint8_t selector = size > 0 ? data[0] : 0;
  const uint16_t declared = static_cast<uint16_t>((size > 1 ? data[1] : 0) | (size > 2 ? data[2] << 8 : 0));
  const uint8_t* body = size > 3 ? data + 3 : data + size;
  const size_t bodySize = size > 3 ? size - 3 : 0;
  const size_t room = bodySize < 0xFFFF ? bodySize : 0xFFFF;
  const size_t listLength = declared % (room + 1);
  const CHAR16* description = descriptions[selector % descriptions.size()];

  // Attributes, FilePathListLength, description, file path list, optional data.
  const size_t descriptionBytes = CharBytes(description);
  const size_t optionSize = 6 + descriptionBytes + bodySize;
  auto* option = static_cast<UINT8*>(AllocBootPool(optionSize));
  if (option == nullptr) std::abort();
  const UINT32 attributes = LOAD_OPTION_ACTIVE;
  std::memcpy(option, &attributes, 4);
  const UINT16 length16 = static_cast<UINT16>(listLength);
  std::memcpy(option + 4, &length16, 2);
  std::memcpy(option + 6, description, descriptionBytes);
  if (bodySize != 0) std::memcpy(option + 6 + descriptionBytes, body, bodySize);

  // The raw list, whatever it holds.
  WalkPath(body, listLength, description);

  const bool wellFormed = IsLoadOptionWellFormed(option, optionSize);
  StoredOptionSummary s = {};
  if (!SummarizeStoredOption(1, option, optionSize, &s)) {
    if (wellFormed) std::abort();
    FreePool(option);
    return 0;
  }
  const UINT8* listStart = option + 6 + descriptionBytes;
  if (s.Bytes != option || s.Size != optionSize || s.FilePathList != listStart ||
      s.FilePathListLength != listLength || s.Attributes != attributes || Ucs2Compare(s.Description, description) != 0)
    std::abort();
  if (s.Path < s.FilePathList || s.Path + s.PathLimit != listStart + listLength) std::abort();

  WalkPath(s.Path, s.PathLimit, description);
  const EFI_DEVICE_PATH_PROTOCOL* fileNode = osloader::LastNode(s.Path, s.PathLimit);
  if (osloader::IsFileNode(fileNode))
    for (const ShimLoaderRow& row : ShimLoaderTable) Rewrite(s, wellFormed, fileNode, row.Preferred);

  FreePool(option);
  return 0;
}
