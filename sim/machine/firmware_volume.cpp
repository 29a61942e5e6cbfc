/*
 * Serves a described firmware volume to UEFI callers through a table of static functions. Install
 * puts the table on a handle, and calls that need the volume get back to the owning object through
 * the table's address. Whole-file and section reads end in the same copy-out routine, so both
 * follow one set of buffer rules. The object must outlive the protocol's use, because the handle
 * refers to its members, and the volume, held by reference, must live as long.
 */
#include "sim/machine/firmware_volume.h"

#include <cstring>

namespace sim::machine {
namespace {

// Callers learn this size from the protocol table and must pass GetNextFile a key of that many
// bytes.
constexpr UINTN kKeySize = sizeof(UINTN);
constexpr size_t kMaxSectionSize = 0x00FFFFFF;  // larger sections need the extended header

}  // namespace

FirmwareVolumeProducer::FirmwareVolumeProducer(Platform& platform, const FirmwareVolume& volume)
    : platform_(platform), volume_(volume) {
  self_.Protocol = {&GetVolumeAttributes, &SetVolumeAttributes, &ReadFile, &ReadSection, &WriteFile,
                    &GetNextFile,         static_cast<UINT32>(kKeySize), nullptr, &GetInfo, &SetInfo};
  self_.Owner = this;
  path_ = loader::DevicePathBuilder().FvVol(volume.Name).End();
}

EFI_STATUS FirmwareVolumeProducer::Install() {
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // handle_ is null on the first call, so this creates the handle and the second install adds to
  // it. With the path in place first, code notified of FirmwareVolume2 can already find it.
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

std::vector<uint8_t> FirmwareVolumeProducer::FileImage(const FirmwareFile& file) {
  std::vector<uint8_t> out;
  // Padding goes before a section, not after the last one, and no header counts it. After a
  // section with 5 data bytes, whose header says 9, three zeros move the next header to offset 12.
  for (const FirmwareSection& s : file.Sections) {
    while (out.size() % 4) out.push_back(0);
    // The size field has three bytes and includes the 4-byte header, so at most 0xFFFFFB data
    // bytes go into a section.
    const size_t size = std::min(s.Data.size() + 4, kMaxSectionSize);
    out.push_back(static_cast<uint8_t>(size));
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size >> 16));
    out.push_back(s.Type);
    out.insert(out.end(), s.Data.begin(), s.Data.begin() + static_cast<long>(size - 4));
  }
  return out;
}

EFI_STATUS FirmwareVolumeProducer::HandOut(const std::vector<uint8_t>& bytes, VOID** buffer, UINTN* size) {
  if (!*buffer) {
    // The volume's own allocation, not a service call: the caller frees it with FreePool.
    if (platform_.Memory().AllocatePool(EfiBootServicesData, bytes.size() ? bytes.size() : 1, buffer, Caller::Model) !=
        EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    std::memcpy(*buffer, bytes.data(), bytes.size());
    *size = bytes.size();
    return EFI_SUCCESS;
  }
  // *size is the room on entry and the full length on return, even when the copy is cut short.
  // Reading 40 bytes into 16 copies 16, sets *size to 40 and returns the warning.
  const UINTN room = *size;
  std::memcpy(*buffer, bytes.data(), std::min<size_t>(room, bytes.size()));
  *size = bytes.size();
  return room < bytes.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolumeProducer::GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*,
                                                              EFI_FV_ATTRIBUTES* attributes) {
  if (!attributes) return EFI_INVALID_PARAMETER;
  *attributes = EFI_FV2_READ_ENABLE_CAP | EFI_FV2_READ_STATUS | EFI_FV2_LOCK_CAP | EFI_FV2_LOCK_STATUS;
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
  const FirmwareFile* file = self.volume_.File(*name);
  if (!file) return EFI_NOT_FOUND;
  const std::vector<uint8_t> bytes = FileImage(*file);
  *type = file->Type;
  *attributes = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  *authenticationStatus = file->AuthenticationStatus;
  // A null buffer asks for the size alone, while a pointer to a null buffer makes HandOut
  // allocate.
  if (!buffer) {
    *size = bytes.size();
    return EFI_SUCCESS;
  }
  return self.HandOut(bytes, buffer, size);
}

EFI_STATUS EFIAPI FirmwareVolumeProducer::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name,
                                                      EFI_SECTION_TYPE type, UINTN instance, VOID** buffer,
                                                      UINTN* size, UINT32* authenticationStatus) {
  FirmwareVolumeProducer& self = Of(This);
  if (!name || !buffer || !size || !authenticationStatus) return EFI_INVALID_PARAMETER;
  const FirmwareFile* file = self.volume_.File(*name);
  if (!file) return EFI_NOT_FOUND;
  UINTN seen = 0;
  for (const FirmwareSection& s : file->Sections) {
    if (s.Type != type && type != EFI_SECTION_ALL) continue;
    // Only sections that pass the type filter are counted. With PE32, RAW, RAW, asking for RAW
    // instance 1 skips the first RAW at count 0 and returns the second.
    if (seen++ != instance) continue;
    *authenticationStatus = file->AuthenticationStatus;
    return self.HandOut(s.Data, buffer, size);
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
  const auto& files = self.volume_.Files;
  for (; next < files.size(); ++next) {
    const FirmwareFile& f = files[next];
    // *type is both filter and result, so a caller walking with EFI_FV_FILETYPE_ALL must set it
    // again before the next call, or the walk narrows to the type just found.
    if (*type != EFI_FV_FILETYPE_ALL && f.Type != *type) continue;
    *type = f.Type;
    *name = f.Name;
    *attributes = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
    *size = FileImage(f).size();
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
