/*
 * Exposes FAT volumes to UEFI callers: a driver binding that starts on a controller's Disk I/O
 * protocol, publishes a Simple File System there and serves read-only file handles. DoStart mounts
 * a FatVolume over a reader that calls ReadDisk; OpenVolume and Open then create File objects that
 * carry their path as a stack of entries. Protocol structs sit first in small wrappers whose self
 * pointer leads the static callbacks back to their object. A File belongs to its volume's set
 * until closed; DoStop moves files still open to orphans_, where operations report changed media
 * and Close still works.
 */
#include "sim/devices/storage/fat_driver.h"

#include <cstring>
#include <string>

#include "uefi/system_table.h"

namespace sim::storage {

namespace {

constexpr INT16 kUnspecifiedTimezone = 0x07FF;

// A missing name and a path through a file both lead nowhere, so they share EFI_NOT_FOUND. The
// default takes structural errors, such as a looping chain.
EFI_STATUS StatusOf(const ParseFailure& f) {
  switch (f.code) {
    case ParseError::kNotFound:
    case ParseError::kNotADirectory: return EFI_NOT_FOUND;
    case ParseError::kIoError: return EFI_DEVICE_ERROR;
    default: return EFI_VOLUME_CORRUPTED;
  }
}

EFI_TIME FatTime(uint16_t date, uint16_t time, uint8_t tenths) {
  EFI_TIME t{};
  if (date == 0) return t;
  t.Year = static_cast<UINT16>(1980 + (date >> 9));
  t.Month = static_cast<UINT8>((date >> 5) & 0x0F);
  t.Day = static_cast<UINT8>(date & 0x1F);
  t.Hour = static_cast<UINT8>(time >> 11);
  t.Minute = static_cast<UINT8>((time >> 5) & 0x3F);
  // tenths counts hundredths of a second and supplies the odd second that the two-second field
  // cannot hold: 150 adds 1 second here and 500,000,000 nanoseconds below.
  t.Second = static_cast<UINT8>((time & 0x1F) * 2 + tenths / 100);
  t.Nanosecond = static_cast<UINT32>(tenths % 100) * 10'000'000u;
  t.TimeZone = kUnspecifiedTimezone;
  return t;
}

bool SameGuid(const EFI_GUID* a, const EFI_GUID& b) { return a && *a == b; }

// Copies a built structure out, or reports the size needed.
EFI_STATUS Hand(const std::vector<uint8_t>& bytes, UINTN* size, VOID* buffer) {
  // The size is tested before the pointer, so a caller can pass size 0 with a null buffer to learn
  // how much room it needs.
  if (*size < bytes.size()) {
    *size = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, bytes.data(), bytes.size());
  *size = bytes.size();
  return EFI_SUCCESS;
}

// The zero fill supplies the name's terminator. Size is written last, over the head's own value,
// because it covers the name too: a 3-letter name adds 8 bytes to fixed.
std::vector<uint8_t> WithName(size_t fixed, const void* head, const std::u16string& name) {
  std::vector<uint8_t> out(fixed + (name.size() + 1) * 2, 0);
  std::memcpy(out.data(), head, fixed);
  std::memcpy(out.data() + fixed, name.data(), name.size() * 2);
  UINT64 size = out.size();
  std::memcpy(out.data(), &size, sizeof size);  // both info structures start with their Size
  return out;
}

}  // namespace

// State of one started controller. Callers hold the address of sfs.proto while it is installed, so
// a Volume must not move; it lives on the heap and changes hands by pointer.
struct FatDriver::Volume {
  struct SfsWrap {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto;
    Volume* self;
  };
  FatDriver* driver = nullptr;
  EFI_HANDLE controller = nullptr;
  SfsWrap sfs{};
  std::unique_ptr<FatVolume> fat;
  std::set<File*> files;

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};

// One open handle. It holds copies of the entries along its path, so it does not depend on the
// handle it was opened from and can outlive it.
struct FatDriver::File {
  struct FileWrap {
    EFI_FILE_PROTOCOL proto;
    File* self;
  };
  FileWrap wrap{};
  FatDriver* driver = nullptr;
  Volume* volume = nullptr;  // nullptr once the volume is gone
  std::vector<FatEntry> stack;  // root first, this file or directory last
  uint64_t position = 0;        // byte offset, or entry index for a directory

