// bootsim driven as a user drives it: machine files and variable stores in, the report, the JSON
// report and the exit status out. Each example scenario boots to the result its description
// gives; each kind of bad input is refused with a message naming the file and the field, before
// anything boots; an efivarfs store exported after a boot and imported again boots as the next
// boot did; damaged efivarfs entries are skipped; the JSON report validates against its schema
// and the timeline is Chrome trace events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tools/disk_image/disk_image.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Starts the simulator as a separate process for each run and judges it from outside, by its exit
// status, its printed text and the files it leaves behind. A test usually writes or picks a
// machine file, calls Bootsim with the command line, searches the returned text, and then reads
// back the JSON report. That report exists only once the run is over, so ReadJson and ExpectValid
// must come after Bootsim. Three parameterised suites take their rows from the tables kScenarios,
// kBad and kExits; the remaining tests edit scenarios or variable stores by hand. BOOTSIM,
// SCENARIO_DIR and REPORT_SCHEMA have to be defined as macros when this is compiled.
struct Result {
  int exit = -1;
  std::string output;  // standard output and standard error
};

// The arguments are taken by value because the program path is inserted in front of them; the
// caller's vector stays as it was.
Result Bootsim(std::vector<std::string> args) {
  args.insert(args.begin(), BOOTSIM);
  disk_image::RunResult r = disk_image::Run(args);
  return {r.exit_code, r.output};
}

std::string Scenario(const std::string& name) { return std::string(SCENARIO_DIR) + "/" + name; }

// A missing, empty or malformed file makes json::parse throw, which gtest reports as a failure of
// the running test, so callers need no check of their own.
json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Binary mode keeps every byte as given. The stream closes when the function returns, so the text
// is complete on disk before a later run of the simulator opens it.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Validates `report` against the documented schema with python3-jsonschema.
void ExpectValid(const std::string& report) {
  // With `-c`, sys.argv[1] is the first argument after the script, so the report is the instance
  // and the second file is the schema. A violation raises an exception in Python, which ends it
  // with a non-zero status and a traceback that the failure message below prints. A Python without
  // the jsonschema module fails the same way.
  const disk_image::RunResult r = disk_image::Run(
      {"python3", "-c",
       "import json, sys, jsonschema\n"
       "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))\n",
       report, REPORT_SCHEMA});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

class BootsimTest : public ::testing::Test {
 protected:
  // gtest constructs a new fixture for each test, so this object lives for one test only. Runs
  // within the same test share it, which is how a second run can import what the first one
  // exported.
  disk_image::TempDir dir_{"bootsim_test"};
  std::string File(const std::string& name) const { return dir_.File(name); }
};

// ---- The example scenarios -------------------------------------------------------------------------
struct ScenarioCase {
  const char* file;
  int exit;
  std::vector<const char*> lines;  // regular expressions the report must hold, in order
};

// gtest finds this overload through the namespace of the argument, so it must stay beside the
// type. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.file; }

class ScenarioBoots : public BootsimTest, public ::testing::WithParamInterface<ScenarioCase> {};

TEST_P(ScenarioBoots, BootToTheirDocumentedResultWithAValidReport) {
  const ScenarioCase& c = GetParam();
  const std::string report = File("report.json");
  const Result r = Bootsim({"--machine", Scenario(c.file), "--json", report});
  EXPECT_EQ(r.exit, c.exit) << r.output;
  // The offset in the output just behind the last match. Each pattern is searched from here on,
  // which enforces the order and lets the same pattern appear twice in a row of the table, as in
  // store-close-to-full.json, where each of the two boots must start the shim.
  size_t at = 0;
  for (const char* line : c.lines) {
    std::smatch m;
    // The match object keeps iterators into the searched string, so the tail needs a named
    // variable that outlives the search; a temporary would leave them dangling.
    const std::string rest = r.output.substr(at);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(line))) << "missing after offset " << at << ": " << line << "\n"
                                                              << r.output;
    // The position is relative to the tail, not to the whole output. With `at` at 100, a match of
    // length 7 found at position 20 moves it to 127.
    at += m.position(0) + m.length(0);
  }
  ExpectValid(report);
  const json j = ReadJson(report);
  // The status stored in the report must be the one the process returned; both are compared with
  // the same expected number.
  EXPECT_EQ(j["outcome"]["exit_status"], c.exit);
}

