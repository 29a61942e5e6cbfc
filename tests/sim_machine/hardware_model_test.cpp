// The host side of the hardware seam: handlers by range, all-ones for nothing mapped, MSR and
// CPUID tables, the interrupt flag, and a record of every access with its virtual time.
#include "sim/hw/hardware_model.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sim::hw {
namespace {

TEST(HardwareModel, PortsAndMmioReachTheirRangeWithOffsetsAndDefaultToAllOnes) {
  HardwareModel hw;
  // The write handlers capture these vectors by reference, so the vectors must outlive the last
  // write made through the ops table.
  std::vector<std::tuple<uint16_t, uint8_t, uint64_t>> portWrites;
  // Handlers receive the offset from the start of their range, not the address: port 0x71 arrives
  // as 1 and reads 0xA1.
  hw.MapPorts(0x70, 2,
              {[](uint16_t offset, uint8_t) -> uint64_t { return 0xA0 + offset; },
               [&](uint16_t offset, uint8_t width, uint64_t v) { portWrites.emplace_back(offset, width, v); }});
  std::vector<std::pair<uint64_t, uint64_t>> mmioWrites;
  hw.MapMmio(0xFE000000, 0x1000,
             {[](uint64_t offset, uint8_t) -> uint64_t { return 0x1122334455667788ull + offset; },
              [&](uint64_t offset, uint8_t, uint64_t v) { mmioWrites.emplace_back(offset, v); }});
  const HardwareOps* ops = hw.Ops();

  struct Case {
    const char* name;
    bool mmio;
    uint64_t address;
    uint8_t width;
    uint64_t want;
  };
  // Unmapped reads give all-ones cut to the access width: 0xFF for 1 byte, 0xFFFF for 2. For the
  // last MMIO byte, the handler's low bits are 0x7788 + 0xFFF = 0x8787, narrowed to 0x87.
  const Case cases[] = {
      {"first port", false, 0x70, 1, 0xA0},
      {"second port", false, 0x71, 1, 0xA1},
      {"read narrowed to its width", false, 0x71, 1, 0xA1},
      {"port below the range", false, 0x6F, 1, 0xFF},
      {"port above the range", false, 0x72, 2, 0xFFFF},
      {"unmapped dword port", false, 0xCFC, 4, 0xFFFFFFFF},
      {"MMIO start", true, 0xFE000000, 8, 0x1122334455667788ull},
      {"MMIO last byte", true, 0xFE000FFF, 1, (0x1122334455667788ull + 0xFFF) & 0xFF},
      {"MMIO just past", true, 0xFE001000, 4, 0xFFFFFFFF},
      {"MMIO nothing", true, 0xC0000000, 8, ~uint64_t{0}},
  };
  // Each row makes exactly one access, so a row's index is also its index in the log checked
  // below; inserting a row before the fourth shifts log[3].
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t got = c.mmio ? ops->MmioRead(ops->Context, c.address, c.width)
                          : ops->PortIn(ops->Context, static_cast<UINT16>(c.address), c.width);
    EXPECT_EQ(got, c.want);
  }
  ops->PortOut(ops->Context, 0x71, 1, 0x1FF);  // wider than a byte: the device sees the byte
  ops->PortOut(ops->Context, 0x80, 1, 0xFB);   // nobody there: dropped, but recorded
  ops->MmioWrite(ops->Context, 0xFE000010, 4, 0xDEADBEEF);
  ASSERT_EQ(portWrites.size(), 1u);
  EXPECT_EQ(portWrites[0], std::make_tuple(uint16_t{1}, uint8_t{1}, uint64_t{0xFF}));
  ASSERT_EQ(mmioWrites.size(), 1u);
  EXPECT_EQ(mmioWrites[0], std::make_pair(uint64_t{0x10}, uint64_t{0xDEADBEEF}));

  const auto& log = hw.Accesses();
  // Ten reads and three writes; the write to unmapped port 0x80 counts too.
  ASSERT_EQ(log.size(), std::size(cases) + 3);
  EXPECT_EQ(log[3].Kind, HwAccess::PortIn);
  EXPECT_EQ(log[3].Address, 0x6Fu);
  EXPECT_EQ(log[3].Value, 0xFFu);
  EXPECT_EQ(log[std::size(cases) + 1].Kind, HwAccess::PortOut);
  EXPECT_EQ(log[std::size(cases) + 1].Address, 0x80u);
  EXPECT_EQ(log[std::size(cases) + 1].Value, 0xFBu);
}

