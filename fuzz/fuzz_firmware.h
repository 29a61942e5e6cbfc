// A small firmware for the fuzz targets that run driver steps: boot services with a pool that
// knows every live buffer, protocols on handles, events that never fire, configuration tables,
// a variable store, runtime services and a DXE services table. Every service that is not
// modelled answers EFI_UNSUPPORTED (no slot is left empty).
//
// One run of a target:
//   fuzz::Firmware& fw = fuzz::Firmware::Get();
//   fw.Begin();                               // empty store, no handles, fresh tables
//   fw.Put(u"ConOut", EFI_GLOBAL_VARIABLE, bytes);
//   fw.Install(handle, &SOME_PROTOCOL_GUID, &interface);
//   fw.Start();                               // the driver's utility layer meets the tables
//   ... call the driver ...
//   fw.End();                                 // frees what the run left in pool
//
// Pool and pages come from malloc with exactly the size asked for, so that ASan reports a read
// past any buffer. A free of something that is not a live buffer aborts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "common/image_context.h"
#include "uefi/device_path.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/pi_protocols.h"
#include "uefi/system_table.h"

namespace fuzz {

// The input as a series of blocks: a 16-bit length (little endian), then that many bytes; the
// last block takes what is left when its length runs past the end. At most `max` blocks; missing
// ones are empty.
// *rest (when given) receives the offset of the bytes after the last block.
inline std::vector<std::vector<uint8_t>> Blocks(const uint8_t* data, size_t size, size_t max, size_t* rest = nullptr) {
  std::vector<std::vector<uint8_t>> blocks;
  size_t at = 0;
  while (at + 2 <= size && blocks.size() < max) {
    size_t length = data[at] | size_t(data[at + 1]) << 8;
    if (length > size - at - 2) length = size - at - 2;
    blocks.emplace_back(data + at + 2, data + at + 2 + length);
    at += 2 + length;
  }
  blocks.resize(max);
  if (rest != nullptr) *rest = at < size ? at : size;
  return blocks;
}

// A device path made of the whole nodes at the start of `bytes` (each at least 4 bytes, inside
// the bytes), closed by an End-Entire node: the shape of a path the firmware installs itself,
// with nodes of any content.
inline std::vector<uint8_t> PathFrom(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> path;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    const size_t length = bytes[at + 2] | size_t(bytes[at + 3]) << 8;
    if (length < 4 || length > bytes.size() - at) break;
    if (bytes[at] == 0x7F && bytes[at + 1] == 0xFF) break;
    path.insert(path.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return path;
}

// A firmware volume that holds one section (the same for every file and section type asked
// for); ReadSection hands out a pool copy of it, as the protocol does, and EFI_NOT_FOUND when it
// is empty. Every other service of the volume answers EFI_UNSUPPORTED.
struct Volume2 {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
  std::vector<uint8_t> Section;
};
void InitVolume2(Volume2& volume, std::vector<uint8_t> section);

class Firmware {
 public:
  struct Variable {
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
    std::vector<uint8_t> Data;
  };
  struct Interface {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    void* Pointer;
  };

  static Firmware& Get() {
    static Firmware firmware;
    return firmware;
  }

  void Begin() {
    variables_.clear();
    interfaces_.clear();
    ResetTables();
    resets_ = 0;
    anyGuid_ = false;
  }
  // Points the utility layer at the tables; call after the configuration tables are added.
  void Start() {
    system_.NumberOfTableEntries = tables_.size();
    system_.ConfigurationTable = tables_.data();
    UtilityLayerInit(kImageHandle, &system_);
  }
  void End() {
    for (void* p : live_) std::free(p);
    live_.clear();
  }

  void Put(const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data, UINT32 attributes = 7) {
    if (!data.empty()) variables_.push_back({name, guid, attributes, data});
  }
  const Variable* Find(const std::u16string& name, const EFI_GUID& guid) const {
    for (const Variable& v : variables_)
      if (v.Name == name && (anyGuid_ || v.Guid == guid)) return &v;
    return nullptr;
  }
  // Whether a variable is found by its name alone, whatever GUID the reader asks with (so that
  // a target can feed variables of many vendors without knowing each one's GUID).
  void MatchNamesOnly(bool on) { anyGuid_ = on; }
  void Install(EFI_HANDLE handle, const EFI_GUID* guid, void* pointer) { interfaces_.push_back({handle, *guid, pointer}); }
  // A configuration table; the pointer must stay valid for the run.
  void AddTable(const EFI_GUID& guid, void* table) { tables_.push_back({guid, table}); }
  // A configuration table laid out like a GUID-extension HOB, which carries no size but its own
  // 16-bit length at offset 2: the copy is at least that long (zero-filled), as the firmware that
  // installed it made it.
  void AddHobShapedTable(const EFI_GUID& guid, std::vector<uint8_t> bytes) {
    bytes.resize(std::max<size_t>(bytes.size(), 4));
    bytes.resize(std::max<size_t>(bytes.size(), bytes[2] | size_t(bytes[3]) << 8));
    AddTable(guid, Copy(bytes));
  }
  // A HOB list made of `bytes` with the end-of-list HOB after them, in a pool buffer of exactly
  // that size, published as the HOB list table.
  void AddHobList(const std::vector<uint8_t>& bytes) {
    const size_t size = bytes.size() + sizeof(EFI_HOB_GENERIC_HEADER);
    auto* list = static_cast<uint8_t*>(Allocate(size));
    if (!bytes.empty()) std::memcpy(list, bytes.data(), bytes.size());
    const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    std::memcpy(list + bytes.size(), &end, sizeof(end));
    AddTable(EFI_HOB_LIST_GUID, list);
  }
  // A copy of `bytes` in a pool buffer of exactly their size (freed by End).
  void* Copy(const std::vector<uint8_t>& bytes) {
    void* p = Allocate(bytes.size());
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p;
  }
  void* Allocate(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) std::abort();
    live_.insert(p);
    return p;
  }
  unsigned Resets() const { return resets_; }
  EFI_SYSTEM_TABLE* System() { return &system_; }
  EFI_BOOT_SERVICES* Boot() { return &boot_; }
  EFI_RUNTIME_SERVICES* Runtime() { return &runtime_; }
  EFI_DXE_SERVICES* Dxe() { return &dxe_; }
  static inline EFI_HANDLE const kImageHandle = reinterpret_cast<EFI_HANDLE>(uintptr_t(0x1A6E));

 private:
  Firmware() {
    Fill(&boot_, sizeof(boot_));
    Fill(&runtime_, sizeof(runtime_));
    Fill(&dxe_, sizeof(dxe_));
    boot_.RaiseTPL = [](EFI_TPL tpl) EFIAPI -> EFI_TPL {
      const EFI_TPL old = Get().tpl_;
      Get().tpl_ = tpl;
      return old;
    };
    boot_.RestoreTPL = [](EFI_TPL tpl) EFIAPI { Get().tpl_ = tpl; };
    boot_.AllocatePool = [](EFI_MEMORY_TYPE, UINTN size, VOID** out) EFIAPI -> EFI_STATUS {
      if (out == nullptr) return EFI_INVALID_PARAMETER;
      // A small machine's pool: sizes taken from outside bytes fail rather than slow every run.
      if (size > (8u << 20)) return EFI_OUT_OF_RESOURCES;
      *out = Get().Allocate(size);
      return EFI_SUCCESS;
    };
    boot_.FreePool = [](VOID* p) EFIAPI -> EFI_STATUS { return Get().Free(p); };
    boot_.AllocatePages = [](EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages,
                             EFI_PHYSICAL_ADDRESS* memory) EFIAPI -> EFI_STATUS {
      if (memory == nullptr) return EFI_INVALID_PARAMETER;
      if (type == AllocateAddress || pages == 0 || pages > 2048) return EFI_OUT_OF_RESOURCES;
      void* p = std::aligned_alloc(4096, pages * 4096);
      if (p == nullptr) return EFI_OUT_OF_RESOURCES;
      Get().live_.insert(p);
      *memory = reinterpret_cast<uintptr_t>(p);
      return EFI_SUCCESS;
    };
    boot_.FreePages = [](EFI_PHYSICAL_ADDRESS memory, UINTN) EFIAPI -> EFI_STATUS {
      return Get().Free(reinterpret_cast<void*>(uintptr_t(memory)));
    };
    boot_.CreateEvent = [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT* event) EFIAPI -> EFI_STATUS {
      if (event == nullptr) return EFI_INVALID_PARAMETER;
      *event = &Get().event_;
      return EFI_SUCCESS;
    };
    boot_.CreateEventEx = [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*,
                             EFI_EVENT* event) EFIAPI -> EFI_STATUS {
      if (event == nullptr) return EFI_INVALID_PARAMETER;
      *event = &Get().event_;
      return EFI_SUCCESS;
    };
    boot_.SignalEvent = [](EFI_EVENT) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    boot_.CloseEvent = [](EFI_EVENT) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    boot_.SetTimer = [](EFI_EVENT, EFI_TIMER_DELAY, UINT64) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    boot_.Stall = [](UINTN) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    boot_.SetWatchdogTimer = [](UINTN, UINT64, UINTN, CHAR16*) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    boot_.CopyMem = [](VOID* d, const VOID* s, UINTN n) EFIAPI { std::memmove(d, s, n); };
    boot_.SetMem = [](VOID* d, UINTN n, UINT8 v) EFIAPI { std::memset(d, v, n); };
    boot_.RegisterProtocolNotify = [](const EFI_GUID*, EFI_EVENT, VOID** registration) EFIAPI -> EFI_STATUS {
      if (registration != nullptr) *registration = &Get().event_;
      return EFI_SUCCESS;
    };
    boot_.LocateProtocol = [](const EFI_GUID* guid, VOID*, VOID** out) EFIAPI -> EFI_STATUS {
      if (guid == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
      for (const Interface& i : Get().interfaces_)
        if (i.Guid == *guid) {
          *out = i.Pointer;
          return EFI_SUCCESS;
        }
      *out = nullptr;
      return EFI_NOT_FOUND;
    };
    boot_.HandleProtocol = [](EFI_HANDLE handle, const EFI_GUID* guid, VOID** out) EFIAPI -> EFI_STATUS {
      return Get().Open(handle, guid, out);
    };
    boot_.OpenProtocol = [](EFI_HANDLE handle, const EFI_GUID* guid, VOID** out, EFI_HANDLE, EFI_HANDLE,
                            UINT32) EFIAPI -> EFI_STATUS { return Get().Open(handle, guid, out); };
    boot_.CloseProtocol = [](EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE) EFIAPI -> EFI_STATUS {
      return EFI_SUCCESS;
    };
    boot_.LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID*, UINTN* count,
                                  EFI_HANDLE** buffer) EFIAPI -> EFI_STATUS {
      if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
      std::vector<EFI_HANDLE> found;
      for (const Interface& i : Get().interfaces_) {
        if (type == ByProtocol && (guid == nullptr || !(i.Guid == *guid))) continue;
        bool seen = false;
        for (EFI_HANDLE h : found) seen = seen || h == i.Handle;
        if (!seen && i.Handle != nullptr) found.push_back(i.Handle);
      }
      if (found.empty()) return EFI_NOT_FOUND;
      *count = found.size();
      *buffer = static_cast<EFI_HANDLE*>(Get().Allocate(found.size() * sizeof(EFI_HANDLE)));
      std::memcpy(*buffer, found.data(), found.size() * sizeof(EFI_HANDLE));
      return EFI_SUCCESS;
    };
    // The handle with `guid` whose device path is the longest node-wise prefix of *path.
    boot_.LocateDevicePath = [](const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                EFI_HANDLE* device) EFIAPI -> EFI_STATUS {
      if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
      const auto* bytes = reinterpret_cast<const uint8_t*>(*path);
      size_t best = 0;
      EFI_HANDLE found = nullptr;
      for (const Interface& i : Get().interfaces_) {
        if (!(i.Guid == *guid)) continue;
        void* dp = nullptr;
        if (Get().Open(i.Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp) != EFI_SUCCESS || dp == nullptr) continue;
        const auto* prefix = static_cast<const uint8_t*>(dp);
        size_t at = 0;
        bool match = true;
        while (!(prefix[at] == 0x7F && prefix[at + 1] == 0xFF)) {
          const size_t length = prefix[at + 2] | size_t(prefix[at + 3]) << 8;
          if (length < 4 || bytes[at] == 0x7F || std::memcmp(prefix + at, bytes + at, 4) != 0 ||
              std::memcmp(prefix + at, bytes + at, length) != 0) {
            match = false;
            break;
          }
          at += length;
        }
        if (match && (found == nullptr || at > best)) {
          best = at;
          found = i.Handle;
        }
      }
      if (found == nullptr) return EFI_NOT_FOUND;
      *device = found;
      *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(bytes + best));
      return EFI_SUCCESS;
    };
    boot_.InstallConfigurationTable = [](const EFI_GUID*, VOID*) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    boot_.InstallProtocolInterface = [](EFI_HANDLE* handle, const EFI_GUID*, EFI_INTERFACE_TYPE,
                                        VOID*) EFIAPI -> EFI_STATUS {
      if (handle != nullptr && *handle == nullptr) *handle = &Get().event_;
      return EFI_SUCCESS;
    };
    boot_.InstallMultipleProtocolInterfaces = InstallMultiple;
    boot_.CalculateCrc32 = [](const VOID* data, UINTN size, UINT32* crc) EFIAPI -> EFI_STATUS {
      if (data == nullptr || crc == nullptr) return EFI_INVALID_PARAMETER;
      UINT32 c = 0xFFFFFFFF;
      for (UINTN i = 0; i < size; ++i) {
        c ^= static_cast<const UINT8*>(data)[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
      }
      *crc = ~c;
      return EFI_SUCCESS;
    };

    runtime_.GetVariable = [](const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                              VOID* data) EFIAPI -> EFI_STATUS {
      if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
      const Variable* v = Get().Find(NameOf(name), *guid);
      if (v == nullptr) return EFI_NOT_FOUND;
      if (*size < v->Data.size()) {
        *size = v->Data.size();
        return EFI_BUFFER_TOO_SMALL;
      }
      if (data == nullptr) return EFI_INVALID_PARAMETER;
      std::memcpy(data, v->Data.data(), v->Data.size());
      *size = v->Data.size();
      if (attributes != nullptr) *attributes = v->Attributes;
      return EFI_SUCCESS;
    };
    runtime_.SetVariable = [](const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                              const VOID* data) EFIAPI -> EFI_STATUS {
      if (name == nullptr || guid == nullptr || (size != 0 && data == nullptr)) return EFI_INVALID_PARAMETER;
      std::vector<Variable>& store = Get().variables_;
      const std::u16string n = NameOf(name);
      for (size_t i = 0; i < store.size(); ++i)
        if (store[i].Name == n && (Get().anyGuid_ || store[i].Guid == *guid)) {
          store.erase(store.begin() + static_cast<std::ptrdiff_t>(i));
          if (size == 0 || attributes == 0) return EFI_SUCCESS;
          break;
        }
      if (size == 0 || attributes == 0) return EFI_NOT_FOUND;  // nothing to delete
      const auto* bytes = static_cast<const uint8_t*>(data);
      store.push_back({n, *guid, attributes, std::vector<uint8_t>(bytes, bytes + size)});
      return EFI_SUCCESS;
    };
    runtime_.GetNextVariableName = [](UINTN* size, CHAR16* name, EFI_GUID* guid) EFIAPI -> EFI_STATUS {
      if (size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
      const std::vector<Variable>& store = Get().variables_;
      size_t next = 0;
      if (name[0] != 0) {
        const std::u16string n = NameOf(name);
        while (next < store.size() && !(store[next].Name == n && store[next].Guid == *guid)) ++next;
        if (next == store.size()) return EFI_INVALID_PARAMETER;
        ++next;
      }
      if (next >= store.size()) return EFI_NOT_FOUND;
      const UINTN need = (store[next].Name.size() + 1) * sizeof(CHAR16);
      if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(name, store[next].Name.c_str(), need);
      *guid = store[next].Guid;
      *size = need;
      return EFI_SUCCESS;
    };
    runtime_.QueryVariableInfo = [](UINT32, UINT64* maximum, UINT64* remaining, UINT64* largest) EFIAPI -> EFI_STATUS {
      if (maximum == nullptr || remaining == nullptr || largest == nullptr) return EFI_INVALID_PARAMETER;
      *maximum = 0x10000;
      *remaining = 0x8000;
      *largest = 0x2000;
      return EFI_SUCCESS;
    };
    runtime_.GetTime = [](EFI_TIME* time, EFI_TIME_CAPABILITIES*) EFIAPI -> EFI_STATUS {
      if (time == nullptr) return EFI_INVALID_PARAMETER;
      *time = EFI_TIME{2026, 12, 31, 12, 0, 0, 0, 0, 0, 0, 0};
      return EFI_SUCCESS;
    };
    // A reset returns here, so that the run goes on where a real one would have ended.
    runtime_.ResetSystem = [](EFI_RESET_TYPE, EFI_STATUS, UINTN, const VOID*) EFIAPI { ++Get().resets_; };

    system_.BootServices = &boot_;
    system_.RuntimeServices = &runtime_;
    // The DXE services table goes first, so that every run finds it.
    dxeTable_ = {EFI_DXE_SERVICES_TABLE_GUID, &dxe_};
  }


 public:
  static EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

 private:
  static EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE* handle, ...) {
    if (handle != nullptr && *handle == nullptr) *handle = &Get().event_;
    return EFI_SUCCESS;
  }
  // Points every service slot after the table header at Unsupported.
  static void Fill(void* table, size_t size) {
    auto* slots = reinterpret_cast<void**>(static_cast<uint8_t*>(table) + sizeof(EFI_TABLE_HEADER));
    for (size_t i = 0; i < (size - sizeof(EFI_TABLE_HEADER)) / sizeof(void*); ++i)
      slots[i] = reinterpret_cast<void*>(&Unsupported);
  }
  static std::u16string NameOf(const CHAR16* name) {
    std::u16string out;
    for (; *name != 0 && out.size() < 1024; ++name) out.push_back(static_cast<char16_t>(*name));
    return out;
  }
  EFI_STATUS Free(void* p) {
    if (p == nullptr) return EFI_INVALID_PARAMETER;
    if (live_.erase(p) == 0) std::abort();  // not a live buffer of this pool
    std::free(p);
    return EFI_SUCCESS;
  }
  EFI_STATUS Open(EFI_HANDLE handle, const EFI_GUID* guid, VOID** out) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    for (const Interface& i : interfaces_)
      if (i.Handle == handle && i.Guid == *guid) {
        if (out != nullptr) *out = i.Pointer;
        return EFI_SUCCESS;
      }
    return EFI_UNSUPPORTED;
  }