// Raw strings pass backslashes to the regex engine unchanged: `\\EFI` matches one backslash and
// EFI, `\*` a literal star, `\n` a line end. A `.*` does not cross a line end, so the pieces it
// joins must stand on the same line. The expected status describes the last boot: the updater
// scenario gives 0 although its second boot ends in a reset, and the dbx scenario gives 3 although
// its first boot authorised the shim.
const ScenarioCase kScenarios[] = {
    {"dual-boot-laptop.json",
     0,
     {R"(Boot 1\n)", R"(BootOrder: 0001,0000)", R"(Boot0000\* Windows Boot Manager\tHD\(1,GPT,)",
      R"(boot ended: application started \(started .*\\EFI\\debian\\shimx64.efi from Boot0001\))",
      R"(Boot 2\n)", R"(write_variable)", R"(BootOrder: 0000,0001)", R"(boot variable changes: 1\n.*BootCurrent \(none\) -> 0000)",
      R"(boot ended: application started \(started .*\\EFI\\Microsoft\\Boot\\bootmgfw.efi from Boot0000\))",
      R"(Outcome: an OS loader started)"}},
    {"dbx-update-revokes-shim.json",
     3,
     {R"(authorised: .*\\EFI\\debian\\shimx64.efi: by db entry 1: X.509 certificate /CN=Example Distribution UEFI CA)",
      R"(Boot 2\n)", R"(apply_dbx_update)",
      R"(refused: .*\\EFI\\debian\\shimx64.efi: its SHA-256 image hash 419d4b69d0eb2a65[0-9a-f]* is in dbx)",
      R"(boot ended: BDS Entry returned)", R"(Outcome: boot menu reached, nothing booted \(exit status 3\))"}},
    {"usb-stick-boot.json",
     0,
     {R"(Boot 1\n)", R"(boot ended: BDS Entry returned)", R"(Boot 2\n)", R"(\{"plug":"installer"\})",
      R"(step 71 WriteBootOptions: Boot0001 \(none\) -> \* UEFI: .*USB\(0x2,0x0\)/HD\(1,MBR,0x5F1E2D3C,)",
      R"(boot ended: application started \(started .*USB\(0x2,0x0\).*\\EFI\\BOOT\\BOOTX64.EFI from Boot0001\))"}},
    {"replaced-nvme-disk.json",
     0,
     {R"(Boot 2\n)", R"(replace)",
      R"(step 71 WriteBootOptions: Boot0001 \* debian  HD\(1,GPT,A1B2C3D4-1111-4A5B-8C6D-000000000001,[^ ]* -> \* debian  VenHw\()",
      R"(Boot0002 \(none\) -> \* Windows Boot Manager  HD\(1,GPT,E5F6A7B8-2222-4C3D-9E0F-000000000001,)",
      R"(BootOrder 0001 -> 0001,0002)", R"(started .*\\EFI\\Microsoft\\Boot\\bootmgfw.efi from Boot0002)"}},
    {"firmware-updater-one-shot.json",
     0,
     {R"(Boot 2\n)", R"(BootNext: 0002)", R"(BootNext 0002 -> \(none\))",
      R"(boot ended: reset \(ResetSystem\(EfiResetCold)", R"(Boot 3\n)",
      R"(started .*\\EFI\\debian\\shimx64.efi from Boot0001)", R"(Outcome: an OS loader started)"}},
    {"store-close-to-full.json",
     0,
     {R"(failed variable writes:\n    step 3 SyncSettingsSnapshot: AFTP EFI_OUT_OF_RESOURCES)",
      R"(started .*\\EFI\\debian\\shimx64.efi from Boot0001)", R"(Boot 2\n)",
      R"(step 71 WriteBootOptions: Boot0002 \(none\) -> unchanged, EFI_OUT_OF_RESOURCES)",
      R"(started .*\\EFI\\debian\\shimx64.efi from Boot0001)"}},
};

