/*
 * Turns a boot's raw records into text and small structs: boot variables in efibootmgr's layout, a
 * journal of writes to them, and the reasons images were let through or refused. The byte parsers
 * at the top serve both the variable view and the one-line decoding of journal values. The journal
 * lives in file-level state: Install clears it, installs the step hook and swaps SetVariable for a
 * wrapper, while Uninstall puts the pointer back and leaves the recorded lists for reading
 * afterwards. The verdicts are read from the live platform, so they must be taken while it still
 * exists.
 */
#include "tools/bootsim/views.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "sim/core/device_path_text.h"
#include "sim/loader/device_path_util.h"
#include "tools/bootsim/step_names.h"
#include "uefi/protocols/boot_step_hook.h"
#include "uefi/protocols/security_db.h"

namespace bootsim {
namespace {

// Accepts the prefix followed by exactly four upper-case hex digits, so "Boot0001" gives 1 and
// "Boot000a" gives nothing. "BootNext" has the right length for the prefix "Boot" but fails at the
// 'N', which keeps it from being taken for a load option.
std::optional<uint16_t> Number16(std::u16string_view name, std::u16string_view prefix) {
  if (name.size() != prefix.size() + 4 || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  uint16_t n = 0;
  for (char16_t c : name.substr(prefix.size())) {
    int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    n = uint16_t(n << 4 | d);
  }
  return n;
}

// Little-endian, and strict about the length: a value that is not exactly two bytes yields nothing
// instead of a number made from part of it.
std::optional<uint16_t> U16(const std::vector<uint8_t>& d) {
  if (d.size() != 2) return std::nullopt;
  return uint16_t(d[0] | d[1] << 8);
}

// Cuts the text after `max` bytes and marks the cut with "...", so with the default a 48-byte hash
// shows its first 32 bytes.
std::string HexBytes(const uint8_t* p, size_t n, size_t max = 32) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n && i < max; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  if (n > max) out += "...";
  return out;
}

// A load option's parts, read within its bytes.
bool ParseOption(const std::vector<uint8_t>& d, BootEntryView& e) {
  // The fixed part is 4 bytes of attributes and 2 bytes of path length; the description starts at
  // offset 6. The fields of `e` are set only after the last check, so a false return leaves it as
  // the caller passed it.
  if (d.size() < 6) return false;
  uint32_t attributes;
  uint16_t pathLength;
  std::memcpy(&attributes, d.data(), 4);
  std::memcpy(&pathLength, d.data() + 4, 2);
  size_t at = 6;
  std::u16string description;
  for (;; at += 2) {
    // The description has no length of its own, so its end is the first zero character; data that
    // runs out before one is not a load option.
    if (at + 2 > d.size()) return false;
    const char16_t c = char16_t(d[at] | d[at + 1] << 8);
    if (c == 0) break;
    description.push_back(c);
  }
  at += 2;
  // The loop ended with a whole terminator inside the data, so `at` is at most d.size() here and
  // the subtraction cannot wrap.
  if (pathLength > d.size() - at) return false;
  e.Active = attributes & LOAD_OPTION_ACTIVE;
  e.Hidden = attributes & LOAD_OPTION_HIDDEN;
  e.Description = sim::Utf8(description);
  e.Path = PathText(std::vector<uint8_t>(d.begin() + long(at), d.begin() + long(at + pathLength)));
  // What remains after the path. For 70 bytes with the description "debian" (14 bytes with its
  // terminator) and a 40-byte path, `at` is 20 and 10 bytes are left.
  e.OptionalDataSize = d.size() - at - pathLength;
  return true;
}

// The bytes 01 00 03 00 give "0001,0003". An odd last byte is shown as a stray byte, so a damaged
// value can be told from a good one in the journal.
std::string OrderText(const std::vector<uint8_t>& d) {
  std::string out;
  for (size_t i = 0; i + 1 < d.size(); i += 2) out += (out.empty() ? "" : ",") + Hex4(uint16_t(d[i] | d[i + 1] << 8));
  if (d.size() % 2) out += (out.empty() ? "" : ",") + std::string("(stray byte)");
  return out.empty() ? "(empty)" : out;
}

// The asterisk after the number marks an active option, and a tab separates description and path,
// as in "Boot0001* debian", tab, path. A malformed entry has only its number to show.
std::string EntryLine(const BootEntryView& e) {
  if (e.Malformed) return "Boot" + Hex4(e.Number) + "  (not a load option)";
  std::string line = "Boot" + Hex4(e.Number) + (e.Active ? "* " : "  ") + e.Description + "\t" + e.Path;
  if (e.Hidden) line += "  (hidden)";
  if (e.OptionalDataSize) line += "  + " + std::to_string(e.OptionalDataSize) + " bytes of optional data";
  return line;
}

}  // namespace

std::string PathText(const std::vector<uint8_t>& path) {
  if (path.empty()) return "(no path)";
  return sim::DevicePathText(path);
}

std::string Hex4(uint16_t n) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", n);
  return b;
}

