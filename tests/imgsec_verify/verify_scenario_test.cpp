// Whole boots of the default machine with Secure Boot on, in both flavours: a boot menu
// component loads a signed image whose signer's root is in "db" (it runs), one whose hash is in
// "dbx" (refused with EFI_ACCESS_DENIED and recorded in the image execution information table)
// and a driver of the trusted firmware volume (unsigned, not verified). An "AuditMode" that an
// OS tool stored as an ordinary variable does not turn those refusals into admissions.
#include <cstring>

#include "sim/loader/device_path_util.h"
#include "sim/services/signature/signature_service.h"
#include "tests/imgsec_verify/signed_images.h"
#include "tests/scenarios/scenario.h"

namespace scenario {
namespace {

using verify_test::Bytes;

constexpr EFI_GUID kBootMenuGuid = {0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}};

// Each status starts as EFI_NOT_STARTED, so a step that never ran cannot pass for a success or a
// refusal.
struct Seen {
  EFI_STATUS goodLoad = EFI_NOT_STARTED, goodStart = EFI_NOT_STARTED, badLoad = EFI_NOT_STARTED,
             firmwareLoad = EFI_NOT_STARTED, unsignedLoad = EFI_NOT_STARTED;
  std::vector<std::pair<uint32_t, Bytes>> table;  // action and device path of each entry
};
Seen gSeen;
// Globals because RunMenu is a plain function pointer that can capture nothing. SetUp fills them
// before the boot, and the tests compare recorded paths with them afterwards.
Bytes gGood, gBad, gUnsigned, gGoodPath, gBadPath, gUnsignedPath, gFirmwarePath;

// Runs during the boot, inside the simulated machine, and only notes statuses in gSeen; the tests
// judge them later. The order of the loads matters: the revoked image comes before the unsigned
// one, and the test expects their table entries in that order.
EFI_STATUS EFIAPI RunMenu() {
  sim::Platform* p = sim::Platform::Current();
  EFI_BOOT_SERVICES* bs = p->BootServices();
  EFI_HANDLE image = nullptr;
  auto path = [](Bytes& b) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(b.data()); };
  gSeen.goodLoad = bs->LoadImage(TRUE, p->CoreImageHandle(), path(gGoodPath), gGood.data(), gGood.size(), &image);
  // If the load failed, goodStart keeps EFI_NOT_STARTED, which tells a refused load from a failed
  // start.
  if (gSeen.goodLoad == EFI_SUCCESS) gSeen.goodStart = bs->StartImage(image, nullptr, nullptr);
  image = nullptr;
  // EFI_ACCESS_DENIED from LoadImage creates no image handle, so a refused image leaves nothing to
  // unload. Clearing the handle beforehand keeps the previous image's handle out of this call.
  gSeen.badLoad = bs->LoadImage(TRUE, p->CoreImageHandle(), path(gBadPath), gBad.data(), gBad.size(), &image);
  image = nullptr;
  gSeen.unsignedLoad =
      bs->LoadImage(TRUE, p->CoreImageHandle(), path(gUnsignedPath), gUnsigned.data(), gUnsigned.size(), &image);
  image = nullptr;
  // No source buffer is passed, so LoadImage has to find the file through its firmware volume
  // path. The image is only loaded and then unloaded, never started.
  gSeen.firmwareLoad = bs->LoadImage(FALSE, p->CoreImageHandle(), path(gFirmwarePath), nullptr, 0, &image);
  if (gSeen.firmwareLoad == EFI_SUCCESS) bs->UnloadImage(image);
  return EFI_SUCCESS;
}

// The interface installed under kBootMenuGuid. Nothing here calls Run directly; the booted machine
// reaches RunMenu through this protocol.
struct MenuProtocol {
  EFI_STATUS(EFIAPI* Run)();
};
MenuProtocol gMenu = {RunMenu};

