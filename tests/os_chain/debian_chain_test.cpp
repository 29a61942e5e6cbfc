// Whole boots of the Debian Secure Boot chain in both flavours: the boot manager starts
// Boot0001 (as the installer writes it), the image security driver verifies Debian's
// Microsoft-signed shim against the published "db" and "dbx", shim verifies and starts GRUB,
// GRUB reads grub.cfg, shows its menu and starts the kernel verified through shim, and the
// kernel's EFI stub ends boot services. With shim's hash in "dbx" shim is refused and the boot
// manager goes on.
#include <gtest/gtest.h>

#include "tests/scenarios/scenario.h"
#include "tools/debian_chain/debian_chain.h"

namespace scenario {
namespace {

using sim::machine::BootEnd;
using sim::machine::VariableChange;

constexpr EFI_GUID kShimLockGuid = {0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}};

class DebianChain : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    std::string why;
    if (!debian_chain::FindLoaders(debian_chain::DefaultRoot(), loaders_, why)) FAIL() << why;
  }

  BootRecord BootChain(const debian_chain::Options& chainOptions) {
    chain_ = debian_chain::Apply(machine_, loaders_, chainOptions, dir_, SECUREBOOT_TESTDATA);
    RunOptions options;
    options.RunApplications = true;
    options.TimeLimitNs = 120ull * 1'000'000'000;
    options.AfterBoot = [this](sim::Platform& platform, const BootRecord&) {
      console_ = debian_chain::ConsoleText(*chain_.Devices);
      refusals_ = debian_chain::ReadExecutionTable(platform.SystemTable());
    };
    return Boot(1, options).at(0);
  }

  static size_t Calls(const BootRecord& boot, const std::string& service, EFI_STATUS status) {
    size_t n = 0;
    for (const sim::TraceEntry& e : boot.Trace) n += e.service == service && e.status == status;
    return n;
  }

  debian_chain::Loaders loaders_;
  disk_image::TempDir dir_{"os_chain"};
  debian_chain::Chain chain_;
  std::string console_;
  std::vector<debian_chain::ExecutionRecord> refusals_;
};

TEST_P(DebianChain, TheSignedChainRunsToTheOperatingSystem) {
  BootRecord boot = BootChain({});
  ASSERT_EQ(boot.End, BootEnd::OperatingSystemStarted) << boot.Detail << "\n" << console_;
  EXPECT_NE(boot.Detail.find("after ExitBootServices"), std::string::npos) << boot.Detail;

  // Boot0001 started shim, verified by the image security driver against "db".
  ASSERT_TRUE(boot.Application.has_value());
  EXPECT_EQ(boot.Application->BootCurrent, 1);
  EXPECT_EQ(boot.Application->FilePath, "\\EFI\\debian\\shimx64.efi");
  bool shimLoaded = false;
  for (const sim::loader::LoadRecord& l : boot.Loads)
    shimLoaded = shimLoaded || (l.Path.find("shimx64.efi") != std::string::npos && l.Status == EFI_SUCCESS);
  EXPECT_TRUE(shimLoaded);
  EXPECT_TRUE(refusals_.empty());

  // shim's state for the operating system: its volatile mirrors and the SBAT level.
  auto created = [&](const std::u16string& name, uint32_t attributes) {
    for (const VariableChange& v : boot.Variables)
      if (v.Name == name && v.Guid == kShimLockGuid && v.What == VariableChange::Created && v.Attributes == attributes)
        return true;
    return false;
  };
  EXPECT_TRUE(created(u"MokListRT", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
  EXPECT_TRUE(created(u"SbatLevelRT", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
  EXPECT_TRUE(created(u"SbatLevel", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));

  // GRUB, verified by shim, read grub.cfg and showed its menu; the kernel it loaded through
  // shim's verification found Secure Boot on.
  for (const char* text : {"GNU GRUB", "Debian GNU/Linux", "UEFI Firmware Settings", "Loading Linux ...",
                           "Loading initial ramdisk ...", "EFI stub: UEFI Secure Boot is enabled."})
    EXPECT_NE(console_.find(text), std::string::npos) << text << " not in\n" << console_;

  // The stub ended boot services with a current map key; the instructions trapped before were
  // applied to the hardware model and traced.
  EXPECT_EQ(Calls(boot, "ExitBootServices", EFI_SUCCESS), 1u);
  ASSERT_FALSE(boot.Traps.empty());
  EXPECT_EQ(boot.Traps.back().Text, boot.Detail.substr(boot.Detail.find('"') + 1,
                                                        boot.Detail.rfind('"') - boot.Detail.find('"') - 1));
  size_t traced = 0;
  for (const sim::TraceEntry& e : boot.Trace) traced += e.service == "Instruction";
  EXPECT_EQ(traced + 1, boot.Traps.size());  // all but the one that ended the boot
}

TEST_P(DebianChain, ShimInDbxIsRefusedAndTheBootManagerGoesOn) {
  debian_chain::Options options;
  options.ShimInDbx = true;
  BootRecord boot = BootChain(options);
  EXPECT_NE(boot.End, BootEnd::OperatingSystemStarted) << boot.Detail;
  EXPECT_FALSE(boot.Application.has_value());
  EXPECT_EQ(console_.find("GRUB"), std::string::npos);

  bool refused = false, wentOn = false;
  for (const sim::loader::LoadRecord& l : boot.Loads) {
    if (l.Path.find("shimx64.efi") != std::string::npos && l.Status == EFI_ACCESS_DENIED) refused = true;
    else if (refused) wentOn = true;  // the boot manager tried what comes after Boot0001
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(wentOn);
  // The image execution table names the image and the "dbx" entry (shim's hash) that refused it.
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_NE(refusals_[0].DevicePath.find("shimx64.efi"), std::string::npos) << refusals_[0].DevicePath;
  EXPECT_EQ(refusals_[0].SignatureHex, chain_.ShimHashHex);
}

TEST_P(DebianChain, ALoaderThatReturnsLetsTheBootManagerGoOn) {
  debian_chain::Options options;
  options.GrubCfg = "echo 'Leaving GRUB'\nexit\n";
  BootRecord boot = BootChain(options);
  EXPECT_NE(boot.End, BootEnd::OperatingSystemStarted) << boot.Detail;
  EXPECT_NE(console_.find("Leaving GRUB"), std::string::npos) << console_;
  ASSERT_TRUE(boot.Application.has_value());
  EXPECT_EQ(boot.Application->FilePath, "\\EFI\\debian\\shimx64.efi");
  EXPECT_EQ(Calls(boot, "ExitBootServices", EFI_SUCCESS), 0u);
  // StartImage of Boot0001 came back, and the boot manager went on to what follows it.
  bool shimReturned = false, wentOn = false;
  for (const sim::TraceEntry& e : boot.Trace) {
    if (e.service == "StartImage" && e.status && e.depth == 0) shimReturned = true;
    else if (shimReturned && e.service == "LoadImage") wentOn = true;
  }
  EXPECT_TRUE(shimReturned);
  EXPECT_TRUE(wentOn);
}

INSTANTIATE_FOR_BOTH_FLAVOURS(DebianChain);

}  // namespace
}  // namespace scenario
