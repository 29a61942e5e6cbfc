/*
 * Reads a disk's partition table and publishes each usable partition as a child block device that
 * forwards its transfers to the disk. Supported probes a handle and leaves nothing open; DoStart
 * opens the disk's block I/O and disk I/O, parses the table through disk I/O and records the
 * installed children in children_. DoStop undoes this in two steps: first with the child handles,
 * then with a count of zero, which releases the disk. Children keep a raw pointer to the disk's
 * block I/O, so they have to go before it does.
 */
#include "sim/devices/storage/partition_driver.h"

#include <cstring>

#include "sim/devices/storage/partition_table.h"
#include "uefi/system_table.h"

namespace sim::storage {

// ---- PartitionDevice --------------------------------------------------------------------------

PartitionDevice::PartitionDevice(Platform& platform, EFI_BLOCK_IO_PROTOCOL* parent, const PathBytes& parent_path,
                                 const Geometry& geometry, const HardDriveNodeFields& node)
    : BlockDevice(platform), parent_(parent), geometry_(geometry) {
  path_ = Append(parent_path, HardDriveNode(node));
  const EFI_BLOCK_IO_MEDIA& pm = *parent->Media;
  // This copy is the id Transfer hands to the parent, so it has to stay the one seen when the
  // partition table was read.
  media_.MediaId = pm.MediaId;
  media_.RemovableMedia = pm.RemovableMedia;
  media_.MediaPresent = pm.MediaPresent;
  media_.LogicalPartition = TRUE;
  media_.ReadOnly = pm.ReadOnly;
  media_.WriteCaching = pm.WriteCaching;
  media_.BlockSize = pm.BlockSize;
  media_.IoAlign = pm.IoAlign;
  // LastBlock is inclusive: 2048 blocks give 2047. The count must be at least 1, or the unsigned
  // subtraction wraps.
  media_.LastBlock = geometry.block_count - 1;
  media_.LogicalBlocksPerPhysicalBlock = 1;
}

EFI_STATUS PartitionDevice::Install() {
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // The system partition tag has a null interface because its presence alone carries the meaning.
  // The first nullptr after the GUID is that interface, the second ends the argument list.
  if (geometry_.efi_system)
    return bs->InstallMultipleProtocolInterfaces(
        &handle_, &EFI_BLOCK_IO_PROTOCOL_GUID, BlockIo(), &EFI_BLOCK_IO2_PROTOCOL_GUID, BlockIo2(),
        &EFI_DISK_IO_PROTOCOL_GUID, DiskIo(), &EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePathProtocol(),
        &EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, nullptr, nullptr);
  return bs->InstallMultipleProtocolInterfaces(
      &handle_, &EFI_BLOCK_IO_PROTOCOL_GUID, BlockIo(), &EFI_BLOCK_IO2_PROTOCOL_GUID, BlockIo2(),
      &EFI_DISK_IO_PROTOCOL_GUID, DiskIo(), &EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePathProtocol(), nullptr);
}

// The GUID and interface pairs must match those of Install exactly. UEFI puts back what was
// already removed when one removal fails, so after an error the child is still complete and DoStop
// can keep it.
EFI_STATUS PartitionDevice::Uninstall() {
  ModelScope model(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  if (geometry_.efi_system)
    return bs->UninstallMultipleProtocolInterfaces(
        handle_, &EFI_BLOCK_IO_PROTOCOL_GUID, BlockIo(), &EFI_BLOCK_IO2_PROTOCOL_GUID, BlockIo2(),
        &EFI_DISK_IO_PROTOCOL_GUID, DiskIo(), &EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePathProtocol(),
        &EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, nullptr, nullptr);
  return bs->UninstallMultipleProtocolInterfaces(
      handle_, &EFI_BLOCK_IO_PROTOCOL_GUID, BlockIo(), &EFI_BLOCK_IO2_PROTOCOL_GUID, BlockIo2(),
      &EFI_DISK_IO_PROTOCOL_GUID, DiskIo(), &EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePathProtocol(), nullptr);
}

// Turns a partition-relative LBA into a disk LBA: with start_lba 2048, block 10 becomes 2058. The
// caller must pass a range inside the partition, as the sum is not compared with block_count here.
EFI_STATUS PartitionDevice::Transfer(bool write, EFI_LBA lba, UINTN bytes, VOID* buffer) {
  // The parent's media may have changed under the child; its own checks report that.
  EFI_LBA parent_lba = geometry_.start_lba + lba;
  return write ? parent_->WriteBlocks(parent_, media_.MediaId, parent_lba, bytes, buffer)
               : parent_->ReadBlocks(parent_, media_.MediaId, parent_lba, bytes, buffer);
}

// FlushBlocks takes no range, so flushing one partition flushes the whole disk.
EFI_STATUS PartitionDevice::Flush() { return parent_->FlushBlocks(parent_); }

// ---- PartitionDriver --------------------------------------------------------------------------

PartitionDriver::PartitionDriver(Platform& platform) : platform_(platform) {
  // From casts the protocol pointer back to Wrap and reads self, which works only while proto is
  // the first member of Wrap. The object must also stay at this address while the binding is
  // installed.
  binding_.self = this;
  binding_.proto.Supported = Supported;
  binding_.proto.Start = Start;
  binding_.proto.Stop = Stop;
  binding_.proto.Version = kVersion;
}

PartitionDriver::~PartitionDriver() = default;

EFI_STATUS PartitionDriver::Install() {
  ModelScope model(platform_);
  EFI_HANDLE h = nullptr;
  EFI_STATUS st = platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_.proto, nullptr);
  // The handle is stored only on success and cleared only by a successful Uninstall, so a non-null
  // Handle() means the binding is installed.
  if (!EFI_ERROR(st)) binding_.proto.ImageHandle = binding_.proto.DriverBindingHandle = h;
  return st;
}

EFI_STATUS PartitionDriver::Uninstall() {
  // Uninstalling a driver that is not installed counts as success, so a repeated call does no
  // harm.
  if (!Handle()) return EFI_SUCCESS;
  ModelScope model(platform_);
  EFI_STATUS st = platform_.BootServices()->UninstallMultipleProtocolInterfaces(
      Handle(), &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_.proto, nullptr);
  if (!EFI_ERROR(st)) binding_.proto.ImageHandle = binding_.proto.DriverBindingHandle = nullptr;
  return st;
}

// The pointers are borrowed from children_ and dangle once DoStop erases the child. An unknown
// controller gives an empty list.
std::vector<const PartitionDevice*> PartitionDriver::ChildrenOf(EFI_HANDLE controller) const {
  std::vector<const PartitionDevice*> out;
  auto it = children_.find(controller);
  if (it != children_.end())
    for (const auto& c : it->second) out.push_back(c.get());
  return out;
}

// A disk (not a partition) with block I/O, disk I/O and a device path that no other driver
// holds.
EFI_STATUS EFIAPI PartitionDriver::Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                             EFI_DEVICE_PATH_PROTOCOL*) {
  PartitionDriver* self = From(This);
  ModelScope model(self->platform_);
  EFI_BOOT_SERVICES* bs = self->platform_.BootServices();
  EFI_HANDLE me = self->Handle();
  VOID* iface = nullptr;
  EFI_STATUS st = bs->OpenProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, me, Controller,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(st)) return st;
  st = bs->OpenProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, nullptr, me, Controller,
                        EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(st)) return st;
  // Opening BY_DRIVER fails if another driver holds the disk or this one already runs on it. That
  // error is returned without a close, which would otherwise drop the running driver's own hold.
  st = bs->OpenProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface, me, Controller,
                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  bool partition = static_cast<EFI_BLOCK_IO_PROTOCOL*>(iface)->Media->LogicalPartition;
  // The probe must give up its hold, or DoStart's own BY_DRIVER open would be refused.
  bs->CloseProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, me, Controller);
  // Refusing logical partitions keeps the driver from binding to the children it produces itself.
  return partition ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI PartitionDriver::Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                         EFI_DEVICE_PATH_PROTOCOL*) {
  PartitionDriver* self = From(This);
  ModelScope model(self->platform_);
  return self->DoStart(Controller);
}

