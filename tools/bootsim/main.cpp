// bootsim: boots the built-in default machine and prints what happened: the machine, the
// images dispatched and the protocols each installed, the variables written, and how each boot
// ended.
//
//   bootsim                       the host images, one boot
//   bootsim --flavour efi -n 3    the real .efi images, three boots sharing the variable store
//   bootsim --trace               every service call as well
//
// Each boot shows its steps as they ran: bootsim installs the platform's step hook, as another
// firmware component would, and lists the service calls the drivers made in each step.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include "sim/devices/pci/device_set.h"
#include "sim/devices/storage/storage.h"
#include "sim/loader/test_image.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "sim/services/boot_menu/boot_menu.h"
#include "tools/bootsim/step_names.h"
#include "tools/disk_image/disk_image.h"
#include "uefi/protocols/boot_step_hook.h"

namespace {

using namespace sim::machine;

// The build tree this binary belongs to: it lives in <build>/tools.
std::string OwnBuildDir() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path dir = self.parent_path().parent_path();
    if (std::filesystem::exists(dir / "bootmgr", ec)) return dir.string();
  }
  return BOOTSIM_BUILD_DIR;
}

std::string Status(EFI_STATUS s) { return sim::StatusName(s); }

// The step hook (protocol C7A047A8-82B1-48DB-8E6A-7B27CC7C561F): called before every step, it
// notes where the trace stood, so the calls between two notes belong to one step.
constexpr EFI_GUID kStepHookGuid = BOOT_STEP_HOOK_PROTOCOL_GUID;
struct StepHook {
  void(EFIAPI* BeforeStep)(StepHook* self);
  std::vector<size_t> TraceAt;
};
StepHook gStepHook = {[](StepHook* self) EFIAPI {
                        self->TraceAt.push_back(sim::Platform::Current()->Trace().Entries().size());
                      },
                      {}};

class StepWatcher : public ComponentModel {
 public:
  std::string Name() const override { return "step hook"; }
  void Install(sim::Platform& platform) override {
    gStepHook.TraceAt.clear();
    EFI_HANDLE handle = nullptr;
    platform.BootServices()->InstallProtocolInterface(&handle, &kStepHookGuid, EFI_NATIVE_INTERFACE, &gStepHook);
  }
};

void PrintSteps(const BootRecord& boot, const std::vector<size_t>& traceAt) {
  std::printf("  steps (%zu of %u reached):\n", traceAt.size(), kBootStepCount);
  for (size_t i = 0; i < traceAt.size() && i < kBootStepCount; ++i) {
    size_t end = i + 1 < traceAt.size() ? traceAt[i + 1] : boot.Trace.size();
    std::vector<std::string> calls;
    for (size_t t = traceAt[i]; t < end && t < boot.Trace.size(); ++t)
      if (boot.Trace[t].caller == sim::Caller::Driver && boot.Trace[t].depth == 0) calls.push_back(boot.Trace[t].service);
    std::string summary;
    for (size_t c = 0; c < calls.size() && c < 4; ++c) summary += (c ? ", " : "") + calls[c];
    if (calls.size() > 4) summary += ", ...";
    std::printf("    %2zu %-34s %3zu call(s)%s%s\n", i + 1, kBootStepNames[i], calls.size(), calls.empty() ? "" : ": ",
                summary.c_str());
  }
}

void PrintPci(const PciFunction& f, unsigned bus, int indent) {
  std::printf("%*s%02X:%02X.%u  %04X:%04X  class %06X  %s\n", indent, "", bus, f.Device, f.Function, f.VendorId,
              f.DeviceId, f.ClassCode, f.Name.c_str());
  for (const PciFunction& c : f.Children) PrintPci(c, f.SecondaryBus, indent + 2);
}

void PrintMachine(const Machine& m) {
  std::printf("Machine\n");
  for (const PciRootBridge& root : m.Pci()) {
    std::printf("  %s, PciRoot(0x%X), buses %02X-%02X\n", root.Name.c_str(), root.Uid, root.BusBase, root.BusLimit);
    for (const PciFunction& f : root.Functions) PrintPci(f, root.BusBase, 4);
  }
  std::printf("  firmware volumes:\n");
  for (const FirmwareVolume& v : m.FirmwareVolumes()) {
    const auto volume = sim::loader::DevicePathBuilder().FvVol(v.Name).End();
    std::printf("    %s %s, %zu files\n", v.Label.c_str(), sim::DevicePathText(volume).c_str(), v.Files.size());
    for (const FirmwareFile& f : v.Files)
      std::printf("      %s %s\n", sim::DevicePathText(sim::loader::DevicePathBuilder().FvFile(f.Name).End()).c_str(),
                  f.Label.c_str());
  }
}

