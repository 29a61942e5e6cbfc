// The fixed tables of the settings snapshots: what the rows may and may not share, and that the
// setup variables they name are the platform's.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bootmgr/settings/settings_tables.h"
#include "sim/services/settings/setup_variables.h"

namespace {

// Checks constant data, with no platform powered on and no step run. Rows follows a layout's
// settings up to the row with a null Name and returns pointers into the table itself; Text makes
// those names usable as map keys and in messages. The first two tests look for bytes claimed
// twice, in the snapshot and in the variables. The next compares the two layouts by setting name,
// and the last two compare the tables with the platform's variable list and with rows written out
// by hand.
std::vector<const SnapshotSetting*> Rows(const SnapshotLayout& layout) {
  std::vector<const SnapshotSetting*> rows;
  for (const SnapshotSetting* r = layout.Settings; r->Name != nullptr; ++r) rows.push_back(r);
  return rows;
}

// Keeps the low byte of each CHAR16 up to the terminating 0, which is enough for ASCII names.
std::string Text(const CHAR16* s) {
  std::string out;
  for (; *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// Marks snapshot bytes with their claimant, the signature first, so a second claim finds a name
// already there. In "AFTP" the row "MAC_switch" takes byte 0x7E (126), just below the signature at
// 127. A row past kSnapshotSize makes owner.at throw.
TEST(SnapshotTables, NoTwoSettingsShareASnapshotByteAndNoneReachesTheSignature) {
  for (const SnapshotLayout* layout : {&AftpLayout, &ActpLayout}) {
    std::vector<std::string> owner(kSnapshotSize);
    for (size_t i = 0; i < kSnapshotSignatureSize; ++i) owner[layout->SignatureOffset + i] = "signature";
    for (const SnapshotSetting* r : Rows(*layout)) {
      for (size_t i = 0; i < r->BytesSaved; ++i) {
        std::string& o = owner.at(r->SnapshotOffset + i);
        EXPECT_TRUE(o.empty()) << Text(layout->Name) << ": " << Text(r->Name) << " overlaps " << o;
        o = Text(r->Name);
      }
    }
  }
}

// Counts BytesRestored, not BytesSaved, because the two can differ: "Value" saves one byte but
// claims bytes 0 and 1 of PlatformLang. The key pairs variable with offset, so equal offsets in
// different variables do not clash.
TEST(SnapshotTables, NoTwoSettingsOfATableShareAVariableByte) {
  for (const SnapshotLayout* layout : {&AftpLayout, &ActpLayout}) {
    std::map<std::pair<int, int>, std::string> owner;
    for (const SnapshotSetting* r : Rows(*layout))
      for (int i = 0; i < r->BytesRestored; ++i) {
        // emplace leaves an existing entry alone, so on a clash it->second names the earlier row.
        auto [it, fresh] = owner.emplace(std::pair{static_cast<int>(r->Variable), r->VariableOffset + i}, Text(r->Name));
        EXPECT_TRUE(fresh) << Text(r->Name) << " and " << it->second;
      }
  }
}

TEST(SnapshotTables, AftpKeepsEveryActpSettingPlusTheCommercialOnes) {
  // Keyed by name, so rows with the same name would count once in the 105.
  std::map<std::string, const SnapshotSetting*> actp;
  for (const SnapshotSetting* r : Rows(ActpLayout)) actp[Text(r->Name)] = r;
  EXPECT_EQ(actp.size(), 105u);
  std::vector<std::string> onlyAftp;
  for (const SnapshotSetting* r : Rows(AftpLayout)) {
    auto it = actp.find(Text(r->Name));
    if (it == actp.end()) {
      onlyAftp.push_back(Text(r->Name));
      EXPECT_EQ(r->Variable, SetupVar::RuvoCommercialSetup);
      continue;
    }
    EXPECT_EQ(r->Variable, it->second->Variable) << Text(r->Name);
    EXPECT_EQ(r->VariableOffset, it->second->VariableOffset) << Text(r->Name);
    EXPECT_EQ(r->BytesRestored, it->second->BytesRestored) << Text(r->Name);
    EXPECT_EQ(r->BytesSaved, it->second->BytesSaved) << Text(r->Name);
    // "AFTP" is "ACTP" shifted by one byte from "BootOptionValue" on, which saves two.
    EXPECT_LE(r->SnapshotOffset - it->second->SnapshotOffset, 1) << Text(r->Name);
  }
  // A vector comparison, so the order of these rows in the "AFTP" table counts too.
  EXPECT_EQ(onlyAftp, (std::vector<std::string>{"BatteryCareMode", "FullChargeMode", "ThermalManagement"}));
  EXPECT_EQ(AftpLayout.SignatureOffset, 127u);
  EXPECT_EQ(ActpLayout.SignatureOffset, 126u);
}

TEST(SnapshotTables, SetupVariablesAreThePlatformsWithTheirSizes) {
  size_t vendorVariables = 0;
  for (const SetupVariable& v : SetupVariableTable) {
    if (v.Id == SetupVar::BootOrder || v.Id == SetupVar::PlatformLang) {
      EXPECT_EQ(*v.Guid, EFI_GLOBAL_VARIABLE);
      continue;
    }
    ++vendorVariables;
    const sim::settings::SetupVariableSpec* spec = sim::settings::FindSetupVariable(v.Name);
    ASSERT_NE(spec, nullptr) << Text(v.Name);
    EXPECT_EQ(spec->Guid, *v.Guid) << Text(v.Name);
    EXPECT_EQ(spec->Size, v.Size) << Text(v.Name);
  }
  // The vendor rows were all found in the platform's list, so with no row repeated, equal counts
  // mean that no platform variable is left out.
  EXPECT_EQ(vendorVariables, sim::settings::PlatformSetupVariables().size());
}

// A few rows against the platform's setting map, one of each shape.
TEST(SnapshotTables, RowsOfEachShape) {
  struct Case {
    std::string name;
    SetupVar variable;
    UINT16 offset;
    UINT8 restored, saved;
    UINT16 actp, aftp;
  };
  // The two PcieRootPortEn rows pin a run of 30: index 29 (0x1D) turns 0x100 into 0x11D in the
  // variable, 0x36 into 0x53 in "ACTP" and 0x37 into 0x54 in "AFTP".
  const Case cases[] = {
      {"Value", SetupVar::PlatformLang, 0x0, 2, 1, 0x0, 0x0},
      {"BootOptionValue", SetupVar::BootOrder, 0x0, 2, 2, 0x23, 0x24},
      {"TmeEnable", SetupVar::CpuSetup, 0x22A, 1, 1, 0x8, 0x8},
      {"PcieRootPortEn[0]", SetupVar::PchSetup, 0x100, 1, 1, 0x36, 0x37},
      {"PcieRootPortEn[29]", SetupVar::PchSetup, 0x11D, 1, 1, 0x53, 0x54},
      {"EapMethod", SetupVar::WifiSetupAddNetwork, 0x43, 1, 1, 0x6D, 0x6E},
      {"MAC_switch", SetupVar::Setup, 0xBE3, 1, 1, 0x7D, 0x7E},
  };
  for (const Case& c : cases) {
    const SnapshotSetting* a = nullptr;
    const SnapshotSetting* f = nullptr;
    for (const SnapshotSetting* r : Rows(ActpLayout))
      if (Text(r->Name) == c.name) a = r;
    for (const SnapshotSetting* r : Rows(AftpLayout))
      if (Text(r->Name) == c.name) f = r;
    ASSERT_NE(a, nullptr) << c.name;
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(a->Variable, c.variable) << c.name;
    EXPECT_EQ(a->VariableOffset, c.offset) << c.name;
    EXPECT_EQ(a->BytesRestored, c.restored) << c.name;
    EXPECT_EQ(a->BytesSaved, c.saved) << c.name;
    EXPECT_EQ(a->SnapshotOffset, c.actp) << c.name;
    EXPECT_EQ(f->SnapshotOffset, c.aftp) << c.name;
  }
}

}  // namespace
