// The figures of `make bench`, each measured side by side with its anchor in one run and printed
// as a ratio, as a table and as CSV:
// - verifying a 32 MiB signed image through Security2 (the published "db" with the test root
//   added, the published "dbx") against one in-process SHA-256 pass over the same bytes, against
//   `openssl dgst -sha256` and against `sbverify --cert` on the same file (the command-line anchors
//   include their process start and file read, as a user running them sees it);
// - device path text over seven boot option paths against efivar's formatter, one core;
// - boot option matching with 1, 10, 100 and 300 devices and options (the match_devices
//   benchmark, run as a program of its own), its growth against linear growth and against a
//   walk that asks about every device and option pair afresh;
// - a fast boot of the default machine (efi images) against a full boot from the same store
//   (the fast-boot policy off), in wall time and in service calls;
// - the sizes of the efi images against their goals.
//
//   bench_report [--csv FILE] [Google Benchmark options]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bootmgr/fastboot/fast_boot.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "imgsec/devpath_text.h"
#include "imgsec/security.h"
#include "sim/devices/pci/device_set.h"
#include "sim/devices/storage/storage.h"
#include "sim/loader/device_path_util.h"
#include "sim/loader/test_image.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "sim/services/boot_menu/boot_menu.h"
#include "sim/services/fast_boot/fast_boot_component.h"
#include "sim/services/signature/signature_service.h"
#include "tests/bootoptions/option_bytes.h"
#include "tests/imgsec/efivar_compare.h"
#include "tests/imgsec/imgsec_world.h"
#include "tests/imgsec_verify/signed_images.h"
#include "tools/disk_image/disk_image.h"
#include "uefi/protocols/security_db.h"

namespace {

using verify_test::Bytes;

// 33,554,432 bytes. They are the trailing data of the image, so the signed file is somewhat
// larger; the benchmarks use its actual size for throughput.
constexpr size_t kImageBytes = 32u << 20;

// ---- Inputs ------------------------------------------------------------------------------------

struct Inputs {
  Bytes image;  // signed with SHA-256 by the test signer
  // The same bytes as image, written to disk for the command-line tools.
  std::string imageFile;
  std::string rootPem;
  Bytes db, dbx;
};

// Built on the first call and kept until the process ends, so every benchmark works on the same
// image. The benchmarks call it before their timed loops, which keeps the signing and file writing
// out of the figures.
const Inputs& GetInputs() {
  static Inputs* inputs = [] {
    auto* in = new Inputs();
    const verify_test::TestPki& pki = verify_test::TestPki::Get();
    in->image = verify_test::SignImage(verify_test::BuildPeImage({.TrailingBytes = kImageBytes}), {.Hash = "sha256"});
    in->imageFile = (pki.Dir / "image-32mib.efi").string();
    verify_test::WriteFile(in->imageFile, in->image);
    in->rootPem = pki.Root.CertFile;
    const std::filesystem::path data = SECUREBOOT_TESTDATA;
    // A signature database is a run of signature lists, so one more list can simply be appended.
    // The test root must be in it, because the image is signed under that root and not under a
    // published certificate.
    in->db = verify_test::Concat({verify_test::ReadFile(data / "db-microsoft-2011.esl"),
                                  verify_test::SignatureList(EFI_CERT_X509_GUID, {pki.Root.Der})});
    in->dbx = verify_test::ReadFile(data / "dbx-microsoft-amd64.esl");
    return in;
  }();
  return *inputs;
}

// A platform with the image security driver armed past End-of-DXE, Secure Boot on, and the
// databases of the inputs.
struct Verifier {
  // Declared before the service, so the platform outlives it; the destructor still uninstalls the
  // service while both exist.
  imgsec_test::World world;
  std::shared_ptr<sim::signature::SignatureService> service = std::make_shared<sim::signature::SignatureService>();

