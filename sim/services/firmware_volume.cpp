/*
 * Encodes firmware sections into byte vectors and serves files built from them through a firmware
 * volume protocol. The protocol functions are static, so those that need the files recover their
 * Impl from the interface pointer they are called with. AddFile joins a file's sections into one
 * padded stream; ReadFile hands out that stream whole, while ReadSection walks its headers to pick
 * one section. Both pass their result through Deliver, which needs the platform's boot services
 * when it has to allocate. Install publishes pointers into this object, so it must outlive their
 * use, and the destructor withdraws them.
 */
#include "sim/services/firmware_volume.h"

#include <cstring>

#include "uefi/device_path.h"

namespace sim {

// The size field counts the header as well as the data: 10 data bytes give 14, stored as 0E 00 00
// in front of the type byte.
std::vector<uint8_t> Section(EFI_SECTION_TYPE type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b;
  const size_t small = data.size() + sizeof(EFI_COMMON_SECTION_HEADER);
  // 0xFFFFFF in the 24-bit field announces the extended header, so a section of exactly that total
  // size has to take the long form too. There the real size follows as 32 bits and counts the
  // larger header.
  if (small < 0xFFFFFF) {
    b = {static_cast<uint8_t>(small), static_cast<uint8_t>(small >> 8), static_cast<uint8_t>(small >> 16), type};
  } else {
    const uint32_t big = static_cast<uint32_t>(data.size() + sizeof(EFI_COMMON_SECTION_HEADER2));
    b = {0xFF, 0xFF, 0xFF, type};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(big >> (8 * i)));
  }
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The subtype GUID is placed in front of the data as part of the section body. A reader that asks
// ReadSection for this section therefore gets 16 GUID bytes before the payload.
std::vector<uint8_t> FreeformSection(const EFI_GUID& subtype, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body(sizeof(EFI_GUID));
  std::memcpy(body.data(), &subtype, sizeof(EFI_GUID));
  body.insert(body.end(), data.begin(), data.end());
  return Section(EFI_SECTION_FREEFORM_SUBTYPE_GUID, body);
}

std::vector<uint8_t> Pe32Section(const std::vector<uint8_t>& image) { return Section(EFI_SECTION_PE32, image); }

struct FirmwareVolume::Impl {
  // Protocol has to stay the first member: From casts the protocol pointer straight to Iface to
  // reach Owner.
  struct Iface {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
    Impl* Owner;
  } iface;
  struct File {
    EFI_GUID name;
    EFI_FV_FILETYPE type;
    std::vector<uint8_t> stream;  // sections back to back, each 4-byte aligned
  };
  // The order of insertion matters, because GetNextFile uses an index into this vector as its
  // search key.
  std::vector<File> files;
  std::vector<SectionRequest> requests;
  Platform* platform = nullptr;

  static Impl* From(const EFI_FIRMWARE_VOLUME2_PROTOCOL* p) { return reinterpret_cast<const Iface*>(p)->Owner; }
  // When two files share a name, the first one added wins. The pointer refers into the vector, so
  // it holds only until another file is added.
  const File* Find(const EFI_GUID* name) const {
    for (const File& f : files)
      if (f.name == *name) return &f;
    return nullptr;
  }

  // Hands `data` to the caller: into a pool buffer of our own when *buffer is NULL, else into
  // the caller's (truncated, with a warning, when it is short).
  EFI_STATUS Deliver(const uint8_t* data, size_t size, VOID** buffer, UINTN* bufferSize) {
    // On this path the size passed in is ignored, and the caller becomes the owner of the pool
    // buffer.
    if (*buffer == nullptr) {
      VOID* p = nullptr;
      const EFI_STATUS s = platform->BootServices()->AllocatePool(EfiBootServicesData, size, &p);
      if (EFI_ERROR(s)) return EFI_OUT_OF_RESOURCES;
      std::memcpy(p, data, size);
      *buffer = p;
      *bufferSize = size;
      return EFI_SUCCESS;
    }
    // A short buffer still receives as much as fits. With room for 8 bytes and 20 to deliver, 8
    // are copied, the size becomes 20 and the result is a warning, which EFI_ERROR does not treat
    // as a failure.
    const size_t n = *bufferSize < size ? *bufferSize : size;
    std::memcpy(*buffer, data, n);
    // Must be worked out before the caller's size is overwritten with the full size.
    const bool shorter = *bufferSize < size;
    *bufferSize = size;
    return shorter ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  }