// The GUID is checked first, since a variable is named by its name and GUID together: a
// "BootOrder" under another vendor's GUID does not count.
bool IsBootVariable(const std::u16string& name, const EFI_GUID& guid) {
  if (!(guid == EFI_GLOBAL_VARIABLE)) return false;
  for (std::u16string_view n : {u"BootOrder", u"BootNext", u"BootCurrent", u"Timeout", u"DriverOrder", u"SysPrepOrder",
                                u"OsIndications"})
    if (name == n) return true;
  return Number16(name, u"Boot") || Number16(name, u"Driver") || Number16(name, u"SysPrep");
}

// Looks at the name alone, so the caller must have settled the GUID, as the journal does through
// IsBootVariable. A missing value reads "(none)", which is different from an empty one. A value
// that does not fit its name's format falls through to the byte dump at the end, so a three-byte
// Timeout is still shown.
std::string DecodeValue(const std::u16string& name, const std::optional<std::vector<uint8_t>>& data) {
  if (!data) return "(none)";
  const std::vector<uint8_t>& d = *data;
  if (name == u"BootOrder" || name == u"DriverOrder" || name == u"SysPrepOrder") return OrderText(d);
  if (name == u"BootNext" || name == u"BootCurrent") {
    if (auto n = U16(d)) return Hex4(*n);
  }
  if (name == u"Timeout") {
    if (auto n = U16(d)) return std::to_string(*n) + " s";
  }
  if (Number16(name, u"Boot") || Number16(name, u"Driver") || Number16(name, u"SysPrep")) {
    BootEntryView e;
    if (ParseOption(d, e)) {
      std::string t = std::string(e.Active ? "* " : "  ") + e.Description + "  " + e.Path;
      if (e.OptionalDataSize) t += " + " + std::to_string(e.OptionalDataSize) + " bytes";
      return t;
    }
  }
  return std::to_string(d.size()) + " bytes " + HexBytes(d.data(), d.size(), 16);
}

// Picks the boot variables out of a list in whatever order it comes. A BootCurrent, BootNext or
// Timeout of the wrong size ends up unset, just like a missing one.
BootView ViewOf(const std::vector<sim::Variable>& variables) {
  BootView v;
  for (const sim::Variable& var : variables) {
    if (!(var.guid == EFI_GLOBAL_VARIABLE)) continue;
    if (var.name == u"BootCurrent") v.BootCurrent = U16(var.data);
    else if (var.name == u"BootNext") v.BootNext = U16(var.data);
    else if (var.name == u"Timeout") v.Timeout = U16(var.data);
    else if (var.name == u"BootOrder") {
      std::vector<uint16_t> order;
      // An odd last byte is dropped here, while OrderText reports it. A present but empty
      // BootOrder still sets the optional, so the view prints its line with no numbers.
      for (size_t i = 0; i + 1 < var.data.size(); i += 2) order.push_back(uint16_t(var.data[i] | var.data[i + 1] << 8));
      v.BootOrder = order;
    } else if (auto n = Number16(var.name, u"Boot")) {
      BootEntryView e;
      e.Number = *n;
      // An option that does not parse keeps its place in the list with its number, so EntryLine
      // can report it.
      e.Malformed = !ParseOption(var.data, e);
      v.Entries.push_back(e);
    }
  }
  // Sorted by number, not by BootOrder; the boot order has a line of its own.
  std::sort(v.Entries.begin(), v.Entries.end(), [](const auto& a, const auto& b) { return a.Number < b.Number; });
  return v;
}

