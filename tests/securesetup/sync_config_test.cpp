// Step SyncSecureBootConfig: the one-time clearing of "SecureBootSetup" byte 2 that "CNFG"
// records in byte 213 bit 7, the one-time setting of byte 7 when "CNFG" byte 32 is set, the
// platform reset protocol's bracket around each write, and the two status bytes.
#include "bootmgr/steps/steps.h"
#include "tests/securesetup/secure_setup_fixture.h"

namespace securesetup_test {
namespace {

// Every byte other than 32 and 213 is the filler 0x5A, so comparing the whole variable also
// catches a stray write elsewhere. The two arguments are dropped when the size has no room for
// them: byte 213 needs at least 214 bytes.
Bytes Config(uint8_t byte32, uint8_t byte213, size_t size = 256) {
  Bytes c(size, 0x5A);
  if (size > 32) c[32] = byte32;
  if (size > 213) c[213] = byte213;
  return c;
}
// Builds the eight-byte record the step accepts. Bytes 2 and 7 are the two it may change; the
// others are fixed, so an equality check on the record also proves they were carried through a
// write unchanged.
Bytes SetupRecord(uint8_t byte2, uint8_t byte7) {
  Bytes s = {1, 0x11, byte2, 0x33, 4, 4, 4, byte7};
  return s;
}

using SyncTest = SecureSetupTest;

// Byte 32 is 0xFF here, which counts as unset, so byte 7 must stay 0 and the clearing is seen on
// its own. The record in byte 213 goes from 0x00 to 0x80.
TEST_F(SyncTest, ByteTwoIsClearedOnceAndCnfgRecordsItSoTheNextBootLeavesItAlone) {
  Put(u"CNFG", kPlatformConfigGuid, Config(0xFF, 0x00));
  Put(u"SecureBootSetup", kSecureBootSetupGuid, SetupRecord(1, 0));
  Start();
  EXPECT_EQ(SyncSecureBootConfig(), EFI_SUCCESS);
  Bytes setup = SetupRecord(0, 0);
  Bytes config = Config(0xFF, 0x80);
  EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), setup);
  EXPECT_EQ(Var(u"CNFG", kPlatformConfigGuid), config);
  // 1 is the protocol's TRUE before a write and 0 its FALSE after it. There is one pair here
  // although two variables changed.
  EXPECT_EQ(ResetCalls(), (std::vector<uint8_t>{1, 0}));

  // Somebody sets byte 2 again: "CNFG" says the clearing was done, nothing happens any more.
  Put(u"SecureBootSetup", kSecureBootSetupGuid, SetupRecord(1, 0));
  EXPECT_EQ(SyncSecureBootConfig(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), SetupRecord(1, 0));
  EXPECT_EQ(Var(u"CNFG", kPlatformConfigGuid), config);
  EXPECT_EQ(ResetCalls(), (std::vector<uint8_t>{1, 0}));
}

// Bit 7 of 0x80 marks the clearing as already done, which leaves the setting of byte 7 as the
// single write of this run.
TEST_F(SyncTest, ASetCnfgByte32SetsByteSevenOnceAndBothStatusBytes) {
  Put(u"CNFG", kPlatformConfigGuid, Config(0x07, 0x80));
  Put(u"SecureBootSetup", kSecureBootSetupGuid, SetupRecord(1, 0));
  Start();
  EXPECT_EQ(SyncSecureBootConfig(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), SetupRecord(1, 1));  // byte 2 kept: CNFG says done
  EXPECT_EQ(Var(u"CNFG", kPlatformConfigGuid), Config(0x07, 0x80));
  EXPECT_EQ(ResetCalls(), (std::vector<uint8_t>{1, 0}));
  // The first status byte tells whether byte 7 is set in the stored record, the second whether
  // "CNFG" byte 32 asks for it. The step overwrites those two and leaves 'B', 'B' behind them.
  EXPECT_EQ(StatusHead(), (std::array<uint8_t, 4>{1, 1, 'B', 'B'}));

  // The call list accumulates over both runs, so an unchanged single pair means the second run did
  // not touch the protocol.
  EXPECT_EQ(SyncSecureBootConfig(), EFI_SUCCESS);
  EXPECT_EQ(ResetCalls(), (std::vector<uint8_t>{1, 0}));  // byte 7 is 1 already
}