void PrintBoot(const BootRecord& boot, const std::vector<size_t>& steps, bool trace) {
  std::printf("\nBoot %u\n", boot.Index);
  std::printf("  images dispatched:\n");
  if (boot.Dispatched.empty()) std::printf("    (none)\n");
  for (const DispatchRecord& d : boot.Dispatched) {
    std::printf("    %-8s %s, LoadImage %s", d.Name.c_str(),
                d.Kind ? (std::string(sim::loader::ImageKindName(*d.Kind)) + " image").c_str() : "no image",
                Status(d.LoadStatus).c_str());
    if (d.StartStatus) std::printf(", StartImage %s\n", Status(*d.StartStatus).c_str());
    else std::printf(", not started%s\n", d.LoadWhy.empty() ? "" : (" (" + d.LoadWhy + ")").c_str());
    if (d.StartStatus) {
      if (d.Installed.empty()) std::printf("      installed no protocol\n");
      for (const InstalledProtocol& p : d.Installed) std::printf("      installed %s\n", InstalledText(p).c_str());
    }
  }
  if (!steps.empty()) PrintSteps(boot, steps);
  size_t driverWrites = 0, driverCalls = 0;
  for (const sim::TraceEntry& e : boot.Trace) {
    if (e.caller != sim::Caller::Driver) continue;
    ++driverCalls;
    if (e.service == "SetVariable") ++driverWrites;
  }
  std::printf("  variables written: %zu SetVariable call(s) by drivers\n", driverWrites);
  if (boot.Variables.empty()) std::printf("    the variable store is as it was at power-on\n");
  for (const VariableChange& v : boot.Variables) std::printf("    %s\n", VariableChangeText(v).c_str());
  std::printf("  service calls: %zu by drivers, %zu in all; virtual time %.3f ms\n", driverCalls, boot.Trace.size(),
              boot.EndTimeNs / 1e6);
  std::printf("  hardware accesses: %zu\n", boot.EndHardwareAccess - boot.FirstHardwareAccess);
  if (boot.Application) {
    const StartedApplication& a = *boot.Application;
    std::printf("  application started: %s\n    device path %s\n    load options %zu bytes\n", a.FilePath.c_str(),
                a.DevicePathText.c_str(), a.LoadOptions.size());
  }
  std::printf("  boot ended: %s", BootEndName(boot.End));
  if (!boot.Detail.empty()) std::printf(" (%s)", boot.Detail.c_str());
  std::printf("\n");
  if (trace) {
    std::printf("  trace:\n");
    for (const sim::TraceEntry& e : boot.Trace) std::printf("    %s\n", e.ToString().c_str());
  }
}

