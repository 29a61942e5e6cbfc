// The boot runner: powers a Machine on, publishes its firmware volumes, dispatches the driver
// files in them by their dependency expressions as a DXE core does (DxeDispatcher) and hands
// over to the BDS architectural protocol, for one boot or a series of boots that share the
// non-volatile variable store.
//
// A boot ends
// - when an application image is started from a boot option (while "BootCurrent" is set): the
//   operating system takes over. A test image's callable still runs, standing in for the loader;
//   if it returns an error the loader failed, StartImage returns that error and the boot goes on.
//   Any other image ends the boot before its entry runs, unless the run asks for applications to
//   run (RunApplications): then real loaders run on the model, an application that returns
//   lets the boot manager go on, and the boot ends when the operating system takes over (after
//   a successful ExitBootServices, at its first instruction that a process cannot execute, or
//   when it returns), when a loader faults, or at the virtual-time limit. The instructions a
//   process cannot execute are trapped (sim/trap), applied to the hardware model and traced
//   as "Instruction" entries;
// - when ResetSystem is called (the next boot starts from the persisted non-volatile store);
// - when the BDS Entry returns, or when no driver produced the BDS architectural protocol;
// - when the machine halts: a driver spins in hw::CpuPause with no service call in between.
//
//   BootRunner runner(machine);
//   std::vector<BootRecord> boots = runner.Run({.Boots = 2});
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/loader/image_services.h"
#include "sim/machine/dxe_dispatcher.h"
#include "sim/machine/firmware_volume.h"
#include "sim/machine/machine.h"
#include "sim/trap/instruction_trap.h"

namespace sim::machine {

enum class BootEnd {
  ApplicationStarted,
  Reset,
  EntryReturned,
  NoBdsProtocol,
  Halted,
  OperatingSystemStarted,
  ApplicationFault,
  TimeLimit,
};
const char* BootEndName(BootEnd end);

// A protocol that appeared while an image's entry ran. Handles are named by their position in
// the handle database (creation order), which is the same whichever flavour of driver runs.
struct InstalledProtocol {
  size_t HandleIndex = 0;
  bool NewHandle = false;
  EFI_GUID Protocol{};
};

struct DispatchRecord {
  std::string Name;
  std::optional<loader::ImageKind> Kind;  // empty: no image was loaded
  EFI_STATUS LoadStatus = EFI_SUCCESS;
  std::string LoadWhy;  // why LoadImage failed
  std::optional<EFI_STATUS> StartStatus;  // empty: not started
  std::vector<InstalledProtocol> Installed;
};

struct StartedApplication {
  std::string FilePath;  // text of the loaded image's FilePath
  loader::DevicePathBytes DevicePath;
  std::string DevicePathText;
  std::vector<uint8_t> LoadOptions;
  std::optional<uint16_t> BootCurrent;
  loader::ImageKind Kind = loader::ImageKind::Pe;
  std::string TestName;
};

struct VariableChange {
  enum Kind { Created, Changed, Deleted };
  Kind What = Created;
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;  // the new contents (empty when deleted)
};

// A volume of the machine that the model refused to publish.
struct RefusedVolume {
  std::string Label;
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Why;
};

struct BootRecord {
  unsigned Index = 0;  // 1 for the first boot
  BootEnd End = BootEnd::EntryReturned;
  std::string Detail;  // how it ended, in words
  std::vector<DispatchRecord> Dispatched;
  std::vector<DxeDispatcher::PendingDriver> NotDispatched;  // found, never dispatched
  std::vector<RefusedVolume> RefusedVolumes;
  std::optional<StartedApplication> Application;
  std::optional<ResetRecord> Reset;
  std::vector<VariableChange> Variables;  // store at the end against the store at power-on
  std::vector<TraceEntry> Trace;
  std::vector<loader::LoadRecord> Loads;
  uint64_t EndTimeNs = 0;
  // With RunApplications: the instructions trapped, in order, and every application started
  // from a boot option (the last is Application).
  std::vector<trap::TrapEvent> Traps;
  std::vector<StartedApplication> Applications;
  size_t FirstHardwareAccess = 0;  // range of machine.Hardware().Accesses() this boot made
  size_t EndHardwareAccess = 0;
};

struct RunOptions {
  unsigned Boots = 1;
  // Consecutive CpuPause calls with no service call between them after which the machine counts
  // as halted.
  uint64_t HaltAfterPauses = 100000;
  // Applications started from boot options run (see above); the boot is given up once virtual
  // time reaches TimeLimitNs (0: no limit).
  bool RunApplications = false;
  uint64_t TimeLimitNs = 0;
  // Non-volatile state to start the first boot from (else the machine's initial variables).
  std::optional<NvState> StartState;
  // Called with each boot's platform after the machine was applied and before the dispatch, and
  // after the boot ended, before the platform goes.
  std::function<void(Platform&, unsigned boot)> BeforeDispatch;
  std::function<void(Platform&, const BootRecord&)> AfterBoot;
};

class BootRunner {
 public:
  explicit BootRunner(Machine& machine) : machine_(machine) {}

  std::vector<BootRecord> Run(const RunOptions& options);
  // The non-volatile state the last boot left, for a later Run.
  const std::optional<NvState>& FinalState() const { return finalState_; }

 private:
  BootRecord Boot(unsigned index, const RunOptions& options, std::optional<NvState> state);
  void Dispatch(Platform& platform, loader::ImageServices& images);
  void RunDrivers(Platform& platform, loader::ImageServices& images, BootRecord& record);
  void StartDriver(DxeDispatcher::Driver& driver, Platform& platform, loader::ImageServices& images);
  void Snapshot(Platform& platform);
  [[noreturn]] void EndBoot(BootEnd end);

  Machine& machine_;
  std::optional<NvState> finalState_;
  // The boot in progress runs on a thread of its own; a boot that ends inside a driver (reset,
  // application started, halt) reports how it ended here and jumps back to the start of that
  // thread (bootJump_), so the frames it leaves behind are never unwound nor run again, as on a
  // real machine, and the thread ends. The model's frames that can be on the stack then hold
  // nothing on the heap.
  std::shared_ptr<std::promise<int>> bootEnded_;
  std::thread::id bootThread_;
  std::jmp_buf* bootJump_ = nullptr;
  BootRecord* current_ = nullptr;
  Platform* platform_ = nullptr;
  std::string osDetail_;  // how an operating system took over, or how its loader failed
  std::unique_ptr<DxeDispatcher> dispatcher_;
  std::vector<std::unique_ptr<FirmwareVolumeProducer>> volumes_;
  loader::DevicePathBytes dispatchPath_;
  std::map<EFI_HANDLE, std::vector<EFI_GUID>> snapshot_;
};

// Text of the parts of a record, for bootsim and test messages.
std::string InstalledText(const InstalledProtocol& p);
std::string VariableChangeText(const VariableChange& v);

}  // namespace sim::machine
