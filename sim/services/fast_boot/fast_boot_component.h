// The platform's fast-boot policy component: it installs the FastBootPolicy record
// (0302CB4F-AF05-4A16-99A9-31ADCF870890) and the FastBootServices table
// (42544F90-B0C2-42F2-884D-2769AE6599C5) from a configurable record, and records every call of
// the services. The component owns the target record and the skip table the policy points to;
// the pointers are set at Install.
//
//   sim::fast_boot::FastBootConfig config;
//   config.Record.Enabled = 1;
//   config.Target = devicePathBytes;          // the BootRecord: path, u32 m, m bytes
//   config.SkipClasses = {0x02, 0xFF};        // no network controllers
//   auto fb = std::make_shared<sim::fast_boot::FastBootComponent>(config);
//   machine.AddComponent(fb);                 // or fb->Install(platform) in a unit test
//   EXPECT_EQ(fb->Calls().size(), 1u);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::fast_boot {

inline constexpr EFI_GUID kFastBootPolicyGuid = {
    0x0302CB4F, 0xAF05, 0x4A16, {0x99, 0xA9, 0x31, 0xAD, 0xCF, 0x87, 0x08, 0x90}};
inline constexpr EFI_GUID kFastBootServicesGuid = {
    0x42544F90, 0xB0C2, 0x42F2, {0x88, 0x4D, 0x27, 0x69, 0xAE, 0x65, 0x99, 0xC5}};

// The record as the component lays it out (byte offsets are the interface).
#pragma pack(push, 1)
struct PolicyRecord {
  uint8_t Enabled = 0;                // 0x00
  uint8_t Mode = 0;                   // 0x01
  uint16_t BootOptionNumber = 0;      // 0x02
  uint8_t Reserved04[2] = {};         // 0x04
  void* BootRecord = nullptr;         // 0x06 (set from Target)
  uint8_t Reserved0E = 0;             // 0x0E
  uint8_t LastBootValid = 0;          // 0x0F
  uint32_t S4FastBoot = 0;            // 0x10
  uint8_t Reserved14[8] = {};         // 0x14
  uint8_t IgnoreS4Rule = 0;           // 0x1C
  uint8_t VerifyBootOrder = 0;        // 0x1D
  uint8_t Reserved1E = 0;             // 0x1E
  uint8_t StorageConnectMode = 0;     // 0x1F
  uint8_t ConnectDisplays = 0;        // 0x20
  uint8_t ConsoleMode = 0;            // 0x21
  void* UsbDeviceTable = nullptr;     // 0x22
  uint8_t UsbDeviceTableCount = 0;    // 0x2A
  uint8_t Reserved2B[7] = {};         // 0x2B
  uint8_t ConnectPs2 = 0;             // 0x32
  uint8_t ConnectVendorDevices = 0;   // 0x33
  uint8_t Reserved34[2] = {};         // 0x34
  uint8_t ConnectSerial = 0;          // 0x36
  uint8_t RecursiveNetworkConnect = 0;  // 0x37
  uint8_t ConnectNvme = 0;            // 0x38
  uint8_t Reserved39 = 0;             // 0x39
  void* SkipClassTable = nullptr;     // 0x3A (set from SkipClasses)
  uint64_t SkipClassTableSize = 0;    // 0x42 (set from SkipClasses)
  uint8_t BlockedBySetupData = 0;     // 0x4A
  uint8_t DirectLaunch = 0;           // 0x4B
  uint8_t InProgress = 0;             // 0x4C
};
#pragma pack(pop)
static_assert(offsetof(PolicyRecord, BootRecord) == 0x06);
static_assert(offsetof(PolicyRecord, S4FastBoot) == 0x10);
static_assert(offsetof(PolicyRecord, StorageConnectMode) == 0x1F);
static_assert(offsetof(PolicyRecord, UsbDeviceTable) == 0x22);
static_assert(offsetof(PolicyRecord, RecursiveNetworkConnect) == 0x37);
static_assert(offsetof(PolicyRecord, SkipClassTable) == 0x3A);
static_assert(offsetof(PolicyRecord, SkipClassTableSize) == 0x42);
static_assert(offsetof(PolicyRecord, InProgress) == 0x4C);
static_assert(sizeof(PolicyRecord) == 0x4D);

struct ServicesTable {
  EFI_STATUS(EFIAPI* ShouldAbandon)(VOID** First, VOID** Second);
  VOID(EFIAPI* BeforeLaunch)();
  VOID(EFIAPI* ImageLoaded)();
};

struct FastBootConfig {
  PolicyRecord Record;
  std::vector<uint8_t> Target;       // BootRecord bytes; empty: BootRecord NULL
  std::vector<uint8_t> SkipClasses;  // skip table bytes; empty: table NULL, size 0
  EFI_STATUS ShouldAbandonStatus = EFI_NOT_FOUND;  // EFI_SUCCESS asks to abandon
  bool InstallPolicy = true;
  bool InstallServices = true;
  // Derive the record from the boot manager's records of the previous boot at every Install, as
  // the platform's policy module does: LastBootValid when "LastBoot" (38 bytes) exists and, for
  // a UEFI record (RecordFlags bit 0), "FastBootOption" too; BootOptionNumber from "LastBoot";
  // the BootRecord is the contents of "FastBootOption", when that holds together (a device path
  // closed inside it, a u32 size and exactly that many bytes; otherwise there is none). Target
  // and the three fields are then not taken from the configuration.
  bool FromRecords = false;
};

// Vendor GUID of "LastBoot" and "FastBootOption".
inline constexpr EFI_GUID kFastBootRecordGuid = {
    0xB540A530, 0x6978, 0x4DA7, {0x91, 0xCB, 0x72, 0x07, 0xD7, 0x64, 0xD2, 0x62}};

struct FastBootCall {
  std::string Name;  // "ShouldAbandon", "BeforeLaunch", "ImageLoaded"
  EFI_STATUS Status = EFI_SUCCESS;
};

class FastBootComponent : public machine::ComponentModel {
 public:
  explicit FastBootComponent(FastBootConfig config = {});
  ~FastBootComponent() override;

  std::string Name() const override { return "fast boot policy"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  FastBootConfig& Config() { return config_; }
  // The record as installed (the boot manager writes some of its bytes).
  PolicyRecord& Installed() { return record_; }
  const std::vector<FastBootCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  void FillFromRecords(Platform& platform);
  static EFI_STATUS EFIAPI ShouldAbandon(VOID** First, VOID** Second);
  static VOID EFIAPI BeforeLaunch();
  static VOID EFIAPI ImageLoaded();

  FastBootConfig config_;
  PolicyRecord record_{};
  ServicesTable services_{};
  std::vector<uint8_t> target_;
  std::vector<uint8_t> skip_;
  std::vector<FastBootCall> calls_;
};

}  // namespace sim::fast_boot
