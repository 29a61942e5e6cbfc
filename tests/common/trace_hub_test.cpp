// TraceMessage against the machine's CMOS and trace hub models: the switches, and the exact
// SyS-T store program of the fast-boot POST code message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/hw_seam.h"
#include "common/image_context.h"
#include "common/status_code.h"
#include "common/trace_hub.h"
#include "sim/hw/cmos.h"
#include "sim/hw/hardware_model.h"
#include "sim/hw/trace_hub.h"
#include "tests/common/fake_boot_services.h"

namespace {

// HardwareSeam is a global pointer, so the destructor puts the saved one back before the models it
// refers to are destroyed. Each test starts with both switches on: CMOS byte 1 and control value
// 0x05.
class TraceHubTest : public ::testing::Test {
 protected:
  TraceHubTest() : cmos_(hardware_), hub_(hardware_, 0x05) {
    saved_ = HardwareSeam;
    HardwareSeam = hardware_.Ops();
    cmos_.SetUpper(kCmosTraceEnableIndex, 1);
  }
  ~TraceHubTest() override { HardwareSeam = saved_; }

  const HardwareOps* saved_;
  testing_support::FakeBootServices fake_;
  // Declared ahead of the CMOS and hub models because both are constructed on it.
  sim::hw::HardwareModel hardware_;
  sim::hw::Cmos cmos_;
  sim::hw::TraceHub hub_;
};

// Copies through memcpy because callers pass pointers into text and a GUID, which need not be
// aligned for a 64-bit load.
UINT64 Le64(const UINT8* p) {
  UINT64 v;
  std::memcpy(&v, p, 8);
  return v;
}

TEST_F(TraceHubTest, PostCodeMessageStoreSequence) {
  TraceMessage("POSTCODE = <%08x>\n", 0xFBu);

  // %08x prints upper-case digits here and \n becomes \r\n: 12 characters of prefix, 8 digits, the
  // bracket and 2 line-end characters make 23.
  const std::string text = "POSTCODE = <000000FB>\r\n";
  ASSERT_EQ(text.size(), 23u);
  const auto* t = reinterpret_cast<const UINT8*>(text.data());
  const auto* g = reinterpret_cast<const UINT8*>(&kDriverCallerGuid);
  UINT32 tail32;
  UINT16 tail16;
  std::memcpy(&tail32, t + 16, 4);
  std::memcpy(&tail16, t + 20, 2);

  using Store = sim::hw::TraceHub::Store;
  // The text goes out in the widest stores that still fit: 23 = 8 + 8 + 4 + 2 + 1. The offset
  // changes only for the first store (0x10) and the last (0x30).
  const std::vector<Store> expected = {
      {72, 14, 0x10, 4, 0x01FF0242},  // header: string message, severity 4, length, GUID origin
      {72, 14, 0x00, 8, Le64(g)},     // origin GUID
      {72, 14, 0x00, 8, Le64(g + 8)},
      {72, 14, 0x00, 2, 23},  // text length
      {72, 14, 0x00, 8, Le64(t)},
      {72, 14, 0x00, 8, Le64(t + 8)},
      {72, 14, 0x00, 4, tail32},
      {72, 14, 0x00, 2, tail16},
      {72, 14, 0x00, 1, t[22]},
      {72, 14, 0x30, 4, 0},  // end of message
  };
  ASSERT_EQ(hub_.Stores().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Store& s = hub_.Stores()[i];
    EXPECT_EQ(s.master, expected[i].master) << i;
    EXPECT_EQ(s.channel, expected[i].channel) << i;
    EXPECT_EQ(s.offset, expected[i].offset) << i;
    EXPECT_EQ(s.width, expected[i].width) << i;
    EXPECT_EQ(s.value, expected[i].value) << i;
  }
  ASSERT_EQ(hub_.Messages().size(), 1u);
  EXPECT_TRUE(hub_.Messages()[0].closed);
  // The payload excludes the header: 16 GUID bytes, the length 23 as two bytes with the low one
  // first, then 23 text bytes, 41 in all.
  std::vector<UINT8> payload(g, g + 16);
  payload.push_back(23);
  payload.push_back(0);
  payload.insert(payload.end(), t, t + 23);
  EXPECT_EQ(hub_.Messages()[0].payload, payload);

  // The window is the one of master 72, channel 14, and the switches were read with
  // interrupts off, restored afterwards.
  EXPECT_EQ(sim::hw::TraceHub::WindowAddress(72, 14), 0xFE270380u);
  // Writes are left out because the store list covers them. What remains fixes the order: the CMOS
  // index write and data read sit together between interrupt save and restore, and the hub's
  // control register is read after that.
  std::vector<HwAccess> kinds;
  for (const auto& a : hardware_.Accesses())
    if (a.Kind != HwAccess::MmioWrite) kinds.push_back(a.Kind);
  const std::vector<HwAccess> reads = {HwAccess::IntSave, HwAccess::PortOut, HwAccess::PortIn,
                                       HwAccess::IntRestore, HwAccess::MmioRead};
  EXPECT_EQ(kinds, reads);
  EXPECT_TRUE(hardware_.InterruptsEnabled());
}

TEST_F(TraceHubTest, SwitchesKeepTheHubQuiet) {
  struct Case {
    const char* Name;
    UINT8 Cmos;
    UINT8 Control;
    bool Sends;
  };
  // The CMOS byte must be exactly 1, so 2 counts as off. Control needs bits 0 and 2 together, and
  // 0xFF is refused although it has both; 0xFD shows that other set bits do not matter.
  const Case cases[] = {
      {"tracing on", 1, 0x05, true},
      {"all control bits", 1, 0xFD, true},
      {"CMOS byte 0", 0, 0x05, false},
      {"CMOS byte 2", 2, 0x05, false},
      {"no trace hub", 1, 0xFF, false},
      {"bit 2 clear", 1, 0x01, false},
      {"bit 0 clear", 1, 0x04, false},
  };
  for (const Case& c : cases) {
    hub_.Clear();
    cmos_.SetUpper(kCmosTraceEnableIndex, c.Cmos);
    hub_.SetControl(c.Control);
    TraceMessage("x%d", 1);
    EXPECT_EQ(!hub_.Stores().empty(), c.Sends) << c.Name;
  }
  // Both switches go back on, so that only the empty text can explain the silence.
  hub_.Clear();
  cmos_.SetUpper(kCmosTraceEnableIndex, 1);
  hub_.SetControl(0x05);
  TraceMessage("");
  EXPECT_TRUE(hub_.Stores().empty()) << "an empty text sends nothing";
}

TEST_F(TraceHubTest, WriterWithoutPoolStillSends) {
  testing_support::FakeBootServices::FailAfter = 0;
  // With no pool to be had the message must still arrive whole: 16 GUID bytes, 2 length bytes and
  // 3 characters.
  TraceMessage("%a", "abc");
  ASSERT_EQ(hub_.Messages().size(), 1u);
  EXPECT_EQ(hub_.Messages()[0].payload.size(), 16u + 2u + 3u);
  EXPECT_EQ(testing_support::FakeBootServices::Live, 0);
}

}  // namespace
