// A firmware volume of the platform model behind EFI_FIRMWARE_VOLUME2_PROTOCOL: files with
// real encoded sections (common section header, freeform-subtype-GUID and PE32 sections, raw
// and user-interface sections), installed on a handle of its own. ReadSection returns a
// section's bytes after its common header, allocating pool when the caller passes no buffer;
// ReadFile returns a file's section stream. Writing and GetInfo answer EFI_UNSUPPORTED.
//
//   sim::FirmwareVolume fv(platform);
//   fv.AddFile(fileGuid, EFI_FV_FILETYPE_FREEFORM, {sim::FreeformSection(subtype, bytes)});
//   EFI_HANDLE h = fv.Install();
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/core/platform.h"
#include "uefi/pi_protocols.h"

namespace sim {

// Encoded sections (header included).
std::vector<uint8_t> Section(EFI_SECTION_TYPE type, const std::vector<uint8_t>& data);
std::vector<uint8_t> FreeformSection(const EFI_GUID& subtype, const std::vector<uint8_t>& data);
std::vector<uint8_t> Pe32Section(const std::vector<uint8_t>& image);

class FirmwareVolume {
 public:
  explicit FirmwareVolume(Platform& platform);
  ~FirmwareVolume();
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  void AddFile(const EFI_GUID& name, EFI_FV_FILETYPE type, const std::vector<std::vector<uint8_t>>& sections);
  // Installs the protocol (and `devicePath`, when given) on a new handle and returns it.
  EFI_HANDLE Install(const std::vector<uint8_t>& devicePath = {});
  EFI_HANDLE Handle() const { return handle_; }
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Protocol();

  // Every ReadSection call: file, section type, instance.
  struct SectionRequest {
    EFI_GUID file;
    EFI_SECTION_TYPE type;
    UINTN instance;
  };
  const std::vector<SectionRequest>& SectionRequests() const;

  struct Impl;

 private:
  Platform& platform_;
  std::unique_ptr<Impl> impl_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<uint8_t> devicePath_;
};

}  // namespace sim
