// libFuzzer target for the firmware volume reader of the platform model (a volume a user hands
// to bootsim with --fv): the input is the volume's bytes, copied to a buffer of exactly that
// size so that ASan sees any read past it. Every section of an accepted volume lies inside its
// file and every file inside the volume; a dependency section is checked and, when accepted,
// evaluated and listed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/machine/firmware_volume_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  sim::fv::ParsedVolume v;
  std::string why;
  if (sim::fv::ParseVolume(bytes, v, &why) != EFI_SUCCESS) return 0;
  const uint8_t* begin = bytes.data();
  const uint8_t* end = begin + v.Length;
  for (const sim::fv::ParsedFile& f : v.Files) {
    if (f.Whole.data() < begin || f.Whole.data() + f.Whole.size() > end) std::abort();
    for (const sim::fv::ParsedSection& s : f.Sections) {
      if (s.Whole.data() < f.Data.data() || s.Whole.data() + s.Whole.size() > f.Data.data() + f.Data.size()) std::abort();
      if (s.Type != EFI_SECTION_DXE_DEPEX) continue;
      sim::fv::Depex depex;
      if (!sim::fv::ParseDepex(s.Body, depex, &why)) continue;
      (void)sim::fv::EvaluateDepex(depex, [](const EFI_GUID& g) { return g.Data1 & 1; });
      (void)sim::fv::DepexText(s.Body);
    }
  }
  return 0;
}