std::vector<std::string> ViewLines(const BootView& v) {
  std::vector<std::string> lines;
  if (v.BootCurrent) lines.push_back("BootCurrent: " + Hex4(*v.BootCurrent));
  if (v.BootNext) lines.push_back("BootNext: " + Hex4(*v.BootNext));
  if (v.Timeout) lines.push_back("Timeout: " + std::to_string(*v.Timeout) + " seconds");
  if (v.BootOrder) {
    std::string order;
    for (uint16_t n : *v.BootOrder) order += (order.empty() ? "" : ",") + Hex4(n);
    lines.push_back("BootOrder: " + order);
  }
  for (const BootEntryView& e : v.Entries) lines.push_back(EntryLine(e));
  if (lines.empty()) lines.push_back("(no boot variables)");
  return lines;
}

// ---- Change journal --------------------------------------------------------------------------------
namespace {

constexpr EFI_GUID kStepHookGuid = BOOT_STEP_HOOK_PROTOCOL_GUID;
// Gets one element for each step begun, so its size is also the 1-based number of the step now
// running, and 0 means that none has begun. It is a global because the hook and the SetVariable
// wrapper are plain function pointers with no argument that could carry a context.
std::vector<size_t> gStepTraceAt;
std::vector<JournalEntry> gJournal;
// The service as it was before Install. The wrapper forwards to it and Uninstall puts it back.
EFI_SET_VARIABLE gSetVariable = nullptr;
sim::Platform* gPlatform = nullptr;

// The step hook: called before every step, it notes where the trace stood, so the calls between
// two notes belong to one step.
BootStepHookProtocol gStepHook = {[](BootStepHookProtocol*) EFIAPI { gStepTraceAt.push_back(sim::Platform::Current()->Trace().Entries().size()); }};

// Returns a copy, so the old value in a journal entry survives the write that replaces it. Nothing
// is returned when the variable does not exist.
std::optional<std::vector<uint8_t>> Current(const CHAR16* name, const EFI_GUID* guid) {
  const sim::Variable* v = gPlatform->Variables().Find(std::u16string_view(reinterpret_cast<const char16_t*>(name)), *guid);
  if (!v) return std::nullopt;
  return v->data;
}

// Stands in for the runtime service and hands the call on with its arguments and status unchanged.
// Calls with a null name or GUID, or made after Uninstall has cleared the platform, go straight
// through without an entry.
EFI_STATUS EFIAPI JournalSetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                     const VOID* data) {
  if (name == nullptr || guid == nullptr || gPlatform == nullptr)
    return gSetVariable(name, guid, attributes, size, data);
  // The entry is complete in the journal before the call, and this frame owns nothing while the
  // call runs: a boot that ends inside it (a reset at the write) leaves nothing behind.
  bool boot = false;
  {
    std::u16string n;
    // Copies at most 256 characters. Cutting a longer name cannot turn it into a match, because
    // the names IsBootVariable accepts are far shorter than that.
    for (size_t i = 0; i < 256 && name[i]; ++i) n.push_back(char16_t(name[i]));
    boot = IsBootVariable(n, *guid);
    if (boot) {
      JournalEntry e;
      e.Step = unsigned(gStepTraceAt.size());
      // The step number is 1-based and the name table 0-based: with three steps begun the name is
      // kBootStepNames[2]. The upper check keeps the index inside the table if the hook fires more
      // often than there are names.
      e.StepName = e.Step == 0 ? "before the first step" : e.Step <= kBootStepCount ? kBootStepNames[e.Step - 1] : "?";
      e.Name = std::move(n);
      e.Guid = *guid;
      e.Attributes = attributes;
      e.Size = size;
      e.Old = Current(name, guid);
      // Stays in the entry if the call never returns, so a write that ended the boot shows as not
      // started and has no new value.
      e.Status = EFI_NOT_STARTED;
      gJournal.push_back(std::move(e));
    }
  }
  if (!boot) return gSetVariable(name, guid, attributes, size, data);
  // An index and not a reference, because a reference would dangle if the vector grew and moved
  // its elements.
  const size_t at = gJournal.size() - 1;
  const EFI_STATUS status = gSetVariable(name, guid, attributes, size, data);
  gJournal[at].Status = status;
  // Read back from the store and not taken from `data`: a refused write then shows the value that
  // is still there, an append shows the whole result, and a deletion shows none.
  gJournal[at].New = Current(name, guid);
  return status;
}

}  // namespace

