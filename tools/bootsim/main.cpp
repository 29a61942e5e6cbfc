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

#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "tools/bootsim/step_names.h"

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
constexpr EFI_GUID kStepHookGuid = {0xC7A047A8, 0x82B1, 0x48DB, {0x8E, 0x6A, 0x7B, 0x27, 0xCC, 0x7C, 0x56, 0x1F}};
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
    std::printf("    %s FvVol(%s), %zu files\n", v.Label.c_str(), sim::loader::GuidString(v.Name).c_str(), v.Files.size());
    for (const FirmwareFile& f : v.Files)
      std::printf("      FvFile(%s) %s\n", sim::loader::GuidString(f.Name).c_str(), f.Label.c_str());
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
