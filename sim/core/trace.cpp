/*
 * Stores the log of service calls and turns entries, status codes, GUIDs and UCS-2 text into
 * readable strings. Begin appends an entry and returns its index, which End, Flag and Note use to
 * complete that same entry once the outcome is known. Calls nested in between append entries of
 * their own, so the log is in order of call start, not of return. Error adds a finished entry that
 * no one completes. GUID names live in one shared map, which GuidName reads and RegisterGuidName
 * extends.
 */
#include "sim/core/trace.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>

#include "uefi/device_path.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/pi_protocols.h"
#include "uefi/protocols/driver_model.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/system_table.h"

namespace sim {

// Builds one line without a newline. A call at 1,500,000 ns reads "1.500 ms driver
// AllocatePool(BootServicesData, 64) -> EFI_SUCCESS", with the time padded to ten columns and two
// extra spaces per nesting level before the service name.
std::string TraceEntry::ToString() const {
  char head[64];
  std::snprintf(head, sizeof head, "%10.3f ms %s ", time_ns / 1e6,
                caller == Caller::Model ? "model " : "driver");
  std::string out = head;
  out.append(depth * 2, ' ');
  out += service;
  out += "(" + args + ")";
  // Services without a status show no arrow.
  if (status) out += " -> " + StatusName(*status);
  // The mark appears even when there is no note, so a flagged entry always stands out.
  if (error) out += "  !! ";
  if (!note.empty()) out += (error ? "" : "  ; ") + note;
  return out;
}

// The index is handed out instead of a pointer because nested calls can grow the vector and move
// its entries. It is meaningful until Clear.
size_t CallTrace::Begin(std::string_view service, std::string args, Caller caller, unsigned depth,
                        uint64_t time_ns) {
  // While tracing is off the caller still gets a value it can pass on; the other methods ignore
  // it.
  if (!enabled_) return kNone;
  TraceEntry e;
  e.seq = next_seq_++;
  e.time_ns = time_ns;
  // The name is copied because a view does not keep its text alive.
  e.service = std::string(service);
  e.args = std::move(args);
  e.caller = caller;
  e.depth = depth;
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

void CallTrace::End(size_t index, std::optional<EFI_STATUS> status) {
  // kNone is the largest size_t, so this bounds check also drops calls that were never recorded.
  if (index < entries_.size()) entries_[index].status = status;
}

// Can be used several times on one entry: "a" and then "b" gives the note "a; b", and the error
// mark stays set.
void CallTrace::Flag(size_t index, std::string note) {
  if (index >= entries_.size()) return;
  entries_[index].error = true;
  if (!entries_[index].note.empty()) entries_[index].note += "; ";
  entries_[index].note += note;
}

// Joins texts as Flag does but leaves the error mark alone, so the detail is printed after a
// single ";".
void CallTrace::Note(size_t index, std::string note) {
  if (index >= entries_.size()) return;
  if (!entries_[index].note.empty()) entries_[index].note += "; ";
  entries_[index].note += note;
}

void CallTrace::Error(std::string_view service, std::string args, std::string note, Caller caller,
                      unsigned depth, uint64_t time_ns) {
  // Misuse is recorded even while tracing is disabled: tests rely on seeing it.
  TraceEntry e;
  // Uses the same counter as Begin, so these entries fall into one sequence with the ordinary
  // calls.
  e.seq = next_seq_++;
  e.time_ns = time_ns;
  e.service = std::string(service);
  e.args = std::move(args);
  e.caller = caller;
  e.depth = depth;
  e.error = true;
  e.note = std::move(note);
  entries_.push_back(std::move(e));
}

// The name must match exactly, and without a caller both kinds count. Entries added by Error are
// included.
size_t CallTrace::Count(std::string_view service, std::optional<Caller> caller) const {
  size_t n = 0;
  for (const auto& e : entries_)
    if (e.service == service && (!caller || e.caller == *caller)) ++n;
  return n;
}

// The pointers lead into the log itself, so they are good only until the next recorded entry or
// Clear.
std::vector<const TraceEntry*> CallTrace::Calls(std::string_view service,
                                                std::optional<Caller> caller) const {
  std::vector<const TraceEntry*> out;
  for (const auto& e : entries_)
    if (e.service == service && (!caller || e.caller == *caller)) out.push_back(&e);
  return out;
}

// Returns flagged calls and entries from Error alike, in log order. The pointers have the same
// short life as those from Calls.
std::vector<const TraceEntry*> CallTrace::Errors() const {
  std::vector<const TraceEntry*> out;
  for (const auto& e : entries_)
    if (e.error) out.push_back(&e);
  return out;
}

std::string CallTrace::ToString() const {
  std::ostringstream out;
  Print(out);
  return out.str();
}

void CallTrace::Print(std::ostream& out) const {
  for (const auto& e : entries_) out << e.ToString() << '\n';
}

// Errors and warnings are numbered separately and told apart by the top bit, hence the two tables.
std::string StatusName(EFI_STATUS s) {
  // The position is the error code, so EFI_ERROR_29 and EFI_ERROR_30 must stay to keep the later
  // names in place.
  static const char* const kErrors[] = {
      "EFI_SUCCESS",          "EFI_LOAD_ERROR",        "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",      "EFI_BAD_BUFFER_SIZE",   "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",        "EFI_DEVICE_ERROR",      "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",     "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",    "EFI_NO_RESPONSE",       "EFI_NO_MAPPING",
      "EFI_TIMEOUT",          "EFI_NOT_STARTED",       "EFI_ALREADY_STARTED",
      "EFI_ABORTED",          "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION",
      "EFI_CRC_ERROR",        "EFI_END_OF_MEDIA",      "EFI_ERROR_29",
      "EFI_ERROR_30",         "EFI_END_OF_FILE",       "EFI_INVALID_LANGUAGE",
      "EFI_COMPROMISED_DATA", "EFI_IP_ADDRESS_CONFLICT", "EFI_HTTP_ERROR"};
  static const char* const kWarnings[] = {"EFI_SUCCESS",
                                          "EFI_WARN_UNKNOWN_GLYPH",
                                          "EFI_WARN_DELETE_FAILURE",
                                          "EFI_WARN_WRITE_FAILURE",
                                          "EFI_WARN_BUFFER_TOO_SMALL",
                                          "EFI_WARN_STALE_DATA",
                                          "EFI_WARN_FILE_SYSTEM",
                                          "EFI_WARN_RESET_REQUIRED"};
  if (EFI_ERROR(s)) {
    // With the error bit removed the rest is the index: on a 64-bit build 0x800000000000000E
    // leaves 14, EFI_NOT_FOUND.
    UINTN code = s & ~EFI_ERROR_BIT;
    if (code < sizeof kErrors / sizeof kErrors[0]) return kErrors[code];
  } else if (s < sizeof kWarnings / sizeof kWarnings[0]) {
    return kWarnings[s];
  }
  // Codes without a name end up here and are printed whole, error bit included.
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(s));
  return buf;
}

// The first three fields are printed as numbers and the last eight bytes in memory order. The text
// has 36 characters, so it fits the buffer with its terminator.
std::string GuidText(const EFI_GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

namespace {
// Compares raw bytes, which works because a GUID is 16 bytes without padding. The order is not the
// numeric one, but the map only needs it to be consistent.
struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const {
    return std::memcmp(&a, &b, sizeof a) < 0;
  }
};
std::map<EFI_GUID, std::string, GuidLess>& GuidNames() {
  // Being local to the function, the map is built on first use, so names can be registered even
  // during static initialisation.
  static std::map<EFI_GUID, std::string, GuidLess> names = {
      {EFI_DEVICE_PATH_PROTOCOL_GUID, "DevicePath"},
      {EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage"},
      {EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "LoadedImageDevicePath"},
      {EFI_DRIVER_BINDING_PROTOCOL_GUID, "DriverBinding"},
      {EFI_COMPONENT_NAME_PROTOCOL_GUID, "ComponentName"},
      {EFI_COMPONENT_NAME2_PROTOCOL_GUID, "ComponentName2"},
      {EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID, "BusSpecificDriverOverride"},
      {EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID, "PlatformDriverOverride"},
      {EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID, "DriverFamilyOverride"},
      {EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "SimpleTextIn"},
      {EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, "SimpleTextInEx"},
      {EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "SimpleTextOut"},
      {EFI_GLOBAL_VARIABLE, "GlobalVariable"},
      {EFI_IMAGE_SECURITY_DATABASE_GUID, "ImageSecurityDatabase"},
      {EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "ExitBootServicesGroup"},
      {EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, "BeforeExitBootServicesGroup"},
      {EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, "VirtualAddressChangeGroup"},
      {EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, "MemoryMapChangeGroup"},
      {EFI_EVENT_GROUP_READY_TO_BOOT, "ReadyToBootGroup"},
      {EFI_EVENT_GROUP_AFTER_READY_TO_BOOT, "AfterReadyToBootGroup"},
      {EFI_EVENT_GROUP_RESET_SYSTEM, "ResetSystemGroup"},
      {EFI_EVENT_GROUP_DXE_DISPATCH_GUID, "DxeDispatchGroup"},
      {EFI_END_OF_DXE_EVENT_GROUP_GUID, "EndOfDxeGroup"},
      {EFI_EVENT_LEGACY_BOOT_GUID, "LegacyBootGroup"},
      {EFI_DXE_SERVICES_TABLE_GUID, "DxeServicesTable"},
      {EFI_HOB_LIST_GUID, "HobList"},
      {EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, "StatusCodeRuntime"},
      {EFI_PCD_PROTOCOL_GUID, "EfiPcd"},
      {PCD_PROTOCOL_GUID, "Pcd"},
      {EFI_BDS_ARCH_PROTOCOL_GUID, "BdsArch"},
      {EFI_SECURITY_ARCH_PROTOCOL_GUID, "SecurityArch"},
      {EFI_SECURITY2_ARCH_PROTOCOL_GUID, "Security2Arch"},
      {EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, "FirmwareVolume2"},
      {EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, "FirmwareVolumeBlock2"},
  };
  return names;
}
}  // namespace

// A GUID without a name falls back to its canonical text, so the result is never empty for lack of
// an entry.
std::string GuidName(const EFI_GUID& guid) {
  auto& names = GuidNames();
  auto it = names.find(guid);
  return it != names.end() ? it->second : GuidText(guid);
}

// An existing name for the same GUID is replaced, built-in ones included.
void RegisterGuidName(const EFI_GUID& guid, std::string name) { GuidNames()[guid] = std::move(name); }

// Writes one 16-bit unit as one to three bytes: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
static void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Stops at the terminator or after max_chars units, whichever comes first, so text without a
// terminator is not read past that bound. The limit counts input units, and the result can have
// three bytes for each.
std::string Utf8(const CHAR16* text, size_t max_chars) {
  if (!text) return "(null)";
  std::string out;
  for (size_t i = 0; i < max_chars && text[i]; ++i) AppendUtf8(out, text[i]);
  return out;
}

// The length comes from the view, so a zero inside the text is kept instead of ending it.
std::string Utf8(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) AppendUtf8(out, c);
  return out;
}

}  // namespace sim
