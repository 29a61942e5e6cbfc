// PI data: the HOB list, both PCD protocols, the status code protocol, the DXE services and GCD.
#include <cstring>
#include <vector>

#include "tests/sim_core/fixture.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/pi_protocols.h"

namespace sim_test {
namespace {

using CorePiData = PlatformTest;

// Scans the configuration tables for the GUID and returns null if it is absent. The cast is
// unchecked, so the caller must name the type that belongs to the GUID. The result points at the
// platform's own table, not at a copy.
template <class T>
T* ConfigTable(EFI_SYSTEM_TABLE* st, const EFI_GUID& guid) {
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == guid)
      return static_cast<T*>(st->ConfigurationTable[i].VendorTable);
  return nullptr;
}

TEST_F(CorePiData, HobListIsRealPiBytesWithPhitFirstAndEndLast) {
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  platform_.Hobs().AddGuidHob(kVendor, payload, sizeof payload);
  platform_.Hobs().AddFirmwareVolume2(0xFF800000, 0x100000, kProtoA, kProtoB);
  platform_.Hobs().AddFirmwareVolume3(0xFF900000, 0x1000, 0, true, kProtoA, kProtoC);
  platform_.Hobs().AddCapsule(0x1000000, 0x2000);
  platform_.Hobs().AddMemoryAllocation(0x2000000, 0x3000, EfiBootServicesData, kProtoC);
  // The boot mode is set after the other HOBs were added, yet must show up in the PHIT at the head
  // of the list.
  platform_.Hobs().SetBootMode(BOOT_ON_FLASH_UPDATE);
  auto* list = ConfigTable<uint8_t>(st_, EFI_HOB_LIST_GUID);
  ASSERT_NE(list, nullptr);
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  ASSERT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit->BootMode, BOOT_ON_FLASH_UPDATE);
  // EfiEndOfHobList is the address of the end HOB, not of the byte after it. Adding one generic
  // header keeps that terminator inside the range that ForEachHob walks.
  size_t size = phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER) - reinterpret_cast<uint64_t>(list);
  std::vector<UINT16> types;
  bool guid_ok = false;
  ASSERT_TRUE(sim::ForEachHob(list, size, [&](const EFI_HOB_GENERIC_HEADER& h) {
    // HOBs must start on 8-byte boundaries, so lengths are padded to a multiple of 8.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&h) % 8, 0u);
    types.push_back(h.HobType);
    if (h.HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      auto& g = reinterpret_cast<const EFI_HOB_GUID_TYPE&>(h);
      // The length is 8 bytes of header, 16 of GUID and 5 of payload, 29 in all, rounded up to 32.
      // The payload starts right after the GUID structure, which is what &g + 1 points to.
      guid_ok = g.Name == kVendor && h.HobLength == 32 &&
                std::memcmp(&g + 1, payload, sizeof payload) == 0;
    }
  }));
  EXPECT_TRUE(guid_ok);
  EXPECT_EQ(types.front(), EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(types.back(), EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The Add calls above account for four of these types; the test makes no direct call for a
  // resource descriptor.
  for (UINT16 t : {EFI_HOB_TYPE_FV2, EFI_HOB_TYPE_FV3, EFI_HOB_TYPE_UEFI_CAPSULE,
                   EFI_HOB_TYPE_MEMORY_ALLOCATION, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR})
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(phit->EfiEndOfHobList)->HobType,
            EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST_F(CorePiData, BothPcdProtocolsReadWhatTheTestSet) {
  // Tokens 5 and 6 live in the kVendor space, while token 9 has no GUID and is read through the
  // local protocol by number alone. Token 6 holds 4 bytes and may grow to 16.
  platform_.Pcds().Set32({kVendor, 5}, 0x12345678);
  platform_.Pcds().Set16({std::nullopt, 9}, 0xBEEF);
  platform_.Pcds().SetPtr({kVendor, 6}, {'a', 'b', 'c', 0}, 16);
  EFI_PCD_PROTOCOL* ex;
  PCD_PROTOCOL* local;
  ASSERT_EQ(bs_->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&ex)), EFI_SUCCESS);
  ASSERT_EQ(bs_->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&local)), EFI_SUCCESS);
  EXPECT_EQ(ex->Get32(&kVendor, 5), 0x12345678u);
  // The local protocol reaches tokens in a GUID space through its Ex calls, and sees the same
  // value as the other protocol.
  EXPECT_EQ(local->Get32Ex(&kVendor, 5), 0x12345678u);
  EXPECT_EQ(local->Get16(9), 0xBEEF);
  EXPECT_STREQ(static_cast<char*>(ex->GetPtr(&kVendor, 6)), "abc");
  // The size reported is that of the current value, terminator included, not the maximum of 16.
  EXPECT_EQ(ex->GetSize(&kVendor, 6), 4u);
  // Unknown tokens read as zero (and show in the trace).
  EXPECT_EQ(ex->Get32(&kVendor, 77), 0u);
  EXPECT_EQ(local->GetPtr(78), nullptr);
  EXPECT_EQ(platform_.Trace().Calls("EfiPcd.Get32").back()->note, "unknown token");
  // Sets follow the token's type and size.
  EXPECT_EQ(ex->Set32(&kVendor, 5, 7), EFI_SUCCESS);
  EXPECT_EQ(local->Get32Ex(&kVendor, 5), 7u);
  // Writing token 5 with the wrong width is an argument error, while an unknown token is
  // EFI_NOT_FOUND. Sets therefore report what a Get can only answer with zero.
  EXPECT_EQ(ex->Set8(&kVendor, 5, 7), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ex->Set32(&kVendor, 77, 7), EFI_NOT_FOUND);
  UINTN size = 20;
  char big[20] = {};
  // 20 bytes exceed the maximum of 16, so the set is refused and the size is rewritten to tell the
  // caller the limit.
  EXPECT_EQ(ex->SetPtr(&kVendor, 6, &size, big), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 16u);
  // Zero starts the walk and zero also ends it: 5, 6, then 0. Token 77 does not appear, so the
  // failed reads and writes did not create it.
  UINTN token = 0;
  ASSERT_EQ(ex->GetNextToken(&kVendor, &token), EFI_SUCCESS);
  EXPECT_EQ(token, 5u);
  ASSERT_EQ(ex->GetNextToken(&kVendor, &token), EFI_SUCCESS);
  EXPECT_EQ(token, 6u);
  ASSERT_EQ(ex->GetNextToken(&kVendor, &token), EFI_SUCCESS);
  EXPECT_EQ(token, 0u);
  // Null starts and ends this walk in the same way. Token 9 has no GUID and so adds no space of
  // its own.
  const EFI_GUID* space = nullptr;
  ASSERT_EQ(ex->GetNextTokenSpace(&space), EFI_SUCCESS);
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(*space, kVendor);
  ASSERT_EQ(ex->GetNextTokenSpace(&space), EFI_SUCCESS);
  EXPECT_EQ(space, nullptr);
}

