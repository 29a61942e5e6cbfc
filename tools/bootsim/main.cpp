// bootsim: boots a machine description and shows what the firmware did, before anyone flashes
// it: the machine, the images dispatched, each boot step with its service calls, the boot
// variables before and after each boot as efibootmgr shows them, every change of a boot
// variable with the step that made it, the Secure Boot verdict of each image, and how each boot
// ended. The exit status tells how the last boot ended (see kExit below).
//
//   bootsim                                  the built-in default machine, one boot
//   bootsim --machine scenarios/usb-stick-boot.json
//   bootsim --machine m.json --import-efivarfs /sys/firmware/efi/efivars --export-efivarfs out
//   bootsim --machine m.json --json report.json --timeline boot.trace.json -n 20
//   bootsim --fv my.fv                       a volume of one's own next to the driver volume
//
// Each boot shows its steps as they ran: bootsim installs the platform's step hook, as another
// firmware component would, and lists the service calls the drivers made in each step.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/loader/file_bytes.h"
#include "sim/loader/test_image.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "sim/machine/machine_file.h"
#include "tools/bootsim/efivarfs.h"
#include "tools/bootsim/machine_setup.h"
#include "tools/bootsim/debian_scenario.h"
#include "tools/bootsim/step_names.h"
#include "tools/bootsim/views.h"

namespace {

using namespace sim::machine;
using json = nlohmann::ordered_json;

// Exit statuses: how the last boot ended.
enum Exit : int {
  // The values are both the process's exit status and "exit_status" in the JSON report, so a
  // changed number changes what scripts see. Zero is kept for a last boot that started an
  // application; --help also ends with 0.
  kOsLoaderStarted = 0,
  kBootsimFailed = 1,    // bootsim itself could not run (a tool missing, a file not writable)
  kInputError = 2,       // the command line, the machine file or the store to import
  kBootMenuReached = 3,  // the boot manager handed over to the boot menu and nothing booted
  kNoBootableOption = 4,
  kHalted = 5,
  kResetLoop = 6,
};

// Takes an int because main keeps the status as one. kBootsimFailed has no case of its own: it
// leaves the switch and gets the final return, as would a value outside the enum.
const char* OutcomeName(int exit) {
  switch (exit) {
    case kOsLoaderStarted: return "os-loader-started";
    case kBootMenuReached: return "boot-menu-reached";
    case kNoBootableOption: return "no-bootable-option";
    case kHalted: return "halted";
    case kResetLoop: return "reset-loop";
    case kInputError: return "input-error";
  }
  return "bootsim-failed";
}

// The build tree this binary belongs to: it lives in <build>/tools.
std::string OwnBuildDir() {
  // The error_code overloads keep a failed lookup from throwing. For /work/build/tools/bootsim the
  // first parent_path gives /work/build/tools and the second /work/build, which is accepted only
  // if it contains "bootmgr". A binary copied elsewhere fails that test and falls back to the
  // directory compiled in.
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path dir = self.parent_path().parent_path();
    if (std::filesystem::exists(dir / "bootmgr", ec)) return dir.string();
  }
  return BOOTSIM_BUILD_DIR;
}

std::string Status(EFI_STATUS s) { return sim::StatusName(s); }

// The default machine's disk: a GPT disk whose EFI system partition holds the removable-media
// loader (a stand-in for an operating system loader), named by Boot0001 and "BootOrder".
MachineFile DefaultMachineFile(const std::string& disk, bool noDisk) {
  MachineFile m;
  m.Path = "(built-in default machine)";
  m.Description = "The default machine with a GPT disk on SATA port 0.";
  // One boot with no events before it. The boot loop in main needs at least one entry, since it
  // later reads the last result without asking whether there is one.
  m.Boots.resize(1);
  // Tested before the image, so --no-disk wins when both options are given. The machine then has
  // neither a disk nor the Boot0001 and BootOrder variables made below.
  if (noDisk) return m;
  DiskSpec d;
  d.Name = "demo";
  // A given image is attached as it is. What it contains is not known here, so no boot option is
  // written for it, unlike for the demo disk.
  if (!disk.empty()) {
    d.Image = disk;
    m.Disks.push_back(d);
    return m;
  }
  d.HasLayout = true;
  PartitionSpec esp;
  // 1 << 20 is 1,048,576 bytes. With 512-byte sectors that is 2048 sectors, too few for the 4085
  // clusters at which FAT16 begins, so the file system below has to be FAT12. A much larger
  // partition would need another type.
  esp.SizeBytes = 1u << 20;
  // A fixed GUID gives the demo partition the same identity on every run, so a device path that
  // names it stays comparable between runs.
  esp.Guid = "0B007AB1-E5E5-4C0D-8E00-000000000001";
  esp.Fat = 12;
  esp.Files.push_back({"\\EFI\\BOOT\\BOOTX64.EFI", {{}, "os-loader"}});
  d.Partitions.push_back(esp);
  m.Disks.push_back(d);
  VariableSpec option;
  option.Name = u"Boot0001";
  option.Guid = EFI_GLOBAL_VARIABLE;
  option.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // "demo" and the file path repeat the disk name and the file placed on the partition above.
  // Change them together, or the option points at something the disk does not hold.
  option.LoadOption = LoadOptionSpec{LOAD_OPTION_ACTIVE, "Demo disk", "demo", 1, "\\EFI\\BOOT\\BOOTX64.EFI", {}};
  m.Variables.push_back(option);
  // BootOrder is an array of 16-bit little-endian option numbers, so the bytes 01 00 are the
  // single entry 0x0001, which is Boot0001. It carries raw bytes instead of a load option, hence
  // the nullopt.
  VariableSpec order{u"BootOrder", EFI_GLOBAL_VARIABLE, option.Attributes, {0x01, 0x00}, std::nullopt};
  m.Variables.push_back(order);
  return m;
}