  File(FatDriver* d, Volume* v, std::vector<FatEntry> s);
  const FatEntry& Entry() const { return stack.back(); }
  bool IsDir() const { return Entry().IsDirectory(); }
  std::vector<uint8_t> Info(const FatEntry& e) const;
  void Signal(EFI_EVENT event);

  static File* From(EFI_FILE_PROTOCOL* p) { return p ? reinterpret_cast<FileWrap*>(p)->self : nullptr; }
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, CHAR16* FileName,
                                UINT64 OpenMode, UINT64 Attributes);
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* This);
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL* This);
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL* This, UINT64* Position);
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL* This, UINT64 Position);
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* This, EFI_GUID* Type, UINTN* BufferSize, VOID* Buffer);
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL* This, EFI_GUID* Type, UINTN BufferSize, VOID* Buffer);
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL* This);
  static EFI_STATUS EFIAPI OpenEx(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, CHAR16* FileName,
                                  UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN* Token);
  static EFI_STATUS EFIAPI ReadEx(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
  static EFI_STATUS EFIAPI WriteEx(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
  static EFI_STATUS EFIAPI FlushEx(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
};

FatDriver::File::File(FatDriver* d, Volume* v, std::vector<FatEntry> s) : driver(d), volume(v), stack(std::move(s)) {
  wrap.self = this;
  wrap.proto = {EFI_FILE_PROTOCOL_REVISION2, Open, Close, Delete, Read, Write, GetPosition, SetPosition,
                GetInfo, SetInfo, Flush, OpenEx, ReadEx, WriteEx, FlushEx};
}

// Needs a live volume, so callers test volume first. PhysicalSize rounds up to whole clusters:
// 5000 bytes in 4096-byte clusters give 8192.
std::vector<uint8_t> FatDriver::File::Info(const FatEntry& e) const {
  EFI_FILE_INFO info{};
  uint64_t cluster_bytes = volume->fat->Geometry().ClusterBytes();
  info.FileSize = e.size;
  info.PhysicalSize = (uint64_t(e.size) + cluster_bytes - 1) / cluster_bytes * cluster_bytes;
  // Directory entries carry size 0, so their space is taken from the chain length. A broken chain
  // gives 0 here and does not fail the listing of its parent.
  if (e.IsDirectory() && !e.is_root) {
    auto chain = volume->fat->Chain(e.first_cluster);
    info.PhysicalSize = chain ? chain->size() * cluster_bytes : 0;
  }
  info.CreateTime = FatTime(e.create_date, e.create_time, e.create_tenths);
  info.LastAccessTime = FatTime(e.access_date, 0, 0);
  info.ModificationTime = FatTime(e.write_date, e.write_time, 0);
  info.Attribute = e.is_root ? EFI_FILE_DIRECTORY : (e.attributes & EFI_FILE_VALID_ATTR);
  return WithName(SIZE_OF_EFI_FILE_INFO, &info, e.is_root ? std::u16string() : e.name);
}

void FatDriver::File::Signal(EFI_EVENT event) {
  ModelScope model(driver->platform_);
  driver->platform_.BootServices()->SignalEvent(event);
}

// Each call makes a new root handle with its own position. The handle is registered in files so
// that DoStop and the destructor can find it; the caller releases it through Close.
EFI_STATUS EFIAPI FatDriver::Volume::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root) {
  if (!This || !Root) return EFI_INVALID_PARAMETER;
  Volume* v = reinterpret_cast<SfsWrap*>(This)->self;
  auto* f = new File(v->driver, v, {v->fat->Root()});
  v->files.insert(f);
  *Root = &f->wrap.proto;
  return EFI_SUCCESS;
}

// The path is resolved before write access is refused, so a missing file opened for writing
// without create gives EFI_NOT_FOUND, and an existing one EFI_WRITE_PROTECTED.
EFI_STATUS EFIAPI FatDriver::File::Open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, CHAR16* FileName,
                                        UINT64 OpenMode, UINT64) {
  File* f = From(This);
  if (!f || !NewHandle || !FileName) return EFI_INVALID_PARAMETER;
  if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
    return EFI_INVALID_PARAMETER;
  if (!f->volume) return EFI_MEDIA_CHANGED;
  size_t len = 0;
  while (FileName[len] != 0) {
    // Caps the name at 32768 characters, so a missing terminator cannot keep the scan running.
    if (++len > 32768) return EFI_INVALID_PARAMETER;
  }
  // Resolve works on a copy of this handle's stack, so f keeps its place; a leading backslash
  // starts again at the root.
  auto stack = f->volume->fat->Resolve(f->stack, std::u16string_view(FileName, len));
  if (!stack) {
    if (stack.error() == ParseError::kNotFound && (OpenMode & EFI_FILE_MODE_CREATE)) return EFI_WRITE_PROTECTED;
    return StatusOf(stack.failure());
  }
  if (OpenMode & EFI_FILE_MODE_WRITE) return EFI_WRITE_PROTECTED;
  auto* n = new File(f->driver, f->volume, std::move(stack.value()));
  f->volume->files.insert(n);
  *NewHandle = &n->wrap.proto;
  return EFI_SUCCESS;
}

