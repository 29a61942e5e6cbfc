#include "sim/services/measurement/measurement_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "sim/devices/storage/device_paths.h"
#include "sim/devices/storage/partition_table.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/misc.h"

namespace sim::measurement {
namespace {

// The protocol's members take no This: the installed service is found here.
MeasurementService* gCurrent = nullptr;

// With no installed service the answer is EFI_NOT_READY, so a caller that kept the protocol
// pointer past Uninstall gets an error.
EFI_STATUS EFIAPI MeasurePeImageThunk(UINT8 Mode, const VOID* ImageBuffer, UINTN ImageSize,
                                      EFI_PHYSICAL_ADDRESS ImageAddress, UINT16 ImageType, UINT64 Reserved,
                                      const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (gCurrent == nullptr) return EFI_NOT_READY;
  return gCurrent->MeasurePeImage(Mode, ImageBuffer, ImageSize, ImageAddress, ImageType, Reserved, DevicePath);
}
EFI_STATUS EFIAPI MeasureGptOfDiskThunk(const EFI_DEVICE_PATH_PROTOCOL* DiskDevicePath) {
  if (gCurrent == nullptr) return EFI_NOT_READY;
  return gCurrent->MeasureGptOfDisk(DiskDevicePath);
}

// EFI_TCG_PROTOCOL: StatusCheck, HashAll, LogEvent, PassThroughToTpm, HashLogExtendEvent. Only
// its presence is used on this platform.
EFI_STATUS EFIAPI TcgUnsupported() { return EFI_UNSUPPORTED; }
struct TcgProtocol {
  EFI_STATUS(EFIAPI* Members[5])();
};
TcgProtocol gTcg = {{TcgUnsupported, TcgUnsupported, TcgUnsupported, TcgUnsupported, TcgUnsupported}};

// Hashes the parts as one continuous stream, so splitting the same bytes differently gives the
// same digest. ok carries the first failure past the remaining steps, the context is still freed,
// and the result is then an empty vector.
std::vector<uint8_t> Sha256(const std::vector<std::span<const uint8_t>>& parts) {
  std::vector<uint8_t> digest(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const auto& p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1 && length == 32;
  EVP_MD_CTX_free(ctx);
  if (!ok) digest.clear();
  return digest;
}

// The offset is compared first because s.size() - offset would wrap for a larger one. With 100
// bytes, a uint32_t at 96 fits and one at 97 does not. memcpy allows unaligned offsets, and out is
// untouched on failure.
template <class T> bool ReadAt(std::span<const uint8_t> s, uint64_t offset, T& out) {
  if (offset > s.size() || sizeof(T) > s.size() - offset) return false;
  std::memcpy(&out, s.data() + offset, sizeof(T));
  return true;
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Collects spans to hash in order: the headers with their gaps, raw section data, then trailing
// bytes. The spans point into the image, so it must stay unchanged until Sha256 returns.
// MeasurePeImage takes an empty result as the cue to hash the whole buffer.
std::vector<uint8_t> AuthenticodeSha256(const uint8_t* image, size_t size) {
  const std::span<const uint8_t> file(image, image == nullptr ? 0 : size);
  uint16_t dos = 0;
  uint32_t pe = 0, signature = 0;
  if (!ReadAt(file, 0, dos)) return {};
  // Without the 0x5A4D mark pe stays 0, so a file that begins directly with the PE signature is
  // accepted too.
  if (dos == 0x5A4D && !ReadAt(file, 60, pe)) return {};
  if (!ReadAt(file, pe, signature) || signature != 0x00004550) return {};
  uint16_t sections = 0, optionalSize = 0, magic = 0;
  if (!ReadAt(file, uint64_t(pe) + 6, sections) || !ReadAt(file, uint64_t(pe) + 20, optionalSize) ||
      !ReadAt(file, uint64_t(pe) + 24, magic))
    return {};
  if (magic != 0x10B && magic != 0x20B) return {};
  const bool pe32 = magic == 0x10B;
  uint32_t sizeOfHeaders = 0, rvaCount = 0, certOffset = 0, certSize = 0;
  // The data directories start 96 (PE32) or 112 (PE32+) bytes into the optional header, which is
  // at pe + 24. Entry 4, the certificate table, is 4 * 8 bytes further: 24 + 96 + 32 = 152, or 24
  // + 112 + 32 = 168.
  const uint64_t certEntry = uint64_t(pe) + (pe32 ? 152 : 168);
  if (!ReadAt(file, uint64_t(pe) + 84, sizeOfHeaders) || !ReadAt(file, uint64_t(pe) + (pe32 ? 116 : 132), rvaCount))
    return {};
  if (rvaCount > 4 && (!ReadAt(file, certEntry, certOffset) || !ReadAt(file, certEntry + 4, certSize))) return {};
  if (rvaCount <= 4) certSize = 0;
  const uint64_t checksum = uint64_t(pe) + 88;
  if (sizeOfHeaders > file.size() || sizeOfHeaders < checksum + 4) return {};
  std::vector<std::span<const uint8_t>> parts;
  // Signing a file changes its checksum and certificate entry, so hashing those bytes would give
  // the signed and the unsigned file different digests.
  parts.push_back(file.subspan(0, checksum));
  if (rvaCount <= 4) {
    parts.push_back(file.subspan(checksum + 4, sizeOfHeaders - (checksum + 4)));
  } else {
    if (sizeOfHeaders < certEntry + 8) return {};
    parts.push_back(file.subspan(checksum + 4, certEntry - (checksum + 4)));
    parts.push_back(file.subspan(certEntry + 8, sizeOfHeaders - (certEntry + 8)));
  }
  struct Raw {
    uint32_t Pointer, Size;
  };
  std::vector<Raw> raw;
  const uint64_t table = uint64_t(pe) + 24 + optionalSize;
  for (uint16_t i = 0; i < sections; ++i) {
    Raw r{};
    if (!ReadAt(file, table + i * 40ull + 20, r.Pointer) || !ReadAt(file, table + i * 40ull + 16, r.Size)) return {};
    if (r.Size != 0) raw.push_back(r);
  }
  // The section table need not be in file order. Sections with the same pointer keep their table
  // order.
  std::stable_sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.Pointer < b.Pointer; });
  uint64_t hashed = sizeOfHeaders;
  for (const Raw& r : raw) {
    if (uint64_t(r.Pointer) + r.Size > file.size()) return {};
    parts.push_back(file.subspan(r.Pointer, r.Size));
    hashed += r.Size;
  }
  // Adds what follows the headers and sections, short of the certificate data at the end. With a
  // 10000-byte file, 1024 header bytes, 8000 section bytes and 500 certificate bytes, hashed is
  // 9024 and the 476 bytes from there are added.
  if (hashed + certSize < file.size()) parts.push_back(file.subspan(hashed, file.size() - certSize - hashed));
  return Sha256(parts);
}

MeasurementService::~MeasurementService() {
  if (gCurrent == this) gCurrent = nullptr;
}

// gCurrent and the protocol's members are set before the protocol is published, since a driver may
// call it as soon as it appears. Pending GPT failures and the count over all boots carry over.
void MeasurementService::Install(Platform& platform) {
  platform_ = &platform;
  gCurrent = this;
  measuredDisks_.clear();
  requests_.clear();
  events_.clear();
  protocol_.MeasurePeImage = MeasurePeImageThunk;
  protocol_.Reserved = nullptr;
  protocol_.MeasureGptOfDisk = MeasureGptOfDiskThunk;
  handle_ = nullptr;
  endOfDxe_ = nullptr;
  ModelScope model(platform);
  if (options_.AvailableFromEndOfDxe) {
    platform.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, this,
                                           &EFI_END_OF_DXE_EVENT_GROUP_GUID, &endOfDxe_);
    return;
  }
  InstallProtocol();
}

void EFIAPI MeasurementService::OnEndOfDxe(EFI_EVENT event, void* context) {
  auto* self = static_cast<MeasurementService*>(context);
  if (self->platform_ == nullptr) return;
  ModelScope model(*self->platform_);
  // Closing the event makes this a one-time notification, so a later signal of the group does not
  // install the protocol again.
  self->platform_->BootServices()->CloseEvent(event);
  self->endOfDxe_ = nullptr;
  self->InstallProtocol();
}

void MeasurementService::InstallProtocol() {
  EFI_BOOT_SERVICES* bs = platform_->BootServices();
  bs->InstallMultipleProtocolInterfaces(&handle_, &IMAGE_MEASUREMENT_SERVICE_PROTOCOL_GUID, &protocol_, nullptr);
  if (options_.InstallTcgProtocol) {
    EFI_HANDLE tcg = nullptr;
    bs->InstallMultipleProtocolInterfaces(&tcg, &EFI_TCG_PROTOCOL_GUID, &gTcg, nullptr);
  }
}

void MeasurementService::Uninstall(Platform&) {
  if (gCurrent == this) gCurrent = nullptr;
  platform_ = nullptr;
  handle_ = nullptr;
  endOfDxe_ = nullptr;
  measuredDisks_.clear();
}

// mode and reserved are recorded but do not affect the result. The type picks the PCR and event
// type; one outside 10 to 12 leaves a request with EFI_UNSUPPORTED and no event.
EFI_STATUS MeasurementService::MeasurePeImage(uint8_t mode, const void* buffer, uint64_t size, uint64_t address,
                                              uint16_t type, uint64_t reserved, const EFI_DEVICE_PATH_PROTOCOL* path) {
  MeasurementRequest r{.Kind = RequestKind::PeImage, .Mode = mode, .ImageBuffer = buffer, .ImageSize = size,
                       .ImageAddress = address, .ImageType = type, .Reserved = reserved};
  ++allRequests_;
  size_t pathSize = 0;
  if (path != nullptr) {
    pathSize = storage::DevicePathSize(path);
    r.HasDevicePath = true;
    r.DevicePath = storage::CopyDevicePath(path);
  }
  if (buffer == nullptr || size == 0 || (path != nullptr && pathSize == 0)) {
    r.Status = EFI_INVALID_PARAMETER;
    requests_.push_back(std::move(r));
    return EFI_INVALID_PARAMETER;
  }
  MeasurementEvent e;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  e.Digest = AuthenticodeSha256(bytes, size);
  if (e.Digest.empty()) e.Digest = Sha256({std::span<const uint8_t>(bytes, size)});
  if (type == 10) {
    e.Pcr = 4, e.EventType = EV_EFI_BOOT_SERVICES_APPLICATION;
  } else if (type == 11) {
    e.Pcr = 2, e.EventType = EV_EFI_BOOT_SERVICES_DRIVER;
  } else if (type == 12) {
    e.Pcr = 2, e.EventType = EV_EFI_RUNTIME_SERVICES_DRIVER;
  } else {
    r.Status = EFI_UNSUPPORTED;
    requests_.push_back(std::move(r));
    return EFI_UNSUPPORTED;
  }
  // EFI_IMAGE_LOAD_EVENT: location, length, link-time address, device path length, device path.
  PutU64(e.EventData, reinterpret_cast<uintptr_t>(buffer));
  PutU64(e.EventData, size);
  PutU64(e.EventData, address);
  PutU64(e.EventData, r.DevicePath.size());
  e.EventData.insert(e.EventData.end(), r.DevicePath.begin(), r.DevicePath.end());
  events_.push_back(std::move(e));
  requests_.push_back(std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS MeasurementService::MeasureGptOfDisk(const EFI_DEVICE_PATH_PROTOCOL* path) {
  MeasurementRequest r{.Kind = RequestKind::GptOfDisk};
  ++allRequests_;
  r.Status = [&]() -> EFI_STATUS {
    if (path == nullptr || platform_ == nullptr) return EFI_INVALID_PARAMETER;
    if (storage::DevicePathSize(path) == 0) return EFI_INVALID_PARAMETER;
    r.HasDevicePath = true;
    r.DevicePath = storage::CopyDevicePath(path);
    // An armed failure is used up after the path checks but before the disk is looked up. A
    // malformed path therefore does not consume one, and even a disk already measured can fail.
    if (failGpt_ > 0) {
      --failGpt_;
      return failGptStatus_;
    }
    ModelScope model(*platform_);
    // LocateDevicePath moves remaining past the part it matched, inside r.DevicePath's own
    // storage, so that vector must not change while remaining is in use.
    EFI_DEVICE_PATH_PROTOCOL* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(r.DevicePath.data());
    EFI_HANDLE disk = nullptr;
    if (EFI_ERROR(platform_->BootServices()->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &disk)))
      return EFI_NOT_FOUND;
    // The path must name the disk itself, not a device above it.
    if (remaining->Type != END_DEVICE_PATH_TYPE) return EFI_NOT_FOUND;
    if (std::find(measuredDisks_.begin(), measuredDisks_.end(), disk) != measuredDisks_.end()) return EFI_SUCCESS;
    const EFI_STATUS s = MeasureGpt(disk);
    // Only a success is remembered, so a disk that failed is read again at the next request.
    if (s == EFI_SUCCESS) measuredDisks_.push_back(disk);
    return s;
  }();
  requests_.push_back(r);
  return r.Status;
}

EFI_STATUS MeasurementService::MeasureGpt(EFI_HANDLE disk) {
  EFI_BOOT_SERVICES* bs = platform_->BootServices();
  void* iface = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(disk, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface)) || iface == nullptr)
    return EFI_NOT_FOUND;
  auto* io = static_cast<EFI_BLOCK_IO_PROTOCOL*>(iface);
  const EFI_BLOCK_IO_MEDIA* media = io->Media;
  if (media == nullptr || !media->MediaPresent || media->LogicalPartition) return EFI_NOT_FOUND;
  const uint32_t blockSize = media->BlockSize;
  if (blockSize < 512 || blockSize > 0x10000 || media->LastBlock < 2) return EFI_NOT_FOUND;
  std::vector<uint8_t> block(blockSize);
  // Only a disk whose LBA 0 holds a protective MBR has a GPT, as the partition driver decides: a
  // legacy MBR disk that still carries an old GPT header is partitioned by its MBR, and its stale
  // table is not measured.
  if (EFI_ERROR(io->ReadBlocks(io, media->MediaId, 0, block.size(), block.data()))) return EFI_DEVICE_ERROR;
  auto mbr = storage::ParseMbr(block, media->LastBlock + 1);
  if (!mbr || !mbr->protective) return EFI_NOT_FOUND;
  if (EFI_ERROR(io->ReadBlocks(io, media->MediaId, 1, block.size(), block.data()))) return EFI_DEVICE_ERROR;
  // The header parser checks the signature, the header size and CRC32, and every LBA and size.
  auto header = storage::ParseGptHeader(block, 1, media->LastBlock);
  if (!header) return EFI_VOLUME_CORRUPTED;
  const uint64_t arrayBytes = header->EntryArrayBytes();
  constexpr uint64_t kMaxArrayBytes = 1u << 20;
  if (arrayBytes == 0 || arrayBytes > kMaxArrayBytes) return EFI_VOLUME_CORRUPTED;
  const uint64_t arrayBlocks = (arrayBytes + blockSize - 1) / blockSize;
  if (header->entry_lba > media->LastBlock || arrayBlocks > media->LastBlock - header->entry_lba + 1)
    return EFI_VOLUME_CORRUPTED;
  std::vector<uint8_t> array(arrayBlocks * blockSize);
  if (EFI_ERROR(io->ReadBlocks(io, media->MediaId, header->entry_lba, array.size(), array.data())))
    return EFI_DEVICE_ERROR;
  auto partitions = storage::ParseGptEntries(header.value(), std::span<const uint8_t>(array).first(arrayBytes));
  if (!partitions) return EFI_VOLUME_CORRUPTED;

  // UEFI_GPT_DATA: the header as stored (92 bytes), the number of used entries, the used
  // entries in array order.
  constexpr size_t kHeaderBytes = 92;
  MeasurementEvent e{.Pcr = 5, .EventType = EV_EFI_GPT_EVENT};
  e.EventData.assign(block.begin(), block.begin() + kHeaderBytes);
  PutU64(e.EventData, partitions->size());
  for (const storage::GptPartition& p : partitions.value()) {
    const uint64_t at = uint64_t(p.number - 1) * header->entry_size;
    e.EventData.insert(e.EventData.end(), array.begin() + at, array.begin() + at + header->entry_size);
  }
  e.Digest = Sha256({std::span<const uint8_t>(e.EventData)});
  if (e.Digest.empty()) return EFI_DEVICE_ERROR;
  events_.push_back(std::move(e));
  return EFI_SUCCESS;
}

}  // namespace sim::measurement
