/*
 * Builds, wholly at compile time, the tables by which setup settings are copied to and from the
 * "AFTP" and "ACTP" snapshots. The settings are listed once in macros that take a row macro as
 * argument; expanding them with a different row macro picks the offset column of one snapshot, so
 * the two tables cannot drift apart in names or variable offsets. Compile-time checks then hold
 * the tables to the variable sizes and the snapshot size. The two layouts at the end are how the
 * row tables, private to this unit, reach other code.
 */
#include "bootmgr/settings/settings_tables.h"

// The setup variables in the order a snapshot walks them.
constexpr SetupVariable SetupVariableTable[kSetupVariableCount] = {
    {SetupVar::Setup, u"Setup", &kSetupVariableGuid, kSetupVariableSize},
    {SetupVar::CpuSetup, u"CpuSetup", &kCpuSetupGuid, kCpuSetupSize},
    {SetupVar::SaSetup, u"SaSetup", &kSaSetupGuid, kSaSetupSize},
    {SetupVar::PchSetup, u"PchSetup", &kPchSetupGuid, kPchSetupSize},
    {SetupVar::MeSetup, u"MeSetup", &kMeSetupGuid, kMeSetupSize},
    {SetupVar::UsbSupport, u"UsbSupport", &kSetupVariableGuid, 49},
    {SetupVar::SecureBootSetup, u"SecureBootSetup", &kSecureBootSetupGuid, 8},
    {SetupVar::ZelWrapperSetup, u"ZelWrapperSetup", &kZelWrapperSetupGuid, kZelWrapperSetupSize},
    {SetupVar::TavrinSetup, u"TavrinSetup", &kTavrinSetupGuid, 257},
    {SetupVar::NetworkStackVar, u"NetworkStackVar", &kNetworkStackVarGuid, 8},
    {SetupVar::WifiSetup, u"WifiSetup", &kSetupVariableGuid, 48},
    {SetupVar::WifiSetupAddNetwork, u"WifiSetupAddNetwork", &kSetupVariableGuid, 70},
    {SetupVar::RuvoSetupIoInterface, u"RuvoSetupIoInterface", &kSetupVariableGuid, 95},
    {SetupVar::RuvoSetupVQMInterface, u"RuvoSetupVQMInterface", &kSetupVariableGuid, 3},
    {SetupVar::BootOrder, u"BootOrder", &EFI_GLOBAL_VARIABLE, 2},
    {SetupVar::PlatformLang, u"PlatformLang", &EFI_GLOBAL_VARIABLE, 2},
    {SetupVar::RuvoCommercialSetup, u"RuvoCommercialSetup", &kSetupVariableGuid, 3},
};