// A disk image file on SATA port 0 of the machine's AHCI controller at Pci(0x17,0).
class SataDisk : public ComponentModel {
 public:
  explicit SataDisk(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "SATA disk " + path_; }
  void Install(sim::Platform& platform) override {
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(path_, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
  }
  void Uninstall(sim::Platform&) override { storage_.reset(); }

 private:
  std::string path_;
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

// A GPT disk whose EFI system partition holds the removable-media loader, a test image that
// stands for an operating system loader.
constexpr char kDemoEspGuid[] = "0B007AB1-E5E5-4C0D-8E00-000000000001";
constexpr uint8_t kDemoEspSignature[16] = {0xB1, 0x7A, 0x00, 0x0B, 0xE5, 0xE5, 0x0D, 0x4C,
                                           0x8E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr char16_t kDemoLoader[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

disk_image::BuiltDisk BuildDemoDisk(const disk_image::TempDir& dir) {
  disk_image::DiskSpec spec;
  disk_image::Partition esp;
  esp.size_bytes = 1u << 20;
  esp.gpt_type = "ef00";
  esp.unique_guid = kDemoEspGuid;
  esp.fat = disk_image::Fat::k12;
  esp.files = {{"\\EFI\\BOOT\\BOOTX64.EFI", sim::loader::MakeTestImage("os-loader", sim::loader::kSubsystemEfiApplication)}};
  spec.partitions = {esp};
  return disk_image::BuildDisk(spec, dir.File("demo.img"));
}

template <class T>
void Put(std::vector<uint8_t>& b, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}
void PutText(std::vector<uint8_t>& b, const std::u16string& text) {
  for (char16_t c : text) Put<uint16_t>(b, c);
  Put<uint16_t>(b, 0);
}

// Boot0001 for the demo disk's loader, by the short form that names the partition only:
// HD(1,GPT,<guid>,start,size)/\EFI\BOOT\BOOTX64.EFI.
std::vector<uint8_t> DemoBootOption(const disk_image::PartitionLayout& esp) {
  std::vector<uint8_t> path = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 42, 0};
  Put<uint32_t>(path, esp.number);
  Put<uint64_t>(path, esp.start_lba);
  Put<uint64_t>(path, esp.block_count);
  path.insert(path.end(), std::begin(kDemoEspSignature), std::end(kDemoEspSignature));
  path.push_back(MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  path.push_back(SIGNATURE_TYPE_GUID);
  std::vector<uint8_t> file;
  PutText(file, kDemoLoader);
  path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(4 + file.size()), 0});
  path.insert(path.end(), file.begin(), file.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});

  std::vector<uint8_t> option;
  Put<uint32_t>(option, LOAD_OPTION_ACTIVE);
  Put<uint16_t>(option, static_cast<uint16_t>(path.size()));
  PutText(option, u"Demo disk");
  option.insert(option.end(), path.begin(), path.end());
  return option;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Boots the default simulated machine and prints what happened."};
  std::string flavour = "host";
  unsigned boots = 1;
  bool trace = false;
  std::string buildDir = OwnBuildDir();
  std::string bootmgr, imgsec;
  app.add_option("-f,--flavour", flavour, "driver flavour: host (shared objects) or efi (PE32+ images)")
      ->check(CLI::IsMember({"host", "efi"}))
      ->capture_default_str();
  app.add_option("-n,--boots", boots, "number of boots, each starting from the non-volatile store the last left")
      ->check(CLI::Range(1u, 1000u))
      ->capture_default_str();
  app.add_option("--build-dir", buildDir, "build tree holding the driver images")->capture_default_str();
  app.add_option("--bootmgr", bootmgr, "boot manager image (default: from the build tree)");
  app.add_option("--imgsec", imgsec, "image security image (default: from the build tree)");
  app.add_flag("-t,--trace", trace, "print every service call");
  std::string disk;
  bool noDisk = false;
  app.add_option("--disk", disk, "disk image file on SATA port 0 (default: a GPT disk built now whose EFI system "
                                 "partition holds \\EFI\\BOOT\\BOOTX64.EFI, named by Boot0001 and BootOrder)");
  app.add_flag("--no-disk", noDisk, "boot without a disk");
  sim::boot_menu::BootMenuBehaviour menu = sim::boot_menu::BootMenuBehaviour::ReturnAtOnce;
  app.add_option("--menu", menu, "boot menu component: absent, return (returns at once) or boot (boots the first "
                                 "active BootOrder entry)")
      ->transform(CLI::CheckedTransformer(std::map<std::string, sim::boot_menu::BootMenuBehaviour>{
          {"absent", sim::boot_menu::BootMenuBehaviour::Absent},
          {"return", sim::boot_menu::BootMenuBehaviour::ReturnAtOnce},
          {"boot", sim::boot_menu::BootMenuBehaviour::BootFirstActive}}));
  CLI11_PARSE(app, argc, argv);

  const Flavour f = flavour == "efi" ? Flavour::Efi : Flavour::Host;
  DriverFiles files = DriverFilesIn(buildDir, f);
  if (!bootmgr.empty()) files.Bootmgr = bootmgr;
  if (!imgsec.empty()) files.Imgsec = imgsec;

  Machine machine;
  std::string error;
  if (!BuildDefaultMachine(machine, files, &error)) {
    std::fprintf(stderr, "bootsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("bootsim: the default machine, %s flavour, %u boot(s)\n", FlavourName(f), boots);
  std::printf("  imgsec:  %s\n  bootmgr: %s\n\n", files.Imgsec.c_str(), files.Bootmgr.c_str());
  PrintMachine(machine);

  // The standard devices (displays and text consoles, keyboards, the LPC bridge's devices), the
  // boot menu component and the disk.
  machine.AddComponent(std::make_shared<sim::devices::DeviceSet>(machine.Pci()));
  machine.AddComponent(std::make_shared<sim::boot_menu::BootMenuComponent>(menu));
  machine.TestImages().Register("os-loader", [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
  std::unique_ptr<disk_image::TempDir> scratch;
  if (!noDisk) {
    if (disk.empty()) {
      if (std::vector<std::string> missing = disk_image::MissingTools(); !missing.empty()) {
        std::fprintf(stderr, "bootsim: cannot build the demo disk without %s; boot with --no-disk or --disk\n",
                     missing.front().c_str());
        return 1;
      }
      scratch = std::make_unique<disk_image::TempDir>("bootsim");
      try {
        disk_image::BuiltDisk demo = BuildDemoDisk(*scratch);
        disk = demo.path;
        // A first boot finds the loader through "BootOrder" and Boot0001.
        const uint32_t nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
        machine.SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, nv, DemoBootOption(demo.partitions.at(0)));
        machine.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, nv, {0x01, 0x00});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bootsim: cannot build the demo disk: %s\n", e.what());
        return 1;
      }
    }
    if (!std::filesystem::exists(disk)) {
      std::fprintf(stderr, "bootsim: no disk image %s\n", disk.c_str());
      return 1;
    }
    std::printf("  disk on SATA port 0: %s\n\n", disk.c_str());
    machine.AddComponent(std::make_shared<SataDisk>(disk));
  }

  machine.AddComponent(std::make_shared<StepWatcher>());
  BootRunner runner(machine);
  RunOptions options;
  options.Boots = boots;
  std::vector<std::vector<size_t>> steps;
  options.AfterBoot = [&steps](sim::Platform&, const BootRecord&) { steps.push_back(gStepHook.TraceAt); };
  std::vector<BootRecord> records = runner.Run(options);
  for (size_t b = 0; b < records.size(); ++b) PrintBoot(records[b], steps[b], trace);
  return 0;
}
