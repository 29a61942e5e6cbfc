// Fault sweeps over whole boots of the default machine, in both driver flavours: the GPT disk on
// SATA port 0 and, in one of the boots, a new FAT stick on xHCI root port 3, both built by the
// real tools. Three boots are swept:
//   first      the freshly flashed store;
//   new-stick  the same with the stick plugged in;
//   users      the user's own options and order, made by libefiboot as efibootmgr makes them:
//              Boot0002 "other" before Boot0001 "debian".
// A sweep first boots once without a fault and counts the points (pool and page allocations,
// non-volatile writes) the drivers reach, then runs every point in a process of its own under
// the sanitizers: the k-th allocation fails, or the machine resets before or after the k-th
// non-volatile write. After the faulted boot and one clean boot, the stored options and
// "BootOrder" must be those of the fault-free run, and the clean boot must start a loader.
// The k-th GetVariable failing with EFI_DEVICE_ERROR and the k-th LocateHandleBuffer with
// EFI_OUT_OF_RESOURCES are swept the same way.
//
// To look at one point: SWEEP_POINT=k runs only that point, and SWEEP_DEBUG=1 prints the calls
// around the failed allocation.
#include <gtest/gtest.h>

#include <sanitizer/lsan_interface.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>


#include "sim/devices/storage/storage.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "sim/services/hii_database.h"
#include "tests/faults/efiboot_options.h"
#include "tests/loadoptions/disks.h"
#include "tests/scenarios/driver_files.h"

namespace {

using namespace sim::machine;

enum class Scenario { First, NewStick, Users };
enum class Fault { None, Pool, Pages, ResetBeforeWrite, ResetAfterWrite, GetVariable, LocateHandleBuffer };

const char* ScenarioName(Scenario s) {
  switch (s) {
    case Scenario::First: return "FirstBoot";
    case Scenario::NewStick: return "NewStick";
    case Scenario::Users: return "UsersOrder";
  }
  return "?";
}
const char* FaultName(Fault f) {
  switch (f) {
    case Fault::None: return "None";
    case Fault::Pool: return "PoolAllocation";
    case Fault::Pages: return "PageAllocation";
    case Fault::ResetBeforeWrite: return "ResetBeforeNvWrite";
    case Fault::ResetAfterWrite: return "ResetAfterNvWrite";
    case Fault::GetVariable: return "GetVariableDeviceError";
    case Fault::LocateHandleBuffer: return "LocateHandleBufferOutOfResources";
  }
  return "?";
}

// The HII database and the disks; the stick only in the new-stick boot.
class Disks : public ComponentModel {
 public:
  explicit Disks(bool stick) : stick_(stick) {}
  std::string Name() const override { return "sweep disks"; }
  void Install(sim::Platform& platform) override {
    hii_ = std::make_unique<sim::HiiDatabase>(platform);
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    storage_->AddDisk(sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Gpt, {.read_only = true}),
                      {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
    if (stick_) {
      EFI_HANDLE stick = storage_->AddUsbStick(
          sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Stick, {.read_only = true}),
          sim::storage::PciPath({{0x14, 0}}), {3});
      storage_->AddUsbIo(stick, sim::storage::UsbIoModel::MassStorage(u"STICK-7"));
    }
  }
  void Uninstall(sim::Platform&) override {
    storage_.reset();
    hii_.reset();
  }

