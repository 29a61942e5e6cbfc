// Device path helpers over byte-exact paths.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/device_path.h"
#include "common/pool.h"
#include "tests/common/fake_boot_services.h"

namespace {

using Bytes = std::vector<UINT8>;

// Builds device paths as byte vectors and compares what the helpers return with the exact bytes
// expected. Node and Cat assemble the input, and Dp lends those bytes to a helper without copying,
// so the vector must outlive the pointer. Take goes the other way: it turns a returned pool path
// into bytes and frees it. The helpers reach the pool and the handles through the fake boot
// services in the fixture, which checks after each test that no pool block is left.
const EFI_DEVICE_PATH_PROTOCOL* Dp(const Bytes& b) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
}
// The length covers the 4-byte header and is stored low byte first: a 2-byte payload gives 06 00.
// No end node is added, and nothing is checked, so invalid nodes can be built too.
Bytes Node(UINT8 type, UINT8 sub, Bytes payload = {}) {
  Bytes b = {type, sub, static_cast<UINT8>((payload.size() + 4) & 0xFF), static_cast<UINT8>((payload.size() + 4) >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Subtype 0xFF ends the whole path, while 0x01 below ends only one instance and lets another
// follow.
const Bytes kEnd = {0x7F, 0xFF, 0x04, 0x00};
const Bytes kEndInstance = {0x7F, 0x01, 0x04, 0x00};
const Bytes kPci = Node(1, 1, {0x00, 0x1F});
const Bytes kUsb = Node(3, 5, {0x02, 0x00});

// Takes ownership of a pool path and returns its bytes.
Bytes Take(EFI_DEVICE_PATH_PROTOCOL* p) {
  // A null result becomes an empty vector, so an unexpected failure shows up as a mismatch and not
  // as a crash.
  if (p == nullptr) return {};
  // The owner frees the path on return, after the bytes have been copied out.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> owner(p);
  const UINT8* b = reinterpret_cast<const UINT8*>(p);
  return Bytes(b, b + PathSize(p));
}

// Characters are stored low byte first. Leaving out the terminator gives a node whose length is
// right but whose name never ends.
Bytes FileNode(const std::u16string& name, bool terminated = true) {
  Bytes payload;
  for (char16_t c : name) {
    payload.push_back(static_cast<UINT8>(c & 0xFF));
    payload.push_back(static_cast<UINT8>(c >> 8));
  }
  if (terminated) payload.insert(payload.end(), {0, 0});
  return Node(4, 4, payload);
}

class DevicePathTest : public ::testing::Test {
 protected:
  // Must run while the fake still exists, because its destructor frees leftover blocks itself and
  // would hide a leak.
  void TearDown() override { EXPECT_EQ(testing_support::FakeBootServices::Live, 0) << "pool leak"; }
  testing_support::FakeBootServices fake_;
};

TEST_F(DevicePathTest, PathSize) {
  EXPECT_EQ(PathSize(nullptr), 0u);
  // The bytes after the end node must not count: 6 + 4 + 6 + 4 gives 20, although the buffer holds
  // 22. An end of instance does not stop the walk.
  const Bytes two = Cat({kPci, kEndInstance, kUsb, kEnd, Bytes{0xCC, 0xCC}});
  EXPECT_EQ(PathSize(Dp(two)), kPci.size() + 4 + kUsb.size() + 4);
  // A node of type 0 stops the walk, and the size is that of the nodes before it, here 6 without
  // any end node.
  const Bytes zeroType = Cat({kPci, Node(0, 1), kEnd});
  EXPECT_EQ(PathSize(Dp(zeroType)), kPci.size());
  // A length of 0 would never advance the walk, so it has to stop there as well.
  const Bytes zeroLength = Cat({kPci, Bytes{1, 1, 0, 0}, kEnd});
  EXPECT_EQ(PathSize(Dp(zeroLength)), kPci.size());
  EXPECT_EQ(PathSizeChecked(Dp(two)), PathSize(Dp(two)));
  const Bytes bbs2 = Cat({Node(5, 2), kEnd});
  // The checked variant returns 0 for a path that breaks the validity rules, where the plain one
  // would simply measure it.
  EXPECT_EQ(PathSizeChecked(Dp(bbs2)), 0u);
  EXPECT_EQ(PathSizeChecked(nullptr), 0u);
}

TEST_F(DevicePathTest, CopiesAndJoins) {
  const Bytes one = Cat({kPci, kEnd});
  const Bytes other = Cat({kUsb, kEnd});
  EXPECT_EQ(Take(PathCopy(Dp(one))), one);
  EXPECT_EQ(PathCopy(nullptr), nullptr);
  EXPECT_EQ(Take(PathCopyChecked(Dp(one))), one);
  const Bytes bad = Cat({Node(5, 2), kEnd});
  EXPECT_EQ(PathCopyChecked(Dp(bad)), nullptr);

  EXPECT_EQ(Take(PathJoin(nullptr, nullptr)), kEnd);
  EXPECT_EQ(Take(PathJoin(Dp(one), nullptr)), one);
  EXPECT_EQ(Take(PathJoin(nullptr, Dp(other))), other);
  EXPECT_EQ(Take(PathJoin(Dp(one), Dp(other))), Cat({kPci, kUsb, kEnd}));
  EXPECT_EQ(PathJoin(Dp(one), Dp(bad)), nullptr);
  EXPECT_EQ(PathJoin(Dp(bad), Dp(one)), nullptr);

  EXPECT_EQ(Take(PathAddNode(Dp(one), Dp(kUsb))), Cat({kPci, kUsb, kEnd}));
  EXPECT_EQ(Take(PathAddNode(nullptr, Dp(kUsb))), Cat({kUsb, kEnd}));
  EXPECT_EQ(Take(PathAddNode(Dp(one), nullptr)), one);
  EXPECT_EQ(Take(PathAddNode(nullptr, nullptr)), kEnd);
  const Bytes shortNode = {1, 1, 2, 0};
  EXPECT_EQ(PathAddNode(Dp(one), Dp(shortNode)), nullptr);

  EXPECT_EQ(Take(PathAddInstance(Dp(one), Dp(other))), Cat({kPci, kEndInstance, kUsb, kEnd}));
  EXPECT_EQ(Take(PathAddInstance(nullptr, Dp(other))), other);
  EXPECT_EQ(Take(PathAddInstance(Dp(one), nullptr)), one);
  // An instance whose End-Entire node cannot be reached (a node of type 0 or of length 0 comes
  // first) is not run together with the other: no path at all.
  for (const Bytes& broken : {Cat({kPci, Node(0, 1), kEnd}), Cat({kPci, Bytes{1, 1, 0, 0}, kEnd})}) {
    EXPECT_EQ(PathAddInstance(Dp(broken), Dp(other)), nullptr);
    EXPECT_EQ(PathAddInstance(Dp(one), Dp(broken)), nullptr);
  }
}

TEST_F(DevicePathTest, PathWithFile) {
  EFI_DEVICE_PATH_PROTOCOL* p = PathWithFile(nullptr, u"\\EFI\\BOOT\\BOOTX64.EFI");
  ASSERT_NE(p, nullptr);
  // 21 characters and the terminator take 44 bytes, and the header makes it 48.
  EXPECT_EQ(NodeLength(p), 48);
  const Bytes bytes = Take(p);
  EXPECT_EQ(bytes, Cat({FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI"), kEnd}));

  // Behind the device path of a handle.
  const Bytes disk = Cat({kPci, kUsb, kEnd});
  // The handle values are only keys in the fake's map and are never dereferenced.
  EFI_HANDLE h = reinterpret_cast<EFI_HANDLE>(0x2000);
  fake_.Install(h, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<UINT8*>(disk.data()));
  // This is the installed pointer itself and not a copy, so a caller must not free it.
  EXPECT_EQ(PathOfHandle(h), Dp(disk));
  EXPECT_EQ(Take(PathWithFile(h, u"\\a")), Cat({kPci, kUsb, FileNode(u"\\a"), kEnd}));
  EXPECT_EQ(PathOfHandle(reinterpret_cast<EFI_HANDLE>(0x3000)), nullptr);
  // A handle without a path gives the file path alone; one whose path is not valid gives NULL,
  // as the join would.
  EXPECT_EQ(Take(PathWithFile(reinterpret_cast<EFI_HANDLE>(0x3000), u"\\a")), Cat({FileNode(u"\\a"), kEnd}));
  // The first node is complete with its 6 bytes, but the end node claims a length of 5 instead of
  // 4.
  const Bytes cut = {1, 1, 6, 0, 0, 0x1F, 0x7F, 0xFF, 0x05, 0x00};
  fake_.Install(reinterpret_cast<EFI_HANDLE>(0x4000), EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<UINT8*>(cut.data()));
  EXPECT_EQ(PathWithFile(reinterpret_cast<EFI_HANDLE>(0x4000), u"\\a"), nullptr);

  EXPECT_EQ(PathWithFile(nullptr, nullptr), nullptr);
  // A name whose node length would not fit 16 bits.
  std::u16string longName(0x8000, u'a');
  // 0x8000 characters take 0x10000 bytes before terminator and header are added, above the 0xFFFF
  // that the length field can hold.
  EXPECT_EQ(PathWithFile(nullptr, longName.c_str()), nullptr);
}

TEST_F(DevicePathTest, PoolExhaustionGivesNull) {
  const Bytes one = Cat({kPci, kEnd});
  // Zero makes each allocation fail from here on. The counter is static, and the next fixture's
  // constructor sets it back to -1.
  testing_support::FakeBootServices::FailAfter = 0;
  EXPECT_EQ(PathCopy(Dp(one)), nullptr);
  EXPECT_EQ(PathJoin(Dp(one), Dp(one)), nullptr);
  EXPECT_EQ(PathWithFile(nullptr, u"x"), nullptr);
  // Install writes to an ordinary map and not to the pool, so it still works here.
  fake_.Install(reinterpret_cast<EFI_HANDLE>(0x2000), EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<UINT8*>(one.data()));
  EXPECT_EQ(PathWithFile(reinterpret_cast<EFI_HANDLE>(0x2000), u"x"), nullptr);
}

// Pairs one path with the answers of two checks. In this table a valid path is also well formed,
// but not the reverse: well-formedness looks at node types and minimum lengths, while validity
// adds the rules for subtypes, end nodes and file names.
struct ValidityCase {
  const char* Name;
  Bytes Path;
  bool Valid;
  bool WellFormed;
};

TEST_F(DevicePathTest, ValidityRules) {
  // Neighbouring rows pin the borders: messaging subtype 32 passes and 33 fails, media 9 passes
  // and 10 fails, ACPI 4 passes and 5 fails. Type 6 and length 3 fail both checks because the walk
  // itself cannot accept them.
  const ValidityCase cases[] = {
      {"end only", kEnd, true, true},
      {"two instances", Cat({kPci, kEndInstance, kUsb, kEnd}), true, true},
      {"file name terminated", Cat({FileNode(u"\\x"), kEnd}), true, true},
      {"file name not terminated", Cat({FileNode(u"\\x", false), kEnd}), false, true},
      {"file node without name", Cat({Node(4, 4), kEnd}), false, true},
      {"bbs subtype 2", Cat({Node(5, 2), kEnd}), false, true},
      {"bbs subtype 1", Cat({Node(5, 1, {0, 0}), kEnd}), true, true},
      {"end instance length 5", Cat({kPci, Bytes{0x7F, 0x01, 0x05, 0x00, 0x00}, kEnd}), false, true},
      {"other end subtype", Cat({kPci, Bytes{0x7F, 0x02, 0x04, 0x00}, kEnd}), false, true},
      {"end entire length 5", Cat({kPci, Bytes{0x7F, 0xFF, 0x05, 0x00, 0x00}}), false, true},
      {"node of length 3", Cat({Bytes{1, 1, 3, 0}, kEnd}), false, false},
      {"type 6", Cat({Node(6, 1), kEnd}), false, false},
      {"type 0", Cat({Node(0, 1), kEnd}), false, false},
      {"hardware subtype 7", Cat({Node(1, 7), kEnd}), false, true},
      {"hardware subtype 0", Cat({Node(1, 0), kEnd}), false, true},
      {"acpi subtype 4", Cat({Node(2, 4, {0, 0, 0, 0}), kEnd}), true, true},
      {"acpi subtype 5", Cat({Node(2, 5), kEnd}), false, true},
      {"messaging subtype 32", Cat({Node(3, 32), kEnd}), true, true},
      {"messaging subtype 33", Cat({Node(3, 33), kEnd}), false, true},
      {"media subtype 9", Cat({Node(4, 9), kEnd}), true, true},
      {"media subtype 10", Cat({Node(4, 10), kEnd}), false, true},
  };
  for (const ValidityCase& c : cases) {
    EXPECT_EQ(PathIsValid(Dp(c.Path)), c.Valid) << c.Name;
    EXPECT_EQ(PathIsWellFormed(Dp(c.Path)), c.WellFormed ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << c.Name;
  }
  EXPECT_FALSE(PathIsValid(nullptr));
  // Null is an error status here and not a crash or a pass.
  EXPECT_EQ(PathIsWellFormed(nullptr), EFI_INVALID_PARAMETER);
}

// 0x10000 bytes of nodes pass, 0x10001 do not; the walk reads nothing beyond the limit.
TEST_F(DevicePathTest, WellFormedLimit) {
  // The lengths include the 4-byte header, so 4 is the smallest usable value; anything less would
  // wrap the payload size.
  auto pathOf = [](std::initializer_list<UINTN> nodeLengths) {
    Bytes p;
    for (UINTN n : nodeLengths) {
      const Bytes node = Node(1, 4, Bytes(n - 4, 0));
      p.insert(p.end(), node.begin(), node.end());
    }
    p.insert(p.end(), kEnd.begin(), kEnd.end());
    return p;
  };
  // Two nodes are needed because one length field cannot express 0x10000. The end node is not
  // counted against the limit, hence 0x10004 bytes in total.
  const Bytes atLimit = pathOf({0x8000, 0x8000});
  EXPECT_EQ(atLimit.size(), 0x10004u);
  EXPECT_EQ(PathIsWellFormed(Dp(atLimit)), EFI_SUCCESS);
  // 0x8000 + 0x7FFD + 4 is 0x10001, one byte over the limit.
  const Bytes over = pathOf({0x8000, 0x7FFD, 4});
  EXPECT_EQ(over.size(), 0x10005u);
  EXPECT_EQ(PathIsWellFormed(Dp(over)), EFI_INVALID_PARAMETER);

  // A path without an end, exactly as long as the limit allows plus one node: the walk stops
  // at the limit instead of running on (the allocation ends right after the last node).
  Bytes endless;
  // This makes 0x4001 nodes of 4 bytes, 0x10004 bytes in total, with no end node among them.
  for (int i = 0; i < 0x10000 / 4 + 1; ++i) endless.insert(endless.end(), {1, 1, 4, 0});
  EXPECT_EQ(PathIsWellFormed(Dp(endless)), EFI_INVALID_PARAMETER);
}

}  // namespace
