/*
 * A fixed table of names, GUIDs and sizes drives the setup variables a machine starts with, and
 * their contents are computed from the name. The remaining functions edit variables already in a
 * store: they find one, copy its bytes, change one byte and put the copy back with its old
 * attributes. None of these edits creates or resizes a variable, and a failed lookup or size check
 * leaves the store as it was.
 */
#include "sim/services/settings/setup_variables.h"

namespace sim::settings {

namespace {

constexpr EFI_GUID kCpuSetupGuid = {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
constexpr EFI_GUID kSaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
constexpr EFI_GUID kPchSetupGuid = {0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}};
constexpr EFI_GUID kMeSetupGuid = {0x5432122D, 0xD034, 0x49D2, {0xA6, 0xDE, 0x65, 0xA8, 0x29, 0xEB, 0x4C, 0x74}};
constexpr EFI_GUID kSecureBootSetupGuid = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
constexpr EFI_GUID kZelWrapperSetupGuid = {
    0xC61C31A3, 0xCB5D, 0x46DD, {0x9F, 0xE5, 0x8A, 0x82, 0xBB, 0xC7, 0x24, 0x83}};
constexpr EFI_GUID kTavrinSetupGuid = {0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
constexpr EFI_GUID kNetworkStackVarGuid = {
    0xD1405D16, 0x7AFC, 0x4695, {0xBB, 0x12, 0x41, 0x45, 0x9D, 0x36, 0x95, 0xA2}};

constexpr size_t kControlSize = 16;

// Sets or clears the mask bits in one snapshot's control byte and keeps the other bits and the
// other 15 bytes.
bool ChangeControlBit(VariableStore& store, Snapshot which, uint8_t mask, bool set) {
  const Variable* v = store.Find(u"AUPN", kSnapshotVendorGuid);
  if (v == nullptr || v->data.size() != kControlSize) return false;
  std::vector<uint8_t> data = v->data;
  uint8_t& byte = data[which == Snapshot::Aftp ? 0 : 1];
  byte = set ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
  store.Put(u"AUPN", kSnapshotVendorGuid, v->attributes, std::move(data));
  return true;
}

}  // namespace

// Built on first use and kept for the life of the process, so pointers from FindSetupVariable stay
// valid.
const std::vector<SetupVariableSpec>& PlatformSetupVariables() {
  static const std::vector<SetupVariableSpec> kSpecs = {
      {u"Setup", kSetupGuid, 4045},
      {u"CpuSetup", kCpuSetupGuid, 962},
      {u"SaSetup", kSaSetupGuid, 1401},
      {u"PchSetup", kPchSetupGuid, 2128},
      {u"MeSetup", kMeSetupGuid, 55},
      {u"UsbSupport", kSetupGuid, 49},
      {u"SecureBootSetup", kSecureBootSetupGuid, 8},
      {u"ZelWrapperSetup", kZelWrapperSetupGuid, 5},
      {u"TavrinSetup", kTavrinSetupGuid, 257},
      {u"NetworkStackVar", kNetworkStackVarGuid, 8},
      {u"WifiSetup", kSetupGuid, 48},
      {u"WifiSetupAddNetwork", kSetupGuid, 70},
      {u"RuvoSetupIoInterface", kSetupGuid, 95},
      {u"RuvoSetupVQMInterface", kSetupGuid, 3},
      {u"RuvoCommercialSetup", kSetupGuid, 3},
  };
  return kSpecs;
}

const SetupVariableSpec* FindSetupVariable(std::u16string_view name) {
  for (const SetupVariableSpec& s : PlatformSetupVariables())
    if (s.Name == name) return &s;
  return nullptr;
}

std::vector<uint8_t> DefaultContents(const SetupVariableSpec& spec) {
  uint32_t salt = 0;
  // Only the low byte of the salt reaches the data. For "Setup" it is 93, so the contents begin
  // 93, 130, 167.
  for (char16_t c : spec.Name) salt = salt * 31 + c;
  std::vector<uint8_t> data(spec.Size);
  // 37 is odd, so consecutive bytes always differ; the salt keeps variables apart.
  for (size_t i = 0; i < spec.Size; ++i) data[i] = static_cast<uint8_t>(salt + i * 37);
  return data;
}

void AddSetupVariables(machine::Machine& machine) {
  for (const SetupVariableSpec& s : PlatformSetupVariables())
    machine.SetVariable(s.Name, s.Guid, kSetupAttributes, DefaultContents(s));
}

bool RaiseRequest(VariableStore& store, Snapshot which, Request what) {
  // A request is raised by clearing its bit, hence the false. From 0x83, Take leaves 0x81 and
  // WriteBack leaves 0x82.
  return ChangeControlBit(store, which, what == Request::Take ? 0x02 : 0x01, false);
}

bool SetWriteBackLock(VariableStore& store, Snapshot which, bool locked) {
  // Unlike a request, the lock is active when its bit is set.
  return ChangeControlBit(store, which, 0x80, locked);
}

std::optional<uint8_t> ByteOf(const VariableStore& store, std::u16string_view name, const EFI_GUID& guid,
                              size_t offset) {
  const Variable* v = store.Find(name, guid);
  // In an 8-byte variable offset 7 is the last one accepted. An empty variable accepts none.
  if (v == nullptr || offset >= v->data.size()) return std::nullopt;
  return v->data[offset];
}

bool SetByte(VariableStore& store, std::u16string_view name, const EFI_GUID& guid, size_t offset, uint8_t value) {
  const Variable* v = store.Find(name, guid);
  if (v == nullptr || offset >= v->data.size()) return false;
  // The edit is made on a copy, so the store changes only through Put.
  std::vector<uint8_t> data = v->data;
  data[offset] = value;
  store.Put(name, guid, v->attributes, std::move(data));
  return true;
}

}  // namespace sim::settings