std::vector<size_t>& BootWatcher::StepTraceAt() { return gStepTraceAt; }
std::vector<JournalEntry>& BootWatcher::Journal() { return gJournal; }

// Starts a fresh recording, so what the previous boot left must be read before the next Install.
void BootWatcher::Install(sim::Platform& platform) {
  gStepTraceAt.clear();
  gJournal.clear();
  gPlatform = &platform;
  EFI_HANDLE handle = nullptr;
  // The protocol database keeps the address it is given, so the hook is a static object that
  // outlives the boot.
  platform.BootServices()->InstallProtocolInterface(&handle, &kStepHookGuid, EFI_NATIVE_INTERFACE, &gStepHook);
  EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();
  // The original must be saved before the pointer is replaced, or the wrapper would end up calling
  // itself.
  gSetVariable = rt->SetVariable;
  rt->SetVariable = JournalSetVariable;
}

// Writes back the pointer saved by Install, which also drops a wrapper put on top since then; such
// wrappers have to be removed first. The journal and step marks are kept.
void BootWatcher::Uninstall(sim::Platform& platform) {
  platform.RuntimeServices()->SetVariable = gSetVariable;
  gPlatform = nullptr;
}

// ---- Secure Boot verdicts ----------------------------------------------------------------------------
namespace {

// The configuration table the image security driver keeps the authorising "db" entry in: the
// offset of the entry (its owner GUID) in the "db" data and its list's signature size.
constexpr EFI_GUID kDbAuthorityGuid = {0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};

// Returns the first table with this GUID, or null when there is none. The pointer belongs to the
// platform and carries no size, so callers rely on the table's own layout.
const void* ConfigTable(sim::Platform& platform, const EFI_GUID& guid) {
  const EFI_SYSTEM_TABLE* st = platform.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == guid) return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

std::string CertificateName(const uint8_t* der, size_t size) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets a copy.
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, long(size));
  if (!x) return "an X.509 certificate that does not parse";
  char name[256];
  // The subject belongs to the certificate, so its text is copied into `name` before the
  // certificate is freed. A longer subject is cut to fit the buffer.
  X509_NAME_oneline(X509_get_subject_name(x), name, sizeof name);
  X509_free(x);
  return std::string("X.509 certificate ") + name;
}

// One signature of a list of `type`, in words.
std::string SignatureWords(const EFI_GUID& type, const uint8_t* data, size_t size) {
  if (type == EFI_CERT_X509_GUID) return CertificateName(data, size);
  if (type == EFI_CERT_SHA256_GUID) return "SHA-256 image hash " + HexBytes(data, size);
  if (type == EFI_CERT_SHA384_GUID) return "SHA-384 image hash " + HexBytes(data, size);
  if (type == EFI_CERT_SHA512_GUID) return "SHA-512 image hash " + HexBytes(data, size);
  if (type == EFI_CERT_SHA1_GUID) return "SHA-1 image hash " + HexBytes(data, size);
  // In this type a 16-byte revocation time follows the hash, so only the first 32 bytes are shown.
  if (type == EFI_CERT_X509_SHA256_GUID) return "SHA-256 certificate hash " + HexBytes(data, std::min<size_t>(size, 32));
  return sim::GuidName(type) + " signature " + HexBytes(data, size, 16);
}

