// The bounded path view over byte-exact paths: every walk, test and copy stays inside the size
// the bytes came with. Paths are placed at the very end of a read-only page followed by an
// inaccessible one, so a read past the size or a write into the caller's bytes faults.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/device_path.h"
#include "common/path_view.h"
#include "common/pool.h"
#include "tests/common/fake_boot_services.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes Node(UINT8 type, UINT8 sub, Bytes payload = {}) {
  const size_t length = payload.size() + 4;
  Bytes b = {type, sub, static_cast<UINT8>(length & 0xFF), static_cast<UINT8>(length >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes FileNode(const std::u16string& name, bool terminated = true) {
  Bytes payload;
  for (char16_t c : name) payload.insert(payload.end(), {static_cast<UINT8>(c & 0xFF), static_cast<UINT8>(c >> 8)});
  if (terminated) payload.insert(payload.end(), {0, 0});
  return Node(4, 4, payload);
}
const Bytes kEnd = {0x7F, 0xFF, 0x04, 0x00};
const Bytes kEndInstance = {0x7F, 0x01, 0x04, 0x00};
const Bytes kPci = Node(1, 1, {0x00, 0x1F});
const Bytes kUsb = Node(3, 5, {0x02, 0x00});
const Bytes kFile = FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI");

// Bytes at the end of a read-only page, with an inaccessible page right behind them.
class GuardedBytes {
 public:
  explicit GuardedBytes(const Bytes& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (bytes.size() + page - 1) / page + 1;
    base_ = static_cast<UINT8*>(mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    guard_ = base_ + (pages_ - 1) * page;
    data_ = guard_ - bytes.size();
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    mprotect(base_, (pages_ - 1) * page, PROT_READ);
    mprotect(guard_, page, PROT_NONE);
    size_ = bytes.size();
    page_ = page;
  }
  ~GuardedBytes() { munmap(base_, pages_ * page_); }
  PathView View() const { return PathView(data_, size_); }

 private:
  UINT8* base_;
  UINT8* guard_;
  UINT8* data_;
  size_t size_, pages_, page_;
};

Bytes Take(EFI_DEVICE_PATH_PROTOCOL* p, size_t size) {
  if (p == nullptr) return {};
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> owner(p);
  const UINT8* b = reinterpret_cast<const UINT8*>(p);
  return Bytes(b, b + size);
}

class PathViewTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(testing_support::FakeBootServices::Live, 0) << "pool leak"; }
  testing_support::FakeBootServices fake_;
};

TEST_F(PathViewTest, FirstPathSizeAndValidity) {
  struct Case {
    const char* Name;
    Bytes Path;
    size_t FirstPath;  // 0: not well formed
    bool Valid;
  };
  const std::vector<Case> cases = {
      {"one node", Cat({kPci, kEnd}), 10, true},
      {"two instances", Cat({kPci, kEndInstance, kUsb, kEnd}), 20, true},
      {"file path", Cat({kPci, kFile, kEnd}), 6 + kFile.size() + 4, true},
      {"bytes behind the path", Cat({kPci, kEnd, kUsb}), 10, true},
      {"no End node", kPci, 0, false},
      {"node shorter than its header", Cat({Bytes{1, 1, 3, 0}, kEnd}), 0, false},
      {"node length past the size", Cat({Bytes{1, 1, 0x40, 0}, kEnd}), 0, false},
      {"End-Entire past the size", Cat({kPci, Bytes{0x7F, 0xFF, 8, 0}}), 0, false},
      {"unknown type", Cat({Node(6, 1), kEnd}), 0, false},
      {"BBS subtype 2", Cat({Node(5, 2), kEnd}), 8, false},
      {"End-Instance of 5 bytes", Cat({kPci, Node(0x7F, 1, {0}), kUsb, kEnd}), 21, false},
      {"unterminated file name", Cat({FileNode(u"x", false), kEnd}), 10, false},
      {"End-Entire of 6 bytes", Cat({kPci, Node(0x7F, 0xFF, {0, 0})}), 12, false},
      {"empty", {}, 0, false},
  };
  for (const Case& c : cases) {
    GuardedBytes bytes(c.Path);
    const PathView view = bytes.View();
    EXPECT_EQ(view.FirstPathSize(), c.FirstPath) << c.Name;
    EXPECT_EQ(view.IsWellFormed(), c.FirstPath != 0) << c.Name;
    EXPECT_EQ(view.IsValid(), c.Valid) << c.Name;
    EXPECT_EQ(view.FirstPath().Size(), c.FirstPath) << c.Name;
  }
}

TEST_F(PathViewTest, NodesOver64KiBAreNotWellFormed) {
  // 16 nodes of 0x1000 bytes are exactly the limit; one more byte of nodes is over it.
  Bytes atLimit;
  for (int i = 0; i < 16; ++i) {
    Bytes node = Node(1, 4, Bytes(0x1000 - 4, 0));
    atLimit.insert(atLimit.end(), node.begin(), node.end());
  }
  Bytes over = Cat({atLimit, Node(1, 1, {0, 0}), kEnd});
  atLimit = Cat({atLimit, kEnd});
  EXPECT_EQ(PathView(atLimit.data(), atLimit.size()).FirstPathSize(), atLimit.size());
  EXPECT_EQ(PathView(over.data(), over.size()).FirstPathSize(), 0u);
}

// Every prefix of a list of paths is walked without a read past it, and is well formed only
// where a whole path ends inside it.
TEST_F(PathViewTest, EveryCutOfAListStaysInside) {
  const Bytes first = Cat({kPci, kUsb, kEndInstance, kPci, kEnd});
  const Bytes second = Cat({kPci, kFile, kEnd});
  const Bytes list = Cat({first, second});
  for (size_t cut = 0; cut <= list.size(); ++cut) {
    GuardedBytes bytes(Bytes(list.begin(), list.begin() + cut));
    const PathView view = bytes.View();
    EXPECT_EQ(view.FirstPathSize(), cut >= first.size() ? first.size() : 0u) << cut;
    EXPECT_EQ(view.IsWellFormedList(), cut == first.size() || cut == list.size()) << cut;
    size_t paths = 0;
    for (PathView p = view.FirstPath(); !p.Empty(); p = view.PathAfter(p)) ++paths;
    EXPECT_EQ(paths, cut == list.size() ? 2u : cut >= first.size() ? 1u : 0u) << cut;
    size_t nodes = 0;
    for (PathNodeWalk n(view); n.Node() != nullptr; n.Next()) ++nodes;
    EXPECT_EQ(nodes, cut >= 12 ? 2u : cut >= 6 ? 1u : 0u) << cut;
    size_t instances = 0;
    for (PathInstanceWalk i(view); i.Next();) ++instances;
    EXPECT_EQ(instances, cut >= first.size() ? 2u : cut >= 16 ? 1u : 0u) << cut;
    (void)view.IsValid();
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> copy(view.CopyFirstPath());
    EXPECT_EQ(copy.Get() != nullptr, cut >= first.size()) << cut;
  }
}

TEST_F(PathViewTest, ListsMustBeFilledByWellFormedPaths) {
  struct Case {
    const char* Name;
    Bytes List;
    bool WellFormed;
  };
  const std::vector<Case> cases = {
      {"one path", Cat({kPci, kEnd}), true},
      {"marker, path, identity", Cat({Node(1, 4, Bytes(16, 0xAA)), kEnd, kPci, kFile, kEnd, Node(1, 4, Bytes(20, 1)), kEnd}), true},
      {"stray bytes at the end", Cat({kPci, kEnd, Bytes{0, 0}}), false},
      {"second path not well formed", Cat({kPci, kEnd, Node(9, 1), kEnd}), false},
      {"ends on End-Instance", Cat({kPci, kEndInstance}), false},
  };
  for (const Case& c : cases) {
    GuardedBytes bytes(c.List);
    EXPECT_EQ(bytes.View().IsWellFormedList(), c.WellFormed) << c.Name;
  }
}

TEST_F(PathViewTest, WalksNodesAndInstances) {
  const Bytes path = Cat({kPci, kUsb, kEndInstance, kPci, kFile, kEnd});
  GuardedBytes bytes(path);
  const PathView view = bytes.View();

  std::vector<UINT8> types;
  PathNodeWalk n(view);
  for (; n.Node() != nullptr; n.Next()) types.push_back(n.Node()->Type);
  EXPECT_EQ(types, (std::vector<UINT8>{1, 3}));
  ASSERT_NE(n.End(), nullptr);
  EXPECT_EQ(n.End()->SubType, 0x01);
  EXPECT_EQ(n.Offset(), 12u);
  // The walk from the second instance on.
  types.clear();
  for (PathNodeWalk m(view, 16); m.Node() != nullptr; m.Next()) types.push_back(m.Node()->SubType);
  EXPECT_EQ(types, (std::vector<UINT8>{1, 4}));

  // Every node of every instance, the End-Instance node passed over.
  types.clear();
  PathNodeWalk all(view);
  do {
    for (; all.Node() != nullptr; all.Next()) types.push_back(all.Node()->SubType);
  } while (all.NextInstance());
  EXPECT_EQ(types, (std::vector<UINT8>{1, 5, 1, 4}));
  EXPECT_TRUE(IsEndEntireNode(all.End()));

  std::vector<Bytes> instances;
  std::vector<bool> last;
  for (PathInstanceWalk i(view); i.Next();) {
    instances.push_back(Take(i.Instance().CopyAsPath(), i.Instance().Size()));
    last.push_back(i.Last());
  }
  EXPECT_EQ(instances, (std::vector<Bytes>{Cat({kPci, kUsb, kEnd}), Cat({kPci, kFile, kEnd})}));
  EXPECT_EQ(last, (std::vector<bool>{false, true}));
  // The caller's bytes are untouched (the page is read-only: a write would have faulted).
  EXPECT_EQ(std::memcmp(view.Data(), path.data(), path.size()), 0);
}

TEST_F(PathViewTest, CopiesNeedAWholePathAndThePool) {
  const Bytes path = Cat({kPci, kEnd, kUsb});
  GuardedBytes bytes(path);
  EXPECT_EQ(Take(bytes.View().CopyFirstPath(), 10), Cat({kPci, kEnd}));
  GuardedBytes cut(Bytes(path.begin(), path.end() - 1));
  EXPECT_EQ(cut.View().CopyAsPath(), nullptr) << "does not end with an End node";
  testing_support::FakeBootServices::FailAfter = 0;
  EXPECT_EQ(bytes.View().CopyFirstPath(), nullptr);
  EXPECT_EQ(bytes.View().FirstPath().CopyAsPath(), nullptr);
  testing_support::FakeBootServices::FailAfter = -1;
}

}  // namespace
