// ClassifyImageOrigin over typical image paths. One platform carries every device the paths run
// through (trusted and untrusted firmware volumes, a memory-mapped volume, embedded and add-in
// option ROMs, a USB stick, a SATA disk, a network controller, the firmware's load-file source);
// the image security driver is started on it, so the trusted volumes are in TrustedFvList. Each
// path is checked once for its expected origin before it is timed; "nodes" is its node count.
// The call trace is switched off while the paths are classified.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imgsec/image_origin.h"
#include "sim/devices/storage/storage.h"
#include "tests/imgsec/imgsec_world.h"

namespace {

using Bytes = std::vector<uint8_t>;
using imgsec_test::Dp;

// The first three name the volumes that Rig adds. kDriverFile is the file looked for in each of
// them, and also the file behind the shell's load-file path.
constexpr EFI_GUID kMainFv = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kMappedFv = {0x22222222, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOtherFv = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID kDriverFile = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {9, 9, 9, 9, 9, 9, 9, 9}};

// The length covers the 4-byte header, and its high byte is fixed at 0, so a body may hold at most
// 251 bytes.
Bytes Node(uint8_t type, uint8_t subType, const Bytes& body) {
  Bytes n{type, subType, static_cast<uint8_t>(body.size() + 4), 0};
  n.insert(n.end(), body.begin(), body.end());
  return n;
}
Bytes Join(const Bytes& path, const Bytes& node) {
  // Drops the last 4 bytes, so path must finish with an End node. The node comes without one, and
  // a fresh End is added, which lets calls be nested.
  Bytes out(path.begin(), path.end() - 4);
  out.insert(out.end(), node.begin(), node.end());
  out.insert(out.end(), {0x7F, 0xFF, 4, 0});
  return out;
}
Bytes FileNode(std::u16string_view name) {
  // One extra character leaves a zero terminator: "\pxe.efi" has 8 characters and gives an 18-byte
  // body.
  Bytes body((name.size() + 1) * 2, 0);
  std::memcpy(body.data(), name.data(), name.size() * 2);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}
Bytes MacNode() {
  // 32 bytes of address, of which only the first is set here, then one byte of interface type.
  Bytes body(33, 0);
  body[0] = 0x52;
  body[32] = 1;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, body);
}
size_t NodeCount(const Bytes& path) {
  size_t count = 0;
  // Steps by each node's little-endian length and stops at the End node, which is not counted.
  // Lengths must be at least 4 for the walk to advance properly.
  for (size_t at = 0; at + 4 <= path.size() && path[at] != 0x7F; at += path[at + 2] | (path[at + 3] << 8)) ++count;
  return count;
}

struct ImagePath {
  std::string Name;
  UINT32 Expected;
  Bytes Path;
};

// The platform and the devices behind every path.
struct Rig {
  // Declared first and so destroyed last, because the storage model works on this world's
  // platform.
  imgsec_test::World world;
  std::unique_ptr<sim::storage::StorageModel> storage;
  // This buffer and loadFile are installed as protocol interfaces by address, so they must stay in
  // place for as long as the platform is used.
  Bytes shellPath;
  EFI_LOAD_FILE_PROTOCOL loadFile{};
  std::vector<ImagePath> paths;