  explicit Verifier(const Inputs& in) {
    world.StartDriver();
    service->Install(world.Platform());
    world.SignalEndOfDxe();
    // SecureBoot 1 with SetupMode 0 is the state in which signatures are enforced.
    world.Platform().Variables().PublishSecureBootState({.SecureBoot = 1, .SetupMode = 0});
    SetDb(u"db", in.db);
    SetDb(u"dbx", in.dbx);
    world.InstallMarker(kBdsStartedMarkerGuid, true);
    // Parent port 3, interface 0. The path leads to a file on a USB device and not into a firmware
    // volume, so the image is not presented as part of the firmware.
    const uint8_t usb[2] = {3, 0};
    path = sim::loader::DevicePathBuilder()
               .PciRoot(0)
               .Pci(0x14, 0)
               .Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, usb, sizeof(usb))
               .File(u"\\EFI\\BOOT\\BOOTX64.EFI")
               .End();
  }
  ~Verifier() { service->Uninstall(world.Platform()); }

  void SetDb(const char16_t* name, const Bytes& value) {
    // The variable is written as the model's act, whereas Verify runs under a DriverScope.
    sim::ModelScope model(world.Platform());
    // The attributes are those of an ordinary non-volatile variable, visible to boot services and
    // at runtime. The const_cast is there because SetVariable takes a non-const data pointer.
    world.Platform().RuntimeServices()->SetVariable(
        reinterpret_cast<const CHAR16*>(name), &EFI_IMAGE_SECURITY_DATABASE_GUID,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, value.size(),
        const_cast<uint8_t*>(value.data()));
  }

  // Calls the driver's Security2 entry directly, with no image loading around it, so the time is
  // that of the check alone. The buffer is non-const because the protocol takes it that way; the
  // final TRUE is the boot policy flag.
  EFI_STATUS Verify(Bytes& image) {
    sim::DriverScope driver(world.Platform());
    return gSecurity2Arch.FileAuthentication(&gSecurity2Arch, imgsec_test::Dp(path), image.data(), image.size(),
                                             TRUE);
  }

  Bytes path;
};

// Seven paths as boot options hold them.
std::vector<Bytes> BootOptionPaths() {
  using sim::loader::DevicePathBuilder;
  // Builds the 38-byte body of a hard drive node: partition number at 0, start at 4, size at 12,
  // signature at 20, then the two format bytes. The fill byte is repeated to make the 16-byte
  // signature.
  auto hd = [](uint32_t number, uint64_t start, uint64_t size, uint8_t fill) {
    std::vector<uint8_t> body(38, 0);
    std::memcpy(body.data(), &number, 4);
    std::memcpy(body.data() + 4, &start, 8);
    std::memcpy(body.data() + 12, &size, 8);
    std::memset(body.data() + 20, fill, 16);
    body[36] = 2;  // GPT
    body[37] = 2;  // GUID signature
    return body;
  };
  // Partition 1 starting at block 2048 and 0x100000 blocks long, which is 512 MiB with 512-byte
  // blocks.
  const std::vector<uint8_t> esp = hd(1, 0x800, 0x100000, 0x5A);
  // Port 0, port multiplier 0xFFFF (none), logical unit 0, each as a little-endian 16-bit value.
  const uint8_t sata[6] = {0, 0, 0xFF, 0xFF, 0, 0};
  // Namespace 1 as a little-endian 32-bit value, followed by the 8-byte EUI-64.
  const uint8_t nvme[12] = {1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const uint8_t usb[2] = {3, 0};
  // The address field is 32 bytes wide whatever the address length; the 6 bytes given are followed
  // by zeros, and byte 32 is the interface type.
  uint8_t mac[33] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
  mac[32] = 1;
  uint8_t ipv4[23] = {};
  const char uri[] = "http://boot.example/efi/bootx64.efi";
  const EFI_GUID shell = {0x7C04A583, 0x9E3E, 0x4F1C, {0xAD, 0x65, 0xE0, 0x52, 0x68, 0xD0, 0xB4, 0xD1}};
  // The position of each path is the index that DenseRange(0, 6) hands to PathsOf: a short-form
  // hard drive path, SATA, NVMe, USB without a file, IPv4 network boot, the same with a URI, and a
  // firmware volume file. Adding a path means changing that range, the divisions by 7 in main and
  // the names that say seven. The URI node leaves out the string's terminator, hence sizeof(uri) -
  // 1.
  return {
      DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, esp.data(), esp.size())
          .File(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi").End(),
      DevicePathBuilder().PciRoot(0).Pci(0x17, 0).Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, sata, sizeof(sata))
          .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, esp.data(), esp.size())
          .File(u"\\EFI\\debian\\shimx64.efi").End(),
      DevicePathBuilder().PciRoot(0).Pci(0x1D, 0).Pci(0, 0)
          .Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, nvme, sizeof(nvme))
          .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, esp.data(), esp.size())
          .File(u"\\EFI\\BOOT\\BOOTX64.EFI").End(),
      DevicePathBuilder().PciRoot(0).Pci(0x14, 0).Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, usb, sizeof(usb))
          .Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, esp.data(), esp.size()).End(),
      DevicePathBuilder().PciRoot(0).Pci(0x1F, 6).Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac, sizeof(mac))
          .Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, ipv4, sizeof(ipv4)).End(),
      DevicePathBuilder().PciRoot(0).Pci(0x1F, 6).Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac, sizeof(mac))
          .Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, ipv4, sizeof(ipv4))
          .Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, uri, sizeof(uri) - 1).End(),
      DevicePathBuilder().FvFile(shell).End(),
  };
}

