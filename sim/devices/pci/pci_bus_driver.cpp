/*
 * Turns the functions found in a root bridge's configuration space into handles that carry a
 * device path and PCI I/O. Start opens the root bridge, scans its buses into a tree of Found
 * records, and lets Produce or ProducePath make a PciIoDevice for the functions the remaining path
 * asks for. PCI I/O calls reach static PciIoDevice methods, which check ranges against the sizes
 * Produce recorded and forward to the root bridge protocol. roots_ keeps the tree and the devices
 * per root bridge; Stop destroys children first, and a later Stop without children releases the
 * root bridge.
 */
#include "sim/devices/pci/pci_bus_driver.h"

#include <algorithm>
#include <cstring>

#include "sim/devices/pci/pci_model.h"
#include "sim/devices/pci/root_bridge.h"

namespace sim::pci {
namespace {

// These three attributes live in the function's command register and are read back from there; the
// other attributes are only remembered in other_attributes_.
constexpr uint64_t kDecodeBits = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
// Properties of the function that no Set or Disable takes away.
constexpr uint64_t kFixedBits = EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;

bool IsPciNode(const EFI_DEVICE_PATH_PROTOCOL* n) {
  // Length 6 is the 4-byte header plus function and device. Checking it lets callers read the node
  // as a PCI_DEVICE_PATH.
  return n && n->Type == HARDWARE_DEVICE_PATH && n->SubType == HW_PCI_DP && loader::NodeLength(n) == 6;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// ---- PciIoDevice -------------------------------------------------------------------------------

UINT64 PciIoDevice::Address(UINT32 offset) const {
  return EFI_PCI_ADDRESS(location_.Bus, location_.Device, location_.Function, offset);
}

EFI_STATUS PciIoDevice::CheckBar(bool io, UINT32 width, UINT8 bar, UINT64 offset, UINTN count, UINT64& address) {
  if (width >= EfiPciIoWidthMaximum) return EFI_INVALID_PARAMETER;
  // Here offset is already a bus address, so no BAR, range or alignment check applies to it.
  if (bar == EFI_PCI_IO_PASS_THROUGH_BAR) {
    address = offset;
    return EFI_SUCCESS;
  }
  if (bar >= bars_.size()) return EFI_UNSUPPORTED;
  const Bar& b = bars_[bar];
  // The slot after a 64-bit BAR keeps kind None, so naming the upper half of such a BAR is
  // refused. The second test refuses memory access to an I/O BAR and the reverse.
  if (b.Kind == BarKind::None || (b.Kind == BarKind::Io) != io) return EFI_UNSUPPORTED;
  const uint8_t w = WidthBytes(width);
  // A FIFO access repeats on one address, so it spans one element however large count is; the
  // other modes step through count elements.
  const uint64_t span = ModeOf(width) == WidthMode::Fifo ? w : static_cast<uint64_t>(w) * count;
  // Comparing span with the room left avoids the overflow that offset + span could have. In a
  // 0x1000-byte BAR, a 4-byte access at 0xFFC has 4 bytes left: count 1 passes, count 2 needs 8
  // and is refused.
  if (offset % w || offset > b.Size || span > b.Size - offset) return EFI_UNSUPPORTED;
  address = b.Base + offset;
  return EFI_SUCCESS;
}

EFI_STATUS PciIoDevice::BarAccess(bool io, bool write, UINT32 width, UINT8 bar, UINT64 offset, UINTN count,
                                  VOID* buffer) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  UINT64 address = 0;
  EFI_STATUS st = CheckBar(io, width, bar, offset, count, address);
  if (EFI_ERROR(st)) return st;
  // The PCI I/O and root bridge width enumerations number their values alike, so the cast keeps
  // the meaning, including the FIFO and fill modes.
  auto w = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(width);
  const EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS& a = io ? root_io_->Io : root_io_->Mem;
  return write ? a.Write(root_io_, w, address, count, buffer) : a.Read(root_io_, w, address, count, buffer);
}

uint64_t PciIoDevice::CurrentAttributes() {
  // Decode state is read from the command register at each call, so a change made through a raw
  // configuration write shows up in Get as well.
  uint16_t cmd = 0;
  root_io_->Pci.Read(root_io_, EfiPciWidthUint16, Address(PCI_COMMAND_OFFSET), 1, &cmd);
  uint64_t a = other_attributes_;
  if (cmd & EFI_PCI_COMMAND_IO_SPACE) a |= EFI_PCI_IO_ATTRIBUTE_IO;
  if (cmd & EFI_PCI_COMMAND_MEMORY_SPACE) a |= EFI_PCI_IO_ATTRIBUTE_MEMORY;
  if (cmd & EFI_PCI_COMMAND_BUS_MASTER) a |= EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  return a;
}

void PciIoDevice::SetCommandBits(uint64_t attributes, bool enable) {
  uint16_t bits = 0;
  if (attributes & EFI_PCI_IO_ATTRIBUTE_IO) bits |= EFI_PCI_COMMAND_IO_SPACE;
  if (attributes & EFI_PCI_IO_ATTRIBUTE_MEMORY) bits |= EFI_PCI_COMMAND_MEMORY_SPACE;
  if (attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) bits |= EFI_PCI_COMMAND_BUS_MASTER;
  uint16_t cmd = 0;
  root_io_->Pci.Read(root_io_, EfiPciWidthUint16, Address(PCI_COMMAND_OFFSET), 1, &cmd);
  // Only the selected bits change; the rest of the command register is written back as read.
  // Attributes without a command bit leave bits at 0 and have no effect here.
  cmd = enable ? (cmd | bits) : (cmd & ~bits);
  root_io_->Pci.Write(root_io_, EfiPciWidthUint16, Address(PCI_COMMAND_OFFSET), 1, &cmd);
}

EFI_STATUS EFIAPI PciIoDevice::PollMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                       UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result) {
  PciIoDevice* self = From(This);
  // Polling reads a single element, so the FIFO and fill widths, numbered above
  // EfiPciIoWidthUint64, are refused.
  if (!Result || Width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  UINT64 address = 0;
  EFI_STATUS st = self->CheckBar(false, Width, Bar, Offset, 1, address);
  if (EFI_ERROR(st)) return st;
  return self->root_io_->PollMem(self->root_io_, static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(Width), address,
                                 Mask, Value, Delay, Result);
}

EFI_STATUS EFIAPI PciIoDevice::PollIo(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                      UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result) {
  PciIoDevice* self = From(This);
  if (!Result || Width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  UINT64 address = 0;
  EFI_STATUS st = self->CheckBar(true, Width, Bar, Offset, 1, address);
  if (EFI_ERROR(st)) return st;
  return self->root_io_->PollIo(self->root_io_, static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(Width), address,
                                Mask, Value, Delay, Result);
}

EFI_STATUS EFIAPI PciIoDevice::MemRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                       UINT64 Offset, UINTN Count, VOID* Buffer) {
  return From(This)->BarAccess(false, false, Width, Bar, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI PciIoDevice::MemWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                        UINT64 Offset, UINTN Count, VOID* Buffer) {
  return From(This)->BarAccess(false, true, Width, Bar, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI PciIoDevice::IoRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                      UINT64 Offset, UINTN Count, VOID* Buffer) {
  return From(This)->BarAccess(true, false, Width, Bar, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI PciIoDevice::IoWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                       UINT64 Offset, UINTN Count, VOID* Buffer) {
  return From(This)->BarAccess(true, true, Width, Bar, Offset, Count, Buffer);
}

// Applies the same alignment and range rules as CheckBar, with the function's configuration size
// as the limit. With 256 bytes, a 4-byte access at 0xFC passes for count 1 and is refused for
// count 2. The caller has already encoded address from offset, but it is not used until these
// checks pass.
static EFI_STATUS ConfigAccess(PciIoDevice* self, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, bool write, UINT32 width,
                               UINT32 offset, UINTN count, VOID* buffer, uint32_t size, UINT64 address) {
  if (width >= EfiPciIoWidthMaximum || !buffer) return EFI_INVALID_PARAMETER;
  (void)self;
  const uint8_t w = WidthBytes(width);
  const uint64_t span = ModeOf(width) == WidthMode::Fifo ? w : static_cast<uint64_t>(w) * count;
  if (offset % w || offset > size || span > size - offset) return EFI_UNSUPPORTED;
  auto rw = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(width);
  return write ? io->Pci.Write(io, rw, address, count, buffer) : io->Pci.Read(io, rw, address, count, buffer);
}

EFI_STATUS EFIAPI PciIoDevice::ConfigRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                          UINTN Count, VOID* Buffer) {
  PciIoDevice* s = From(This);
  return ConfigAccess(s, s->root_io_, false, Width, Offset, Count, Buffer, s->config_size_, s->Address(Offset));
}
EFI_STATUS EFIAPI PciIoDevice::ConfigWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                           UINTN Count, VOID* Buffer) {
  PciIoDevice* s = From(This);
  return ConfigAccess(s, s->root_io_, true, Width, Offset, Count, Buffer, s->config_size_, s->Address(Offset));
}

EFI_STATUS EFIAPI PciIoDevice::CopyMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBar,
                                       UINT64 DestOffset, UINT8 SrcBar, UINT64 SrcOffset, UINTN Count) {
  PciIoDevice* self = From(This);
  if (Width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  UINT64 dest = 0, src = 0;
  // Both ranges must pass before anything is copied, so a bad source leaves the destination
  // untouched. CheckBar gets false here: copying works between memory BARs, not I/O BARs.
  EFI_STATUS st = self->CheckBar(false, Width, DestBar, DestOffset, Count, dest);
  if (EFI_ERROR(st)) return st;
  st = self->CheckBar(false, Width, SrcBar, SrcOffset, Count, src);
  if (EFI_ERROR(st)) return st;
  return self->root_io_->CopyMem(self->root_io_, static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(Width), dest, src,
                                 Count);
}

EFI_STATUS EFIAPI PciIoDevice::Map(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                   VOID* HostAddress, UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress,
                                   VOID** Mapping) {
  if (Operation >= EfiPciIoOperationMaximum) return EFI_INVALID_PARAMETER;
  PciIoDevice* self = From(This);
  return self->root_io_->Map(self->root_io_, static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION>(Operation),
                             HostAddress, NumberOfBytes, DeviceAddress, Mapping);
}

EFI_STATUS EFIAPI PciIoDevice::Unmap(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping) {
  PciIoDevice* self = From(This);
  return self->root_io_->Unmap(self->root_io_, Mapping);
}

EFI_STATUS EFIAPI PciIoDevice::AllocateBuffer(EFI_PCI_IO_PROTOCOL* This, UINT32 Type, UINT32 MemoryType, UINTN Pages,
                                              VOID** HostAddress, UINT64 Attributes) {
  // Any attribute outside these three is refused before the root bridge sees the request.
  if (Attributes & ~(EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED |
                     EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE))
    return EFI_UNSUPPORTED;
  PciIoDevice* self = From(This);
  return self->root_io_->AllocateBuffer(self->root_io_, Type, MemoryType, Pages, HostAddress, Attributes);
}

EFI_STATUS EFIAPI PciIoDevice::FreeBuffer(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress) {
  PciIoDevice* self = From(This);
  return self->root_io_->FreeBuffer(self->root_io_, Pages, HostAddress);
}

EFI_STATUS EFIAPI PciIoDevice::Flush(EFI_PCI_IO_PROTOCOL* This) {
  PciIoDevice* self = From(This);
  return self->root_io_->Flush(self->root_io_);
}

EFI_STATUS EFIAPI PciIoDevice::GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                                           UINTN* Function) {
  if (!Segment || !Bus || !Device || !Function) return EFI_INVALID_PARAMETER;
  PciIoDevice* self = From(This);
  *Segment = self->location_.Segment;
  *Bus = self->location_.Bus;
  *Device = self->location_.Device;
  *Function = self->location_.Function;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoDevice::Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                          UINT64 Attributes, UINT64* Result) {
  PciIoDevice* self = From(This);
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
      if (!Result) return EFI_INVALID_PARAMETER;
      *Result = self->CurrentAttributes();
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSupported:
      if (!Result) return EFI_INVALID_PARAMETER;
      *Result = self->supported_;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // One unsupported bit rejects the whole request before any state changes. Get and Supported have
  // returned by now, so Result plays no part from here on.
  if (Attributes & ~self->supported_) return EFI_UNSUPPORTED;
  // Splits the request: decode bits go to the command register, fixed bits are dropped, and what
  // remains is kept in other_attributes_.
  const uint64_t other = Attributes & ~kDecodeBits & ~kFixedBits;
  const uint64_t fixed = self->other_attributes_ & kFixedBits;
  if (Operation == EfiPciIoAttributeOperationSet) {
    // Set replaces the state, so decode bits that were not asked for are cleared first. With I/O
    // and memory on, Set(MEMORY) turns off I/O and bus mastering, then turns on memory.
    self->SetCommandBits(kDecodeBits & ~Attributes, false);
    self->SetCommandBits(Attributes, true);
    self->other_attributes_ = fixed | other;
  } else if (Operation == EfiPciIoAttributeOperationEnable) {
    self->SetCommandBits(Attributes, true);
    self->other_attributes_ |= other;
  } else {
    self->SetCommandBits(Attributes, false);
    self->other_attributes_ = (self->other_attributes_ & ~other) | fixed;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoDevice::GetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT8 BarIndex, UINT64* Supports,
                                                VOID** Resources) {
  if (!Supports && !Resources) return EFI_INVALID_PARAMETER;
  PciIoDevice* self = From(This);
  // An index past the table and a slot without a BAR give the same answer, which covers the unused
  // slots of a bridge.
  if (BarIndex >= self->bars_.size() || self->bars_[BarIndex].Kind == BarKind::None) return EFI_UNSUPPORTED;
  const Bar& b = self->bars_[BarIndex];
  const uint64_t supports =
      b.Prefetchable ? (EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED) : 0;
  if (Resources) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d{};
    d.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
    d.Len = EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR_LENGTH;
    d.ResType = b.Kind == BarKind::Io ? ACPI_ADDRESS_SPACE_TYPE_IO : ACPI_ADDRESS_SPACE_TYPE_MEM;
    d.SpecificFlag = b.Prefetchable ? 0x06 : 0;
    d.AddrSpaceGranularity = b.Kind == BarKind::Mem64 ? 64 : 32;
    d.AddrRangeMin = b.Base;
    // The maximum is inclusive: a base of 0x80000000 with size 0x1000 ends at 0x80000FFF.
    d.AddrRangeMax = b.Base + b.Size - 1;
    d.AddrLen = b.Size;
    EFI_ACPI_END_TAG_DESCRIPTOR end{ACPI_END_TAG_DESCRIPTOR, 0};
    VOID* buf = nullptr;
    ModelScope model(*self->platform_);
    // The resource list is the descriptor followed by its end tag in one pool block, which passes
    // to the caller to free. If the allocation fails, neither output is written.
    EFI_STATUS st = self->platform_->BootServices()->AllocatePool(EfiBootServicesData, sizeof d + sizeof end, &buf);
    if (EFI_ERROR(st)) return EFI_OUT_OF_RESOURCES;
    std::memcpy(buf, &d, sizeof d);
    std::memcpy(static_cast<uint8_t*>(buf) + sizeof d, &end, sizeof end);
    *Resources = buf;
  }
  if (Supports) *Supports = supports;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoDevice::SetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT64 Attributes, UINT8 BarIndex,
                                                UINT64* Offset, UINT64* Length) {
  if (!Offset || !Length) return EFI_INVALID_PARAMETER;
  PciIoDevice* self = From(This);
  if (BarIndex >= self->bars_.size() || self->bars_[BarIndex].Kind == BarKind::None) return EFI_UNSUPPORTED;
  const Bar& b = self->bars_[BarIndex];
  const uint64_t supports =
      b.Prefetchable ? (EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED) : 0;
  // For a BAR that is not prefetchable supports is 0, so the only attribute value accepted is 0.
  // The method validates the request and leaves the BAR, *Offset and *Length as they are.
  if (Attributes & ~supports) return EFI_UNSUPPORTED;
  if (*Offset > b.Size || *Length > b.Size - *Offset) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// ---- PciBusDriver ------------------------------------------------------------------------------

PciBusDriver::PciBusDriver(Platform& platform, PciModel& model)
    : ModelDriver(platform, "PCI bus", kVersion), model_(model) {}

PciBusDriver::~PciBusDriver() {
  // Has to run in this destructor, while this class's Stop can still be called; it normally
  // empties roots_.
  DisconnectAll();
  // Should the platform be gone, only the memory the devices own is left to free.
  if (!PlatformAlive()) {
    // FreePool belongs to the platform's boot services, so the ROM copies are not returned one by
    // one here.
    roots_.clear();
    return;
  }
  ModelScope scope(platform_);
  for (auto& [root, state] : roots_)
    for (auto& d : state.Devices)
      if (d->rom_) Bs()->FreePool(d->rom_), d->rom_ = nullptr;
}

std::vector<PciIoDevice*> PciBusDriver::DevicesOf(EFI_HANDLE root) const {
  std::vector<PciIoDevice*> out;
  auto it = roots_.find(root);
  if (it != roots_.end())
    for (const auto& d : it->second.Devices) out.push_back(d.get());
  return out;
}

PciIoDevice* PciBusDriver::DeviceOn(EFI_HANDLE handle) const {
  for (const auto& [root, state] : roots_)
    for (const auto& d : state.Devices)
      if (d->handle_ == handle) return d.get();
  return nullptr;
}

uint32_t PciBusDriver::Config32(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, const PciLocation& at, uint32_t offset) {
  // Preset to all ones so that a read which fails without storing anything looks like an absent
  // function, whose vendor ID reads as 0xFFFF.
  uint32_t v = 0xFFFFFFFF;
  io->Pci.Read(io, EfiPciWidthUint32, EFI_PCI_ADDRESS(at.Bus, at.Device, at.Function, offset), 1, &v);
  return v;
}

void PciBusDriver::SetConfig32(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, const PciLocation& at, uint32_t offset,
                               uint32_t value) {
  io->Pci.Write(io, EfiPciWidthUint32, EFI_PCI_ADDRESS(at.Bus, at.Device, at.Function, offset), 1, &value);
}

std::vector<PciBusDriver::Found> PciBusDriver::Scan(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, uint8_t bus,
                                                    const devices::PathBytes& parent, unsigned depth) {
  std::vector<Found> out;
  for (uint8_t dev = 0; dev < 32; ++dev) {
    PciLocation at{io->SegmentNumber, bus, dev, 0};
    // A device must implement function 0, so when that is absent the other seven functions are not
    // probed.
    if ((Config32(io, at, 0) & 0xFFFF) == 0xFFFF) continue;
    // The header type is byte 0x0E, which is bits 16 to 23 of the dword at 0x0C. Its
    // multi-function bit decides whether functions 1 to 7 are probed, which matters because a
    // single-function device may answer at all eight numbers.
    const uint8_t header0 = static_cast<uint8_t>(Config32(io, at, 0x0C) >> 16);
    const uint8_t functions = (header0 & HEADER_TYPE_MULTI_FUNCTION) ? 8 : 1;
    for (uint8_t fn = 0; fn < functions; ++fn) {
      at.Function = fn;
      if ((Config32(io, at, 0) & 0xFFFF) == 0xFFFF) continue;
      Found f;
      f.Location = at;
      f.HeaderType = static_cast<uint8_t>(Config32(io, at, 0x0C) >> 16) & HEADER_LAYOUT_CODE;
      f.Path = devices::AppendNode(parent, devices::PciNode(dev, fn));
      if (f.HeaderType == HEADER_TYPE_PCI_TO_PCI_BRIDGE) {
        // The secondary bus number is byte 0x19, bits 8 to 15 of the dword at 0x18. It is used as
        // already programmed; the scan assigns no bus numbers.
        const uint8_t secondary = static_cast<uint8_t>(Config32(io, at, 0x18) >> 8);
        // A secondary bus at or below this one would loop; such a bridge is left unscanned.
        if (secondary > bus && depth < 32) f.Behind = Scan(io, secondary, f.Path, depth + 1);
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

PciIoDevice* PciBusDriver::Existing(const RootState& state, const PciLocation& at) const {
  // The location identifies a function within its root bridge. Produce relies on this lookup so
  // that a later Start with another remaining path does not create a second handle for the same
  // function.
  for (const auto& d : state.Devices)
    if (d->location_ == at) return d.get();
  return nullptr;
}

void PciBusDriver::ReadRom(PciIoDevice& dev, const PciFunctionModel*) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io = dev.root_io_;
  // The expansion ROM register sits at 0x38 in a bridge header and at 0x30 in an ordinary one.
  const uint32_t off = dev.is_bridge_ ? 0x38 : 0x30;
  const uint32_t orig = Config32(io, dev.location_, off);
  // Writes ones to the address bits but leaves enable bit 0 clear, so the ROM does not decode at
  // the probing address. The old value is put back right after the readback.
  SetConfig32(io, dev.location_, off, 0xFFFFFFFE);
  const uint32_t sized = Config32(io, dev.location_, off) & 0xFFFFF800u;
  SetConfig32(io, dev.location_, off, orig);
  if (!sized) return;
  // The bits that stay 0 give the size: a readback of 0xFFFF0000 yields 0x10000, or 64 KiB.
  const uint32_t size = ~sized + 1;
  const uint32_t base = orig & 0xFFFFF800u;
  if (!base) return;  // no address was given to it
  uint16_t cmd = 0;
  io->Pci.Read(io, EfiPciWidthUint16, dev.Address(PCI_COMMAND_OFFSET), 1, &cmd);
  // The ROM answers only with both memory decoding and its own enable bit on. Both are switched on
  // for the copy, then restored in reverse order so the function ends up as it was found.
  uint16_t on = cmd | EFI_PCI_COMMAND_MEMORY_SPACE;
  io->Pci.Write(io, EfiPciWidthUint16, dev.Address(PCI_COMMAND_OFFSET), 1, &on);
  SetConfig32(io, dev.location_, off, base | 1);
  std::vector<uint8_t> rom(size);
  io->Mem.Read(io, EfiPciWidthUint32, base, size / 4, rom.data());
  SetConfig32(io, dev.location_, off, orig);
  io->Pci.Write(io, EfiPciWidthUint16, dev.Address(PCI_COMMAND_OFFSET), 1, &cmd);

  // The images run one after the other until the one marked last; the ROM is that long.
  size_t at = 0;
  // The size test keeps the whole header, including the pointer at 0x18, inside the buffer. An
  // image with a wrong signature ends the walk, and the images before it are kept.
  while (at + sizeof(PCI_EXPANSION_ROM_HEADER) <= rom.size() && Le16(&rom[at]) == PCI_EXPANSION_ROM_HEADER_SIGNATURE) {
    // The pointer is relative to the start of its own image, not to the ROM.
    const size_t pcir = at + Le16(&rom[at + 0x18]);
    if (pcir + sizeof(PCI_DATA_STRUCTURE) > rom.size()) break;
    uint32_t sig;
    std::memcpy(&sig, &rom[pcir], 4);
    if (sig != PCI_DATA_STRUCTURE_SIGNATURE) break;
    // The length is counted in 512-byte units. A first image of 0x40 units ends at 0x8000; a
    // second of 0x20 units marked last ends at 0xC000, so the ROM is published with 0xC000 bytes.
    const size_t length = static_cast<size_t>(Le16(&rom[pcir + 0x10])) * PCI_EXPANSION_ROM_UNIT;
    // A zero length would leave at unchanged and repeat the same image forever.
    if (!length) break;
    // An image that claims more than the ROM holds is cut off at the end, which keeps the copy
    // below within rom.
    at = std::min(at + length, rom.size());
    if (rom[pcir + 0x15] & PCI_INDICATOR_LAST) break;
  }
  if (!at) return;
  VOID* copy = nullptr;
  // When the allocation fails the function is still published, just without a ROM image.
  if (EFI_ERROR(Bs()->AllocatePool(EfiBootServicesData, at, &copy))) return;
  std::memcpy(copy, rom.data(), at);
  dev.rom_ = copy;
  dev.wrap_.proto.RomImage = copy;
  dev.wrap_.proto.RomSize = at;
}

EFI_STATUS PciBusDriver::Produce(EFI_HANDLE root, RootState& state, const Found& f, EFI_HANDLE bridge,
                                 bool all_behind) {
  // A function made by an earlier Start is reused, and the call may still go on to create what
  // lies behind it.
  PciIoDevice* dev = Existing(state, f.Location);
  if (!dev) {
    // Allocated on the heap because the installed interface and path point into the object; growth
    // of state.Devices moves the owning pointer but not the device.
    auto d = std::make_unique<PciIoDevice>();
    d->platform_ = &platform_;
    d->wrap_.self = d.get();
    EFI_PCI_IO_PROTOCOL& p = d->wrap_.proto;
    p.PollMem = PciIoDevice::PollMem;
    p.PollIo = PciIoDevice::PollIo;
    p.Mem = {PciIoDevice::MemRead, PciIoDevice::MemWrite};
    p.Io = {PciIoDevice::IoRead, PciIoDevice::IoWrite};
    p.Pci = {PciIoDevice::ConfigRead, PciIoDevice::ConfigWrite};
    p.CopyMem = PciIoDevice::CopyMem;
    p.Map = PciIoDevice::Map;
    p.Unmap = PciIoDevice::Unmap;
    p.AllocateBuffer = PciIoDevice::AllocateBuffer;
    p.FreeBuffer = PciIoDevice::FreeBuffer;
    p.Flush = PciIoDevice::Flush;
    p.GetLocation = PciIoDevice::GetLocation;
    p.Attributes = PciIoDevice::Attributes;
    p.GetBarAttributes = PciIoDevice::GetBarAttributes;
    p.SetBarAttributes = PciIoDevice::SetBarAttributes;
    d->root_ = root;
    d->parent_bridge_ = bridge;
    d->root_io_ = state.Io;
    d->location_ = f.Location;
    d->path_ = f.Path;
    d->is_bridge_ = f.HeaderType == HEADER_TYPE_PCI_TO_PCI_BRIDGE;
    const PciFunctionModel* model = model_.FindAt(f.Location);
    // PCI Express functions answer beyond 0x100: the extended space is what the model has.
    d->config_size_ = model ? model->ConfigSize() : 256;

    // Size the BARs with decoding off, as resource enumeration does.
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io = state.Io;
    uint16_t cmd = 0, off_cmd = 0;
    io->Pci.Read(io, EfiPciWidthUint16, d->Address(PCI_COMMAND_OFFSET), 1, &cmd);
    // With decoding off, the all-ones values written while probing cannot make the function answer
    // at stray addresses. Bus mastering keeps its state, and the saved command word is restored
    // after the loop.
    off_cmd = cmd & ~(EFI_PCI_COMMAND_IO_SPACE | EFI_PCI_COMMAND_MEMORY_SPACE);
    io->Pci.Write(io, EfiPciWidthUint16, d->Address(PCI_COMMAND_OFFSET), 1, &off_cmd);
    // A bridge header has two BARs, and the registers after them hold bus numbers and windows that
    // must not be overwritten. The table still gets six slots, the unused ones with kind None.
    const unsigned count = d->is_bridge_ ? 2 : 6;
    d->bars_.assign(6, {});
    for (unsigned i = 0; i < count; ++i) {
      const uint32_t off = 0x10 + 4 * i;
      const uint32_t orig = Config32(io, f.Location, off);
      SetConfig32(io, f.Location, off, 0xFFFFFFFF);
      const uint32_t sized = Config32(io, f.Location, off);
      SetConfig32(io, f.Location, off, orig);
      // An unimplemented BAR reads back 0 even after ones were written, and its slot stays None.
      if (!sized) continue;
      PciIoDevice::Bar& b = d->bars_[i];
      if (orig & 1) {
        b.Kind = BarKind::Io;
        // An I/O BAR may implement only its low 16 address bits. Readbacks of 0x0000FFE1 and
        // 0xFFFFFFE1 both give 0x20 once the result is cut to 16 bits.
        b.Size = static_cast<uint32_t>(~(sized & ~0x3u) + 1) & 0xFFFF;
        b.Base = orig & ~0x3u;
        continue;
      }
      b.Prefetchable = orig & 0x8;
      uint64_t mask = sized & ~0xFu;
      b.Base = orig & ~0xFu;
      // Type 2 in bits 1 and 2 marks a 64-bit BAR that uses the next register as its upper half.
      // The last slot has no next register, so there the BAR is handled as 32-bit.
      if (((orig >> 1) & 3) == 2 && i + 1 < count) {
        b.Kind = BarKind::Mem64;
        const uint32_t orig_hi = Config32(io, f.Location, off + 4);
        SetConfig32(io, f.Location, off + 4, 0xFFFFFFFF);
        const uint32_t sized_hi = Config32(io, f.Location, off + 4);
        SetConfig32(io, f.Location, off + 4, orig_hi);
        mask |= static_cast<uint64_t>(sized_hi) << 32;
        // With a low readback of 0x0000000C and a high one of 0xFFFFFFFE, the mask is
        // 0xFFFFFFFE00000000 and the size 0x200000000, or 8 GiB.
        b.Size = ~mask + 1;
        b.Base |= static_cast<uint64_t>(orig_hi) << 32;
        // Skips the upper half, so BAR indexes keep matching register positions.
        ++i;
      } else {
        b.Kind = BarKind::Mem32;
        b.Size = static_cast<uint32_t>(~static_cast<uint32_t>(mask) + 1);
      }
    }
    io->Pci.Write(io, EfiPciWidthUint16, d->Address(PCI_COMMAND_OFFSET), 1, &cmd);

    const uint64_t platform_attrs = model ? model->PlatformAttributes() : 0;
    // Platform attributes other than the fixed ones are supported but start switched off. When the
    // model does not know the function, just the three decode bits are supported.
    d->supported_ = kDecodeBits | platform_attrs;
    d->other_attributes_ = platform_attrs & kFixedBits;
    // Runs before the install so that RomImage and RomSize are filled in when drivers first see
    // the protocol. It needs the location, bridge flag and root bridge pointer set above.
    ReadRom(*d, model);

    EFI_STATUS st = Bs()->InstallMultipleProtocolInterfaces(&d->handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                            d->path_.data(), &EFI_PCI_IO_PROTOCOL_GUID, &d->wrap_.proto,
                                                            nullptr);
    if (EFI_ERROR(st)) {
      // The device was not yet listed in state.Devices, so nothing else would release its ROM
      // copy; the object itself goes with d.
      if (d->rom_) Bs()->FreePool(d->rom_);
      return st;
    }
    VOID* iface = nullptr;
    // These opens record the new handle as a child of the root bridge and, behind a bridge, of
    // that bridge too. They need the handle, so they come after the install; Destroy closes the
    // same pair.
    Open(root, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &iface, d->handle_, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (bridge) Open(bridge, EFI_PCI_IO_PROTOCOL_GUID, &iface, d->handle_, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    // The raw pointer is taken before the move empties d, because the recursion below still needs
    // the device's handle.
    dev = d.get();
    state.Devices.push_back(std::move(d));
  }
  if (all_behind)
    for (const Found& b : f.Behind) {
      // Each function behind the bridge is made with this device as its parent. The first failure
      // ends the walk, and functions already made stay listed for the caller to deal with.
      EFI_STATUS st = Produce(root, state, b, dev->handle_, true);
      if (EFI_ERROR(st)) return st;
    }
  return EFI_SUCCESS;
}

EFI_STATUS PciBusDriver::ProducePath(EFI_HANDLE root, RootState& state, const std::vector<Found>& bus,
                                     const EFI_DEVICE_PATH_PROTOCOL* remaining, EFI_HANDLE bridge, bool& produced) {
  // The caller has checked with IsPciNode that remaining starts with a PCI node; the recursion
  // below keeps to that by going deeper only when next is one too.
  const auto* node = reinterpret_cast<const PCI_DEVICE_PATH*>(remaining);
  for (const Found& f : bus) {
    if (f.Location.Device != node->Device || f.Location.Function != node->Function) continue;
    const EFI_DEVICE_PATH_PROTOCOL* next = loader::NextNode(remaining);
    const bool bridge_here = f.HeaderType == HEADER_TYPE_PCI_TO_PCI_BRIDGE;
    // A path that ends at a bridge asks for everything behind it, while a further PCI node picks
    // one function there. For Pci(0x1C,0)/Pci(0,0) the bridge is made, then function 0,0 on its
    // bus, and no siblings. A node of another kind after the function is left to other drivers.
    const bool deeper = bridge_here && IsPciNode(next);
    EFI_STATUS st = Produce(root, state, f, bridge, bridge_here && !deeper);
    if (EFI_ERROR(st)) return st;
    produced = true;
    if (!deeper) return EFI_SUCCESS;
    return ProducePath(root, state, f.Behind, next, Existing(state, f.Location)->handle_, produced);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PciBusDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  if (!devices::IsEndOrNull(remaining) && !IsPciNode(remaining)) return EFI_UNSUPPORTED;
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(st)) return st;
  // A trial open BY_DRIVER shows whether another driver holds the root bridge. It is closed again
  // below, since Supported must leave the controller as it found it.
  st = Open(controller, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Started already: a bus driver takes further remaining paths on the same root bridge.
  if (st == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(st)) return st;
  Close(controller, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, controller);
  return EFI_SUCCESS;
}

EFI_STATUS PciBusDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &iface, controller,
                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Separates the call that takes the root bridge from later ones that just add children. The scan
  // and the full cleanup on failure belong to the first call.
  const bool first = st != EFI_ALREADY_STARTED;
  if (first && EFI_ERROR(st)) return st;
  if (first) {
    auto* io = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*>(iface);
    devices::PathBytes path = PathOf(controller);
    if (path.empty()) {
      Close(controller, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, controller);
      return EFI_UNSUPPORTED;
    }
    // The first bus of the root bridge is the start of its bus number range.
    uint8_t first_bus = 0;
    VOID* res = nullptr;
    if (io->Configuration(io, &res) == EFI_SUCCESS && res) {
      const auto* p = static_cast<const uint8_t*>(res);
      // Walks the descriptor list up to its end tag, with a limit of 64 entries against a list
      // that lacks one.
      for (int guard = 0; guard < 64 && p[0] == ACPI_ADDRESS_SPACE_DESCRIPTOR; ++guard) {
        EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d;
        std::memcpy(&d, p, sizeof d);
        if (d.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS) first_bus = static_cast<uint8_t>(d.AddrRangeMin);
        // Len does not count the type byte and the 2-byte length field, hence the 3: a Len of 0x2B
        // moves on by 46 bytes. That stride leaves later entries unaligned, which is why each is
        // copied to d first.
        p += 3 + d.Len;
      }
    }
    RootState& s = roots_[controller];
    s.Io = io;
    s.Path = path;
    // The tree is kept with the root bridge, so later Start calls select functions from this scan
    // instead of probing the buses again.
    s.Bus = Scan(io, first_bus, path, 0);
  }
  RootState& state = roots_[controller];
  // The root bridge stays open and scanned here, so a later Start can add children to it.
  if (devices::IsEndOrNull(remaining) && remaining) return EFI_SUCCESS;  // an end node: no children
  if (!remaining) {
    for (const Found& f : state.Bus) {
      st = Produce(controller, state, f, nullptr, true);
      if (EFI_ERROR(st)) break;
    }
  } else {
    bool produced = false;
    st = ProducePath(controller, state, state.Bus, remaining, nullptr, produced);
  }
  // Undoes a failed first Start completely. When an earlier call started the root bridge, its
  // children and the open are left alone.
  if (EFI_ERROR(st) && first) {
    std::vector<EFI_HANDLE> made;
    // The handles are copied first because Stop removes entries from state.Devices while it works.
    for (const auto& d : state.Devices) made.push_back(d->handle_);
    Stop(controller, made.size(), made.data());
    // With the children gone this closes the root bridge and erases its entry, after which state
    // must not be used. If no child was made, the Stop above already had count 0 and did this, and
    // the second call finds no entry and returns EFI_SUCCESS.
    Stop(controller, 0, nullptr);
  }
  return st;
}

EFI_STATUS PciBusDriver::Destroy(RootState& state, EFI_HANDLE child) {
  auto it = std::find_if(state.Devices.begin(), state.Devices.end(),
                         [&](const auto& d) { return d->handle_ == child; });
  if (it == state.Devices.end()) return EFI_INVALID_PARAMETER;
  PciIoDevice& d = **it;
  // The opens are closed while the child handle is still valid; the uninstall may delete the
  // handle along with its last interface.
  Close(d.root_, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, d.handle_);
  if (d.parent_bridge_) Close(d.parent_bridge_, EFI_PCI_IO_PROTOCOL_GUID, d.handle_);
  EFI_STATUS st = Bs()->UninstallMultipleProtocolInterfaces(d.handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, d.path_.data(),
                                                            &EFI_PCI_IO_PROTOCOL_GUID, &d.wrap_.proto, nullptr);
  if (EFI_ERROR(st)) {
    // The uninstall can be refused while a driver still uses the PCI I/O. The device then remains
    // listed, and its opens are restored so that it still counts as a child.
    VOID* iface = nullptr;
    Open(d.root_, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &iface, d.handle_, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (d.parent_bridge_)
      Open(d.parent_bridge_, EFI_PCI_IO_PROTOCOL_GUID, &iface, d.handle_, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return EFI_DEVICE_ERROR;
  }
  // Freed only after the uninstall, because RomImage in the published protocol points to this
  // block.
  if (d.rom_) Bs()->FreePool(d.rom_);
  // Destroys the device object, so d is not valid past this line.
  state.Devices.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS PciBusDriver::Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) {
  auto it = roots_.find(controller);
  // A controller this driver no longer holds has nothing left to stop.
  if (it == roots_.end()) return count ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  if (count == 0) {
    // The root bridge cannot be released while children exist; they have to be stopped by an
    // earlier call that names them.
    if (!it->second.Devices.empty()) return EFI_DEVICE_ERROR;
    Close(controller, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, controller);
    roots_.erase(it);
    return EFI_SUCCESS;
  }
  // Functions behind bridges go before the bridges they hang off.
  std::vector<EFI_HANDLE> order(children, children + count);
  // Each bridge level adds a 6-byte node, so the longer path lies deeper: under a 16-byte root
  // path, a bridge has 22 bytes and a function behind it 28. A child must go first because Destroy
  // closes its open on the bridge's handle. Handles not found among the devices count as 0 and go
  // last.
  std::stable_sort(order.begin(), order.end(), [&](EFI_HANDLE a, EFI_HANDLE b) {
    PciIoDevice* da = DeviceOn(a);
    PciIoDevice* db = DeviceOn(b);
    return (da ? da->path_.size() : 0) > (db ? db->path_.size() : 0);
  });
  EFI_STATUS result = EFI_SUCCESS;
  // One failure does not end the loop, so the remaining children are still tried. An unknown
  // handle also turns the result into EFI_DEVICE_ERROR.
  for (EFI_HANDLE c : order)
    if (EFI_ERROR(Destroy(it->second, c))) result = EFI_DEVICE_ERROR;
  return result;
}

}  // namespace sim::pci