  Rig() {
    storage = std::make_unique<sim::storage::StorageModel>(world.Platform());
    // Created but not yet installed: its base address is needed for the flash area table, while
    // the volume itself is to appear only after the driver has started.
    auto& mapped = world.AddVolume({.Name = kMappedFv, .MemoryMapped = true}, /*install=*/false);
    world.AddFlashAreas({{kMainFv, 0, 0x1000, FLASH_AREA_TRUSTED},
                         {kMappedFv, mapped.Base(), 0x1000, FLASH_AREA_TRUSTED},
                         {kOtherFv, 0, 0x1000, 0}});
    // These two volumes are present before the driver starts, unlike the mapped one. Only kOtherFv
    // has no trusted flag in the table above, which is why its file is expected as unknown.
    auto& main = world.AddVolume({.Name = kMainFv});
    auto& other = world.AddVolume({.Name = kOtherFv});
    world.StartDriver();
    mapped.Install();

    paths.push_back({"TrustedVolumeFile", ORIGIN_TRUSTED_FIRMWARE, main.FilePath(kDriverFile)});
    paths.push_back({"MemoryMappedVolumeFile", ORIGIN_TRUSTED_FIRMWARE, mapped.FilePath(kDriverFile)});
    paths.push_back({"UntrustedVolumeFile", ORIGIN_UNKNOWN, other.FilePath(kDriverFile)});
    // The two option ROMs carry the same 64 bytes; what differs is the device number and the
    // EmbeddedRom flag, and with them the expected origin.
    paths.push_back({"EmbeddedOptionRom", ORIGIN_TRUSTED_FIRMWARE,
                     world.AddOptionRom({.Device = 2, .EmbeddedRom = true}, Bytes(64, 0x55)).ImagePath(0)});
    paths.push_back({"AddInOptionRom", ORIGIN_OPTION_ROM, world.AddOptionRom({.Device = 3}, Bytes(64, 0x55)).ImagePath(0)});

    const auto xhci = sim::storage::PciPath({{0x14, 0}});
    // The stick and the image path below are built from the same controller path and port, so the
    // path leads to this device. The disk is 64 blocks of zeros, since only its path matters here.
    storage->AddUsbStick(sim::storage::DiskImage::FromBytes(Bytes(512 * 64, 0)), xhci, {1}, /*connect=*/false);
    paths.push_back({"UsbStickFile", ORIGIN_REMOVABLE_MEDIA,
                     Join(sim::storage::UsbDevicePath(xhci, {1}), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI"))});

    const auto sata = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0);
    storage->AddDisk(sim::storage::DiskImage::FromBytes(Bytes(512 * 64, 0)), {.device_path = sata, .connect = false});
    paths.push_back({"SataDiskFile", ORIGIN_FIXED_MEDIA, Join(sata, FileNode(u"\\EFI\\ubuntu\\shimx64.efi"))});

    paths.push_back({"NetworkBoot", ORIGIN_REMOVABLE_MEDIA,
                     Join(Join(sim::storage::PciPath({{0x1C, 0}}), MacNode()), FileNode(u"\\pxe.efi"))});

    Bytes body(16);
    std::memcpy(body.data(), &kFirmwareLoadFileNodeGuid, 16);
    shellPath = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, body);
    // Added by hand, because Join needs a path that already has an End node.
    shellPath.insert(shellPath.end(), {0x7F, 0xFF, 4, 0});
    {
      // The load-file source is installed as the platform model's own act, not the driver's, and
      // the scope ends with this block.
      sim::ModelScope model(world.Platform());
      EFI_HANDLE h = nullptr;
      // A null handle asks for a new one, and a null pointer must close the argument list.
      world.Bs()->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, shellPath.data(),
                                                    &EFI_LOAD_FILE_PROTOCOL_GUID, &loadFile, static_cast<void*>(nullptr));
    }
    Bytes shellFile(16);
    std::memcpy(shellFile.data(), &kDriverFile, 16);
    paths.push_back({"BuiltInShell", ORIGIN_TRUSTED_FIRMWARE, Join(shellPath, Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, shellFile))});

    // A bare PCI path, with no volume, media or messaging node for a rule to go by.
    paths.push_back({"NoRule", ORIGIN_UNKNOWN, sim::storage::PciPath({{0x2, 0}})});
    // Switched off last, so only the classifying calls go unrecorded.
    world.Platform().Trace().SetEnabled(false);
  }
  ~Rig() { storage.reset(); }
};

void BM_Classify(benchmark::State& state, Rig* rig, const ImagePath* image) {
  sim::DriverScope driver(rig->world.Platform());
  // The check runs before the loop: a wrong origin could come from a shorter route through the
  // classifier, and its time would mean nothing.
  const UINT32 origin = ClassifyImageOrigin(Dp(image->Path));
  if (origin != image->Expected) {
    state.SkipWithError(("classified as " + std::to_string(origin)).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ClassifyImageOrigin(Dp(image->Path)));
  state.counters["nodes"] = static_cast<double>(NodeCount(image->Path));
  state.SetItemsProcessed(state.iterations());
}

// All paths in turn, as a boot that loads one image of each kind would see them.
void BM_ClassifyMix(benchmark::State& state, Rig* rig) {
  sim::DriverScope driver(rig->world.Platform());
  for (auto _ : state)
    for (const ImagePath& image : rig->paths) benchmark::DoNotOptimize(ClassifyImageOrigin(Dp(image.Path)));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rig->paths.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The registered benchmarks keep pointers to the rig and to elements of its paths vector, so
  // neither may change or go away until the benchmarks have run.
  auto rig = std::make_unique<Rig>();
  for (const ImagePath& image : rig->paths)
    benchmark::RegisterBenchmark(("BM_ClassifyImageOrigin/" + image.Name).c_str(), BM_Classify, rig.get(), &image);
  benchmark::RegisterBenchmark("BM_ClassifyImageOrigin/Mix", BM_ClassifyMix, rig.get());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rig.reset();
  return 0;
}
