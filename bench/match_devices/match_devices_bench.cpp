// MatchDevicesToOptions over n USB sticks and n options of the user's, each option naming one
// stick by its full device path (PciRoot/Pci/USB(port)/HD(1)), in reverse order so that every
// device is tried against many options before its own. The handle database holds the n sticks'
// device paths. Each run pairs all n devices; the options' matches are taken back and the
// device list made again before the next run, outside the timed part. "lookups" is the number
// of LocateDevicePath calls per run (once per option instance, not once per pair), and the time
// compared over n (EveryPairAfresh is fitted to a complexity curve). The lookups themselves walk the model's handle
// database, so their cost grows with the handles there.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bootmgr/bootoptions/boot_option.h"
#include "bootmgr/discovery/discovery.h"
#include "bootmgr/steps/steps.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "sim/core/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Node(Bytes& b, uint8_t type, uint8_t subType, const Bytes& payload) {
  b.push_back(type);
  b.push_back(subType);
  Put16(b, static_cast<uint16_t>(4 + payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
}

// PciRoot(0)/Pci(0x14,0)/USB(hub port, port)/HD(1, GPT, signature of the stick), End.
Bytes StickPartitionPath(uint32_t stick) {
  Bytes p;
  Bytes root;
  Put32(root, 0x0A0341D0);
  Put32(root, 0);
  Node(p, 2, 1, root);
  Node(p, 1, 1, {0, 0x14});
  Node(p, 3, 5, {static_cast<uint8_t>(stick / 200), 0});
  Node(p, 3, 5, {static_cast<uint8_t>(stick % 200), 0});
  Bytes hd;
  Put32(hd, 1);
  for (int i = 0; i < 8; ++i) hd.push_back(i == 1 ? 0x08 : 0);
  for (int i = 0; i < 8; ++i) hd.push_back(i == 1 ? 0x10 : 0);
  for (int i = 0; i < 16; ++i) hd.push_back(static_cast<uint8_t>(i < 4 ? stick >> (8 * i) : 0xA0 + i));
  hd.push_back(2);
  hd.push_back(2);
  Node(p, 4, 1, hd);
  p.insert(p.end(), {0x7F, 0xFF, 0x04, 0x00});
  return p;
}

struct Machine {
  sim::Platform platform;
  std::vector<Bytes> paths;
  std::vector<EFI_HANDLE> handles;

  Machine(int64_t n, bool ours) {
    platform.Trace().SetEnabled(false);
    UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable());
    paths.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      paths.push_back(StickPartitionPath(static_cast<uint32_t>(i)));
      EFI_HANDLE handle = nullptr;
      platform.BootServices()->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID),
                                                        EFI_NATIVE_INTERFACE, paths.back().data());
      handles.push_back(handle);
    }
    BootOptionList = {};
    DiscoveredDeviceList = {};
    // The options in reverse order of the devices.
    for (int64_t i = n - 1; i >= 0; --i) {
      BootOption* option = NewBootOption();
      const Bytes& path = paths[static_cast<size_t>(i)];
      option->FilePathList = static_cast<UINT8*>(AllocBootPool(path.size()));
      std::copy(path.begin(), path.end(), option->FilePathList);
      option->FilePathListLength = path.size();
      option->OptionNumber = static_cast<UINT16>(i);
      option->FirmwareCreated = ours ? TRUE : FALSE;
    }
  }
  void Reset() {
    for (BootOption* o = BootOptionList.First; o != nullptr; o = o->Next) o->MatchedHandle = nullptr;
    DropAllDiscoveredDevices();
    for (EFI_HANDLE h : handles) NewDiscoveredDevice(h, 0xFFFF, nullptr);
  }
  ~Machine() {
    DropAllBootOptions();
    DropAllDiscoveredDevices();
    UtilityLayerInit(nullptr, nullptr);
  }
};

// range(1): 1 for options this manager made (which could also have moved with their device), 0
// for options of the user's.
void MatchDevices(benchmark::State& state) {
  const int64_t n = state.range(0);
  Machine machine(n, state.range(1) != 0);
  uint64_t matched = 0;
  uint64_t lookups = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    machine.Reset();
    machine.platform.Trace().SetEnabled(runs == 0);
    state.ResumeTiming();
    MatchDevicesToOptions();
    state.PauseTiming();
    if (runs == 0) lookups = machine.platform.Trace().Count("LocateDevicePath");
    machine.platform.Trace().SetEnabled(false);
    machine.platform.Trace().Clear();
    for (BootOption* o = BootOptionList.First; o != nullptr; o = o->Next) matched += o->MatchedHandle != nullptr;
    ++runs;
    state.ResumeTiming();
  }
  state.counters["matched_per_run"] = runs != 0 ? static_cast<double>(matched) / static_cast<double>(runs) : 0;
  state.counters["lookups"] = static_cast<double>(lookups);
}

// For comparison: every (device, option) pair asked afresh, as a walk that does not remember what
// an option's instances led to does (a LocateDevicePath per pair).
void EveryPairAfresh(benchmark::State& state) {
  const int64_t n = state.range(0);
  Machine machine(n, false);
  for (auto _ : state) {
    state.PauseTiming();
    machine.Reset();
    state.ResumeTiming();
    uint64_t matches = 0;
    for (DiscoveredDevice* d = DiscoveredDeviceList.First; d != nullptr; d = d->Next)
      for (BootOption* o = BootOptionList.First; o != nullptr; o = o->Next) matches += OptionPathsMatchDevice(o, d);
    benchmark::DoNotOptimize(matches);
  }
  state.SetComplexityN(n);
}

BENCHMARK(MatchDevices)
    ->ArgsProduct({{1, 10, 100, 300}, {0, 1}})
    ->ArgNames({"n", "ours"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(EveryPairAfresh)->Arg(1)->Arg(10)->Arg(100)->Arg(300)->Complexity()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
