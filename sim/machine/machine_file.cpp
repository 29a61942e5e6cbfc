/*
 * Reads a JSON description of a simulated machine and turns it into a MachineFile holding the PCI
 * tree, disks, network controllers, consoles, Secure Boot keys, variables and boots. Loader walks
 * the parsed tree section by section. Small checked readers test a value's kind and range and
 * throw ParseError with the dotted path of the field at fault. Order matters: load options are
 * checked against the disks already read, and boot events against the disks stored in the
 * MachineFile, so "disks" comes before both. LoadMachineFile catches the error, makes one message
 * of it, and changes the caller's result only on success.
 */
#include "sim/machine/machine_file.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

#include "sim/core/trace.h"
#include "uefi/protocols/security_db.h"

namespace sim::machine {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Carries a refusal from any depth of the readers up to LoadMachineFile. An empty field means the
// complaint is about the file as a whole, not one value.
struct ParseError {
  std::string field;
  std::string expected;
};

// The integer tests must come before is_number, which is true for integers as well; after them it
// can only mean a fraction such as 1.5.
std::string TypeName(const json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "a boolean";
  if (j.is_number_integer() || j.is_number_unsigned()) return "a number";
  if (j.is_number()) return "a fractional number";
  if (j.is_string()) return "a string";
  if (j.is_array()) return "an array";
  return "an object";
}

// Being noreturn lets callers such as OneOf end on a Fail without a return statement, and lets
// code after a failed check use the value at once.
[[noreturn]] void Fail(const std::string& field, const std::string& expected) { throw ParseError{field, expected}; }
[[noreturn]] void Expected(const std::string& field, const std::string& expected, const json& got) {
  Fail(field, "expected " + expected + ", found " + TypeName(got));
}

std::string Join(std::initializer_list<const char*> names) {
  std::string out;
  for (const char* n : names) out += std::string(out.empty() ? "" : ", ") + n;
  return out;
}

// The root's path is "", so Sub("", "disks") gives "disks" without a leading dot, and
// Sub("disks[0]", "name") gives "disks[0].name".
std::string Sub(const std::string& field, const std::string& key) { return field.empty() ? key : field + "." + key; }
std::string At(const std::string& field, size_t i) { return field + "[" + std::to_string(i) + "]"; }

// The object at `field`, with only the keys named (plus "comment", allowed everywhere).
const json& Object(const json& j, const std::string& field, std::initializer_list<const char*> keys) {
  if (!j.is_object()) Expected(field, "an object", j);
  // A misspelt key is refused here rather than silently ignored, which would leave a default in
  // its place. A new field must therefore be added to the caller's key list as well as being read.
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = it.key() == "comment";
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) Fail(Sub(field, it.key()), "unknown field (expected one of: " + Join(keys) + ")");
  }
  // The same object comes back by reference, so it stays valid only as long as the tree it was
  // taken from.
  return j;
}


std::string String(const json& j, const std::string& field) {
  if (!j.is_string()) Expected(field, "a string", j);
  return j.get<std::string>();
}

bool Bool(const json& j, const std::string& field) {
  if (!j.is_boolean()) Expected(field, "true or false", j);
  return j.get<bool>();
}

// A number, as a JSON integer or a "0x..." string.
uint64_t Unsigned(const json& j, const std::string& field, uint64_t max) {
  uint64_t v = 0;
  // is_number_integer is true for signed and unsigned values alike. Testing unsigned first means a
  // value above the int64_t range never goes through the signed read.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
    v = j.get<uint64_t>();
  } else if (j.is_string()) {
    const std::string s = j.get<std::string>();
    size_t used = 0;
    try {
      // Base 0 picks the base from the prefix: "0x10" is 16, "10" is 10 and "010" is octal, 8.
      v = std::stoull(s, &used, 0);
    } catch (...) {
      used = 0;
    }
    // stoull stops quietly at the first odd character, so "12x" leaves used at 2 against a size of
    // 3 and is refused. It also wraps "-1" to a huge number instead of failing, hence the test of
    // the first character. An empty string or an overflow ends with used at 0.
    if (used == 0 || used != s.size() || s[0] == '-') Fail(field, "expected a number, found \"" + s + "\"");
  } else {
    Expected(field, "a non-negative integer", j);
  }
  // The limit is inclusive. Callers narrow the result with a cast and rely on this check to make
  // sure no bits are lost.
  if (v > max) Fail(field, "expected a number up to " + std::to_string(max) + ", found " + std::to_string(v));
  return v;
}

