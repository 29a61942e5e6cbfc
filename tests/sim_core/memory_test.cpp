// Pool and pages, the memory map and its key, accounting, misuse reports.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "tests/sim_core/fixture.h"

namespace sim_test {
namespace {

using CoreMemory = PlatformTest;

// Asks for the map twice: a call with size zero and no buffer fails but reports the size needed,
// and the second call fills a buffer of that size. The buffer is a vector on the host heap, so no
// platform allocation comes between the calls to make the map grow. The key handed back belongs to
// the second call, the one whose descriptors are returned.
std::vector<EFI_MEMORY_DESCRIPTOR> Map(EFI_BOOT_SERVICES* bs, UINTN* key = nullptr) {
  UINTN size = 0, k, dsize;
  UINT32 version;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &k, &dsize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(size, 0u);
  EXPECT_GE(dsize, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
  std::vector<uint8_t> buf(size);
  EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &k,
                             &dsize, &version),
            EFI_SUCCESS);
  if (key) *key = k;
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  // The stride is the reported descriptor size, which may exceed the struct. With a 40-byte struct
  // and a stride of 48, entries start at 0, 48 and 96, so plain array indexing would misread the
  // second one.
  for (UINTN off = 0; off < size; off += dsize)
    out.push_back(*reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data() + off));
  return out;
}

// Pool is accounted in the bytes requested, without rounding to pages or adding overhead, and
// separately for each memory type.
TEST_F(CoreMemory, PoolIsUsableMemoryAccountedByType) {
  VOID* a;
  VOID* b;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePool(EfiRuntimeServicesData, 50, &b), EFI_SUCCESS);
  std::memset(a, 0xAB, 100);
  EXPECT_EQ(platform_.Memory().LiveBytes(EfiBootServicesData), 100u);
  EXPECT_EQ(platform_.Memory().LiveBytes(EfiRuntimeServicesData), 50u);
  EXPECT_EQ(platform_.Memory().LiveDriverAllocations(), 2u);
  EXPECT_EQ(bs_->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(platform_.Memory().LiveDriverAllocations(), 0u);
}

// Each bad free must both return an error and leave an entry in the trace, hence two errors for
// the freed pointer and the stack address.
TEST_F(CoreMemory, FreeingWhatIsNotALivePoolAllocationIsReported) {
  VOID* a;
  bs_->AllocatePool(EfiBootServicesData, 8, &a);
  bs_->FreePool(a);
  int on_stack;
  EXPECT_EQ(bs_->FreePool(a), EFI_INVALID_PARAMETER);  // double free
  EXPECT_EQ(bs_->FreePool(&on_stack), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform_.Trace().Errors().size(), 2u);
}

// Runs the same types through pool and pages, since both must apply the same rule. The last three
// rows pin the edges: 0x6FFFFFFF is still refused, while 0x70000000 and values above 0x80000000
// are accepted although they have no enumerator.
TEST_F(CoreMemory, AllocationArgumentRules) {
  VOID* p;
  struct Case {
    UINT32 type;
    EFI_STATUS expected;
  } cases[] = {
      {EfiLoaderData, EFI_SUCCESS},          {EfiBootServicesCode, EFI_SUCCESS},
      {EfiACPIMemoryNVS, EFI_SUCCESS},       {EfiConventionalMemory, EFI_INVALID_PARAMETER},
      {EfiPersistentMemory, EFI_INVALID_PARAMETER}, {EfiMaxMemoryType, EFI_INVALID_PARAMETER},
      {0x6FFFFFFF, EFI_INVALID_PARAMETER},   {0x70000000, EFI_SUCCESS},
      {0x80000001, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    EFI_STATUS st = bs_->AllocatePool(static_cast<EFI_MEMORY_TYPE>(c.type), 16, &p);
    EXPECT_EQ(st, c.expected) << std::hex << c.type;
    if (st == EFI_SUCCESS) bs_->FreePool(p);
    EFI_PHYSICAL_ADDRESS a = 0;
    st = bs_->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(c.type), 1, &a);
    EXPECT_EQ(st, c.expected) << std::hex << c.type;
    if (st == EFI_SUCCESS) bs_->FreePages(a, 1);
  }
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  // One tebibyte is a well-formed request that cannot be met, so the status differs from the one
  // for bad arguments.
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 1ull << 40, &p), EFI_OUT_OF_RESOURCES);
}

