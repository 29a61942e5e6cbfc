/*
 * Puts an image through the driver as firmware would and reads back what the driver left behind.
 * SetUp starts the driver, installs the signature service and publishes Secure Boot as on. A test
 * then arms verification and fills the variable store, and the Authenticate calls end in
 * gSecurity2Arch.FileAuthentication. Findings come back through the system configuration table,
 * where ExecutionTable and Authority look up their GUIDs and copy the contents out.
 */
#include "tests/imgsec_verify/verify_fixture.h"

#include <cstring>

#include "common/image_context.h"
#include "sim/loader/device_path_util.h"
#include "uefi/protocols/security_db.h"

namespace verify_test {

void VerifyTest::SetUp() {
  ASSERT_EQ(world_.StartDriver(), EFI_SUCCESS);
  service_->Install(world_.Platform());
  // Past End-of-DXE, so that untrusted images are judged rather than deferred.
  world_.SignalEndOfDxe();
  // The default attributes are 6, boot-service plus runtime access, so this takes the publishing
  // branch of SecureBoot and sets SetupMode to 0.
  SecureBoot(1);
  // A loader on a USB stick: PciRoot(0)/Pci(0x14,0)/USB(3,0)/\EFI\BOOT\BOOTX64.EFI, a file of no firmware volume.
  const uint8_t usb[2] = {3, 0};
  stickPath_ = sim::loader::DevicePathBuilder()
                   .PciRoot(0)
                   .Pci(0x14, 0)
                   .Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, usb, sizeof(usb))
                   .File(u"\\EFI\\BOOT\\BOOTX64.EFI")
                   .End();
}

void VerifyTest::TearDown() { service_->Uninstall(world_.Platform()); }

// Erasing first makes each call a replacement: with nullopt the variable stays gone, and otherwise
// SetVariable creates it afresh with these attributes.
void VerifyTest::SetDb(const char16_t* name, std::optional<Bytes> value) {
  sim::ModelScope model(world_.Platform());
  const uint32_t attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  world_.Platform().Variables().Erase(name, EFI_IMAGE_SECURITY_DATABASE_GUID);
  if (value)
    world_.Platform().RuntimeServices()->SetVariable(reinterpret_cast<const CHAR16*>(name),
                                                     &EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, value->size(),
                                                     value->data());
}

void VerifyTest::SetGlobal(const char16_t* name, std::optional<Bytes> value, uint32_t attributes) {
  sim::ModelScope model(world_.Platform());
  world_.Platform().Variables().Erase(name, EFI_GLOBAL_VARIABLE);
  if (value)
    world_.Platform().RuntimeServices()->SetVariable(reinterpret_cast<const CHAR16*>(name), &EFI_GLOBAL_VARIABLE,
                                                     attributes, value->size(), value->data());
}

// Writes straight to the store instead of through SetVariable, so a test can plant a byte with
// whatever attributes it wants, such as a non-volatile "SecureBoot".
void VerifyTest::SetOwned(const char16_t* name, std::optional<uint8_t> value, uint32_t attributes) {
  sim::VariableStore& store = world_.Platform().Variables();
  store.Erase(name, EFI_GLOBAL_VARIABLE);
  if (value) store.Put(name, EFI_GLOBAL_VARIABLE, attributes, {*value});
}

