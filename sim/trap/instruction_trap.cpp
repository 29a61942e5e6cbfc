#include "sim/trap/instruction_trap.h"

#include <Zydis/Zydis.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstring>

namespace sim::trap {
namespace {

InstructionTrap* g_trap = nullptr;
struct sigaction g_previous[2];
constexpr int kSignals[2] = {SIGSEGV, SIGILL};

// ucontext's general registers in the order of the x86-64 register encoding.
constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// Encoding index and width in bytes of a general register; false for any other register.
bool Gpr(ZydisRegister reg, unsigned& index, unsigned& width) {
  if (ZydisRegisterGetClass(reg) != ZYDIS_REGCLASS_GPR8 && ZydisRegisterGetClass(reg) != ZYDIS_REGCLASS_GPR16 &&
      ZydisRegisterGetClass(reg) != ZYDIS_REGCLASS_GPR32 && ZydisRegisterGetClass(reg) != ZYDIS_REGCLASS_GPR64)
    return false;
  if (reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH || reg == ZYDIS_REGISTER_BH)
    return false;
  const ZydisRegister full = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg);
  index = static_cast<unsigned>(ZydisRegisterGetId(full));
  width = ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, reg) / 8;
  return index < 16 && width;
}

uint64_t Mask(unsigned width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (width * 8)) - 1; }

