// What the formatter and the device path helpers ask of the pool, counted on the platform
// model: formatting and measuring call no service at all; every copy or join makes exactly one
// pool allocation, of the size of the path it returns, and no temporary buffer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/device_path.h"
#include "common/format.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "sim/core/platform.h"

namespace {

using Bytes = std::vector<UINT8>;

// Measures by difference: each test reads the model's call trace or allocation figures, runs the
// helpers and reads the figures again. The fixture binds the utility layer to a simulated platform
// for the time of one test. Path and the node constants supply device paths byte by byte, both as
// input and as expected output. The last test runs a table of closures through one shared set of
// checks, so another helper needs only another row.
const EFI_DEVICE_PATH_PROTOCOL* Dp(const Bytes& b) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data()); }
// Closes the nodes with the end node 7F FF 04 00, so an empty list gives a valid path of four
// bytes.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes p;
  for (const Bytes& n : nodes) p.insert(p.end(), n.begin(), n.end());
  p.insert(p.end(), {0x7F, 0xFF, 0x04, 0x00});
  return p;
}
// A node starts with type, subtype and a 16-bit length, low byte first, that includes this header.
// The length must match the bytes given: 12 here, and 10 for kFile with four header bytes and "a."
// plus terminator.
const Bytes kPciRoot = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
const Bytes kPci = {1, 1, 6, 0, 0, 0x1F};
const Bytes kUsb = {3, 5, 6, 0, 2, 0};
const Bytes kFile = {4, 4, 10, 0, 'a', 0, '.', 0, 0, 0};
// Subtype 1 separates two instances of a path, while FF ends the whole path.
const Bytes kEndInstance = {0x7F, 0x01, 0x04, 0x00};

class PoolUseTest : public ::testing::Test {
 protected:
  PoolUseTest() { UtilityLayerInit(platform_.CoreImageHandle(), platform_.SystemTable()); }
  // Unbinds the layer while platform_ still exists, so it keeps no pointers into a destroyed
  // platform.
  ~PoolUseTest() override { UtilityLayerInit(nullptr, nullptr); }

  // Counts the whole trace whoever called, so an equal number before and after means that no
  // service ran.
  size_t Calls() { return platform_.Trace().Entries().size(); }
  // Counts one service and only calls made as the driver, which leaves out the model's own.
  size_t Count(const char* service) { return platform_.Trace().Count(service, sim::Caller::Driver); }

  sim::Platform platform_;
};

TEST_F(PoolUseTest, FormattingCallsNoServiceAndAllocatesNothing) {
  const EFI_GUID g = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  const EFI_TIME t = {2021, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0};
  CHAR16 wide[64];
  CHAR8 narrow[64];
  // Taken after the fixture has bound the layer, so calls made during setup do not count.
  const size_t calls = Calls();
  const size_t live = platform_.Memory().LiveDriverAllocations();
  EXPECT_GT(FormatUcs2(wide, sizeof(wide), u"Boot%04X %s %a %g", UINT16{0x2A}, u"disk", "x", &g), 0u);
  EXPECT_GT(FormatUcs2(wide, sizeof(wide), u"%t %r %,lu %-8d| %c\n", &t, EFI_NOT_FOUND, UINT64{1234567}, -42,
                       UINTN{'z'}), 0u);
  // The width is the largest UINTN; even this must not lead to a buffer sized by it.
  EXPECT_GT(FormatUcs2(wide, sizeof(wide), u"%*d %.*s %p", ~UINTN{0}, 1, UINTN{2}, u"abc", &g), 0u);
  EXPECT_GT(FormatAscii(narrow, sizeof(narrow), "%g %t %r %08lX %s", &g, &t, EFI_SUCCESS, UINT64{0x1F}, u"wide"), 0u);
  EXPECT_GT(FormatAscii(narrow, sizeof(narrow), RuntimeFormat("%a %u %x"), "run", 7u, 255u), 0u);
  EXPECT_EQ(Calls(), calls) << platform_.Trace().ToString();
  EXPECT_EQ(platform_.Memory().LiveDriverAllocations(), live);
}

