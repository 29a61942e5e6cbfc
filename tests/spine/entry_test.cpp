// The image entry: firmware vendor and revision, the three interfaces on one handle, the flash
// area records from configuration table, HOB or flash layout, the "DfciDeviceMenuConfig"
// records and the capsule work buffer.
#include <cstring>

#include "bootmgr/entry/protocols.h"
#include "common/flash_area.h"
#include "tests/spine/fixture.h"
#include "uefi/pi_protocols.h"

namespace spine_test {
namespace {

constexpr EFI_GUID kDfciGuid = {0xE54011BF, 0x9F35, 0x4477, {0x9D, 0x62, 0xE2, 0xCC, 0x35, 0x15, 0xD0, 0x61}};

// A flash area block: header of 40 bytes, then `count` records of `stride` bytes whose data
// bytes are `fill + record index`.
std::vector<uint8_t> FlashAreaBlock(uint32_t recordSize, uint32_t stride, uint32_t count, uint8_t fill) {
  std::vector<uint8_t> b(40 + stride * count, 0);
  uint16_t total = static_cast<uint16_t>(b.size());
  b[0] = 4;
  std::memcpy(&b[2], &total, 2);
  std::memcpy(&b[8], &kFlashAreaGuid, 16);
  uint32_t format = 0x11223344;
  std::memcpy(&b[24], &format, 4);
  std::memcpy(&b[28], &recordSize, 4);
  std::memcpy(&b[32], &stride, 4);
  for (uint32_t i = 0; i < count; ++i) std::memset(&b[40 + i * stride + 8], fill + i, stride - 8);
  return b;
}

void* ConfigTable(sim::Platform& p, const EFI_GUID& guid) {
  EFI_SYSTEM_TABLE* st = p.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == guid) return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

using EntryTest = BootManagerTest;

TEST_F(EntryTest, PublishesVendorRevisionAndTheThreeInterfacesOnOneHandle) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EFI_SYSTEM_TABLE* st = platform().SystemTable();
  EXPECT_EQ(std::u16string(st->FirmwareVendor), u"RUVO COMPUTER INC.");
  EXPECT_EQ(st->FirmwareRevision, 0x00050020u);
  // The header's CRC32 covers the changed fields.
  EXPECT_TRUE(platform().CheckTableCrcs("boot manager entry"));
  const UINT32 stored = st->Hdr.CRC32;
  st->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  ASSERT_EQ(bs_->CalculateCrc32(st, st->Hdr.HeaderSize, &crc), EFI_SUCCESS);
  st->Hdr.CRC32 = stored;
  EXPECT_EQ(stored, crc);

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &EFI_BDS_ARCH_PROTOCOL_GUID, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  std::vector<EFI_GUID> protocols = platform().ProtocolsOn(handles[0]);
  bs_->FreePool(handles);
  ASSERT_EQ(protocols.size(), 3u);
  EXPECT_EQ(protocols[0], EFI_BDS_ARCH_PROTOCOL_GUID);
  EXPECT_EQ(protocols[1], kDeviceLoadPolicyProtocolGuid);
  EXPECT_EQ(protocols[2], kResetRequestProtocolGuid);

  ResetRequestProtocol* reset = nullptr;
  ASSERT_EQ(bs_->LocateProtocol(&kResetRequestProtocolGuid, nullptr, reinterpret_cast<void**>(&reset)), EFI_SUCCESS);
  EXPECT_EQ(reset->Revision, 1u);
  EXPECT_FALSE(gBds.ResetRequested);
  EXPECT_EQ(reset->RequestReset(reset), EFI_SUCCESS);
  EXPECT_TRUE(gBds.ResetRequested);
}

TEST_F(EntryTest, CapsuleWorkBufferIsRuntimeDataAndTheEntryMeasuresBootServicesData) {
  uint64_t runtimeBefore = platform().Memory().LiveBytes(EfiRuntimeServicesData);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  ASSERT_NE(gBds.CapsuleWorkBuffer, nullptr);
  // The work buffer and the vendor string (19 characters) are runtime data.
  EXPECT_EQ(platform().Memory().LiveBytes(EfiRuntimeServicesData) - runtimeBefore, 0x10048u + 19 * 2);
  EXPECT_GT(gBds.EntryBootServicesDataPages, 0u);
}

TEST_F(EntryTest, WithoutAnyFlashAreaSourceTheTableStaysEmptyAndNothingIsInstalled) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(gBds.FlashAreaTable.Records, nullptr);
  EXPECT_EQ(gBds.FlashAreaTable.ArraySize, 0u);
  EXPECT_EQ(ConfigTable(platform(), kFlashAreaGuid), nullptr);
}

