#include "sim/machine/firmware_volume.h"

#include <cstring>

namespace sim::machine {
namespace {

constexpr UINTN kKeySize = sizeof(UINTN);

fv::FileSpec Spec(const FirmwareFile& file) {
  fv::FileSpec spec;
  spec.Name = file.Name;
  spec.Type = file.Type;
  for (const FirmwareSection& s : file.Sections) spec.Sections.push_back(fv::EncodeSection(s.Type, s.Data));
  return spec;
}

}  // namespace

std::vector<uint8_t> FileBytes(const FirmwareFile& file) { return fv::EncodeFile(Spec(file)); }

bool VolumeBytes(const FirmwareVolume& volume, std::vector<uint8_t>& out, std::string* why) {
  if (!volume.Image.empty() && volume.Files.empty()) {
    out = volume.Image;
    return true;
  }
  fv::VolumeSpec spec;
  spec.Name = volume.Name;
  if (!volume.Image.empty()) {
    // Described files are written into the flashed volume after its own files: the volume is
    // laid out again with the same name, blocks and erase polarity.
    fv::ParsedVolume parsed;
    if (fv::ParseVolume(volume.Image, parsed, why) != EFI_SUCCESS) return false;
    spec.Name = parsed.Name;
    spec.ErasePolarity = parsed.ErasePolarity;
    spec.BlockSize = parsed.BlockMap.empty() ? 0x1000 : parsed.BlockMap[0].Length;
    for (const fv::ParsedFile& f : parsed.Files) {
      std::vector<uint8_t> file(f.Whole.begin(), f.Whole.end());
      file[23] = f.State;
      spec.Files.push_back(std::move(file));
    }
  }
  for (const FirmwareFile& f : volume.Files) spec.Files.push_back(FileBytes(f));
  return fv::EncodeVolume(spec, out, why);
}

FirmwareVolumeProducer::FirmwareVolumeProducer(Platform& platform, std::vector<uint8_t> image,
                                               std::map<EFI_GUID, uint32_t, fv::GuidLess> authenticationStatus)
    : platform_(platform), image_(std::move(image)), auth_(std::move(authenticationStatus)) {
  self_.Protocol = {&GetVolumeAttributes, &SetVolumeAttributes, &ReadFile, &ReadSection, &WriteFile,
                    &GetNextFile,         static_cast<UINT32>(kKeySize), nullptr, &GetInfo, &SetInfo};
  self_.Owner = this;
}

FirmwareVolumeProducer::FirmwareVolumeProducer(Platform& platform, const FirmwareVolume& volume)
    : FirmwareVolumeProducer(platform, std::vector<uint8_t>{}) {
  if (!VolumeBytes(volume, image_, &why_)) image_.clear();
  for (const FirmwareFile& f : volume.Files)
    if (f.AuthenticationStatus) auth_[f.Name] = f.AuthenticationStatus;
}

EFI_STATUS FirmwareVolumeProducer::Install() {
  if (image_.empty()) {
    if (why_.empty()) why_ = "no volume bytes";
    return EFI_VOLUME_CORRUPTED;
  }
  if (EFI_STATUS s = fv::ParseVolume(image_, parsed_, &why_); s != EFI_SUCCESS) return s;
  if (parsed_.Name) {
    path_ = loader::DevicePathBuilder().FvVol(*parsed_.Name).End();
  } else {
    // A volume without a name is known by where its bytes are.
    struct {
      UINT32 Type;
      UINT64 Start, End;
    } __attribute__((packed)) body = {EfiMemoryMappedIO, reinterpret_cast<uintptr_t>(image_.data()),
                                      reinterpret_cast<uintptr_t>(image_.data()) + parsed_.Length - 1};
    path_ = loader::DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, &body, sizeof body).End();
  }
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  EFI_STATUS s = bs->InstallProtocolInterface(&handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                              loader::AsDevicePath(path_));
  if (s != EFI_SUCCESS) return s;
  return bs->InstallProtocolInterface(&handle_, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                      &self_.Protocol);
}

FirmwareVolumeProducer& FirmwareVolumeProducer::Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This) {
  // Works only while Protocol is the first member of Self, since the two then share one address.
  return *reinterpret_cast<const Self*>(This)->Owner;
}

const fv::ParsedFile* FirmwareVolumeProducer::Find(const EFI_GUID& name) const {
  for (const fv::ParsedFile& f : parsed_.Files)
    if (f.Name == name) return &f;
  return nullptr;
}

std::vector<uint8_t> FirmwareVolumeProducer::FileImage(const FirmwareFile& file) {
  const std::vector<uint8_t> whole = FileBytes(file);
  return std::vector<uint8_t>(whole.begin() + sizeof(EFI_FFS_FILE_HEADER), whole.end());
}

EFI_FV_FILE_ATTRIBUTES FirmwareVolumeProducer::FileAttributes(const fv::ParsedFile& file) const {
  EFI_FV_FILE_ATTRIBUTES a = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  unsigned log2 = 0;
  while ((1u << log2) < file.Alignment) ++log2;
  a |= log2 & EFI_FV_FILE_ATTRIB_ALIGNMENT;
  if (file.Attributes & FFS_ATTRIB_FIXED) a |= EFI_FV_FILE_ATTRIB_FIXED;
  return a;
}