TEST_F(SyncTest, BothAdjustmentsInOneRunEachBracketedOnItsOwn) {
  // A byte 32 of 0x00 counts as set, unlike 0xFF. Byte 213 starts with bit 0 on to show that the
  // record is merged in and not stored over it: 0x01 | 0x80 = 0x81.
  Put(u"CNFG", kPlatformConfigGuid, Config(0x00, 0x01));
  Put(u"SecureBootSetup", kSecureBootSetupGuid, SetupRecord(1, 0));
  Start();
  SyncSecureBootConfig();
  EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), SetupRecord(0, 1));
  EXPECT_EQ(Var(u"CNFG", kPlatformConfigGuid), Config(0x00, 0x81));  // only bit 7 added
  EXPECT_EQ(ResetCalls(), (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(StatusHead(), (std::array<uint8_t, 4>{1, 1, 'B', 'B'}));
}

TEST_F(SyncTest, AnUnsetCnfgByte32LeavesByteSevenAndReportsZero) {
  // Neither adjustment is due: 0x80 says the clearing was done and 0xFF leaves byte 32 unset. The
  // status bytes are still written, as 0 and 0, while the reset protocol hears nothing.
  Put(u"CNFG", kPlatformConfigGuid, Config(0xFF, 0x80));
  Put(u"SecureBootSetup", kSecureBootSetupGuid, SetupRecord(0, 0));
  Start();
  SyncSecureBootConfig();
  EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), SetupRecord(0, 0));
  EXPECT_TRUE(ResetCalls().empty());
  EXPECT_EQ(StatusHead(), (std::array<uint8_t, 4>{0, 0, 'B', 'B'}));
}

TEST_F(SyncTest, WriteBacksKeepTheAttributesAndSizeTheyWereReadWith) {
  // 220 bytes still hold byte 213 but differ from the usual 256, and the attributes are
  // non-volatile (1) plus boot service access (2), the 3 expected below. A write-back with a fixed
  // length or with runtime access added would fail here.
  Put(u"CNFG", kPlatformConfigGuid, Config(0x02, 0x00, 220), EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE);
  Put(u"SecureBootSetup", kSecureBootSetupGuid, SetupRecord(1, 0), EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE);
  Start();
  SyncSecureBootConfig();
  EXPECT_EQ(Var(u"CNFG", kPlatformConfigGuid), Config(0x02, 0x80, 220));
  EXPECT_EQ(AttributesOf(u"CNFG", kPlatformConfigGuid), 3u);
  EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), SetupRecord(0, 1));
  EXPECT_EQ(AttributesOf(u"SecureBootSetup", kSecureBootSetupGuid), 3u);
}

// A "CNFG" too short to hold byte 213 cannot record the clearing, so none is made; one without
// byte 32 has not set it.
TEST_F(SyncTest, AShortCnfgAsksForNothingAndIsNotLengthened) {
  // The bytes are zero on purpose: a zero at byte 32 would count as set, so the absent byte must
  // be judged by the variable's size and not by a zero default.
  Put(u"CNFG", kPlatformConfigGuid, Bytes(20, 0x00));
  Put(u"SecureBootSetup", kSecureBootSetupGuid, SetupRecord(1, 0));
  Start();
  // A short "CNFG" is no error, whereas one of 257 bytes is refused in the cases further down.
  EXPECT_EQ(SyncSecureBootConfig(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"CNFG", kPlatformConfigGuid), Bytes(20, 0x00));
  EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), SetupRecord(1, 0));
  EXPECT_TRUE(ResetCalls().empty());
  EXPECT_EQ(StatusHead(), (std::array<uint8_t, 4>{0, 0, 'B', 'B'}));
}

// The three flags choose which inputs exist in a case. SetupBytes is both what is stored and what
// must be found afterwards, so it stays empty when the variable is absent.
struct MissingCase {
  const char* Name;
  bool Config, Setup, Reset;
  Bytes SetupBytes;
  size_t ConfigSize = 256;
};