// What one boot left for the report.
struct BootResult {
  BootRecord Record;
  std::vector<std::string> Events;
  // Before is the store handed to the boot, after its events were applied. After is copied from
  // the running platform when the boot ends, so volatile variables such as BootCurrent can appear
  // only there.
  std::vector<sim::Variable> Before, After;
  // Steps[i] is the index in Record.Trace at which step i + 1 began. A step runs up to the start
  // of the next one, and the last runs to the end of the trace. The values must ascend, because
  // FailedWrites searches them by halving.
  std::vector<size_t> Steps;
  std::vector<bootsim::JournalEntry> Journal;
  std::vector<bootsim::Verdict> Verdicts;
  bool MenuReached = false;
};

std::string VariableName(const std::u16string& name) { return sim::Utf8(name); }

// A SetVariable the drivers made that failed (deleting what is not there aside), with its step.
struct FailedWrite {
  unsigned Step = 0;
  std::string Variable;  // as the trace gives it: "\"ConOut\", GlobalVariable"
  std::string Status;
};

// Scans the whole trace, nested calls included, and finds the step of each failure from its
// position in the trace. Both the text and the JSON report call it, so they list the same
// failures.
std::vector<FailedWrite> FailedWrites(const BootRecord& b, const std::vector<size_t>& steps) {
  std::vector<FailedWrite> out;
  for (size_t t = 0; t < b.Trace.size(); ++t) {
    const sim::TraceEntry& e = b.Trace[t];
    // A call with no status did not return one, so it cannot be counted as failed. Warnings pass
    // too, because EFI_ERROR holds only for error codes. EFI_NOT_FOUND is what deleting an absent
    // variable returns.
    if (e.caller != sim::Caller::Driver || e.service != "SetVariable" || !e.status || !EFI_ERROR(*e.status) ||
        *e.status == EFI_NOT_FOUND)
      continue;
    FailedWrite w;
    // Counts the steps that began at or before entry t. With steps at 3, 8 and 12, entry 9 gives
    // 2, entry 8 also gives 2 because a step owns its first entry, and entry 1 gives 0, before the
    // first step.
    w.Step = unsigned(std::upper_bound(steps.begin(), steps.end(), t) - steps.begin());
    const size_t close = e.args.find('"', 1);
    // The search starts at 1 to pass over the opening quote. For "ConOut", GlobalVariable the
    // closing quote is at 7, so six characters from 1 are kept: ConOut. Arguments that do not
    // begin with a quoted name are kept whole.
    w.Variable = e.args.size() > 1 && e.args[0] == '"' && close != std::string::npos ? e.args.substr(1, close - 1) : e.args;
    w.Status = Status(*e.status);
    out.push_back(w);
  }
  return out;
}

// Step numbers start at 1 while the name table starts at 0, hence step - 1. Zero is the value
// FailedWrites gives to a call made before any step, and a number above kBootStepCount shows "?"
// instead of reading past the table.
std::string StepText(unsigned step) {
  if (step == 0) return "before the first step";
  return "step " + std::to_string(step) + " " + (step <= kBootStepCount ? kBootStepNames[step - 1] : "?");
}

// A step of 0 prints only the step name, without a number. The status is looked at before the
// values are compared, so a failed write reads as unchanged with its status, whatever its new
// value. A successful write of equal bytes is still shown, as a rewrite.
std::string JournalLine(const bootsim::JournalEntry& e) {
  std::string line = e.Step ? "step " + std::to_string(e.Step) + " " + e.StepName : e.StepName;
  line += ": " + VariableName(e.Name) + " " + bootsim::DecodeValue(e.Name, e.Old) + " -> ";
  if (e.Status != EFI_SUCCESS) line += "unchanged, " + Status(e.Status);
  else if (e.Old == e.New) line += "the same, rewritten";
  else line += bootsim::DecodeValue(e.Name, e.New);
  return line;
}

// Prints a function and then everything behind it, depth first. The bus number comes from the
// caller because children sit on their parent's secondary bus: with SecondaryBus 1, a child of
// 00:1C.0 is printed as 01:00.0, two columns further in.
void PrintPci(const PciFunction& f, unsigned bus, int indent) {
  std::printf("%*s%02X:%02X.%u  %04X:%04X  class %06X  %s\n", indent, "", bus, f.Device, f.Function, f.VendorId,
              f.DeviceId, f.ClassCode, f.Name.c_str());
  for (const PciFunction& c : f.Children) PrintPci(c, f.SecondaryBus, indent + 2);
}

