// Table headers, CRC32, the thunks that replace every slot after teardown, and the small text
// helpers of the trace.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sim/core/internal.h"

namespace sim {

// The lookup table is built on the first call, one entry per byte value, from the reflected CRC-32
// polynomial. The CRC is inverted on entry and again on exit, so a block can be processed in
// pieces: pass the result for the first piece as crc for the second, and 0 for the first. With
// size 0 nothing is read and crc comes back unchanged.
UINT32 Crc32(const void* data, size_t size, UINT32 crc) {
  static UINT32 table[256];
  static bool ready = false;
  if (!ready) {
    for (UINT32 i = 0; i < 256; ++i) {
      UINT32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The checksum covers size bytes from the start of hdr, which includes the service slots behind
// the header. The slots must therefore be filled before this call, and changing one later leaves
// the stored CRC stale.
void SetTableHeader(EFI_TABLE_HEADER& hdr, UINT64 signature, UINT32 revision, UINT32 size) {
  hdr.Signature = signature;
  hdr.Revision = revision;
  hdr.HeaderSize = size;
  hdr.Reserved = 0;
  // The CRC is defined over the table with its own field set to zero, so the field is cleared
  // before the sum is taken.
  hdr.CRC32 = 0;
  hdr.CRC32 = Crc32(&hdr, size);
}

// ---- After teardown ---------------------------------------------------------------------------
namespace {

// The values index kTables and kNames in DeadCall, so all three must keep the same order.
enum TableId { kBootTable, kRuntimeTable, kDxeTable, kStatusCodeTable, kPcdTable, kPcdLocalTable };

// Names stand in slot order after the table header, because the slot number is the index.
// "Reserved" keeps its place as slot 17 so that the names after it stay aligned.
const char* const kBootNames[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool",
    "FreePool", "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent",
    "CheckEvent", "InstallProtocolInterface", "ReinstallProtocolInterface",
    "UninstallProtocolInterface", "HandleProtocol", "Reserved", "RegisterProtocolNotify",
    "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage",
    "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol",
    "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
    "LocateProtocol", "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx"};
const char* const kRuntimeNames[] = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable",
    "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
    "QueryVariableInfo"};
const char* const kDxeNames[] = {
    "AddMemorySpace", "AllocateMemorySpace", "FreeMemorySpace", "RemoveMemorySpace",
    "GetMemorySpaceDescriptor", "SetMemorySpaceAttributes", "GetMemorySpaceMap", "AddIoSpace",
    "AllocateIoSpace", "FreeIoSpace", "RemoveIoSpace", "GetIoSpaceDescriptor", "GetIoSpaceMap",
    "Dispatch", "Schedule", "Trust", "ProcessFirmwareVolume", "SetMemorySpaceCapabilities"};
const char* const kStatusCodeNames[] = {"ReportStatusCode"};
const char* const kPcdNames[] = {
    "SetSku", "Get8", "Get16", "Get32", "Get64", "GetPtr", "GetBool", "GetSize", "Set8",
    "Set16", "Set32", "Set64", "SetPtr", "SetBool", "CallbackOnSet", "CancelCallback",
    "GetNextToken", "GetNextTokenSpace"};
const char* const kPcdLocalNames[] = {
    "SetSku", "Get8", "Get16", "Get32", "Get64", "GetPtr", "GetBool", "GetSize", "Get8Ex",
    "Get16Ex", "Get32Ex", "Get64Ex", "GetPtrEx", "GetBoolEx", "GetSizeEx", "Set8", "Set16",
    "Set32", "Set64", "SetPtr", "SetBool", "Set8Ex", "Set16Ex", "Set32Ex", "Set64Ex",
    "SetPtrEx", "SetBoolEx", "CallbackOnSet", "CancelCallback", "GetNextToken",
    "GetNextTokenSpace"};

// Aborts instead of returning an error, since a slot may have any return type or none. Table 0
// with slot 5 reports "boot services.AllocatePool".
[[noreturn]] void DeadCall(int table, int slot) {
  static const char* const kTables[] = {"boot services",   "runtime services",
                                        "DXE services",    "status code protocol",
                                        "EFI PCD protocol", "PCD protocol"};
  static const char* const* const kNames[] = {kBootNames, kRuntimeNames,    kDxeNames,
                                              kStatusCodeNames, kPcdNames, kPcdLocalNames};
  std::fprintf(stderr,
               "sim::Platform: %s.%s called through the table of a platform that was torn "
               "down\n",
               kTables[table], kNames[table][slot]);
  std::abort();
}

// A call through a slot does not say which slot it was, so each one gets its own instantiation
// with table and index built in. It reads no arguments, which lets one shape stand in for every
// signature.
template <int T, int I>
EFIAPI void Dead() {
  DeadCall(T, I);
}

// Expands the index sequence into an array of thunk addresses and copies it over consecutive
// slots. offset skips the header where a table has one, and the sequence length must equal the
// number of slots.
template <int T, size_t... I>
void KillSlots(void* base, size_t offset, std::index_sequence<I...>) {
  void* dead[] = {reinterpret_cast<void*>(&Dead<T, static_cast<int>(I)>)...};
  std::memcpy(static_cast<uint8_t*>(base) + offset, dead, sizeof dead);
}

}  // namespace

// The tables are overwritten in place, so a pointer to one that a driver has kept still reaches
// the thunks for as long as the storage of t lives.
void KillTables(Tables& t) {
  KillSlots<kBootTable>(&t.bs, sizeof(EFI_TABLE_HEADER), std::make_index_sequence<44>());
  KillSlots<kRuntimeTable>(&t.rt, sizeof(EFI_TABLE_HEADER), std::make_index_sequence<14>());
  KillSlots<kDxeTable>(&t.dxe, sizeof(EFI_TABLE_HEADER), std::make_index_sequence<18>());
  KillSlots<kStatusCodeTable>(&t.status_code, 0, std::make_index_sequence<1>());
  KillSlots<kPcdTable>(&t.pcd, 0, std::make_index_sequence<18>());
  KillSlots<kPcdLocalTable>(&t.pcd_local, 0, std::make_index_sequence<31>());
  t.st.ConfigurationTable = nullptr;
  // The count goes to zero together with the pointer, so a loop over the configuration tables ends
  // at once.
  t.st.NumberOfTableEntries = 0;
  t.st.ConIn = nullptr;
  t.st.ConOut = nullptr;
  t.st.StdErr = nullptr;
  t.config.clear();
  // clear() alone keeps the capacity; this asks for the memory to be given back.
  t.config.shrink_to_fit();
}
// DeadCall indexes the names without a bounds check, so a missing entry would make it read past
// the array.
static_assert(sizeof(kBootNames) / sizeof(kBootNames[0]) == 44);
// Proves that exactly 44 eight-byte slots follow the header, so KillSlots neither misses one nor
// writes past the structure.
static_assert(sizeof(EFI_BOOT_SERVICES) == sizeof(EFI_TABLE_HEADER) + 44 * 8);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == sizeof(EFI_TABLE_HEADER) + 14 * 8);
static_assert(sizeof(EFI_DXE_SERVICES) == sizeof(EFI_TABLE_HEADER) + 18 * 8);
// This protocol has no table header, which is why its slots are replaced from offset 0.
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8);

// ---- Text helpers ---------------------------------------------------------------------------
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string Ptr(const void* p) { return p ? Hex(reinterpret_cast<uintptr_t>(p)) : "NULL"; }

std::string G(const EFI_GUID* guid) { return guid ? GuidName(*guid) : "NULL"; }

std::string MemTypeName(UINT32 type) {
  static const char* const kNames[] = {
      "Reserved",        "LoaderCode",         "LoaderData",      "BootServicesCode",
      "BootServicesData", "RuntimeServicesCode", "RuntimeServicesData", "Conventional",
      "Unusable",        "ACPIReclaim",        "ACPIMemoryNVS",   "MemoryMappedIO",
      "MemoryMappedIOPortSpace", "PalCode",    "Persistent",      "Unaccepted"};
  // Values past the last name, 16 and up, are printed as hex: 7 gives "Conventional", 16 gives
  // "0x10".
  if (type < sizeof kNames / sizeof kNames[0]) return kNames[type];
  return Hex(type);
}

std::string TplName(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK: return "TPL_CALLBACK";
    case TPL_NOTIFY: return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
    default: return std::to_string(tpl);
  }
}

// ---- Device paths ---------------------------------------------------------------------------
static UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* dp) {
  return static_cast<UINT16>(dp->Length[0] | (dp->Length[1] << 8));
}

// Tests the type only, so the end of one instance counts as well as the end of the whole path.
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL* dp) {
  return dp->Type == END_DEVICE_PATH_TYPE;
}

// Adds up node lengths until the first end node. Nodes of 12 and 6 bytes with a 4-byte end node
// give 22 with include_end and 18 without. limit bounds where a node may start, not the length of
// the last one counted.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* dp, bool include_end, size_t limit) {
  size_t size = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(dp);
  while (size < limit) {
    auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + size);
    UINT16 len = NodeLength(node);
    if (IsEndNode(node)) return size + (include_end ? len : 0);
    // A length of zero would keep the loop on the same node.
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return size;  // malformed: stop here
    size += len;
  }
  return size;
}

}  // namespace sim
