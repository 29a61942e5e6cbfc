/*
 * Checks the hw access functions against two tables behind the global HardwareSeam pointer: a fake
 * one that the fixture installs and the built-in recorder. In the first test the calls pass
 * through the pointer into the fake's lambdas, which append to a log that is then compared, in
 * order, with a list of expected records. The pointer is shared by both tests, so the fixture puts
 * the recorder back afterwards and the second test asserts that it is there before it starts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/hw.h"
#include "common/hw_seam.h"

namespace {

// A hardware table that answers reads from fixed values and logs what the driver code did.
struct FakeHardware {
  std::vector<HwRecord> log;
  // The table holds plain function pointers, so its lambdas capture nothing and recover the object
  // from the Context pointer that Table() set to this. The object must therefore stay at the same
  // address while its table is installed.
  static FakeHardware& Of(void* ctx) { return *static_cast<FakeHardware*>(ctx); }

  HardwareOps Table() {
    HardwareOps t{};
    t.Context = this;
    t.PortIn = [](void* c, UINT16 port, UINT8 width) EFIAPI -> UINT64 {
      Of(c).log.push_back({HwAccess::PortIn, width, port, 0});
      // The port is added so that a result also proves which port was read. Port 0x71 gives
      // 0x123456E9, of which an 8-bit read must return 0xE9.
      return 0x12345678u + port;
    };
    t.PortOut = [](void* c, UINT16 port, UINT8 width, UINT64 v) EFIAPI { Of(c).log.push_back({HwAccess::PortOut, width, port, v}); };
    t.MmioRead = [](void* c, UINTN a, UINT8 width) EFIAPI -> UINT64 {
      Of(c).log.push_back({HwAccess::MmioRead, width, a, 0});
      return 0x1122334455667788ull;
    };
    t.MmioWrite = [](void* c, UINTN a, UINT8 width, UINT64 v) EFIAPI { Of(c).log.push_back({HwAccess::MmioWrite, width, a, v}); };
    t.ReadMsr = [](void* c, UINT32 i) EFIAPI -> UINT64 {
      Of(c).log.push_back({HwAccess::MsrRead, 8, i, 0});
      return 0xABCD0000ull | i;
    };
    t.Cpuid = [](void* c, UINT32 leaf, UINT32 sub, UINT32 out[4]) EFIAPI {
      // The leaf goes into the address field and the subleaf into the value field, so Cpuid(7, 1)
      // is expected as address 7, value 1.
      Of(c).log.push_back({HwAccess::Cpuid, 4, leaf, sub});
      out[0] = leaf; out[1] = sub; out[2] = 3; out[3] = 4;
    };
    t.WriteBackInvalidate = [](void* c) EFIAPI { Of(c).log.push_back({HwAccess::Wbinvd, 0, 0, 0}); };
    t.SaveAndDisableInterrupts = [](void* c) EFIAPI {
      Of(c).log.push_back({HwAccess::IntSave, 0, 0, 0});
      // Returning true makes the later restore record carry value 1, which shows that the saved
      // state was handed back.
      return true;
    };
    t.RestoreInterrupts = [](void* c, bool on) EFIAPI { Of(c).log.push_back({HwAccess::IntRestore, 0, 0, on}); };
    t.Pause = [](void* c) EFIAPI { Of(c).log.push_back({HwAccess::Pause, 0, 0, 0}); };
    return t;
  }
};

class HwSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = fake_.Table();
    HardwareSeam = &table_;
  }
  // The installed table is a member of the fixture and dies with it, so the pointer has to leave
  // it here or later accesses would go through a dangling table.
  void TearDown() override { HardwareSeam = hw::BuiltInRecorder(); }
  FakeHardware fake_;
  HardwareOps table_{};
};

TEST_F(HwSeamTest, AccessesReachTheInstalledModelWithWidthAndTruncatedValues) {
  EXPECT_EQ(hw::In8(0x71), static_cast<UINT8>(0x12345678u + 0x71));
  EXPECT_EQ(hw::In16(0x80), static_cast<UINT16>(0x12345678u + 0x80));
  EXPECT_EQ(hw::In32(0xCF8), 0x12345678u + 0xCF8);
  hw::Out8(0x80, 0xFB);
  hw::Out16(0x72, 0xBEEF);
  hw::Out32(0xCF8, 0x80000000u);
  // The fake returns the same 64-bit value at all widths, so a narrow read must keep its low end:
  // 0x88 for one byte, 0x55667788 for four.
  EXPECT_EQ(hw::MmioRead8(0xFE1000E8), 0x88);
  EXPECT_EQ(hw::MmioRead32(0xC0000000), 0x55667788u);
  EXPECT_EQ(hw::MmioRead64(0x1000), 0x1122334455667788ull);
  hw::MmioWrite64(0xFE100000, 0x0102030405060708ull);
  EXPECT_EQ(hw::ReadMsr(0xCE), 0xABCD00CEull);
  auto r = hw::Cpuid(7, 1);
  EXPECT_EQ(r.Eax, 7u);
  EXPECT_EQ(r.Ebx, 1u);
  hw::WriteBackInvalidateCaches();
  bool was = hw::SaveAndDisableInterrupts();
  hw::RestoreInterrupts(was);
  hw::CpuPause();

  struct Want { HwAccess kind; UINT8 width; UINT64 address; UINT64 value; };
  const Want want[] = {
      {HwAccess::PortIn, 1, 0x71, 0},           {HwAccess::PortIn, 2, 0x80, 0},
      {HwAccess::PortIn, 4, 0xCF8, 0},          {HwAccess::PortOut, 1, 0x80, 0xFB},
      {HwAccess::PortOut, 2, 0x72, 0xBEEF},     {HwAccess::PortOut, 4, 0xCF8, 0x80000000u},
      {HwAccess::MmioRead, 1, 0xFE1000E8, 0},   {HwAccess::MmioRead, 4, 0xC0000000, 0},
      {HwAccess::MmioRead, 8, 0x1000, 0},       {HwAccess::MmioWrite, 8, 0xFE100000, 0x0102030405060708ull},
      {HwAccess::MsrRead, 8, 0xCE, 0},          {HwAccess::Cpuid, 4, 7, 1},
      {HwAccess::Wbinvd, 0, 0, 0},              {HwAccess::IntSave, 0, 0, 0},
      {HwAccess::IntRestore, 0, 0, 1},          {HwAccess::Pause, 0, 0, 0},
  };
  // This has to be fatal, because the loop below indexes the log by the length of the expected
  // list.
  ASSERT_EQ(fake_.log.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fake_.log[i].Kind, want[i].kind);
    EXPECT_EQ(fake_.log[i].Width, want[i].width);
    EXPECT_EQ(fake_.log[i].Address, want[i].address);
    EXPECT_EQ(fake_.log[i].Value, want[i].value);
  }
}

TEST(HwSeamRecorder, ReadsAllOnesAndKeepsTheLastAccesses) {
  ASSERT_EQ(HardwareSeam, hw::BuiltInRecorder());
  // The recorder is global and may already hold accesses, so the count is checked as a difference
  // from this starting value.
  UINTN before = hw::RecordedAccessCount();
  EXPECT_EQ(hw::In8(0x73), 0xFF);
  EXPECT_EQ(hw::In16(0x73), 0xFFFF);
  EXPECT_EQ(hw::MmioRead32(0x2000), 0xFFFFFFFFu);
  EXPECT_EQ(hw::MmioRead64(0x2000), ~UINT64{0});
  // Wrap the ring once: the newest record must be the last write.
  for (UINTN i = 0; i < hw::kRecorderDepth; ++i) hw::Out8(0x80, static_cast<UINT8>(i));
  UINTN count = hw::RecordedAccessCount();
  EXPECT_EQ(count, before + 4 + hw::kRecorderDepth);
  // The count keeps growing past the depth of the ring, so the newest record sits at count - 1
  // modulo the depth.
  const HwRecord& last = hw::RecordedAccesses()[(count - 1) % hw::kRecorderDepth];
  EXPECT_EQ(last.Kind, HwAccess::PortOut);
  EXPECT_EQ(last.Address, 0x80u);
  // The loop writes its index cut to 8 bits, so this comparison can hold only while the depth is
  // at most 256.
  EXPECT_EQ(last.Value, hw::kRecorderDepth - 1);
}

}  // namespace