// Tells an absent key (nullptr) from a present one. A key written as null counts as present, so
// its reader refuses it with "found null" instead of falling back to a default. The pointer leads
// into the tree and must not outlive it.
const json* Find(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The match is exact, including case. Callers map the returned word with a chain of conditions
// whose last branch stands for the one word not tested, so a word added to the list needs a branch
// of its own.
std::string OneOf(const json& j, const std::string& field, std::initializer_list<const char*> values) {
  if (!j.is_string()) Expected(field, "one of " + Join(values), j);
  const std::string s = j.get<std::string>();
  for (const char* v : values)
    if (s == v) return s;
  Fail(field, "expected one of " + Join(values) + ", found \"" + s + "\"");
}

// Holds what the readers need beyond the JSON itself: the directory that relative file names start
// from, and the disks read so far.
class Loader {
 public:
  // Members are initialised in the order they are declared, so path_ already holds the moved
  // string when dir_ is worked out from it. Swapping the two declarations would break this.
  explicit Loader(std::string path) : path_(std::move(path)), dir_(fs::path(path_).parent_path()) {}

  void Load(MachineFile& m) {
    std::ifstream in(path_, std::ios::binary);
    // The empty field keeps the message to the path and the reason, since no JSON field is
    // involved yet.
    if (!in) Fail("", "cannot read the machine file");
    json root;
    try {
      // The arguments mean no callback, exceptions on, and // comments not accepted. That is why
      // notes in a machine file go in "comment" keys.
      root = json::parse(in, nullptr, true, false);
    } catch (const json::parse_error& e) {
      Fail("", std::string("not JSON: ") + e.what());
    }
    Object(root, "", {"$schema", "description", "pci", "disks", "nics", "consoles", "secure_boot", "variables",
                      "boot_menu", "fast_boot", "store", "loaders", "boots", "reset_loop"});
    m.Path = path_;
    if (const json* d = Find(root, "description")) m.Description = String(*d, "description");
    if (const json* p = Find(root, "pci")) m.Pci = Pci(*p, "pci");
    if (const json* d = Find(root, "disks")) {
      if (!d->is_array()) Expected("disks", "an array of disks", *d);
      std::set<std::string> names;
      for (size_t i = 0; i < d->size(); ++i) {
        // Disks in this list need a name, because load options and boot events refer to them by
        // it.
        m.Disks.push_back(Disk((*d)[i], At("disks", i), true));
        // A copy goes into disks_ because LoadOption is not handed the MachineFile and looks disks
        // up there.
        disks_.push_back(m.Disks.back());
        // insert reports false in second when the name is already in the set. The lookups by name
        // rely on there being one disk for each.
        if (!names.insert(m.Disks.back().Name).second)
          Fail(At("disks", i) + ".name", "expected a name no other disk has, found \"" + m.Disks.back().Name + "\"");
      }
    }
    if (const json* n = Find(root, "nics")) {
      if (!n->is_array()) Expected("nics", "an array of network controllers", *n);
      for (size_t i = 0; i < n->size(); ++i) m.Nics.push_back(Nic((*n)[i], At("nics", i)));
    }
    if (const json* c = Find(root, "consoles")) m.Consoles = Consoles(*c, "consoles");
    if (const json* s = Find(root, "secure_boot")) m.SecureBoot = SecureBoot(*s, "secure_boot");
    if (const json* v = Find(root, "variables")) {
      if (!v->is_array()) Expected("variables", "an array of variables", *v);
      for (size_t i = 0; i < v->size(); ++i) m.Variables.push_back(Variable((*v)[i], At("variables", i), true));
    }
    if (const json* b = Find(root, "boot_menu")) {
      const std::string s = OneOf(*b, "boot_menu", {"absent", "return", "boot"});
      // OneOf has let only three words through, so the last branch can only be "return".
      m.Menu = s == "absent" ? MenuBehaviour::Absent : s == "boot" ? MenuBehaviour::Boot : MenuBehaviour::Return;
    }
    if (const json* f = Find(root, "fast_boot")) {
      Object(*f, "fast_boot", {"enabled", "skip_classes"});
      if (const json* e = Find(*f, "enabled")) m.FastBoot.Enabled = Bool(*e, "fast_boot.enabled");
      if (const json* s = Find(*f, "skip_classes")) {
        if (!s->is_array()) Expected("fast_boot.skip_classes", "an array of PCI base classes", *s);
        for (size_t i = 0; i < s->size(); ++i)
          m.FastBoot.SkipClasses.push_back(uint8_t(Unsigned((*s)[i], At("fast_boot.skip_classes", i), 0xFF)));
      }
    }
    if (const json* s = Find(root, "store")) {
      Object(*s, "store", {"capacity", "max_variable_size"});
      // The limit of 64ull << 20 is 67108864 bytes, or 64 MiB.
      if (const json* c = Find(*s, "capacity")) m.StoreCapacity = Unsigned(*c, "store.capacity", 64ull << 20);
      if (const json* c = Find(*s, "max_variable_size"))
        m.MaxVariableSize = Unsigned(*c, "store.max_variable_size", 64ull << 20);
    }
    if (const json* l = Find(root, "loaders")) {
      if (!l->is_object()) Expected("loaders", "an object naming stand-in loaders", *l);
      // The key itself is the loader's name. The JSON library keeps object keys sorted, so Loaders
      // comes out in alphabetical order and not in the order written.
      for (auto it = l->begin(); it != l->end(); ++it) m.Loaders.push_back(LoaderBehaviour(it.value(), Sub("loaders", it.key()), it.key()));
    }
    if (const json* r = Find(root, "reset_loop")) m.ResetLoop = unsigned(Unsigned(*r, "reset_loop", 100));
    // This runs even when the key is absent, so the default in MachineFile must also be at least 2
    // or such a file would not load.
    if (m.ResetLoop < 2) Fail("reset_loop", "expected a number of at least 2");
    if (const json* b = Find(root, "boots")) {
      // A plain number asks for that many boots with nothing happening before them: 3 gives three
      // default BootSpec entries. A fraction also enters this branch and is then refused by
      // Unsigned.
      if (b->is_number()) {
        const uint64_t n = Unsigned(*b, "boots", 1000);
        if (n == 0) Fail("boots", "expected at least one boot");
        m.Boots.resize(n);
      } else {
        if (!b->is_array() || b->empty()) Expected("boots", "a number of boots or a non-empty array of boots", *b);
        // The machine is passed along so that events can check disk names against m.Disks, which
        // is complete by now.
        for (size_t i = 0; i < b->size(); ++i) m.Boots.push_back(Boot((*b)[i], At("boots", i), m));
      }
    } else {
      // Without "boots" the machine still starts once, with no events before it.
      m.Boots.resize(1);
    }
  }

 private:
  // Reads the whole file into memory during loading, so later changes to it on the host have no
  // effect on this machine. A relative name starts from the machine file's directory, not from the
  // working directory.
  std::vector<uint8_t> ReadFile(const json& j, const std::string& field) {
    const std::string name = String(j, field);
    // Joining an empty name to dir_ would name the directory itself, so it is refused before the
    // path is built.
    if (name.empty()) Fail(field, "expected a file name, found \"\"");
    const fs::path p = fs::path(name).is_absolute() ? fs::path(name) : dir_ / name;
    std::ifstream in(p, std::ios::binary);
    if (!in) Fail(field, "expected a readable file, cannot read \"" + p.string() + "\"");
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Unlike ReadFile, this checks only that the file exists and hands back its resolved path; the
  // contents are not read here.
  std::string FilePath(const json& j, const std::string& field) {
    const std::string name = String(j, field);
    const fs::path p = fs::path(name).is_absolute() ? fs::path(name) : dir_ / name;
    // With an error code, is_regular_file reports a failed lookup as false. The other overload
    // would throw a filesystem error, which LoadMachineFile does not catch.
    std::error_code ec;
    if (name.empty() || !fs::is_regular_file(p, ec)) Fail(field, "expected an existing file, no file \"" + p.string() + "\"");
    return p.string();
  }

  // The bridges keep the order of the array, which matters because a network controller's address
  // is given on root bridge 0.
  std::vector<PciRootBridge> Pci(const json& j, const std::string& field) {
    if (!j.is_array() || j.empty()) Expected(field, "a non-empty array of root bridges", j);
    std::vector<PciRootBridge> out;
    for (size_t i = 0; i < j.size(); ++i) {
      const std::string f = At(field, i);
      const json& r = Object(j[i], f, {"uid", "name", "bus_base", "bus_limit", "functions"});
      PciRootBridge root;
      if (const json* v = Find(r, "uid")) root.Uid = uint32_t(Unsigned(*v, Sub(f, "uid"), 0xFFFFFFFF));
      if (const json* v = Find(r, "name")) root.Name = String(*v, Sub(f, "name"));
      if (const json* v = Find(r, "bus_base")) root.BusBase = uint8_t(Unsigned(*v, Sub(f, "bus_base"), 0xFF));
      if (const json* v = Find(r, "bus_limit")) root.BusLimit = uint8_t(Unsigned(*v, Sub(f, "bus_limit"), 0xFF));
      // This has to follow the reading of "uid", which the made-up name includes: uid 2 gives "PCI
      // root bridge 2". A name written as "" is replaced too.
      if (root.Name.empty()) root.Name = "PCI root bridge " + std::to_string(root.Uid);
      if (const json* v = Find(r, "functions")) root.Functions = Functions(*v, Sub(f, "functions"));
      out.push_back(std::move(root));
    }
    return out;
  }

  // Calls itself for the functions behind a bridge, so the tree can nest and an error path grows
  // with it, as in "pci[0].functions[1].children[0].class".
  std::vector<PciFunction> Functions(const json& j, const std::string& field) {
    if (!j.is_array()) Expected(field, "an array of PCI functions", j);
    std::vector<PciFunction> out;
    for (size_t i = 0; i < j.size(); ++i) {
      const std::string f = At(field, i);
      const json& o = Object(j[i], f, {"device", "function", "vendor_id", "device_id", "revision", "class",
                                       "subsystem_vendor_id", "subsystem_id", "name", "secondary_bus", "children"});
      PciFunction fn;
      const json* dev = Find(o, "device");
      // Device 0 is a valid number, so a missing key has to be an error of its own and not a
      // default of 0.
      if (!dev) Fail(Sub(f, "device"), "expected a device number (missing)");
      // PCI gives a device number five bits and a function number three, hence the limits of 31
      // here and 7 below.
      fn.Device = uint8_t(Unsigned(*dev, Sub(f, "device"), 31));
      if (const json* v = Find(o, "function")) fn.Function = uint8_t(Unsigned(*v, Sub(f, "function"), 7));
      if (const json* v = Find(o, "vendor_id")) fn.VendorId = uint16_t(Unsigned(*v, Sub(f, "vendor_id"), 0xFFFF));
      else fn.VendorId = 0xFACE;
      if (const json* v = Find(o, "device_id")) fn.DeviceId = uint16_t(Unsigned(*v, Sub(f, "device_id"), 0xFFFF));
      if (const json* v = Find(o, "revision")) fn.RevisionId = uint8_t(Unsigned(*v, Sub(f, "revision"), 0xFF));
      const json* cls = Find(o, "class");
      if (!cls) Fail(Sub(f, "class"), "expected a class code such as \"0x010802\" (missing)");
      // A class code is 24 bits: in 0x010802 the base class is 01, the subclass 08 and the
      // programming interface 02.
      fn.ClassCode = uint32_t(Unsigned(*cls, Sub(f, "class"), 0xFFFFFF));
      if (const json* v = Find(o, "subsystem_vendor_id"))
        fn.SubsystemVendorId = uint16_t(Unsigned(*v, Sub(f, "subsystem_vendor_id"), 0xFFFF));
      if (const json* v = Find(o, "subsystem_id")) fn.SubsystemId = uint16_t(Unsigned(*v, Sub(f, "subsystem_id"), 0xFFFF));
      if (const json* v = Find(o, "name")) fn.Name = String(*v, Sub(f, "name"));
      if (const json* v = Find(o, "secondary_bus")) fn.SecondaryBus = uint8_t(Unsigned(*v, Sub(f, "secondary_bus"), 0xFF));
      if (const json* v = Find(o, "children")) {
        if (!fn.IsBridge()) Fail(Sub(f, "children"), "expected children only on a PCI-to-PCI bridge (class 0x0604xx)");
        // A bus number of 0 is refused even when it is written out. The check applies only to a
        // bridge with "children", and needs "secondary_bus" to have been read first.
        if (fn.SecondaryBus == 0) Fail(Sub(f, "secondary_bus"), "expected the bus number behind the bridge (missing)");
        fn.Children = Functions(*v, Sub(f, "children"));
      }
      out.push_back(std::move(fn));
    }
    return out;
  }

  FileContents Contents(const json& o, const std::string& f) {
    FileContents c;
    const json* from = Find(o, "from");
    const json* loader = Find(o, "loader");
    // The two sides are equal when both keys are given and when neither is, so this one test lets
    // through exactly one of them.
    if ((from != nullptr) == (loader != nullptr))
      Fail(f, "expected either \"from\" (a host file) or \"loader\" (a stand-in loader's name)");
    if (from) {
      c.Bytes = ReadFile(*from, Sub(f, "from"));
    } else {
      // Only the shape of the name is checked here; it is not looked up among the entries of
      // "loaders".
      c.LoaderName = String(*loader, Sub(f, "loader"));
      if (c.LoaderName.empty() || c.LoaderName.size() > 64 || c.LoaderName.find('\n') != std::string::npos)
        Fail(Sub(f, "loader"), "expected a name of 1 to 64 characters on one line");
    }
    return c;
  }

  // named is true for entries of "disks" and false for the disk given under "with" in a replace
  // event, which may go without a name.
  DiskSpec Disk(const json& j, const std::string& f, bool named) {
    const json& o = Object(j, f, {"name", "bus", "port", "namespace", "serial", "model", "present", "image", "layout"});
    DiskSpec d;
    if (const json* v = Find(o, "name")) d.Name = String(*v, Sub(f, "name"));
    if (named && d.Name.empty()) Fail(Sub(f, "name"), "expected a name for the disk (missing)");
    if (const json* v = Find(o, "bus")) {
      const std::string b = OneOf(*v, Sub(f, "bus"), {"sata", "nvme", "usb"});
      d.Bus = b == "sata" ? DiskBus::Sata : b == "nvme" ? DiskBus::Nvme : DiskBus::Usb;
    }
    // Port does double duty: for an NVMe disk it holds the namespace ID, for the other buses the
    // port number. Each kind refuses the other's key, so a value cannot end up with the wrong
    // meaning.
    if (d.Bus == DiskBus::Nvme) {
      d.Port = 1;
      if (Find(o, "port")) Fail(Sub(f, "port"), "expected \"namespace\" for an NVMe disk");
      if (const json* v = Find(o, "namespace")) d.Port = unsigned(Unsigned(*v, Sub(f, "namespace"), 0xFFFFFFFE));
      if (d.Port == 0) Fail(Sub(f, "namespace"), "expected a namespace ID of at least 1");
    } else {
      if (Find(o, "namespace")) Fail(Sub(f, "namespace"), "expected a namespace only on an NVMe disk");
      // USB root ports count from 1, so the default is set to 1 and 0 is refused below. On SATA,
      // port 0 is valid and the range goes up to 31.
      if (d.Bus == DiskBus::Usb) d.Port = 1;
      if (const json* v = Find(o, "port")) d.Port = unsigned(Unsigned(*v, Sub(f, "port"), d.Bus == DiskBus::Usb ? 15 : 31));
      if (d.Bus == DiskBus::Usb && d.Port == 0) Fail(Sub(f, "port"), "expected a root port of 1 to 15");
    }
    if (const json* v = Find(o, "serial")) d.Serial = String(*v, Sub(f, "serial"));
    if (const json* v = Find(o, "model")) d.Model = String(*v, Sub(f, "model"));
    if (const json* v = Find(o, "present")) d.Present = Bool(*v, Sub(f, "present"));
    const json* image = Find(o, "image");
    const json* layout = Find(o, "layout");
    if ((image != nullptr) == (layout != nullptr))
      Fail(f, "expected either \"image\" (a disk image file) or \"layout\" (partitions to build)");
    if (image) {
      // A ready image ends the reading here, so HasLayout and the partition list keep their
      // defaults. LoadOption accepts only disks with HasLayout set, so a load option cannot name
      // an image disk.
      d.Image = FilePath(*image, Sub(f, "image"));
      return d;
    }
    d.HasLayout = true;
    const std::string lf = Sub(f, "layout");
    const json& l = Object(*layout, lf, {"scheme", "disk_guid", "mbr_signature", "partitions"});
    if (const json* v = Find(l, "scheme")) d.Scheme = OneOf(*v, Sub(lf, "scheme"), {"gpt", "mbr"});
    if (const json* v = Find(l, "disk_guid")) d.DiskGuid = Guid(*v, Sub(lf, "disk_guid"));
    if (const json* v = Find(l, "mbr_signature")) d.MbrSignature = uint32_t(Unsigned(*v, Sub(lf, "mbr_signature"), 0xFFFFFFFF));
    const json* parts = Find(l, "partitions");
    if (!parts) Fail(Sub(lf, "partitions"), "expected an array of partitions (missing)");
    if (!parts->is_array() || parts->empty()) Expected(Sub(lf, "partitions"), "a non-empty array of partitions", *parts);
    for (size_t i = 0; i < parts->size(); ++i) {
      const std::string pf = At(Sub(lf, "partitions"), i);
      const json& p = Object((*parts)[i], pf, {"size_mib", "type", "name", "guid", "fat", "label", "files"});
      PartitionSpec part;
      const json* size = Find(p, "size_mib");
      if (!size) Fail(Sub(pf, "size_mib"), "expected the partition's size in MiB (missing)");
      // Limiting the count to 1 << 20 MiB before the shift keeps the result at or below 2^40
      // bytes, so it cannot overflow. A size of 64 becomes 67108864 bytes.
      part.SizeBytes = Unsigned(*size, Sub(pf, "size_mib"), 1u << 20) << 20;
      if (part.SizeBytes == 0) Fail(Sub(pf, "size_mib"), "expected at least 1 MiB");
      if (const json* v = Find(p, "type")) {
        part.Type = String(*v, Sub(pf, "type"));
        // The code stays as text and its case is kept, so "ef00" and "EF00" are both accepted and
        // stored as written.
        if (part.Type.size() != 4 || part.Type.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          Fail(Sub(pf, "type"), "expected a four-digit sgdisk type code such as \"ef00\", found \"" + part.Type + "\"");
      }
      if (const json* v = Find(p, "name")) part.Name = String(*v, Sub(pf, "name"));
      if (const json* v = Find(p, "guid")) part.Guid = Guid(*v, Sub(pf, "guid"));
      if (const json* v = Find(p, "fat")) {
        // The limit of 32 only stops large values; the next line then narrows the choice to the
        // three real FAT widths.
        part.Fat = unsigned(Unsigned(*v, Sub(pf, "fat"), 32));
        if (part.Fat != 12 && part.Fat != 16 && part.Fat != 32) Fail(Sub(pf, "fat"), "expected 12, 16 or 32");
      }
      if (const json* v = Find(p, "label")) part.Label = String(*v, Sub(pf, "label"));
      if (const json* files = Find(p, "files")) {
        // Fat can be 0 only when no "fat" was given, since the check above refuses a written 0.
        // This is why "fat" has to be read before "files".
        if (part.Fat == 0) Fail(Sub(pf, "files"), "expected files only in a partition with \"fat\"");
        if (!files->is_array()) Expected(Sub(pf, "files"), "an array of files", *files);
        for (size_t k = 0; k < files->size(); ++k) {
          const std::string ff = At(Sub(pf, "files"), k);
          const json& fo = Object((*files)[k], ff, {"path", "from", "loader"});
          const json* path = Find(fo, "path");
          if (!path) Fail(Sub(ff, "path"), "expected the file's path in the volume (missing)");
          PartitionFile file{String(*path, Sub(ff, "path")), Contents(fo, ff)};
          // The empty test comes first so that Path[0] is looked at only when there is a
          // character. Either slash may start the path.
          if (file.Path.empty() || (file.Path[0] != '\\' && file.Path[0] != '/'))
            Fail(Sub(ff, "path"), "expected a path from the volume's root such as \"\\\\EFI\\\\BOOT\\\\BOOTX64.EFI\"");
          part.Files.push_back(std::move(file));
        }
      }
      d.Partitions.push_back(std::move(part));
    }
    return d;
  }

  NicSpec Nic(const json& j, const std::string& f) {
    const json& o = Object(j, f, {"name", "device", "function", "mac", "link", "boot_image"});
    NicSpec n;
    if (const json* v = Find(o, "name")) n.Name = String(*v, Sub(f, "name"));
    const json* dev = Find(o, "device");
    if (!dev) Fail(Sub(f, "device"), "expected the controller's PCI device number on root bridge 0 (missing)");
    // Only the shape of the address is checked here; it is not compared with the functions listed
    // under "pci".
    n.Device = uint8_t(Unsigned(*dev, Sub(f, "device"), 31));
    if (const json* v = Find(o, "function")) n.Function = uint8_t(Unsigned(*v, Sub(f, "function"), 7));
    if (const json* v = Find(o, "mac")) {
      const std::string s = String(*v, Sub(f, "mac"));
      unsigned b[6];
      char end;
      // The final %c catches trailing text: a clean address gives 6 conversions,
      // "02:00:00:00:19:00x" gives 7 and a short "02:00:00:00:19" gives 5. %2x takes up to two
      // digits, so one-digit parts pass as well.
      if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6)
        Fail(Sub(f, "mac"), "expected a MAC address such as \"02:00:00:00:19:00\", found \"" + s + "\"");
      for (int i = 0; i < 6; ++i) n.Mac[i] = uint8_t(b[i]);
    }
    if (const json* v = Find(o, "link")) n.LinkUp = Bool(*v, Sub(f, "link"));
    if (const json* v = Find(o, "boot_image")) {
      // Called only for its check of the keys, which Contents leaves to its callers; the returned
      // reference is not needed.
      Object(*v, Sub(f, "boot_image"), {"from", "loader"});
      n.BootImage = Contents(*v, Sub(f, "boot_image"));
    }
    return n;
  }

  ConsoleSpec Consoles(const json& j, const std::string& f) {
    const json& o = Object(j, f, {"error_output", "graphics_modes"});
    ConsoleSpec c;
    if (const json* v = Find(o, "error_output")) c.ErrorOutput = Bool(*v, Sub(f, "error_output"));
    if (const json* v = Find(o, "graphics_modes")) {
      if (!v->is_array() || v->empty()) Expected(Sub(f, "graphics_modes"), "a non-empty array of [width, height]", *v);
      // Modes given in the file replace the default ones instead of being added to them.
      c.GraphicsModes.clear();
      for (size_t i = 0; i < v->size(); ++i) {
        const json& m = (*v)[i];
        if (!m.is_array() || m.size() != 2) Expected(At(Sub(f, "graphics_modes"), i), "[width, height]", m);
        c.GraphicsModes.push_back({uint32_t(Unsigned(m[0], At(Sub(f, "graphics_modes"), i) + "[0]", 16384)),
                                   uint32_t(Unsigned(m[1], At(Sub(f, "graphics_modes"), i) + "[1]", 16384))});
      }
    }
    return c;
  }

  // Signature lists from one file or several: bare lists, a published update (authentication
  // header first), or a DER certificate (made into one EFI_CERT_X509_GUID list).
  std::vector<uint8_t> SignatureLists(const json& j, const std::string& f, const EFI_GUID& owner) {
    std::vector<uint8_t> out;
    // Appends the lists of one file to out, so an array of files ends up as one run of lists in
    // array order.
    auto one = [&](const json& name, const std::string& field) {
      std::vector<uint8_t> bytes = ReadFile(name, field);
      // A DER certificate is a SEQUENCE (0x30), and 0x82 says that two length bytes follow, which
      // fits contents of 256 to 65535 bytes.
      if (bytes.size() > 4 && bytes[0] == 0x30 && bytes[1] == 0x82) {
        // The list is a 28-byte header, a 16-byte owner GUID and the certificate. For a 1000-byte
        // certificate the list size is 28 + 16 + 1000 = 1044 and the signature size is 1016, as
        // the latter counts the owner but not the header.
        const uint32_t size = uint32_t(sizeof(EFI_SIGNATURE_LIST) + 16 + bytes.size());
        const EFI_SIGNATURE_LIST header{EFI_CERT_X509_GUID, size, 0, uint32_t(16 + bytes.size())};
        const uint8_t* h = reinterpret_cast<const uint8_t*>(&header);
        out.insert(out.end(), h, h + sizeof header);
        // The owner goes in front of the certificate, as in EFI_SIGNATURE_DATA. Files that already
        // hold signature lists carry their own owners, so the owner given here does not touch
        // them.
        const uint8_t* o = reinterpret_cast<const uint8_t*>(&owner);
        out.insert(out.end(), o, o + 16);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return;
      }
      // Any authentication header is dropped here, so out holds nothing but lists and can be
      // joined with those of other files.
      std::optional<std::vector<uint8_t>> lists = SignatureListsOfUpdate(bytes);
      if (!lists) Fail(field, "expected signature lists, an authenticated update of them, or a DER certificate");
      out.insert(out.end(), lists->begin(), lists->end());
    };
    if (j.is_array()) {
      for (size_t i = 0; i < j.size(); ++i) one(j[i], At(f, i));
    } else {
      one(j, f);
    }
    return out;
  }

  SecureBootSpec SecureBoot(const json& j, const std::string& f) {
    const json& o = Object(j, f, {"mode", "owner", "PK", "KEK", "db", "dbx", "dbt"});
    SecureBootSpec s;
    if (const json* v = Find(o, "mode")) {
      const std::string m = OneOf(*v, Sub(f, "mode"), {"setup", "user", "audit", "deployed"});
      // The last branch is "user", the only word not tested before it.
      s.Mode = m == "setup" ? SecureBootMode::Setup : m == "audit" ? SecureBootMode::Audit
               : m == "deployed" ? SecureBootMode::Deployed : SecureBootMode::User;
    }
    EFI_GUID owner{};
    // The owner has to be known before any key is read, because SignatureLists writes it into the
    // lists it makes. Guid has already refused malformed text, so the result of this second parse
    // needs no check.
    if (const json* v = Find(o, "owner")) ParseGuidText(Guid(*v, Sub(f, "owner")), owner);
    if (const json* v = Find(o, "PK")) s.PK = SignatureLists(*v, Sub(f, "PK"), owner);
    if (const json* v = Find(o, "KEK")) s.KEK = SignatureLists(*v, Sub(f, "KEK"), owner);
    if (const json* v = Find(o, "db")) s.db = SignatureLists(*v, Sub(f, "db"), owner);
    if (const json* v = Find(o, "dbx")) s.dbx = SignatureLists(*v, Sub(f, "dbx"), owner);
    if (const json* v = Find(o, "dbt")) s.dbt = SignatureLists(*v, Sub(f, "dbt"), owner);
    // In user and deployed mode the platform key is enrolled, so a file asking for them must
    // supply one. Setup and audit mode may go without.
    if ((s.Mode == SecureBootMode::User || s.Mode == SecureBootMode::Deployed) && !s.PK)
      Fail(Sub(f, "PK"), std::string("expected a platform key for mode \"") + SecureBootModeName(s.Mode) + "\" (missing)");
    return s;
  }

  // Checks the text and returns it unchanged, because the disk layout stores GUIDs as strings. The
  // parsed value is thrown away.
  std::string Guid(const json& j, const std::string& f) {
    const std::string s = String(j, f);
    EFI_GUID g;
    if (!ParseGuidText(s, g)) Fail(f, "expected a GUID such as \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\", found \"" + s + "\"");
    return s;
  }

  // Takes a pointer so that the result of Find can be passed straight in; an absent "guid" means
  // the global variable namespace.
  EFI_GUID VendorGuid(const json* j, const std::string& f) {
    if (!j) return EFI_GLOBAL_VARIABLE;
    const std::string s = String(*j, f);
    if (s == "global") return EFI_GLOBAL_VARIABLE;
    if (s == "image-security") return EFI_IMAGE_SECURITY_DATABASE_GUID;
    EFI_GUID g;
    if (!ParseGuidText(s, g)) Fail(f, "expected \"global\", \"image-security\" or a GUID, found \"" + s + "\"");
    return g;
  }

  // withData is false for a delete event, which needs only the name and GUID. Data or attribute
  // keys are then refused as unknown fields.
  VariableSpec Variable(const json& j, const std::string& f, bool withData) {
    const json& o = withData ? Object(j, f, {"name", "guid", "attributes", "hex", "text", "uint16", "file", "load_option"})
                             : Object(j, f, {"name", "guid"});
    VariableSpec v;
    const json* name = Find(o, "name");
    if (!name) Fail(Sub(f, "name"), "expected the variable's name (missing)");
    const std::string n = String(*name, Sub(f, "name"));
    if (n.empty()) Fail(Sub(f, "name"), "expected a non-empty name");
    // Ucs2OfUtf8 appends to its output, which works here because v.Name is still empty.
    if (!Ucs2OfUtf8(n, v.Name)) Fail(Sub(f, "name"), "expected a name of UCS-2 characters");
    v.Guid = VendorGuid(Find(o, "guid"), Sub(f, "guid"));
    if (!withData) return v;
    // The default is the usual set for a boot variable: 1 | 2 | 4 = 7.
    v.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    if (const json* a = Find(o, "attributes")) {
      if (a->is_array()) {
        // Starting from 0 makes the array replace the default and not add to it: ["BS", "RT"]
        // gives 2 | 4 = 6.
        v.Attributes = 0;
        for (size_t i = 0; i < a->size(); ++i) {
          const std::string s = OneOf((*a)[i], At(Sub(f, "attributes"), i), {"NV", "BS", "RT", "HR", "AT"});
          v.Attributes |= s == "NV" ? EFI_VARIABLE_NON_VOLATILE : s == "BS" ? EFI_VARIABLE_BOOTSERVICE_ACCESS
                          : s == "RT" ? EFI_VARIABLE_RUNTIME_ACCESS : s == "HR" ? EFI_VARIABLE_HARDWARE_ERROR_RECORD
                                                                    : EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
        }
      } else {
        v.Attributes = uint32_t(Unsigned(*a, Sub(f, "attributes"), 0x7F));
      }
    }
    // Counts the data sources present. Some of them append to v.Data and one overwrites it, so two
    // together would mix their bytes; the count is tested once all have been read.
    int given = 0;
    if (const json* h = Find(o, "hex")) {
      ++given;
      const std::string s = String(*h, Sub(f, "hex"));
      std::string digits;
      for (char c : s)
        if (c != ' ' && c != ':' && c != '-') digits.push_back(c);
      // Both tests must pass before the bytes are cut out: stoul would throw on a non-digit, and
      // an odd count would leave half a byte. An empty string gets through here and is refused
      // below for having no data.
      if (digits.size() % 2 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        Fail(Sub(f, "hex"), "expected pairs of hexadecimal digits such as \"01 00 02 00\"");
      // Takes two digits at a time, so "01 00:02-00" becomes the digits 01000200 and then the
      // bytes 01 00 02 00.
      for (size_t i = 0; i < digits.size(); i += 2) v.Data.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    if (const json* t = Find(o, "text")) {
      ++given;
      std::u16string text;
      if (!Ucs2OfUtf8(String(*t, Sub(f, "text")), text)) Fail(Sub(f, "text"), "expected text of UCS-2 characters");
      // Each character is stored low byte first, with a two-byte terminator after the last: "AB"
      // becomes 41 00 42 00 00 00. An empty text therefore still yields two bytes.
      for (char16_t c : text) {
        v.Data.push_back(uint8_t(c));
        v.Data.push_back(uint8_t(c >> 8));
      }
      v.Data.push_back(0);
      v.Data.push_back(0);
    }
    if (const json* u = Find(o, "uint16")) {
      ++given;
      if (!u->is_array()) Expected(Sub(f, "uint16"), "an array of 16-bit numbers", *u);
      for (size_t i = 0; i < u->size(); ++i) {
        const uint64_t x = Unsigned((*u)[i], At(Sub(f, "uint16"), i), 0xFFFF);
        // Low byte first, the order UEFI uses for arrays such as BootOrder: [1, 2] becomes 01 00
        // 02 00.
        v.Data.push_back(uint8_t(x));
        v.Data.push_back(uint8_t(x >> 8));
      }
    }
    if (const json* file = Find(o, "file")) {
      ++given;
      v.Data = ReadFile(*file, Sub(f, "file"));
    }
    if (const json* l = Find(o, "load_option")) {
      ++given;
      // The option is kept as a description and v.Data stays empty, which is why the test for
      // empty data below leaves out variables with a LoadOption.
      v.LoadOption = LoadOption(*l, Sub(f, "load_option"));
    }
    if (given != 1)
      Fail(f, "expected exactly one of \"hex\", \"text\", \"uint16\", \"file\" or \"load_option\" for the data");
    // A variable holds at least one byte: writing none deletes it.
    if (!v.LoadOption && v.Data.empty()) Fail(f, "expected at least one byte of data");
    return v;
  }

  // Checks that the option points at a partition some disk in the machine file really lays out, so
  // a wrong name or number is reported during loading and not at boot.
  LoadOptionSpec LoadOption(const json& j, const std::string& f) {
    const json& o = Object(j, f, {"active", "hidden", "description", "disk", "partition", "file", "optional_data_hex"});
    LoadOptionSpec l;
    // Only false changes anything: it clears the active bit, while true leaves the default
    // attributes as they are.
    if (const json* v = Find(o, "active"))
      l.Attributes = Bool(*v, Sub(f, "active")) ? l.Attributes : l.Attributes & ~LOAD_OPTION_ACTIVE;
    if (const json* v = Find(o, "hidden"))
      if (Bool(*v, Sub(f, "hidden"))) l.Attributes |= LOAD_OPTION_HIDDEN;
    // Serves only to test that the description and the path can be converted. It is never read, so
    // it does no harm that the second call appends to the first one's text.
    std::u16string ucs2;
    if (const json* v = Find(o, "description")) l.Description = String(*v, Sub(f, "description"));
    if (!Ucs2OfUtf8(l.Description, ucs2)) Fail(Sub(f, "description"), "expected text of UCS-2 characters");
    const json* disk = Find(o, "disk");
    if (!disk) Fail(Sub(f, "disk"), "expected the name of the disk that holds the file (missing)");
    l.Disk = String(*disk, Sub(f, "disk"));
    bool known = false;
    // A disk given as an image does not count, because its partitions are not described in the
    // machine file and could not be checked.
    for (const DiskSpec& d : disks_) known = known || (d.Name == l.Disk && d.HasLayout);
    if (!known) Fail(Sub(f, "disk"), "expected the name of a disk with a \"layout\" in \"disks\", found \"" + l.Disk + "\"");
    if (const json* v = Find(o, "partition")) l.Partition = unsigned(Unsigned(*v, Sub(f, "partition"), 128));
    for (const DiskSpec& d : disks_)
      if (d.Name == l.Disk) {
        // Partitions are numbered from 1, so a disk with two accepts 1 and 2, and the index below
        // subtracts one. The test also covers the default when "partition" is absent.
        if (l.Partition == 0 || l.Partition > d.Partitions.size())
          Fail(Sub(f, "partition"), "expected a partition number of that disk (1 to " + std::to_string(d.Partitions.size()) + ")");
        // A load option identifies a GPT partition by its GUID, so the layout must fix one in
        // advance. Other schemes skip this test.
        if (d.Scheme == "gpt" && d.Partitions[l.Partition - 1].Guid.empty())
          Fail(Sub(f, "partition"), "expected a partition whose \"guid\" the layout fixes (a load option names it)");
      }
    const json* file = Find(o, "file");
    if (!file) Fail(Sub(f, "file"), "expected the loader's path on the partition (missing)");
    l.File = String(*file, Sub(f, "file"));
    if (!Ucs2OfUtf8(l.File, ucs2)) Fail(Sub(f, "file"), "expected a path of UCS-2 characters");
    if (const json* v = Find(o, "optional_data_hex")) {
      VariableSpec tmp;
      // Borrows the hex reader of Variable by wrapping the value in a small variable of its own.
      // That object has no "load_option", so the two methods do not call each other any further.
      json hex = json::object({{"name", "x"}, {"hex", *v}});
      try {
        tmp = Variable(hex, f, true);
      } catch (const ParseError&) {
        Fail(Sub(f, "optional_data_hex"), "expected pairs of hexadecimal digits");
      }
      l.OptionalData = tmp.Data;
    }
    return l;
  }

  // The name comes from the key in "loaders", as the object itself has no field for it.
  LoaderSpec LoaderBehaviour(const json& j, const std::string& f, const std::string& name) {
    const json& o = Object(j, f, {"does", "status"});
    LoaderSpec l;
    l.Name = name;
    if (const json* d = Find(o, "does")) {
      const std::string s = OneOf(*d, Sub(f, "does"), {"start", "fail", "reset", "hang"});
      // The last branch is "reset", the only word not tested before it.
      l.What = s == "start"  ? LoaderSpec::Starts
               : s == "fail" ? LoaderSpec::Fails
               : s == "hang" ? LoaderSpec::Hangs
                             : LoaderSpec::Resets;
    }
    if (const json* s = Find(o, "status")) {
      // Depends on "does" having been read above; a status makes sense only for a loader that
      // returns an error.
      if (l.What != LoaderSpec::Fails) Fail(Sub(f, "status"), "expected a status only for \"does\": \"fail\"");
      const std::string text = String(*s, Sub(f, "status"));
      bool found = false;
      // Tries the error codes 1 to 63 and compares the name StatusName gives each, so no second
      // table of names has to be kept in step. The comma puts both assignments under the if.
      for (UINTN code = 1; code < 64 && !found; ++code)
        if (StatusName(EfiEncodeError(code)) == text) l.Status = EfiEncodeError(code), found = true;
      if (!found) Fail(Sub(f, "status"), "expected an error status such as \"EFI_LOAD_ERROR\", found \"" + text + "\"");
    } else if (l.What == LoaderSpec::Fails) {
      // A failing loader without a status reports a plain load error.
      l.Status = EFI_LOAD_ERROR;
    }
    return l;
  }

  BootSpec Boot(const json& j, const std::string& f, const MachineFile& m) {
    const json& o = Object(j, f, {"before"});
    BootSpec b;
    const json* before = Find(o, "before");
    // A boot written as {} is valid and has no events before it.
    if (!before) return b;
    if (!before->is_array()) Expected(Sub(f, "before"), "an array of events", *before);
    // Events keep the order of the array.
    for (size_t i = 0; i < before->size(); ++i) b.Before.push_back(Event((*before)[i], At(Sub(f, "before"), i), m));
    return b;
  }

  // Reads one thing that happens to the machine before a boot. Each kind fills only its own
  // members of MachineEvent, and What tells which of them to look at.
  MachineEvent Event(const json& j, const std::string& f, const MachineFile& m) {
    const json& o = Object(j, f, {"plug", "remove", "replace", "with", "boot_next", "os_indications", "write_variable",
                                  "delete_variable", "apply_dbx_update"});
    MachineEvent e;
    int kinds = 0;
    // Checks a disk name against the "disks" list only; earlier plug or remove events are not
    // taken into account. o is const, and its [] needs the key to exist, so each call has to
    // follow a successful Find.
    auto disk = [&](const char* key) {
      const std::string name = String(o[key], Sub(f, key));
      for (const DiskSpec& d : m.Disks)
        if (d.Name == name) return name;
      Fail(Sub(f, key), "expected the name of a disk in \"disks\", found \"" + name + "\"");
    };
    if (Find(o, "plug")) ++kinds, e.What = MachineEvent::Plug, e.Disk = disk("plug");
    if (Find(o, "remove")) ++kinds, e.What = MachineEvent::Remove, e.Disk = disk("remove");
    if (Find(o, "replace")) {
      ++kinds, e.What = MachineEvent::Replace, e.Disk = disk("replace");
      const json* with = Find(o, "with");
      if (!with) Fail(Sub(f, "with"), "expected the disk that replaces it (missing)");
      // The replacement is a full disk description with the same checks as any other, except that
      // it may lack a name.
      e.With = Disk(*with, Sub(f, "with"), false);
    } else if (Find(o, "with")) {
      Fail(Sub(f, "with"), "expected \"with\" only beside \"replace\"");
    }
    // The comma operators keep the count, the kind and the value under one if. Changing them to
    // semicolons would run the later parts for every event.
    if (const json* v = Find(o, "boot_next")) ++kinds, e.What = MachineEvent::SetBootNext,
                                              e.Number = uint16_t(Unsigned(*v, Sub(f, "boot_next"), 0xFFFF));
    if (const json* v = Find(o, "os_indications")) {
      ++kinds, e.What = MachineEvent::SetOsIndications;
      if (v->is_array()) {
        for (size_t i = 0; i < v->size(); ++i) {
          const std::string s = OneOf((*v)[i], At(Sub(f, "os_indications"), i),
                                      {"boot-to-fw-ui", "timestamp-revocation", "file-capsule-delivery",
                                       "fmp-capsule-supported", "capsule-result-var-supported", "start-os-recovery",
                                       "start-platform-recovery", "json-config-data-refresh"});
          // A word's place in this table is its bit number: "boot-to-fw-ui" is bit 0 and
          // "start-platform-recovery" bit 6, so both together give 0x41. A word added only to the
          // OneOf list above would be accepted but set no bit.
          static const char* const kBits[] = {"boot-to-fw-ui", "timestamp-revocation", "file-capsule-delivery",
                                              "fmp-capsule-supported", "capsule-result-var-supported",
                                              "start-os-recovery", "start-platform-recovery", "json-config-data-refresh"};
          for (unsigned bit = 0; bit < 8; ++bit)
            if (s == kBits[bit]) e.Value |= 1ull << bit;
        }
      } else {
        // A number is taken as the raw 64-bit value, so bits without a word above can be set too.
        e.Value = Unsigned(*v, Sub(f, "os_indications"), UINT64_MAX);
      }
    }
    if (const json* v = Find(o, "write_variable"))
      ++kinds, e.What = MachineEvent::WriteVariable, e.Variable = Variable(*v, Sub(f, "write_variable"), true);
    if (const json* v = Find(o, "delete_variable"))
      ++kinds, e.What = MachineEvent::DeleteVariable, e.Variable = Variable(*v, Sub(f, "delete_variable"), false);
    if (const json* v = Find(o, "apply_dbx_update")) {
      ++kinds, e.What = MachineEvent::ApplyDbxUpdate;
      std::vector<uint8_t> bytes = ReadFile(*v, Sub(f, "apply_dbx_update"));
      std::optional<std::vector<uint8_t>> lists = SignatureListsOfUpdate(bytes);
      if (!lists) Fail(Sub(f, "apply_dbx_update"), "expected a dbx update (signature lists, authenticated or bare)");
      // Only the signature lists are kept; an authentication header in the file has already been
      // cut off.
      e.Update = std::move(*lists);
    }
    // Later kinds overwrite What, so an event with two of them would lose the first. An event with
    // none is refused as well.
    if (kinds != 1)
      Fail(f, "expected exactly one of: plug, remove, replace, boot_next, os_indications, write_variable, "
              "delete_variable, apply_dbx_update");
    // Written out only once every field has been read as its kind: a value nested past any
    // field's shape would otherwise be walked by the writer, one stack frame a level.
    e.Text = o.dump();
    return e;
  }

  std::string path_;
  fs::path dir_;

 public:
  std::vector<DiskSpec> disks_;  // the disks read so far, for the load options that name them
};

template <class T>
bool ReadAt(const std::vector<uint8_t>& b, size_t at, T& out) {
  // Testing at first keeps the subtraction from wrapping around when at lies past the end.
  if (at > b.size() || sizeof(T) > b.size() - at) return false;
  // Copying avoids reading a structure through a pointer into the bytes, where it may not be
  // aligned. T has to be a plain structure for this to work.
  std::memcpy(&out, b.data() + at, sizeof(T));
  return true;
}

// Whether `bytes` from `at` are whole signature lists, each holding whole signatures.
bool WholeLists(const std::vector<uint8_t>& bytes, size_t at) {
  // No bytes at all counts as a failure, so an empty file, or a header with nothing after it, is
  // not taken for a valid set of lists.
  if (at >= bytes.size()) return false;
  while (at < bytes.size()) {
    EFI_SIGNATURE_LIST l;
    if (!ReadAt(bytes, at, l)) return false;
    // A list at least as long as its own header makes sure the loop moves forward, and one no
    // longer than the rest keeps at within the buffer. A signature starts with a 16-byte owner, so
    // it must be longer than that; this also keeps the % below from dividing by zero.
    if (l.SignatureListSize < sizeof l || l.SignatureListSize > bytes.size() - at || l.SignatureSize <= 16) return false;
    const uint64_t body = uint64_t(l.SignatureListSize) - sizeof l;
    // The header is compared with body first so that the subtraction cannot wrap. Two 48-byte
    // signatures in a list of 28 + 96 = 124 bytes leave a body of 96, and 96 % 48 is 0.
    if (l.SignatureHeaderSize > body || (body - l.SignatureHeaderSize) % l.SignatureSize) return false;
    at += l.SignatureListSize;
  }
  return true;
}

}  // namespace

// Gives the same words the "bus" field accepts. A value outside the enum yields "?".
const char* DiskBusName(DiskBus bus) {
  switch (bus) {
    case DiskBus::Sata: return "sata";
    case DiskBus::Nvme: return "nvme";
    case DiskBus::Usb: return "usb";
  }
  return "?";
}

// Gives the words the "mode" field accepts, so the message about a missing platform key repeats
// what the user wrote.
const char* SecureBootModeName(SecureBootMode mode) {
  switch (mode) {
    case SecureBootMode::Setup: return "setup";
    case SecureBootMode::User: return "user";
    case SecureBootMode::Audit: return "audit";
    case SecureBootMode::Deployed: return "deployed";
  }
  return "?";
}

// Converts UTF-8 to 16-bit characters and appends them to out. On failure the characters converted
// so far stay in out, so callers should use it only after true.
bool Ucs2OfUtf8(const std::string& s, std::u16string& out) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    // The leading bits give the length of the sequence. C3 A9 starts with 110, so two bytes: 3 <<
    // 6 | 0x29 = 0xE9. Four-byte sequences are refused because their characters do not fit in 16
    // bits.
    if (c < 0x80) cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
    else return false;
    // Refuses a sequence cut off by the end of the string before its missing bytes are read.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // A zero would end a terminated string early, and D800 to DFFF are halves of UTF-16 pairs, not
    // characters.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // The cast loses nothing: three bytes carry at most 4 + 6 + 6 = 16 bits.
    out.push_back(char16_t(cp));
    i += n;
  }
  return true;
}

// Accepts only the 36-character form with dashes and no braces, in either case. The text is
// checked in full before out is written, so a failure leaves out as it was.
bool ParseGuidText(const std::string& text, EFI_GUID& out) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  // Cannot throw, because the loop above has made sure that these positions hold hexadecimal
  // digits.
  auto hex = [&](size_t at, size_t n) { return std::stoull(text.substr(at, n), nullptr, 16); };
  out.Data1 = uint32_t(hex(0, 8));
  out.Data2 = uint16_t(hex(9, 4));
  out.Data3 = uint16_t(hex(14, 4));
  out.Data4[0] = uint8_t(hex(19, 2));
  out.Data4[1] = uint8_t(hex(21, 2));
  // The last eight bytes follow the order of the text, while the first three fields are read as
  // numbers. For "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", Data1 is 0x8BE4DF61 and Data4 is AA 0D 00
  // E0 98 03 2B 8C.
  for (int i = 0; i < 6; ++i) out.Data4[2 + i] = uint8_t(hex(24 + 2 * i, 2));
  return true;
}