TEST_F(CoreMemory, PagesAnyBelowAndAt) {
  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &any), EFI_SUCCESS);
  EXPECT_EQ(any & EFI_PAGE_MASK, 0u);
  std::memset(reinterpret_cast<void*>(any), 1, 3 * EFI_PAGE_SIZE);

  // For AllocateMaxAddress the variable is both input and output: it goes in as the highest
  // address the block may touch and comes back as the start of the block.
  EFI_PHYSICAL_ADDRESS below = 0xFFFFFFFF;
  ASSERT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &below), EFI_SUCCESS);
  // The limit applies to the last byte of the block, not to its start, so two pages must end at or
  // below 0xFFFFFFFF.
  EXPECT_LE(below + 2 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFu);

  // At an address: a free one works, a taken one is refused.
  void* probe = mmap(nullptr, 4 * EFI_PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  // The host picks a range it has free, and unmapping it gives the test an address that the
  // platform can then claim. The allocation below relies on nothing else being mapped there in
  // between.
  munmap(probe, 4 * EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS at = reinterpret_cast<uint64_t>(probe);
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderCode, 4, &at), EFI_SUCCESS);
  EXPECT_EQ(at, reinterpret_cast<uint64_t>(probe));
  EFI_PHYSICAL_ADDRESS again = at;
  EXPECT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &again), EFI_NOT_FOUND);
  // A misaligned address gets EFI_NOT_FOUND here, whereas FreePages below answers a misaligned
  // address with EFI_INVALID_PARAMETER.
  EFI_PHYSICAL_ADDRESS odd = at + 1;
  EXPECT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &odd), EFI_NOT_FOUND);

  // Freeing part of an allocation keeps the rest.
  EXPECT_EQ(bs_->FreePages(at + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  // Pages 1 and 2 of the four are gone, so pages 0 and 3 remain as two separate pieces, 8192 bytes
  // together. They are freed one by one below.
  EXPECT_EQ(platform_.Memory().LiveBytes(EfiLoaderCode), 2 * EFI_PAGE_SIZE);
  // Page 1 was already given back, so an aligned address that is no longer allocated reports
  // EFI_NOT_FOUND.
  EXPECT_EQ(bs_->FreePages(at + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->FreePages(at + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->FreePages(at, 1), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePages(at + 3 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePages(any, 3), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePages(below, 2), EFI_SUCCESS);
  EXPECT_EQ(platform_.Memory().LivePageAllocations(), 0u);
}

TEST_F(CoreMemory, MemoryMapIsSortedWithoutOverlapsAndShowsAllocations) {
  UINTN key0;
  auto before = Map(bs_, &key0);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, 5, &pages), EFI_SUCCESS);
  VOID* pool;
  ASSERT_EQ(bs_->AllocatePool(EfiRuntimeServicesData, 10000, &pool), EFI_SUCCESS);
  UINTN key1;
  auto after = Map(bs_, &key1);
  // The two allocations between the snapshots must change the key, because ExitBootServices relies
  // on it to detect an outdated map.
  EXPECT_NE(key0, key1);
  // Gaps between descriptors are allowed; a start below the previous end is not. This one
  // comparison covers both the order and the overlaps.
  for (size_t i = 1; i < after.size(); ++i)
    EXPECT_GE(after[i].PhysicalStart,
              after[i - 1].PhysicalStart + after[i - 1].NumberOfPages * EFI_PAGE_SIZE);
  bool found = false;
  // Looks for the descriptor that contains the address instead of one that starts there, and
  // accepts more than five pages, so a merge with neighbours of the same type would still pass.
  for (const auto& d : after)
    if (d.PhysicalStart <= pages && pages < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE)
      found = d.Type == EfiACPIReclaimMemory && d.NumberOfPages >= 5;
  EXPECT_TRUE(found);
  uint64_t runtime_pages = 0;
  for (const auto& d : after)
    if (d.Type == EfiRuntimeServicesData) {
      runtime_pages += d.NumberOfPages;
      EXPECT_TRUE(d.Attribute & EFI_MEMORY_RUNTIME);
    }
  // The platform may hold runtime data of its own, so the pool's share is measured as the growth
  // over the first snapshot. 10000 / 4096 is about 2.4, rounded up to 3.
  uint64_t runtime_before = 0;
  for (const auto& d : before)
    if (d.Type == EfiRuntimeServicesData) runtime_before += d.NumberOfPages;
  EXPECT_EQ(runtime_pages, runtime_before + 3);  // 10000 bytes of pool: three pages
  bs_->FreePool(pool);
  UINTN key2;
  Map(bs_, &key2);
  // Freeing changes the key as well, not just allocating.
  EXPECT_NE(key2, key1);
  bs_->FreePages(pages, 5);
}

TEST_F(CoreMemory, ExitBootServicesChecksTheKeyAndEndsBootServices) {
  struct Ctx {
    int exit = 0, before = 0;
  } ctx;
  // EFI calls its notify functions with the Microsoft x64 convention. Without the attribute a
  // lambda built for a System V host would look for the context pointer in the wrong register.
  auto on_exit = [](EFI_EVENT, VOID* c) __attribute__((ms_abi)) { ++static_cast<Ctx*>(c)->exit; };
  auto on_before = [](EFI_EVENT, VOID* c) __attribute__((ms_abi)) { ++static_cast<Ctx*>(c)->before; };
  EFI_EVENT e1, e2, e3;
  ASSERT_EQ(bs_->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, on_exit, &ctx, &e1), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, on_exit, &ctx,
                               &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &e2), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, on_before, &ctx,
                               &EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, &e3), EFI_SUCCESS);
  UINTN key;
  Map(bs_, &key);
  // A wrong key is refused only after the before-exit group has been signalled, so that counter is
  // already 1 while the exit handlers have not run.
  EXPECT_EQ(bs_->ExitBootServices(platform_.CoreImageHandle(), key + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ctx.exit, 0);
  EXPECT_EQ(ctx.before, 1);
  EXPECT_TRUE(platform_.BootServicesActive());
  // The key is still good because the failed attempt did not change the map. Both exit events
  // fire, one created by type and one by group, which makes 2, and the before-exit group is not
  // signalled again.
  ASSERT_EQ(bs_->ExitBootServices(platform_.CoreImageHandle(), key), EFI_SUCCESS);
  EXPECT_EQ(ctx.exit, 2);
  EXPECT_EQ(ctx.before, 1);
  EXPECT_FALSE(platform_.BootServicesActive());
  EXPECT_EQ(st_->BootServices, nullptr);
  VOID* p;
  // The test kept its own pointer to the table, so it can still call after the system table's
  // pointer was cleared. The call fails and becomes the one error in the trace; the refused exit
  // added none.
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &p), EFI_UNSUPPORTED);
  ASSERT_EQ(platform_.Trace().Errors().size(), 1u);
  EXPECT_EQ(platform_.Trace().Errors()[0]->service, "AllocatePool");
}

}  // namespace
}  // namespace sim_test
