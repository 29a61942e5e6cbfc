// Step ApplyActBootOrder: "BootOrder" reordered by the class names of "ACTBootOrder" while its
// enable byte is 1, the passes that end early, and the variables that do not hold together.
#include "tests/orders/orders_fixture.h"

namespace {

using namespace orders_test;

// The 82 bytes: four name slots of 20 bytes, the enable byte, one byte not used here.
Bytes ActVariable(const std::vector<std::u16string>& names, uint8_t enable = 1) {
  Bytes b(82, 0);
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t c = 0; c < names[i].size() && c < 10; ++c) {
      b[20 * i + 2 * c] = static_cast<uint8_t>(names[i][c]);
      b[20 * i + 2 * c + 1] = static_cast<uint8_t>(names[i][c] >> 8);
    }
  b[80] = enable;
  b[81] = 0x5A;
  return b;
}

class ActOrderTest : public OrdersTest {
 protected:
  void Act(const Bytes& data) { PutVariable(u"ACTBootOrder", ACT_BOOT_ORDER_GUID, data); }
  void Option(const std::u16string& name, const Bytes& paths) {
    PutGlobal(name, LoadOption(LOAD_OPTION_ACTIVE, u"option", paths));
  }
  void Order(const std::vector<uint16_t>& numbers, uint32_t attributes = 7) {
    PutGlobal(u"BootOrder", NumberBytes(numbers), attributes);
  }
  std::vector<uint16_t> BootOrder() { return OrderOf(u"BootOrder", EFI_GLOBAL_VARIABLE); }
  // A (network), B (short-form hard drive), C (USB), D (short-form hard drive), numbered 0xA to
  // 0xD, in "BootOrder" in that order.
  void FourOptions() {
    Option(u"Boot000A", Network());
    Option(u"Boot000B", ShortHardDrive(1));
    Option(u"Boot000C", UsbStick());
    Option(u"Boot000D", ShortHardDrive(2));
    Order({0xA, 0xB, 0xC, 0xD});
  }
};

TEST_F(ActOrderTest, EachNameGathersItsClassAtTheFrontAndTheRestMovesBack) {
  FourOptions();
  Act(ActVariable({u"HDD", u"USB"}));
  Run(ApplyActBootOrder);
  // HDD: B to position 0 (A to 1), D to position 1 (A to 3); USB: C stays at position 2.
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0xB, 0xD, 0xC, 0xA}));
  // The variable is only read: the reordering repeats at every boot.
  EXPECT_EQ(Variable(u"ACTBootOrder", ACT_BOOT_ORDER_GUID)->data, ActVariable({u"HDD", u"USB"}));

  Order({0xA, 0xB, 0xC, 0xD});
  Act(ActVariable({u"USB", u"LAN", u"HDD"}));
  Run(ApplyActBootOrder);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0xC, 0xA, 0xB, 0xD}));
}

TEST_F(ActOrderTest, ARepeatedNameMovesPlacedEntriesAgainButNeverPastTheEnd) {
  FourOptions();
  Act(ActVariable({u"HDD", u"HDD", u"HDD", u"HDD"}));
  Run(ApplyActBootOrder);
  // First pass [B, D, C, A]; the second swaps B with C and D with A, and then every position is
  // filled: nothing more can move.
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0xC, 0xA, 0xB, 0xD}));
}

TEST_F(ActOrderTest, TheOrderIsWrittenBackWithTheAttributesItWasRead) {
  FourOptions();
  Order({0xA, 0xB, 0xC, 0xD}, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  Act(ActVariable({u"USB"}));
  Run(ApplyActBootOrder);
  const sim::Variable* v = Global(u"BootOrder");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(Numbers(v->data), (std::vector<uint16_t>{0xC, 0xB, 0xA, 0xD}));
}

TEST_F(ActOrderTest, AnOptionWithoutAClassOrThatCannotBeReadEndsThePass) {
  Option(u"Boot0001", Network());
  Option(u"Boot0002", Path({ShellNode()}));
  Option(u"Boot0003", SataDisk());
  // 0004 has no variable; 0005 does not hold together.
  PutGlobal(u"Boot0005", Bytes{1, 0, 0, 0, 0x40, 0});
  Option(u"Boot0006", CdDrive());
  struct Case {
    const char* what;
    std::vector<uint16_t> order;
    std::vector<uint16_t> expected;
  } cases[] = {
      {"the built-in shell", {1, 2, 3}, {1, 2, 3}},
      {"an option that is not there", {1, 4, 3}, {1, 4, 3}},
      {"an option that does not hold together", {1, 5, 3}, {1, 5, 3}},
      {"the later pass still runs", {1, 3, 2, 6}, {3, 1, 2, 6}},
  };
  Act(ActVariable({u"HDD", u"ODD"}));
  for (const Case& c : cases) {
    Order(c.order);
    Run(ApplyActBootOrder);
    EXPECT_EQ(BootOrder(), c.expected) << c.what;
  }
}

TEST_F(ActOrderTest, TheLowerCaseNameIsReadWhenTheUpperCaseOneIsMissing) {
  Option(u"Boot000a", Network());
  Option(u"Boot000B", ShortHardDrive(1));
  Order({0xA, 0xB});
  Act(ActVariable({u"HDD", u"LAN"}));
  Run(ApplyActBootOrder);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0xB, 0xA}));
}