EFI_STATUS FirmwareVolumeProducer::HandOut(std::span<const uint8_t> bytes, VOID** buffer, UINTN* size) {
  if (!*buffer) {
    // The volume's own allocation, not a service call: the caller frees it with FreePool.
    if (platform_.Memory().AllocatePool(EfiBootServicesData, bytes.size() ? bytes.size() : 1, buffer, Caller::Model) !=
        EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    if (!bytes.empty()) std::memcpy(*buffer, bytes.data(), bytes.size());
    *size = bytes.size();
    return EFI_SUCCESS;
  }
  const UINTN room = *size;
  const size_t n = std::min<size_t>(room, bytes.size());
  if (n) std::memcpy(*buffer, bytes.data(), n);
  *size = bytes.size();
  return room < bytes.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolumeProducer::GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                              EFI_FV_ATTRIBUTES* attributes) {
  if (!attributes) return EFI_INVALID_PARAMETER;
  // The capability, status, lock and alignment bits share their places in the volume header's
  // attributes; the model reads the volume only, so it is locked and not writable.
  const EFI_FVB_ATTRIBUTES_2 header = Of(This).parsed_.Attributes;
  EFI_FV_ATTRIBUTES a = header & (0xFFu | 0xF000u | EFI_FVB2_ALIGNMENT);
  a &= ~(EFI_FV2_WRITE_ENABLE_CAP | EFI_FV2_WRITE_STATUS);
  a |= EFI_FV2_LOCK_CAP | EFI_FV2_LOCK_STATUS;
  *attributes = a;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolumeProducer::SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*,
                                                              EFI_FV_ATTRIBUTES*) {
  return EFI_ACCESS_DENIED;  // the volume is locked
}

EFI_STATUS EFIAPI FirmwareVolumeProducer::ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name,
                                                   VOID** buffer, UINTN* size, EFI_FV_FILETYPE* type,
                                                   EFI_FV_FILE_ATTRIBUTES* attributes, UINT32* authenticationStatus) {
  FirmwareVolumeProducer& self = Of(This);
  if (!name || !size || !type || !attributes || !authenticationStatus) return EFI_INVALID_PARAMETER;
  const fv::ParsedFile* file = self.Find(*name);
  if (!file) return EFI_NOT_FOUND;
  *type = file->Type;
  *attributes = self.FileAttributes(*file);
  auto auth = self.auth_.find(*name);
  *authenticationStatus = auth == self.auth_.end() ? 0 : auth->second;
  if (!buffer) {
    *size = file->Data.size();
    return EFI_SUCCESS;
  }
  return self.HandOut(file->Data, buffer, size);
}

EFI_STATUS EFIAPI FirmwareVolumeProducer::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name,
                                                      EFI_SECTION_TYPE type, UINTN instance, VOID** buffer,
                                                      UINTN* size, UINT32* authenticationStatus) {
  FirmwareVolumeProducer& self = Of(This);
  if (!name || !buffer || !size || !authenticationStatus) return EFI_INVALID_PARAMETER;
  const fv::ParsedFile* file = self.Find(*name);
  if (!file) return EFI_NOT_FOUND;
  if (!file->HasSections) return EFI_NOT_FOUND;
  UINTN seen = 0;
  for (const fv::ParsedSection& s : file->Sections) {
    if (s.Type != type && type != EFI_SECTION_ALL) continue;
    if (seen++ != instance) continue;
    auto auth = self.auth_.find(*name);
    *authenticationStatus = auth == self.auth_.end() ? 0 : auth->second;
    return self.HandOut(s.Body, buffer, size);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FirmwareVolumeProducer::WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY,
                                                    EFI_FV_WRITE_FILE_DATA*) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FirmwareVolumeProducer::GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* key,
                                                      EFI_FV_FILETYPE* type, EFI_GUID* name,
                                                      EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size) {
  FirmwareVolumeProducer& self = Of(This);
  if (!key || !type || !name || !attributes || !size) return EFI_INVALID_PARAMETER;
  // The key is the index of the next file to look at (zero before the first call).
  UINTN next;
  std::memcpy(&next, key, kKeySize);
  const auto& files = self.parsed_.Files;
  for (; next < files.size(); ++next) {
    const fv::ParsedFile& f = files[next];
    if (*type != EFI_FV_FILETYPE_ALL && f.Type != *type) continue;
    *type = f.Type;
    *name = f.Name;
    *attributes = self.FileAttributes(f);
    *size = f.Data.size();
    ++next;
    std::memcpy(key, &next, kKeySize);
    return EFI_SUCCESS;
  }
  std::memcpy(key, &next, kKeySize);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FirmwareVolumeProducer::GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FirmwareVolumeProducer::SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN,
                                                  const VOID*) {
  return EFI_WRITE_PROTECTED;
}

}  // namespace sim::machine