  // Reports a fixed state with reading enabled and no write capability, in line with WriteFile and
  // SetVolumeAttributes refusing their calls.
  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES* a) {
    if (a == nullptr) return EFI_INVALID_PARAMETER;
    *a = EFI_FV2_READ_STATUS | EFI_FV2_READ_ENABLE_CAP | EFI_FV2_READ_DISABLE_CAP;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name, VOID** buffer,
                                    UINTN* size, EFI_FV_FILETYPE* type, EFI_FV_FILE_ATTRIBUTES* attributes,
                                    UINT32* authentication) {
    if (name == nullptr || size == nullptr || type == nullptr || attributes == nullptr || authentication == nullptr)
      return EFI_INVALID_PARAMETER;
    Impl* self = From(This);
    const File* f = self->Find(name);
    if (f == nullptr) return EFI_NOT_FOUND;
    *type = f->type;
    *attributes = 0;
    *authentication = 0;
    // A null `buffer` asks only for the size and type. That differs from a valid `buffer` pointing
    // to null, which makes Deliver allocate.
    if (buffer == nullptr) {
      *size = f->stream.size();
      return EFI_SUCCESS;
    }
    return self->Deliver(f->stream.data(), f->stream.size(), buffer, size);
  }
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name,
                                       EFI_SECTION_TYPE type, UINTN instance, VOID** buffer, UINTN* size,
                                       UINT32* authentication) {
    if (name == nullptr || buffer == nullptr || size == nullptr || authentication == nullptr)
      return EFI_INVALID_PARAMETER;
    Impl* self = From(This);
    // Logged before the lookup, so requests for absent files or sections are recorded as well;
    // calls rejected for null arguments are not.
    self->requests.push_back({*name, type, instance});
    const File* f = self->Find(name);
    if (f == nullptr) return EFI_NOT_FOUND;
    const std::vector<uint8_t>& s = f->stream;
    size_t pos = 0;
    UINTN seen = 0;
    while (pos + sizeof(EFI_COMMON_SECTION_HEADER) <= s.size()) {
      size_t length = s[pos] | (s[pos + 1] << 8) | (size_t(s[pos + 2]) << 16);
      size_t header = sizeof(EFI_COMMON_SECTION_HEADER);
      if (length == 0xFFFFFF) {
        // The extended size sits in bytes 4 to 7, so the longer header must fit before they are
        // read.
        if (pos + sizeof(EFI_COMMON_SECTION_HEADER2) > s.size()) break;
        length = s[pos + 4] | (s[pos + 5] << 8) | (size_t(s[pos + 6]) << 16) | (size_t(s[pos + 7]) << 24);
        header = sizeof(EFI_COMMON_SECTION_HEADER2);
      }
      // A length below the header size would make the payload size wrap around, and a zero length
      // would keep the walk in place. Comparing with the bytes left avoids an overflowing sum. A
      // bad length ends the walk as not found.
      if (length < header || length > s.size() - pos) break;
      // `seen` advances only when the type matches, so `instance` counts sections of the requested
      // type from zero. In a stream of types A, B, B, asking for B with instance 1 selects the
      // third section.
      if (s[pos + 3] == type && seen++ == instance) {
        *authentication = 0;
        return self->Deliver(s.data() + pos + header, length - header, buffer, size);
      }
      // Rounds up to the alignment that AddFile pads to: a section of 14 bytes is followed by the
      // next one at offset 16.
      pos += (length + 3) & ~size_t{3};
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY,
                                     EFI_FV_WRITE_FILE_DATA*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* key, EFI_FV_FILETYPE* type,
                                       EFI_GUID* name, EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size) {
    if (key == nullptr || type == nullptr || name == nullptr || attributes == nullptr || size == nullptr)
      return EFI_INVALID_PARAMETER;
    Impl* self = From(This);
    // The key is the index of the next file to examine. It is copied with memcpy because the
    // caller's buffer need not be aligned for a UINT64.
    UINT64 index;
    std::memcpy(&index, key, sizeof(index));  // 0 before the first call
    for (; index < self->files.size(); ++index) {
      const File& f = self->files[index];
      // `type` is both filter and result. After a search with EFI_FV_FILETYPE_ALL it holds the
      // found file's type, so the caller must set it again before the next call to keep seeing
      // every type.
      if (*type != EFI_FV_FILETYPE_ALL && f.type != *type) continue;
      *type = f.type;
      *name = f.name;
      *attributes = 0;
      *size = f.stream.size();
      // Stores the position after the returned file, so the next call resumes there. When nothing
      // matches, the key is left as it was.
      ++index;
      std::memcpy(key, &index, sizeof(index));
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) {
    return EFI_UNSUPPORTED;
  }
};

// The interface table is filled in the protocol's member order. sizeof(UINT64) is the key size
// callers must provide for GetNextFile. Impl lives on the heap, so its address stays fixed for
// Owner.
FirmwareVolume::FirmwareVolume(Platform& platform) : platform_(platform), impl_(std::make_unique<Impl>()) {
  impl_->platform = &platform;
  impl_->iface = {{Impl::GetVolumeAttributes, Impl::SetVolumeAttributes, Impl::ReadFile, Impl::ReadSection,
                   Impl::WriteFile, Impl::GetNextFile, sizeof(UINT64), nullptr, Impl::GetInfo, Impl::SetInfo},
                  impl_.get()};
}

// Does nothing if Install never produced a handle or if another platform is current by now. The
// uninstall calls must name the same interface pointers that were installed, and these members are
// still alive while the body runs.
FirmwareVolume::~FirmwareVolume() {
  if (handle_ == nullptr || Platform::Current() != &platform_) return;
  ModelScope scope(platform_);
  platform_.BootServices()->UninstallProtocolInterface(handle_, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                                       &impl_->iface.Protocol);
  if (!devicePath_.empty())
    platform_.BootServices()->UninstallProtocolInterface(handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, devicePath_.data());
}

// Each section, the last one included, is padded with zeros to a multiple of 4, which ReadSection
// relies on to find the next header. Sections must arrive already encoded. Files may also be added
// after Install, since the protocol functions read the vector at call time.
void FirmwareVolume::AddFile(const EFI_GUID& name, EFI_FV_FILETYPE type,
                             const std::vector<std::vector<uint8_t>>& sections) {
  Impl::File f{name, type, {}};
  for (const auto& s : sections) {
    f.stream.insert(f.stream.end(), s.begin(), s.end());
    while (f.stream.size() % 4 != 0) f.stream.push_back(0);
  }
  impl_->files.push_back(std::move(f));
}

EFI_HANDLE FirmwareVolume::Install(const std::vector<uint8_t>& devicePath) {
  ModelScope scope(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  bs->InstallProtocolInterface(&handle_, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                               &impl_->iface.Protocol);
  if (!devicePath.empty()) {
    // The protocol database keeps the pointer and not the bytes, so the path is copied into a
    // member that lives as long as this object.
    devicePath_ = devicePath;
    bs->InstallProtocolInterface(&handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, devicePath_.data());
  }
  return handle_;
}

EFI_FIRMWARE_VOLUME2_PROTOCOL* FirmwareVolume::Protocol() { return &impl_->iface.Protocol; }
const std::vector<FirmwareVolume::SectionRequest>& FirmwareVolume::SectionRequests() const {
  return impl_->requests;
}

}  // namespace sim
