// Small stand-ins for what the image services ask of other firmware: the Security and Security2
// architectural protocols with a configurable answer, a simple file system holding a few files,
// and a device producing load file and load file 2. Each records what it was asked.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/loader/device_path_util.h"
#include "uefi/pi_protocols.h"
#include "uefi/protocols/file_system.h"

namespace sim::loader::testing {

struct FakeSecurity2 {
  EFI_SECURITY2_ARCH_PROTOCOL Protocol{&FileAuthentication};
  EFI_STATUS Answer = EFI_SUCCESS;
  struct Call {
    DevicePathBytes Path;
    std::vector<uint8_t> File;
    BOOLEAN BootPolicy;
  };
  std::vector<Call> Calls;

  static EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                              const EFI_DEVICE_PATH_PROTOCOL* path, VOID* file, UINTN size,
                                              BOOLEAN bootPolicy) {
    auto* self = reinterpret_cast<FakeSecurity2*>(const_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(This));
    const auto* bytes = static_cast<const uint8_t*>(file);
    self->Calls.push_back({CopyDevicePath(path), std::vector<uint8_t>(bytes, bytes ? bytes + size : bytes), bootPolicy});
    return self->Answer;
  }
};

struct FakeSecurity {
  EFI_SECURITY_ARCH_PROTOCOL Protocol{&FileAuthenticationState};
  EFI_STATUS Answer = EFI_SUCCESS;
  struct Call {
    UINT32 AuthenticationStatus;
    DevicePathBytes Path;
  };
  std::vector<Call> Calls;

  static EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 status,
                                                   const EFI_DEVICE_PATH_PROTOCOL* path) {
    auto* self = reinterpret_cast<FakeSecurity*>(const_cast<EFI_SECURITY_ARCH_PROTOCOL*>(This));
    self->Calls.push_back({status, CopyDevicePath(path)});
    return self->Answer;
  }
};

// A flat file system: names (as the file path node spells them) to contents.
class FakeFileSystem {
 public:
  explicit FakeFileSystem(std::map<std::u16string, std::vector<uint8_t>> files);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Protocol() { return &fs_.Protocol; }
  std::vector<std::u16string> Opened;

 private:
  struct Fs {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
    FakeFileSystem* Owner;
  };
  struct File {
    EFI_FILE_PROTOCOL Protocol;
    FakeFileSystem* Owner;
    const std::vector<uint8_t>* Data;  // nullptr: the root directory
    size_t Position;
  };
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** root);
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** out, CHAR16* name, UINT64 mode, UINT64);
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* This);
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer);
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* This, EFI_GUID* type, UINTN* size, VOID* buffer);
  File* NewFile(const std::vector<uint8_t>* data);

  Fs fs_;
  std::map<std::u16string, std::vector<uint8_t>> files_;
  std::vector<std::unique_ptr<File>> handles_;
};

// A device that hands out one file through load file and load file 2.
struct FakeLoadFile {
  struct Instance {
    EFI_LOAD_FILE_PROTOCOL Protocol;
    FakeLoadFile* Owner;
    bool Two;
  };
  Instance LoadFile{{&Load}, this, false};
  Instance LoadFile2{{&Load}, this, true};
  std::vector<uint8_t> File;
  struct Call {
    bool Two;
    BOOLEAN BootPolicy;
    std::string Path;
  };
  std::vector<Call> Calls;

  static EFI_STATUS EFIAPI Load(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN bootPolicy,
                                UINTN* size, VOID* buffer);
};

}  // namespace sim::loader::testing