TEST_F(CorePiData, StatusCodesAreRecordedWithTheirData) {
  EFI_STATUS_CODE_RUNTIME_PROTOCOL* sc;
  ASSERT_EQ(bs_->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr,
                                reinterpret_cast<VOID**>(&sc)), EFI_SUCCESS);
  // The payload must follow the header directly, as the header gives only the two sizes: its own
  // and the 4 bytes of the value.
  struct {
    EFI_STATUS_CODE_DATA header;
    uint32_t value;
  } data{{sizeof(EFI_STATUS_CODE_DATA), 4, kProtoB}, 0xCAFE};
  EXPECT_EQ(sc->ReportStatusCode(EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT,
                                 0, &kProtoA, &data.header), EFI_SUCCESS);
  // Caller and data are optional; a report without them is still recorded.
  EXPECT_EQ(sc->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, EFI_SOFTWARE, 3, nullptr, nullptr), EFI_SUCCESS);
  const auto& r = platform_.StatusCodes().Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].caller_id, kProtoA);
  EXPECT_EQ(r[0].data_type, kProtoB);
  // The record keeps the payload bytes without the header, in little-endian order: 0x0000CAFE
  // becomes FE CA 00 00.
  EXPECT_EQ(r[0].data, (std::vector<uint8_t>{0xFE, 0xCA, 0, 0}));
  EXPECT_EQ(r[1].instance, 3u);
  EXPECT_EQ(platform_.StatusCodes().Count(EFI_PROGRESS_CODE,
                                          EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT), 1u);
}

TEST_F(CorePiData, DxeServicesAreAConfigurationTableWithAGcdMap) {
  auto* dxe = ConfigTable<EFI_DXE_SERVICES>(st_, EFI_DXE_SERVICES_TABLE_GUID);
  ASSERT_EQ(dxe, platform_.DxeServices());
  EXPECT_EQ(dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(0x200000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  const uint64_t mmio = 0xE0000000;
  EXPECT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, mmio, 0x100000, EFI_MEMORY_UC), EFI_SUCCESS);
  // The new range starts at 0xE0080000, halfway into the one just added, which ends at 0xE0100000.
  EXPECT_EQ(dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, mmio + 0x80000, 0x100000, EFI_MEMORY_UC),
            EFI_ACCESS_DENIED);
  // Write-back was not among the capabilities the range was added with, so it cannot be set;
  // uncached was, so it can.
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(mmio, 0x1000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(mmio, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS base = 0;
  // The alignment argument is a power of two given as its exponent: 16 means 1 << 16, or 0x10000,
  // as the modulo check below confirms.
  EXPECT_EQ(dxe->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 16,
                                     0x10000, &base, platform_.CoreImageHandle(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(base % 0x10000, 0u);
  EXPECT_GE(base, mmio);
  EXPECT_EQ(dxe->RemoveMemorySpace(mmio, 0x100000), EFI_ACCESS_DENIED);  // part is allocated
  // The allocated part has to be freed before the whole range can be removed. A second removal
  // then finds nothing there.
  EXPECT_EQ(dxe->FreeMemorySpace(base, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(dxe->RemoveMemorySpace(mmio, 0x100000), EFI_SUCCESS);
  EXPECT_EQ(dxe->RemoveMemorySpace(mmio, 0x100000), EFI_NOT_FOUND);
  UINTN n;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map;
  ASSERT_EQ(dxe->GetMemorySpaceMap(&n, &map), EFI_SUCCESS);
  // Unlike the UEFI memory map, this one may have no gaps: every descriptor starts where the
  // previous one ends, even after the MMIO range was removed.
  for (UINTN i = 1; i < n; ++i) EXPECT_EQ(map[i].BaseAddress, map[i - 1].BaseAddress + map[i - 1].Length);
  // The map is returned in pool memory that the caller must free.
  bs_->FreePool(map);
  EXPECT_EQ(dxe->AddIoSpace(EfiGcdIoTypeIo, 0, 0x10), EFI_UNSUPPORTED);
  EXPECT_EQ(dxe->Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(dxe->ProcessFirmwareVolume(nullptr, 0, nullptr), EFI_UNSUPPORTED);
  int dispatched = 0;
  // Without a hook Dispatch finds nothing to do; once one is set, the call goes through to it and
  // returns its status.
  platform_.SetDispatcherHooks({.Dispatch = [&] { ++dispatched; return EFI_SUCCESS; }});
  EXPECT_EQ(dxe->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(dispatched, 1);
}

}  // namespace
}  // namespace sim_test