TEST_F(PoolUseTest, MeasuringAndTestingPathsCallsNoService) {
  const Bytes twoInstances = Path({kPciRoot, kPci, kEndInstance, kPciRoot, kUsb, kFile});
  // The second node has length 4, a bare header without data, which takes the helpers through
  // their handling of odd paths.
  const Bytes broken = Path({kPci, {5, 2, 4, 0}});
  const size_t calls = Calls();
  for (const Bytes* p : {&twoInstances, &broken}) {
    // The results are dropped on purpose: only the cost in service calls matters here.
    PathSize(Dp(*p));
    PathSizeChecked(Dp(*p));
    PathIsValid(Dp(*p));
    PathIsWellFormed(Dp(*p));
  }
  EXPECT_EQ(Calls(), calls) << platform_.Trace().ToString();
}

struct BuildCase {
  const char* Name;
  // The call is deferred, so that the loop can read the counters just before it runs.
  std::function<EFI_DEVICE_PATH_PROTOCOL*()> Build;
  Bytes Expected;
};

TEST_F(PoolUseTest, EveryCopyOrJoinAllocatesOneBufferOfTheFinalSize) {
  const Bytes device = Path({kPciRoot, kPci, kUsb});
  const Bytes file = Path({kFile});
  const Bytes two = Path({kPciRoot, kPci, kEndInstance, kPciRoot, kUsb});
  const Bytes joined = Path({kPciRoot, kPci, kUsb, kFile});
  const Bytes end = Path({});
  EFI_HANDLE disk = nullptr;
  // The handle stores the address of device's bytes, so the vector must stay unchanged while the
  // handle is in use. The const_cast is there only because the interface parameter is not const.
  ASSERT_EQ(platform_.BootServices()->InstallProtocolInterface(&disk, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                               EFI_NATIVE_INTERFACE, const_cast<UINT8*>(device.data())),
            EFI_SUCCESS);
  // The closures capture local paths by reference and must run before this function returns. The
  // temporary paths given to PathAddInstance live until its return expression is done.
  const BuildCase cases[] = {
      {"PathCopy", [&] { return PathCopy(Dp(device)); }, device},
      {"PathCopy of two instances", [&] { return PathCopy(Dp(two)); }, two},
      {"PathCopyChecked", [&] { return PathCopyChecked(Dp(device)); }, device},
      {"PathJoin", [&] { return PathJoin(Dp(device), Dp(file)); }, joined},
      {"PathJoin of NULL and NULL", [&] { return PathJoin(nullptr, nullptr); }, end},
      {"PathJoin of a path and NULL", [&] { return PathJoin(Dp(device), nullptr); }, device},
      {"PathJoin of NULL and a path", [&] { return PathJoin(nullptr, Dp(file)); }, file},
      {"PathAddNode", [&] { return PathAddNode(Dp(device), Dp(kFile)); }, joined},
      {"PathAddNode of NULL node", [&] { return PathAddNode(Dp(device), nullptr); }, device},
      {"PathAddInstance", [&] { return PathAddInstance(Dp(Path({kPciRoot, kPci})), Dp(Path({kPciRoot, kUsb}))); }, two},
      {"PathWithFile without a handle", [&] { return PathWithFile(nullptr, u"a."); }, file},
      {"PathWithFile behind a handle", [&] { return PathWithFile(disk, u"a."); }, joined},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The trace keeps growing over the cases, so each case takes its own starting figures.
    const size_t allocations = Count("AllocatePool");
    const size_t pages = Count("AllocatePages");
    const size_t frees = Count("FreePool");
    EFI_DEVICE_PATH_PROTOCOL* out = c.Build();
    ASSERT_NE(out, nullptr);
    // Frees the result at the end of the round, after the FreePool count is compared, so this
    // release is not mistaken for a temporary buffer.
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> owner(out);
    EXPECT_EQ(Count("AllocatePool") - allocations, 1u);
    EXPECT_EQ(Count("AllocatePages"), pages);
    EXPECT_EQ(Count("FreePool"), frees) << "a temporary buffer was made";
    const auto* block = platform_.Memory().FindPool(out);
    ASSERT_NE(block, nullptr);
    // The exact block size rules out a buffer that was made too large and filled only in part.
    EXPECT_EQ(block->size, c.Expected.size());
    EXPECT_EQ(Bytes(reinterpret_cast<const UINT8*>(out), reinterpret_cast<const UINT8*>(out) + c.Expected.size()),
              c.Expected);
  }
}

}  // namespace