// ---- Benchmarks --------------------------------------------------------------------------------

void BM_Sha256InProcess(benchmark::State& state) {
  const Inputs& in = GetInputs();
  unsigned char digest[32];
  for (auto _ : state) {
    unsigned int length = 0;
    // One call hashes the whole file, signature included, with nothing else around it; this is the
    // floor that the verification time is compared with.
    EVP_Digest(in.image.data(), in.image.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.image.size()));
}

void BM_VerifySecurity2(benchmark::State& state) {
  const Inputs& in = GetInputs();
  Verifier verifier(in);
  // A private copy, since Verify needs a writable buffer and the shared inputs are const.
  Bytes image = in.image;
  // A refusal could return long before the image is hashed and pass for a very fast verification,
  // so success is required before timing starts.
  if (verifier.Verify(image) != EFI_SUCCESS) {
    state.SkipWithError("the signed image is not allowed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(verifier.Verify(image));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.image.size()));
}

void RunTool(benchmark::State& state, const std::vector<std::string>& argv) {
  // A missing or failing tool marks the run as an error. Collector leaves such runs out, and the
  // figure then appears as not measured instead of stopping the report.
  if (disk_image::FindTool(argv[0]).empty()) {
    state.SkipWithError((argv[0] + " is not installed").c_str());
    return;
  }
  // This untimed run proves that the command works, because the loop below does not look at the
  // exit code. It also reads the file once before timing begins.
  const disk_image::RunResult first = disk_image::Run(argv);
  if (first.exit_code != 0) {
    state.SkipWithError((argv[0] + " failed: " + first.output).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(disk_image::Run(argv).exit_code);
}

void BM_OpensslDgst(benchmark::State& state) {
  RunTool(state, {"openssl", "dgst", "-sha256", GetInputs().imageFile});
}

void BM_Sbverify(benchmark::State& state) {
  RunTool(state, {"sbverify", "--cert", GetInputs().rootPem, GetInputs().imageFile});
}

// The utility layer on a platform whose call trace is off: the trace keeps every call, which in
// a loop of millions of conversions would be what is measured.
struct UtilityLayer {
  sim::Platform platform;
  // The trace is switched off after the layer is set up. The destructor detaches the layer before
  // the platform member is destroyed.
  UtilityLayer() {
    UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable());
    platform.Trace().SetEnabled(false);
  }
  ~UtilityLayer() { UtilityLayerInit(nullptr, nullptr); }
};

// Over the seven paths, or (with an argument) over the one of that index.
std::vector<Bytes> PathsOf(const benchmark::State& state) {
  std::vector<Bytes> paths = BootOptionPaths();
  // A negative argument keeps all the paths. The braces copy the chosen element before the
  // vector's old contents are replaced, so assigning from its own element works.
  if (state.range(0) >= 0) paths = {paths[static_cast<size_t>(state.range(0))]};
  return paths;
}

void BM_DevicePathText(benchmark::State& state) {
  UtilityLayer layer;
  const std::vector<Bytes> paths = PathsOf(state);
  sim::DriverScope driver(layer.platform);
  for (auto _ : state) {
    for (const Bytes& p : paths) {
      CHAR16* text = DevicePathToText(imgsec_test::Dp(p), TRUE);
      benchmark::DoNotOptimize(text);
      // Allocation and release are both inside the measured time, because each conversion returns
      // a new pool buffer that the caller must free.
      FreePool(text);
    }
  }
  // Items are paths, so a run over seven paths and a run over one report comparable rates.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}

void BM_EfivarText(benchmark::State& state) {
  const std::vector<Bytes> paths = PathsOf(state);
  for (auto _ : state) {
    for (const Bytes& p : paths) {
      bool ok = false;
      benchmark::DoNotOptimize(imgsec_test::EfivarText(p, ok));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}

// ---- Fast and full boots -----------------------------------------------------------------------

// A GPT disk on its own SATA handles whose system partition holds the loader Boot0001 names.
class LoaderDisk : public sim::machine::ComponentModel {
 public:
  explicit LoaderDisk(std::string image) : image_(std::move(image)) {}
  std::string Name() const override { return "loader disk"; }
  // The storage model is bound to the platform it is given, so it is made here rather than in the
  // constructor, and each installation starts with a new one.
  void Install(sim::Platform& platform) override {
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    // Opened read-only, so no boot can alter the image and every iteration sees the same disk.
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(image_, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
  }
  void Uninstall(sim::Platform&) override { storage_.reset(); }

 private:
  std::string image_;
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

// The default machine with the efi images, the disk, the fast-boot policy (enabled or not) and
// the state its first boot left.
struct BootBench {
  // Declared first so that it is destroyed last: the machine's disk component uses the image file
  // in this directory.
  disk_image::TempDir dir{"bench-boot"};
  sim::machine::Machine machine;
  // Stays empty when any step of the constructor fails, with the reason in error. BootBenchmark
  // tests it before it calls Boot.
  std::optional<sim::NvState> afterFirstBoot;
  std::string error;

  explicit BootBench(bool fastBoot) {
#ifdef EFI_IMAGE_DIR
    // Where efi images were built, the machine runs those files; otherwise the file names are left
    // empty.
    const sim::machine::DriverFiles files{std::string(EFI_IMAGE_DIR) + "/bootmgr/bootmgr.efi",
                                          std::string(EFI_IMAGE_DIR) + "/imgsec/imgsec.efi"};
#else
    const sim::machine::DriverFiles files{};
#endif
    if (!sim::machine::BuildDefaultMachine(machine, files, &error)) return;
    const std::u16string loader = u"\\EFI\\BOOT\\BOOTX64.EFI";
    disk_image::DiskSpec spec;
    disk_image::Partition esp;
    // With 512-byte sectors, 1 MiB is 2048 sectors, below the 4085 clusters at which FAT16 begins,
    // so the file system has to be FAT12.
    esp.size_bytes = 1u << 20;
    // Must stay the same identifier as the signature bytes used for Boot0001 further down, or the
    // option would not name this partition.
    esp.unique_guid = "0B007AB1-E5E5-4C0D-8E00-000000000002";
    esp.fat = disk_image::Fat::k12;
    esp.files = {{"\\EFI\\BOOT\\BOOTX64.EFI",
                  sim::loader::MakeTestImage("os-loader", sim::loader::kSubsystemEfiApplication)}};
    spec.partitions = {esp};
    disk_image::BuiltDisk disk;
    // Building the disk reports failure by exception; it is turned into error here so that the
    // benchmark is skipped and the rest of the report goes on.
    try {
      disk = disk_image::BuildDisk(spec, dir.File("disk.img"));
    } catch (const std::exception& e) {
      error = e.what();
      return;
    }
    machine.AddComponent(std::make_shared<sim::devices::DeviceSet>(machine.Pci()));
    machine.AddComponent(std::make_shared<sim::boot_menu::BootMenuComponent>(sim::boot_menu::BootMenuBehaviour::Absent));
    machine.AddComponent(std::make_shared<LoaderDisk>(disk.path));
    // The name ties this entry point to the image made by MakeTestImage above. The loader returns
    // at once, so the boot time holds almost none of its own work.
    machine.TestImages().Register("os-loader", [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
    sim::fast_boot::FastBootConfig config;
    config.FromRecords = true;
    // The one setting that differs between the two boot benchmarks; everything else is the same,
    // so their ratio shows the effect of the policy.
    config.Record.Enabled = fastBoot ? 1 : 0;
    config.Record.Mode = 1;
    config.Record.DirectLaunch = 1;
    config.Record.VerifyBootOrder = 1;
    config.Record.ConsoleMode = 1;
    config.Record.StorageConnectMode = 2;  // the disk stands on its own handles
    machine.AddComponent(std::make_shared<sim::fast_boot::FastBootComponent>(config));
    // Attribute value 7 is non-volatile (1), boot service (2) and runtime (4) access together. The
    // contents are all zeros at the full expected size.
    machine.SetVariable(u"Setup", kFastBootSetupGuid, 7, std::vector<uint8_t>(kFastBootSetupSize, 0));
    // Boot0001: HD(1,GPT,<guid>,start,size)/\EFI\BOOT\BOOTX64.EFI, and "BootOrder" naming it.
    const disk_image::PartitionLayout& l = disk.partitions.at(0);
    // The partition identifier as stored on disk: its first three fields are little-endian, so
    // 0B007AB1 becomes B1 7A 00 0B and 4C0D becomes 0D 4C, while the last eight bytes keep their
    // written order.
    const Bytes signature = {0xB1, 0x7A, 0x00, 0x0B, 0xE5, 0xE5, 0x0D, 0x4C,
                             0x8E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
    // Number, start and size are taken from the layout of the disk just built, not written out
    // again, so the node agrees with the real partition table.
    const Bytes option = option_test::LoadOption(
        LOAD_OPTION_ACTIVE, u"disk",
        option_test::Path({option_test::HardDrive(l.number, signature, l.start_lba, l.block_count),
                           option_test::FileNode(loader)}));
    const uint32_t nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    machine.SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, nv, option);
    // A list of little-endian 16-bit option numbers, here the single entry 0x0001.
    machine.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, nv, {0x01, 0x00});
    // The first boot is a full one either way; it leaves the fast-boot record.
    sim::machine::BootRunner runner(machine);
    const auto first = runner.Run({.Boots = 1});
    // Only a boot that reached the loader leaves a usable starting state. Any other end returns
    // with afterFirstBoot still empty.
    if (first.empty() || first[0].End != sim::machine::BootEnd::ApplicationStarted) {
      error = first.empty() ? "no boot" : "the first boot ended: " + first[0].Detail;
      return;
    }
    // Every timed boot starts from this saved state.
    afterFirstBoot = runner.FinalState();
  }

  // One boot from the state the first left; false (with `error`) when the loader did not start.
  bool Boot() {
    // A new runner with the same start state each time, so what one boot writes does not carry
    // over and every iteration does the same work.
    sim::machine::BootRunner runner(machine);
    sim::machine::RunOptions options;
    options.StartState = afterFirstBoot;
    const auto boots = runner.Run(options);
    if (boots.empty() || boots[0].End != sim::machine::BootEnd::ApplicationStarted) {
      error = boots.empty() ? "no boot" : "the boot ended: " + boots[0].Detail;
      return false;
    }
    // The trace has one entry per recorded call, so its size is the number of service calls of
    // this boot.
    serviceCalls = boots[0].Trace.size();
    return true;
  }
  size_t serviceCalls = 0;  // of the last boot
};

// Carries the call counts from the benchmarks to main, since the reporter collects only times. The
// keys are the names that main looks up.
std::map<std::string, size_t> gBootServiceCalls;

void BootBenchmark(benchmark::State& state, bool fastBoot, const char* name) {
  // Building the disk and running the first boot happen here, before the loop, and are not timed.
  BootBench bench(fastBoot);
  if (!bench.afterFirstBoot) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!bench.Boot()) {
      state.SkipWithError(bench.error.c_str());
      return;
    }
  }
  // Reached only when every boot succeeded, so a missing entry means there is no valid count. The
  // value is that of one boot, not a sum over the iterations.
  gBootServiceCalls[name] = bench.serviceCalls;
  state.counters["service_calls"] = static_cast<double>(bench.serviceCalls);
}

// The full boot has the fast-boot policy off; both start from the store of a first full boot.
void BM_FullBoot(benchmark::State& state) { BootBenchmark(state, false, "full_boot"); }
void BM_FastBoot(benchmark::State& state) { BootBenchmark(state, true, "fast_boot"); }

// ---- Report ------------------------------------------------------------------------------------

// Keeps the mean real and CPU time of every run (nanoseconds per iteration) next to the console
// output.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual console lines; the maps are filled in addition.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Leaves out failed or skipped runs and aggregates such as means. A benchmark with no entry
      // in the maps is what main treats as not measured.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // The adjusted times are in the run's own unit, and the multiplier is that unit's count per
      // second: for milliseconds 1e9 / 1e3 gives 1e6, so 20 ms is stored as 2e7 ns.
      const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      // Keyed by the bare function name, without arguments or the real-time suffix. Runs that
      // share a name overwrite one another, so only benchmarks with a single argument set can be
      // looked up here; the per-path ones appear on the console alone.
      real[r.run_name.function_name] = r.GetAdjustedRealTime() * toNs;
      cpu[r.run_name.function_name] = r.GetAdjustedCPUTime() * toNs;
    }
  }
  std::map<std::string, double> real, cpu;
};

struct Figure {
  std::string name;
  std::string measured, anchor;
  double ratio = 0;  // measured / anchor (of what the "unit" says)
  std::string unit;  // what the ratio compares
  std::string goal;  // empty: none
  // Starts as true, so a figure without a goal never counts as missed.
  bool met = true;
  bool available = true;
};

std::string Fixed(double v, int decimals = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Mean real time (ns) of each run of the matching benchmark, by its name ("MatchDevices/300").
std::map<std::string, double> MatchingTimes() {
  std::map<std::string, double> times;
  // Run as a separate process with machine-readable output. On any failure below the map is
  // returned empty and no figure is made from it.
  const disk_image::RunResult r =
      disk_image::Run({MATCH_DEVICES_BENCH, "--benchmark_format=json", "--benchmark_min_time=0.2"});
  if (r.exit_code != 0) return times;
  // Skips whatever text precedes the JSON document.
  const size_t start = r.output.find('{');
  if (start == std::string::npos) return times;
  // The last argument turns exceptions off, so malformed output gives a discarded value, which is
  // tested next.
  const nlohmann::json doc = nlohmann::json::parse(r.output.substr(start), nullptr, false);
  if (doc.is_discarded() || !doc.contains("benchmarks")) return times;
  for (const auto& b : doc["benchmarks"]) {
    // Leaves out the aggregate entries, such as the results of the complexity fit, which are not
    // times of a run.
    if (b.value("run_type", "") != "iteration") continue;
    const double multiplier = b.value("time_unit", "ns") == "us" ? 1e3 : b.value("time_unit", "ns") == "ms" ? 1e6 : 1;
    times[b.value("name", "")] = b.value("real_time", 0.0) * multiplier;
  }
  return times;
}

// Uses the non-throwing form and gives 0 for a file that cannot be read, which main takes as not
// measured.
uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  std::string csv;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Takes --csv and its value out of the list before the benchmark library parses it. The
    // program name is kept as the first entry, and a --csv with no value after it is passed on
    // like any other argument.
    if (std::strcmp(argv[i], "--csv") == 0 && i + 1 < argc) {
      csv = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  // These names are the keys used for every lookup below, so renaming a benchmark means changing
  // its lookups too.
  benchmark::RegisterBenchmark("sha256_in_process_32MiB", BM_Sha256InProcess)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("verify_security2_32MiB", BM_VerifySecurity2)->Unit(benchmark::kMillisecond);
  // The work happens in a child process, whose CPU time is not counted as this process's own; only
  // real time describes it.
  benchmark::RegisterBenchmark("openssl_dgst_sha256_32MiB", BM_OpensslDgst)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("sbverify_cert_32MiB", BM_Sbverify)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("full_boot", BM_FullBoot)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("fast_boot", BM_FastBoot)->Unit(benchmark::kMillisecond)->UseRealTime();
  // The argument -1 selects all the paths in one run, which the throughput figure uses; the
  // DenseRange registrations time each path alone.
  benchmark::RegisterBenchmark("device_path_text_7_paths", BM_DevicePathText)->Arg(-1);
  benchmark::RegisterBenchmark("efivar_format_7_paths", BM_EfivarText)->Arg(-1);
  benchmark::RegisterBenchmark("device_path_text_path", BM_DevicePathText)->DenseRange(0, 6);
  benchmark::RegisterBenchmark("efivar_format_path", BM_EfivarText)->DenseRange(0, 6);

  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  auto has = [&](const char* n) { return collector.real.count(n) != 0; };
  auto ms = [](double ns) { return Fixed(ns / 1e6) + " ms"; };
  std::vector<Figure> figures;
  {
    // Compared in CPU time, since both sides run inside this process. With 22 ms against 20 ms the
    // ratio is 1.10 and the goal is met.
    Figure f{"verification / in-process SHA-256 (CPU)", "", "", 0, "CPU time", "<= 1.15"};
    f.available = has("verify_security2_32MiB") && has("sha256_in_process_32MiB");
    if (f.available) {
      f.measured = ms(collector.cpu["verify_security2_32MiB"]);
      f.anchor = ms(collector.cpu["sha256_in_process_32MiB"]);
      f.ratio = collector.cpu["verify_security2_32MiB"] / collector.cpu["sha256_in_process_32MiB"];
      // The goal text is only printed; the limit applied is this number, so the two have to be
      // changed together.
      f.met = f.ratio <= 1.15;
    }
    figures.push_back(f);
  }
  // Both anchors are set against the same verification run, in real time. The openssl one has an
  // empty goal and is shown for information only.
  for (const auto& [anchor, label, goal] :
       {std::tuple<const char*, const char*, const char*>{"openssl_dgst_sha256_32MiB",
                                                          "verification / openssl dgst -sha256 (wall)", ""},
        {"sbverify_cert_32MiB", "verification / sbverify --cert (wall)", "< 1"}}) {
    Figure f{label, "", "", 0, "real time", goal};
    f.available = has("verify_security2_32MiB") && has(anchor);
    if (f.available) {
      f.measured = ms(collector.real["verify_security2_32MiB"]);
      f.anchor = ms(collector.real[anchor]);
      f.ratio = collector.real["verify_security2_32MiB"] / collector.real[anchor];
      f.met = std::string(goal).empty() || f.ratio < 1;
    }
    figures.push_back(f);
  }
  {
    Figure f{"device path text throughput / efivar", "", "", 0, "paths per second", ">= 2"};
    f.available = has("device_path_text_7_paths") && has("efivar_format_7_paths");
    if (f.available) {
      // One iteration converts all seven paths, so the time is divided by 7 for the cost of a
      // single path.
      f.measured = Fixed(collector.real["device_path_text_7_paths"] / 7, 0) + " ns/path";
      f.anchor = Fixed(collector.real["efivar_format_7_paths"] / 7, 0) + " ns/path";
      // Throughput is the inverse of time, so the anchor's time is on top: 3000 ns against
      // efivar's 6000 ns gives 2, and larger is better here, unlike the other figures.
      f.ratio = collector.real["efivar_format_7_paths"] / collector.real["device_path_text_7_paths"];
      f.met = f.ratio >= 2;
    }
    figures.push_back(f);
  }
  {
    std::printf("\nboot option matching (match_devices_bench):\n");
    const std::map<std::string, double> t = MatchingTimes();
    auto at = [&](const char* name) {
      auto it = t.find(name);
      return it == t.end() ? 0.0 : it->second;
    };
    for (const char* n : {"1", "10", "100", "300"})
      std::printf("  %4s devices and options: %12s matching, %12s every pair afresh\n", n,
                  Fixed(at(("MatchDevices/" + std::string(n)).c_str()) / 1e3, 1).append(" us").c_str(),
                  Fixed(at(("EveryPairAfresh/" + std::string(n)).c_str()) / 1e3, 1).append(" us").c_str());
    Figure f{"matching growth 100 -> 300 / linear (3x)", "", "", 0, "real time", "<= 1.5"};
    f.available = at("MatchDevices/100") > 0 && at("MatchDevices/300") > 0;
    if (f.available) {
      f.measured = Fixed(at("MatchDevices/300") / at("MatchDevices/100")) + "x";
      f.anchor = "3.00x";
      f.ratio = at("MatchDevices/300") / at("MatchDevices/100") / 3;
      f.met = f.ratio <= 1.5;
    }
    figures.push_back(f);
    Figure g{"matching at 300 / every pair afresh at 300", "", "", 0, "real time", "< 1"};
    g.available = at("MatchDevices/300") > 0 && at("EveryPairAfresh/300") > 0;
    if (g.available) {
      g.measured = ms(at("MatchDevices/300"));
      g.anchor = ms(at("EveryPairAfresh/300"));
      g.ratio = at("MatchDevices/300") / at("EveryPairAfresh/300");
      g.met = g.ratio < 1;
    }
    figures.push_back(g);
  }
  {
    Figure f{"fast boot / full boot (wall)", "", "", 0, "real time", "< 1"};
    f.available = has("fast_boot") && has("full_boot");
    if (f.available) {
      f.measured = ms(collector.real["fast_boot"]);
      f.anchor = ms(collector.real["full_boot"]);
      f.ratio = collector.real["fast_boot"] / collector.real["full_boot"];
      // Any gain at all meets the goal; the margin shows in the ratio.
      f.met = f.ratio < 1;
    }
    figures.push_back(f);
    Figure v{"fast boot / full boot (service calls)", "", "", 0, "service calls", "< 1"};
    // count is used for the fast boot so that a lookup does not create an entry. The test for 0
    // covers a missing full boot as well, since indexing then yields 0, and keeps the division
    // below valid.
    v.available = gBootServiceCalls.count("fast_boot") && gBootServiceCalls["full_boot"] != 0;
    if (v.available) {
      v.measured = std::to_string(gBootServiceCalls["fast_boot"]);
      v.anchor = std::to_string(gBootServiceCalls["full_boot"]);
      v.ratio = static_cast<double>(gBootServiceCalls["fast_boot"]) / static_cast<double>(gBootServiceCalls["full_boot"]);
      v.met = v.ratio < 1;
    }
    figures.push_back(v);
  }
#ifdef EFI_IMAGE_DIR
  // The goals are 122,880 bytes for the first image and 65,536 for the second. These rows exist
  // only in builds that know where the efi images are.
  for (const auto& [file, goal] : {std::pair<const char*, uint64_t>{"/bootmgr/bootmgr.efi", 120 * 1024},
                                   {"/imgsec/imgsec.efi", 64 * 1024}}) {
    const uint64_t size = FileSize(std::string(EFI_IMAGE_DIR) + file);
    // The label uses the part after the last slash, for example "bootmgr.efi".
    Figure f{std::string("image size ") + (std::strrchr(file, '/') + 1) + " / goal", "", "", 0, "bytes",
             "<= 1"};
    f.available = size != 0;
    f.measured = std::to_string(size) + " B";
    f.anchor = std::to_string(goal) + " B";
    f.ratio = static_cast<double>(size) / static_cast<double>(goal);
    // The goal is a constant above 0, so the ratio can be computed even for a file that was not
    // found; the table then prints dashes because available is false.
    f.met = f.ratio <= 1;
    figures.push_back(f);
  }
#endif

  std::printf("\n%-48s %14s %14s %8s %10s %s\n", "figure", "measured", "anchor", "ratio", "goal", "");
  for (const Figure& f : figures) {
    // Such a row keeps its name and goal, so a missing tool or a failed benchmark stays visible in
    // the table.
    if (!f.available) {
      std::printf("%-48s %14s %14s %8s %10s %s\n", f.name.c_str(), "-", "-", "-", f.goal.c_str(), "not measured");
      continue;
    }
    // The last column is blank for a figure without a goal and otherwise gives the verdict.
    std::printf("%-48s %14s %14s %8s %10s %s\n", f.name.c_str(), f.measured.c_str(), f.anchor.c_str(),
                Fixed(f.ratio).c_str(), f.goal.c_str(), f.goal.empty() ? "" : f.met ? "met" : "NOT MET");
  }
  if (!csv.empty()) {
    // Replaces an existing file, so the CSV holds this run alone.
    std::ofstream out(csv, std::ios::trunc);
    out << "figure,measured,anchor,ratio,compares,goal,met\n";
    // Only the name is quoted, so the other fields must stay free of commas. The ratio has four
    // decimals here against two in the table, and ratio and verdict are left empty for a figure
    // that was not measured.
    for (const Figure& f : figures)
      out << '"' << f.name << "\"," << f.measured << ',' << f.anchor << ',' << (f.available ? Fixed(f.ratio, 4) : "")
          << ',' << f.unit << ',' << f.goal << ',' << (f.goal.empty() || !f.available ? "" : f.met ? "yes" : "no")
          << '\n';
    std::printf("\nCSV: %s\n", csv.c_str());
  }
  benchmark::Shutdown();
  // The exit code does not depend on the goals; a missed one shows only in the table and the CSV.
  return 0;
}