// Writes a general register as the processor does: 32-bit writes clear the upper half, 8- and
// 16-bit writes keep the rest.
void SetGpr(uint64_t regs[16], unsigned index, unsigned width, uint64_t value) {
  if (width == 4) regs[index] = value & 0xFFFFFFFFu;
  else if (width == 8) regs[index] = value;
  else regs[index] = (regs[index] & ~Mask(width)) | (value & Mask(width));
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

const char* TrapKindName(TrapKind kind) {
  switch (kind) {
    case TrapKind::PortIn: return "port input";
    case TrapKind::PortOut: return "port output";
    case TrapKind::InterruptFlag: return "interrupt flag";
    case TrapKind::Halt: return "halt";
    case TrapKind::MsrRead: return "MSR read";
    case TrapKind::MsrWrite: return "MSR write";
    case TrapKind::ControlRegister: return "control register";
    case TrapKind::CacheFlush: return "cache flush";
    case TrapKind::DescriptorTable: return "descriptor table";
    case TrapKind::OtherPrivileged: return "privileged instruction";
    case TrapKind::Fault: return "fault";
  }
  return "?";
}

InstructionTrap::InstructionTrap(Options options) : options_(std::move(options)) {
  // The values a 64-bit firmware runs with: protection, paging, write protect; PAE, PGE, SSE.
  cr_[0] = 0x80010033;
  cr_[4] = 0x668;
  dr_[6] = 0xFFFF0FF0;
  dr_[7] = 0x400;
  if (g_trap) {
    std::fprintf(stderr, "sim::trap: a second instruction trap was created while one is live\n");
    std::abort();
  }
  g_trap = this;
  struct sigaction action {};
  action.sa_sigaction = [](int signal, siginfo_t* info, void* context) { OnSignal(signal, info, context); };
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
}

InstructionTrap::~InstructionTrap() {
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_trap = nullptr;
}

void InstructionTrap::Arm() {
  armedThread_ = static_cast<unsigned long>(pthread_self());
  armed_ = true;
}

void InstructionTrap::OnSignal(int signal, void* info, void* context) {
  if (g_trap && g_trap->Handle(signal, info, context)) return;
  // Not ours: the handler from before, or the default action when there was none.
  const int slot = signal == SIGSEGV ? 0 : 1;
  const struct sigaction& previous = g_previous[slot];
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, static_cast<siginfo_t*>(info), context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  ::signal(signal, SIG_DFL);  // the instruction faults again and the process ends as it would have
}

bool InstructionTrap::Handle(int signal, void* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  const uint64_t rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  if (!armed_ || static_cast<unsigned long>(pthread_self()) != armedThread_) return false;
  Dl_info object;
  if (dladdr(reinterpret_cast<void*>(rip), &object) != 0) return false;  // the process's own code

  uint64_t regs[16];
  for (int i = 0; i < 16; ++i) regs[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[kGreg[i]]);
  uint64_t next = rip;
  TrapEvent event;
  event.Signal = signal;
  event.FaultAddress = reinterpret_cast<uint64_t>(static_cast<siginfo_t*>(info)->si_addr);
  if (!Emulate(reinterpret_cast<const uint8_t*>(rip), regs, next, event)) {
    event.Kind = TrapKind::Fault;
    event.Effect = std::string(signal == SIGILL ? "undefined instruction" : "access fault") + " at " + Hex(rip) +
                   (signal == SIGSEGV ? ", address " + Hex(event.FaultAddress) : "");
    events_.push_back(event);
    if (options_.End) options_.End(event);
    return false;
  }
  for (int i = 0; i < 16; ++i) uc->uc_mcontext.gregs[kGreg[i]] = static_cast<greg_t>(regs[i]);
  uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(next);
  return true;
}

bool InstructionTrap::Emulate(const uint8_t* code, uint64_t regs[16], uint64_t& rip, TrapEvent& event) {
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code, ZYDIS_MAX_INSTRUCTION_LENGTH, &insn, ops))) return false;
  ZydisFormatter formatter;
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  char text[96] = {};
  ZydisFormatterFormatInstruction(&formatter, &insn, ops, insn.operand_count_visible, text, sizeof text, rip,
                                  ZYAN_NULL);
  event.Rip = rip;
  event.Text = text;
  hw::HardwareModel* hw = options_.Hardware;
  unsigned index = 0, width = 0;

  // Decides, then applies; returns false when Decide ended the boot (End does not return).
  auto decide = [&](TrapKind kind) {
    event.Kind = kind;
    if (options_.Decide && options_.Decide(event) == TrapAction::End) {
      events_.push_back(event);
      if (options_.End) options_.End(event);
      return false;
    }
    return true;
  };
  auto port = [&](const ZydisDecodedOperand& op, uint16_t& out) {
    if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
      out = static_cast<uint16_t>(op.imm.value.u);
      return true;
    }
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && op.reg.value == ZYDIS_REGISTER_DX) {
      out = static_cast<uint16_t>(regs[2]);
      return true;
    }
    return false;
  };

  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_IN: {
      uint16_t p = 0;
      if (insn.operand_count_visible < 2 || !port(ops[1], p) || ops[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
          !Gpr(ops[0].reg.value, index, width) || !hw)
        return false;
      if (!decide(TrapKind::PortIn)) return true;
      const uint64_t v = hw->PortIn(p, static_cast<uint8_t>(width));
      SetGpr(regs, index, width, v);
      event.Effect = "port " + Hex(p) + " -> " + Hex(v & Mask(width));
      break;
    }
    case ZYDIS_MNEMONIC_OUT: {
      uint16_t p = 0;
      if (insn.operand_count_visible < 2 || !port(ops[0], p) || ops[1].type != ZYDIS_OPERAND_TYPE_REGISTER ||
          !Gpr(ops[1].reg.value, index, width) || !hw)
        return false;
      if (!decide(TrapKind::PortOut)) return true;
      const uint64_t v = regs[index] & Mask(width);
      hw->PortOut(p, static_cast<uint8_t>(width), v);
      event.Effect = "port " + Hex(p) + " <- " + Hex(v);
      break;
    }
    case ZYDIS_MNEMONIC_CLI:
    case ZYDIS_MNEMONIC_STI: {
      if (!hw) return false;
      if (!decide(TrapKind::InterruptFlag)) return true;
      if (insn.mnemonic == ZYDIS_MNEMONIC_CLI) hw->SaveAndDisableInterrupts();
      else hw->RestoreInterrupts(true);
      event.Effect = hw->InterruptsEnabled() ? "interrupts enabled" : "interrupts disabled";
      break;
    }
    case ZYDIS_MNEMONIC_HLT: {
      if (!hw) return false;
      event.Kind = TrapKind::Halt;
      if (!hw->InterruptsEnabled()) {
        event.Effect = "halted with interrupts disabled";
        events_.push_back(event);
        if (options_.End) options_.End(event);
        return true;
      }
      if (!decide(TrapKind::Halt)) return true;
      if (options_.Halt) options_.Halt();
      event.Effect = "waited for the next timer interrupt";
      break;
    }
    case ZYDIS_MNEMONIC_RDMSR: {
      if (!hw) return false;
      if (!decide(TrapKind::MsrRead)) return true;
      const uint32_t msr = static_cast<uint32_t>(regs[1]);
      const uint64_t v = hw->ReadMsr(msr);
      regs[0] = v & 0xFFFFFFFFu;
      regs[2] = v >> 32;
      event.Effect = "MSR " + Hex(msr) + " -> " + Hex(v);
      break;
    }
    case ZYDIS_MNEMONIC_WRMSR: {
      if (!hw) return false;
      if (!decide(TrapKind::MsrWrite)) return true;
      const uint32_t msr = static_cast<uint32_t>(regs[1]);
      const uint64_t v = (regs[2] << 32) | (regs[0] & 0xFFFFFFFFu);
      hw->SetMsr(msr, v);
      event.Effect = "MSR " + Hex(msr) + " <- " + Hex(v);
      break;
    }
    case ZYDIS_MNEMONIC_MOV: {
      // Only moves to or from a control or debug register trap.
      if (insn.operand_count_visible < 2 || ops[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
          ops[1].type != ZYDIS_OPERAND_TYPE_REGISTER)
        return false;
      const bool toSpecial = !Gpr(ops[0].reg.value, index, width);
      const ZydisRegister special = toSpecial ? ops[0].reg.value : ops[1].reg.value;
      if (toSpecial && !Gpr(ops[1].reg.value, index, width)) return false;
      const ZydisRegisterClass cls = ZydisRegisterGetClass(special);
      if (cls != ZYDIS_REGCLASS_CONTROL && cls != ZYDIS_REGCLASS_DEBUG) return false;
      const int n = ZydisRegisterGetId(special);
      if (n < 0 || n >= 16) return false;
      uint64_t* file = cls == ZYDIS_REGCLASS_CONTROL ? cr_ : dr_;
      const char* name = cls == ZYDIS_REGCLASS_CONTROL ? "CR" : "DR";
      if (!decide(TrapKind::ControlRegister)) return true;
      if (toSpecial) {
        file[n] = regs[index];
        event.Effect = std::string(name) + std::to_string(n) + " <- " + Hex(regs[index]);
      } else {
        SetGpr(regs, index, 8, file[n]);
        event.Effect = std::string(name) + std::to_string(n) + " -> " + Hex(file[n]);
      }
      break;
    }
    case ZYDIS_MNEMONIC_WBINVD:
    case ZYDIS_MNEMONIC_INVD: {
      if (!hw) return false;
      if (!decide(TrapKind::CacheFlush)) return true;
      hw->WriteBackInvalidate();
      event.Effect = "caches written back";
      break;
    }
    case ZYDIS_MNEMONIC_LGDT:
    case ZYDIS_MNEMONIC_LIDT:
    case ZYDIS_MNEMONIC_LLDT:
    case ZYDIS_MNEMONIC_LTR:
      if (!decide(TrapKind::DescriptorTable)) return true;
      event.Effect = "reported, not applied";
      break;
    case ZYDIS_MNEMONIC_INVLPG:
    case ZYDIS_MNEMONIC_RDPMC:
    case ZYDIS_MNEMONIC_CLTS:
    case ZYDIS_MNEMONIC_LMSW:
    case ZYDIS_MNEMONIC_INSB:
    case ZYDIS_MNEMONIC_INSW:
    case ZYDIS_MNEMONIC_INSD:
    case ZYDIS_MNEMONIC_OUTSB:
    case ZYDIS_MNEMONIC_OUTSW:
    case ZYDIS_MNEMONIC_OUTSD:
      if (!decide(TrapKind::OtherPrivileged)) return true;
      event.Effect = "reported, not applied";
      break;
    default:
      return false;
  }
  rip += insn.length;
  events_.push_back(event);
  if (options_.Applied) options_.Applied(event);
  return true;
}

}  // namespace sim::trap
