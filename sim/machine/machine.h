// The description of one simulated machine: what a boot starts from.
//
// - PCI topology: root bridges, bridges and functions with their IDs, class codes and
//   attributes (data for now; device models attach to it later);
// - firmware volumes: images as flashed (the built driver volume, a user's volume) and
//   described volumes whose files and sections are laid out in bytes at power-on;
// - described driver images, each a file of the driver firmware volume with a dependency
//   expression (TRUE unless stated) and placed by role: image security first, then the boot
//   manager, then the rest;
// - HOBs, PCDs and the initial variables;
// - the outside components the drivers call, each a small model installed at every boot;
// - the hardware (ports, MMIO, MSRs, CPUID), which keeps its state across boots;
// - the test images' callables.
//
//   Machine m;
//   m.AddDriver({.Name = "imgsec", .Role = DriverRole::ImageSecurity, .File = kImgsecFile,
//                .Bytes = ReadFile("imgsec.efi")});
//   m.SetVariable(u"Timeout", EFI_GLOBAL_VARIABLE, 7, {5, 0});
//   BootRunner(m).Run({.Boots = 2});
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/hw/hardware_model.h"
#include "sim/loader/test_image.h"
#include "uefi/pi_protocols.h"

namespace sim::machine {

// ---- PCI topology --------------------------------------------------------------------------------
struct PciFunction {
  uint8_t Device = 0;
  uint8_t Function = 0;
  uint16_t VendorId = 0xFFFF;
  uint16_t DeviceId = 0xFFFF;
  uint8_t RevisionId = 0;
  uint32_t ClassCode = 0;  // base class << 16 | sub-class << 8 | programming interface
  uint16_t SubsystemVendorId = 0;
  uint16_t SubsystemId = 0;
  uint64_t Attributes = 0;  // EFI_PCI_IO_ATTRIBUTE_* the function supports
  std::string Name;
  // A PCI-to-PCI bridge (class 0x0604) has the functions behind it here.
  uint8_t SecondaryBus = 0;
  std::vector<PciFunction> Children;

  bool IsBridge() const { return (ClassCode >> 8) == 0x0604; }
};

struct PciRootBridge {
  uint32_t Uid = 0;
  uint8_t BusBase = 0;
  uint8_t BusLimit = 0xFF;
  uint64_t Supports = 0;
  uint64_t Attributes = 0;
  std::string Name;
  std::vector<PciFunction> Functions;
};

// ---- Firmware volumes ------------------------------------------------------------------------------
struct FirmwareSection {
  EFI_SECTION_TYPE Type = EFI_SECTION_RAW;
  std::vector<uint8_t> Data;
};

struct FirmwareFile {
  EFI_GUID Name{};
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_FREEFORM;
  // What extracting the file's sections reports (EFI_AUTH_STATUS_*); 0 for a file with no
  // authentication section.
  uint32_t AuthenticationStatus = 0;
  std::string Label;
  std::vector<FirmwareSection> Sections;

  const FirmwareSection* Section(EFI_SECTION_TYPE type) const {
    for (const FirmwareSection& s : Sections)
      if (s.Type == type) return &s;
    return nullptr;
  }
};

struct FirmwareVolume {
  EFI_GUID Name{};
  std::string Label;
  std::vector<FirmwareFile> Files;
  // The volume's bytes as flashed; Files, when there are any, are written after its own files.
  std::vector<uint8_t> Image;

