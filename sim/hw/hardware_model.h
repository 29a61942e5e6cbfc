// The host side of the hardware seam: one machine's I/O ports, memory-mapped ranges, MSRs and
// CPUID leaves, behind the HardwareOps table that host images call through their HardwareSeam.
//
// Ports and MMIO ranges are served by handlers mapped over a range; a read nobody serves returns
// all-ones, as a bus with nothing behind it does, and a write nobody serves is dropped. MSRs and
// CPUID leaves come from tables; an MSR or leaf not in its table reads as zero. Every access,
// served or not, is recorded with its kind, width, address, value and the virtual time.
//
//   HardwareModel hw;
//   hw.MapPorts(0x80, 1, {.Write = [&](UINT16, UINT8, UINT64 v) { postCodes.push_back(v); }});
//   image->Seam() = hw.Ops();
//
// Handlers are called from driver code and must not throw; the configuration calls (Map*, Set*)
// throw std::invalid_argument for a range that overlaps one already mapped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "common/hw_seam.h"

namespace sim::hw {

// One access through the seam. For Cpuid, Address is the leaf and Value the subleaf; for
// IntRestore, Value is whether interrupts were restored to enabled.
struct Access {
  HwAccess Kind;
  uint8_t Width;
  uint64_t Address;
  uint64_t Value;
  uint64_t Time;  // virtual nanoseconds
};

// Handlers get the offset of the access within their range.
struct PortHandler {
  std::function<uint64_t(uint16_t offset, uint8_t width)> Read;
  std::function<void(uint16_t offset, uint8_t width, uint64_t value)> Write;
};
struct MmioHandler {
  std::function<uint64_t(uint64_t offset, uint8_t width)> Read;
  std::function<void(uint64_t offset, uint8_t width, uint64_t value)> Write;
};

struct CpuidLeaf {
  uint32_t Eax, Ebx, Ecx, Edx;
};

class HardwareModel {
 public:
  HardwareModel();
  HardwareModel(const HardwareModel&) = delete;
  HardwareModel& operator=(const HardwareModel&) = delete;

  // The table to hand to an image's HardwareSeam; valid as long as this model.
  const HardwareOps* Ops() const { return &ops_; }

  void MapPorts(uint16_t first, uint32_t count, PortHandler handler);
  void MapMmio(uint64_t base, uint64_t size, MmioHandler handler);
  void SetMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }
  void SetCpuid(uint32_t leaf, uint32_t subleaf, CpuidLeaf value) { cpuid_[{leaf, subleaf}] = value; }

  // Where the virtual time of each access comes from (nanoseconds); zero until set.
  void SetClock(std::function<uint64_t()> now) { clock_ = std::move(now); }
  // Called after every CpuPause, for spin detection by the platform model.
  void SetPauseObserver(std::function<void()> observer) { pauseObserver_ = std::move(observer); }

  bool InterruptsEnabled() const { return interruptsEnabled_; }
  const std::vector<Access>& Accesses() const { return accesses_; }
  void ClearAccesses() { accesses_.clear(); }

  // Direct access for device models and tests; recorded like accesses from driver code.
  uint64_t PortIn(uint16_t port, uint8_t width);
  void PortOut(uint16_t port, uint8_t width, uint64_t value);
  uint64_t MmioRead(uint64_t address, uint8_t width);
  void MmioWrite(uint64_t address, uint8_t width, uint64_t value);
  uint64_t ReadMsr(uint32_t index);
  CpuidLeaf Cpuid(uint32_t leaf, uint32_t subleaf);
  void WriteBackInvalidate();
  bool SaveAndDisableInterrupts();
  void RestoreInterrupts(bool wereEnabled);
  void Pause();

 private:
  struct PortRange {
    uint32_t Count;
    PortHandler Handler;
  };
  struct MmioRange {
    uint64_t Size;
    MmioHandler Handler;
  };

  void Record(HwAccess kind, uint8_t width, uint64_t address, uint64_t value);

  HardwareOps ops_;
  std::map<uint16_t, PortRange> ports_;  // by first port
  std::map<uint64_t, MmioRange> mmio_;   // by base address
  std::map<uint32_t, uint64_t> msrs_;
  std::map<std::pair<uint32_t, uint32_t>, CpuidLeaf> cpuid_;
  std::function<uint64_t()> clock_;
  std::function<void()> pauseObserver_;
  bool interruptsEnabled_ = true;
  std::vector<Access> accesses_;
};

// All-ones of `width` bytes.
constexpr uint64_t AllOnes(uint8_t width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (width * 8)) - 1; }

}  // namespace sim::hw
