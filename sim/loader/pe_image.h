// PE32+ images: header parsing, mapping into executable memory, base relocation and the HII
// package list of the resource section.
//
// ParsePeHeaders validates every header field it uses against the file size before it is used;
// PeImage::Load maps a parsed file the way a DXE core's image loader does: headers and sections
// copied into fresh RW pages, base relocations applied for the address the pages got, then each
// page given the protection of the section that covers it (code RX, writable data RW, the rest R).
//
//   std::unique_ptr<PeImage> image;
//   std::string why;
//   if (PeImage::Load(fileBytes, image, &why) != EFI_SUCCESS) { ... why says what was wrong ... }
//   EFI_STATUS s = image->Entry()(imageHandle, systemTable);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"
#include "uefi/protocols/hii.h"
#include "uefi/protocols/pe.h"
#include "uefi/system_table.h"

namespace sim::loader {

// Subsystems of EFI images.
inline constexpr uint16_t kSubsystemEfiApplication = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
inline constexpr uint16_t kSubsystemEfiRuntimeDriver = EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;

// The memory types an image's code and data live in, by subsystem: 10 loader code/data, 11 boot
// services code/data, 12 runtime services code/data. False for any other subsystem.
bool MemoryTypesForSubsystem(uint16_t subsystem, EFI_MEMORY_TYPE& code, EFI_MEMORY_TYPE& data);

// True for the subsystems that are drivers (stay resident after a successful entry).
constexpr bool IsDriverSubsystem(uint16_t subsystem) {
  return subsystem == kSubsystemEfiBootServiceDriver || subsystem == kSubsystemEfiRuntimeDriver;
}

// True when the bytes start like a PE file (an MS-DOS header); says nothing about validity.
bool LooksLikePe(std::span<const uint8_t> file);

struct PeDataDirectory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t RawOffset = 0;
  uint32_t RawSize = 0;
  uint32_t Characteristics = 0;
  // Bytes the section occupies in the mapped image.
  uint32_t Extent() const { return VirtualSize != 0 ? VirtualSize : RawSize; }
};

inline constexpr uint32_t kSectionExecute = EFI_IMAGE_SCN_MEM_EXECUTE;
inline constexpr uint32_t kSectionWrite = EFI_IMAGE_SCN_MEM_WRITE;

struct PeHeaders {
  uint16_t Machine = 0;
  uint16_t FileCharacteristics = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  uint64_t ImageBase = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t AddressOfEntryPoint = 0;
  PeDataDirectory Export;
  PeDataDirectory Resource;
  PeDataDirectory Security;  // a file offset, not an RVA
  PeDataDirectory BaseReloc;
  std::vector<PeSection> Sections;
};

// Parses and validates the headers of a PE32+ x64 EFI image.
// Returns EFI_SUCCESS; EFI_UNSUPPORTED when the file is a well-formed PE image this platform
// cannot run (another machine type, a PE32 image, a subsystem other than 10, 11, 12);
// EFI_LOAD_ERROR when it is malformed (a field pointing outside the file or the image,
// overlapping sections, an entry point outside executable code). `why`, when given, receives a
// one-line reason on failure.
EFI_STATUS ParsePeHeaders(std::span<const uint8_t> file, PeHeaders& out, std::string* why = nullptr);

// A PE32+ image mapped into this process, relocated and protected, ready to be called.
class PeImage {
 public:
  // Parses, maps and relocates `file`. Statuses as ParsePeHeaders, plus EFI_LOAD_ERROR for a
  // relocation block past its section or a relocation of a type other than ABSOLUTE and DIR64,
  // and EFI_OUT_OF_RESOURCES when no memory could be mapped.
  static EFI_STATUS Load(std::span<const uint8_t> file, std::unique_ptr<PeImage>& out, std::string* why = nullptr);

  ~PeImage();
  PeImage(const PeImage&) = delete;
  PeImage& operator=(const PeImage&) = delete;

  void* Base() const { return base_; }
  uint64_t Size() const { return headers_.SizeOfImage; }
  uint16_t Subsystem() const { return headers_.Subsystem; }
  const PeHeaders& Headers() const { return headers_; }
  EFI_IMAGE_ENTRY_POINT Entry() const;
  // The number of DIR64 fixups applied when the image was mapped.
  size_t RelocationsApplied() const { return relocationsApplied_; }
  // The HII package list the resource section carries, inside the mapped image, or nullptr.
  const EFI_HII_PACKAGE_LIST_HEADER* HiiPackageList() const { return hii_; }
  // The mapped address of the exported symbol `name` when the export directory holds it and the
  // symbol has `size` bytes inside one section whose characteristics include `characteristics`
  // (kSectionWrite for a variable the loader sets); nullptr otherwise (no export directory, a
  // directory that does not hold together, a forwarder, a symbol outside such a section).
  void* FindExport(const char* name, size_t size, uint32_t characteristics = 0) const;

 private:
  PeImage() = default;
  EFI_STATUS Map(std::span<const uint8_t> file, std::string* why);
  EFI_STATUS Relocate(std::string* why);
  void FindHiiPackageList();
  EFI_STATUS Protect(std::string* why);

  PeHeaders headers_;
  uint8_t* base_ = nullptr;
  size_t mappedSize_ = 0;
  size_t relocationsApplied_ = 0;
  const EFI_HII_PACKAGE_LIST_HEADER* hii_ = nullptr;
};

}  // namespace sim::loader
