/*
 * Turns a parsed machine file into a simulated machine, and changes its disks and variable store
 * between boots. Build must come first: it lays the file's settings over the default machine,
 * builds the disk images and records their partition layouts, from which boot options are then
 * encoded. InitialStore gives the variables for the first boot, and ApplyEvents edits that store
 * and the shared disk list before a later one. The disk component reads the list whenever it is
 * installed, so a plugged, removed or replaced disk shows up at the next install.
 */
#include "tools/bootsim/machine_setup.h"

#include <cstring>

#include "sim/devices/pci/device_set.h"
#include "sim/devices/storage/storage.h"
#include "sim/loader/image_services.h"
#include "sim/loader/test_image.h"
#include "sim/services/fast_boot/fast_boot_component.h"
#include "sim/services/signature/signature_service.h"
#include "uefi/protocols/security_db.h"

namespace bootsim {

using namespace sim::machine;

namespace {

constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kAuthenticated = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The location of the first function of `classCode` in the topology, as PCI nodes from the root.
bool FindController(const std::vector<PciRootBridge>& pci, uint32_t classCode, uint32_t& rootUid,
                    std::vector<std::pair<uint8_t, uint8_t>>& path) {
  // A local struct with a static function, since the search must call itself and a plain lambda
  // cannot. It goes depth first, and a function is tested before the devices behind it.
  struct Walk {
    static bool In(const std::vector<PciFunction>& fns, uint32_t cls, std::vector<std::pair<uint8_t, uint8_t>>& at) {
      for (const PciFunction& f : fns) {
        // The path holds the nodes from the root down to the current function. A miss takes its
        // node off again and a hit leaves it on: a match at 0.0 behind a bridge at 1C.0 yields
        // {1C,0}, {0,0}.
        at.push_back({f.Device, f.Function});
        if (f.ClassCode == cls) return true;
        if (In(f.Children, cls, at)) return true;
        at.pop_back();
      }
      return false;
    }
  };
  for (const PciRootBridge& r : pci) {
    // Drops whatever the caller passed in. When nothing matches, rootUid keeps the caller's value.
    path.clear();
    if (Walk::In(r.Functions, classCode, path)) {
      rootUid = r.Uid;
      return true;
    }
  }
  return false;
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
template <class T>
void PutLe(std::vector<uint8_t>& b, T v) {
  // Least significant byte first whatever the host's byte order: the 32-bit value 0x2A becomes 2A
  // 00 00 00.
  for (size_t i = 0; i < sizeof(T); ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}
// `text` (UTF-8, checked to be UCS-2 characters when the machine file was read) as a
// NUL-terminated UCS-2 string.
void PutUcs2(std::vector<uint8_t>& b, const std::string& text) {
  std::u16string ucs2;
  sim::machine::Ucs2OfUtf8(text, ucs2);
  for (char16_t c : ucs2) Put16(b, uint16_t(c));
  Put16(b, 0);
}

// An FNV-1a hash of the serial, mixed with the namespace number. The same disk thus gets the same
// identifier, and so the same device path, at each boot, while two namespaces with one serial
// still differ. The uint8_t cast keeps characters above 0x7F from being sign-extended into the
// hash.
uint64_t Eui64Of(const std::string& serial, unsigned nsid) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : serial) h = (h ^ uint8_t(c)) * 0x100000001B3ull;
  return h ^ nsid;
}

}  // namespace

// The disks of the machine at each boot: those present are attached (SATA disks on the AHCI
// controller's ports, NVMe namespaces on the NVM Express controller, sticks on the xHCI
// controller's root ports) and connected as the storage bus drivers would.
class DiskSet : public ComponentModel {
 public:
  struct Attached {
    DiskSpec Spec;
    std::string Image;
    // A disk that is not present keeps its entry and its built image, so a Plug event has only to
    // set this flag.
    bool Present = true;
  };

  explicit DiskSet(std::vector<PciRootBridge> pci) : pci_(std::move(pci)) {}
  std::string Name() const override { return "disks"; }