void VerifyTest::SecureBoot(std::optional<uint8_t> value, uint32_t attributes) {
  if (value && attributes == (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) {
    const sim::Variable* audit = world_.Platform().Variables().Find(u"AuditMode", EFI_GLOBAL_VARIABLE);
    // SetupMode is the inverse of SecureBoot: 1 gives 0, and 0 gives 1.
    sim::SecureBootState state{.SecureBoot = *value, .SetupMode = uint8_t(*value ? 0 : 1)};
    // Carries over an "AuditMode" already in the store if it is exactly one byte, else uses 0, so
    // publishing Secure Boot does not drop an audit mode set earlier.
    state.AuditMode = audit && audit->data.size() == 1 ? audit->data[0] : 0;
    world_.Platform().Variables().PublishSecureBootState(state);
    return;
  }
  SetOwned(u"SecureBoot", value, attributes);
}

void VerifyTest::AuditMode(std::optional<uint8_t> value, uint32_t attributes) { SetOwned(u"AuditMode", value, attributes); }

EFI_STATUS VerifyTest::Authenticate(const Bytes& image) { return Authenticate(image, stickPath_); }

EFI_STATUS VerifyTest::Authenticate(const Bytes& image, const Bytes& path) {
  // The driver receives a mutable buffer, so it gets a copy and images that tests share stay
  // unchanged.
  Bytes copy = image;
  return AuthenticateBuffer(copy, path);
}

EFI_STATUS VerifyTest::AuthenticateBuffer(Bytes& buffer, const Bytes& path) {
  sim::DriverScope driver(world_.Platform());
  return gSecurity2Arch.FileAuthentication(&gSecurity2Arch, imgsec_test::Dp(path), buffer.data(), buffer.size(), TRUE);
}

// Follows the stored counts and sizes as they stand, so the table must be one the driver built.
// With no table installed the result is empty.
std::vector<ExecutionEntry> VerifyTest::ExecutionTable() {
  std::vector<ExecutionEntry> out;
  const EFI_SYSTEM_TABLE* st = world_.Platform().SystemTable();
  const uint8_t* table = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == EFI_IMAGE_SECURITY_DATABASE_GUID)
      table = static_cast<const uint8_t*>(st->ConfigurationTable[i].VendorTable);
  if (table == nullptr) return out;
  uint64_t count;
  // Entries are packed with no padding, so multi-byte fields are copied out instead of read
  // through possibly misaligned pointers.
  std::memcpy(&count, table, 8);
  size_t at = 8;
  for (uint64_t i = 0; i < count; ++i) {
    ExecutionEntry e;
    uint32_t infoSize;
    std::memcpy(&e.Action, table + at, 4);
    std::memcpy(&infoSize, table + at + 4, 4);
    size_t p = at + 8;
    for (;;) {
      char16_t c;
      std::memcpy(&c, table + p, 2);
      p += 2;
      if (c == 0) break;
      e.Name.push_back(c);
    }
    const size_t pathStart = p;
    for (;;) {
      const uint8_t type = table[p];
      const uint16_t len = static_cast<uint16_t>(table[p + 2] | (table[p + 3] << 8));
      // The step comes before the end test, so p finishes just past the end node and the subtype
      // is read behind it: a 4-byte end node at 60 moves p to 64 and is checked at 61.
      p += len;
      if (type == END_DEVICE_PATH_TYPE && table[p - len + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    }
    e.DevicePath.assign(table + pathStart, table + p);
    // infoSize counts from the entry's first byte, so bytes left after the device path mean a
    // signature list follows.
    if (p < at + infoSize) {
      EFI_SIGNATURE_LIST list;
      std::memcpy(&list, table + p, sizeof(list));
      e.ListType = list.SignatureType;
      // Skips the 28-byte list header, any signature header and the 16-byte owner GUID. For
      // SHA-256, SignatureSize is 48, so the 32 digest bytes start at p + 44.
      const size_t data = p + 28 + list.SignatureHeaderSize + 16;
      e.FirstSignatureData.assign(table + data, table + data + list.SignatureSize - 16);
    }
    out.push_back(e);
    at += infoSize;
  }
  return out;
}

void VerifyTest::ClearExecutionTable() {
  sim::ModelScope model(world_.Platform());
  // Installing a null table under a GUID removes its entry from the configuration table.
  world_.Bs()->InstallConfigurationTable(&EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr);
}

std::optional<DbAuthorityRecord> VerifyTest::Authority() {
  const EFI_SYSTEM_TABLE* st = world_.Platform().SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == kDbAuthorityRecordGuid)
      return *static_cast<const DbAuthorityRecord*>(st->ConfigurationTable[i].VendorTable);
  return std::nullopt;
}

}  // namespace verify_test