TEST_F(SyncTest, AMissingOrMalformedInputEndsTheStepWithoutAnyChange) {
  const MissingCase cases[] = {
      {"no CNFG", false, true, true, SetupRecord(1, 0)},
      {"no SecureBootSetup", true, false, true, {}},
      {"no platform reset protocol", true, true, false, SetupRecord(1, 0)},
      {"SecureBootSetup of 7 bytes", true, true, true, Bytes{1, 0, 1, 0, 0, 0, 0}},
      {"SecureBootSetup of 9 bytes", true, true, true, Bytes{1, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"CNFG of 257 bytes", true, true, true, SetupRecord(1, 0), 257},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    PowerOnFresh();
    // The case uses its own components instead of the fixture's so that the reset protocol can be
    // left out. They die with the loop body, hence the Uninstall calls at its end.
    sim::settings::PlatformResetComponent reset;
    sim::secure_setup::SharedStatusRecord status;
    if (c.Reset) reset.Install(platform());
    status.Install(platform());
    // 0x01 and 0x00 make both adjustments due, as byte 2 is 1 and byte 7 is 0 in the cases'
    // records. Unchanged variables therefore show that the step gave up before its first write.
    if (c.Config) Put(u"CNFG", kPlatformConfigGuid, Config(0x01, 0x00, c.ConfigSize));
    if (c.Setup) Put(u"SecureBootSetup", kSecureBootSetupGuid, c.SetupBytes);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    EXPECT_TRUE(EFI_ERROR(SyncSecureBootConfig()));
    if (c.Config) EXPECT_EQ(Var(u"CNFG", kPlatformConfigGuid), Config(0x01, 0x00, c.ConfigSize));
    EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), c.SetupBytes);
    EXPECT_TRUE(reset.Calls().empty());
    std::array<uint8_t, 4> head{};
    std::memcpy(head.data(), reinterpret_cast<const void*>(status.RecordAddress()), 4);
    // The head still has its initial 'C', 'V': a step that ends early publishes no status, not
    // even zeros.
    EXPECT_EQ(head, (std::array<uint8_t, 4>{'C', 'V', 'B', 'B'}));
    status.Uninstall(platform());
    reset.Uninstall(platform());
  }
}

TEST_F(SyncTest, AStatusRecordWithoutItsSignatureIsNotWrittenAndNoRecordIsNoFailure) {
  // The 'X' spoils the fourth byte of the signature. Both adjustments are already in place below,
  // so a record that was accepted would have begun with 1, 1.
  status_.SetInitialHead({'C', 'V', 'B', 'X'});
  Put(u"CNFG", kPlatformConfigGuid, Config(0x01, 0x80));
  Put(u"SecureBootSetup", kSecureBootSetupGuid, SetupRecord(0, 1));
  Start();
  EXPECT_EQ(SyncSecureBootConfig(), EFI_SUCCESS);
  EXPECT_EQ(StatusHead(), (std::array<uint8_t, 4>{'C', 'V', 'B', 'X'}));

  // The status record is optional for the step, while a missing reset protocol makes it fail.
  status_.Uninstall(platform());
  EXPECT_EQ(SyncSecureBootConfig(), EFI_SUCCESS);
}

// A failed write of "SecureBootSetup" is not recorded in "CNFG" (the next boot tries again) and
// is not carried into the later write of byte 7; the protocol still hears FALSE.
TEST_F(SyncTest, AFailedWriteIsNotRecordedAsDone) {
  Put(u"CNFG", kPlatformConfigGuid, Config(0x01, 0x00));
  Put(u"SecureBootSetup", kSecureBootSetupGuid, SetupRecord(1, 0));
  Start();
  // The fault hits the first SetVariable call, and the later write of byte 7 goes through.
  platform().Faults().FailSetVariable(1);  // the clearing of byte 2
  SyncSecureBootConfig();
  // Byte 2 reads 1 because the second write must start from what is stored. Had it reused the
  // buffer with the cleared byte, the record would be (0, 1) and the clearing would have happened
  // without "CNFG" knowing.
  EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), SetupRecord(1, 1));
  EXPECT_EQ(Var(u"CNFG", kPlatformConfigGuid), Config(0x01, 0x00));
  EXPECT_EQ(ResetCalls(), (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(StatusHead(), (std::array<uint8_t, 4>{1, 1, 'B', 'B'}));

  // The retry finds bit 7 still clear and makes the clearing up; byte 7 is 1 by now and is kept.
  SyncSecureBootConfig();
  EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), SetupRecord(0, 1));
  EXPECT_EQ(Var(u"CNFG", kPlatformConfigGuid), Config(0x01, 0x80));
}

TEST_F(SyncTest, AFailedWriteOfByteSevenIsReportedAsNotSet) {
  Put(u"CNFG", kPlatformConfigGuid, Config(0x01, 0x80));
  Put(u"SecureBootSetup", kSecureBootSetupGuid, SetupRecord(0, 0));
  Start();
  // With the clearing already recorded, the first SetVariable call is the write of byte 7.
  platform().Faults().FailSetVariable(1);
  SyncSecureBootConfig();
  EXPECT_EQ(Var(u"SecureBootSetup", kSecureBootSetupGuid), SetupRecord(0, 0));
  EXPECT_EQ(ResetCalls(), (std::vector<uint8_t>{1, 0}));
  // The two status bytes part ways here: byte 7 is not set in the store (0) although "CNFG" asks
  // for it (1).
  EXPECT_EQ(StatusHead(), (std::array<uint8_t, 4>{0, 1, 'B', 'B'}));
}

}  // namespace
}  // namespace securesetup_test
