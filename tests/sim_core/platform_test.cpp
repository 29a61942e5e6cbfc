// The tables themselves, configuration tables, the miscellaneous services, time, reset, the
// trace and teardown.
#include <cstring>

#include "tests/sim_core/fixture.h"

namespace sim_test {
namespace {

using CoreTables = PlatformTest;

// The CRC is defined over the table with its own CRC field set to zero, so the sum is taken over a
// copy and the live table stays untouched. It uses the current platform's boot services, so one
// must exist and still be in its boot phase.
bool HeaderCrcOk(void* table) {
  auto* hdr = static_cast<EFI_TABLE_HEADER*>(table);
  std::vector<uint8_t> copy(static_cast<uint8_t*>(table), static_cast<uint8_t*>(table) + hdr->HeaderSize);
  reinterpret_cast<EFI_TABLE_HEADER*>(copy.data())->CRC32 = 0;
  UINT32 crc = 0;
  EXPECT_EQ(sim::Platform::Current()->BootServices()->CalculateCrc32(copy.data(), copy.size(), &crc),
            EFI_SUCCESS);
  return crc == hdr->CRC32;
}

TEST_F(CoreTables, EverySlotIsFilledAndHeadersCarryTheirCrc) {
  auto slots = [](void* t, size_t offset, size_t size) {
    // Reads the table as a row of 8-byte pointers. Copying the bytes avoids naming the members, so
    // a slot added later is checked too.
    for (size_t at = offset; at < size; at += 8) {
      void* p;
      std::memcpy(&p, static_cast<uint8_t*>(t) + at, 8);
      EXPECT_NE(p, nullptr) << "slot at " << at;
    }
  };
  // The first 24 bytes are the table header, which holds no pointers.
  slots(bs_, 24, sizeof *bs_);
  slots(rt_, 24, sizeof *rt_);
  slots(platform_.DxeServices(), 24, sizeof(EFI_DXE_SERVICES));
  EXPECT_EQ(st_->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(bs_->Hdr.HeaderSize, sizeof *bs_);
  EXPECT_TRUE(HeaderCrcOk(st_));
  EXPECT_TRUE(HeaderCrcOk(bs_));
  EXPECT_TRUE(HeaderCrcOk(rt_));
  EXPECT_TRUE(HeaderCrcOk(platform_.DxeServices()));
  EXPECT_EQ(st_->ConIn, nullptr);
  // A filled slot need not be an implemented service: this one can be called but answers
  // EFI_UNSUPPORTED.
  EXPECT_EQ(bs_->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(std::u16string(st_->FirmwareVendor), u"Bootlayer Platform Model");
}

TEST_F(CoreTables, ConfigurationTablesAddReplaceRemove) {
  UINTN n = st_->NumberOfTableEntries;
  int t1 = 1, t2 = 2;
  EXPECT_EQ(bs_->InstallConfigurationTable(&kVendor, &t1), EFI_SUCCESS);
  EXPECT_EQ(st_->NumberOfTableEntries, n + 1);
  EXPECT_EQ(bs_->InstallConfigurationTable(&kVendor, &t2), EFI_SUCCESS);
  // The GUID is already present, so the second install swaps the pointer at index n and the count
  // stays put.
  EXPECT_EQ(st_->NumberOfTableEntries, n + 1);
  EXPECT_EQ(st_->ConfigurationTable[n].VendorTable, &t2);
  // The entry count lies inside the system table, so its CRC has to be recomputed when tables are
  // added.
  EXPECT_TRUE(HeaderCrcOk(st_));
  // Installing a null table removes the entry, and removing one that does not exist is an error.
  EXPECT_EQ(bs_->InstallConfigurationTable(&kVendor, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st_->NumberOfTableEntries, n);
  EXPECT_EQ(bs_->InstallConfigurationTable(&kVendor, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->InstallConfigurationTable(nullptr, &t1), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTables, MiscellaneousServices) {
  UINT32 crc = 0;
  EXPECT_EQ(bs_->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  // This is the standard check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs_->CalculateCrc32("1", 0, &crc), EFI_INVALID_PARAMETER);
  char buf[8] = "abcdefg";
  // The source and target share three bytes. A simple forward copy would read bytes it had just
  // overwritten and give "aaaaafg" instead.
  bs_->CopyMem(buf + 1, buf, 4);  // overlapping
  EXPECT_STREQ(buf, "aabcdfg");
  bs_->SetMem(buf, 3, 'z');
  EXPECT_STREQ(buf, "zzzcdfg");
  UINT64 a, b;
  bs_->GetNextMonotonicCount(&a);
  bs_->GetNextMonotonicCount(&b);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(a >> 32, 1u);  // first boot
  UINT32 high;
  // Raising the high half makes the next count jump past a + 1 rather than follow it.
  rt_->GetNextHighMonotonicCount(&high);
  bs_->GetNextMonotonicCount(&b);
  EXPECT_GT(b, a + 1);
  EXPECT_EQ(bs_->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTables, WatchdogResetsTheMachineOnTheVirtualClock) {
  EXPECT_EQ(bs_->SetWatchdogTimer(5, 0x10000, 0, nullptr), EFI_SUCCESS);
  // Stall takes microseconds and moves the virtual clock: 4 of the 5 seconds pass without effect,
  // and the next 2 seconds cross the deadline.
  bs_->Stall(4'000'000);
  EXPECT_TRUE(platform_.ResetLog().empty());
  // The reset surfaces as an exception thrown out of Stall, so the test regains control and can
  // read the log.
  EXPECT_THROW(bs_->Stall(2'000'000), sim::ResetRequested);
  ASSERT_EQ(platform_.ResetLog().size(), 1u);
  EXPECT_EQ(platform_.ResetLog()[0].reason, "watchdog timer expired");
  // A timeout of zero turns the watchdog off.
  EXPECT_EQ(bs_->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
}

TEST_F(CoreTables, TimeFollowsTheVirtualClockAndSetTime) {
  EFI_TIME t;
  EFI_TIME_CAPABILITIES caps;
  ASSERT_EQ(rt_->GetTime(&t, &caps), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2026);
  EXPECT_EQ(t.Month, 1);
  EXPECT_EQ(t.Day, 1);
  // 61 seconds carry into the minute, giving 1 minute and 1 second.
  bs_->Stall(61'000'000);
  rt_->GetTime(&t, nullptr);
  EXPECT_EQ(t.Minute, 1);
  EXPECT_EQ(t.Second, 1);
  EFI_TIME set = t;
  set.Year = 2030;
  set.Month = 2;
  set.Day = 28;
  EXPECT_EQ(rt_->SetTime(&set), EFI_SUCCESS);
  rt_->GetTime(&t, nullptr);
  EXPECT_EQ(t.Year, 2030);
  EXPECT_EQ(t.Day, 28);
  set.Day = 29;  // 2030 is no leap year
  EXPECT_EQ(rt_->SetTime(&set), EFI_INVALID_PARAMETER);
  set.Day = 1;
  // The day is valid again, so the refusal can come only from the hour, whose range ends at 23.
  set.Hour = 24;
  EXPECT_EQ(rt_->SetTime(&set), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTables, ResetSystemRecordsTypeStatusAndData) {
  const char16_t text[] = u"update";
  // Builds what a platform-specific reset expects: a UTF-16 string with its terminator, then a
  // GUID. That is 14 bytes plus 16. The terminator must be included, since it marks where the GUID
  // starts.
  std::vector<uint8_t> data(reinterpret_cast<const uint8_t*>(text),
                            reinterpret_cast<const uint8_t*>(text) + sizeof text);
  data.insert(data.end(), reinterpret_cast<const uint8_t*>(&kVendor),
              reinterpret_cast<const uint8_t*>(&kVendor) + sizeof kVendor);
  EXPECT_THROW(rt_->ResetSystem(EfiResetPlatformSpecific, EFI_ABORTED, data.size(), data.data()),
               sim::ResetRequested);
  const auto& r = platform_.ResetLog().at(0);
  EXPECT_EQ(r.type, EfiResetPlatformSpecific);
  EXPECT_EQ(r.status, EFI_ABORTED);
  EXPECT_EQ(r.text, u"update");
  EXPECT_EQ(r.platform_specific, kVendor);
  EXPECT_EQ(r.data, data);
}

TEST_F(CoreTables, TraceNamesCallerServiceAndStatus) {
  VOID* p;
  bs_->AllocatePool(EfiBootServicesData, 32, &p);
  {
    // While this object lives, calls count as the model's own, so the free below is traced under
    // Model and not Driver.
    sim::ModelScope model(platform_);
    bs_->FreePool(p);
  }
  auto calls = platform_.Trace().Calls("AllocatePool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->caller, sim::Caller::Driver);
  EXPECT_EQ(calls[0]->args, "BootServicesData, 32");
  EXPECT_EQ(calls[0]->status, EFI_SUCCESS);
  EXPECT_EQ(platform_.Trace().Count("FreePool", sim::Caller::Model), 1u);
  EXPECT_NE(platform_.Trace().ToString().find("AllocatePool(BootServicesData, 32) -> EFI_SUCCESS"),
            std::string::npos);
}

TEST_F(CoreTables, FaultsFailTheKthDriverCallOnly) {
  // The count covers driver calls alone: p[0] is the first, the one in the model scope is skipped,
  // and the next driver call is the second and fails. The one after it succeeds again.
  platform_.Faults().FailPoolAllocation(2);
  VOID* p[3];
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &p[0]), EFI_SUCCESS);
  {
    sim::ModelScope model(platform_);  // the model's own allocations are not counted
    EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &p[1]), EFI_SUCCESS);
    bs_->FreePool(p[1]);
  }
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &p[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &p[2]), EFI_SUCCESS);
  bs_->FreePool(p[0]);
  bs_->FreePool(p[2]);
  platform_.Faults().FailService("LocateProtocol", 1, EFI_DEVICE_ERROR);
  VOID* iface;
  // This fault replaces the status of the first call and is then used up, so the same lookup works
  // on the next line.
  EXPECT_EQ(bs_->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &iface), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs_->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
}

TEST_F(CoreTables, VirtualAddressChangeConvertsRuntimePointers) {
  struct Ctx {
    EFI_RUNTIME_SERVICES* rt;
    VOID* pointer;
    EFI_STATUS status = EFI_NOT_STARTED;
  } ctx{rt_, reinterpret_cast<VOID*>(0x7F00010)};
  // Runs during SetVirtualAddressMap, the time when ConvertPointer has a new map to work with. The
  // status is kept in the context because the handler itself returns nothing.
  auto fn = [](EFI_EVENT, VOID* c) __attribute__((ms_abi)) {
    auto* x = static_cast<Ctx*>(c);
    x->status = x->rt->ConvertPointer(0, &x->pointer);
  };
  EFI_EVENT e;
  ASSERT_EQ(bs_->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, fn, &ctx, &e), EFI_SUCCESS);
  // Maps 16 pages, from 0x7F00000 up to 0x7F0FFFF, so the context's pointer lies 0x10 bytes into
  // the range.
  EFI_MEMORY_DESCRIPTOR map[1] = {{EfiRuntimeServicesData, 0x7F00000, 0xFFFF000007F00000ull, 16,
                                   EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}};
  EXPECT_EQ(rt_->SetVirtualAddressMap(sizeof map, sizeof map[0], 1, map), EFI_UNSUPPORTED);  // boot time
  UINTN size = 0, key = 0, dsize;
  UINT32 ver;
  bs_->GetMemoryMap(&size, nullptr, &key, &dsize, &ver);
  std::vector<uint8_t> buf(size);
  // This call supplies the key for ExitBootServices, so no platform allocation may come between
  // the two.
  bs_->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &key, &dsize, &ver);
  ASSERT_EQ(bs_->ExitBootServices(platform_.CoreImageHandle(), key), EFI_SUCCESS);
  ASSERT_EQ(rt_->SetVirtualAddressMap(sizeof map, sizeof map[0], 1, map), EFI_SUCCESS);
  EXPECT_EQ(ctx.status, EFI_SUCCESS);
  // The offset of 0x10 is kept and the base is replaced by the virtual one.
  EXPECT_EQ(reinterpret_cast<uint64_t>(ctx.pointer), 0xFFFF000007F00010ull);
  EXPECT_EQ(rt_->SetVirtualAddressMap(sizeof map, sizeof map[0], 1, map), EFI_UNSUPPORTED);  // once
  VOID* p = nullptr;
  // With EFI_OPTIONAL_PTR a null pointer is accepted.
  EXPECT_EQ(rt_->ConvertPointer(EFI_OPTIONAL_PTR, &p), EFI_SUCCESS);
}

// The table outlives its platform in the sense that its slots can still be called, but they end
// the process with a message naming the service. EXPECT_DEATH runs the call in a child process, so
// the test itself survives.
TEST(CoreTeardown, CallsThroughTheOldTablesAbortWithAMessage) {
  EFI_BOOT_SERVICES* bs;
  {
    sim::Platform p;
    bs = p.BootServices();
  }
  EXPECT_EQ(sim::Platform::Current(), nullptr);
  VOID* x;
  EXPECT_DEATH(bs->AllocatePool(EfiBootServicesData, 8, &x), "AllocatePool called through the table");
}

// The state is taken from the first platform while it still exists and handed to the second, whose
// boot count in the high half of the counter is therefore 2 instead of 1.
TEST(CoreTeardown, OneBootAfterAnotherCountsBoots) {
  sim::NvState nv;
  {
    sim::Platform p;
    nv = p.TakeNvState();
  }
  sim::Platform::Options o;
  o.nv_state = nv;
  sim::Platform second(o);
  UINT64 count;
  second.BootServices()->GetNextMonotonicCount(&count);
  EXPECT_EQ(count >> 32, 2u);
}

}  // namespace
}  // namespace sim_test