 private:
  bool stick_;
  std::unique_ptr<sim::HiiDatabase> hii_;
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

using Bytes = std::vector<uint8_t>;

// What one child process reports: the points the faulted boot reached, how the clean boot
// ended, and the stored options with "BootOrder" as text (equal text, equal bytes).
struct Outcome {
  uint64_t Pool = 0, Pages = 0, NvWrites = 0, GetVariables = 0, HandleSearches = 0;
  std::string Ends;
  std::string Stored;
  std::string Store;  // every non-volatile variable
};

std::string Hex(const std::vector<uint8_t>& data) {
  std::string out;
  char b[4];
  for (uint8_t v : data) {
    std::snprintf(b, sizeof(b), "%02X", v);
    out += b;
  }
  return out;
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// The Boot#### variables and "BootOrder" of a store (or every non-volatile variable), one line
// each.
std::string StoredOptions(sim::Platform& platform, bool everything = false) {
  std::vector<std::string> lines;
  for (const sim::Variable* v : platform.Variables().All()) {
    if (everything) {
      if ((v->attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    } else {
      if (v->guid != EFI_GLOBAL_VARIABLE) continue;
      const bool option = v->name.size() == 8 && v->name.rfind(u"Boot", 0) == 0 && v->name != u"BootNext";
      if (!option && v->name != u"BootOrder") continue;
    }
    char guid[40];
    std::snprintf(guid, sizeof(guid), "%08X", v->guid.Data1);
    lines.push_back(Narrow(v->name) + " " + guid + " attr " + std::to_string(v->attributes) + " " + Hex(v->data) + "\n");
  }
  // The store's own order of creation is not part of what is stored.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of `got` that `want` lacks ("+") and those it lacks of `want` ("-").
std::string Difference(const std::string& got, const std::string& want) {
  const std::vector<std::string> a = Lines(got), b = Lines(want);
  std::string out;
  for (const std::string& line : a)
    if (std::find(b.begin(), b.end(), line) == b.end()) out += "  + " + line + "\n";
  for (const std::string& line : b)
    if (std::find(a.begin(), a.end(), line) == a.end()) out += "  - " + line + "\n";
  return out;
}

struct Sweep {
  Flavour flavour;
  Scenario scenario;
  Fault fault;
};

class FaultSweep : public ::testing::TestWithParam<Sweep> {
 protected:
  void SetUp() override {
    files_ = scenario::DriverFilesFor(GetParam().flavour);
    if (!files_) GTEST_SKIP() << "the efi images are not built (BUILD_EFI_IMAGES=OFF)";
    loadopt_test::Disks();  // built (or found) once, before any child
  }

  // Boots `boots` times on one store; the first boot carries the fault at `point` (none for 0).
  Outcome Run(Fault fault, uint64_t point, unsigned boots) {
    Machine machine;
    std::string error;
    Outcome outcome;
    if (!BuildDefaultMachine(machine, *files_, &error)) {
      outcome.Ends = "no machine: " + error;
      return outcome;
    }
    const Scenario scenario = GetParam().scenario;
    machine.AddComponent(std::make_shared<Disks>(scenario == Scenario::NewStick));
    for (const char* name : {"fallback-loader", "os-loader", "other-loader", "stick-loader"})
      machine.TestImages().Register(name, [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
    if (scenario == Scenario::Users) {
      machine.SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, 7,
                          sweep_test::EfibootOption("debian", 1, loadopt_test::kEspSignature, "\\EFI\\x\\loader.efi"));
      machine.SetVariable(u"Boot0002", EFI_GLOBAL_VARIABLE, 7,
                          sweep_test::EfibootOption("other", 2, loadopt_test::kDataSignature, "\\EFI\\x\\loader.efi"));
      machine.SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, 7, {0x02, 0x00, 0x01, 0x00});
    }

    BootRunner runner(machine);
    RunOptions options;
    options.Boots = boots;
    options.BeforeDispatch = [&](sim::Platform& platform, unsigned boot) {
      if (boot != 1 || point == 0) return;
      switch (fault) {
        case Fault::Pool: platform.Faults().FailPoolAllocation(point); break;
        case Fault::Pages: platform.Faults().FailPageAllocation(point); break;
        case Fault::ResetBeforeWrite:
          platform.Faults().ResetAtNvWrite(point, sim::FaultInjector::ResetPoint::BeforeWrite);
          break;
        case Fault::ResetAfterWrite:
          platform.Faults().ResetAtNvWrite(point, sim::FaultInjector::ResetPoint::AfterWrite);
          break;
        case Fault::GetVariable: platform.Faults().FailService("GetVariable", point, EFI_DEVICE_ERROR); break;
        case Fault::LocateHandleBuffer:
          platform.Faults().FailService("LocateHandleBuffer", point, EFI_OUT_OF_RESOURCES);
          break;
        case Fault::None: break;
      }
    };
    options.AfterBoot = [&](sim::Platform& platform, const BootRecord& record) {
      if (record.Index == 1 && point != 0 && std::getenv("SWEEP_DEBUG") != nullptr) {
        const auto& t = record.Trace;
        for (size_t i = 0; i < t.size(); ++i)
          if (t[i].service == "AllocatePool" && t[i].status && *t[i].status != EFI_SUCCESS) {
            for (size_t j = i > 12 ? i - 12 : 0; j < std::min(t.size(), i + 25); ++j)
              std::fprintf(stderr, "DBG %zu %s\n", j, t[j].ToString().c_str());
            break;
          }
      }
      if (record.Index == 1) {
        outcome.Pool = platform.Faults().PoolAllocations();
        outcome.Pages = platform.Faults().PageAllocations();
        outcome.NvWrites = platform.Faults().NvWrites();
        for (const sim::TraceEntry& e : record.Trace) {
          if (e.caller != sim::Caller::Driver) continue;
          if (e.service == "GetVariable") ++outcome.GetVariables;
          if (e.service == "LocateHandleBuffer") ++outcome.HandleSearches;
        }
      } else {
        outcome.Ends += std::string(BootEndName(record.End)) + ";";
      }
      if (record.Index == boots) {
        outcome.Stored = StoredOptions(platform);
        outcome.Store = StoredOptions(platform, true);
      }
    };
    std::vector<BootRecord> records = runner.Run(options);
    if (boots == 1 && !records.empty()) outcome.Ends = BootEndName(records.back().End);
    return outcome;
  }

  // Runs `body` in a child process and returns what it wrote, or why the child failed.
  static std::optional<std::string> InChild(const std::function<std::string()>& body, std::string* why) {
    int fds[2];
    if (pipe(fds) != 0) {
      *why = "no pipe";
      return std::nullopt;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string text = body();
      // The child's own leaks are reported here, before it leaves without unwinding.
      if (__lsan_do_recoverable_leak_check() != 0) text = "LEAKS\n" + text;
      for (size_t at = 0; at < text.size();) {
        const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(fds[1]);
      std::fflush(nullptr);
      _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      *why = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                 : "exit status " + std::to_string(WEXITSTATUS(status));
      return std::nullopt;
    }
    if (text.rfind("LEAKS\n", 0) == 0) {
      *why = "leaks";
      return std::nullopt;
    }
    return text;
  }

  static std::string Encode(const Outcome& o) {
    return std::to_string(o.Pool) + " " + std::to_string(o.Pages) + " " + std::to_string(o.NvWrites) + " " +
           std::to_string(o.GetVariables) + " " + std::to_string(o.HandleSearches) + "\n" + o.Ends +
           "\n" + o.Stored + "==\n" + o.Store;
  }
  static Outcome Decode(const std::string& text) {
    Outcome o;
    std::istringstream in(text);
    in >> o.Pool >> o.Pages >> o.NvWrites >> o.GetVariables >> o.HandleSearches;
    std::string line;
    std::getline(in, line);
    std::getline(in, o.Ends);
    std::string* part = &o.Stored;
    while (std::getline(in, line)) {
      if (line == "==") {
        part = &o.Store;
        continue;
      }
      *part += line + "\n";
    }
    return o;
  }

  std::optional<DriverFiles> files_;
};

TEST_P(FaultSweep, EveryPointEndsInTheFaultFreeState) {
  const Fault fault = GetParam().fault;
  std::string why;
  // The fault-free run: the points of the first boot, and the store after two boots.
  const std::optional<std::string> clean = InChild([&] { return Encode(Run(Fault::None, 0, 2)); }, &why);
  ASSERT_TRUE(clean.has_value()) << "the fault-free boots failed: " << why;
  const Outcome reference = Decode(*clean);
  ASSERT_EQ(reference.Ends, std::string(BootEndName(BootEnd::ApplicationStarted)) + ";");
  ASSERT_FALSE(reference.Stored.empty());
  const uint64_t points = fault == Fault::Pool                 ? reference.Pool
                          : fault == Fault::Pages              ? reference.Pages
                          : fault == Fault::GetVariable        ? reference.GetVariables
                          : fault == Fault::LocateHandleBuffer ? reference.HandleSearches
                                                               : reference.NvWrites;
  ASSERT_GT(points + (fault == Fault::Pages ? 1 : 0), 0u) << "the sweep reaches no point";

  RecordProperty("points", static_cast<int>(points));
  std::printf("%llu points\n", static_cast<unsigned long long>(points));
  std::vector<std::string> failures;
  for (uint64_t k = 1; k <= points; ++k) {
    if (std::getenv("SWEEP_POINT") != nullptr && std::to_string(k) != std::getenv("SWEEP_POINT")) continue;
    const std::optional<std::string> text = InChild([&] { return Encode(Run(fault, k, 2)); }, &why);
    if (!text) {
      failures.push_back("point " + std::to_string(k) + ": " + why);
      continue;
    }
    const Outcome o = Decode(*text);
    if (o.Ends != reference.Ends)
      failures.push_back("point " + std::to_string(k) + ": the clean boot ended " + o.Ends);
    else if (o.Stored != reference.Stored)
      failures.push_back("point " + std::to_string(k) + ":\n" + Difference(o.Stored, reference.Stored));
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << points << " points fail:\n"
                                << [&] {
                                     std::string all;
                                     for (const std::string& f : failures) all += f + "\n";
                                     return all;
                                   }();
}

// A hundred boots on one store leave it byte for byte as the first left it.
using SteadyBoots = FaultSweep;
TEST_P(SteadyBoots, AHundredBootsLeaveTheStoreAsTheFirst) {
  std::string why;
  const std::optional<std::string> one = InChild([&] { return Encode(Run(Fault::None, 0, 1)); }, &why);
  ASSERT_TRUE(one.has_value()) << why;
  const std::optional<std::string> hundred = InChild([&] { return Encode(Run(Fault::None, 0, 100)); }, &why);
  ASSERT_TRUE(hundred.has_value()) << why;
  EXPECT_EQ(Decode(*hundred).Store, Decode(*one).Store);
}

std::vector<Sweep> Sweeps(std::initializer_list<Fault> faults) {
  std::vector<Sweep> out;
  for (Flavour flavour : {Flavour::Host, Flavour::Efi})
    for (Scenario scenario : {Scenario::First, Scenario::NewStick, Scenario::Users})
      for (Fault fault : faults) out.push_back({flavour, scenario, fault});
  return out;
}

std::string SweepName(const ::testing::TestParamInfo<Sweep>& info) {
  return std::string(ScenarioName(info.param.scenario)) + "_" + FaultName(info.param.fault) + "_" +
         FlavourName(info.param.flavour);
}

INSTANTIATE_TEST_SUITE_P(Boots, FaultSweep,
                         ::testing::ValuesIn(Sweeps({Fault::Pool, Fault::Pages, Fault::ResetBeforeWrite,
                                                     Fault::ResetAfterWrite, Fault::GetVariable,
                                                     Fault::LocateHandleBuffer})),
                         SweepName);
INSTANTIATE_TEST_SUITE_P(Boots, SteadyBoots, ::testing::ValuesIn(Sweeps({Fault::None})), SweepName);

}  // namespace
