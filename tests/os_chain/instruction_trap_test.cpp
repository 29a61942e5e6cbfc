// The instruction trap: each kind of instruction a process cannot execute, decoded and applied
// to the hardware model (a table of encodings), and the real thing: code in an anonymous
// mapping executes cli, out, rdmsr and sti on an armed thread and goes on after each.
#include "sim/trap/instruction_trap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using sim::trap::InstructionTrap;
using sim::trap::TrapAction;
using sim::trap::TrapEvent;
using sim::trap::TrapKind;

enum Reg { RAX, RCX, RDX, RBX };

TEST(InstructionTrap, EachPrivilegedInstructionIsAppliedOrReported) {
  sim::hw::HardwareModel hw;
  uint64_t lastOut = 0;
  hw.MapPorts(0x80, 1, {.Read = [](uint16_t, uint8_t) -> uint64_t { return 0x42; },
                        .Write = [&](uint16_t, uint8_t, uint64_t v) { lastOut = v; }});
  hw.SetMsr(0x1B, 0xFEE00900ull);
  int halts = 0;
  InstructionTrap trap({.Hardware = &hw, .Halt = [&] { ++halts; }});

  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    TrapKind kind;
    const char* effect;
    int reg = -1;  // a register the instruction writes, and its value after
    uint64_t value = 0;
  };
  const Case cases[] = {
      {"out imm8, al", {0xE6, 0x80}, TrapKind::PortOut, "port 0x80 <- 0x88"},
      {"in al, dx", {0xEC}, TrapKind::PortIn, "port 0x80 -> 0x42", RAX, 0x1111111111111142ull},
      {"in eax, dx (clears the upper half)", {0xED}, TrapKind::PortIn, "port 0x80 -> 0x42", RAX, 0x42},
      {"in from a port nobody serves", {0xE4, 0x61}, TrapKind::PortIn, "port 0x61 -> 0xFF", RAX, 0x11111111111111FFull},
      {"rdmsr", {0x0F, 0x32}, TrapKind::MsrRead, "MSR 0x1B -> 0xFEE00900", RAX, 0xFEE00900ull},
      {"wrmsr", {0x0F, 0x30}, TrapKind::MsrWrite, "MSR 0x1B <- 0x8000000011111188"},
      {"mov cr3, rax", {0x0F, 0x22, 0xD8}, TrapKind::ControlRegister, "CR3 <- 0x1111111111111188"},
      {"mov rbx, cr0", {0x0F, 0x20, 0xC3}, TrapKind::ControlRegister, "CR0 -> 0x80010033", RBX, 0x80010033},
      {"cli", {0xFA}, TrapKind::InterruptFlag, "interrupts disabled"},
      {"sti", {0xFB}, TrapKind::InterruptFlag, "interrupts enabled"},
      {"wbinvd", {0x0F, 0x09}, TrapKind::CacheFlush, "caches written back"},
      {"lgdt [rax]", {0x0F, 0x01, 0x10}, TrapKind::DescriptorTable, "reported, not applied"},
      {"hlt with interrupts enabled", {0xF4}, TrapKind::Halt, "waited for the next timer interrupt"},
  };
  for (const Case& c : cases) {
    uint64_t regs[16];
    for (uint64_t& r : regs) r = 0x1111111111111188ull;
    regs[RCX] = 0x1B;
    regs[RDX] = c.kind == TrapKind::MsrWrite ? 0x80000000ull : 0x80;
    uint64_t rip = 0x1000;
    TrapEvent event;
    ASSERT_TRUE(trap.Emulate(c.code.data(), regs, rip, event)) << c.what;
    EXPECT_EQ(event.Kind, c.kind) << c.what;
    EXPECT_EQ(event.Effect, c.effect) << c.what;
    EXPECT_EQ(rip, 0x1000 + c.code.size()) << c.what << ": execution goes on after the instruction";
    if (c.reg >= 0) EXPECT_EQ(regs[c.reg], c.value) << c.what;
  }
  EXPECT_EQ(lastOut, 0x88u);
  EXPECT_EQ(hw.ReadMsr(0x1B), 0x8000000011111188ull);
  EXPECT_EQ(trap.ControlRegister(3), 0x1111111111111188ull);
  EXPECT_EQ(halts, 1);
  EXPECT_TRUE(hw.InterruptsEnabled());

  // What a process can execute, or nothing at all, is not the trap's.
  for (std::vector<uint8_t> code : {std::vector<uint8_t>{0x48, 0x89, 0xC3}, {0x0F, 0x0B}, {0x0F, 0x31}}) {
    uint64_t regs[16] = {};
    uint64_t rip = 0;
    TrapEvent event;
    EXPECT_FALSE(trap.Emulate(code.data(), regs, rip, event));
  }
}

TEST(InstructionTrap, DecideEndsTheBootInsteadOfApplying) {
  sim::hw::HardwareModel hw;
  std::vector<std::string> ended;
  InstructionTrap trap({.Hardware = &hw,
                        .Decide = [](const TrapEvent& e) { return e.Kind == TrapKind::InterruptFlag ? TrapAction::End : TrapAction::Apply; },
                        .End = [&](const TrapEvent& e) { ended.push_back(e.Text); }});
  uint64_t regs[16] = {};
  uint64_t rip = 0;
  TrapEvent event;
  const uint8_t cli[] = {0xFA};
  EXPECT_TRUE(trap.Emulate(cli, regs, rip, event));
  EXPECT_EQ(ended, std::vector<std::string>{"cli"});
  EXPECT_TRUE(hw.InterruptsEnabled()) << "not applied";
  // hlt with interrupts disabled is a halted machine, whatever Decide says.
  hw.SaveAndDisableInterrupts();
  const uint8_t hlt[] = {0xF4};
  EXPECT_TRUE(trap.Emulate(hlt, regs, rip, event));
  EXPECT_EQ(ended.back(), "hlt");
  EXPECT_EQ(event.Kind, TrapKind::Halt);
}

TEST(InstructionTrap, LoaderCodeRunsOnAnArmedThreadThroughTheTrappedInstructions) {
  // cli; mov al, 0xFB; out 0x80, al; mov ecx, 0x10; rdmsr; sti; ret
  const uint8_t code[] = {0xFA, 0xB0, 0xFB, 0xE6, 0x80, 0xB9, 0x10, 0x00, 0x00, 0x00, 0x0F, 0x32, 0xFB, 0xC3};
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  std::memcpy(page, code, sizeof code);

  sim::hw::HardwareModel hw;
  hw.SetMsr(0x10, 0x123456789ull);
  std::vector<std::string> applied;
  {
    InstructionTrap trap({.Hardware = &hw, .Applied = [&](const TrapEvent& e) { applied.push_back(e.Text); }});
    std::thread loader([&] {
      trap.Arm();
      reinterpret_cast<void (*)()>(page)();
    });
    loader.join();
    EXPECT_EQ(trap.Events().size(), 4u);
  }
  munmap(page, 4096);
  EXPECT_EQ(applied, (std::vector<std::string>{"cli", "out 0x80, al", "rdmsr", "sti"}));
  bool posted = false;
  for (const sim::hw::Access& a : hw.Accesses())
    posted = posted || (a.Kind == HwAccess::PortOut && a.Address == 0x80 && a.Value == 0xFB);
  EXPECT_TRUE(posted);
  EXPECT_TRUE(hw.InterruptsEnabled());
}

}  // namespace
