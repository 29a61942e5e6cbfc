// The instructions a Linux process cannot execute, caught when the code of an operating-system
// loader (shim, GRUB, a kernel's EFI stub) runs on the platform model: port I/O, cli/sti, hlt,
// MSR and control-register access, wbinvd/invd, descriptor-table loads and the like raise a
// general-protection fault in user mode, which the kernel delivers as SIGSEGV (SIGILL for an
// undefined opcode).
//
// While an InstructionTrap is alive, such a signal on the armed thread at an address outside
// every object the process loaded (that is: in code the model mapped for a loader) is decoded
// with Zydis (an x86-only decoder that fully decodes operands and allocates nothing, so it can
// decode inside a fault handler) and handled here:
// - port I/O goes to the hardware model (ports), rdmsr reads its MSR table and wrmsr writes it,
//   cli/sti set its interrupt flag, wbinvd/invd flush through it;
// - control and debug registers are kept in a small register file of the trap (reads see what
//   was last written, starting from the values a 64-bit firmware runs with); descriptor-table
//   loads, invlpg and the like are reported and skipped;
// - hlt with interrupts enabled waits for the next timer tick (the `Halt` hook), with interrupts
//   disabled it is a halted machine;
// - anything else (a real bad access, an undefined instruction) is a fault of the loader.
// Before an instruction is applied the `Decide` hook sees it and may end the boot instead (after
// ExitBootServices the first such instruction is the operating system taking over). Signals of
// the process's own code go on to the handler that was installed before (the sanitizers').
//
//   sim::trap::InstructionTrap trap({.Hardware = &hw, .Decide = [](const TrapEvent& e) {
//     return TrapAction::Apply; }, .End = [](const TrapEvent& e) { ... never returns ... }});
//   trap.Arm();   // on the thread that runs the loader
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/hw/hardware_model.h"

namespace sim::trap {

enum class TrapKind {
  PortIn,
  PortOut,
  InterruptFlag,    // cli, sti
  Halt,             // hlt
  MsrRead,
  MsrWrite,
  ControlRegister,  // mov to or from CRn/DRn
  CacheFlush,       // wbinvd, invd
  DescriptorTable,  // lgdt, lidt, lldt, ltr
  OtherPrivileged,  // invlpg, rdpmc, ... : reported and skipped
  Fault,            // not an instruction the model handles: a bad access, an undefined opcode
};
const char* TrapKindName(TrapKind kind);

struct TrapEvent {
  TrapKind Kind = TrapKind::Fault;
  uint64_t Rip = 0;
  std::string Text;    // the instruction as Intel syntax ("out 0x80, al"), or the fault
  std::string Effect;  // what the model did with it ("port 0x80 <- 0xFB")
  int Signal = 0;
  uint64_t FaultAddress = 0;
};

enum class TrapAction { Apply, End };

class InstructionTrap {
 public:
  struct Options {
    hw::HardwareModel* Hardware = nullptr;
    // Called for each trapped instruction before it is applied.
    std::function<TrapAction(const TrapEvent&)> Decide;
    // Called after an instruction was applied (for the trace).
    std::function<void(const TrapEvent&)> Applied;
    // hlt with interrupts enabled: let virtual time pass to the next timer tick.
    std::function<void()> Halt;
    // Ends the boot for an event that Decide refused or a fault; must not return.
    std::function<void(const TrapEvent&)> End;
  };

  explicit InstructionTrap(Options options);
  ~InstructionTrap();
  InstructionTrap(const InstructionTrap&) = delete;
  InstructionTrap& operator=(const InstructionTrap&) = delete;

  // Catches the signals of the calling thread from now on.
  void Arm();
  // Handles one instruction at `code` as if it had trapped with these registers (rax, rcx, rdx,
  // ... in the order of the general registers of the x86-64 encoding); for tests of the
  // decoding. Returns false when it is not an instruction the trap handles.
  bool Emulate(const uint8_t* code, uint64_t regs[16], uint64_t& rip, TrapEvent& event);

  const std::vector<TrapEvent>& Events() const { return events_; }
  uint64_t ControlRegister(unsigned n) const { return n < 16 ? cr_[n] : 0; }

 private:
  static void OnSignal(int signal, void* info, void* context);
  bool Handle(int signal, void* info, void* context);

  Options options_;
  std::vector<TrapEvent> events_;
  uint64_t cr_[16] = {};
  uint64_t dr_[16] = {};
  unsigned long armedThread_ = 0;
  bool armed_ = false;
};

}  // namespace sim::trap
