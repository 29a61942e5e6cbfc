// The settings that the "AFTP" and "ACTP" snapshots keep: the setup variables they draw on and
// one row per setting, fixed when the driver is built.
//
// A snapshot is 512 bytes. Each row copies BytesSaved bytes from its setup variable at
// VariableOffset into the snapshot at SnapshotOffset, and a write-back copies BytesRestored bytes
// the other way. The four bytes "RUVO" follow the last setting at SignatureOffset.
#pragma once

#include "uefi/system_table.h"

// The vendor GUID of "AUPN", "AFTP" and "ACTP".
inline constexpr EFI_GUID kSettingsSnapshotGuid = {
    0x91B89306, 0x5BAC, 0x4AE0, {0xAA, 0xB3, 0x20, 0x7E, 0xC1, 0x2E, 0x98, 0x9B}};
inline constexpr EFI_GUID kSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EFI_GUID kCpuSetupGuid = {
    0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
inline constexpr EFI_GUID kSaSetupGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
inline constexpr EFI_GUID kPchSetupGuid = {
    0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}};
inline constexpr EFI_GUID kMeSetupGuid = {
    0x5432122D, 0xD034, 0x49D2, {0xA6, 0xDE, 0x65, 0xA8, 0x29, 0xEB, 0x4C, 0x74}};
inline constexpr EFI_GUID kSecureBootSetupGuid = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
inline constexpr EFI_GUID kZelWrapperSetupGuid = {
    0xC61C31A3, 0xCB5D, 0x46DD, {0x9F, 0xE5, 0x8A, 0x82, 0xBB, 0xC7, 0x24, 0x83}};
inline constexpr EFI_GUID kTavrinSetupGuid = {
    0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
inline constexpr EFI_GUID kNetworkStackVarGuid = {
    0xD1405D16, 0x7AFC, 0x4695, {0xBB, 0x12, 0x41, 0x45, 0x9D, 0x36, 0x95, 0xA2}};

inline constexpr UINTN kSetupVariableSize = 4045;
// The sizes of the other setup variables that both the snapshots and the setting requests use.
inline constexpr UINTN kCpuSetupSize = 962;
inline constexpr UINTN kSaSetupSize = 1401;
inline constexpr UINTN kPchSetupSize = 2128;
inline constexpr UINTN kMeSetupSize = 55;
inline constexpr UINTN kZelWrapperSetupSize = 5;
inline constexpr UINTN kSnapshotSize = 512;
inline constexpr UINTN kSnapshotSignatureSize = 4;

// Identifiers of the setup variables, as the setting rows name them.
enum class SetupVar : UINT8 {
  Setup = 0x00,
  CpuSetup = 0x01,
  SaSetup = 0x02,
  PchSetup = 0x03,
  MeSetup = 0x04,
  UsbSupport = 0x05,
  SecureBootSetup = 0x06,
  ZelWrapperSetup = 0x07,
  TavrinSetup = 0x08,
  NetworkStackVar = 0x09,
  WifiSetup = 0x0A,
  WifiSetupAddNetwork = 0x0B,
  RuvoSetupIoInterface = 0x0C,
  RuvoSetupVQMInterface = 0x0D,
  BootOrder = 0x0E,
  PlatformLang = 0x0F,
  RuvoCommercialSetup = 0x13,
};

struct SetupVariable {
  SetupVar Id;
  const CHAR16* Name;
  const EFI_GUID* Guid;
  UINTN Size;  // the size the platform gives it
};

// One setting of a snapshot. The table ends with a row whose Name is NULL.
struct SnapshotSetting {
  const CHAR16* Name;  // for the reader of the table; nothing looks at it
  SetupVar Variable;
  UINT16 VariableOffset;
  UINT8 BytesRestored;
  UINT16 SnapshotOffset;
  UINT8 BytesSaved;
};

struct SnapshotLayout {
  const CHAR16* Name;  // the snapshot variable: "AFTP" or "ACTP"
  const SnapshotSetting* Settings;
  UINTN SignatureOffset;
};

// The setup variables in the order a snapshot walks them.
inline constexpr UINTN kSetupVariableCount = 17;
extern const SetupVariable SetupVariableTable[kSetupVariableCount];

extern const SnapshotLayout AftpLayout;
extern const SnapshotLayout ActpLayout;
