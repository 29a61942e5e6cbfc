/*
 * Answers UEFI protocol calls about a disk's identity with data fixed when a model is built. Each
 * model fills a table of static callbacks, and the model pointer stored behind that table lets
 * From() get from the This argument back to the object. Install hands boot services the address of
 * this table, so a model must stay at its address and stay alive until Uninstall has succeeded.
 * The helpers at the top shape ATA text and IDENTIFY data, whose result is passed to DiskInfoModel
 * as ready bytes.
 */
#include "sim/devices/storage/disk_identity.h"

#include <algorithm>
#include <cstring>

namespace sim::storage {

// Text longer than the field is cut, and padding comes before the swap so that an odd last
// character trades places with a blank. For example "1.0" in 8 bytes becomes ".1 0" followed by
// four blanks.
std::vector<uint8_t> AtaString(const std::string& text, size_t bytes) {
  std::vector<uint8_t> out(bytes, ' ');
  for (size_t i = 0; i < bytes && i < text.size(); ++i) out[i] = static_cast<uint8_t>(text[i]);
  // The bound i + 1 < bytes keeps the swap inside the field; with an odd field size the last byte
  // stays where it is.
  for (size_t i = 0; i + 1 < bytes; i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

std::array<uint8_t, 512> AtaIdentifyData(const std::string& serial, const std::string& model,
                                         const std::string& firmware) {
  std::array<uint8_t, 512> data{};
  data[0] = 0x40;  // word 0: fixed device, ATA
  // Offsets are bytes, twice the ATA word number: word 10 is byte 20, word 23 is byte 46, word 27
  // is byte 54. put does no bounds check, so offset plus field size must stay within 512.
  auto put = [&](size_t at, const std::vector<uint8_t>& bytes) { std::copy(bytes.begin(), bytes.end(), data.begin() + at); };
  put(20, AtaString(serial, 20));
  put(46, AtaString(firmware, 8));
  put(54, AtaString(model, 40));
  // Words are little-endian, so byte 99 is the high half of word 49 and 0x03 sets its bits 8 and
  // 9.
  data[2 * 49 + 1] = 0x03;  // word 49: LBA and DMA supported
  return data;
}

// ---- Disk info ------------------------------------------------------------------------------

DiskInfoModel::DiskInfoModel(Platform& platform, EFI_HANDLE disk, const EFI_GUID& interface,
                             std::array<uint8_t, 512> identify)
    : platform_(platform), disk_(disk), identify_(identify) {
  // The initializers follow the member order of EFI_DISK_INFO_PROTOCOL. The table must also remain
  // the first member of Wrap, because From() casts its address straight to Wrap.
  wrap_.proto = {interface, Inquiry, Identify, SenseData, WhichIde};
  wrap_.self = this;
}

// Withdraws the protocol only while this platform is the current one and boot services are still
// active; otherwise no boot service is called.
DiskInfoModel::~DiskInfoModel() {
  if (Platform::Current() == &platform_ && platform_.BootServicesActive()) Uninstall();
}

EFI_STATUS DiskInfoModel::Install() {
  ModelScope model(platform_);
  EFI_STATUS st = platform_.BootServices()->InstallProtocolInterface(&disk_, &EFI_DISK_INFO_PROTOCOL_GUID,
                                                                     EFI_NATIVE_INTERFACE, &wrap_.proto);
  installed_ = !EFI_ERROR(st);
  return st;
}

// Calling this without an installed protocol succeeds, so the destructor can run it again after an
// explicit Uninstall. The flag is cleared only on success, which leaves a refused removal open to
// another try.
EFI_STATUS DiskInfoModel::Uninstall() {
  if (!installed_) return EFI_SUCCESS;
  ModelScope model(platform_);
  EFI_STATUS st = platform_.BootServices()->UninstallProtocolInterface(disk_, &EFI_DISK_INFO_PROTOCOL_GUID, &wrap_.proto);
  if (!EFI_ERROR(st)) installed_ = false;
  return st;
}

EFI_STATUS EFIAPI DiskInfoModel::Inquiry(EFI_DISK_INFO_PROTOCOL*, VOID*, UINT32*) { return EFI_NOT_FOUND; }

// Supports the usual two-step call: a caller passing size 0 and no buffer learns that 512 bytes
// are needed, then calls again with a buffer that large.
EFI_STATUS EFIAPI DiskInfoModel::Identify(EFI_DISK_INFO_PROTOCOL* This, VOID* Data, UINT32* Size) {
  if (!This || !Size) return EFI_INVALID_PARAMETER;
  DiskInfoModel* self = From(This);
  // The size is tested before Data, since a null buffer is legitimate while the caller is only
  // asking for the size.
  if (*Size < self->identify_.size()) {
    *Size = static_cast<UINT32>(self->identify_.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Data) return EFI_INVALID_PARAMETER;
  // Exactly 512 bytes are copied even into a larger buffer, and Size is then set to that amount.
  std::memcpy(Data, self->identify_.data(), self->identify_.size());
  *Size = static_cast<UINT32>(self->identify_.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskInfoModel::SenseData(EFI_DISK_INFO_PROTOCOL*, VOID*, UINT32*, UINT8*) { return EFI_NOT_FOUND; }

EFI_STATUS EFIAPI DiskInfoModel::WhichIde(EFI_DISK_INFO_PROTOCOL*, UINT32*, UINT32*) { return EFI_UNSUPPORTED; }

// ---- USB I/O --------------------------------------------------------------------------------

namespace {

// These stubs give every unmodelled entry of the USB table a callable function instead of a null
// pointer. They touch none of their arguments, so output values stay as the caller left them.
EFI_STATUS EFIAPI UsbUnsupportedControl(EFI_USB_IO_PROTOCOL*, EFI_USB_DEVICE_REQUEST*, EFI_USB_DATA_DIRECTION, UINT32,
                                        VOID*, UINTN, UINT32*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbUnsupportedBulk(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN*, UINTN, UINT32*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbUnsupportedAsyncInterrupt(EFI_USB_IO_PROTOCOL*, UINT8, BOOLEAN, UINTN, UINTN,
                                               EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbUnsupportedSyncInterrupt(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN*, UINTN, UINT32*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbUnsupportedIso(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN, UINT32*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UsbUnsupportedAsyncIso(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN, EFI_ASYNC_USB_TRANSFER_CALLBACK,
                                         VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbUnsupportedConfig(EFI_USB_IO_PROTOCOL*, EFI_USB_CONFIG_DESCRIPTOR*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UsbUnsupportedInterface(EFI_USB_IO_PROTOCOL*, EFI_USB_INTERFACE_DESCRIPTOR*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbUnsupportedEndpoint(EFI_USB_IO_PROTOCOL*, UINT8, EFI_USB_ENDPOINT_DESCRIPTOR*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbUnsupportedReset(EFI_USB_IO_PROTOCOL*) { return EFI_UNSUPPORTED; }

}  // namespace

// Strings 1 and 2 match the manufacturer and product indexes preset in Descriptors, and 0x0409
// matches its default language list. Changing one side alone would make lookups by descriptor
// index fail.
UsbIoModel::Descriptors UsbIoModel::MassStorage(const std::u16string& serial, const std::u16string& product) {
  Descriptors d;
  d.device.DeviceClass = 0;  // class given by the interface (mass storage)
  // Index 0 tells the host there is no serial string; leaving 3 here without a map entry would
  // advertise a string that GetStringDescriptor cannot find.
  d.device.StrSerialNumber = serial.empty() ? 0 : 3;
  d.strings[{0x0409, 1}] = u"Model Maker";
  d.strings[{0x0409, 2}] = product;
  if (!serial.empty()) d.strings[{0x0409, 3}] = serial;
  return d;
}

UsbIoModel::UsbIoModel(Platform& platform, EFI_HANDLE device, Descriptors descriptors)
    : platform_(platform), device_(device), descriptors_(std::move(descriptors)) {
  // Position decides which call reaches which function, so the three modelled callbacks must keep
  // their places among the stubs.
  wrap_.proto = {UsbUnsupportedControl,   UsbUnsupportedBulk,     UsbUnsupportedAsyncInterrupt,
                 UsbUnsupportedSyncInterrupt, UsbUnsupportedIso,  UsbUnsupportedAsyncIso,
                 GetDeviceDescriptor,     UsbUnsupportedConfig,   UsbUnsupportedInterface,
                 UsbUnsupportedEndpoint,  GetStringDescriptor,    GetSupportedLanguages,
                 UsbUnsupportedReset};
  wrap_.self = this;
}

UsbIoModel::~UsbIoModel() {
  if (Platform::Current() == &platform_ && platform_.BootServicesActive()) Uninstall();
}

EFI_STATUS UsbIoModel::Install() {
  ModelScope model(platform_);
  EFI_STATUS st = platform_.BootServices()->InstallProtocolInterface(&device_, &EFI_USB_IO_PROTOCOL_GUID,
                                                                     EFI_NATIVE_INTERFACE, &wrap_.proto);
  installed_ = !EFI_ERROR(st);
  return st;
}

EFI_STATUS UsbIoModel::Uninstall() {
  if (!installed_) return EFI_SUCCESS;
  ModelScope model(platform_);
  EFI_STATUS st = platform_.BootServices()->UninstallProtocolInterface(device_, &EFI_USB_IO_PROTOCOL_GUID, &wrap_.proto);
  if (!EFI_ERROR(st)) installed_ = false;
  return st;
}

EFI_STATUS EFIAPI UsbIoModel::GetDeviceDescriptor(EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_DESCRIPTOR* Out) {
  if (!This || !Out) return EFI_INVALID_PARAMETER;
  *Out = From(This)->descriptors_.device;
  return EFI_SUCCESS;
}

// A string descriptor is fetched from the device as a control transfer would: unknown indexes
// or languages answer EFI_NOT_FOUND. The string comes from pool; the caller frees it.
EFI_STATUS EFIAPI UsbIoModel::GetStringDescriptor(EFI_USB_IO_PROTOCOL* This, UINT16 LangID, UINT8 StringID,
                                                  CHAR16** String) {
  if (!This || !String) return EFI_INVALID_PARAMETER;
  UsbIoModel* self = From(This);
  // Counted before the lookup, so misses are included; calls rejected for null arguments are not.
  ++self->string_reads_;
  auto it = self->descriptors_.strings.find({LangID, StringID});
  // USB reserves string index 0 for the language table, so it is refused even if the map holds an
  // entry under it.
  if (StringID == 0 || it == self->descriptors_.strings.end()) return EFI_NOT_FOUND;
  ModelScope model(self->platform_);
  // The size is in bytes and includes the terminator: a four-character serial needs (4 + 1) * 2 =
  // 10. c_str() supplies that terminator for the copy below.
  const size_t bytes = (it->second.size() + 1) * sizeof(CHAR16);
  VOID* buf = nullptr;
  if (EFI_ERROR(self->platform_.BootServices()->AllocatePool(EfiBootServicesData, bytes, &buf)))
    return EFI_OUT_OF_RESOURCES;
  std::memcpy(buf, it->second.c_str(), bytes);
  *String = static_cast<CHAR16*>(buf);
  return EFI_SUCCESS;
}

// TableSize counts bytes, not entries, so the single default language yields 2. The caller must
// not free the table, and the pointer is good only as long as the model lives.
EFI_STATUS EFIAPI UsbIoModel::GetSupportedLanguages(EFI_USB_IO_PROTOCOL* This, UINT16** Table, UINT16* TableSize) {
  if (!This || !Table || !TableSize) return EFI_INVALID_PARAMETER;
  UsbIoModel* self = From(This);
  // The table stays the device's own, as the bus driver keeps it.
  *Table = self->descriptors_.languages.data();
  *TableSize = static_cast<UINT16>(self->descriptors_.languages.size() * sizeof(UINT16));
  return EFI_SUCCESS;
}

// ---- NVMe controller ------------------------------------------------------------------------

NvmeControllerModel::NvmeControllerModel(Platform& platform, PathBytes controller_path, Options options)
    : platform_(platform), path_(std::move(controller_path)), options_(std::move(options)) {
  mode_.Attributes = EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL |
                     EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM;
  mode_.IoAlign = 0;
  mode_.NvmeVersion = 0x00010400;
  // The table points at the mode_ member, another address inside this object that callers may hold
  // while the protocol is installed.
  wrap_.proto = {&mode_, PassThru, GetNextNamespace, BuildDevicePath, GetNamespace};
  wrap_.self = this;
}

NvmeControllerModel::~NvmeControllerModel() {
  if (Platform::Current() == &platform_ && platform_.BootServicesActive()) Uninstall();
}

// A null handle_ asks boot services to create a handle and store it there. Both protocols go on
// together or not at all, and path_ is published by address, so its buffer must not be reallocated
// while installed.
EFI_STATUS NvmeControllerModel::Install() {
  ModelScope model(platform_);
  return platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data(), &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &wrap_.proto,
      nullptr);
}

// A non-null handle_ serves as the installed flag. Removal must name the same interface pointers
// as Install; clearing handle_ afterwards lets a later Install create a fresh handle.
EFI_STATUS NvmeControllerModel::Uninstall() {
  if (!handle_) return EFI_SUCCESS;
  ModelScope model(platform_);
  EFI_STATUS st = platform_.BootServices()->UninstallMultipleProtocolInterfaces(
      handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data(), &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &wrap_.proto,
      nullptr);
  if (!EFI_ERROR(st)) handle_ = nullptr;
  return st;
}

std::vector<uint8_t> NvmeControllerModel::IdentifyController() const {
  std::vector<uint8_t> data(4096, 0);
  data[0] = 0x86;  // PCI vendor (low, high)
  data[1] = 0x80;
  // NVMe text is blank padded but not byte-swapped, unlike AtaString: "NV-0042" keeps its order
  // and is followed by 13 blanks in the 20-byte serial field.
  auto putText = [&](size_t at, size_t bytes, const std::string& text) {
    for (size_t i = 0; i < bytes; ++i) data[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
  };
  putText(4, 20, options_.serial);
  putText(24, 40, options_.model);
  putText(64, 8, options_.firmware);
  // This is the highest namespace id, not how many exist: ids {1, 5} give 5. The empty list is
  // handled apart because max_element would then return an end iterator that must not be
  // dereferenced.
  const uint32_t count = options_.namespaces.empty()
                             ? 0
                             : *std::max_element(options_.namespaces.begin(), options_.namespaces.end());
  std::memcpy(data.data() + 516, &count, sizeof(count));
  return data;
}

// Handles a command entirely within the call: record it, build a 4096-byte answer, check the
// caller's buffer, then copy. The packet is modified only once all checks have passed.
EFI_STATUS EFIAPI NvmeControllerModel::PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                                EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT) {
  if (!This || !Packet || !Packet->NvmeCmd) return EFI_INVALID_PARAMETER;
  NvmeControllerModel* self = From(This);
  const EFI_NVM_EXPRESS_COMMAND& cmd = *Packet->NvmeCmd;
  const uint8_t opcode = NvmeCdw0OpCode(cmd.Cdw0);
  // Recorded ahead of the support checks so that refused commands show up too. The transfer length
  // is the caller's original value, and cdw10 is 0 when the packet did not mark it valid.
  self->commands_.push_back({NamespaceId, Packet->QueueType, opcode,
                             (cmd.Flags & CDW10_VALID) ? cmd.Cdw10 : 0, Packet->TransferLength,
                             Packet->CommandTimeout});
  if (Packet->QueueType != NVME_ADMIN_QUEUE || opcode != 0x06) return EFI_UNSUPPORTED;
  // CNS is the low byte of Cdw10; without the valid flag it counts as 0, which selects namespace
  // data.
  const uint32_t cns = (cmd.Flags & CDW10_VALID) ? (cmd.Cdw10 & 0xFF) : 0;
  std::vector<uint8_t> data;
  if (cns == 1) {
    if (NamespaceId != NVME_CONTROLLER_NSID) return EFI_INVALID_PARAMETER;
    data = self->IdentifyController();
  } else if (cns == 0) {
    const auto& ns = self->options_.namespaces;
    if (std::find(ns.begin(), ns.end(), NamespaceId) == ns.end()) return EFI_INVALID_PARAMETER;
    data.assign(4096, 0);
    // Size, capacity and use are all equal, describing a fully allocated namespace. The default
    // 0x100000 blocks of 512 bytes make 512 MiB.
    std::memcpy(data.data() + 0, &self->options_.namespace_blocks, 8);   // NSZE
    std::memcpy(data.data() + 8, &self->options_.namespace_blocks, 8);   // NCAP
    std::memcpy(data.data() + 16, &self->options_.namespace_blocks, 8);  // NUSE
    // The block size is stored as a power of two, 2^9 = 512. Format 0 is the one in use because
    // the format selector byte stays zero.
    data[128 + 2] = 9;  // LBA format 0: 512-byte blocks
  } else {
    return EFI_UNSUPPORTED;
  }
  // A buffer below 4096 bytes gets nothing rather than a truncated answer.
  if (!Packet->TransferBuffer || Packet->TransferLength < data.size()) return EFI_BAD_BUFFER_SIZE;
  std::memcpy(Packet->TransferBuffer, data.data(), data.size());
  Packet->TransferLength = static_cast<UINT32>(data.size());
  // An all-zero completion entry reads as successful status.
  if (Packet->NvmeCompletion) *Packet->NvmeCompletion = {};
  return EFI_SUCCESS;
}

// Steps through the ids in ascending order: start with NVME_ALL_NAMESPACES and feed each result
// back in. Ids {3, 1} yield 1, then 3, then EFI_NOT_FOUND. Sorting works on a copy, leaving the
// configured order alone.
EFI_STATUS EFIAPI NvmeControllerModel::GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* NamespaceId) {
  if (!This || !NamespaceId) return EFI_INVALID_PARAMETER;
  std::vector<uint32_t> ns = From(This)->options_.namespaces;
  std::sort(ns.begin(), ns.end());
  if (*NamespaceId == NVME_ALL_NAMESPACES) {
    if (ns.empty()) return EFI_NOT_FOUND;
    *NamespaceId = ns.front();
    return EFI_SUCCESS;
  }
  auto it = std::find(ns.begin(), ns.end(), *NamespaceId);
  // An id that is not in the list is an error; the walk does not skip ahead to the next higher
  // one.
  if (it == ns.end()) return EFI_INVALID_PARAMETER;
  if (++it == ns.end()) return EFI_NOT_FOUND;
  *NamespaceId = *it;
  return EFI_SUCCESS;
}

// Returns just the namespace node and an end node, not the controller's path in front of it. The
// memory comes from pool and is the caller's to free.
EFI_STATUS EFIAPI NvmeControllerModel::BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                                       EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
  if (!This || !DevicePath) return EFI_INVALID_PARAMETER;
  NvmeControllerModel* self = From(This);
  const auto& ns = self->options_.namespaces;
  if (std::find(ns.begin(), ns.end(), NamespaceId) == ns.end()) return EFI_NOT_FOUND;
  std::vector<uint8_t> node = NvmeNode(NamespaceId, 0);
  ModelScope model(self->platform_);
  VOID* buf = nullptr;
  if (EFI_ERROR(self->platform_.BootServices()->AllocatePool(EfiBootServicesData, node.size() + 4, &buf)))
    return EFI_OUT_OF_RESOURCES;
  std::memcpy(buf, node.data(), node.size());
  // An end node is a bare 4-byte header whose length, 4, is stored low byte first.
  const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  std::memcpy(static_cast<uint8_t*>(buf) + node.size(), end, 4);
  *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(buf);
  return EFI_SUCCESS;
}

// The reverse of BuildDevicePath. Only the node at DevicePath is examined, so the caller must
// point at the namespace node itself, not at the start of a full path.
EFI_STATUS EFIAPI NvmeControllerModel::GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                                    EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT32* NamespaceId) {
  if (!This || !DevicePath || !NamespaceId) return EFI_INVALID_PARAMETER;
  if (DevicePath->Type != MESSAGING_DEVICE_PATH || DevicePath->SubType != MSG_NVME_NAMESPACE_DP) return EFI_UNSUPPORTED;
  const uint16_t length = static_cast<uint16_t>(DevicePath->Length[0] | (DevicePath->Length[1] << 8));
  // A full node has 16 bytes: 4 of header, 4 of namespace id and 8 of EUI-64.
  if (length < 16) return EFI_NOT_FOUND;
  uint32_t id = 0;
  // Copied bytewise because a node inside a packed path need not be aligned for a 32-bit read.
  std::memcpy(&id, reinterpret_cast<const uint8_t*>(DevicePath) + 4, 4);
  const auto& ns = From(This)->options_.namespaces;
  if (std::find(ns.begin(), ns.end(), id) == ns.end()) return EFI_NOT_FOUND;
  *NamespaceId = id;
  return EFI_SUCCESS;
}

}  // namespace sim::storage