 public:
  // Keeps the DXE services table first among the configuration tables of a run.
  void ResetTables() { tables_.assign(1, dxeTable_); }

 private:
  EFI_BOOT_SERVICES boot_{};
  EFI_RUNTIME_SERVICES runtime_{};
  EFI_DXE_SERVICES dxe_{};
  EFI_SYSTEM_TABLE system_{};
  EFI_CONFIGURATION_TABLE dxeTable_{};
  std::vector<EFI_CONFIGURATION_TABLE> tables_;
  std::vector<Variable> variables_;
  std::vector<Interface> interfaces_;
  std::unordered_set<void*> live_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  unsigned resets_ = 0;
  bool anyGuid_ = false;
  int event_ = 0;
};

inline void InitVolume2(Volume2& volume, std::vector<uint8_t> section) {
  volume.Protocol = {};
  auto* slots = reinterpret_cast<void**>(&volume.Protocol);
  for (size_t i = 0; i < sizeof(volume.Protocol) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&Firmware::Unsupported);
  volume.Protocol.KeySize = 0;
  volume.Protocol.ParentHandle = nullptr;
  volume.Section = std::move(section);
  volume.Protocol.ReadSection = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID*, EFI_SECTION_TYPE, UINTN,
                                   VOID** buffer, UINTN* size, UINT32* authentication) EFIAPI -> EFI_STATUS {
    const Volume2& v = *reinterpret_cast<const Volume2*>(This);
    if (buffer == nullptr || size == nullptr || authentication == nullptr) return EFI_INVALID_PARAMETER;
    if (v.Section.empty()) return EFI_NOT_FOUND;
    *buffer = Firmware::Get().Copy(v.Section);
    *size = v.Section.size();
    *authentication = 0;
    return EFI_SUCCESS;
  };
}

}  // namespace fuzz