// A handle is registered in its volume's set, or in orphans_ once the volume is stopped. It must
// leave that set before the delete, or DoStop or the destructor would later use a freed pointer.
EFI_STATUS EFIAPI FatDriver::File::Close(EFI_FILE_PROTOCOL* This) {
  File* f = From(This);
  if (!f) return EFI_INVALID_PARAMETER;
  if (f->volume) f->volume->files.erase(f);
  else f->driver->orphans_.erase(f);
  delete f;
  return EFI_SUCCESS;
}

// UEFI has Delete close the handle even when the file stays, which the caller learns from a
// warning status rather than an error.
EFI_STATUS EFIAPI FatDriver::File::Delete(EFI_FILE_PROTOCOL* This) {
  if (!This) return EFI_INVALID_PARAMETER;
  Close(This);
  return EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI FatDriver::File::Read(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
  File* f = From(This);
  if (!f || !BufferSize) return EFI_INVALID_PARAMETER;
  if (!f->volume) return EFI_MEDIA_CHANGED;
  FatVolume& fat = *f->volume->fat;
  if (f->IsDir()) {
    // The directory is read again on each call and position picks one entry, so listing n entries
    // takes n + 1 calls, the last returning size 0.
    auto entries = fat.List(f->Entry());
    if (!entries) return StatusOf(entries.failure());
    if (f->position >= entries->size()) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    EFI_STATUS st = Hand(f->Info(entries.value()[f->position]), BufferSize, Buffer);
    // Moving on after success alone lets a caller whose buffer was too small retry with the
    // reported size and get the same entry.
    if (!EFI_ERROR(st)) ++f->position;
    return st;
  }
  const FatEntry& e = f->Entry();
  // A position exactly at the end is allowed and reads 0 bytes. FatVolume::Read returns 0 past the
  // end as well, so the error has to be raised here.
  if (f->position > e.size) return EFI_DEVICE_ERROR;
  if (*BufferSize == 0) return EFI_SUCCESS;
  if (!Buffer) return EFI_INVALID_PARAMETER;
  auto n = fat.Read(e, f->position, std::span<uint8_t>(static_cast<uint8_t*>(Buffer), *BufferSize));
  if (!n) return StatusOf(n.failure());
  *BufferSize = n.value();
  f->position += n.value();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FatDriver::File::Write(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID*) {
  File* f = From(This);
  if (!f || !BufferSize) return EFI_INVALID_PARAMETER;
  if (!f->volume) return EFI_MEDIA_CHANGED;
  return f->IsDir() ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FatDriver::File::GetPosition(EFI_FILE_PROTOCOL* This, UINT64* Position) {
  File* f = From(This);
  if (!f || !Position) return EFI_INVALID_PARAMETER;
  if (!f->volume) return EFI_MEDIA_CHANGED;
  if (f->IsDir()) return EFI_UNSUPPORTED;
  *Position = f->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FatDriver::File::SetPosition(EFI_FILE_PROTOCOL* This, UINT64 Position) {
  File* f = From(This);
  if (!f) return EFI_INVALID_PARAMETER;
  if (!f->volume) return EFI_MEDIA_CHANGED;
  if (f->IsDir()) {
    if (Position != 0) return EFI_UNSUPPORTED;  // only a restart of the listing
    f->position = 0;
    return EFI_SUCCESS;
  }
  // All ones is UEFI's request for the end of the file. Other values are stored as given, even
  // past the end, where Read then reports the error.
  f->position = Position == ~0ull ? f->Entry().size : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FatDriver::File::GetInfo(EFI_FILE_PROTOCOL* This, EFI_GUID* Type, UINTN* BufferSize,
                                           VOID* Buffer) {
  File* f = From(This);
  if (!f || !Type || !BufferSize) return EFI_INVALID_PARAMETER;
  if (!f->volume) return EFI_MEDIA_CHANGED;
  FatVolume& fat = *f->volume->fat;
  if (SameGuid(Type, EFI_FILE_INFO_ID)) return Hand(f->Info(f->Entry()), BufferSize, Buffer);
  if (SameGuid(Type, EFI_FILE_SYSTEM_INFO_ID)) {
    EFI_FILE_SYSTEM_INFO info{};
    const FatGeometry& g = fat.Geometry();
    info.ReadOnly = TRUE;
    info.VolumeSize = uint64_t(g.cluster_count) * g.ClusterBytes();
    // Counting free clusters walks the entire FAT, which makes this the costly query. A FAT read
    // error fails the call, whereas Label has its own fallback.
    auto free = fat.FreeClusters();
    if (!free) return StatusOf(free.failure());
    info.FreeSpace = free.value() * g.ClusterBytes();
    info.BlockSize = g.ClusterBytes();
    return Hand(WithName(SIZE_OF_EFI_FILE_SYSTEM_INFO, &info, fat.Label()), BufferSize, Buffer);
  }
  if (SameGuid(Type, EFI_FILE_SYSTEM_VOLUME_LABEL_ID)) {
    std::u16string label = fat.Label();
    // This type is a bare string with no Size field, so WithName does not fit; the extra unit is
    // the terminator.
    std::vector<uint8_t> bytes((label.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), label.data(), label.size() * 2);
    return Hand(bytes, BufferSize, Buffer);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FatDriver::File::SetInfo(EFI_FILE_PROTOCOL* This, EFI_GUID* Type, UINTN, VOID* Buffer) {
  File* f = From(This);
  if (!f || !Type || !Buffer) return EFI_INVALID_PARAMETER;
  if (!f->volume) return EFI_MEDIA_CHANGED;
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FatDriver::File::Flush(EFI_FILE_PROTOCOL* This) {
  File* f = From(This);
  if (!f) return EFI_INVALID_PARAMETER;
  if (!f->volume) return EFI_MEDIA_CHANGED;
  return EFI_WRITE_PROTECTED;
}

// The Ex forms complete before they return: the token gets the status and its event a signal.
EFI_STATUS EFIAPI FatDriver::File::OpenEx(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, CHAR16* FileName,
                                          UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN* Token) {
  File* f = From(This);
  if (!f || !Token) return EFI_INVALID_PARAMETER;
  Token->Status = Open(This, NewHandle, FileName, OpenMode, Attributes);
  // With an event, the return value says just that the request was taken and the outcome is in
  // Token->Status. Without one, the outcome is returned directly.
  if (!Token->Event) return Token->Status;
  f->Signal(Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FatDriver::File::ReadEx(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token) {
  File* f = From(This);
  if (!f || !Token) return EFI_INVALID_PARAMETER;
  // Read updates Token->BufferSize in place, so the byte count, or the size a directory entry
  // needs, is in the token before the event is signalled.
  Token->Status = Read(This, &Token->BufferSize, Token->Buffer);
  if (!Token->Event) return Token->Status;
  f->Signal(Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FatDriver::File::WriteEx(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token) {
  File* f = From(This);
  if (!f || !Token) return EFI_INVALID_PARAMETER;
  Token->Status = Write(This, &Token->BufferSize, Token->Buffer);
  if (!Token->Event) return Token->Status;
  f->Signal(Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FatDriver::File::FlushEx(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token) {
  File* f = From(This);
  if (!f || !Token) return EFI_INVALID_PARAMETER;
  Token->Status = Flush(This);
  if (!Token->Event) return Token->Status;
  f->Signal(Token->Event);
  return EFI_SUCCESS;
}

// ---- The driver binding -----------------------------------------------------------------------

FatDriver::FatDriver(Platform& platform) : platform_(platform) {
  // The static callbacks reach the driver through self, so it must stay at one address while the
  // binding is installed.
  binding_.self = this;
  binding_.proto.Supported = Supported;
  binding_.proto.Start = Start;
  binding_.proto.Stop = Stop;
  binding_.proto.Version = kVersion;
}

// The sets hold raw File pointers, so files left open are deleted here. No file is in two sets,
// because DoStop drops the volume after moving its files to orphans_.
FatDriver::~FatDriver() {
  for (auto& [controller, v] : volumes_)
    for (File* f : v->files) delete f;
  for (File* f : orphans_) delete f;
}

EFI_STATUS FatDriver::Install() {
  ModelScope model(platform_);
  // A null handle asks boot services to create one, which then serves as both image handle and
  // binding handle.
  EFI_HANDLE h = nullptr;
  EFI_STATUS st = platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_.proto, nullptr);
  if (!EFI_ERROR(st)) binding_.proto.ImageHandle = binding_.proto.DriverBindingHandle = h;
  return st;
}

EFI_STATUS FatDriver::Uninstall() {
  if (!Handle()) return EFI_SUCCESS;
  ModelScope model(platform_);
  EFI_STATUS st = platform_.BootServices()->UninstallMultipleProtocolInterfaces(
      Handle(), &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_.proto, nullptr);
  // The handles are cleared after success alone, so a refused uninstall can be tried again.
  if (!EFI_ERROR(st)) binding_.proto.ImageHandle = binding_.proto.DriverBindingHandle = nullptr;
  return st;
}

FatVolume* FatDriver::VolumeOn(EFI_HANDLE controller) {
  auto it = volumes_.find(controller);
  return it == volumes_.end() ? nullptr : it->second->fat.get();
}

size_t FatDriver::OpenFileCount() const {
  size_t n = orphans_.size();
  for (const auto& [c, v] : volumes_) n += v->files.size();
  return n;
}

// Opening Disk I/O BY_DRIVER shows whether a driver already holds it. It is closed again at once,
// since Supported must leave the controller as it found it and DoStart opens it for itself. The
// volume's contents are not read here.
EFI_STATUS EFIAPI FatDriver::Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL*) {
  FatDriver* self = From(This);
  ModelScope model(self->platform_);
  EFI_BOOT_SERVICES* bs = self->platform_.BootServices();
  EFI_HANDLE me = self->Handle();
  EFI_STATUS st = bs->OpenProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, me, Controller,
                                   EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(st)) return st;
  VOID* iface = nullptr;
  st = bs->OpenProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, &iface, me, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  bs->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, me, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FatDriver::Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL*) {
  FatDriver* self = From(This);
  ModelScope model(self->platform_);
  return self->DoStart(Controller);
}

EFI_STATUS EFIAPI FatDriver::Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN,
                                  EFI_HANDLE*) {
  FatDriver* self = From(This);
  ModelScope model(self->platform_);
  return self->DoStop(Controller);
}

EFI_STATUS FatDriver::DoStart(EFI_HANDLE controller) {
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  EFI_HANDLE me = Handle();
  VOID* iface = nullptr;
  EFI_STATUS st = bs->OpenProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface, me, controller,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(st)) return st;
  const EFI_BLOCK_IO_MEDIA media = *static_cast<EFI_BLOCK_IO_PROTOCOL*>(iface)->Media;
  st = bs->OpenProtocol(controller, &EFI_DISK_IO_PROTOCOL_GUID, &iface, me, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  auto* dio = static_cast<EFI_DISK_IO_PROTOCOL*>(iface);
  // Each failure after this point has to call close, or the BY_DRIVER hold would keep other
  // drivers off the controller.
  auto close = [&] { bs->CloseProtocol(controller, &EFI_DISK_IO_PROTOCOL_GUID, me, controller); };
  if (!media.MediaPresent) {
    close();
    return EFI_NO_MEDIA;
  }
  // The media ID is fixed at start, so after a change of medium ReadDisk fails and the volume
  // reports read errors instead of mixing two disks.
  ByteReader reader = [dio, id = media.MediaId](uint64_t offset, std::span<uint8_t> out) {
    return !EFI_ERROR(dio->ReadDisk(dio, id, offset, out.size(), out.data()));
  };
  // LastBlock is an index, so the count is one more: 2879 with 512-byte blocks gives 1,474,560
  // bytes.
  auto fat = FatVolume::Mount(reader, (media.LastBlock + 1) * uint64_t(media.BlockSize));
  if (!fat) {
    close();
    // Mount failures, read errors included, become EFI_UNSUPPORTED, which leaves the controller to
    // other drivers.
    return EFI_UNSUPPORTED;
  }
  auto v = std::make_unique<Volume>();
  v->driver = this;
  v->controller = controller;
  v->fat = std::move(fat.value());
  // The wrapper is completed before the install because the protocol can be called as soon as it
  // is published. Moving v into volumes_ later does not move the Volume itself.
  v->sfs.self = v.get();
  v->sfs.proto = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, Volume::OpenVolume};
  EFI_HANDLE h = controller;
  st = bs->InstallMultipleProtocolInterfaces(&h, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->sfs.proto, nullptr);
  if (EFI_ERROR(st)) {
    close();
    return st;
  }
  volumes_[controller] = std::move(v);
  return EFI_SUCCESS;
}

EFI_STATUS FatDriver::DoStop(EFI_HANDLE controller) {
  auto it = volumes_.find(controller);
  if (it == volumes_.end()) return EFI_DEVICE_ERROR;
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  Volume& v = *it->second;
  // Uninstalling comes first because boot services can refuse it; returning at that point leaves
  // the volume and its files working.
  EFI_STATUS st =
      bs->UninstallMultipleProtocolInterfaces(controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v.sfs.proto, nullptr);
  if (EFI_ERROR(st)) return st;
  bs->CloseProtocol(controller, &EFI_DISK_IO_PROTOCOL_GUID, Handle(), controller);
  // Open handles are still held by callers, so they cannot be deleted here. Clearing volume makes
  // their operations report EFI_MEDIA_CHANGED, and orphans_ keeps track of them until Close.
  for (File* f : v.files) {
    f->volume = nullptr;
    orphans_.insert(f);
  }
  // This comes last because v refers into the element being erased, and its files set is used just
  // above.
  volumes_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace sim::storage
