#include "sim/machine/default_machine.h"

#include <cstring>

#include "sim/loader/file_bytes.h"
#include "sim/loader/host_image.h"
#include "sim/services/hii_database.h"

namespace sim::machine {
namespace {

constexpr uint16_t kVendor = 0xFACE;

PciFunction Function(uint8_t device, uint8_t function, uint16_t deviceId, uint32_t classCode, std::string name) {
  PciFunction f;
  f.Device = device;
  f.Function = function;
  f.VendorId = kVendor;
  f.DeviceId = deviceId;
  f.ClassCode = classCode;
  f.SubsystemVendorId = kVendor;
  f.SubsystemId = 0x0001;
  f.Name = std::move(name);
  return f;
}

// The flash layout the PEI phase hands over as a GUID HOB: format word, record data size, record
// stride, a reserved word, then one record per flash area (an 8-byte prefix holding the record's
// offset in the block, then the record: volume name, base, region offset, size, reserved,
// attributes).
constexpr EFI_GUID kFlashAreaHob = {0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};
constexpr uint32_t kFlashAreaTrusted = 0x200;
constexpr uint32_t kFlashAreaRecord = 40;
constexpr uint32_t kFlashAreaStride = 48;

struct FlashArea {
  EFI_GUID Volume;
  uint64_t Base;
  uint32_t Size;
  uint32_t Attributes;
};

template <class T>
void Put(std::vector<uint8_t>& b, size_t at, T v) {
  if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
  std::memcpy(b.data() + at, &v, sizeof(T));
}

std::vector<uint8_t> FlashAreaHobData(const std::vector<FlashArea>& areas) {
  std::vector<uint8_t> b(16, 0);
  Put<uint32_t>(b, 0, 1);
  Put<uint32_t>(b, 4, kFlashAreaRecord);
  Put<uint32_t>(b, 8, kFlashAreaStride);
  for (size_t i = 0; i < areas.size(); ++i) {
    const size_t at = 16 + i * kFlashAreaStride;        // within the HOB's data
    const uint32_t inBlock = static_cast<uint32_t>(24 + at);  // within the whole HOB
    Put<uint32_t>(b, at, inBlock);
    Put<uint32_t>(b, at + 4, 0);
    const size_t r = at + 8;
    Put<EFI_GUID>(b, r, areas[i].Volume);
    Put<uint64_t>(b, r + 16, areas[i].Base);
    Put<uint32_t>(b, r + 24, 0);
    Put<uint32_t>(b, r + 28, areas[i].Size);
    Put<uint32_t>(b, r + 32, 0);
    Put<uint32_t>(b, r + 36, areas[i].Attributes);
  }
  return b;
}

// The HII database and string protocols, which every platform has from the start of DXE.
class HiiDatabaseComponent : public ComponentModel {
 public:
  std::string Name() const override { return "HII database"; }
  void Install(Platform& platform) override { hii_ = std::make_unique<HiiDatabase>(platform); }
  void Uninstall(Platform&) override { hii_.reset(); }

 private:
  std::unique_ptr<HiiDatabase> hii_;
};

}  // namespace

const char* FlavourName(Flavour flavour) { return flavour == Flavour::Host ? "host" : "efi"; }

DriverFiles DriverFilesIn(const std::string& buildDir, Flavour flavour) {
  if (flavour == Flavour::Host)
    return {buildDir + "/bootmgr/bootmgr_host.so", buildDir + "/imgsec/imgsec_host.so",
            buildDir + "/firmware/drivers_host.fv"};
  return {buildDir + "/efi/bootmgr/bootmgr.efi", buildDir + "/efi/imgsec/imgsec.efi", buildDir + "/firmware/drivers.fv"};
}

bool BuildDefaultMachine(Machine& machine, const DriverFiles& files, std::string* error) {
  if (!files.Volume.empty()) {
    std::vector<uint8_t> volume = loader::ReadFileBytes(files.Volume, error);
    if (volume.empty()) return false;
    std::string why;
    if (!machine.AddVolumeImage(std::move(volume), "drivers", &why)) {
      if (error) *error = files.Volume + ": " + why;
      return false;
    }
  } else {
    std::vector<uint8_t> imgsec = loader::ReadFileBytes(files.Imgsec, error);
    if (imgsec.empty()) return false;
    std::vector<uint8_t> bootmgr = loader::ReadFileBytes(files.Bootmgr, error);
    if (bootmgr.empty()) return false;
    // The host flavour's shared objects go into the firmware volume in their PE envelope, as
    // readable to the image checks as the efi flavour's images.
    for (std::vector<uint8_t>* image : {&imgsec, &bootmgr})
      if (loader::LooksLikeHostImage(*image)) *image = loader::WrapHostImage(*image);
    machine.AddDriver({"imgsec", DriverRole::ImageSecurity, kImgsecFile, std::move(imgsec), 0, std::nullopt});
    machine.AddDriver({"bootmgr", DriverRole::BootManager, kBootmgrFile, std::move(bootmgr), 0, std::nullopt});
  }

  PciRootBridge root;
  root.Uid = 0;
  root.Name = "PCI root bridge 0";
  root.Functions.push_back(Function(0x00, 0, 0x0100, 0x060000, "host bridge"));
  root.Functions.push_back(Function(0x02, 0, 0x0200, 0x030000, "integrated graphics"));
  root.Functions.push_back(Function(0x14, 0, 0x0300, 0x0C0330, "USB xHCI controller"));
  root.Functions.push_back(Function(0x17, 0, 0x0400, 0x010601, "SATA AHCI controller"));
  PciFunction rootPort = Function(0x1C, 0, 0x0500, 0x060400, "PCI Express root port");
  rootPort.SecondaryBus = 1;
  rootPort.Children.push_back(Function(0x00, 0, 0x0600, 0x010802, "NVM Express controller"));
  root.Functions.push_back(std::move(rootPort));
  root.Functions.push_back(Function(0x1F, 0, 0x0700, 0x060100, "LPC bridge"));
  root.Functions.push_back(Function(0x1F, 3, 0x0800, 0x040300, "HD audio controller"));
  machine.Pci().push_back(std::move(root));

  // The driver volume sits in the flash area the platform trusts.
  machine.Hobs().push_back({kFlashAreaHob, FlashAreaHobData({{kDriverVolume, 0xFF800000, 0x200000, kFlashAreaTrusted}})});

  // A board fresh from the factory knows its language and nothing else.
  std::vector<uint8_t> lang = {'e', 'n', '-', 'U', 'S', 0};
  machine.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                      std::move(lang));
  // No platform key is enrolled: the variable service reports setup mode with Secure Boot off.
  machine.SetSecureBootState(SecureBootState{.SecureBoot = 0, .SetupMode = 1});
  machine.AddComponent(std::make_shared<HiiDatabaseComponent>());
  return true;
}

}  // namespace sim::machine
