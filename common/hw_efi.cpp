// EFI flavour of the hardware seam: the processor's own instructions, one per access.
#include "common/hw_seam.h"

namespace {

// The context argument is unused, as kNativeHardware passes nullptr. A width other than 1 or 2 is
// performed as a 32-bit access.
UINT64 EFIAPI PortIn(void*, UINT16 port, UINT8 width) {
  if (width == 1) {
    UINT8 v;
    // The "Nd" constraint lets the compiler encode a constant port below 256 in the instruction
    // and otherwise load it into DX.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
  }
  if (width == 2) {
    UINT16 v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
  }
  UINT32 v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void EFIAPI PortOut(void*, UINT16 port, UINT8 width, UINT64 value) {
  if (width == 1)
    asm volatile("outb %0, %1" : : "a"(static_cast<UINT8>(value)), "Nd"(port));
  else if (width == 2)
    asm volatile("outw %0, %1" : : "a"(static_cast<UINT16>(value)), "Nd"(port));
  else
    asm volatile("outl %0, %1" : : "a"(static_cast<UINT32>(value)), "Nd"(port));
}

// The volatile pointer makes the compiler emit the access even when its value goes unused. Widths
// other than 1, 2 and 4 become 64-bit accesses.
UINT64 EFIAPI MmioRead(void*, UINTN a, UINT8 width) {
  switch (width) {
    case 1: return *reinterpret_cast<volatile UINT8*>(a);
    case 2: return *reinterpret_cast<volatile UINT16*>(a);
    case 4: return *reinterpret_cast<volatile UINT32*>(a);
    default: return *reinterpret_cast<volatile UINT64*>(a);
  }
}

void EFIAPI MmioWrite(void*, UINTN a, UINT8 width, UINT64 v) {
  switch (width) {
    case 1: *reinterpret_cast<volatile UINT8*>(a) = static_cast<UINT8>(v); break;
    case 2: *reinterpret_cast<volatile UINT16*>(a) = static_cast<UINT16>(v); break;
    case 4: *reinterpret_cast<volatile UINT32*>(a) = static_cast<UINT32>(v); break;
    default: *reinterpret_cast<volatile UINT64*>(a) = v; break;
  }
}

UINT64 EFIAPI ReadMsr(void*, UINT32 index) {
  UINT32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
  // RDMSR splits the value over EDX:EAX; hi = 1 and lo = 2 give 0x100000002.
  return (static_cast<UINT64>(hi) << 32) | lo;
}

void EFIAPI Cpuid(void*, UINT32 leaf, UINT32 subleaf, UINT32 out[4]) {
  asm volatile("cpuid" : "=a"(out[0]), "=b"(out[1]), "=c"(out[2]), "=d"(out[3]) : "a"(leaf), "c"(subleaf));
}

// The memory clobber stops the compiler from moving memory accesses across the flush.
void EFIAPI WriteBackInvalidate(void*) { asm volatile("wbinvd" ::: "memory"); }

bool EFIAPI SaveAndDisableInterrupts(void*) {
  UINT64 flags;
  // The flags are pushed before CLI runs; the other way round the saved interrupt bit would read
  // as clear every time.
  asm volatile("pushfq; popq %0; cli" : "=r"(flags) : : "memory");
  // Bit 9 (0x200) of RFLAGS is the interrupt flag: 0x246 gives true, 0x046 gives false.
  return (flags & 0x200) != 0;
}

void EFIAPI RestoreInterrupts(void*, bool wereEnabled) {
  // Nothing is executed for false, so an inner save and restore pair does not enable interrupts
  // inside an outer one.
  if (wereEnabled) asm volatile("sti" ::: "memory");
}

void EFIAPI Pause(void*) { asm volatile("pause"); }

// The initialisers are positional and must follow the member order of HardwareOps.
constinit const HardwareOps kNativeHardware = {
    nullptr, PortIn,    PortOut, MmioRead, MmioWrite, ReadMsr, Cpuid, WriteBackInvalidate,
    SaveAndDisableInterrupts, RestoreInterrupts, Pause,
};

}  // namespace

extern "C" constinit const HardwareOps* HardwareSeam = &kNativeHardware;