// The first signature of the list at `list` (within `size` bytes), in words.
std::string ListWords(const uint8_t* list, size_t size) {
  EFI_SIGNATURE_LIST l;
  if (size < sizeof l) return "";
  std::memcpy(&l, list, sizeof l);
  // SignatureSize counts the 16-byte owner GUID in front of the data, so 16 or less means there is
  // no data. A SHA-256 list with one entry needs 28 + 0 + 48 = 76 bytes.
  if (l.SignatureListSize > size || l.SignatureSize <= 16 || sizeof l + l.SignatureHeaderSize + l.SignatureSize > size)
    return "";
  const uint8_t* sig = list + sizeof l + l.SignatureHeaderSize;
  return SignatureWords(l.SignatureType, sig + 16, l.SignatureSize - 16);
}

// The "db" entry at `offset` (its owner GUID), in words.
std::string DbEntryWords(const std::vector<uint8_t>& db, uint32_t offset) {
  // Walks the lists while counting entries from 1 across all of them. If the first list is 76
  // bytes with a single hash, the first entry of the next list lies at 76 + 28 = 104 and is entry
  // 2.
  size_t at = 0;
  unsigned index = 0;
  while (at + sizeof(EFI_SIGNATURE_LIST) <= db.size()) {
    EFI_SIGNATURE_LIST l;
    std::memcpy(&l, db.data() + at, sizeof l);
    // A list shorter than its own header would stop `at` from moving forward, and one longer than
    // the rest would lead past the data. Either ends the walk, and the caller gets the bare
    // offset.
    if (l.SignatureListSize < sizeof l || l.SignatureListSize > db.size() - at || l.SignatureSize <= 16) break;
    size_t sig = at + sizeof l + l.SignatureHeaderSize;
    for (; sig + l.SignatureSize <= at + l.SignatureListSize; sig += l.SignatureSize) {
      ++index;
      // Matches only at the exact start of an entry, which is where its owner GUID lies.
      if (sig == offset) {
        EFI_GUID owner;
        std::memcpy(&owner, db.data() + sig, 16);
        return "db entry " + std::to_string(index) + ": " + SignatureWords(l.SignatureType, db.data() + sig + 16,
                                                                          l.SignatureSize - 16) +
               ", owner " + sim::GuidText(owner);
      }
    }
    at += l.SignatureListSize;
  }
  return "db entry at offset " + std::to_string(offset);
}

std::string ActionWords(uint32_t action, const std::string& list) {
  // The authentication result is a value within this mask, not a set of separate flags, so it is
  // masked out and compared whole. Whether the image was started is a separate bit that VerdictsOf
  // reads.
  switch (action & EFI_IMAGE_EXECUTION_AUTHENTICATION) {
    case EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND:
      return "its " + (list.empty() ? std::string("signature or hash") : list) + " is in dbx";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND:
      return "no db entry authorises its signer or hash" + (list.empty() ? "" : " (" + list + ")");
    case EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED:
      return "its signature does not verify" + (list.empty() ? "" : " (" + list + ")");
    case EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED: return "its signature verified" + (list.empty() ? "" : " (" + list + ")");
    case EFI_IMAGE_EXECUTION_POLICY_FAILED: return "the platform's policy refuses it";
    default: return "it was not verified";
  }
}

}  // namespace

