// A platform with the image security driver started, the signature service installed, and
// verification armed by the BDS-start marker; the test sets the databases and asks the driver
// about images through EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imgsec/security.h"
#include "imgsec/verify/image_verify.h"
#include "sim/services/signature/signature_service.h"
#include "tests/imgsec/imgsec_world.h"
#include "tests/imgsec_verify/signed_images.h"

namespace verify_test {

// One entry of the image execution information table, decoded.
struct ExecutionEntry {
  uint32_t Action = 0;
  std::u16string Name;
  Bytes DevicePath;
  EFI_GUID ListType{};
  Bytes FirstSignatureData;  // empty when the entry has no signature list
};

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets (or, with nullopt, removes) a database variable.
  void SetDb(const char16_t* name, std::optional<Bytes> value);
  void SetGlobal(const char16_t* name, std::optional<Bytes> value, uint32_t attributes);
  // The Secure Boot state as the variable service publishes it; with other attributes (or
  // nullopt) the variable is put in place, or removed, behind the service's back, as a
  // foreign store would hold it.
  void SecureBoot(std::optional<uint8_t> value, uint32_t attributes = 6);
  void AuditMode(std::optional<uint8_t> value, uint32_t attributes = 6);

  // The BDS-start marker, as the boot manager installs it.
  void Arm() { world_.InstallMarker(kBdsStartedMarkerGuid, true); }
  // FileAuthentication of the image with the path of a file on a USB stick.
  EFI_STATUS Authenticate(const Bytes& image);
  EFI_STATUS Authenticate(const Bytes& image, const Bytes& path);
  // The same with the caller's own buffer, handed over as it is (no copy).
  EFI_STATUS AuthenticateBuffer(Bytes& buffer, const Bytes& path);

  std::vector<ExecutionEntry> ExecutionTable();
  // Removes the configuration table (so that the next refusal starts a new one).
  void ClearExecutionTable();
  std::optional<DbAuthorityRecord> Authority();

  void SetOwned(const char16_t* name, std::optional<uint8_t> value, uint32_t attributes);

  imgsec_test::World world_;
  std::shared_ptr<sim::signature::SignatureService> service_ = std::make_shared<sim::signature::SignatureService>();
  Bytes stickPath_;
};

}  // namespace verify_test
