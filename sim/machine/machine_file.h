// Machine files: a machine description in JSON (the format is documented in
// scenarios/README.md), read completely and strictly before anything boots. An unknown field, a
// value of the wrong type or range, or a file that cannot be read is an error naming the machine
// file, the field (as a path such as `disks[1].layout.partitions[0].size_mib`) and what was
// expected; a partly read machine is never returned.
//
// Every file a machine file names (disk images, host files copied into a disk, signature lists,
// variable data, updates) is read while loading, relative to the machine file's folder, so a
// missing one is reported before the first boot.
//
//   MachineFile m;
//   std::string error;
//   if (!LoadMachineFile("scenarios/dual-boot-laptop.json", m, &error)) { print error; exit }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::machine {

// What a file inside a built disk (or a network boot answer) holds.
struct FileContents {
  // A host file's bytes, or a stand-in loader: a test image of this name, which bootsim runs.
  std::vector<uint8_t> Bytes;
  std::string LoaderName;  // set for a stand-in loader
};

struct PartitionFile {
  std::string Path;  // inside the volume, "\EFI\BOOT\BOOTX64.EFI"
  FileContents Contents;
};

struct PartitionSpec {
  uint64_t SizeBytes = 0;
  std::string Type = "ef00";  // sgdisk type code
  std::string Name;
  std::string Guid;
  unsigned Fat = 0;  // 12, 16, 32; 0 for no file system
  std::string Label;
  std::vector<PartitionFile> Files;
};

enum class DiskBus { Sata, Nvme, Usb };
const char* DiskBusName(DiskBus bus);

struct DiskSpec {
  std::string Name;
  DiskBus Bus = DiskBus::Sata;
  unsigned Port = 0;  // SATA port, NVMe namespace ID, or xHCI root port
  std::string Serial;
  std::string Model;
  bool Present = true;  // false: plugged in by a later event
  // Either an image file...
  std::string Image;
  // ...or a layout built with the real tools.
  bool HasLayout = false;
  std::string Scheme = "gpt";  // "gpt" or "mbr"
  std::string DiskGuid;
  uint32_t MbrSignature = 0;
  std::vector<PartitionSpec> Partitions;
};

struct NicSpec {
  std::string Name;
  uint8_t Device = 0;  // PCI device number on root bridge 0
  uint8_t Function = 0;
  uint8_t Mac[6] = {0x02, 0, 0, 0, 0, 0};
  bool LinkUp = true;
  std::optional<FileContents> BootImage;  // what the network boot server answers
};

struct ConsoleSpec {
  bool ErrorOutput = true;
  std::vector<std::pair<uint32_t, uint32_t>> GraphicsModes = {{800, 600}, {1024, 768}};
};

enum class SecureBootMode { Setup, User, Audit, Deployed };
const char* SecureBootModeName(SecureBootMode mode);

struct SecureBootSpec {
  SecureBootMode Mode = SecureBootMode::User;
  std::optional<std::vector<uint8_t>> PK, KEK, db, dbx, dbt;  // EFI_SIGNATURE_LIST bytes
};

enum class MenuBehaviour { Absent, Return, Boot };

struct FastBootSpec {
  bool Enabled = false;
  std::vector<uint8_t> SkipClasses;  // PCI base classes not connected
};

// What a stand-in loader does when started.
struct LoaderSpec {
  enum Kind { Starts, Fails, Resets, Hangs } What = Starts;
  EFI_STATUS Status = EFI_SUCCESS;  // Fails: the status it returns
  std::string Name;
};

// A load option (Boot####, Driver####, ...) whose file path is a file on a partition of one of
// the machine's built disks, in the short form that names the partition only:
// HD(n,GPT|MBR,signature,start,size)/\FILE. bootsim makes the bytes once the disk's layout is
// known.
struct LoadOptionSpec {
  uint32_t Attributes = LOAD_OPTION_ACTIVE;
  std::string Description;
  std::string Disk;
  unsigned Partition = 1;
  std::string File;
  std::vector<uint8_t> OptionalData;
};

struct VariableSpec {
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  std::optional<LoadOptionSpec> LoadOption;  // the data, when given as a load option
};

struct MachineEvent {
  enum Kind { Plug, Remove, Replace, SetBootNext, SetOsIndications, WriteVariable, DeleteVariable, ApplyDbxUpdate };
  Kind What = Plug;
  std::string Disk;           // Plug, Remove, Replace
  std::optional<DiskSpec> With;  // Replace: the new disk in the same place
  uint16_t Number = 0;        // SetBootNext
  uint64_t Value = 0;         // SetOsIndications
  VariableSpec Variable;      // WriteVariable, DeleteVariable (name and GUID)
  std::vector<uint8_t> Update;  // ApplyDbxUpdate: the signature lists to append
  std::string Text;           // the event as the file gave it, for the report
};

struct BootSpec {
  std::vector<MachineEvent> Before;
};

struct MachineFile {
  std::string Path;
  std::string Description;
  std::optional<std::vector<PciRootBridge>> Pci;  // empty: the default machine's topology
  std::vector<DiskSpec> Disks;
  std::vector<NicSpec> Nics;
  ConsoleSpec Consoles;
  std::optional<SecureBootSpec> SecureBoot;
  std::vector<VariableSpec> Variables;
  MenuBehaviour Menu = MenuBehaviour::Return;
  FastBootSpec FastBoot;
  std::optional<uint64_t> StoreCapacity;      // bytes of the non-volatile store
  std::optional<uint64_t> MaxVariableSize;
  std::vector<LoaderSpec> Loaders;
  std::vector<BootSpec> Boots;  // at least one
  unsigned ResetLoop = 3;       // the same reset this many boots running is a reset loop
};

// Reads `path`. False with `error` ("FILE: FIELD: expected ...") on any fault.
bool LoadMachineFile(const std::string& path, MachineFile& out, std::string* error);

// UTF-8 text as UCS-2 (the characters of variable names and load option strings); false for bytes
// that are not UTF-8, a NUL, or a character outside the basic plane (UCS-2 cannot hold it).
bool Ucs2OfUtf8(const std::string& text, std::u16string& out);

// Parses a GUID in registry form ("8BE4DF61-93CA-11D2-AA0D-00E098032B8C").
bool ParseGuidText(const std::string& text, EFI_GUID& out);

// An update as published (an EFI_VARIABLE_AUTHENTICATION_2 header before the lists) or bare
// signature lists: the lists, or nullopt when the bytes are neither.
std::optional<std::vector<uint8_t>> SignatureListsOfUpdate(const std::vector<uint8_t>& bytes);

}  // namespace sim::machine
