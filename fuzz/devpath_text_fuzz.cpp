// libFuzzer target for the device path text conversion: every node parser is given the input
// as one node of exactly the input's size, and the whole conversion walks the nodes the input
// starts with (closed by an End node, in a buffer of exactly its size), with and without the
// shortcut forms.
#include "common/pool.h"
#include "fuzz/fuzz_firmware.h"
#include "imgsec/devpath_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Firmware& fw = fuzz::Firmware::Get();
  fw.Begin();
  fw.Start();
  if (size >= 4) {
    auto* node = static_cast<UINT8*>(fw.Copy(std::vector<uint8_t>(data, data + size)));
    for (BOOLEAN shortcuts : {FALSE, TRUE}) {
      PoolText text;
      AppendNodeText(text, node, size, shortcuts);
    }
  }
  const std::vector<uint8_t> path = fuzz::PathFrom(std::vector<uint8_t>(data, data + size));
  const auto* copy = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(fw.Copy(path));
  for (BOOLEAN shortcuts : {FALSE, TRUE}) FreePool(DevicePathToText(copy, shortcuts));
  fw.End();
  return 0;
}