  const FirmwareFile* File(const EFI_GUID& name) const {
    for (const FirmwareFile& f : Files)
      if (f.Name == name) return &f;
    return nullptr;
  }
};

// ---- Drivers -----------------------------------------------------------------------------------------
enum class DriverRole { ImageSecurity, BootManager, Other };

struct DriverImage {
  std::string Name;
  DriverRole Role = DriverRole::Other;
  EFI_GUID File{};             // its file name in the driver firmware volume
  std::vector<uint8_t> Bytes;  // a PE32+ image, a host image or a test image
  uint32_t AuthenticationStatus = 0;
  // The file's DXE dependency expression; unset: TRUE; empty: the file has no dependency
  // section.
  std::optional<std::vector<uint8_t>> Depex;
};

// The driver firmware volume's name.
inline constexpr EFI_GUID kDriverVolume = {0xF64FD0BE, 0xADFE, 0x4E51, {0xA4, 0x34, 0xE0, 0x55, 0xC8, 0xC0, 0x44, 0xDE}};

// ---- HOBs, PCDs, variables ------------------------------------------------------------------------
struct GuidHob {
  EFI_GUID Name{};
  std::vector<uint8_t> Data;
};

struct PcdSetting {
  PcdKey Key;
  PcdType Type = PcdType::Uint32;
  std::vector<uint8_t> Bytes;  // scalars little-endian in their type's size
  size_t MaxSize = 0;          // pointers: the largest size a later set may store
};

struct InitialVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

// ---- Outside components ----------------------------------------------------------------------------
// A component of other firmware that the drivers call (boot menu, fast-boot policy, signature
// service, ...): installed into every boot's platform before the drivers are dispatched.
class ComponentModel {
 public:
  virtual ~ComponentModel() = default;
  virtual std::string Name() const = 0;
  // Installs the component's protocols; called under a ModelScope.
  virtual void Install(Platform& platform) = 0;
  // The boot is over and `platform` is about to go; nothing of it may be kept.
  virtual void Uninstall(Platform& platform) { (void)platform; }
};

// ---- The machine -------------------------------------------------------------------------------------
class Machine {
 public:
  Machine();

  Platform::Options& PlatformOptions() { return platformOptions_; }
  const Platform::Options& PlatformOptions() const { return platformOptions_; }

  std::vector<PciRootBridge>& Pci() { return pci_; }
  const std::vector<PciRootBridge>& Pci() const { return pci_; }

  // Adds a driver image as a file of the driver firmware volume: a DRIVER file with the image
  // in its PE32 section (a host or test image in a section of its own), its dependency section
  // and its name, placed after the files of its role and of the roles before it.
  void AddDriver(DriverImage driver);
  const std::vector<DriverImage>& Drivers() const { return drivers_; }

  // Adds the bytes of a firmware volume as flashed. A volume of the name of a described one
  // (the driver volume) takes its place, the described files then written after its own.
  // False (with `why`) when the bytes are not a volume this model reads.
  bool AddVolumeImage(std::vector<uint8_t> image, std::string label, std::string* why = nullptr);

  std::vector<FirmwareVolume>& FirmwareVolumes() { return volumes_; }
  const std::vector<FirmwareVolume>& FirmwareVolumes() const { return volumes_; }
  const FirmwareVolume* Volume(const EFI_GUID& name) const;

  std::vector<GuidHob>& Hobs() { return hobs_; }
  std::vector<PcdSetting>& Pcds() { return pcds_; }
  void SetPcd32(const PcdKey& key, uint32_t value);
  void SetPcdBool(const PcdKey& key, bool value);
  void SetPcdPtr(const PcdKey& key, std::vector<uint8_t> bytes, size_t maxSize = 0);

  // Variables present at the first power-on (non-volatile ones) or at every boot (volatile ones).
  std::vector<InitialVariable>& Variables() { return variables_; }
  const std::vector<InitialVariable>& Variables() const { return variables_; }
  void SetVariable(std::u16string name, const EFI_GUID& guid, uint32_t attributes, std::vector<uint8_t> data);
  // The Secure Boot state the variable service publishes at every boot (as the keys enrolled in
  // this machine give it); nullopt: the service publishes none of it.
  void SetSecureBootState(std::optional<SecureBootState> state) { secureBootState_ = state; }
  const std::optional<SecureBootState>& GetSecureBootState() const { return secureBootState_; }

  void AddComponent(std::shared_ptr<ComponentModel> component) { components_.push_back(std::move(component)); }
  const std::vector<std::shared_ptr<ComponentModel>>& Components() const { return components_; }

  hw::HardwareModel& Hardware() { return hardware_; }
  loader::TestImageRegistry& TestImages() { return testImages_; }

  // Puts the machine's HOBs, PCDs and variables into a freshly powered-on platform.
  // `firstBoot`: no non-volatile state came from a previous boot.
  void Apply(Platform& platform, bool firstBoot) const;

 private:
  Platform::Options platformOptions_;
  std::vector<PciRootBridge> pci_;
  std::vector<DriverImage> drivers_;
  std::vector<FirmwareVolume> volumes_;
  std::vector<GuidHob> hobs_;
  std::vector<PcdSetting> pcds_;
  std::vector<InitialVariable> variables_;
  std::optional<SecureBootState> secureBootState_;
  std::vector<std::shared_ptr<ComponentModel>> components_;
  hw::HardwareModel hardware_;
  loader::TestImageRegistry testImages_;
};

}  // namespace sim::machine
