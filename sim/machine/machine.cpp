#include "sim/machine/machine.h"

#include <cstring>

#include "sim/loader/host_image.h"
#include "sim/machine/firmware_volume_format.h"

namespace sim::machine {
namespace {

// Widens each char to two bytes, low byte first, and ends with a 16-bit zero: "ab" becomes 61 00
// 62 00 00 00. It does no UTF-8 decoding.
std::vector<uint8_t> Ucs2Bytes(std::string_view text) {
  std::vector<uint8_t> out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace

Machine::Machine() { volumes_.push_back(FirmwareVolume{kDriverVolume, "drivers", {}, {}}); }

void Machine::AddDriver(DriverImage driver) {
  FirmwareFile file;
  file.Name = driver.File;
  file.Type = EFI_FV_FILETYPE_DRIVER;
  file.AuthenticationStatus = driver.AuthenticationStatus;
  file.Label = driver.Name;
  // A host image, in its PE envelope or not, and a test image go into the host image section.
  const bool pe = driver.Bytes.size() >= 2 && driver.Bytes[0] == 'M' && driver.Bytes[1] == 'Z' &&
                  loader::UnwrapHostImage(driver.Bytes).empty();
  if (pe) {
    file.Sections.push_back({EFI_SECTION_PE32, driver.Bytes});
  } else {
    std::vector<uint8_t> body(sizeof(EFI_GUID));
    std::memcpy(body.data(), &fv::kHostImageSectionGuid, sizeof(EFI_GUID));
    body.insert(body.end(), driver.Bytes.begin(), driver.Bytes.end());
    file.Sections.push_back({EFI_SECTION_FREEFORM_SUBTYPE_GUID, std::move(body)});
  }
  const std::vector<uint8_t> always = {fv::EFI_DEP_TRUE, fv::EFI_DEP_END};
  const std::vector<uint8_t>& depex = driver.Depex ? *driver.Depex : always;
  if (!depex.empty()) file.Sections.push_back({EFI_SECTION_DXE_DEPEX, depex});
  file.Sections.push_back({EFI_SECTION_USER_INTERFACE, Ucs2Bytes(driver.Name)});
  // Files of the roles dispatched later go behind this one.
  size_t before = 0;
  for (const DriverImage& d : drivers_)
    if (d.Role <= driver.Role) ++before;
  for (FirmwareVolume& v : volumes_) {
    if (v.Name == kDriverVolume) {
      size_t at = 0, seen = 0;
      for (; at < v.Files.size() && seen < before; ++at)
        if (v.Files[at].Type == EFI_FV_FILETYPE_DRIVER) ++seen;
      v.Files.insert(v.Files.begin() + static_cast<long>(at), std::move(file));
      break;
    }
  }
  drivers_.push_back(std::move(driver));
}

bool Machine::AddVolumeImage(std::vector<uint8_t> image, std::string label, std::string* why) {
  fv::ParsedVolume parsed;
  if (EFI_STATUS s = fv::ParseVolume(image, parsed, why); s != EFI_SUCCESS) return false;
  if (parsed.Name) {
    for (const FirmwareVolume& v : volumes_) {
      if (v.Name == *parsed.Name && !v.Image.empty()) {
        if (why) *why = "the machine has a volume of that name already";
        return false;
      }
    }
    for (FirmwareVolume& v : volumes_) {
      if (v.Name == *parsed.Name) {
        v.Image = std::move(image);
        v.Label = std::move(label);
        return true;
      }
    }
  }
  FirmwareVolume v;
  v.Name = parsed.Name.value_or(EFI_GUID{});
  v.Label = std::move(label);
  v.Image = std::move(image);
  volumes_.push_back(std::move(v));
  return true;
}

const FirmwareVolume* Machine::Volume(const EFI_GUID& name) const {
  for (const FirmwareVolume& v : volumes_)
    if (v.Name == name) return &v;
  return nullptr;
}

void Machine::SetPcd32(const PcdKey& key, uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  pcds_.push_back({key, PcdType::Uint32, std::move(bytes), 0});
}

void Machine::SetPcdBool(const PcdKey& key, bool value) {
  pcds_.push_back({key, PcdType::Boolean, {static_cast<uint8_t>(value ? 1 : 0)}, 0});
}

void Machine::SetPcdPtr(const PcdKey& key, std::vector<uint8_t> bytes, size_t maxSize) {
  pcds_.push_back({key, PcdType::Pointer, std::move(bytes), maxSize});
}

void Machine::SetVariable(std::u16string name, const EFI_GUID& guid, uint32_t attributes, std::vector<uint8_t> data) {
  variables_.push_back({std::move(name), guid, attributes, std::move(data)});
}

void Machine::Apply(Platform& platform, bool firstBoot) const {
  for (const GuidHob& h : hobs_) platform.Hobs().AddGuidHob(h.Name, h.Data);
  PcdDatabase& pcd = platform.Pcds();
  for (const PcdSetting& p : pcds_) {
    uint64_t v = 0;
    std::memcpy(&v, p.Bytes.data(), std::min<size_t>(p.Bytes.size(), 8));
    switch (p.Type) {
      case PcdType::Uint8: pcd.Set8(p.Key, static_cast<uint8_t>(v)); break;
      case PcdType::Uint16: pcd.Set16(p.Key, static_cast<uint16_t>(v)); break;
      case PcdType::Uint32: pcd.Set32(p.Key, static_cast<uint32_t>(v)); break;
      case PcdType::Uint64: pcd.Set64(p.Key, v); break;
      case PcdType::Boolean: pcd.SetBool(p.Key, v != 0); break;
      case PcdType::Pointer: pcd.SetPtr(p.Key, p.Bytes, p.MaxSize); break;
    }
  }
  for (const InitialVariable& v : variables_) {
    const bool nonVolatile = v.Attributes & EFI_VARIABLE_NON_VOLATILE;
    if (nonVolatile && !firstBoot) continue;  // the store of the previous boot has it, or its fate
    platform.Variables().Put(v.Name, v.Guid, v.Attributes, v.Data);
  }
  if (secureBootState_) platform.Variables().PublishSecureBootState(*secureBootState_);
}

}  // namespace sim::machine
