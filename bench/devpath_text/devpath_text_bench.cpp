// Device path text: the image security driver's converter against efivar's formatter, over the
// same corpus the comparison test uses (every node kind, one path each), and over one long
// boot-option-like path.
#include <benchmark/benchmark.h>

#include "common/image_context.h"
#include "common/pool.h"
#include "imgsec/devpath_text.h"
#include "sim/core/platform.h"
#include "tests/imgsec/devpath_corpus.h"
#include "tests/imgsec/efivar_compare.h"

namespace {

// Views the bytes in place without copying them, so the vector must outlive every use of the
// returned pointer.
const EFI_DEVICE_PATH_PROTOCOL* Dp(const std::vector<uint8_t>& b) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
}

// Points the utility layer at this platform's system table, which the pool calls in the timed
// loops depend on. The destructor body clears it before the platform member is destroyed, so the
// layer never refers to a platform that is gone.
struct Driver {
  sim::Platform platform;
  Driver() { UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable()); }
  ~Driver() { UtilityLayerInit(nullptr, nullptr); }
};

const std::vector<uint8_t>& SataBootPath() {
  // The entry is picked by name, and the corpus's first path stands in when the name is absent, so
  // the corpus must not be empty. The result refers into the corpus and is not a copy.
  for (const auto& e : imgsec_test::DevicePathCorpus())
    if (e.Name == "hd-gpt") return e.Path;
  return imgsec_test::DevicePathCorpus().front().Path;
}

void BM_DevicePathToText_Corpus(benchmark::State& state) {
  Driver driver;
  const auto& corpus = imgsec_test::DevicePathCorpus();
  for (auto _ : state) {
    for (const auto& e : corpus) {
      CHAR16* text = DevicePathToText(Dp(e.Path), TRUE);
      benchmark::DoNotOptimize(text);
      // The caller owns the text, and freeing it inside the loop makes the pool work part of the
      // measured time.
      FreePool(text);
    }
  }
  // Counts paths rather than passes over the corpus, so the rate compares directly with
  // BM_Efivar_Corpus.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.size()));
}
BENCHMARK(BM_DevicePathToText_Corpus);

void BM_Efivar_Corpus(benchmark::State& state) {
  const auto& corpus = imgsec_test::DevicePathCorpus();
  for (auto _ : state) {
    for (const auto& e : corpus) {
      bool ok;
      benchmark::DoNotOptimize(imgsec_test::EfivarText(e.Path, ok));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.size()));
}
BENCHMARK(BM_Efivar_Corpus);

void BM_DevicePathToText_SataBootPath(benchmark::State& state) {
  Driver driver;
  const auto& path = SataBootPath();
  for (auto _ : state) {
    CHAR16* text = DevicePathToText(Dp(path), TRUE);
    benchmark::DoNotOptimize(text);
    FreePool(text);
  }
}
BENCHMARK(BM_DevicePathToText_SataBootPath);

void BM_Efivar_SataBootPath(benchmark::State& state) {
  const auto& path = SataBootPath();
  for (auto _ : state) {
    bool ok;
    benchmark::DoNotOptimize(imgsec_test::EfivarText(path, ok));
  }
}
BENCHMARK(BM_Efivar_SataBootPath);

}  // namespace

BENCHMARK_MAIN();