  // Builds a new storage model from the disk list as it stands now. Images are opened anew too, so
  // a path swapped by a Replace event is picked up here.
  void Install(sim::Platform& platform) override {
    storage_ = std::make_unique<sim::storage::StorageModel>(platform);
    std::vector<uint32_t> namespaces;
    std::string nvmeSerial, nvmeModel;
    for (const Attached& d : disks)
      if (d.Present && d.Spec.Bus == DiskBus::Nvme) {
        namespaces.push_back(d.Spec.Port);
        // All present NVMe disks are namespaces of a single controller, which has one identity.
        // Serial and model are taken as a pair from the first disk that has a serial; if none has
        // one, the last disk's model is used.
        if (nvmeSerial.empty()) nvmeSerial = d.Spec.Serial, nvmeModel = d.Spec.Model;
      }
    if (!namespaces.empty()) {
      sim::storage::NvmeControllerModel::Options o;
      o.namespaces = namespaces;
      // An empty serial or model leaves the default of the options in place.
      if (!nvmeSerial.empty()) o.serial = nvmeSerial;
      if (!nvmeModel.empty()) o.model = nvmeModel;
      storage_->AddNvmeController(Path(0x010802), o);
    }
    for (const Attached& d : disks) {
      if (!d.Present) continue;
      auto image = sim::storage::DiskImage::OpenFile(d.Image, {.read_only = true});
      switch (d.Spec.Bus) {
        case DiskBus::Sata: {
          EFI_HANDLE h = storage_->AddDisk(
              image, {.device_path = sim::storage::SataDiskPath(Path(0x010601), uint16_t(d.Spec.Port))});
          // One of the two is enough to give the disk an identity, with stock text standing in for
          // the other. A disk with neither gets none.
          if (!d.Spec.Serial.empty() || !d.Spec.Model.empty())
            storage_->AddAtaIdentity(h, d.Spec.Serial.empty() ? "SATA0000" : d.Spec.Serial,
                                     d.Spec.Model.empty() ? "SATA disk" : d.Spec.Model);
          break;
        }
        case DiskBus::Nvme:
          storage_->AddDisk(image, {.device_path = sim::storage::NvmeNamespacePath(
                                        Path(0x010802), d.Spec.Port, Eui64Of(d.Spec.Serial, d.Spec.Port))});
          break;
        case DiskBus::Usb: storage_->AddUsbStick(image, Path(0x0C0330), {uint8_t(d.Spec.Port)}); break;
      }
    }
  }
  void Uninstall(sim::Platform&) override { storage_.reset(); }

  // Device path of the first controller of this class. If there were none, the path would have no
  // PCI nodes; Realise refuses such a disk before it gets into the list.
  std::vector<uint8_t> Path(uint32_t classCode) const {
    uint32_t uid = 0;
    std::vector<std::pair<uint8_t, uint8_t>> path;
    FindController(pci_, classCode, uid, path);
    return sim::storage::PciPath(path, uid);
  }

  std::vector<Attached> disks;

