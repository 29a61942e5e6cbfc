/*
 * Builds a firmware volume in ordinary memory and presents it as a device. The constructor fills
 * the memory with ones, writes a checksummed volume header, prepares a block protocol over those
 * bytes and builds the device path. Install then puts the file protocol on a handle, with the
 * block protocol and device path as the options ask. The address of the memory is shared by the
 * block protocol, the memory-mapped path node and the HOB helpers at the end, so the buffer must
 * not move once it is built.
 */
#include "sim/devices/firmware/firmware_volume_device.h"

#include <cstring>

#include "sim/loader/device_path_util.h"

namespace sim::firmware {

namespace {

constexpr EFI_FVB_ATTRIBUTES_2 kReadOnlyMemoryMapped = 0x00000002 /* READ_STATUS */ | 0x00000001 /* READ_ENABLED */ |
                                                       0x00000800 /* MEMORY_MAPPED */;
// GetBlockSize, Read and the block map in the header all use this size and have to agree.
constexpr uint32_t kBlockSize = 0x1000;

}  // namespace

// Lives behind a unique_ptr, so its address is fixed and the Owner pointer stays valid.
struct FirmwareVolumeDevice::Impl {
  // Protocol must stay the first member, because From() casts a protocol pointer back to Iface to
  // reach Owner.
  struct Iface {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Protocol;
    Impl* Owner;
  };
  Iface fvb{};
  // Sized once in the constructor; resizing could move the bytes and leave the published addresses
  // stale.
  std::vector<uint64_t> memory;  // the volume's bytes, 8-byte aligned
  // The exact size in bytes, while memory is rounded up to whole 8-byte words: a length of 0x1001
  // takes 0x1008 bytes of storage.
  uint64_t length = 0;

  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(memory.data()); }
  static Impl* From(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* p) { return reinterpret_cast<const Iface*>(p)->Owner; }

  static EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_FVB_ATTRIBUTES_2* a) {
    if (!a) return EFI_INVALID_PARAMETER;
    *a = kReadOnlyMemoryMapped;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_FVB_ATTRIBUTES_2*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                              EFI_PHYSICAL_ADDRESS* address) {
    if (!This || !address) return EFI_INVALID_PARAMETER;
    *address = reinterpret_cast<uintptr_t>(From(This)->Bytes());
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA lba, UINTN* size,
                                        UINTN* count) {
    if (!This || !size || !count) return EFI_INVALID_PARAMETER;
    // A partial last block counts as a block. With a length of 0x1800 there are 2 blocks, so lba 1
    // reports a count of 1, the blocks from lba to the end.
    const uint64_t blocks = (From(This)->length + kBlockSize - 1) / kBlockSize;
    if (lba >= blocks) return EFI_INVALID_PARAMETER;
    *size = kBlockSize;
    *count = blocks - lba;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA lba, UINTN offset,
                                UINTN* numBytes, UINT8* buffer) {
    if (!This || !numBytes || !buffer) return EFI_INVALID_PARAMETER;
    Impl* self = From(This);
    // The offset must fall inside the block; it cannot be used to reach a later one.
    if (offset >= kBlockSize) return EFI_BAD_BUFFER_SIZE;
    const uint64_t start = lba * kBlockSize + offset;
    if (start >= self->length) return EFI_BAD_BUFFER_SIZE;
    // A read stops at the end of its block.
    UINTN n = std::min<UINTN>(*numBytes, kBlockSize - offset);
    // The volume may end before the block does. With length 0x1800, a read of 0x200 bytes at lba
    // 1, offset 0x700 starts at 0x1700, so it copies 0x100 bytes and returns EFI_BAD_BUFFER_SIZE.
    n = std::min<UINTN>(n, self->length - start);
    std::memcpy(buffer, self->Bytes() + start, n);
    // Compared before numBytes is overwritten with the count actually copied.
    const bool shortened = n != *numBytes;
    *numBytes = n;
    return shortened ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_LBA, UINTN, UINTN*, UINT8*) {
    return EFI_ACCESS_DENIED;
  }
  static EFI_STATUS EFIAPI Erase(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, ...) { return EFI_ACCESS_DENIED; }
};