void PrintMachine(const Machine& m, const bootsim::MachineSetup& setup) {
  std::printf("Machine\n");
  for (const PciRootBridge& root : m.Pci()) {
    std::printf("  %s, PciRoot(0x%X), buses %02X-%02X\n", root.Name.c_str(), root.Uid, root.BusBase, root.BusLimit);
    for (const PciFunction& f : root.Functions) PrintPci(f, root.BusBase, 4);
  }
  std::printf("  firmware volumes:\n");
  for (const FirmwareVolume& v : m.FirmwareVolumes()) {
    const auto volume = sim::loader::DevicePathBuilder().FvVol(v.Name).End();
    // The files as the volume's bytes hold them, with the names of their user-interface sections.
    std::vector<uint8_t> bytes;
    // The list comes from parsing the volume's bytes and not from the machine's description of it.
    // If the bytes cannot be produced or parsed, the volume is marked damaged and the loop goes on
    // to the next.
    sim::fv::ParsedVolume parsed;
    if (!VolumeBytes(v, bytes, nullptr) || sim::fv::ParseVolume(bytes, parsed, nullptr) != EFI_SUCCESS) {
      std::printf("    %s %s, damaged\n", v.Label.c_str(), bootsim::PathText(volume).c_str());
      continue;
    }
    std::printf("    %s %s, %zu bytes, %zu files\n", v.Label.c_str(), bootsim::PathText(volume).c_str(), bytes.size(),
                parsed.Files.size());
    for (const sim::fv::ParsedFile& f : parsed.Files) {
      // The section body is text in 16-bit little-endian units. The loop keeps the low byte of
      // each, which is enough for ASCII names, and stops at the terminating zero or before an
      // incomplete last unit. A file without such a section gets an empty name.
      std::string name;
      for (const sim::fv::ParsedSection& s : f.Sections)
        if (s.Type == EFI_SECTION_USER_INTERFACE)
          for (size_t i = 0; i + 1 < s.Body.size() && s.Body[i]; i += 2) name += static_cast<char>(s.Body[i]);
      std::printf("      %s %s\n", bootsim::PathText(sim::loader::DevicePathBuilder().FvFile(f.Name).End()).c_str(),
                  name.c_str());
    }
  }
  std::printf("  disks:%s\n", setup.DiskLines().empty() ? " none" : "");
  for (const std::string& l : setup.DiskLines()) std::printf("    %s\n", l.c_str());
}

// traceAt holds the trace index at which each step began. Calls made before the first step belong
// to no step and are not listed here. Both loops are also bounded by the table and trace sizes, so
// odd indices cannot read past either.
void PrintSteps(const BootRecord& boot, const std::vector<size_t>& traceAt) {
  std::printf("  steps (%zu of %u reached):\n", traceAt.size(), kBootStepCount);
  for (size_t i = 0; i < traceAt.size() && i < kBootStepCount; ++i) {
    size_t end = i + 1 < traceAt.size() ? traceAt[i + 1] : boot.Trace.size();
    std::vector<std::string> calls;
    // Depth 0 keeps the calls the drivers made directly and leaves out calls nested inside another
    // service.
    for (size_t t = traceAt[i]; t < end && t < boot.Trace.size(); ++t)
      if (boot.Trace[t].caller == sim::Caller::Driver && boot.Trace[t].depth == 0) calls.push_back(boot.Trace[t].service);
    std::string summary;
    // At most four names are shown, while the printed count covers all calls. Six calls print as
    // "6 call(s): a, b, c, d, ...".
    for (size_t c = 0; c < calls.size() && c < 4; ++c) summary += (c ? ", " : "") + calls[c];
    if (calls.size() > 4) summary += ", ...";
    std::printf("    %2zu %-34s %3zu call(s)%s%s\n", i + 1, kBootStepNames[i], calls.size(), calls.empty() ? "" : ": ",
                summary.c_str());
  }
}

void PrintView(const char* title, const std::vector<sim::Variable>& vars) {
  std::printf("  %s:\n", title);
  for (const std::string& l : bootsim::ViewLines(bootsim::ViewOf(vars))) std::printf("    %s\n", l.c_str());
}