INSTANTIATE_TEST_SUITE_P(Examples, ScenarioBoots, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<ScenarioCase>& info) {
                           // gtest accepts only letters, digits and underscores in a parameter
                           // name, so the extension is cut off and hyphens are replaced:
                           // dual-boot-laptop.json becomes dual_boot_laptop. Two files that reduce
                           // to the same name would clash.
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(BootsimTest, TheRealEfiImagesGiveTheSameSecureBootVerdicts) {
#if !defined(BOOTSIM_EFI)
  // GTEST_SKIP returns from the test body, so in a build without the images the run below is still
  // compiled but not reached.
  GTEST_SKIP() << "the efi images are not built";
#endif
  // The same scenario file as in the table above, so the status must again be 3; only the flavour
  // option differs.
  const Result r = Bootsim({"--machine", Scenario("dbx-update-revokes-shim.json"), "--flavour", "efi"});
  EXPECT_EQ(r.exit, 3) << r.output;
  EXPECT_NE(r.output.find("authorised: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("is in dbx"), std::string::npos) << r.output;
}

// The same update on a machine in audit mode: nothing is refused, every finding is recorded.
TEST_F(BootsimTest, InAuditModeTheRevokedShimStartsAndTheFindingIsRecorded) {
  std::ifstream in(Scenario("dbx-update-revokes-shim.json"));
  json machine = json::parse(in);
  machine["secure_boot"]["mode"] = "audit";
  // The edited copy is written to the test's own directory, away from the files the scenario names
  // by relative path. Each such name therefore gets the scenario directory put in front of it.
  const std::string dir = std::string(SCENARIO_DIR) + "/";
  for (const char* key : {"PK", "KEK", "db"})
    machine["secure_boot"][key] = dir + machine["secure_boot"][key].get<std::string>();
  for (json& p : machine["disks"][0]["layout"]["partitions"])
    if (p.contains("files"))
      for (json& f : p["files"]) f["from"] = dir + f["from"].get<std::string>();
  // The indices mirror the scenario: its second boot must have the dbx update as its first event.
  // On a mutable json value operator[] creates what is missing instead of failing, so a reordered
  // scenario would gain a field here rather than have its path replaced.
  machine["boots"][1]["before"][0]["apply_dbx_update"] = dir + "files/dbx-update.auth";
  WriteText(File("audit.json"), machine.dump());
  const Result r = Bootsim({"--machine", File("audit.json")});
  EXPECT_EQ(r.exit, 0) << r.output;
  // The update is applied before the second boot, so the finding is looked for only behind that
  // heading. The line ends on both sides keep the search from matching the words inside another
  // line.
  const size_t second = r.output.find("\nBoot 2\n");
  ASSERT_NE(second, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("recorded, started (audit mode): ", second), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("image hash 419d4b69d0eb2a65e4e2dd74991487387396d3295bf31f29300c1be64e01fdda is in dbx", second),
            std::string::npos)
      << r.output;
  // These two searches cover the whole output, so neither boot may use the wording of an enforced
  // verdict.
  EXPECT_EQ(r.output.find("authorised: "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("refused: "), std::string::npos) << r.output;
}

// ---- Bad input --------------------------------------------------------------------------------------
struct BadCase {
  const char* name;
  const char* machine;   // the machine file's text
  const char* expected;  // in the message, after "FILE: "
};

// Shows the machine text itself when a case fails, so the input can be read next to the message it
// produced.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.machine; }

class BadMachineFiles : public BootsimTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadMachineFiles, AreRefusedNamingTheFileAndTheFieldBeforeAnythingBoots) {
  const std::string path = File("machine.json");
  WriteText(path, GetParam().machine);
  const Result r = Bootsim({"--machine", path});
  EXPECT_EQ(r.exit, 2) << r.output;
  // A substring search, so the expected text may stop early. The UnknownField row lists only the
  // first few accepted fields and keeps passing when more are added at the end of that list.
  EXPECT_NE(r.output.find("bootsim: " + path + ": " + GetParam().expected), std::string::npos) << r.output;
  // The report heads its first boot with these words, so their absence shows that the input was
  // rejected before a boot was reported.
  EXPECT_EQ(r.output.find("Boot 1"), std::string::npos) << r.output;
}

// Each row aims at one rule. OutOfRange uses port 16, one above the limit of 15. ImageAndLayout
// gives neither of the two, which breaks the same either-or rule as giving both. NotASignatureList
// names machine.json, the very file being read, so that the file exists but holds no signatures.
// NameOutsideUcs2 is an ordinary literal because it needs byte escapes: F0 9F 98 80 is the UTF-8
// form of U+1F600, which does not fit in one 16-bit unit.
const BadCase kBad[] = {
    {"NotJson", R"({"disks": [)", "not JSON"},
    {"UnknownField", R"({"disk": []})", "disk: unknown field (expected one of: $schema, description, pci, disks"},
    {"UnknownNestedField", R"({"disks": [{"name": "a", "image": "x", "size": 1}]})", "disks[0].size: unknown field"},
    {"WrongType", R"({"boots": "two"})", "boots: expected a number of boots or a non-empty array of boots, found a string"},
    {"WrongEnum", R"({"boot_menu": "sometimes"})", R"(boot_menu: expected one of absent, return, boot, found "sometimes")"},
    {"OutOfRange", R"({"disks": [{"name": "a", "bus": "usb", "port": 16, "image": "x"}]})",
     "disks[0].port: expected a number up to 15, found 16"},
    {"MissingImageFile", R"({"disks": [{"name": "a", "image": "no-such.img"}]})",
     "disks[0].image: expected an existing file, no file"},
    {"MissingRequired", R"({"disks": [{"bus": "sata", "image": "x"}]})", "disks[0].name: expected a name for the disk"},
    {"ImageAndLayout", R"({"disks": [{"name": "a"}]})", R"(disks[0]: expected either "image")"},
    {"PartitionSize", R"({"disks": [{"name": "a", "layout": {"partitions": [{"size_mib": "big"}]}}]})",
     R"(disks[0].layout.partitions[0].size_mib: expected a number, found "big")"},
    {"MissingCopiedFile",
     R"({"disks": [{"name": "a", "layout": {"partitions": [{"size_mib": 1, "fat": 12, "files": [{"path": "\\A", "from": "gone.efi"}]}]}}]})",
     "disks[0].layout.partitions[0].files[0].from: expected a readable file"},
    {"BadGuid", R"({"variables": [{"name": "X", "guid": "8BE4DF61-93CA", "hex": "00"}]})",
     R"(variables[0].guid: expected "global", "image-security" or a GUID, found "8BE4DF61-93CA")"},
    {"BadHex", R"({"variables": [{"name": "X", "hex": "0g"}]})", "variables[0].hex: expected pairs of hexadecimal digits"},
    {"NoData", R"({"variables": [{"name": "X", "hex": ""}]})", "variables[0]: expected at least one byte of data"},
    {"NameOutsideUcs2", "{\"variables\": [{\"name\": \"X\xF0\x9F\x98\x80\", \"hex\": \"01\"}]}",
     "variables[0].name: expected a name of UCS-2 characters"},
    {"TwoDataKinds", R"({"variables": [{"name": "X", "hex": "00", "text": "a"}]})", "variables[0]: expected exactly one of"},
    {"LoadOptionOnImageDisk",
     R"({"variables": [{"name": "Boot0001", "load_option": {"disk": "none", "file": "\\A"}}]})",
     R"(variables[0].load_option.disk: expected the name of a disk with a "layout")"},
    {"EventOnUnknownDisk", R"({"boots": [{"before": [{"plug": "stick"}]}]})",
     R"(boots[0].before[0].plug: expected the name of a disk in "disks", found "stick")"},
    {"TwoEvents", R"({"boots": [{"before": [{"boot_next": 1, "os_indications": 1}]}]})",
     "boots[0].before[0]: expected exactly one of"},
    {"UserModeWithoutPk", R"({"secure_boot": {"mode": "user"}})", R"(secure_boot.PK: expected a platform key for mode "user")"},
    {"NotASignatureList", R"({"secure_boot": {"mode": "setup", "db": "machine.json"}})",
     "secure_boot.db: expected signature lists, an authenticated update of them, or a DER certificate"},
    {"LoaderStatus", R"({"loaders": {"x": {"does": "fail", "status": "EFI_OOPS"}}})",
     R"(loaders.x.status: expected an error status such as "EFI_LOAD_ERROR", found "EFI_OOPS")"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, BadMachineFiles, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Three wrong command lines that must share status 2 with a rejected machine file: a file that is
// absent, an unknown option, and an import directory that is absent.
TEST_F(BootsimTest, AMissingMachineFileAndBadOptionsAreInputErrors) {
  Result r = Bootsim({"--machine", File("absent.json")});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.output.find(File("absent.json") + ": cannot read the machine file"), std::string::npos) << r.output;
  r = Bootsim({"--no-such-option"});
  EXPECT_EQ(r.exit, 2) << r.output;
  r = Bootsim({"--import-efivarfs", File("absent")});
  EXPECT_EQ(r.exit, 2) << r.output;
  EXPECT_NE(r.output.find("expected a directory of variables"), std::string::npos) << r.output;
}

// ---- Exit statuses -----------------------------------------------------------------------------------
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  const char* machine;  // written to machine.json and passed when not empty
  int exit;
  // The beginning of the text behind "Outcome: "; whatever follows it in the report is not
  // compared.
  const char* outcome;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitStatuses : public BootsimTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatuses, TellHowTheLastBootEnded) {
  std::vector<std::string> args = GetParam().args;
  // Tests for an empty string, not for a null pointer, so a row without a machine file has to hold
  // "".
  if (*GetParam().machine) {
    WriteText(File("machine.json"), GetParam().machine);
    args.insert(args.end(), {"--machine", File("machine.json")});
  }
  args.insert(args.end(), {"--json", File("report.json")});
  const Result r = Bootsim(args);
  EXPECT_EQ(r.exit, GetParam().exit) << r.output;
  EXPECT_NE(r.output.find(std::string("Outcome: ") + GetParam().outcome), std::string::npos) << r.output;
  // Runs for every row, so the report must satisfy the schema however the boot ended, including a
  // halt and a reset loop.
  ExpectValid(File("report.json"));
}

// A stick whose removable-media loader does what `does` says, the only thing to boot.
#define STICK_WITH(does)                                                                                        \
  R"({"disks": [{"name": "stick", "bus": "usb", "layout": {"partitions": [{"size_mib": 1, "fat": 12,)"        \
  R"("files": [{"path": "\\EFI\\BOOT\\BOOTX64.EFI", "loader": "l"}]}]}}], "loaders": {"l": {"does": ")" does \
  R"("}}, "boot_menu": "absent"})"

// STICK_WITH relies on adjacent literals being joined, so its argument must be a string literal:
// "fail" yields `"does": "fail"`. Its boot menu is absent, so a failing loader leaves nothing to
// fall back on and gives 4, where a menu that is reached gives 3. In NetworkBoot, device 25
// appears as 0x19 in the device path, and the address 02:00:00:00:19:00 as 020000001900.
const ExitCase kExits[] = {
    {"OsLoaderStarted", {}, "", 0, "an OS loader started"},
    {"BootMenuReached", {"--no-disk", "--menu", "return"}, "", 3, "boot menu reached"},
    {"NoBootableOption", {"--no-disk", "--menu", "absent"}, "", 4, "no bootable option"},
    {"LoaderFails", {}, STICK_WITH("fail"), 4, "no bootable option"},
    {"Halted", {}, STICK_WITH("hang"), 5, "halted"},
    {"NetworkBoot",
     {},
     R"({"nics": [{"device": 25, "mac": "02:00:00:00:19:00", "boot_image": {"loader": "ipxe"}}], "boot_menu": "absent"})",
     0, "an OS loader started: started PciRoot(0x0)/Pci(0x19,0x0)/MAC(020000001900,0x1) from Boot0001"},
    {"ResetLoop", {}, STICK_WITH("reset"), 6, "reset loop: 3 boots running ended with ResetSystem(EfiResetCold"},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, ExitStatuses, ::testing::ValuesIn(kExits),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST_F(BootsimTest, AResetLoopStopsTheRunAtTheThirdIdenticalReset) {
  WriteText(File("machine.json"), STICK_WITH("reset"));
  const Result r = Bootsim({"--machine", File("machine.json"), "--json", File("report.json")});
  ASSERT_EQ(r.exit, 6) << r.output;
  const json j = ReadJson(File("report.json"));
  // No number of boots is passed, so the count shows that the run stopped by itself at the third
  // reset.
  ASSERT_EQ(j["boots"].size(), 3u);
  for (const json& b : j["boots"]) EXPECT_EQ(b["end"]["kind"], "reset");
  EXPECT_TRUE(j["outcome"]["reset_loop"]);
}

// ---- Variable stores in and out ------------------------------------------------------------------------
TEST_F(BootsimTest, AnExportedStoreImportedAgainBootsAsTheNextBootDid) {
  const std::string exported = File("store");
  Result a = Bootsim({"--machine", Scenario("replaced-nvme-disk.json"), "-n", "2", "--export-efivarfs", exported,
                      "--json", File("a.json")});
  ASSERT_EQ(a.exit, 0) << a.output;
  // The layout of /sys/firmware/efi/efivars: Name-guid, 4 bytes of attributes, then the data.
  std::ifstream order(exported + "/boot-1/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c", std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(order), {}};
  // The attributes come first as a little-endian 32-bit value: 7, that is non-volatile,
  // boot-service and runtime access (1 + 2 + 4). The 1, 0 behind them is the single 16-bit entry
  // 0x0001, so after the first boot the order holds Boot0001 alone.
  EXPECT_EQ(bytes, (std::vector<char>{7, 0, 0, 0, 1, 0}));

  // The second boot of a replaced disk, started from the store the first one left.
  std::ifstream in(Scenario("replaced-nvme-disk.json"));
  json machine = json::parse(in);
  // The imported store must be the only source of variables, or the scenario's own would mix with
  // what the first boot left.
  machine.erase("variables");
  // Removing the first boot moves the second one to index 0 together with its events, so the disk
  // is still replaced before the only boot of this run.
  machine["boots"].erase(0);
  for (json& d : machine["disks"])
    for (json& p : d["layout"]["partitions"])
      if (p.contains("files"))
        for (json& f : p["files"])
          if (f.contains("from")) f["from"] = std::string(SCENARIO_DIR) + "/" + f["from"].get<std::string>();
  WriteText(File("second.json"), machine.dump());
  Result b = Bootsim({"--machine", File("second.json"), "--import-efivarfs", exported + "/boot-1", "--json",
                      File("b.json")});
  ASSERT_EQ(b.exit, 0) << b.output;
  const json second = ReadJson(File("a.json"))["boots"][1];
  const json again = ReadJson(File("b.json"))["boots"][0];
  // The same boot has index 1 in the first report and 0 in the second. Only the listed fields are
  // compared; a difference in any other field of the boot goes unnoticed here.
  for (const char* field : {"before", "steps", "journal", "after", "application", "end"})
    EXPECT_EQ(second[field], again[field]) << field;
}

TEST_F(BootsimTest, DamagedEfivarfsEntriesAreReportedAndSkippedWhole) {
  const fs::path store = File("efivars");
  fs::create_directories(store);
  const std::string global = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  // Writes the bytes exactly as given, attributes included, so a row can be cut short at any point
  // of the file layout.
  auto put = [&](const std::string& name, std::vector<uint8_t> bytes) {
    std::ofstream out(store / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  put("Timeout" + global, {7, 0, 0, 0, 9, 0});            // good: 9 seconds
  put("Timeout-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", {7, 0, 0, 0, 9, 0});  // the same, GUID in upper case
  // 4 bytes of attributes and 32768 + 1 bytes of data: one byte over the limit, which is why the
  // message below speaks of 32769 bytes.
  std::vector<uint8_t> big(4 + 32 * 1024 + 1, 0);
  big[0] = 7;
  put("Big" + global, big);  // more data than the store's largest variable
  put("BootOrder" + global, {7, 0});                       // cut inside its attributes
  put("BootNext" + global, {7, 0, 0, 0});                  // no data
  put("BootCurrent" + global, {6, 0, 0, 0, 1, 0});         // volatile: the firmware makes it
  // The attribute bytes 7, 1, 0, 0 read as 0x107; the low 7 is valid and the remaining 0x100 is
  // what the message reports.
  put("Boot0005" + global, {7, 1, 0, 0, 1, 0, 0, 0});      // attribute bits no store has
  put("Garbage", {7, 0, 0, 0, 1});                         // not Name-GUID
  put("Lang-8be4df61-93ca-11d2-aa0d-00e098032b8", {7, 0, 0, 0, 1});  // GUID cut short
  fs::create_directory(store / ("Dir" + global));
  // Skipped entries do not stop the run: it still boots, and without a disk it ends at the boot
  // menu with status 3.
  const Result r = Bootsim({"--no-disk", "--import-efivarfs", store.string(), "--json", File("report.json")});
  EXPECT_EQ(r.exit, 3) << r.output;
  for (const char* skipped : {"BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c: shorter than its 4-byte attributes",
                              "BootNext-8be4df61-93ca-11d2-aa0d-00e098032b8c: no data",
                              "BootCurrent-8be4df61-93ca-11d2-aa0d-00e098032b8c: volatile",
                              "Boot0005-8be4df61-93ca-11d2-aa0d-00e098032b8c: unknown attribute bits 0x100",
                              "Garbage: the name is not Name-GUID", "Lang-8be4df61-93ca-11d2-aa0d-00e098032b8: the name",
                              "Dir-8be4df61-93ca-11d2-aa0d-00e098032b8c: not a regular file",
                              "Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c: the same variable as "
                              "Timeout-8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
                              "Big-8be4df61-93ca-11d2-aa0d-00e098032b8c: larger than the store's largest variable "
                              "(32769 bytes of data, at most 32768)"})
    EXPECT_NE(r.output.find(std::string("bootsim: skipped ") + store.string() + "/" + skipped), std::string::npos)
        << skipped << "\n" << r.output;
  const json j = ReadJson(File("report.json"));
  // Ten entries were created and one survives. The two Timeout files name the same variable, so
  // one of them counts as skipped; both hold 9, so the value checked next does not depend on which
  // was kept.
  EXPECT_EQ(j["imported_store"]["skipped"].size(), 9u);
  EXPECT_EQ(j["boots"][0]["before"]["Timeout"], 9);
  // A variable that is not in the store appears as null in the report, so the truncated BootOrder
  // left no partial value behind. The empty entry list below shows the same for Boot0005.
  EXPECT_EQ(j["boots"][0]["before"]["BootOrder"], nullptr);
  EXPECT_EQ(j["boots"][0]["before"]["entries"].size(), 0u);
}

// A variable name holding '/' cannot be an efivarfs file: exporting it writes nothing outside the
// directory and says which variable it left out.
TEST_F(BootsimTest, AnExportWritesNoFileOutsideItsDirectory) {
  WriteText(File("machine.json"),
            R"({"variables": [{"name": "../../escape", "guid": "11111111-2222-3333-4444-555555555555", "hex": "01"}],)"
            R"( "boot_menu": "return"})");
  // The export goes two levels below this directory, to out/x/boot-1. Followed literally, the
  // `../../` in the name would lead back to `out`, which is still inside the test's directory, so
  // the recursive scan below would find an escaped file.
  const fs::path out = File("out");
  const Result r = Bootsim({"--machine", File("machine.json"), "--export-efivarfs", (out / "x").string()});
  EXPECT_EQ(r.exit, 3) << r.output;
  EXPECT_NE(r.output.find("not exported to " + (out / "x" / "boot-1").string() +
                          ": ../../escape-11111111-2222-3333-4444-555555555555: a '/' in the name"),
            std::string::npos)
      << r.output;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(File("")))
    EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
  // The rejected name must not end the export: another variable of the same store has still been
  // written.
  EXPECT_TRUE(fs::exists(out / "x" / "boot-1" / "ConIn-8be4df61-93ca-11d2-aa0d-00e098032b8c")) << r.output;
}

// Names and text beyond ASCII are written as the UCS-2 characters they are, as efibootmgr does.
TEST_F(BootsimTest, ANameAndTextBeyondAsciiAreTheirUcs2Characters) {
  WriteText(File("machine.json"), "{\"variables\": [{\"name\": \"Syst\xC3\xA8me\", \"guid\": "
                                  "\"11111111-2222-3333-4444-555555555555\", \"text\": \"\xC3\xA9\xE2\x82\xAC\"}], "
                                  "\"boot_menu\": \"return\"}");
  const Result r = Bootsim({"--machine", File("machine.json"), "--export-efivarfs", File("out")});
  EXPECT_EQ(r.exit, 3) << r.output;
  std::ifstream in(File("out/boot-1/Syst\xC3\xA8me-11111111-2222-3333-4444-555555555555"), std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  // The text holds two characters: C3 A9 is U+00E9, stored as E9 00, and E2 82 AC is U+20AC,
  // stored as AC 20. A 16-bit zero terminates it. The machine file names no attributes, so the
  // leading 7 is the default. The char casts are needed because values above 127 would be a
  // narrowing error in the braces where char is signed.
  EXPECT_EQ(bytes, (std::vector<char>{7, 0, 0, 0, char(0xE9), 0, char(0xAC), 0x20, 0, 0})) << r.output;
}

// An event whose value nests arrays hundreds of thousands deep is refused as the wrong type, not
// walked until the stack runs out.
TEST_F(BootsimTest, ADeeplyNestedEventIsRefusedAsTheWrongType) {
  const size_t depth = 300000;
  // The disk's image is the machine file itself, a file sure to exist, so the disk entry passes
  // and the nested `plug` value is what gets refused.
  WriteText(File("machine.json"), R"({"disks": [{"name": "a", "image": "machine.json"}], "boots": [{"before": [{"plug": )" +
                                      std::string(depth, '[') + std::string(depth, ']') + "}]}]}");
  const Result r = Bootsim({"--machine", File("machine.json")});
  // The input holds 600000 brackets, so the printed output is cut to 2000 characters in case the
  // message repeats them.
  EXPECT_EQ(r.exit, 2) << r.output.substr(0, 2000);
  EXPECT_NE(r.output.find("boots[0].before[0].plug: expected a string, found an array"), std::string::npos)
      << r.output.substr(0, 2000);
}

// ---- The timeline --------------------------------------------------------------------------------------
TEST_F(BootsimTest, TheTimelineHoldsEachBootsStepsInOrderAsChromeTraceEvents) {
  const Result r = Bootsim({"-n", "2", "--timeline", File("trace.json"), "--progress"});
  ASSERT_EQ(r.exit, 0) << r.output;
  EXPECT_NE(r.output.find("bootsim: boot 2 of 2"), std::string::npos) << r.output;
  const json t = ReadJson(File("trace.json"));
  std::map<int, std::vector<std::string>> steps;
  std::map<int, double> last;
  for (const json& e : t["traceEvents"]) {
    ASSERT_TRUE(e.contains("ph") && e.contains("pid") && e.contains("name")) << e;
    // Complete events, marked "X", carry both a start and a duration; others are passed over. The
    // test for "X" comes first, so the category is looked up only on those.
    if (e["ph"] != "X" || e["cat"] != "step") continue;
    const int tid = e["tid"];
    // The map yields 0 for a thread id seen for the first time. Afterwards a step may not begin
    // before the previous one ended: a step at 10 lasting 5 sets the bound to 15 for the next.
    EXPECT_GE(e["ts"].get<double>(), last[tid]) << e;
    EXPECT_GE(e["dur"].get<double>(), 0) << e;
    last[tid] = e["ts"].get<double>() + e["dur"].get<double>();
    steps[tid].push_back(e["name"]);
  }
  // Each boot has its own thread id, so two boots give two lists of steps, each checked below for
  // its first and last step.
  ASSERT_EQ(steps.size(), 2u);
  for (auto& [tid, names] : steps) {
    EXPECT_EQ(names.front(), "EmptyStep1");
    EXPECT_EQ(names.back(), "BootFromBootOrder");
  }
  // Id 2 belongs to the second boot. If the ids were numbered differently, the lookup would insert
  // 0 and this check would fail.
  EXPECT_GT(last[2], 0);
}

}  // namespace
