// The memory services as operating-system loaders use them, with the machine's RAM mapped at its
// own addresses: the map's conventional ranges are real memory, AllocateAddress claims exactly
// what it is asked for when that is free, AllocateMaxAddress and AllocateAnyPages give the
// highest free pages below their limit, and the map shows every allocation at its address.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/core/platform.h"

namespace {

constexpr uint64_t kRam = 256ull << 20;

struct Region {
  uint64_t start, end;
  UINT32 type;
};

std::vector<Region> Map(EFI_BOOT_SERVICES* bs, UINTN* key = nullptr) {
  UINTN size = 0, k = 0, dsize = 0;
  UINT32 version = 0;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &k, &dsize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buf(size);
  EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &k, &dsize, &version),
            EFI_SUCCESS);
  if (key) *key = k;
  std::vector<Region> out;
  for (UINTN off = 0; off < size; off += dsize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, buf.data() + off, sizeof d);
    out.push_back({d.PhysicalStart, d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE, d.Type});
  }
  return out;
}

// The type the map shows for [start, end), or -1 when the range is not one type.
int TypeOf(const std::vector<Region>& map, uint64_t start, uint64_t end) {
  for (const Region& r : map)
    if (r.start <= start && end <= r.end) return static_cast<int>(r.type);
  return -1;
}

class PhysicalMemory : public ::testing::Test {
 protected:
  sim::Platform platform_{[] {
    sim::Platform::Options o;
    o.memory_bytes = kRam;
    o.physical_memory = true;
    return o;
  }()};
  EFI_BOOT_SERVICES* bs_ = platform_.BootServices();
};

TEST_F(PhysicalMemory, TheMapsConventionalRamIsMappedAtItsAddresses) {
  ASSERT_TRUE(platform_.Memory().Physical());
  for (const Region& r : Map(bs_)) {
    if (r.type != EfiConventionalMemory) continue;
    EXPECT_GE(r.start, 0x10000u) << "the lowest pages cannot be mapped in a process";
    EXPECT_LE(r.end, kRam);
    // Claimed by address and written: real memory at that address.
    EFI_PHYSICAL_ADDRESS at = r.start;
    ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_SUCCESS) << std::hex << r.start;
    EXPECT_EQ(at, r.start);
    std::memset(reinterpret_cast<void*>(at), 0x5A, EFI_PAGE_SIZE);
    EXPECT_EQ(bs_->FreePages(at, 1), EFI_SUCCESS);
  }
}

TEST_F(PhysicalMemory, AllocationTypesFollowTheMap) {
  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiLoaderCode, 16, &any), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS low = 0x1000000 - 1;
  ASSERT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &low), EFI_SUCCESS);
  EXPECT_LE(low + 4 * EFI_PAGE_SIZE - 1, 0xFFFFFFu);
  EXPECT_EQ(low, 0x1000000u - 4 * EFI_PAGE_SIZE) << "the highest free pages below the limit";
  EXPECT_GT(any, low);

  struct Case {
    const char* what;
    EFI_ALLOCATE_TYPE type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;
    EFI_STATUS expect;
  };
  const Case cases[] = {
      {"inside an allocation", AllocateAddress, 1, any + EFI_PAGE_SIZE, EFI_NOT_FOUND},
      {"overlapping an allocation's start", AllocateAddress, 2, low - EFI_PAGE_SIZE, EFI_NOT_FOUND},
      {"free pages right below it", AllocateAddress, 1, low - EFI_PAGE_SIZE, EFI_SUCCESS},
      {"not page aligned", AllocateAddress, 1, 0x2000100, EFI_NOT_FOUND},
      {"past the end of RAM", AllocateAddress, 1, kRam + 0x100000, EFI_NOT_FOUND},
      {"reserved low memory", AllocateAddress, 1, 0x9F000, EFI_NOT_FOUND},
      {"running into the top of RAM's typed ranges", AllocateAddress, 2, kRam - 6 * (1 << 20) - EFI_PAGE_SIZE,
       EFI_NOT_FOUND},
      {"a limit below all RAM", AllocateMaxAddress, 1, 0xFFFF, EFI_NOT_FOUND},
      {"more than the machine has", AllocateAnyPages, kRam / EFI_PAGE_SIZE, 0, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    EFI_PHYSICAL_ADDRESS at = c.address;
    EXPECT_EQ(bs_->AllocatePages(c.type, EfiLoaderData, c.pages, &at), c.expect) << c.what;
    if (c.expect == EFI_SUCCESS) {
      EXPECT_EQ(at, c.address) << c.what;
      EXPECT_EQ(bs_->FreePages(at, c.pages), EFI_SUCCESS);
    }
  }

  const std::vector<Region> map = Map(bs_);
  EXPECT_EQ(TypeOf(map, any, any + 16 * EFI_PAGE_SIZE), EfiLoaderCode);
  EXPECT_EQ(TypeOf(map, low, low + 4 * EFI_PAGE_SIZE), EfiLoaderData);
  // Pool memory shows in the map too, never over pages in use.
  VOID* pool = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 3 * EFI_PAGE_SIZE, &pool), EFI_SUCCESS);
  const std::vector<Region> withPool = Map(bs_);
  EXPECT_EQ(TypeOf(withPool, any, any + 16 * EFI_PAGE_SIZE), EfiLoaderCode);
  bool poolShown = false;
  for (const Region& r : withPool) poolShown = poolShown || r.type == EfiBootServicesData;
  EXPECT_TRUE(poolShown);
  bs_->FreePool(pool);

  // Freed pages are free again, at the same address, and read as zero.
  std::memset(reinterpret_cast<void*>(any), 0xA5, 16 * EFI_PAGE_SIZE);
  ASSERT_EQ(bs_->FreePages(any, 16), EFI_SUCCESS);
  EXPECT_EQ(TypeOf(Map(bs_), any, any + 16 * EFI_PAGE_SIZE), EfiConventionalMemory);
  EFI_PHYSICAL_ADDRESS again = any;
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiLoaderData, 16, &again), EFI_SUCCESS);
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(any + 5 * EFI_PAGE_SIZE), 0);
}

