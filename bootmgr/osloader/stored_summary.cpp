// The summary of a stored Boot#### variable that the tidying of stored loader options works on:
// its fields laid over its bytes, the path that matters behind a MissingDeviceMarker, and the
// flags of its optional data.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/discovery/discovery.h"
#include "bootmgr/osloader/os_loaders.h"
#include "bootmgr/osloader/path_nodes.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/path_view.h"

using namespace osloader;

namespace {

inline constexpr CHAR16 kUpdateLoaderData[] = u"\\fwupdx64.efi";  // 28 bytes with its terminator

}  // namespace

bool SummarizeStoredOption(UINT16 optionNumber, UINT8* bytes, UINTN size, StoredOptionSummary* summary) {
  LoadOptionView view;
  if (summary == nullptr || !ViewLoadOption(bytes, size, &view)) return false;
  StoredOptionSummary s = {};
  s.Bytes = bytes;
  s.Size = size;
  s.OptionNumber = optionNumber;
  s.Attributes = view.Attributes;
  s.Description = reinterpret_cast<const CHAR16*>(view.Description);
  s.FilePathList = reinterpret_cast<const UINT8*>(view.FilePath);
  s.FilePathListLength = view.FilePathListLength;
  s.Path = s.FilePathList;
  s.PathLimit = s.FilePathListLength;
  if (StartsWithMissingDeviceMarker(s.FilePathList, s.FilePathListLength)) {
    // The real path stands behind the marker: from its first hard-drive node on.
    const UINTN markerSize = PathView(s.FilePathList, s.FilePathListLength).FirstPathSize();
    UINTN offset = markerSize;
    while (markerSize != 0 && offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= s.FilePathListLength) {
      const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(s.FilePathList + offset);
      const UINTN length = NodeLength(node);
      if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > s.FilePathListLength - offset) break;
      if (IsHardDriveNode(node)) {
        s.Path = s.FilePathList + offset;
        s.PathLimit = s.FilePathListLength - offset;
        break;
      }
      offset += length;
    }
  }
  UINT32 signature = 0;
  if (view.OptionalData != nullptr && view.OptionalDataSize >= sizeof(signature)) {
    CopyBytes(&signature, view.OptionalData, sizeof(signature));
    s.FirmwareCreated = signature == kPlainSignature || signature == kGroupSignature;
  }
  s.UpdateLoader = view.OptionalData != nullptr && view.OptionalDataSize == sizeof(kUpdateLoaderData) &&
                   CompareBytes(view.OptionalData, kUpdateLoaderData, sizeof(kUpdateLoaderData)) == 0;
  *summary = s;
  return true;
}