// Prints one boot in the order it happened: events, power-on variables, dispatch, steps, then what
// changed and how it ended. It only reads the result, so it must run before main moves that result
// into the list.
void PrintBoot(const BootResult& r, bool trace) {
  const BootRecord& boot = r.Record;
  std::printf("\nBoot %u\n", boot.Index);
  if (!r.Events.empty()) {
    std::printf("  events before this boot:\n");
    for (const std::string& e : r.Events) std::printf("    %s\n", e.c_str());
  }
  PrintView("boot variables at power-on", r.Before);
  std::printf("  images dispatched:\n");
  if (boot.Dispatched.empty()) std::printf("    (none)\n");
  for (const DispatchRecord& d : boot.Dispatched) {
    // The strings built inside these arguments live until the whole printf call is over, so their
    // c_str() pointers stay valid. Keeping such a pointer in a variable for a later statement
    // would leave it dangling.
    std::printf("    %-8s %s, LoadImage %s", d.Name.c_str(),
                d.Kind ? (std::string(sim::loader::ImageKindName(*d.Kind)) + " image").c_str() : "no image",
                Status(d.LoadStatus).c_str());
    // A missing StartStatus means the image was not started, and then the reason from loading is
    // given if there is one. Installed protocols are listed only for started images.
    if (d.StartStatus) std::printf(", StartImage %s\n", Status(*d.StartStatus).c_str());
    else std::printf(", not started%s\n", d.LoadWhy.empty() ? "" : (" (" + d.LoadWhy + ")").c_str());
    if (d.StartStatus) {
      if (d.Installed.empty()) std::printf("      installed no protocol\n");
      for (const InstalledProtocol& p : d.Installed) std::printf("      installed %s\n", InstalledText(p).c_str());
    }
  }
  for (const DxeDispatcher::PendingDriver& p : boot.NotDispatched)
    std::printf("    %-8s not dispatched: %s\n", p.Name.c_str(), p.Why.c_str());
  for (const RefusedVolume& v : boot.RefusedVolumes)
    std::printf("  volume %s refused: %s (%s)\n", v.Label.c_str(), sim::StatusName(v.Status).c_str(), v.Why.c_str());
  if (!r.Steps.empty()) PrintSteps(boot, r.Steps);
  std::printf("  boot variable changes: %zu\n", r.Journal.size());
  for (const bootsim::JournalEntry& e : r.Journal) std::printf("    %s\n", JournalLine(e).c_str());
  if (!r.Verdicts.empty()) {
    std::printf("  Secure Boot verdicts:\n");
    for (const bootsim::Verdict& v : r.Verdicts)
      std::printf("    %s: %s: %s\n", v.Outcome.c_str(), v.Image.c_str(), v.Why.c_str());
  }
  const std::vector<FailedWrite> failed = FailedWrites(boot, r.Steps);
  if (!failed.empty()) {
    std::printf("  failed variable writes:\n");
    for (const FailedWrite& w : failed)
      std::printf("    %s: %s %s\n", StepText(w.Step).c_str(), w.Variable.c_str(), w.Status.c_str());
  }
  // These totals take driver calls at every depth and also those before the first step, so they
  // can exceed the sum of the counts PrintSteps shows.
  size_t driverWrites = 0, driverCalls = 0;
  for (const sim::TraceEntry& e : boot.Trace) {
    if (e.caller != sim::Caller::Driver) continue;
    ++driverCalls;
    if (e.service == "SetVariable") ++driverWrites;
  }
  std::printf("  variables written: %zu SetVariable call(s) by drivers\n", driverWrites);
  if (boot.Variables.empty()) std::printf("    the variable store is as it was at power-on\n");
  for (const VariableChange& v : boot.Variables) std::printf("    %s\n", VariableChangeText(v).c_str());
  PrintView("boot variables after the boot", r.After);
  std::printf("  service calls: %zu by drivers, %zu in all; virtual time %.3f ms\n", driverCalls, boot.Trace.size(),
              boot.EndTimeNs / 1e6);
  // The difference of two positions in the hardware access record gives this boot's own share.
  std::printf("  hardware accesses: %zu\n", boot.EndHardwareAccess - boot.FirstHardwareAccess);
  if (boot.Application) {
    const StartedApplication& a = *boot.Application;
    std::printf("  application started: %s\n    device path %s\n    load options %zu bytes\n", a.FilePath.c_str(),
                a.DevicePathText.c_str(), a.LoadOptions.size());
  }
  if (r.MenuReached) std::printf("  the boot menu was called\n");
  std::printf("  boot ended: %s", BootEndName(boot.End));
  if (!boot.Detail.empty()) std::printf(" (%s)", boot.Detail.c_str());
  std::printf("\n");
  if (trace) {
    std::printf("  trace:\n");
    for (const sim::TraceEntry& e : boot.Trace) std::printf("    %s\n", e.ToString().c_str());
  }
}

// ---- The machine-readable report (its format: tools/bootsim/report.schema.json) -------------------
json ViewJson(const std::vector<sim::Variable>& vars) {
  // Uses the same ViewOf as the text output, so both show the same decoding. Option numbers are
  // written as hex strings, while Timeout stays a number.
  const bootsim::BootView v = bootsim::ViewOf(vars);
  json j = json::object();
  // Both branches are wrapped in json so that the conditional has one type. An absent variable
  // becomes null and keeps its key, so readers can rely on the key being there.
  j["BootCurrent"] = v.BootCurrent ? json(bootsim::Hex4(*v.BootCurrent)) : json(nullptr);
  j["BootNext"] = v.BootNext ? json(bootsim::Hex4(*v.BootNext)) : json(nullptr);
  j["Timeout"] = v.Timeout ? json(*v.Timeout) : json(nullptr);
  // An absent BootOrder is null and one that is present but empty is an empty array, because the
  // two are different states of the store.
  if (v.BootOrder) {
    j["BootOrder"] = json::array();
    for (uint16_t n : *v.BootOrder) j["BootOrder"].push_back(bootsim::Hex4(n));
  } else {
    j["BootOrder"] = nullptr;
  }
  j["entries"] = json::array();
  // nlohmann::json turns a braced list of pairs that each begin with a string into an object, so
  // each entry is pushed as one object. An element that is not such a pair would turn the whole
  // list into an array.
  for (const bootsim::BootEntryView& e : v.Entries)
    j["entries"].push_back({{"number", bootsim::Hex4(e.Number)},
                            {"active", e.Active},
                            {"hidden", e.Hidden},
                            {"well_formed", !e.Malformed},
                            {"description", e.Description},
                            {"path", e.Path},
                            {"optional_data_bytes", e.OptionalDataSize}});
  return j;
}

// These spellings belong to the JSON report and the timeline; the text output uses BootEndName.
// Renaming one changes what readers of those files must match. The "?" is reached only by a value
// outside the listed ends.
const char* EndName(BootEnd end) {
  switch (end) {
    case BootEnd::ApplicationStarted: return "application-started";
    case BootEnd::Reset: return "reset";
    case BootEnd::EntryReturned: return "entry-returned";
    case BootEnd::NoBdsProtocol: return "no-bds-protocol";
    case BootEnd::Halted: return "halted";
  }
  return "?";
}