TEST(HardwareModel, OverlappingRangesAreRefused) {
  HardwareModel hw;
  hw.MapPorts(0x70, 2, {});
  EXPECT_THROW(hw.MapPorts(0x71, 1, {}), std::invalid_argument);
  // Covers 0x60 to 0x70 inclusive, so it collides with the first range in a single port.
  EXPECT_THROW(hw.MapPorts(0x60, 0x11, {}), std::invalid_argument);
  // Starts right after 0x71: adjacent ranges are allowed.
  EXPECT_NO_THROW(hw.MapPorts(0x72, 2, {}));
  // The second port would lie past 0xFFFF, the end of the 16-bit port space.
  EXPECT_THROW(hw.MapPorts(0xFFFF, 2, {}), std::invalid_argument);
  hw.MapMmio(0x1000, 0x1000, {});
  EXPECT_THROW(hw.MapMmio(0x1FFF, 1, {}), std::invalid_argument);
  EXPECT_THROW(hw.MapMmio(0x0, 0x1001, {}), std::invalid_argument);
  EXPECT_NO_THROW(hw.MapMmio(0x2000, 1, {}));
  // Base plus length wraps to 1 in 64 bits, so a plain comparison of range ends would not notice
  // that the range is impossible.
  EXPECT_THROW(hw.MapMmio(~uint64_t{0}, 2, {}), std::invalid_argument);
}

TEST(HardwareModel, MsrCpuidInterruptsAndPausesAreRecordedWithTheirTime) {
  HardwareModel hw;
  uint64_t now = 0;
  int pauses = 0;
  // The clock reads now by reference, so assigning to now moves the time stamped on later
  // accesses.
  hw.SetClock([&] { return now; });
  hw.SetPauseObserver([&] { ++pauses; });
  hw.SetMsr(0xCE, 0x0000000080000000ull);
  hw.SetCpuid(7, 0, {1, 2, 3, 4});
  const HardwareOps* ops = hw.Ops();

  now = 100;
  EXPECT_EQ(ops->ReadMsr(ops->Context, 0xCE), 0x80000000ull);
  // An MSR that was never set reads as 0, unlike unmapped ports and MMIO, which read as all-ones.
  EXPECT_EQ(ops->ReadMsr(ops->Context, 0x110), 0u);
  UINT32 out[4] = {9, 9, 9, 9};
  ops->Cpuid(ops->Context, 7, 0, out);
  EXPECT_EQ(out[2], 3u);
  // Entries are keyed by leaf and subleaf. Subleaf 1 was never set, so the 1 left in out[0] by the
  // previous call must be overwritten with 0.
  ops->Cpuid(ops->Context, 7, 1, out);
  EXPECT_EQ(out[0], 0u);
  now = 200;
  EXPECT_TRUE(hw.InterruptsEnabled());
  EXPECT_TRUE(ops->SaveAndDisableInterrupts(ops->Context));
  EXPECT_FALSE(ops->SaveAndDisableInterrupts(ops->Context));  // nested: already off
  // Restore takes the value its matching save returned. The inner pair restores false and leaves
  // interrupts off; only the outer one turns them on again.
  ops->RestoreInterrupts(ops->Context, false);
  EXPECT_FALSE(hw.InterruptsEnabled());
  ops->RestoreInterrupts(ops->Context, true);
  EXPECT_TRUE(hw.InterruptsEnabled());
  ops->WriteBackInvalidate(ops->Context);
  ops->Pause(ops->Context);
  EXPECT_EQ(pauses, 1);

  const auto& log = hw.Accesses();
  // Two MSR reads, two CPUID calls, two saves, two restores, one cache write-back and one pause.
  // The setup calls and InterruptsEnabled leave no record.
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[0].Kind, HwAccess::MsrRead);
  EXPECT_EQ(log[0].Time, 100u);
  EXPECT_EQ(log[2].Kind, HwAccess::Cpuid);
  EXPECT_EQ(log[3].Value, 1u);  // the subleaf
  EXPECT_EQ(log[4].Kind, HwAccess::IntSave);
  EXPECT_EQ(log[4].Time, 200u);
  EXPECT_EQ(log[8].Kind, HwAccess::Wbinvd);
  EXPECT_EQ(log[9].Kind, HwAccess::Pause);
}

}  // namespace
}  // namespace sim::hw
