// The device path helpers over paths of 1 to 4096 nodes: PathSize and PathSizeChecked (one
// walk, no allocation), PathCopy and PathJoin (one walk or validation per input, one pool
// buffer). Bytes and items (nodes) per second are reported; copies and joins include the
// platform model's AllocatePool/FreePool, which the call trace is switched off for.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "sim/core/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

const EFI_DEVICE_PATH_PROTOCOL* Dp(const Bytes& b) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data()); }

void AddNode(Bytes& path, uint8_t type, uint8_t subType, const Bytes& payload) {
  const size_t length = payload.size() + 4;
  path.insert(path.end(), {type, subType, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
  path.insert(path.end(), payload.begin(), payload.end());
}

void AddFileNode(Bytes& path, std::u16string_view name) {
  Bytes payload;
  for (char16_t c : name) payload.insert(payload.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  payload.insert(payload.end(), {0, 0});
  AddNode(path, 4, 4, payload);
}

void AddEnd(Bytes& path) { path.insert(path.end(), {0x7F, 0xFF, 4, 0}); }

// A valid path of `nodes` nodes before its End-Entire node: PciRoot, then PCI bridges, USB
// ports, SATA and hard-drive nodes in turn, and a file path node last.
Bytes DevicePathOf(int64_t nodes) {
  Bytes path;
  for (int64_t i = 0; i + 1 < nodes; ++i) {
    switch (i == 0 ? 0 : 1 + (i - 1) % 4) {
      case 0: AddNode(path, 2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}); break;  // PciRoot(0)
      case 1: AddNode(path, 1, 1, {0x00, 0x1C}); break;                          // Pci(0x1C,0)
      case 2: AddNode(path, 3, 5, {0x02, 0x00}); break;                          // USB(2,0)
      case 3: AddNode(path, 3, 0x12, {0, 0, 0xFF, 0xFF, 0, 0}); break;            // Sata(0,0xFFFF,0)
      default: AddNode(path, 4, 1, Bytes(38, 0x11)); break;                      // HD(...)
    }
  }
  AddFileNode(path, u"\\EFI\\BOOT\\BOOTX64.EFI");
  AddEnd(path);
  return path;
}

struct Pool {
  sim::Platform platform;
  Pool() {
    platform.Trace().SetEnabled(false);
    UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable());
  }
  ~Pool() { UtilityLayerInit(nullptr, nullptr); }
};

void Report(benchmark::State& state, int64_t nodes, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * nodes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["path_bytes"] = static_cast<double>(bytes);
}

void BM_PathSize(benchmark::State& state) {
  const Bytes path = DevicePathOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(PathSize(Dp(path)));
  Report(state, state.range(0), path.size());
}
BENCHMARK(BM_PathSize)->RangeMultiplier(4)->Range(1, 4096);

void BM_PathSizeChecked(benchmark::State& state) {
  const Bytes path = DevicePathOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(PathSizeChecked(Dp(path)));
  Report(state, state.range(0), path.size());
}
BENCHMARK(BM_PathSizeChecked)->RangeMultiplier(4)->Range(1, 4096);

void BM_PathCopy(benchmark::State& state) {
  Pool pool;
  const Bytes path = DevicePathOf(state.range(0));
  for (auto _ : state) {
    EFI_DEVICE_PATH_PROTOCOL* copy = PathCopy(Dp(path));
    benchmark::DoNotOptimize(copy);
    FreePool(copy);
  }
  Report(state, state.range(0), path.size());
}
BENCHMARK(BM_PathCopy)->RangeMultiplier(4)->Range(1, 4096);

// A device path of n - 1 nodes joined with a one-node file path (the shape of a boot option's
// path built from a device and a file name); both inputs are validated.
void BM_PathJoin(benchmark::State& state) {
  Pool pool;
  Bytes device = DevicePathOf(state.range(0));
  // Drop the file node to leave the n - 1 device nodes.
  const Bytes file = [] {
    Bytes f;
    AddFileNode(f, u"\\EFI\\BOOT\\BOOTX64.EFI");
    AddEnd(f);
    return f;
  }();
  device.resize(device.size() - file.size());
  AddEnd(device);
  for (auto _ : state) {
    EFI_DEVICE_PATH_PROTOCOL* joined = PathJoin(Dp(device), Dp(file));
    benchmark::DoNotOptimize(joined);
    FreePool(joined);
  }
  Report(state, state.range(0), device.size() - 4 + file.size());
}
BENCHMARK(BM_PathJoin)->RangeMultiplier(4)->Range(1, 4096);

}  // namespace

BENCHMARK_MAIN();