namespace {

// Every setting both snapshots keep:
//   R(name, variable, offset in variable, bytes restored, ACTP offset, AFTP offset, bytes saved)
#define PCIE_ROOT_PORT(R, n) R(u"PcieRootPortEn[" #n "]", PchSetup, 0x100 + n, 1, 0x36 + n, 0x37 + n, 1)
// Up to "FbPostTime" (0x22) a setting has the same offset in both snapshots. "BootOptionValue"
// starts at 0x23 in "ACTP" but at 0x24 in "AFTP", and from there on every "AFTP" offset is one
// higher, in the late settings too. Port 29 for example lands at 0x36 + 29 = 0x53 in "ACTP" and at
// 0x54 in "AFTP", just before "UefiCapsuleFwUpdates" at 0x54 and 0x55. Swapping the two columns of
// a row would compile, yet move the setting in both stored formats.
#define SHARED_SETTINGS(R)                                              \
  R(u"Value", PlatformLang, 0x0, 2, 0x0, 0x0, 1)                        \
  R(u"TpmDeviceSelection", ZelWrapperSetup, 0x3, 1, 0x3, 0x3, 1)        \
  R(u"Txt", CpuSetup, 0xC2, 1, 0x4, 0x4, 1)                             \
  R(u"UsbProvision", MeSetup, 0x1D, 1, 0x5, 0x5, 1)                     \
  R(u"VT", CpuSetup, 0xBA, 1, 0x6, 0x6, 1)                              \
  R(u"HyperThreading", CpuSetup, 0x6, 1, 0x7, 0x7, 1)                   \
  R(u"TmeEnable", CpuSetup, 0x22A, 1, 0x8, 0x8, 1)                      \
  R(u"EnableGv", CpuSetup, 0xA, 1, 0xA, 0xA, 1)                         \
  R(u"EnableHwp", CpuSetup, 0xC, 1, 0xB, 0xB, 1)                        \
  R(u"EnableCx", CpuSetup, 0x15, 1, 0xC, 0xC, 1)                        \
  R(u"ActiveSmallCoreCount", CpuSetup, 0x230, 1, 0xD, 0xD, 1)           \
  R(u"EnableVtd", SaSetup, 0x7E, 1, 0xE, 0xE, 1)                        \
  R(u"IgdDvmt50PreAlloc", SaSetup, 0x7B, 1, 0xF, 0xF, 1)                \
  R(u"VmdEnable", SaSetup, 0xF9, 1, 0x10, 0x10, 1)                      \
  R(u"ControlIommu", Setup, 0x999, 1, 0x11, 0x11, 1)                    \
  R(u"DmaControlGuarantee", SaSetup, 0x88, 1, 0x12, 0x12, 1)            \
  R(u"TpmSupport", Setup, 0x13, 1, 0x13, 0x13, 1)                       \
  R(u"TpmOperation", Setup, 0xF, 1, 0x14, 0x14, 1)                      \
  R(u"UsbMassDriverSupport", UsbSupport, 0x2F, 1, 0x15, 0x15, 1)        \
  R(u"NetworkStackEnable", NetworkStackVar, 0x0, 1, 0x16, 0x16, 1)      \
  R(u"Ipv4Pxe", NetworkStackVar, 0x1, 1, 0x17, 0x17, 1)                 \
  R(u"Ipv6Pxe", NetworkStackVar, 0x2, 1, 0x18, 0x18, 1)                 \
  R(u"SmartSelfTest", Setup, 0xC77, 1, 0x1A, 0x1A, 1)                   \
  R(u"StateAfterG3", PchSetup, 0x21, 1, 0x1B, 0x1B, 1)                  \
  R(u"RtcWakeType", Setup, 0xC80, 1, 0x1C, 0x1C, 1)                     \
  R(u"FixedTimeDay", Setup, 0xC81, 1, 0x1D, 0x1D, 1)                    \
  R(u"FixedTimeHour", Setup, 0xC82, 1, 0x1E, 0x1E, 1)                   \
  R(u"FixedTimeMin", Setup, 0xC83, 1, 0x1F, 0x1F, 1)                    \
  R(u"FixedTimeSec", Setup, 0xC84, 1, 0x20, 0x20, 1)                    \
  R(u"FastBoot", Setup, 0x2, 1, 0x21, 0x21, 1)                          \
  R(u"FbPostTime", Setup, 0xC8E, 1, 0x22, 0x22, 1)                      \
  R(u"BootOptionValue", BootOrder, 0x0, 2, 0x23, 0x24, 2)               \
  R(u"PasswordStrength", Setup, 0xBDE, 1, 0x25, 0x26, 1)                \
  R(u"SecureBootSupport", SecureBootSetup, 0x0, 1, 0x28, 0x29, 1)       \
  R(u"WirelessLock", RuvoSetupIoInterface, 0x5, 1, 0x29, 0x2A, 1)       \
  R(u"CnviWifiCore", PchSetup, 0x736, 1, 0x2A, 0x2B, 1)                 \
  R(u"CnviBtCore", PchSetup, 0x737, 1, 0x2B, 0x2C, 1)                   \
  R(u"PchLan", PchSetup, 0xA, 1, 0x2C, 0x2D, 1)                         \
  R(u"PchHdAudio", PchSetup, 0x590, 1, 0x2D, 0x2E, 1)                   \
  R(u"WwanEnable", Setup, 0x821, 1, 0x2F, 0x30, 1)                      \
  R(u"MicrophoneLock", RuvoSetupIoInterface, 0x1D, 1, 0x33, 0x34, 1)    \
  R(u"BTLock", RuvoSetupIoInterface, 0x12, 1, 0x34, 0x35, 1)            \
  R(u"CardReaderLock", RuvoSetupIoInterface, 0x16, 1, 0x35, 0x36, 1)    \
  PCIE_ROOT_PORT(R, 0) PCIE_ROOT_PORT(R, 1) PCIE_ROOT_PORT(R, 2) PCIE_ROOT_PORT(R, 3)     \
  PCIE_ROOT_PORT(R, 4) PCIE_ROOT_PORT(R, 5) PCIE_ROOT_PORT(R, 6) PCIE_ROOT_PORT(R, 7)     \
  PCIE_ROOT_PORT(R, 8) PCIE_ROOT_PORT(R, 9) PCIE_ROOT_PORT(R, 10) PCIE_ROOT_PORT(R, 11)   \
  PCIE_ROOT_PORT(R, 12) PCIE_ROOT_PORT(R, 13) PCIE_ROOT_PORT(R, 14) PCIE_ROOT_PORT(R, 15) \
  PCIE_ROOT_PORT(R, 16) PCIE_ROOT_PORT(R, 17) PCIE_ROOT_PORT(R, 18) PCIE_ROOT_PORT(R, 19) \
  PCIE_ROOT_PORT(R, 20) PCIE_ROOT_PORT(R, 21) PCIE_ROOT_PORT(R, 22) PCIE_ROOT_PORT(R, 23) \
  PCIE_ROOT_PORT(R, 24) PCIE_ROOT_PORT(R, 25) PCIE_ROOT_PORT(R, 26) PCIE_ROOT_PORT(R, 27) \
  PCIE_ROOT_PORT(R, 28) PCIE_ROOT_PORT(R, 29)                           \
  R(u"UefiCapsuleFwUpdates", Setup, 0xCC8, 1, 0x54, 0x55, 1)            \
  R(u"RuvoTypecOutputSetting", Setup, 0xBE8, 1, 0x55, 0x56, 1)          \
  R(u"VQM_UsbStorageProtection", RuvoSetupVQMInterface, 0x2, 1, 0x56, 0x57, 1)

// The settings after those, which both keep as well.
#define LATE_SETTINGS(R)                                                \
  R(u"SmbiosLogging", Setup, 0xC86, 1, 0x5C, 0x5D, 1)                   \
  R(u"BootMenuHotkey", Setup, 0xBE9, 1, 0x5E, 0x5F, 1)                  \
  R(u"HotkeyAccess", Setup, 0xBE5, 1, 0x5F, 0x60, 1)                    \
  R(u"CHASSIS_INTRUDE_DETECT_Support", Setup, 0xBE1, 1, 0x60, 0x61, 1)  \
  R(u"AntiTamperFirmwareCheck", Setup, 0xBE2, 1, 0x61, 0x62, 1)         \
  R(u"BiosRollbackProtection", Setup, 0xCCC, 1, 0x62, 0x63, 1)          \
  R(u"SmbiosEventLogFull", Setup, 0xC87, 1, 0x63, 0x64, 1)              \
  R(u"SetPointDevice", Setup, 0xBD8, 1, 0x64, 0x65, 1)                  \
  R(u"FnLockOptions", Setup, 0xBDB, 1, 0x65, 0x66, 1)                   \
  R(u"LidSwitch", RuvoSetupIoInterface, 0x1E, 1, 0x67, 0x68, 1)         \
  R(u"SetWakeOnLidOpen", Setup, 0xBD9, 1, 0x68, 0x69, 1)                \
  R(u"PchWakeOnLan", PchSetup, 0xD, 1, 0x69, 0x6A, 1)                   \
  R(u"AutoConnectSupport", WifiSetup, 0x2A, 1, 0x6A, 0x6B, 1)           \
  R(u"MaxRetry", WifiSetup, 0x2B, 1, 0x6B, 0x6C, 1)                     \
  R(u"ConnectTimeout", WifiSetup, 0x2C, 1, 0x6C, 0x6D, 1)               \
  R(u"EapMethod", WifiSetupAddNetwork, 0x43, 1, 0x6D, 0x6E, 1)          \
  R(u"OddLock", RuvoSetupIoInterface, 0xB, 1, 0x6F, 0x70, 1)            \
  R(u"MipiCam_Link0", Setup, 0x76, 1, 0x72, 0x73, 1)                    \
  R(u"MipiCam_Link1", Setup, 0x77, 1, 0x73, 0x74, 1)                    \
  R(u"MipiCam_Link2", Setup, 0x78, 1, 0x74, 0x75, 1)                    \
  R(u"MipiCam_Link3", Setup, 0x79, 1, 0x75, 0x76, 1)                    \
  R(u"MipiCam_Link4", Setup, 0x7A, 1, 0x76, 0x77, 1)                    \
  R(u"MipiCam_Link5", Setup, 0x7B, 1, 0x77, 0x78, 1)                    \
  R(u"UsbLock", RuvoSetupIoInterface, 0xE, 1, 0x78, 0x79, 1)            \
  R(u"UsbExternalPortLock", RuvoSetupIoInterface, 0x10, 1, 0x79, 0x7A, 1) \
  R(u"CameraLock", RuvoSetupIoInterface, 0x14, 1, 0x7A, 0x7B, 1)        \
  R(u"FingerPrintLock", RuvoSetupIoInterface, 0x1A, 1, 0x7B, 0x7C, 1)   \
  R(u"LTELock", RuvoSetupIoInterface, 0x1C, 1, 0x7C, 0x7D, 1)           \
  R(u"MAC_switch", Setup, 0xBE3, 1, 0x7D, 0x7E, 1)

// Only "AFTP" keeps these (offsets in "AFTP"; bytes restored; bytes saved).
#define COMMERCIAL_SETTINGS(C)                                          \
  C(u"BatteryCareMode", RuvoCommercialSetup, 0x1, 1, 0x58, 1)           \
  C(u"FullChargeMode", RuvoCommercialSetup, 0x2, 1, 0x59, 1)            \
  C(u"ThermalManagement", RuvoCommercialSetup, 0x0, 1, 0x5A, 1)

// A row macro turns one list entry into an initialiser in the member order of SnapshotSetting and
// drops the offset of the other snapshot. The comma at its end lets entries follow each other
// without separators in the lists. A constant too large for its member, such as a byte count over
// 255, is refused by the compiler as a narrowing conversion.
#define ACTP_ROW(name, var, off, restored, actp, aftp, saved) {name, SetupVar::var, off, restored, actp, saved},
#define AFTP_ROW(name, var, off, restored, actp, aftp, saved) {name, SetupVar::var, off, restored, aftp, saved},
// Takes one argument fewer than the other two, because the commercial settings have no "ACTP"
// offset to choose from.
#define COMMERCIAL_ROW(name, var, off, restored, aftp, saved) {name, SetupVar::var, off, restored, aftp, saved},

// The closing row with a null name is what ends every walk over the table, here and in the checks
// below, since no length is stored with it. A new setting therefore has to go into the lists,
// before that row.
constexpr SnapshotSetting kActpSettings[] = {
    SHARED_SETTINGS(ACTP_ROW) LATE_SETTINGS(ACTP_ROW){nullptr, SetupVar::Setup, 0, 0, 0, 0}};
// The commercial rows sit between the two shared lists so that the snapshot offsets keep rising:
// the first list ends at 0x57, these take 0x58 to 0x5A, and the late settings resume at 0x5D.
// "ACTP" has no row for its bytes 0x57 to 0x5B.
constexpr SnapshotSetting kAftpSettings[] = {
    SHARED_SETTINGS(AFTP_ROW) COMMERCIAL_SETTINGS(COMMERCIAL_ROW) LATE_SETTINGS(AFTP_ROW){nullptr, SetupVar::Setup, 0,
                                                                                          0, 0, 0}};

#undef ACTP_ROW
#undef AFTP_ROW
#undef COMMERCIAL_ROW

// One past the last setting: "MAC_switch" occupies byte 0x7D (125) in "ACTP", so the signature
// fills bytes 126 to 129. A setting appended behind it needs this offset raised, or RowsFit stops
// the build.
constexpr UINTN kActpSignatureOffset = 126;
// One higher than for "ACTP", as "MAC_switch" is at 0x7E (126) here.
constexpr UINTN kAftpSignatureOffset = 127;

// Counts the rows before the null name, leaving the closing row out. Being constexpr, it can serve
// the static_asserts; a table without a closing row would run past its end and fail to compile
// there.
constexpr UINTN RowCount(const SnapshotSetting* rows) {
  UINTN n = 0;
  while (rows[n].Name != nullptr) ++n;
  return n;
}

// Searches by Id instead of indexing, because identifiers are not positions: RuvoCommercialSetup
// is 0x13 (19) but stands at index 16 of a table of 17. Returns null for an identifier that has no
// entry.
constexpr const SetupVariable* VariableOf(SetupVar id) {
  for (const SetupVariable& v : SetupVariableTable)
    if (v.Id == id) return &v;
  return nullptr;
}

// A row may save and restore different numbers of bytes, so its bounds have to be checked with the
// larger one. "Value" saves 1 byte but restores 2, and 0 + 2 just fits the 2 bytes of
// PlatformLang.
constexpr UINTN Larger(UINTN a, UINTN b) { return a > b ? a : b; }

// Every row stays inside its setup variable's size and inside the snapshot before the signature,
// so the copies need no checks of their own against the fixed buffers.
constexpr bool RowsFit(const SnapshotSetting* rows, UINTN signatureOffset) {
  for (UINTN i = 0; rows[i].Name != nullptr; ++i) {
    const SetupVariable* v = VariableOf(rows[i].Variable);
    // An identifier added to the enum and used in a row, but not entered in SetupVariableTable,
    // ends up here and breaks the build.
    if (v == nullptr) return false;
    // The end of the range may equal the size: "VQM_UsbStorageProtection" at offset 2 with 1 byte
    // exactly fills the 3 bytes of its variable.
    if (rows[i].VariableOffset + Larger(rows[i].BytesRestored, rows[i].BytesSaved) > v->Size) return false;
    // Keeps settings from running into the signature, but does not compare rows with each other.
    // Whoever adds a row has to pick snapshot bytes that no other row uses.
    if (rows[i].SnapshotOffset + Larger(rows[i].BytesRestored, rows[i].BytesSaved) > signatureOffset) return false;
  }
  // With the signature at 127 this asks whether 127 + 4 = 131 is within 512.
  return signatureOffset + kSnapshotSignatureSize <= kSnapshotSize;
}

// 76 rows from the first list, 30 of them root ports, and 29 late ones. A row added to or dropped
// from either list changes this number and the next one alike.
static_assert(RowCount(kActpSettings) == 105);
// The same 105 rows plus the three commercial ones.
static_assert(RowCount(kAftpSettings) == 108);
static_assert(RowsFit(kActpSettings, kActpSignatureOffset));
static_assert(RowsFit(kAftpSettings, kAftpSignatureOffset));

}  // namespace

// constinit makes the compiler reject an initialiser that would have to run at load time, so the
// layouts are complete before any code of the driver runs. Their external linkage comes from the
// extern declarations in the header.
constinit const SnapshotLayout AftpLayout = {u"AFTP", kAftpSettings, kAftpSignatureOffset};
constinit const SnapshotLayout ActpLayout = {u"ACTP", kActpSettings, kActpSignatureOffset};