TEST_F(PhysicalMemory, TheKeyChangesWithEveryChangeAndExitBootServicesChecksIt) {
  UINTN first = 0, second = 0, third = 0;
  Map(bs_, &first);
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &at), EFI_SUCCESS);
  Map(bs_, &second);
  ASSERT_EQ(bs_->FreePages(at, 1), EFI_SUCCESS);
  Map(bs_, &third);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);

  // A boot-service-only variable is gone with the boot services; a runtime one stays.
  constexpr EFI_GUID kVendor = {0x1D3F9E2A, 0x55B1, 0x4C6E, {0x9A, 0x20, 0x3B, 0x7C, 0x11, 0xE0, 0x42, 0x9D}};
  uint8_t one = 1;
  ASSERT_EQ(platform_.RuntimeServices()->SetVariable(const_cast<CHAR16*>(u"LoaderOnly"), const_cast<EFI_GUID*>(&kVendor),
                                                      EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &one),
            EFI_SUCCESS);
  ASSERT_EQ(platform_.RuntimeServices()->SetVariable(
                const_cast<CHAR16*>(u"ForTheOs"), const_cast<EFI_GUID*>(&kVendor),
                EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &one),
            EFI_SUCCESS);

  // A loader that allocates after reading the map holds a stale key.
  UINTN stale = 0, key = 0;
  Map(bs_, &stale);
  VOID* pool = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiLoaderData, 64, &pool), EFI_SUCCESS);
  EXPECT_EQ(bs_->ExitBootServices(platform_.CoreImageHandle(), stale), EFI_INVALID_PARAMETER) << "a stale key";
  EXPECT_TRUE(platform_.BootServicesActive());
  Map(bs_, &key);
  ASSERT_EQ(bs_->ExitBootServices(platform_.CoreImageHandle(), key), EFI_SUCCESS);
  EXPECT_EQ(platform_.SystemTable()->BootServices, nullptr);
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &at), EFI_UNSUPPORTED);
  uint8_t value = 0;
  UINTN size = 1;
  EXPECT_EQ(platform_.RuntimeServices()->GetVariable(const_cast<CHAR16*>(u"LoaderOnly"), const_cast<EFI_GUID*>(&kVendor),
                                                      nullptr, &size, &value),
            EFI_NOT_FOUND);
  EXPECT_EQ(platform_.RuntimeServices()->GetVariable(const_cast<CHAR16*>(u"ForTheOs"), const_cast<EFI_GUID*>(&kVendor),
                                                      nullptr, &size, &value),
            EFI_SUCCESS);
}

}  // namespace