TEST_F(EntryTest, ABlockFoundOnlyAsHobIsCopiedAndInstalledAsConfigurationTable) {
  std::vector<uint8_t> block = FlashAreaBlock(16, 48, 3, 0xA0);
  // The HOB builder writes the GUID HOB header itself: hand it the bytes after it.
  platform().Hobs().AddGuidHob(kFlashAreaGuid, std::vector<uint8_t>(block.begin() + 24, block.end()));
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  ASSERT_NE(gBds.FlashAreaTable.Records, nullptr);
  EXPECT_EQ(gBds.FlashAreaTable.RecordSize, 16u);
  EXPECT_EQ(gBds.FlashAreaTable.ArraySize, 48u);
  EXPECT_EQ(gBds.FlashAreaTable.End, gBds.FlashAreaTable.Records + 48);
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 16; ++i) EXPECT_EQ(gBds.FlashAreaTable.Records[r * 16 + i], 0xA0 + r) << r << "," << i;

  auto* installed = static_cast<const uint8_t*>(ConfigTable(platform(), kFlashAreaGuid));
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(std::memcmp(installed + 24, block.data() + 24, block.size() - 24), 0);
}

TEST_F(EntryTest, ABlockFoundAsConfigurationTableIsNotInstalledAgain) {
  std::vector<uint8_t> block = FlashAreaBlock(8, 48, 2, 0x10);
  {
    sim::ModelScope model(platform());
    ASSERT_EQ(bs_->InstallConfigurationTable(&kFlashAreaGuid, block.data()), EFI_SUCCESS);
  }
  UINTN tables = platform().SystemTable()->NumberOfTableEntries;
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(ConfigTable(platform(), kFlashAreaGuid), block.data());
  EXPECT_EQ(gBds.FlashAreaTable.ArraySize, 16u);
  EXPECT_EQ(gBds.FlashAreaTable.Records[8], 0x11);
  // Only the driver's own additions (none of them a flash area table) were made.
  EXPECT_GE(platform().SystemTable()->NumberOfTableEntries, tables);
}

TEST_F(EntryTest, RecordsWhoseDataRunPastTheBlockAreCutAtItsEnd) {
  // A record data size larger than the stride would read beyond the block for the last record.
  std::vector<uint8_t> block = FlashAreaBlock(60, 48, 2, 0x30);
  platform().Hobs().AddGuidHob(kFlashAreaGuid, std::vector<uint8_t>(block.begin() + 24, block.end()));
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  ASSERT_EQ(gBds.FlashAreaTable.ArraySize, 120u);
  // Record 1 starts at block offset 96; 40 of its 60 bytes lie inside the 136-byte block.
  EXPECT_EQ(gBds.FlashAreaTable.Records[60], 0x31);
  EXPECT_EQ(gBds.FlashAreaTable.Records[60 + 39], 0x31);
  EXPECT_EQ(gBds.FlashAreaTable.Records[60 + 40], 0x00);
}

TEST_F(EntryTest, FailedDfciReadsMarkTheirFilterBytes) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 33; ++i) {
      bool flagged = (r == 0 && i == 2) || (r == 1 && i == 12) || (r == 2 && i == 2);
      EXPECT_EQ(gBds.DfciDeviceMenuConfig[r][i], flagged ? 1 : 0) << r << "," << i;
    }
}

TEST_F(EntryTest, SuccessfulDfciReadsKeepTheVariablesBytes) {
  std::vector<uint8_t> config(33);
  for (int i = 0; i < 33; ++i) config[i] = static_cast<uint8_t>(0x40 + i);
  platform().Variables().Put(u"DfciDeviceMenuConfig", kDfciGuid, 7, config);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(std::memcmp(gBds.DfciDeviceMenuConfig[r], config.data(), 33), 0) << r;
}

// A variable of 5 bytes holds byte 2 but not byte 12: the record that reads byte 12 has not
// asked for its filter.
TEST_F(EntryTest, AShortDfciVariableMarksTheFilterBytesItDoesNotHold) {
  platform().Variables().Put(u"DfciDeviceMenuConfig", kDfciGuid, 7, {0, 0, 0, 0, 0});
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(gBds.DfciDeviceMenuConfig[0][2], 0);
  EXPECT_EQ(gBds.DfciDeviceMenuConfig[1][12], 1);
  EXPECT_EQ(gBds.DfciDeviceMenuConfig[2][2], 0);
}

TEST_F(EntryTest, AFailedInstallationIsTheEntrysResultAndTheRevisionIsStillSet) {
  platform().Faults().FailService("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RunEntry(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform().SystemTable()->FirmwareRevision, 0x00050020u);
  void* bds = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&EFI_BDS_ARCH_PROTOCOL_GUID, nullptr, &bds), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace spine_test