// Returns the signature lists without any authentication header, or nothing when the bytes are
// neither form. SignatureLists and the dbx update event both use it, so they accept the same
// files.
std::optional<std::vector<uint8_t>> SignatureListsOfUpdate(const std::vector<uint8_t>& bytes) {
  // EFI_VARIABLE_AUTHENTICATION_2: a 16-byte EFI_TIME, then a WIN_CERTIFICATE_UEFI_GUID whose
  // dwLength covers itself and the PKCS#7 data, then the lists.
  uint32_t certLength = 0;
  uint16_t certType = 0;
  EFI_GUID certGuid{};
  // Reads the length at 16, the type at 22 and the GUID at 24. The last read succeeds only with 40
  // bytes or more, so bytes.size() - 16 cannot wrap. The length must cover at least its own 8-byte
  // header and the GUID, hence 24.
  if (ReadAt(bytes, 16, certLength) && ReadAt(bytes, 22, certType) && ReadAt(bytes, 24, certGuid) &&
      certType == WIN_CERT_TYPE_EFI_GUID && certGuid == EFI_CERT_TYPE_PKCS7_GUID && certLength >= 24 &&
      certLength <= bytes.size() - 16) {
    // The length is counted from offset 16, after the time: a certLength of 1200 puts the first
    // list at 1216.
    const size_t at = 16 + size_t(certLength);
    if (WholeLists(bytes, at)) return std::vector<uint8_t>(bytes.begin() + long(at), bytes.end());
  }
  // Also reached when a header was recognised but no whole lists followed it; the bytes then have
  // to pass as bare lists from the start.
  if (WholeLists(bytes, 0)) return bytes;
  return std::nullopt;
}

// Returns false and fills error, if one was given, when the file is refused. Only ParseError is
// caught, so any other exception goes on to the caller.
bool LoadMachineFile(const std::string& path, MachineFile& out, std::string* error) {
  MachineFile m;
  try {
    // Loading goes into a local machine, because Load fills it piece by piece and may stop half
    // way.
    Loader(path).Load(m);
  } catch (const ParseError& e) {
    // Builds a message such as "pc.json: disks[1].name: expected ...", leaving out the middle part
    // when the error concerns the whole file.
    if (error) *error = path + ": " + (e.field.empty() ? "" : e.field + ": ") + e.expected;
    return false;
  }
  out = std::move(m);
  return true;
}

}  // namespace sim::machine