// Builds the JSON counterpart of PrintBoot from the same result. List sections are present even
// when empty, and "application" is null when none started, so the shape stays the same from boot
// to boot.
json BootJson(const BootResult& r) {
  const BootRecord& b = r.Record;
  json j;
  j["index"] = b.Index;
  j["events"] = r.Events;
  j["before"] = ViewJson(r.Before);
  j["steps"] = json::array();
  for (size_t i = 0; i < r.Steps.size() && i < kBootStepCount; ++i) {
    const size_t end = i + 1 < r.Steps.size() ? r.Steps[i + 1] : b.Trace.size();
    size_t calls = 0;
    // Counts over the same range and with the same depth test as PrintSteps, so the report and the
    // text agree; change both together. Each true comparison adds 1.
    for (size_t t = r.Steps[i]; t < end && t < b.Trace.size(); ++t)
      calls += b.Trace[t].caller == sim::Caller::Driver && b.Trace[t].depth == 0;
    j["steps"].push_back({{"index", i + 1}, {"name", kBootStepNames[i]}, {"calls", calls}});
  }
  j["journal"] = json::array();
  for (const bootsim::JournalEntry& e : r.Journal)
    j["journal"].push_back({{"step", e.Step},
                            {"step_name", e.StepName},
                            {"variable", VariableName(e.Name)},
                            {"attributes", e.Attributes},
                            {"status", Status(e.Status)},
                            {"old", bootsim::DecodeValue(e.Name, e.Old)},
                            {"new", bootsim::DecodeValue(e.Name, e.New)},
                            {"text", JournalLine(e)}});
  j["failed_writes"] = json::array();
  for (const FailedWrite& w : FailedWrites(b, r.Steps))
    j["failed_writes"].push_back({{"step", w.Step}, {"variable", w.Variable}, {"status", w.Status}});
  j["secure_boot"] = json::array();
  for (const bootsim::Verdict& v : r.Verdicts)
    j["secure_boot"].push_back({{"image", v.Image}, {"outcome", v.Outcome}, {"why", v.Why}});
  j["after"] = ViewJson(r.After);
  j["boot_menu_reached"] = r.MenuReached;
  if (b.Application)
    j["application"] = {{"file_path", b.Application->FilePath},
                        {"device_path", b.Application->DevicePathText},
                        {"boot_option", b.Application->BootCurrent ? json(bootsim::Hex4(*b.Application->BootCurrent))
                                                                   : json(nullptr)}};
  else
    j["application"] = nullptr;
  j["end"] = {{"kind", EndName(b.End)}, {"detail", b.Detail}};
  j["virtual_time_ns"] = b.EndTimeNs;
  return j;
}

// ---- The timeline in the Chrome trace event format (Perfetto and chrome://tracing open it) -------
// Times are the virtual clock's, in microseconds, with each service call drawn 1 us long on top
// of it: a boot whose clock stands still (nothing stalled or waited) still shows its steps in
// order, each as long as its calls.
json TimelineJson(const std::vector<BootResult>& boots) {
  json events = json::array();
  // Events of phase "M" carry names for the viewer and no time. All boots share process 1, and
  // each gets a thread of its own, numbered by its index.
  events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"args", {{"name", "bootsim"}}}});
  // Where the current boot begins on the shared time axis, in microseconds.
  double base = 0;
  for (const BootResult& r : boots) {
    const BootRecord& b = r.Record;
    const unsigned tid = b.Index;
    // Turns a trace index into a time: the clock in microseconds plus one for each entry before
    // it. With base 0, entry 3 at 2000 ns lands at 2 + 3 = 5. An index at or past the end uses the
    // boot's end time, so the last step and the boot itself get an end too.
    auto at = [&](size_t t) {
      const uint64_t ns = t < b.Trace.size() ? b.Trace[t].time_ns : b.EndTimeNs;
      return base + ns / 1000.0 + double(std::min(t, b.Trace.size()));
    };
    const double end = at(b.Trace.size());
    events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", tid},
                      {"args", {{"name", "boot " + std::to_string(b.Index)}}}});
    // Phase "X" is a complete event, with its start and duration in one record. The boot's bar
    // spans from base to end and so covers its steps and calls, which share its thread.
    events.push_back({{"name", "boot " + std::to_string(b.Index)}, {"cat", "boot"}, {"ph", "X"}, {"pid", 1},
                      {"tid", tid}, {"ts", base}, {"dur", end - base},
                      {"args", {{"end", EndName(b.End)}, {"detail", b.Detail}}}});
    for (size_t i = 0; i < r.Steps.size() && i < kBootStepCount; ++i) {
      const size_t next = i + 1 < r.Steps.size() ? r.Steps[i + 1] : b.Trace.size();
      events.push_back({{"name", kBootStepNames[i]}, {"cat", "step"}, {"ph", "X"}, {"pid", 1}, {"tid", tid},
                        {"ts", at(r.Steps[i])}, {"dur", at(next) - at(r.Steps[i])}, {"args", {{"step", i + 1}}}});
    }
    for (size_t t = 0; t < b.Trace.size(); ++t) {
      const sim::TraceEntry& e = b.Trace[t];
      // Entries not made by drivers are not drawn, but at() counts them, so each leaves a gap of
      // one microsecond.
      if (e.caller != sim::Caller::Driver) continue;
      events.push_back({{"name", e.service}, {"cat", "service"}, {"ph", "X"}, {"pid", 1}, {"tid", tid},
                        {"ts", at(t)}, {"dur", 1},
                        {"args", {{"args", e.args}, {"status", e.status ? Status(*e.status) : ""}}}});
    }
    // Leaves 1000 us, one millisecond, between boots. A boot ending at 15 is followed by one
    // starting at 1015.
    base = end + 1000;
  }
  return {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
}