EFI_STATUS EFIAPI PartitionDriver::Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count,
                                        EFI_HANDLE* Children) {
  PartitionDriver* self = From(This);
  ModelScope model(self->platform_);
  return self->DoStop(Controller, Count, Children);
}

// Drops the two BY_DRIVER opens of DoStart. The device path was opened with GET_PROTOCOL, which
// needs no close.
void PartitionDriver::CloseParent(EFI_HANDLE controller) {
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  bs->CloseProtocol(controller, &EFI_DISK_IO_PROTOCOL_GUID, Handle(), controller);
  bs->CloseProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, Handle(), controller);
}

EFI_STATUS PartitionDriver::DoStart(EFI_HANDLE controller) {
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  EFI_HANDLE me = Handle();
  VOID* iface = nullptr;
  EFI_STATUS st = bs->OpenProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface, me, controller,
                                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  auto* bio = static_cast<EFI_BLOCK_IO_PROTOCOL*>(iface);
  st = bs->OpenProtocol(controller, &EFI_DISK_IO_PROTOCOL_GUID, &iface, me, controller,
                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) {
    // Only block I/O is open at this point, so CloseParent would close one protocol too many.
    bs->CloseProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, me, controller);
    return st;
  }
  auto* dio = static_cast<EFI_DISK_IO_PROTOCOL*>(iface);
  st = bs->OpenProtocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, me, controller,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(st)) {
    CloseParent(controller);
    return st;
  }
  PathBytes parent_path = CopyDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(iface));
  const EFI_BLOCK_IO_MEDIA media = *bio->Media;
  if (!media.MediaPresent || parent_path.empty()) {
    CloseParent(controller);
    return media.MediaPresent ? EFI_UNSUPPORTED : EFI_NO_MEDIA;
  }

  // Disk I/O takes byte offsets, as ByteReader does. A device error becomes false, which the
  // parsers report as kIoError.
  ByteReader reader = [dio, id = media.MediaId](uint64_t offset, std::span<uint8_t> out) {
    return !EFI_ERROR(dio->ReadDisk(dio, id, offset, out.size(), out.data()));
  };
  auto table = ReadPartitionTable(reader, media.BlockSize, media.LastBlock);

  // Stays empty when the table could not be parsed, so a bad table and an empty one both end in
  // EFI_NOT_FOUND below.
  std::vector<std::pair<PartitionDevice::Geometry, HardDriveNodeFields>> found;
  if (table && table->kind == PartitionTable::kGpt) {
    for (const GptPartition& p : table->gpt.partitions) {
      // A skipped entry does not renumber the later ones, because p.number comes from the table
      // slot.
      if (p.attributes & EFI_PARTITION_ATTRIBUTE_NO_BLOCK_IO_PROTOCOL) continue;
      HardDriveNodeFields hd;
      hd.partition_number = p.number;
      hd.start_lba = p.start_lba;
      hd.block_count = p.BlockCount();
      std::memcpy(hd.signature, &p.unique_guid, 16);
      hd.mbr_type = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
      hd.signature_type = SIGNATURE_TYPE_GUID;
      found.push_back({{p.number, p.start_lba, p.BlockCount(), p.type_guid == EFI_PART_TYPE_EFI_SYSTEM_PART_GUID}, hd});
    }
  } else if (table) {
    for (const MbrPartition& p : table->mbr.partitions) {
      HardDriveNodeFields hd;
      hd.partition_number = p.number;
      hd.start_lba = p.start_lba;
      hd.block_count = p.block_count;
      // An MBR signature fills only the first 4 bytes; the GPT branch fills all 16 with the
      // partition's GUID.
      std::memcpy(hd.signature, &table->mbr.disk_signature, 4);
      hd.mbr_type = MBR_TYPE_PCAT;
      hd.signature_type = SIGNATURE_TYPE_MBR;
      found.push_back({{p.number, p.start_lba, p.block_count, p.os_type == kMbrTypeEfiSystem}, hd});
    }
  }

  auto& kids = children_[controller];
  for (auto& [geometry, hd] : found) {
    auto child = std::make_unique<PartitionDevice>(platform_, bio, parent_path, geometry, hd);
    // One partition that cannot be installed is left out and the others still get their handles.
    // Install also has to precede the open below, which needs the child's handle.
    if (EFI_ERROR(child->Install())) continue;
    VOID* unused = nullptr;
    // Records the child as a user of the disk, which is how DisconnectController finds the handles
    // to pass to Stop. The returned interface is the bio already held.
    st = bs->OpenProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &unused, me, child->Handle(),
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(st)) {
      child->Uninstall();
      continue;
    }
    kids.push_back(std::move(child));
  }
  // Without children the disk is released, so that a driver such as FatDriver can open its disk
  // I/O BY_DRIVER.
  if (kids.empty()) {
    children_.erase(controller);
    CloseParent(controller);
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PartitionDriver::DoStop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* handles) {
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // The final call of a disconnect: the children were stopped by an earlier call, and only the
  // hold on the disk remains.
  if (count == 0) {
    CloseParent(controller);
    auto it = children_.find(controller);
    if (it != children_.end() && it->second.empty()) children_.erase(it);
    return EFI_SUCCESS;
  }
  auto it = children_.find(controller);
  if (it == children_.end()) return EFI_DEVICE_ERROR;
  auto& kids = it->second;
  bool all_stopped = true;
  for (UINTN i = 0; i < count; ++i) {
    auto k = std::find_if(kids.begin(), kids.end(), [&](const auto& c) { return c->Handle() == handles[i]; });
    // A handle that is not one of this disk's children makes the result an error, but the
    // remaining handles are still processed.
    if (k == kids.end()) {
      all_stopped = false;
      continue;
    }
    // The link is closed while the child's handle still exists; removing its last protocol
    // destroys the handle.
    bs->CloseProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, Handle(), (*k)->Handle());
    if (EFI_ERROR((*k)->Uninstall())) {
      VOID* unused = nullptr;
      // Restores the link closed above, so a later disconnect still finds the child that could not
      // be removed.
      bs->OpenProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &unused, Handle(), (*k)->Handle(),
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      all_stopped = false;
      continue;
    }
    // Destroys the device and shifts the vector, so each pass searches again instead of keeping an
    // iterator.
    kids.erase(k);
  }
  return all_stopped ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace sim::storage