 private:
  std::vector<PciRootBridge> pci_;
  std::unique_ptr<sim::storage::StorageModel> storage_;
};

MachineSetup::MachineSetup(const MachineFile& file, DriverFiles drivers) : file_(file), drivers_(std::move(drivers)) {}
MachineSetup::~MachineSetup() = default;

// Gives a disk an image file: the one it names, or one built from its layout in the scratch
// directory. On success it also adds a line to diskLines_ for the user. Build uses it for the
// disks of the machine file and ApplyEvents for replacements.
bool MachineSetup::Realise(const DiskSpec& spec, std::string& imagePath, std::string* error) {
  uint32_t uid;
  std::vector<std::pair<uint8_t, uint8_t>> path;
  const uint32_t cls = spec.Bus == DiskBus::Sata ? 0x010601 : spec.Bus == DiskBus::Nvme ? 0x010802 : 0x0C0330;
  // Checked before anything is built, because Install attaches the disk under this controller's
  // device path.
  if (!FindController(machine_.Pci(), cls, uid, path)) {
    char text[160];
    std::snprintf(text, sizeof text, "disk \"%s\": the machine has no %s controller (PCI class 0x%06X)",
                  spec.Name.c_str(), spec.Bus == DiskBus::Sata ? "SATA AHCI" : spec.Bus == DiskBus::Nvme ? "NVM Express"
                                                                                                          : "USB xHCI",
                  cls);
    *error = text;
    return false;
  }
  if (!spec.HasLayout) {
    imagePath = spec.Image;
    diskLines_.push_back(std::string(DiskBusName(spec.Bus)) + " " + std::to_string(spec.Port) + ": " + spec.Name +
                         ", image " + spec.Image);
    return true;
  }
  // The tools are needed only for building a layout, so a machine whose disks are all ready images
  // works without them.
  if (std::vector<std::string> missing = disk_image::MissingTools(); !missing.empty()) {
    *error = "disk \"" + spec.Name + "\": cannot build its layout without " + missing.front();
    return false;
  }
  // Made on first use and kept as a member, since the images must still be there for every boot
  // that opens them.
  if (!scratch_) scratch_ = std::make_unique<disk_image::TempDir>("bootsim");
  disk_image::DiskSpec d;
  d.scheme = spec.Scheme == "mbr" ? disk_image::Scheme::kMbr : disk_image::Scheme::kGpt;
  d.disk_guid = spec.DiskGuid;
  d.mbr_signature = spec.MbrSignature;
  for (const PartitionSpec& p : spec.Partitions) {
    disk_image::Partition part;
    part.size_bytes = p.SizeBytes;
    part.gpt_type = p.Type;
    part.name = p.Name;
    part.unique_guid = p.Guid;
    part.fat = disk_image::Fat(p.Fat);
    part.label = p.Label;
    // A file naming a loader becomes a small EFI application carrying that name; what it does when
    // started is registered in Build under the same name. Any other file is written with its bytes
    // as given.
    for (const PartitionFile& f : p.Files)
      part.files.push_back({f.Path, f.Contents.LoaderName.empty()
                                        ? f.Contents.Bytes
                                        : sim::loader::MakeTestImage(f.Contents.LoaderName,
                                                                     sim::loader::kSubsystemEfiApplication)});
    d.partitions.push_back(std::move(part));
  }
  try {
    // The counter gives each build its own file, disk1.img, disk2.img and so on, so a replacement
    // does not overwrite the image of the disk it replaces.
    imagePath = scratch_->File("disk" + std::to_string(++built_) + ".img");
    disk_image::BuiltDisk built = disk_image::BuildDisk(d, imagePath);
    // LoadOptionBytes reads the partition positions from here, so a disk must be realised before a
    // boot option pointing to it is encoded.
    layouts_.push_back({spec.Name, built, &spec});
  } catch (const std::exception& e) {
    *error = "disk \"" + spec.Name + "\": cannot build it: " + e.what();
    return false;
  }
  diskLines_.push_back(std::string(DiskBusName(spec.Bus)) + " " + std::to_string(spec.Port) + ": " + spec.Name + ", " +
                       spec.Scheme + " layout of " + std::to_string(spec.Partitions.size()) + " partition(s)" +
                       (spec.Present ? "" : " (not plugged in yet)"));
  return true;
}

// Encodes a boot option as UEFI's EFI_LOAD_OPTION: attributes, length of the device path,
// description, device path, optional data. The path is a hard drive node, a file node and an end
// node. When the disk has no recorded layout, as with a ready image, or the partition number is
// past the last one, the hard drive node is left out and the path starts with the file.
std::vector<uint8_t> MachineSetup::LoadOptionBytes(const LoadOptionSpec& option) const {
  const Layout* layout = nullptr;
  for (const Layout& l : layouts_)  // the disk as first built (a replacement comes later)
    if (l.Disk == option.Disk) {
      layout = &l;
      break;
    }
  std::vector<uint8_t> path;
  if (layout && option.Partition <= layout->Built.partitions.size()) {
    // Partitions are numbered from 1 in the option and from 0 in the vector.
    const disk_image::PartitionLayout& p = layout->Built.partitions[option.Partition - 1];
    const DiskSpec& spec = *layout->Spec;
    // The node is 42 bytes: a 4-byte header, 4 for the partition number, 8 for the start, 8 for
    // the size, 16 for the signature and one each for the two types below. Changing a field's
    // width means changing this length.
    path = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 42, 0};
    PutLe<uint32_t>(path, p.number);
    PutLe<uint64_t>(path, p.start_lba);
    PutLe<uint64_t>(path, p.block_count);
    uint8_t signature[16] = {};
    if (spec.Scheme == "gpt") {
      EFI_GUID g{};
      ParseGuidText(spec.Partitions[option.Partition - 1].Guid, g);
      std::memcpy(signature, &g, 16);
    } else {
      // An MBR signature fills the first 4 of the 16 bytes; the others stay zero.
      std::memcpy(signature, &spec.MbrSignature, 4);
    }
    path.insert(path.end(), signature, signature + 16);
    path.push_back(spec.Scheme == "gpt" ? MBR_TYPE_EFI_PARTITION_TABLE_HEADER : MBR_TYPE_PCAT);
    path.push_back(spec.Scheme == "gpt" ? SIGNATURE_TYPE_GUID : SIGNATURE_TYPE_MBR);
  }
  std::vector<uint8_t> file;
  PutUcs2(file, option.File);
  // The length counts the 4-byte header and is stored low byte first. For \EFI\BOOT\BOOTX64.EFI,
  // 21 characters and a NUL make 44 bytes, so the length is 48, stored as 30 00.
  path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(4 + file.size()), uint8_t((4 + file.size()) >> 8)});
  path.insert(path.end(), file.begin(), file.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  std::vector<uint8_t> out;
  PutLe<uint32_t>(out, option.Attributes);
  // Covers all nodes with the end node: 42 + 48 + 4 = 94 for the path above behind a hard drive
  // node. Readers take whatever follows that many bytes as optional data, so a wrong value would
  // garble both.
  Put16(out, uint16_t(path.size()));
  PutUcs2(out, option.Description);
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), option.OptionalData.begin(), option.OptionalData.end());
  return out;
}

