/*
 * Runs one boot of a simulated machine through shim, GRUB and a Linux kernel with Secure Boot on,
 * and prints what happened at each link. The loaders are found and put on the machine's disk
 * first; the boot then fills a record, while a callback collects the console text and the
 * firmware's table of refused images. The report is printed from those three sources afterwards.
 * The exit code tells only whether the setup worked: a boot in which an image is refused still
 * returns 0.
 */
#include "tools/bootsim/debian_scenario.h"

#include <cstdio>

#include "tools/debian_chain/debian_chain.h"

namespace bootsim {
namespace {

using namespace sim::machine;

constexpr EFI_GUID kShimLockGuid = {0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}};

// Only the low three bits hold the result, so higher flag bits are masked off first: 0xC & 7 is 4,
// "signature found". The values 5 to 7 fall out of the switch and give "?".
const char* ActionName(uint32_t action) {
  switch (action & 7) {
    case 0: return "untested";
    case 1: return "signature failed";
    case 2: return "signature passed";
    case 3: return "signature not found";
    case 4: return "signature found";
  }
  return "?";
}

}  // namespace

const std::vector<std::string>& DebianScenarios() {
  static const std::vector<std::string> names = {"debian-secure-boot", "debian-shim-in-dbx"};
  return names;
}

int RunDebianScenario(Machine& machine, const std::string& scenario,
                      const std::function<void(const BootRecord&)>& printBoot) {
  std::string why;
  debian_chain::Loaders loaders;
  if (!debian_chain::FindLoaders(debian_chain::DefaultRoot(), loaders, why)) {
    std::fprintf(stderr, "bootsim: %s\n", why.c_str());
    return 1;
  }
  disk_image::TempDir dir("bootsim");
  debian_chain::Options chainOptions;
  // Any other scenario name runs as the plain Secure Boot chain, so a name added to
  // DebianScenarios() also needs its own handling here.
  chainOptions.ShimInDbx = scenario == "debian-shim-in-dbx";
  debian_chain::Chain chain;
  try {
    chain = debian_chain::Apply(machine, loaders, chainOptions, dir, SECUREBOOT_TESTDATA);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bootsim: cannot set up the chain: %s\n", e.what());
    return 1;
  }
  std::printf("  scenario %s: Secure Boot on (\"db\": the OS vendor's UEFI CA 2011 and PCA 2011; \"dbx\": the "
              "published revocations%s)\n",
              scenario.c_str(), chainOptions.ShimInDbx ? " and shim's hash" : "");
  std::printf("    shim   %s\n    GRUB   %s\n    kernel %s\n    disk   %s\n", loaders.Shim.c_str(),
              loaders.Grub.c_str(), loaders.Kernel.c_str(), chain.Disk.path.c_str());

  std::string console;
  std::vector<debian_chain::ExecutionRecord> refusals;
  RunOptions options;
  options.RunApplications = true;
  // 300 seconds in nanoseconds; the product, 3 * 10^11, does not fit in 32 bits, hence the ull.
  options.TimeLimitNs = 300ull * 1'000'000'000;
  // Copies what is needed out of the platform while the callback has it at hand. The locals are
  // captured by reference, so they must outlive the run below.
  options.AfterBoot = [&](sim::Platform& platform, const BootRecord&) {
    console = debian_chain::ConsoleText(*chain.Devices);
    refusals = debian_chain::ReadExecutionTable(platform.SystemTable());
  };
  BootRecord boot = BootRunner(machine).Run(options).at(0);
  printBoot(boot);

  std::printf("\n  chain:\n");
  for (const sim::loader::LoadRecord& l : boot.Loads)
    std::printf("    LoadImage %s: %s%s\n", l.Path.c_str(), sim::StatusName(l.Status).c_str(),
                l.Why.empty() ? "" : (" (" + l.Why + ")").c_str());
  // An application started without a BootCurrent is shown as Boot0000.
  for (const StartedApplication& a : boot.Applications)
    std::printf("    started %s from Boot%04X\n", a.FilePath.c_str(), a.BootCurrent.value_or(0));
  for (const debian_chain::ExecutionRecord& r : refusals)
    std::printf("    refused %s: %s, by the database entry %s%s\n", r.DevicePath.c_str(), ActionName(r.Action),
                r.SignatureHex.c_str(), r.SignatureHex == chain.ShimHashHex ? " (shim's image hash, in \"dbx\")" : "");
  std::printf("  variables the loaders wrote:\n");
  for (const VariableChange& v : boot.Variables)
    if (v.Guid == kShimLockGuid) std::printf("    %s\n", VariableChangeText(v).c_str());
  std::printf("  instructions trapped: %zu\n", boot.Traps.size());
  // Prints the first six traps and the last three. With 9 traps all are printed; with 10, index 6
  // becomes "..." and 7 to 9 follow. Writing i + 3 instead of size() - 3 avoids unsigned
  // wrap-around on short lists.
  for (size_t i = 0; i < boot.Traps.size(); ++i)
    if (i < 6 || i + 3 >= boot.Traps.size())
      std::printf("    %-28s %s\n", boot.Traps[i].Text.c_str(),
                  boot.Traps[i].Effect.empty() ? "(ends the boot)" : boot.Traps[i].Effect.c_str());
    else if (i == 6)
      std::printf("    ...\n");
  std::printf("  console:\n");
  std::string line;
  for (char c : console) {
    if (c == '\r') continue;
    if (c == '\n') {
      std::printf("    | %s\n", line.c_str());
      line.clear();
    } else {
      line += c;
    }
  }
  // Text after the last newline would otherwise be lost, such as a prompt or a line cut off by the
  // time limit.
  if (!line.empty()) std::printf("    | %s\n", line.c_str());
  return 0;
}

}  // namespace bootsim
