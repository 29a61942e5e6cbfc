// Step WriteDefaultBootOrder: the list sorted by group key and legacy index, and its numbers
// published, visible options first, a legacy group once.
#include "tests/orders/orders_fixture.h"

namespace {

using namespace orders_test;

constexpr uint32_t kHidden = LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN;

class DefaultOrderTest : public OrdersTest {
 protected:
  BootOption* Keyed(uint16_t number, uint32_t key, uint16_t legacyIndex = kNoLegacyIndex,
                    uint32_t attributes = LOAD_OPTION_ACTIVE) {
    BootOption* o = Add(UsbStick(), number, u"option", attributes);
    o->GroupKey = key;
    o->LegacyIndex = legacyIndex;
    return o;
  }
  std::vector<uint16_t> Published() { return OrderOf(u"DefaultBootOrder", DEFAULT_BOOT_ORDER_GUID); }
};

TEST_F(DefaultOrderTest, AnEmptyListDeletesTheVariable) {
  PutVariable(u"DefaultBootOrder", DEFAULT_BOOT_ORDER_GUID, NumberBytes({1, 2}));
  Run(WriteDefaultBootOrder);
  EXPECT_EQ(Variable(u"DefaultBootOrder", DEFAULT_BOOT_ORDER_GUID), nullptr);
}

TEST_F(DefaultOrderTest, TheListIsSortedByGroupKeyThenLegacyIndexAndKeepsThatOrder) {
  Keyed(1, 0x00040100);
  Keyed(2, 0x00010101);
  Keyed(3, 0x00080001, 5);
  Keyed(4, 0x00080001, 2);
  Keyed(5, 0x00010101);  // equal keys to 2: stays behind it
  Keyed(6, 0x00000102);
  Run(WriteDefaultBootOrder);
  EXPECT_EQ(ListNumbers(), (std::vector<uint16_t>{6, 2, 5, 1, 4, 3}));
  EXPECT_EQ(Published(), (std::vector<uint16_t>{6, 2, 5, 1, 4, 3}));
  const sim::Variable* v = Variable(u"DefaultBootOrder", DEFAULT_BOOT_ORDER_GUID);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, 7u);
}

TEST_F(DefaultOrderTest, HiddenOptionsComeAfterEveryVisibleOne) {
  Keyed(1, 0x00010100, kNoLegacyIndex, kHidden);
  Keyed(2, 0x00020101);
  Keyed(3, 0x00030102, kNoLegacyIndex, kHidden);
  Keyed(4, 0x00040103);
  Run(WriteDefaultBootOrder);
  EXPECT_EQ(Published(), (std::vector<uint16_t>{2, 4, 1, 3}));
}

TEST_F(DefaultOrderTest, ALegacyGroupAppearsOnceAndTheHiddenPassStartsFromTheLastVisibleNumber) {
  // A group entry behind its two members (entries have no legacy index), all numbered 7.
  Keyed(7, 0x00080001, 0);
  Keyed(7, 0x00080001, 1);
  BootOption* entry = Keyed(7, 0x00080001);
  entry->IsGroupEntry = TRUE;
  Keyed(9, 0x00090002);
  // A hidden option with the number appended last in the visible pass is not repeated; one
  // further on is.
  Keyed(9, 0x000A0005, kNoLegacyIndex, kHidden);
  Keyed(3, 0x000B0005, kNoLegacyIndex, kHidden);
  Keyed(9, 0x000C0005, kNoLegacyIndex, kHidden);
  Run(WriteDefaultBootOrder);
  EXPECT_EQ(Published(), (std::vector<uint16_t>{7, 9, 3, 9}));
}

TEST_F(DefaultOrderTest, OptionsWithoutANumberAreNotListed) {
  Keyed(kUnnumberedOption, 0x00010100);
  Keyed(2, 0x00020101);
  Run(WriteDefaultBootOrder);
  EXPECT_EQ(Published(), std::vector<uint16_t>{2});
}

TEST_F(DefaultOrderTest, WithoutPoolTheStoredOrderStays) {
  PutVariable(u"DefaultBootOrder", DEFAULT_BOOT_ORDER_GUID, NumberBytes({5}));
  Keyed(1, 0x00020101);
  Keyed(2, 0x00010100);
  platform.Faults().FailPoolAllocation(1);
  Run(WriteDefaultBootOrder);
  EXPECT_EQ(Published(), std::vector<uint16_t>{5});
  // The list is sorted all the same: the sort needs no memory.
  EXPECT_EQ(ListNumbers(), (std::vector<uint16_t>{2, 1}));
}

}  // namespace