TEST_F(ActOrderTest, ReorderingRunsOnlyWhenTheVariableHoldsTogetherAndAsksForIt) {
  Bytes unterminated = ActVariable({u"HDD"});
  // Ten characters without a terminator that begin with a class name.
  for (size_t c = 3; c < 10; ++c) unterminated[2 * c] = 'X';
  Bytes shortVariable = ActVariable({u"HDD"});
  shortVariable.resize(80);  // no enable byte
  Bytes longVariable = ActVariable({u"HDD"});
  longVariable.push_back(0);
  Bytes enableLast = ActVariable({u"HDD"});
  enableLast.pop_back();
  struct Case {
    const char* what;
    Bytes act;
    std::vector<uint16_t> expected;
  } cases[] = {
      {"enable byte 0", ActVariable({u"HDD"}, 0), {0xA, 0xB, 0xC, 0xD}},
      {"enable byte 2", ActVariable({u"HDD"}, 2), {0xA, 0xB, 0xC, 0xD}},
      {"80 bytes: no enable byte", shortVariable, {0xA, 0xB, 0xC, 0xD}},
      {"83 bytes", longVariable, {0xA, 0xB, 0xC, 0xD}},
      {"a name slot without terminator", unterminated, {0xA, 0xB, 0xC, 0xD}},
      {"81 bytes: the enable byte is there", enableLast, {0xB, 0xD, 0xC, 0xA}},
  };
  FourOptions();
  for (const Case& c : cases) {
    Order({0xA, 0xB, 0xC, 0xD});
    Act(c.act);
    Run(ApplyActBootOrder);
    EXPECT_EQ(BootOrder(), c.expected) << c.what;
  }
}

// Whole entries are reordered; a stray last byte stays and the size is kept.
TEST_F(ActOrderTest, ABootOrderWithHalfAnEntryKeepsItsStrayByteAndNoneIsLeftAlone) {
  FourOptions();
  Act(ActVariable({u"HDD"}));
  PutGlobal(u"BootOrder", Bytes{0xA, 0, 0xB, 0, 0xC});
  Run(ApplyActBootOrder);
  EXPECT_EQ(Global(u"BootOrder")->data, (Bytes{0xB, 0, 0xA, 0, 0xC}));

  platform.Variables().Erase(u"BootOrder", EFI_GLOBAL_VARIABLE);
  Run(ApplyActBootOrder);
  EXPECT_EQ(Global(u"BootOrder"), nullptr);
}

TEST_F(ActOrderTest, TheClassTableDecidesByTheFirstNodeItKnows) {
  const CHAR16* kNone = nullptr;
  Bytes instances = Path({PciRoot(0)});
  instances.resize(instances.size() - 4);
  Append(instances, EndInstance());
  Append(instances, Path({Mac(1)}));
  struct Case {
    const char* what;
    Bytes path;
    std::u16string expected;  // empty: no class
  } cases[] = {
      {"SATA", Path({PciRoot(0), Sata(0), HardDrive(1, {1})}), u"ODD"},
      {"ATAPI", Path({PciRoot(0), Atapi()}), u"ODD"},
      {"messaging subtype 0x20", Path({PciRoot(0), Nvdimm()}), u"HDD"},
      {"USB before the hard drive", UsbStick(), u"USB"},
      {"MAC", Network(), u"LAN"},
      {"hard drive", ShortHardDrive(1), u"HDD"},
      {"NVMe is not in the table, its partition is", Path({PciRoot(0), Nvme(), HardDrive(1, {1})}), u"HDD"},
      {"end-instance passed over", instances, u"LAN"},
      {"CD-ROM is not in the table", Path({CdRom()}), u""},
      {"IPv4 is not in the table", Path({Ipv4()}), u""},
      {"the built-in shell", Path({ShellNode()}), u""},
  };
  for (const Case& c : cases) {
    const CHAR16* name = ActClassNameOfPath(c.path.data(), c.path.size());
    if (c.expected.empty()) {
      EXPECT_EQ(name, kNone) << c.what;
    } else {
      ASSERT_NE(name, kNone) << c.what;
      EXPECT_EQ(std::u16string(name), c.expected) << c.what;
    }
  }
  // A node that runs past the bytes given ends the walk with no class.
  const Bytes usb = UsbStick();
  EXPECT_EQ(ActClassNameOfPath(usb.data(), 12 + 6 + 3), kNone);
  EXPECT_EQ(ActClassNameOfPath(usb.data(), 12 + 6 + 5), kNone);
  EXPECT_EQ(std::u16string(ActClassNameOfPath(usb.data(), 12 + 6 + 6)), u"USB");
  // The class codes stay with their rows.
  ASSERT_NE(FindActClass(3, 0x12), nullptr);
  EXPECT_EQ(FindActClass(3, 0x12)->ClassCode, 3);
  EXPECT_EQ(FindActClass(3, 0x0B)->ClassCode, 2);
  EXPECT_EQ(FindActClass(4, 0x02), nullptr);
}

}  // namespace
