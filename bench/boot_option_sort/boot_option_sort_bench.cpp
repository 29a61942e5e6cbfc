// SortBootOptionList over n = 16 .. 65536 records (from the platform model's pool, as the boot
// manager allocates them) with random SortPriority and OptionNumber keys, fresh for every
// sort. The comparator is wrapped to count its calls: "comparisons" is the count per sort and
// "cmp_per_nlog2n" that count over n log2 n. The time (per sort) is fitted to O(n log n).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bootmgr/bootoptions/boot_option.h"
#include "common/image_context.h"
#include "sim/core/platform.h"

namespace {

uint64_t gComparisons = 0;

INTN CountedBySortPriority(const BootOption* a, const BootOption* b) {
  ++gComparisons;
  return BySortPriority(a, b);
}
INTN CountedByGroupKey(const BootOption* a, const BootOption* b) {
  ++gComparisons;
  return ByGroupKey(a, b);
}

// `lists` separate lists of n records each; SortBootOptionList works on BootOptionList, so each
// list is swapped in to be sorted. The shortest lists are sorted in small batches so that the
// clock is read around a batch rather than around every short sort.
struct OptionLists {
  sim::Platform platform;
  std::vector<BootOptionListHead> heads;
  OptionLists(int64_t n, int64_t lists) {
    platform.Trace().SetEnabled(false);
    UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable());
    for (int64_t l = 0; l < lists; ++l) {
      BootOptionList = {};
      for (int64_t i = 0; i < n; ++i) NewBootOption();
      heads.push_back(BootOptionList);
    }
    BootOptionList = {};
  }
  ~OptionLists() {
    for (const BootOptionListHead& head : heads) {
      BootOptionList = head;
      DropAllBootOptions();
    }
    UtilityLayerInit(nullptr, nullptr);
  }
};

// `distinctKeys` 0: keys over the whole 32-bit (priority) and 16-bit (number) ranges; otherwise
// that many distinct values of each, so that many records compare equal. The keys are drawn
// afresh, outside the timed part, before every sort.
void RunSort(benchmark::State& state, BootOptionComparator comparator, uint32_t distinctKeys) {
  const int64_t n = state.range(0);
  // About a microsecond of sorting between two clock reads (the reported time is per sort).
  const int64_t batch = n >= 128 ? 1 : 128 / n;
  OptionLists lists(n, batch);
  for (const BootOptionListHead& head : lists.heads) {
    if (head.Count != static_cast<UINT64>(n)) {
      state.SkipWithError("the pool ran out");
      return;
    }
  }
  std::mt19937 random(static_cast<uint32_t>(n));
  uint64_t comparisons = 0;
  for (auto _ : state) {
    for (const BootOptionListHead& head : lists.heads) {
      for (BootOption* o = head.First; o != nullptr; o = o->Next) {
        const uint32_t r = static_cast<uint32_t>(random());
        o->SortPriority = distinctKeys == 0 ? r : (r % distinctKeys) * 0x100;
        o->OptionNumber = static_cast<UINT16>(distinctKeys == 0 ? random() : random() % distinctKeys);
        o->GroupKey = distinctKeys == 0 ? static_cast<uint32_t>(random()) : static_cast<uint32_t>(random() % distinctKeys);
        o->IsGroupEntry = (random() & 7) == 0;
      }
    }
    gComparisons = 0;
    const auto start = std::chrono::steady_clock::now();
    for (BootOptionListHead& head : lists.heads) {
      BootOptionList = head;
      SortBootOptionList(comparator);
      head = BootOptionList;
    }
    benchmark::ClobberMemory();
    const auto stop = std::chrono::steady_clock::now();
    BootOptionList = {};
    comparisons += gComparisons;
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count() / static_cast<double>(batch));
  }
  const double perSort =
      static_cast<double>(comparisons) / (static_cast<double>(state.iterations()) * static_cast<double>(batch));
  state.counters["comparisons"] = perSort;
  state.counters["cmp_per_nlog2n"] = perSort / (static_cast<double>(n) * std::log2(static_cast<double>(n)));
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}

void BM_SortBySortPriority(benchmark::State& state) { RunSort(state, CountedBySortPriority, 0); }
BENCHMARK(BM_SortBySortPriority)->RangeMultiplier(4)->Range(16, 65536)->UseManualTime()->Complexity(benchmark::oNLogN);

// Few distinct keys (the usual picture: priorities in steps of 0x100, a handful of groups):
// many ties, which the stable merge keeps in order.
void BM_SortByGroupKey_FewKeys(benchmark::State& state) { RunSort(state, CountedByGroupKey, 8); }
BENCHMARK(BM_SortByGroupKey_FewKeys)->RangeMultiplier(4)->Range(16, 65536)->UseManualTime()->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