// A path of "-" prints to standard output. Otherwise an existing file is replaced, and a file that
// cannot be opened leaves the stream failed, so the writes do nothing and the caller gets false.
bool WriteJson(const std::string& path, const json& j) {
  if (path == "-") {
    std::printf("%s\n", j.dump(2).c_str());
    return true;
  }
  std::ofstream out(path, std::ios::trunc);
  out << j.dump(2) << "\n";
  return bool(out);
}

}  // namespace

// Settles the options and the machine file first, then builds the machine, imports a store if
// asked, runs the boots one at a time and writes the reports last. Input errors before the boots
// return at once, without a report. The status returned describes the last boot, unless a tool
// error replaced it.
int main(int argc, char** argv) {
  CLI::App app{"Boots a simulated machine and shows what its firmware does."};
  std::string machinePath, flavour = "host", buildDir = OwnBuildDir(), bootmgr, imgsec, disk, importDir, exportDir,
                           jsonPath, timelinePath;
  // Zero means the option was not given. The range check below refuses a 0 from the user, so the
  // two cannot be confused.
  unsigned boots = 0;
  bool trace = false, noDisk = false, progress = false;
  std::string menu;
  app.add_option("-m,--machine", machinePath, "machine file (JSON, see scenarios/README.md); default: the built-in "
                                              "machine with a demo disk");
  app.add_option("-f,--flavour", flavour, "driver flavour: host (shared objects) or efi (PE32+ images)")
      ->check(CLI::IsMember({"host", "efi"}))
      ->capture_default_str();
  app.add_option("-n,--boots", boots, "number of boots (default: as many as the machine file lists), each starting "
                                      "from the non-volatile store the last left")
      ->check(CLI::Range(1u, 1000u));
  app.add_option("--build-dir", buildDir, "build tree holding the driver images")->capture_default_str();
  app.add_option("--bootmgr", bootmgr, "boot manager image (default: from the build tree)");
  app.add_option("--imgsec", imgsec, "image security image (default: from the build tree)");
  app.add_flag("-t,--trace", trace, "print every service call");
  std::vector<std::string> userVolumes;
  app.add_option("--fv", userVolumes, "a firmware volume file of one's own, published and dispatched next to the "
                                      "driver volume (may be given more than once)");
  app.add_option("--disk", disk, "the default machine: this disk image file on SATA port 0 instead of the demo disk");
  app.add_flag("--no-disk", noDisk, "the default machine: no disk");
  app.add_option("--menu", menu, "boot menu component: absent, return (returns at once) or boot (boots the first "
                                 "active BootOrder entry); default: as the machine file says")
      ->check(CLI::IsMember({"absent", "return", "boot"}));
  app.add_option("--import-efivarfs", importDir, "start from this variable store (a copy of /sys/firmware/efi/efivars)");
  app.add_option("--export-efivarfs", exportDir, "after each boot N, write the store to DIR/boot-N in the same layout");
  app.add_option("--json", jsonPath, "write the report as JSON to this file (- for standard output)");
  app.add_option("--timeline", timelinePath, "write the boots' steps and service calls on the virtual clock to this "
                                             "file, in the Chrome trace event format");
  app.add_flag("--progress", progress, "show a progress line on standard error (the default on a terminal when "
                                       "several boots run)");
  std::string scenario;
  app.add_option("--scenario", scenario, "the default machine with a Secure Boot chain of real OS loaders on its disk")
      ->check(CLI::IsMember(bootsim::DebianScenarios()));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints the help or the error message here and returns its own code. Zero, as for
    // --help, is kept; other codes become kInputError so that they cannot be mistaken for a boot
    // outcome.
    const int code = app.exit(e);
    return code == 0 ? 0 : kInputError;
  }
  // With "--json -" the report goes to standard output, so the boot text is held back to keep that
  // output parseable. Errors and progress go to standard error either way.
  const bool quietText = jsonPath == "-";

  MachineFile file;
  std::string error;
  if (!machinePath.empty()) {
    if (!disk.empty() || noDisk) {
      std::fprintf(stderr, "bootsim: --disk and --no-disk are for the built-in machine; a machine file lists its disks\n");
      return kInputError;
    }
    if (!LoadMachineFile(machinePath, file, &error)) {
      std::fprintf(stderr, "bootsim: %s\n", error.c_str());
      return kInputError;
    }
  } else {
    if (!disk.empty() && !std::filesystem::is_regular_file(disk)) {
      std::fprintf(stderr, "bootsim: no disk image %s\n", disk.c_str());
      return kInputError;
    }
    file = DefaultMachineFile(disk, noDisk);
  }
  if (!menu.empty())
    file.Menu = menu == "absent" ? MenuBehaviour::Absent : menu == "boot" ? MenuBehaviour::Boot : MenuBehaviour::Return;
  // Cuts the listed boots short or adds boots without events. With two listed boots, -n 5 makes
  // boots 3 to 5 plain ones and -n 1 drops the second together with its events.
  if (boots) file.Boots.resize(boots);

  const Flavour f = flavour == "efi" ? Flavour::Efi : Flavour::Host;
  DriverFiles files = DriverFilesIn(buildDir, f);
  if (!bootmgr.empty()) files.Bootmgr = bootmgr;
  if (!imgsec.empty()) files.Imgsec = imgsec;
  // Images of one's own are laid out as files of the driver volume instead of the built one.
  if (!bootmgr.empty() || !imgsec.empty()) files.Volume.clear();
  // The setup keeps a reference to the machine file, so the file must outlive it, and the menu and
  // boot count chosen above must be settled before this point.
  bootsim::MachineSetup setup(file, files);
  if (!setup.Build(&error)) {
    std::fprintf(stderr, "bootsim: %s\n", error.c_str());
    return kInputError;
  }
  if (!scenario.empty()) {
    // The chain brings its own disk, devices and variables to a plain default machine.
    Machine chainMachine;
    if (!BuildDefaultMachine(chainMachine, files, &error)) {
      std::fprintf(stderr, "bootsim: %s\n", error.c_str());
      return kInputError;
    }
    chainMachine.AddComponent(std::make_shared<bootsim::BootWatcher>());
    std::printf("bootsim: the default machine, %s flavour, scenario %s\n", FlavourName(f), scenario.c_str());
    // A scenario ends the program here with its own status; the store import, the boot loop and
    // the reports below belong to the other runs. The steps come from the watcher added just
    // above, read as each boot is reported.
    return bootsim::RunDebianScenario(chainMachine, scenario, [trace](const BootRecord& record) {
      BootResult r;
      r.Record = record;
      r.Steps = bootsim::BootWatcher::StepTraceAt();
      PrintBoot(r, trace);
    });
  }
  Machine& machine = setup.Machine();
  for (const std::string& path : userVolumes) {
    // An unreadable file gives no bytes, and its reason is copied to why before AddVolumeImage can
    // put in its own. The emptiness test must stay first, since the second operand moves the bytes
    // away.
    std::vector<uint8_t> bytes = sim::loader::ReadFileBytes(path, &error);
    std::string why = error;
    if (bytes.empty() || !machine.AddVolumeImage(std::move(bytes), path, &why)) {
      std::fprintf(stderr, "bootsim: %s: %s\n", path.c_str(), why.c_str());
      return kInputError;
    }
  }
  // The step positions and the journal shown for each boot come from this component, so it has to
  // be added before the first boot runs.
  machine.AddComponent(std::make_shared<bootsim::BootWatcher>());

  // Left without a value when no import was asked for, which InitialStore treats differently from
  // an import: only then do the factory variables form the base.
  std::optional<sim::NvState> imported;
  std::vector<std::string> skipped;
  if (!importDir.empty()) {
    imported = bootsim::ImportEfivarfs(
        importDir, machine.PlatformOptions().variable_limits.max_variable_size, skipped, &error);
    if (!imported) {
      std::fprintf(stderr, "bootsim: %s\n", error.c_str());
      return kInputError;
    }
    for (const std::string& s : skipped) std::fprintf(stderr, "bootsim: skipped %s/%s\n", importDir.c_str(), s.c_str());
  }

  if (!quietText) {
    std::printf("bootsim: %s, %s flavour, %zu boot(s)\n", file.Path.c_str(), FlavourName(f), file.Boots.size());
    if (!file.Description.empty()) std::printf("  %s\n", file.Description.c_str());
    if (!files.Volume.empty()) std::printf("  drivers: %s\n", files.Volume.c_str());
    else std::printf("  imgsec:  %s\n  bootmgr: %s\n", files.Imgsec.c_str(), files.Bootmgr.c_str());
    if (!importDir.empty())
      std::printf("  store imported from %s: %zu variable(s), %zu entr%s skipped\n", importDir.c_str(),
                  imported->variables.size(), skipped.size(), skipped.size() == 1 ? "y" : "ies");
    std::printf("\n");
    PrintMachine(machine, setup);
  }

  // The imported store is moved from here on, so its variable count had to be printed earlier. The
  // result is then carried from boot to boot by the loop.
  sim::NvState store = setup.InitialStore(std::move(imported));
  std::vector<BootResult> results;
  // The line rewrites itself with a carriage return, which suits a terminal but would clutter a
  // log, so it is on by default only for several boots with standard error on a terminal.
  const bool showProgress = progress || (file.Boots.size() > 1 && isatty(STDERR_FILENO));
  unsigned sameResets = 0;
  bool resetLoop = false;
  // The boots the file lists, then, while the last one reset the machine, the boots that reset
  // leads to (a reset restarts the machine), until one ends otherwise or the same reset ends
  // `ResetLoop` boots running.
  const size_t scripted = file.Boots.size();
  // Bounds resets that keep changing their detail and so do not add up to a loop. Two listed boots
  // and a ResetLoop of 3 allow 2 + 4 * 3 = 14 boots at most.
  const size_t limit = scripted + 4 * file.ResetLoop;
  for (size_t n = 0; n < limit; ++n) {
    // Past the listed boots only a reset leads to another one. Reading the last result relies on
    // at least one listed boot having run.
    if (n >= scripted && !(results.back().Record.End == BootEnd::Reset)) break;
    if (showProgress)
      std::fprintf(stderr, "\rbootsim: boot %zu of %zu%s", n + 1, std::max(scripted, n + 1),
                   n >= scripted ? " (after a reset)" : "");
    BootResult r;
    if (n < scripted) {
      // Events can change the store, so they are applied before it is copied into Before. Boots
      // that follow a reset have no events and start from the disks and the store as they are.
      if (!setup.ApplyEvents(file.Boots[n], store, &error)) {
        std::fprintf(stderr, "%sbootsim: %s\n", showProgress ? "\n" : "", error.c_str());
        return kInputError;
      }
      for (const MachineEvent& e : file.Boots[n].Before) r.Events.push_back(e.Text);
    }
    r.Before = store.variables;
    // The menu component lives as long as the setup and its call list grows across boots, so only
    // a rise during this boot shows that this boot reached it.
    const size_t menuCalls = setup.Menu()->Calls().size();
    RunOptions options;
    // One boot per run lets the loop apply events, export the store and judge resets in between.
    options.Boots = 1;
    options.StartState = store;
    // Runs inside Run, while the platform still exists, so the variables are copied and not kept
    // as pointers. It holds r by reference, which is valid because r is moved only after Run has
    // returned.
    options.AfterBoot = [&r](sim::Platform& platform, const BootRecord& record) {
      r.Steps = bootsim::BootWatcher::StepTraceAt();
      r.Journal = bootsim::BootWatcher::Journal();
      r.Verdicts = bootsim::VerdictsOf(platform, record);
      for (const sim::Variable* v : platform.Variables().All()) r.After.push_back(*v);
    };
    BootRunner runner(machine);
    r.Record = std::move(runner.Run(options).at(0));
    // Run was asked for a single boot, so the number within the whole sequence is set here. The
    // timeline uses it as thread number, so it must differ between boots.
    r.Record.Index = unsigned(n + 1);
    r.MenuReached = setup.Menu()->Calls().size() > menuCalls;
    // What this boot left becomes the start of the next one and is also what gets exported.
    store = *runner.FinalState();
    if (!exportDir.empty()) {
      const std::string to = exportDir + "/boot-" + std::to_string(n + 1);
      std::vector<std::string> unexported;
      if (!bootsim::ExportEfivarfs(store.variables, to, unexported, &error)) {
        std::fprintf(stderr, "%sbootsim: %s\n", showProgress ? "\n" : "", error.c_str());
        return kBootsimFailed;
      }
      for (const std::string& s : unexported) std::fprintf(stderr, "bootsim: not exported to %s: %s\n", to.c_str(), s.c_str());
    }
    // Two resets count as the same only when their details match as well.
    const bool sameAsLast = !results.empty() && results.back().Record.End == BootEnd::Reset &&
                            r.Record.End == BootEnd::Reset && results.back().Record.Detail == r.Record.Detail;
    // Resets with details A, A, B count 1, 2, 1, and a boot that ends otherwise sets the count
    // back to 0.
    sameResets = r.Record.End == BootEnd::Reset ? (sameAsLast ? sameResets + 1 : 1) : 0;
    if (!quietText) PrintBoot(r, trace);
    results.push_back(std::move(r));
    // Stops even if listed boots remain. ResetLoop must be at least 1, because a count of 0
    // already satisfies a limit of 0.
    if (sameResets >= file.ResetLoop) {
      resetLoop = true;
      break;
    }
  }
  if (showProgress) std::fprintf(stderr, "\n");

  const BootResult& last = results.back();
  // The order decides. A reset comes first, which also covers running into the boot limit, and the
  // menu counts only when nothing started, so a menu that booted an option gives kOsLoaderStarted.
  // The other ends keep kNoBootableOption.
  int exit = kNoBootableOption;
  if (resetLoop || last.Record.End == BootEnd::Reset) exit = kResetLoop;
  else if (last.Record.End == BootEnd::ApplicationStarted) exit = kOsLoaderStarted;
  else if (last.Record.End == BootEnd::Halted) exit = kHalted;
  else if (last.MenuReached) exit = kBootMenuReached;

  std::string summary;
  switch (exit) {
    case kOsLoaderStarted: summary = "an OS loader started: " + last.Record.Detail; break;
    case kResetLoop:
      // The count covers only the latest run of equal resets, so it can be below ResetLoop when
      // the boot limit ended the loop.
      summary = "reset loop: " + std::to_string(sameResets) + " boots running ended with " + last.Record.Detail;
      break;
    case kHalted: summary = "halted: " + last.Record.Detail; break;
    case kBootMenuReached: summary = "boot menu reached, nothing booted"; break;
    default: summary = "no bootable option: " + last.Record.Detail; break;
  }
  if (!quietText) std::printf("\nOutcome: %s (exit status %d)\n", summary.c_str(), exit);

  if (!jsonPath.empty()) {
    json report;
    report["format"] = "bootsim-report";
    // Readers can tell the layout by this number, so it belongs with the schema: a change that
    // breaks them needs a new one.
    report["version"] = 1;
    report["machine"] = file.Path;
    report["description"] = file.Description;
    report["flavour"] = FlavourName(f);
    report["imported_store"] = importDir.empty() ? json(nullptr)
                                                 : json({{"directory", importDir},
                                                         {"skipped", skipped}});
    report["boots"] = json::array();
    for (const BootResult& r : results) report["boots"].push_back(BootJson(r));
    // "reset_loop" is true only when equal resets reached the limit. A last boot that reset for
    // another detail can therefore have the result "reset-loop" with this flag false.
    report["outcome"] = {{"result", OutcomeName(exit)}, {"exit_status", exit}, {"summary", summary},
                         {"reset_loop", resetLoop}};
    // A report that cannot be written replaces the boot's outcome with kBootsimFailed, so a script
    // does not go on without the file it asked for.
    if (!WriteJson(jsonPath, report)) {
      std::fprintf(stderr, "bootsim: cannot write %s\n", jsonPath.c_str());
      return kBootsimFailed;
    }
  }
  if (!timelinePath.empty() && !WriteJson(timelinePath, TimelineJson(results))) {
    std::fprintf(stderr, "bootsim: cannot write %s\n", timelinePath.c_str());
    return kBootsimFailed;
  }
  return exit;
}