FirmwareVolumeDevice::FirmwareVolumeDevice(Platform& platform, FirmwareVolumeOptions options)
    : platform_(platform), options_(options), files_(std::make_unique<FirmwareVolume>(platform)),
      impl_(std::make_unique<Impl>()) {
  // A length too small for the header is replaced by one block rather than refused. It is changed
  // in options_ because the steps below read it from there.
  if (options_.Length < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY))
    options_.Length = 0x1000;
  impl_->length = options_.Length;
  impl_->memory.assign((options_.Length + 7) / 8, ~uint64_t{0});  // erased flash reads all ones
  // The volume header: zero vector, file system GUID, FvLength at 32, "_FVH", attributes,
  // header length, checksum, no extended header, revision 2, then the block map.
  uint8_t* fv = impl_->Bytes();
  std::memset(fv, 0, 16);
  std::memcpy(fv + 16, &EFI_FIRMWARE_FILE_SYSTEM2_GUID, 16);
  std::memcpy(fv + 32, &options_.Length, 8);
  std::memcpy(fv + 40, "_FVH", 4);
  const uint32_t attributes = kReadOnlyMemoryMapped;
  std::memcpy(fv + 44, &attributes, 4);
  // 56 bytes of fixed fields plus 16 bytes of block map. It must be even, as the checksum loop
  // takes two bytes at a time.
  const uint16_t headerLength = 72;
  std::memcpy(fv + 48, &headerLength, 2);
  std::memset(fv + 50, 0, 2);  // checksum, fixed below
  std::memset(fv + 52, 0, 3);  // ExtHeaderOffset 0, reserved
  fv[55] = 2;
  // One entry of block count and block size, then a zero pair that ends the map: a length of
  // 0x4000 gives {4, 0x1000, 0, 0}.
  const uint32_t blockMap[4] = {static_cast<uint32_t>((options_.Length + kBlockSize - 1) / kBlockSize), kBlockSize, 0, 0};
  std::memcpy(fv + 56, blockMap, sizeof(blockMap));
  // The 16-bit words of the header must add up to zero. The sum is taken while the checksum field
  // is still zero and its negative is stored: a sum of 0x1234 gives 0xEDCC. A header field changed
  // after this point would break it.
  uint16_t sum = 0;
  for (int i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + (fv[i] | (fv[i + 1] << 8)));
  const uint16_t checksum = static_cast<uint16_t>(0x10000 - sum);
  std::memcpy(fv + 50, &checksum, 2);

  impl_->fvb.Protocol = {Impl::GetAttributes, Impl::SetAttributes, Impl::GetPhysicalAddress, Impl::GetBlockSize,
                         Impl::Read, Impl::Write, Impl::Erase, options_.Parent};
  impl_->fvb.Owner = impl_.get();

  loader::DevicePathBuilder b;
  if (options_.MemoryMapped) {
    uint8_t body[20];
    const uint32_t type = 11;  // EfiMemoryMappedIO
    // The end address is inclusive: a start of 0x100000 with length 0x1000 ends at 0x100FFF.
    // Base() is usable here because the memory was allocated above.
    const uint64_t start = Base(), end = Base() + options_.Length - 1;
    std::memcpy(body, &type, 4);
    std::memcpy(body + 4, &start, 8);
    std::memcpy(body + 12, &end, 8);
    b.Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, body, sizeof(body));
  }
  b.FvVol(options_.Name);
  devicePath_ = b.End();
}

FirmwareVolumeDevice::~FirmwareVolumeDevice() = default;

uint64_t FirmwareVolumeDevice::Base() const { return reinterpret_cast<uintptr_t>(impl_->memory.data()); }

// The interfaces installed are pointers into this object, so it has to outlive their use.
EFI_HANDLE FirmwareVolumeDevice::Install() {
  ModelScope scope(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // The argument list ends at the first null pointer. A protocol that is not wanted therefore
  // cannot be passed as null, and each combination of options needs its own call.
  const EFI_GUID* none = nullptr;
  if (options_.WithBlockProtocol && options_.WithDevicePath) {
    bs->InstallMultipleProtocolInterfaces(&handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, devicePath_.data(),
                                          &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &impl_->fvb.Protocol,
                                          &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, files_->Protocol(), none);
  } else if (options_.WithDevicePath) {
    bs->InstallMultipleProtocolInterfaces(&handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, devicePath_.data(),
                                          &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, files_->Protocol(), none);
  } else if (options_.WithBlockProtocol) {
    bs->InstallMultipleProtocolInterfaces(&handle_, &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, &impl_->fvb.Protocol,
                                          &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, files_->Protocol(), none);
  } else {
    bs->InstallMultipleProtocolInterfaces(&handle_, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, files_->Protocol(), none);
  }
  return handle_;
}

// Starts from the volume's path as built in the constructor, so it works even when the path was
// not installed on the handle.
std::vector<uint8_t> FirmwareVolumeDevice::FilePath(const EFI_GUID& file) const {
  loader::DevicePathBuilder b;
  b.Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(devicePath_.data()));
  b.FvFile(file);
  return b.End();
}

void AddFvHob2(HobListBuilder& hobs, const FirmwareVolumeDevice& volume, const EFI_GUID& from, const EFI_GUID& file) {
  hobs.AddFirmwareVolume2(volume.Base(), volume.Length(), from, file);
}

void AddFvHob3(HobListBuilder& hobs, const FirmwareVolumeDevice& volume, bool extracted, const EFI_GUID& from,
               const EFI_GUID& file, uint32_t authenticationStatus) {
  // The builder takes the authentication status before the extracted flag, the reverse of this
  // function's own parameters.
  hobs.AddFirmwareVolume3(volume.Base(), volume.Length(), authenticationStatus, extracted, from, file);
}

}  // namespace sim::firmware
