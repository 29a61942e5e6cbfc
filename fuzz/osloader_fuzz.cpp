// libFuzzer target for the stored loader options: the input is a Boot#### variable's contents,
// copied into a block of exactly its size so that ASan reports any read past it. A well-formed
// variable is summarised (the path behind a missing-device marker, the flags of its optional
// data), and every path test of the loader options runs over its file path list and the path
// the summary picked, which must lie inside the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/osloader/os_loaders.h"
#include "bootmgr/osloader/path_nodes.h"
#include "common/pool.h"
#include "fuzz/fuzz_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (fuzz::InitFuzzPool(), true);
  (void)initialised;
  if (!IsLoadOptionWellFormed(data, size)) return 0;
  auto* bytes = static_cast<UINT8*>(AllocBootPool(size == 0 ? 1 : size));
  std::memcpy(bytes, data, size);
  StoredOptionSummary s = {};
  if (!SummarizeStoredOption(1, bytes, size, &s)) std::abort();
  const UINT8* listEnd = s.FilePathList + s.FilePathListLength;
  if (s.Path < s.FilePathList || s.Path + s.PathLimit != listEnd) std::abort();

  // The walks the tidying makes over the path.
  SameLoaderOnPartition(s.Path, s.PathLimit, s.FilePathList, s.FilePathListLength);
  const EFI_DEVICE_PATH_PROTOCOL* last = osloader::LastNode(s.Path, s.PathLimit);
  for (const ShimLoaderRow& row : ShimLoaderTable) {
    osloader::FileNodeNames(last, row.Preferred.LoaderFile, true);
    osloader::FileNodeNames(last, row.Alternative.LoaderFile, true);
  }
  osloader::SameFileNames(last, last, true);
  osloader::FirstHardDriveNode(s.Path, s.PathLimit);

  // The same list as a record of BootOptionList: the loader option tests.
  BootOption option = {};
  option.Description = const_cast<CHAR16*>(s.Description);
  option.FilePathList = const_cast<UINT8*>(s.FilePathList);
  option.FilePathListLength = s.FilePathListLength;
  IsOperatingSystemLoaderOption(&option);

  FreePool(bytes);
  return 0;
}