// Appends the action and device path of each entry to gSeen.table and ignores names and signature
// data. It does not clear the vector, so gSeen must be reset before each boot whose table is read.
void ReadExecutionTable(sim::Platform& platform) {
  const EFI_SYSTEM_TABLE* st = platform.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (!(st->ConfigurationTable[i].VendorGuid == EFI_IMAGE_SECURITY_DATABASE_GUID)) continue;
    const auto* t = static_cast<const uint8_t*>(st->ConfigurationTable[i].VendorTable);
    uint64_t count;
    std::memcpy(&count, t, 8);
    size_t at = 8;
    for (uint64_t n = 0; n < count; ++n) {
      uint32_t action, size;
      std::memcpy(&action, t + at, 4);
      std::memcpy(&size, t + at + 4, 4);
      // Skips the 4-byte action and 4-byte size to reach the name, UTF-16 text that ends in a zero
      // unit.
      size_t p = at + 8;
      while (t[p] != 0 || t[p + 1] != 0) p += 2;
      p += 2;
      const size_t pathStart = p;
      while (!(t[p] == END_DEVICE_PATH_TYPE && t[p + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) p += t[p + 2] | (t[p + 3] << 8);
      // The loop stops on the end node, so 4 more bytes are taken to include it. The copy can then
      // equal a path finished with End(), such as gBadPath.
      gSeen.table.push_back({action, Bytes(t + pathStart, t + p + 4)});
      // The size covers the whole entry from its action field, so this lands on the next entry
      // even when a signature list follows the path.
      at += size;
    }
  }
}

class SecureBootScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    // gSeen outlives a test, and the suite runs once per flavour, so stale results must go first.
    gSeen = {};
    const verify_test::TestPki& pki = verify_test::TestPki::Get();
    gGood = verify_test::SignImage(verify_test::BuildPeImage({}), {});
    // The number of extra sections (0, 1 and 2) gives the three images different contents and so
    // different hashes. The good and revoked images share a signer, which leaves the hash in "dbx"
    // as the only reason to refuse this one.
    gBad = verify_test::SignImage(verify_test::BuildPeImage({.ExtraSections = 1}), {});
    gUnsigned = verify_test::BuildPeImage({.ExtraSections = 2});
    const uint8_t usb[2] = {3, 0};
    gGoodPath = sim::loader::DevicePathBuilder().PciRoot(0).Pci(0x14, 0).Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, usb, 2)
                    .File(u"\\EFI\\BOOT\\BOOTX64.EFI").End();
    gBadPath = sim::loader::DevicePathBuilder().PciRoot(0).Pci(0x14, 0).Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, usb, 2)
                   .File(u"\\EFI\\revoked.efi").End();
    gUnsignedPath = sim::loader::DevicePathBuilder().PciRoot(0).Pci(0x14, 0).Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, usb, 2)
                        .File(u"\\EFI\\grub.efi").End();
    gFirmwarePath = sim::loader::DevicePathBuilder().FvVol(sim::machine::kDriverVolume)
                        .FvFile(sim::machine::kBootmgrFile).End();

    const uint32_t nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    machine_.SetSecureBootState(sim::SecureBootState{.SecureBoot = 1, .SetupMode = 0});
    machine_.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, nv,
                         verify_test::SignatureList(EFI_CERT_X509_GUID, {pki.Root.Der}));
    // Holds the image's hash, not a certificate: revoking the signer or root would refuse gGood as
    // well.
    machine_.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, nv, verify_test::HashListByEfitools(gBad));
    // Needed for gGood to be admitted: with no signature service, verification refuses every
    // image.
    machine_.AddComponent(std::make_shared<sim::signature::SignatureService>());
    machine_.AddComponent(std::make_shared<Component>("boot menu", [](sim::Platform& p) {
      // A null handle makes the call create a new one to carry the menu protocol.
      EFI_HANDLE handle = nullptr;
      p.BootServices()->InstallMultipleProtocolInterfaces(&handle, &kBootMenuGuid, &gMenu, nullptr);
    }));
  }
};

TEST_P(SecureBootScenario, ASignedImageFromDbRunsOneInDbxIsRefusedAndRecordedFirmwareIsNotVerified) {
  RunOptions options;
  // The table is reached through the platform's system table, so it is copied into gSeen in this
  // hook, which is handed the platform.
  options.AfterBoot = [](sim::Platform& p, const BootRecord&) { ReadExecutionTable(p); };
  std::vector<BootRecord> boots = Boot(1, options);
  EXPECT_EQ(boots[0].End, sim::machine::BootEnd::EntryReturned) << boots[0].Detail;
  EXPECT_EQ(gSeen.goodLoad, EFI_SUCCESS);
  EXPECT_EQ(gSeen.goodStart, EFI_SUCCESS);
  EXPECT_EQ(gSeen.badLoad, EFI_ACCESS_DENIED);
  EXPECT_EQ(gSeen.unsignedLoad, EFI_ACCESS_DENIED);
  EXPECT_EQ(gSeen.firmwareLoad, EFI_SUCCESS);
  // One entry for each refusal: the good image and the firmware file leave none.
  ASSERT_EQ(gSeen.table.size(), 2u);
  EXPECT_EQ(gSeen.table[0].first, 4u);  // EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND
  EXPECT_EQ(gSeen.table[0].second, gBadPath);
  EXPECT_EQ(gSeen.table[1].first, 0u);  // EFI_IMAGE_EXECUTION_AUTH_UNTESTED: unsigned, in no database
  EXPECT_EQ(gSeen.table[1].second, gUnsignedPath);
}

TEST_P(SecureBootScenario, AnAuditModeStoredByAnOsToolAdmitsNothing) {
  // A variable service that publishes only "SecureBoot" and "SetupMode", and an "AuditMode" of 1
  // left in the store as a non-volatile variable; then the same with the published variable
  // service's own "AuditMode" of 0 in its place.
  machine_.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
  for (bool published : {false, true}) {
    SCOPED_TRACE(published ? "service publishes audit mode" : "service publishes no audit mode");
    // Without this reset the second round could pass on statuses left by the first.
    gSeen = {};
    sim::SecureBootState state{.SecureBoot = 1, .SetupMode = 0};
    if (!published) state.AuditMode = state.DeployedMode = std::nullopt;
    // The state is replaced before each boot, while the stored "AuditMode" of 1 was set once ahead
    // of the loop.
    machine_.SetSecureBootState(state);
    std::vector<BootRecord> boots = Boot(1);
    EXPECT_EQ(boots[0].End, sim::machine::BootEnd::EntryReturned) << boots[0].Detail;
    EXPECT_EQ(gSeen.goodLoad, EFI_SUCCESS);
    // These two loads decide the test: had the stored "AuditMode" been honoured, refusals would be
    // recorded but the images admitted with EFI_SUCCESS.
    EXPECT_EQ(gSeen.badLoad, EFI_ACCESS_DENIED);
    EXPECT_EQ(gSeen.unsignedLoad, EFI_ACCESS_DENIED);
  }
}

INSTANTIATE_FOR_BOTH_FLAVOURS(SecureBootScenario);

}  // namespace
}  // namespace scenario