// Joins three sources in a fixed order: the firmware's table, then refused loads the table does
// not name, then the application the boot ended in. The table comes first because the second step
// compares its paths with the verdicts already listed.
std::vector<Verdict> VerdictsOf(sim::Platform& platform, const sim::machine::BootRecord& record) {
  std::vector<Verdict> out;
  bool audit = false, enforced = false;
  if (const sim::Variable* v = platform.Variables().Find(u"AuditMode", EFI_GLOBAL_VARIABLE))
    audit = v->data.size() == 1 && v->data[0] == 1;
  if (const sim::Variable* v = platform.Variables().Find(u"SecureBoot", EFI_GLOBAL_VARIABLE))
    enforced = v->data.size() == 1 && v->data[0] == 1;

  // The image execution information table: a count, then records that each give their size.
  if (const auto* t = static_cast<const uint8_t*>(ConfigTable(platform, EFI_IMAGE_EXECUTION_INFO_TABLE::Guid))) {
    uint64_t count;
    std::memcpy(&count, t, 8);
    size_t at = 8;
    // The cap bounds the loop if the count is damaged.
    for (uint64_t i = 0; i < count && i < 4096; ++i) {
      EFI_IMAGE_EXECUTION_INFO e;
      std::memcpy(&e, t + at, sizeof e);
      // InfoSize is the step to the next record; one smaller than the fixed part would make the
      // walk stall or overlap, so reading stops there and earlier verdicts are kept.
      if (e.InfoSize < sizeof e || e.InfoSize > (1u << 20)) break;
      const uint8_t* rec = t + at;
      // The image name follows the fixed part as UTF-16 up to a zero character. An empty name
      // still has its terminator, so `p` moves on by 2 in that case as well.
      size_t p = sizeof e;
      while (p + 1 < e.InfoSize && (rec[p] || rec[p + 1])) p += 2;
      p += 2;
      const size_t pathAt = p;
      size_t pathSize =
          p < e.InfoSize ? sim::loader::DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(rec + p),
                                                       e.InfoSize - p)
                         : 0;
      Verdict v;
      v.Image = pathSize ? PathText(std::vector<uint8_t>(rec + pathAt, rec + pathAt + pathSize)) : "(no path)";
      const size_t listAt = pathAt + pathSize;
      // The signature list starts where the path ends, so without a path its place is unknown and
      // the reason is given without it.
      const std::string list = pathSize && listAt < e.InfoSize ? ListWords(rec + listAt, e.InfoSize - listAt) : "";
      const bool started = e.Action & EFI_IMAGE_EXECUTION_INITIALIZED;
      v.Outcome = started ? (audit ? "recorded, started (audit mode)" : "recorded, started") : "refused";
      v.Why = ActionWords(e.Action, list);
      out.push_back(v);
      at += e.InfoSize;
    }
  }
  // Loads the security check refused that the table does not name.
  for (const sim::loader::LoadRecord& l : record.Loads) {
    if (l.Status != EFI_SECURITY_VIOLATION && l.Status != EFI_ACCESS_DENIED) continue;
    bool known = false;
    // Compares text, so the load's path must be written in the same form as PathText gives, or an
    // image would be listed twice.
    for (const Verdict& v : out) known = known || v.Image == l.Path;
    if (!known) out.push_back({l.Path, "refused", sim::StatusName(l.Status) + (l.Why.empty() ? "" : ": " + l.Why)});
  }
  // The application the boot ended in, authorised by the "db" entry the driver recorded.
  if (enforced && record.Application && record.Application->Kind != sim::loader::ImageKind::Test) {
    Verdict v{record.Application->DevicePathText, "authorised", "Secure Boot is on"};
    // Without this table the reason stays "Secure Boot is on". With it, the first four bytes are
    // an offset into "db", which is looked up in the variable's present contents.
    if (const auto* a = static_cast<const uint8_t*>(ConfigTable(platform, kDbAuthorityGuid))) {
      uint32_t offset;
      std::memcpy(&offset, a, 4);
      const sim::Variable* db = platform.Variables().Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
      v.Why = "by " + (db ? DbEntryWords(db->data, offset) : std::string("a db entry"));
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace bootsim
