// Device path text: every node form of the corpus, and the walk's own rules.
#include <string>

#include "common/pool.h"
#include "imgsec/devpath_text.h"
#include "tests/imgsec/devpath_corpus.h"
#include "tests/imgsec/imgsec_world.h"

namespace imgsec_test {
namespace {

std::string Narrow(const CHAR16* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s < 0x80 ? *s : '?');
  return out;
}

class DevicePathText : public ::testing::Test {
 protected:
  void SetUp() override { UtilityLayerInit(platform_.CoreImageHandle(), platform_.SystemTable()); }
  void TearDown() override { UtilityLayerInit(nullptr, nullptr); }
  std::string Text(const std::vector<uint8_t>& path, BOOLEAN shortcuts = TRUE) {
    CHAR16* t = DevicePathToText(path.empty() ? nullptr : Dp(path), shortcuts);
    EXPECT_NE(t, nullptr);
    std::string s = Narrow(t);
    FreePool(t);
    return s;
  }
  sim::Platform platform_;
};

TEST_F(DevicePathText, EveryFormOfTheCorpus) {
  for (const CorpusEntry& e : DevicePathCorpus()) EXPECT_EQ(Text(e.Path), e.Text) << e.Name;
}

TEST_F(DevicePathText, NullAndEmptyPathsGiveAnEmptyString) {
  EXPECT_EQ(Text({}), "");
  EXPECT_EQ(Text(MakePath({})), "");
}

TEST_F(DevicePathText, ShortcutsOnlyWhenAllowed) {
  const auto vt100 = MakePath({MakeNode(3, 10, {0x65, 0x60, 0xA6, 0xDF, 0x19, 0xB4, 0xD3, 0x11, 0x9A, 0x2D, 0x00, 0x90,
                                                0x27, 0x3F, 0xC1, 0x4D})});
  EXPECT_EQ(Text(vt100, TRUE), "VenVt100()");
  EXPECT_EQ(Text(vt100, FALSE), "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)");
}

TEST_F(DevicePathText, UartFlowControlValueThreeWritesNothing) {
  std::vector<uint8_t> body = {0x9D, 0x9A, 0x49, 0x37, 0x2F, 0x54, 0x89, 0x4C, 0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4,
                               3, 0, 0, 0};
  EXPECT_EQ(Text(MakePath({MakeNode(1, 5, {1, 0, 0, 0}), MakeNode(3, 10, body)})), "Ctrl(0x1)/");
}

// A node claiming fewer bytes than its header cannot be stepped over: the text ends before it.
TEST_F(DevicePathText, NodeShorterThanItsHeaderEndsTheText) {
  auto path = MakePath({MakeNode(1, 5, {1, 0, 0, 0})});
  path.insert(path.end() - 4, {1, 1, 2, 0});
  EXPECT_EQ(Text(path), "Ctrl(0x1)");
}

// Fields are read only from inside the node: a truncated node falls back to the generic form.
TEST_F(DevicePathText, TruncatedNodesUseTheGenericForm) {
  EXPECT_EQ(Text(MakePath({MakeNode(4, 1, {1, 0, 0, 0})})), "MediaPath(1,01000000)");
  EXPECT_EQ(Text(MakePath({MakeNode(3, 11, {1, 2, 3})})), "Msg(11,010203)");
}

// The IPv6 node of the older 43-byte layout (no prefix length, no gateway) has the IPv6() form
// without those two fields; a node shorter still falls back to the generic form.
TEST_F(DevicePathText, TheOlderIPv6LayoutHasItsOwnForm) {
  std::vector<uint8_t> body(39, 0);
  body[16] = 0xFE;  // remote fe80::1
  body[17] = 0x80;
  body[31] = 0x01;
  body[3] = 0x02;   // local 0000:0002::
  body[36] = 17;    // UDP
  body[38] = 1;     // stateless auto-configuration
  EXPECT_EQ(Text(MakePath({MakeNode(3, 13, body)})),
            "IPv6(FE80:0000:0000:0000:0000:0000:0000:0001,UDP,StatelessAutoConfigure,"
            "0000:0002:0000:0000:0000:0000:0000:0000)");
  body.pop_back();
  EXPECT_EQ(Text(MakePath({MakeNode(3, 13, body)})).rfind("Msg(13,", 0), 0u);
}

TEST_F(DevicePathText, StringsAreBoundedByTheirNode) {
  // A file path without its terminator, a URI and a BBS description filling their nodes.
  EXPECT_EQ(Text(MakePath({MakeNode(4, 4, {'a', 0, 'b', 0})})), "ab");
  EXPECT_EQ(Text(MakePath({MakeNode(5, 1, {1, 0, 0, 0, 'F', 'D'})})), "BBS(Floppy,FD,0x0)");
}

TEST_F(DevicePathText, PoolTextGrowsGeometrically) {
  sim::DriverScope driver(platform_);
  PoolText t;
  const uint64_t before = platform_.Faults().PoolAllocations();
  std::u16string chunk(40, u'x');
  for (int i = 0; i < 100; ++i) t.Append(chunk.data(), chunk.size());  // 4000 characters
  // 64, then doubling: 64 -> 128 -> ... -> 4096 characters is 7 allocations, not one per append.
  EXPECT_LE(platform_.Faults().PoolAllocations() - before, 7u);
  EXPECT_EQ(t.Length(), 4000u);
  CHAR16* s = t.Take();
  EXPECT_EQ(Narrow(s), std::string(4000, 'x'));
  FreePool(s);
}

TEST_F(DevicePathText, EveryCorpusPathTakesOneAllocation) {
  sim::DriverScope driver(platform_);
  for (const auto& entry : DevicePathCorpus()) {
    const uint64_t before = platform_.Faults().PoolAllocations();
    CHAR16* s = DevicePathToText(Dp(entry.Path), TRUE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(platform_.Faults().PoolAllocations() - before, 1u) << Narrow(s);
    FreePool(s);
  }
}

TEST_F(DevicePathText, LongVendorDataIsWrittenWhole) {
  std::vector<uint8_t> body(16, 0x11);
  body.resize(16 + 600, 0xAB);
  const std::string text = Text(MakePath({MakeNode(1, 4, body)}));
  EXPECT_EQ(text.size(), std::string("VenHw(11111111-1111-1111-1111-111111111111,)").size() + 1200);
  EXPECT_EQ(text.substr(text.size() - 5), "ABAB)");
}

TEST_F(DevicePathText, ExhaustedPoolGivesNull) {
  platform_.Faults().FailPoolAllocation(1);
  sim::DriverScope driver(platform_);
  EXPECT_EQ(DevicePathToText(Dp(DevicePathCorpus().front().Path), TRUE), nullptr);
}

}  // namespace
}  // namespace imgsec_test