// The order matters: the PCI topology must be final before the device and disk components copy it,
// and the disks must be built before the variables, whose boot options look up partitions. False
// leaves the machine partly set up.
bool MachineSetup::Build(std::string* error) {
  if (!BuildDefaultMachine(machine_, drivers_, error)) return false;
  // Counted before the file's own variables go in, so InitialStore can tell the defaults from the
  // rest by index.
  factoryVariables_ = machine_.Variables().size();
  // Replaces the whole default topology, and so must come before the network controllers are added
  // to it.
  if (file_.Pci) machine_.Pci() = *file_.Pci;
  for (const NicSpec& n : file_.Nics) {
    bool present = false;
    for (const PciFunction& f : machine_.Pci().at(0).Functions)
      present = present || (f.Device == n.Device && f.Function == n.Function);
    // A controller the topology already lists at this device and function is kept as it is.
    // Otherwise one is added on the first root bridge, which has to exist, as at(0) throws without
    // it.
    if (present) continue;
    PciFunction f;
    f.Device = n.Device;
    f.Function = n.Function;
    f.VendorId = 0xFACE;
    f.DeviceId = 0x0900;
    f.ClassCode = 0x020000;
    f.Name = n.Name.empty() ? "Ethernet controller" : n.Name;
    machine_.Pci().at(0).Functions.push_back(f);
  }
  if (file_.StoreCapacity) machine_.PlatformOptions().variable_limits.nv_capacity = *file_.StoreCapacity;
  if (file_.MaxVariableSize) machine_.PlatformOptions().variable_limits.max_variable_size = *file_.MaxVariableSize;

  // Stand-in loaders: every name a disk or a network boot answer uses, doing what "loaders" says.
  std::vector<std::string> names;
  auto note = [&names](const FileContents& c) {
    if (!c.LoaderName.empty()) names.push_back(c.LoaderName);
  };
  auto noteDisk = [&](const DiskSpec& d) {
    for (const PartitionSpec& p : d.Partitions)
      for (const PartitionFile& f : p.Files) note(f.Contents);
  };
  for (const DiskSpec& d : file_.Disks) noteDisk(d);
  // Replacement disks are built only when their event comes, but their loaders are registered now
  // with the others.
  for (const BootSpec& b : file_.Boots)
    for (const MachineEvent& e : b.Before)
      if (e.With) noteDisk(*e.With);
  for (const NicSpec& n : file_.Nics)
    if (n.BootImage) note(*n.BootImage);
  for (const std::string& name : names) {
    // A loader without an entry under "loaders" keeps the default behaviour of LoaderSpec. If two
    // entries share a name, the last one counts.
    LoaderSpec behaviour;
    for (const LoaderSpec& l : file_.Loaders)
      if (l.Name == name) behaviour = l;
    sim::hw::HardwareModel* hardware = &machine_.Hardware();
    // The behaviour is captured by value because the loop variable is gone by the time the image
    // runs. The hardware is captured as a pointer, so machine_ must outlive the callback.
    machine_.TestImages().Register(name, [behaviour, hardware](EFI_HANDLE, EFI_SYSTEM_TABLE* st) -> EFI_STATUS {
      if (behaviour.What == LoaderSpec::Resets) st->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      // A loader that hangs spins on the processor without calling the firmware again.
      if (behaviour.What == LoaderSpec::Hangs)
        for (;;) hardware->Pause();
      return behaviour.What == LoaderSpec::Fails ? behaviour.Status : EFI_SUCCESS;
    });
  }

  // The standard devices first: the PCI bus with the consoles and network controllers.
  sim::devices::DeviceSetConfig devices;
  devices.ConsolesListErrorOutput = file_.Consoles.ErrorOutput;
  // Clears the defaults so that the modes are exactly those of the machine file.
  devices.GraphicsModes.clear();
  for (auto [w, h] : file_.Consoles.GraphicsModes) devices.GraphicsModes.push_back({w, h});
  for (const NicSpec& n : file_.Nics) {
    sim::devices::NicSetup nic;
    nic.Path = {{n.Device, n.Function}};
    std::memcpy(nic.Config.Mac, n.Mac, 6);
    nic.Config.LinkUp = n.LinkUp;
    if (n.BootImage)
      nic.Config.BootImage = n.BootImage->LoaderName.empty()
                                 ? n.BootImage->Bytes
                                 : sim::loader::MakeTestImage(n.BootImage->LoaderName, sim::loader::kSubsystemEfiApplication);
    devices.Nics.push_back(std::move(nic));
  }
  machine_.AddComponent(std::make_shared<sim::devices::DeviceSet>(machine_.Pci(), devices));
  if (file_.SecureBoot) machine_.AddComponent(std::make_shared<sim::signature::SignatureService>());
  menu_ = std::make_shared<sim::boot_menu::BootMenuComponent>(
      file_.Menu == MenuBehaviour::Absent  ? sim::boot_menu::BootMenuBehaviour::Absent
      : file_.Menu == MenuBehaviour::Boot ? sim::boot_menu::BootMenuBehaviour::BootFirstActive
                                          : sim::boot_menu::BootMenuBehaviour::ReturnAtOnce);
  machine_.AddComponent(menu_);
  if (file_.FastBoot.Enabled) {
    sim::fast_boot::FastBootConfig config;
    config.Record.Enabled = 1;
    config.FromRecords = true;
    config.SkipClasses = file_.FastBoot.SkipClasses;
    machine_.AddComponent(std::make_shared<sim::fast_boot::FastBootComponent>(config));
  }

  // The disk component keeps its own copy of the topology, so later changes to machine_.Pci()
  // would not reach it.
  disks_ = std::make_shared<DiskSet>(machine_.Pci());
  for (const DiskSpec& d : file_.Disks) {
    DiskSet::Attached a{d, "", d.Present};
    // The image path is filled in here. Disks not yet plugged in are built as well, so a missing
    // tool or a bad layout shows up now and not halfway through the boots.
    if (!Realise(d, a.Image, error)) return false;
    disks_->disks.push_back(std::move(a));
  }
  machine_.AddComponent(disks_);

  // Secure Boot: the databases as the authenticated variable service keeps them, and the mode
  // variables it publishes at every boot.
  if (file_.SecureBoot) {
    const SecureBootSpec& s = *file_.SecureBoot;
    // A database the file does not give is not written at all, which differs from writing an empty
    // one.
    if (s.PK) machine_.SetVariable(u"PK", EFI_GLOBAL_VARIABLE, kAuthenticated, *s.PK);
    if (s.KEK) machine_.SetVariable(u"KEK", EFI_GLOBAL_VARIABLE, kAuthenticated, *s.KEK);
    if (s.db) machine_.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthenticated, *s.db);
    if (s.dbx) machine_.SetVariable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthenticated, *s.dbx);
    if (s.dbt) machine_.SetVariable(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthenticated, *s.dbt);
    // User and deployed mode enforce: SecureBoot 1, SetupMode 0. The others have these reversed,
    // so audit mode comes out as SecureBoot 0, SetupMode 1, AuditMode 1, DeployedMode 0.
    const bool user = s.Mode == SecureBootMode::User || s.Mode == SecureBootMode::Deployed;
    machine_.SetSecureBootState(sim::SecureBootState{.SecureBoot = uint8_t(user ? 1 : 0),
                                                     .SetupMode = uint8_t(user ? 0 : 1),
                                                     .AuditMode = uint8_t(s.Mode == SecureBootMode::Audit),
                                                     .DeployedMode = uint8_t(s.Mode == SecureBootMode::Deployed)});
  }
  // Comes after the disks, because LoadOptionBytes needs their layouts, and after the databases
  // above.
  for (const VariableSpec& v : file_.Variables)
    machine_.SetVariable(v.Name, v.Guid, v.Attributes, v.LoadOption ? LoadOptionBytes(*v.LoadOption) : v.Data);
  return true;
}

