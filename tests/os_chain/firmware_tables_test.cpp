// The ACPI and SMBIOS configuration tables, read as a kernel reads them: from the RSDP through
// the XSDT to the FADT, its DSDT and the MADT, every checksum zero; the SMBIOS 3 entry point and
// its structures walked to the end-of-table structure; the pages typed in the memory map.
#include "sim/services/firmware_tables/firmware_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

using sim::firmware_tables::FirmwareTables;

// The addition wraps at 256, so a table whose checksum byte is right gives 0: 0xF0 + 0x10 is
// 0x100, which the cast cuts to 0.
uint8_t Sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}
// Copies instead of casting the pointer because fields need not be aligned: the XSDT's 8-byte
// entries start at offset 36. The caller must keep offset + sizeof(T) inside the table.
template <class T>
T At(const uint8_t* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
// The first entry with the GUID wins; null means none, so callers assert on the result before
// reading through it.
const uint8_t* Config(sim::Platform& platform, const EFI_GUID& guid) {
  const EFI_SYSTEM_TABLE* st = platform.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == guid) return static_cast<const uint8_t*>(st->ConfigurationTable[i].VendorTable);
  return nullptr;
}

// The parameter becomes options.physical_memory; the memory map is checked only when it is true.
class FirmwareTablesTest : public ::testing::TestWithParam<bool> {};

TEST_P(FirmwareTablesTest, AKernelFindsChecksummedLinkedTables) {
  sim::Platform::Options options;
  options.physical_memory = GetParam();
  sim::Platform platform(options);
  FirmwareTables tables;
  {
    sim::ModelScope model(platform);
    tables.Install(platform);
  }
  const uint8_t* rsdp = Config(platform, sim::firmware_tables::kAcpi20TableGuid);
  ASSERT_NE(rsdp, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rsdp), 8), "RSD PTR ");
  // The first 20 bytes carry a checksum of their own, apart from the one over all 36.
  EXPECT_EQ(Sum(rsdp, 20), 0);
  EXPECT_EQ(rsdp[15], 2);
  ASSERT_EQ(At<uint32_t>(rsdp, 20), 36u);
  EXPECT_EQ(Sum(rsdp, 36), 0);
  EXPECT_LT(reinterpret_cast<uint64_t>(rsdp), 1ull << 32);

  // Uses EXPECT because ASSERT cannot return from a lambda that yields a value: a bad table is
  // reported and the walk goes on.
  auto table = [](uint64_t address, const char* signature) -> const uint8_t* {
    const auto* t = reinterpret_cast<const uint8_t*>(address);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), 4), signature);
    EXPECT_EQ(Sum(t, At<uint32_t>(t, 4)), 0) << signature;
    return t;
  };
  const uint8_t* xsdt = table(At<uint64_t>(rsdp, 24), "XSDT");
  std::map<std::string, const uint8_t*> found;
  // Pointers follow the 36-byte header. With two of them the length is 52, so the loop reads at 36
  // and 44 and stops at 52.
  for (uint32_t at = 36; at + 8 <= At<uint32_t>(xsdt, 4); at += 8) {
    const auto* t = reinterpret_cast<const uint8_t*>(At<uint64_t>(xsdt, at));
    found[std::string(reinterpret_cast<const char*>(t), 4)] = t;
  }
  ASSERT_EQ(found.size(), 2u);
  const uint8_t* fadt = table(reinterpret_cast<uint64_t>(found.at("FACP")), "FACP");
  EXPECT_EQ(At<uint32_t>(fadt, 4), 276u);
  EXPECT_TRUE(At<uint32_t>(fadt, 112) & (1u << 20)) << "hardware-reduced";
  table(At<uint64_t>(fadt, 140), "DSDT");
  // The 32-bit and 64-bit fields can only agree when the DSDT lies below 4 GiB.
  EXPECT_EQ(At<uint64_t>(fadt, 140), At<uint32_t>(fadt, 40));
  const uint8_t* madt = table(reinterpret_cast<uint64_t>(found.at("APIC")), "APIC");
  EXPECT_EQ(At<uint32_t>(madt, 36), 0xFEE00000u);
  std::map<uint8_t, int> entries;
  for (uint32_t at = 44; at + 2 <= At<uint32_t>(madt, 4); at += madt[at + 1]) {
    // A length of 0 would keep the loop on the same entry for ever.
    ASSERT_GE(madt[at + 1], 2);
    ++entries[madt[at]];
  }
  EXPECT_EQ(entries[0], 1) << "one local APIC";
  EXPECT_EQ(entries[1], 1) << "one I/O APIC";

  const uint8_t* smbios = Config(platform, sim::firmware_tables::kSmbios3TableGuid);
  ASSERT_NE(smbios, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(smbios), 5), "_SM3_");
  ASSERT_EQ(smbios[6], 24);
  EXPECT_EQ(Sum(smbios, 24), 0);
  EXPECT_EQ(smbios[7], 3);
  const auto* s = reinterpret_cast<const uint8_t*>(At<uint64_t>(smbios, 16));
  const uint32_t max = At<uint32_t>(smbios, 12);
  std::vector<int> types;
  std::string vendor;
  // A structure is its formatted part, whose length is byte 1, then its strings, closed by two
  // zero bytes. For the strings "AB", end stops at strings + 2 and the next structure starts at
  // strings + 4; without strings it starts at strings + 2.
  for (uint32_t at = 0; at + 4 <= max;) {
    types.push_back(s[at]);
    uint32_t strings = at + s[at + 1];
    if (s[at] == 0) vendor = reinterpret_cast<const char*>(s + strings);
    uint32_t end = strings;
    while (end + 1 < max && (s[end] || s[end + 1])) ++end;
    if (s[at] == 127) break;
    at = end + 2;
  }
  EXPECT_EQ(types, (std::vector<int>{0, 1, 127}));
  EXPECT_EQ(vendor, "Bootlayer");

  // The map tells the operating system which pages to keep.
  if (GetParam()) {
    bool acpiTyped = false;
    for (const EFI_MEMORY_DESCRIPTOR& d : platform.Memory().BuildMemoryMap())
      acpiTyped = acpiTyped || (d.Type == EfiACPIReclaimMemory && d.PhysicalStart <= reinterpret_cast<uint64_t>(rsdp) &&
                                reinterpret_cast<uint64_t>(rsdp) < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE);
    EXPECT_TRUE(acpiTyped);
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, FirmwareTablesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "physical" : "host"; });

}  // namespace
