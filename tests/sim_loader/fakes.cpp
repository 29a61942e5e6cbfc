/*
 * Serves in-memory files through static callbacks that recover their object from the protocol
 * pointer they receive. Opening the volume yields a root handle without data, and opening a name
 * from a handle yields one bound to the stored bytes, with its own read position. The load file
 * callback instead hands over one whole buffer, after the usual size query. Requests are logged
 * before they are judged, so refused ones can be checked too.
 */
#include "tests/sim_loader/fakes.h"

#include <cstring>

namespace sim::loader::testing {

FakeFileSystem::FakeFileSystem(std::map<std::u16string, std::vector<uint8_t>> files) : files_(std::move(files)) {
  fs_.Protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  fs_.Protocol.OpenVolume = &OpenVolume;
  fs_.Owner = this;
}

FakeFileSystem::File* FakeFileSystem::NewFile(const std::vector<uint8_t>* data) {
  auto f = std::make_unique<File>();
  f->Protocol = {};
  f->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
  f->Protocol.Open = &Open;
  f->Protocol.Close = &Close;
  f->Protocol.Read = &Read;
  f->Protocol.GetInfo = &GetInfo;
  f->Owner = this;
  f->Data = data;
  f->Position = 0;
  // Each handle is its own heap object, so pointers given out stay valid when the vector grows.
  handles_.push_back(std::move(f));
  return handles_.back().get();
}

EFI_STATUS EFIAPI FakeFileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** root) {
  // The cast works only while Protocol is the first member of Fs; File and Instance depend on the
  // same layout.
  FakeFileSystem* self = reinterpret_cast<Fs*>(This)->Owner;
  *root = &self->NewFile(nullptr)->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFileSystem::Open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** out, CHAR16* name, UINT64 mode,
                                       UINT64) {
  FakeFileSystem* self = reinterpret_cast<File*>(This)->Owner;
  std::u16string n(name);
  self->Opened.push_back(n);
  if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
  // Names must match a key exactly; no separators or case are normalized, and the handle's own
  // position in a tree plays no part.
  auto it = self->files_.find(n);
  if (it == self->files_.end()) return EFI_NOT_FOUND;
  *out = &self->NewFile(&it->second)->Protocol;
  return EFI_SUCCESS;
}

// Handles are kept until the file system object is destroyed, so closing frees nothing.
EFI_STATUS EFIAPI FakeFileSystem::Close(EFI_FILE_PROTOCOL*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI FakeFileSystem::Read(EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer) {
  File* f = reinterpret_cast<File*>(This);
  if (!f->Data) return EFI_UNSUPPORTED;
  // Clamps to what is left: at position 90 of a 100-byte file, a request for 64 returns 10. At the
  // end it succeeds with size 0.
  const size_t n = std::min<size_t>(*size, f->Data->size() - f->Position);
  std::memcpy(buffer, f->Data->data() + f->Position, n);
  f->Position += n;
  *size = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFileSystem::GetInfo(EFI_FILE_PROTOCOL* This, EFI_GUID* type, UINTN* size, VOID* buffer) {
  File* f = reinterpret_cast<File*>(This);
  if (!(*type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  // The two extra bytes hold the terminator of an empty file name, which the memset below writes.
  const UINTN need = SIZE_OF_EFI_FILE_INFO + 2;
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memset(buffer, 0, need);
  auto* info = static_cast<EFI_FILE_INFO*>(buffer);
  info->Size = need;
  info->FileSize = f->Data ? f->Data->size() : 0;
  info->Attribute = f->Data ? 0 : EFI_FILE_DIRECTORY;
  *size = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeLoadFile::Load(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN bootPolicy,
                                     UINTN* size, VOID* buffer) {
  auto* instance = reinterpret_cast<Instance*>(This);
  FakeLoadFile* self = instance->Owner;
  self->Calls.push_back({instance->Two, bootPolicy, DevicePathText(path)});
  // Load file 2 does not serve boot policy requests, so a caller has to use the plain load file
  // instance for those.
  if (instance->Two && bootPolicy) return EFI_UNSUPPORTED;
  // A null or short buffer only reports the needed size, letting callers allocate and call again;
  // both calls are logged.
  if (!buffer || *size < self->File.size()) {
    *size = self->File.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, self->File.data(), self->File.size());
  *size = self->File.size();
  return EFI_SUCCESS;
}

}  // namespace sim::loader::testing