sim::NvState MachineSetup::InitialStore(std::optional<sim::NvState> imported) const {
  // An imported store is the machine's own: the variables a board has fresh from the factory are
  // not written over it, those the machine file gives are.
  const size_t first = imported ? factoryVariables_ : 0;
  sim::NvState nv = imported ? std::move(*imported) : sim::NvState{};
  for (size_t i = first; i < machine_.Variables().size(); ++i) {
    const InitialVariable& v = machine_.Variables()[i];
    if (!(v.Attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    // Removing an entry of the same name and GUID first keeps each variable in the store once,
    // with the machine's value winning over the imported one.
    std::erase_if(nv.variables, [&v](const sim::Variable& o) { return o.name == v.Name && o.guid == v.Guid; });
    sim::Variable n;
    n.name = v.Name;
    n.guid = v.Guid;
    n.attributes = v.Attributes;
    n.data = v.Data;
    nv.variables.push_back(std::move(n));
  }
  return nv;
}

namespace {

// Overwrites the variable in place, attributes included, or appends it when the store has none of
// that name and GUID.
void PutVariable(sim::NvState& store, const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                 std::vector<uint8_t> data) {
  for (sim::Variable& v : store.variables)
    if (v.name == name && v.guid == guid) {
      v.attributes = attributes;
      v.data = std::move(data);
      return;
    }
  sim::Variable v;
  v.name = name;
  v.guid = guid;
  v.attributes = attributes;
  v.data = std::move(data);
  store.variables.push_back(std::move(v));
}

}  // namespace

// Carries out the events due before one boot, in the order given, so a later event sees the effect
// of an earlier one. When one fails, those before it stay applied.
bool MachineSetup::ApplyEvents(const BootSpec& boot, sim::NvState& store, std::string* error) {
  for (const MachineEvent& e : boot.Before) {
    // Stays null for events that concern no disk. Plug, Remove and Replace dereference it, so
    // their name must be that of a disk in the machine file; the checks for that belong before
    // this call.
    DiskSet::Attached* disk = nullptr;
    for (DiskSet::Attached& d : disks_->disks)
      if (d.Spec.Name == e.Disk) disk = &d;
    switch (e.What) {
      case MachineEvent::Plug: disk->Present = true; break;
      case MachineEvent::Remove: disk->Present = false; break;
      case MachineEvent::Replace: {
        DiskSpec with = *e.With;
        // The new disk takes over name, bus and port, so later events still find it and it sits at
        // the same connection.
        with.Name = disk->Spec.Name;
        with.Bus = disk->Spec.Bus;
        with.Port = disk->Spec.Port;
        std::string image;
        // The entry is changed only after the new image is ready; if that fails, the old disk
        // stays in place.
        if (!Realise(with, image, error)) return false;
        disk->Spec = with;
        disk->Image = image;
        disk->Present = true;
        break;
      }
      case MachineEvent::SetBootNext: {
        std::vector<uint8_t> d;
        // BootNext holds a 16-bit option number: 3 is stored as 03 00. OsIndications below is 64
        // bits wide.
        Put16(d, e.Number);
        PutVariable(store, u"BootNext", EFI_GLOBAL_VARIABLE, kNvBsRt, d);
        break;
      }
      case MachineEvent::SetOsIndications: {
        std::vector<uint8_t> d;
        PutLe<uint64_t>(d, e.Value);
        PutVariable(store, u"OsIndications", EFI_GLOBAL_VARIABLE, kNvBsRt, d);
        break;
      }
      case MachineEvent::WriteVariable:
        if (!(e.Variable.Attributes & EFI_VARIABLE_NON_VOLATILE)) {
          *error = "event " + e.Text + ": only non-volatile variables survive until the next boot";
          return false;
        }
        PutVariable(store, e.Variable.Name, e.Variable.Guid, e.Variable.Attributes,
                    e.Variable.LoadOption ? LoadOptionBytes(*e.Variable.LoadOption) : e.Variable.Data);
        break;
      case MachineEvent::DeleteVariable:
        // Deleting a variable the store does not hold is no error and changes nothing.
        std::erase_if(store.variables, [&e](const sim::Variable& v) {
          return v.name == e.Variable.Name && v.guid == e.Variable.Guid;
        });
        break;
      case MachineEvent::ApplyDbxUpdate: {
        // As the authenticated variable service appends an update signed by a KEK: the update's
        // lists are added after those "dbx" holds.
        std::vector<uint8_t> dbx;
        uint32_t attributes = kAuthenticated;
        // An existing "dbx" keeps its attributes; without one, the update alone becomes the
        // database.
        for (const sim::Variable& v : store.variables)
          if (v.name == u"dbx" && v.guid == EFI_IMAGE_SECURITY_DATABASE_GUID) dbx = v.data, attributes = v.attributes;
        // Signature lists can simply be joined, as each starts with its own size. A list of one
        // SHA-256 hash, 76 bytes, followed by one of two hashes, 124 bytes, gives 200 bytes.
        // Entries already present are not filtered out, so the same update applied twice is stored
        // twice.
        dbx.insert(dbx.end(), e.Update.begin(), e.Update.end());
        PutVariable(store, u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, dbx);
        break;
      }
    }
  }
  return true;
}

}  // namespace bootsim
