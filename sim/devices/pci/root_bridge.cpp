/*
 * Implements the PCI root bridge I/O protocol on top of a list of function models. The static
 * protocol members recover their object from This and pass reads, writes and polls to shared
 * helpers: Access checks the arguments and splits a transfer into elements, Poll repeats single
 * reads against the simulated clock, and Cycle delivers one element to the function that answers
 * it. An address nobody answers reads as all ones and is not an error. Installing publishes
 * pointers into the object itself, so it must keep its address and outlive its handle.
 */
#include "sim/devices/pci/root_bridge.h"

#include <algorithm>
#include <cstring>

namespace sim::pci {

// The width enumeration runs in groups of four, 1, 2, 4 and 8 bytes, for normal, FIFO and fill
// modes. The low two bits therefore give the size: EfiPciWidthFifoUint16 is 5, 5 & 3 is 1, and the
// result is 2 bytes.
uint8_t WidthBytes(UINT32 width) { return static_cast<uint8_t>(1u << (width & 3)); }

// Fill is tested first because its values also lie above the start of the FIFO group.
WidthMode ModeOf(UINT32 width) {
  if (width >= EfiPciWidthFillUint8) return WidthMode::Fill;
  if (width >= EfiPciWidthFifoUint8) return WidthMode::Fifo;
  return WidthMode::Normal;
}

RootBridgeModel::RootBridgeModel(Platform& platform, const machine::PciRootBridge& desc,
                                 std::vector<PciFunctionModel*> functions)
    : platform_(platform),
      uid_(desc.Uid),
      bus_base_(desc.BusBase),
      bus_limit_(desc.BusLimit),
      supports_(desc.Supports),
      attributes_(desc.Attributes),
      functions_(std::move(functions)) {
  path_ = loader::DevicePathBuilder().PciRoot(uid_).End();
  wrap_.self = this;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL& p = wrap_.proto;
  p.ParentHandle = nullptr;
  p.PollMem = PollMem;
  p.PollIo = PollIo;
  p.Mem = {MemRead, MemWrite};
  p.Io = {IoRead, IoWrite};
  p.Pci = {PciRead, PciWrite};
  p.CopyMem = CopyMem;
  p.Map = Map;
  p.Unmap = Unmap;
  p.AllocateBuffer = AllocateBuffer;
  p.FreeBuffer = FreeBuffer;
  p.Flush = Flush;
  p.GetAttributes = GetAttributes;
  p.SetAttributes = SetAttributes;
  p.Configuration = Configuration;
  p.SegmentNumber = 0;

  // The bus range as the one resource descriptor (bus number space), then the end tag.
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d{};
  d.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  d.Len = EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR_LENGTH;
  d.ResType = ACPI_ADDRESS_SPACE_TYPE_BUS;
  d.AddrRangeMin = bus_base_;
  d.AddrRangeMax = bus_limit_;
  // Both limits are inclusive, hence the added one: buses 0 to 255 make a length of 256.
  d.AddrLen = static_cast<UINT64>(bus_limit_) - bus_base_ + 1;
  resources_.resize(sizeof d + sizeof(EFI_ACPI_END_TAG_DESCRIPTOR));
  std::memcpy(resources_.data(), &d, sizeof d);
  EFI_ACPI_END_TAG_DESCRIPTOR end{ACPI_END_TAG_DESCRIPTOR, 0};
  std::memcpy(resources_.data() + sizeof d, &end, sizeof end);
}

// Frees the tokens of mappings that were never unmapped. The protocols are removed only while this
// object's platform is the current one.
RootBridgeModel::~RootBridgeModel() {
  if (Platform::Current() == &platform_) Uninstall();
  for (void* m : mappings_) delete static_cast<uint8_t*>(m);
}

// With handle_ null the boot service creates a new handle and stores it there. Uninstall has to
// name the same interface pointers.
EFI_STATUS RootBridgeModel::Install() {
  ModelScope model(platform_);
  return platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data(), &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &wrap_.proto,
      nullptr);
}

EFI_STATUS RootBridgeModel::Uninstall() {
  if (!handle_) return EFI_SUCCESS;
  ModelScope model(platform_);
  EFI_STATUS st = platform_.BootServices()->UninstallMultipleProtocolInterfaces(
      handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, path_.data(), &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &wrap_.proto,
      nullptr);
  // On failure the handle is kept, so a later call tries again.
  if (!EFI_ERROR(st)) handle_ = nullptr;
  return st;
}

PciFunctionModel* RootBridgeModel::At(uint8_t bus, uint8_t device, uint8_t function) const {
  for (PciFunctionModel* f : functions_) {
    const PciLocation& l = f->Location();
    if (l.Bus == bus && l.Device == device && l.Function == function) return f;
  }
  return nullptr;
}

// Runs one bus access of 1, 2, 4 or 8 bytes. For reads, value always receives something, all ones
// if nothing answers, and the result is true. A false result comes from a configuration write that
// the function refused.
bool RootBridgeModel::Cycle(Space space, bool write, uint64_t address, uint8_t width, uint64_t& value) {
  if (space == Space::Config) {
    // EFI_PCI_ADDRESS layout: register in bits 0-7 (or the extended register in bits 32-63),
    // function 8-15, device 16-23, bus 24-31.
    uint32_t reg = static_cast<uint32_t>(address >> 32);
    if (!reg) reg = address & 0xFF;
    uint8_t fn = (address >> 8) & 0xFF, dev = (address >> 16) & 0xFF, bus = (address >> 24) & 0xFF;
    PciFunctionModel* f = (dev < 32 && fn < 8) ? At(bus, dev, fn) : nullptr;
    if (width == 8) {  // two dword cycles
      uint64_t lo = 0, hi = 0;
      if (write) {
        lo = value & 0xFFFFFFFF;
        hi = value >> 32;
      }
      bool ok = Cycle(space, write, EFI_PCI_ADDRESS(bus, dev, fn, reg), 4, lo);
      // The call stands before && ok so that the second dword is still accessed when the first one
      // fails.
      ok = Cycle(space, write, EFI_PCI_ADDRESS(bus, dev, fn, reg + 4), 4, hi) && ok;
      if (!write) value = lo | (hi << 32);
      return ok;
    }
    uint32_t v32 = 0xFFFFFFFF;
    if (!f) {
      if (!write) value = width == 4 ? 0xFFFFFFFFull : ((1ull << (8 * width)) - 1);
      return true;
    }
    if (write) return f->ConfigWrite(reg, width, static_cast<uint32_t>(value));
    bool ok = f->ConfigRead(reg, width, v32);
    // A register the function does not have, such as 0x100 in a 256-byte configuration space,
    // reads as all ones of the access width: 0xFFFF for 2 bytes.
    value = ok ? v32 : ((1ull << (8 * width)) - 1);
    return true;
  }
  // The first function that decodes the address claims the cycle, so list order decides between
  // overlapping BARs and later functions do not see it.
  for (PciFunctionModel* f : functions_) {
    bool hit = space == Space::Mem ? (write ? f->MemWrite(address, width, value) : f->MemRead(address, width, value))
                                   : (write ? f->IoWrite(address, width, value) : f->IoRead(address, width, value));
    if (hit) return true;
  }
  // Nobody decodes the address: master abort, all-ones on reads.
  if (!write) value = width == 8 ? ~0ull : ((1ull << (8 * width)) - 1);
  return true;
}

// Checks the whole transfer before the first cycle, so a rejected call has no side effects. Memory
// addresses have no range check, since undecoded ones are valid and read as all ones. A count of
// zero succeeds without a cycle once the arguments pass.
EFI_STATUS RootBridgeModel::Access(Space space, bool write, UINT32 width, UINT64 address, UINTN count,
                                   VOID* buffer) {
  if (!buffer || width >= EfiPciWidthMaximum) return EFI_INVALID_PARAMETER;
  const uint8_t w = WidthBytes(width);
  const WidthMode mode = ModeOf(width);
  if (space == Space::Config) {
    uint32_t reg = static_cast<uint32_t>(address >> 32);
    if (!reg) reg = address & 0xFF;
    uint8_t bus = (address >> 24) & 0xFF;
    if (bus < bus_base_ || bus > bus_limit_) return EFI_INVALID_PARAMETER;
    if (reg % w) return EFI_INVALID_PARAMETER;
    // A FIFO transfer stays on one register, so its span is a single element whatever the count.
    // Otherwise four bytes at 0xFFC just fit, while two such elements would end at 0x1004 and are
    // refused.
    uint64_t span = mode == WidthMode::Fifo ? w : static_cast<uint64_t>(w) * count;
    if (reg + span > 4096) return EFI_INVALID_PARAMETER;
  } else if (space == Space::Io) {
    uint64_t span = mode == WidthMode::Fifo ? w : static_cast<uint64_t>(w) * count;
    if (address + span > 0x10000) return EFI_INVALID_PARAMETER;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    uint64_t at = address;
    if (mode != WidthMode::Fifo) {
      if (space == Space::Config) {
        uint32_t reg = static_cast<uint32_t>(address >> 32);
        if (!reg) reg = address & 0xFF;
        // The register is advanced separately and the address rebuilt, because adding to the
        // packed address would carry into the function number. Two dwords from 0xFC continue at
        // 0x100, which needs the extended register field.
        uint32_t r = reg + static_cast<uint32_t>(i * w);
        at = EFI_PCI_ADDRESS((address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, r);
      } else {
        at = address + i * w;
      }
    }
    // FIFO mode advances the buffer and holds the address, fill mode does the opposite, and normal
    // mode advances both.
    uint8_t* slot = bytes + (mode == WidthMode::Fill ? 0 : i * w);
    // Starts at zero so that the upper bytes of a narrow write are defined. Copying bytes also
    // lets the caller's buffer have any alignment.
    uint64_t value = 0;
    if (write) std::memcpy(&value, slot, w);
    // The result is ignored on purpose of the bus model: an access without a responder still
    // completes with EFI_SUCCESS.
    Cycle(space, write, at, w, value);
    if (!write) std::memcpy(slot, &value, w);
  }
  return EFI_SUCCESS;
}

// Reads once before looking at the clock, so a delay of zero still gives one attempt. *result
// keeps the last value read, on timeout as well. FIFO and fill widths are refused because each
// poll reads one element.
EFI_STATUS RootBridgeModel::Poll(Space space, UINT32 width, UINT64 address, UINT64 mask, UINT64 value,
                                 UINT64 delay, UINT64* result) {
  if (!result || width > EfiPciWidthUint64) return EFI_INVALID_PARAMETER;
  const uint64_t deadline = platform_.Clock().Now() + delay * 100;  // Delay counts 100 ns units
  for (;;) {
    uint64_t v = 0;
    EFI_STATUS st = Access(space, false, width, address, 1, &v);
    if (EFI_ERROR(st)) return st;
    *result = v;
    if ((v & mask) == value) return EFI_SUCCESS;
    if (platform_.Clock().Now() >= deadline) return EFI_TIMEOUT;
    // Simulated time moves in steps of at most 10,000 ns, cut short at the deadline. If nothing
    // else moves the clock, a delay of 250 is 25,000 ns and takes steps of 10,000, 10,000 and
    // 5,000, with a read after each.
    platform_.Clock().AdvanceBy(std::min<uint64_t>(10'000, deadline - platform_.Clock().Now()));
  }
}

// ---- Protocol members --------------------------------------------------------------------------

EFI_STATUS EFIAPI RootBridgeModel::PollMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINT64 Mask,
                                           UINT64 Value, UINT64 Delay, UINT64* Result) {
  return From(This)->Poll(Space::Mem, Width, Address, Mask, Value, Delay, Result);
}
EFI_STATUS EFIAPI RootBridgeModel::PollIo(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINT64 Mask,
                                          UINT64 Value, UINT64 Delay, UINT64* Result) {
  return From(This)->Poll(Space::Io, Width, Address, Mask, Value, Delay, Result);
}
EFI_STATUS EFIAPI RootBridgeModel::MemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                           VOID* Buffer) {
  return From(This)->Access(Space::Mem, false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI RootBridgeModel::MemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                            EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                            VOID* Buffer) {
  return From(This)->Access(Space::Mem, true, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI RootBridgeModel::IoRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                          VOID* Buffer) {
  return From(This)->Access(Space::Io, false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI RootBridgeModel::IoWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                           VOID* Buffer) {
  return From(This)->Access(Space::Io, true, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI RootBridgeModel::PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                           VOID* Buffer) {
  return From(This)->Access(Space::Config, false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI RootBridgeModel::PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                            EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                            VOID* Buffer) {
  return From(This)->Access(Space::Config, true, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI RootBridgeModel::CopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Dest, UINT64 Src,
                                           UINTN Count) {
  if (Width > EfiPciWidthUint64) return EFI_INVALID_PARAMETER;
  RootBridgeModel* self = From(This);
  const uint8_t w = WidthBytes(Width);
  // Overlapping ranges copy from the end when the destination lies above the source.
  const bool backwards = Dest > Src && Dest < Src + static_cast<uint64_t>(w) * Count;
  // With Src 0x1000, Dest 0x1004 and three dwords, a forward copy would overwrite 0x1004 before
  // reading it. Going backwards reads 0x1008 first and writes it to 0x100C. Both sides are bus
  // cycles, so the copy works on what the functions decode.
  for (UINTN k = 0; k < Count; ++k) {
    UINTN i = backwards ? Count - 1 - k : k;
    uint64_t v = 0;
    self->Cycle(Space::Mem, false, Src + i * w, w, v);
    self->Cycle(Space::Mem, true, Dest + i * w, w, v);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RootBridgeModel::Map(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                       EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation, VOID* HostAddress,
                                       UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping) {
  if (Operation >= EfiPciOperationMaximum || !HostAddress || !NumberOfBytes || !DeviceAddress || !Mapping)
    return EFI_INVALID_PARAMETER;
  // Host memory is what devices see: the mapping is the identity.
  *DeviceAddress = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(HostAddress);
  // The one-byte allocation just supplies a unique address as the token, which Unmap looks up and
  // frees. *NumberOfBytes stays unchanged, meaning the whole range is mapped.
  auto* token = new uint8_t(0);
  From(This)->mappings_.push_back(token);
  *Mapping = token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RootBridgeModel::Unmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, VOID* Mapping) {
  RootBridgeModel* self = From(This);
  // Compares pointers without following them, so an unknown or already released token gets an
  // error and is not freed twice.
  auto it = std::find(self->mappings_.begin(), self->mappings_.end(), Mapping);
  if (it == self->mappings_.end()) return EFI_INVALID_PARAMETER;
  delete static_cast<uint8_t*>(*it);
  self->mappings_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RootBridgeModel::AllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, UINT32 Type,
                                                  UINT32 MemoryType, UINTN Pages, VOID** HostAddress,
                                                  UINT64 Attributes) {
  if (!HostAddress) return EFI_INVALID_PARAMETER;
  if (Type != AllocateAnyPages && Type != AllocateMaxAddress) return EFI_INVALID_PARAMETER;
  if (MemoryType != EfiBootServicesData && MemoryType != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  // The listed attributes are accepted but do not change how the pages are allocated; any other
  // bit is refused before memory is taken.
  if (Attributes & ~(EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_ATTRIBUTE_MEMORY_CACHED |
                     EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE))
    return EFI_UNSUPPORTED;
  RootBridgeModel* self = From(This);
  ModelScope model(self->platform_);
  // AllocateMaxAddress takes the highest acceptable address from *HostAddress, as the usual
  // root bridge implementations do; AllocateAnyPages places the buffer anywhere.
  EFI_PHYSICAL_ADDRESS addr = Type == AllocateMaxAddress ? reinterpret_cast<EFI_PHYSICAL_ADDRESS>(*HostAddress) : 0;
  EFI_STATUS st = self->platform_.BootServices()->AllocatePages(static_cast<EFI_ALLOCATE_TYPE>(Type),
                                                                static_cast<EFI_MEMORY_TYPE>(MemoryType), Pages, &addr);
  // On failure the caller's pointer keeps its old value.
  if (!EFI_ERROR(st)) *HostAddress = reinterpret_cast<VOID*>(addr);
  return st;
}

EFI_STATUS EFIAPI RootBridgeModel::FreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress) {
  RootBridgeModel* self = From(This);
  ModelScope model(self->platform_);
  return self->platform_.BootServices()->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(HostAddress), Pages);
}

// Nothing is ever queued, because Cycle delivers each write to the function before it returns.
EFI_STATUS EFIAPI RootBridgeModel::Flush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI RootBridgeModel::GetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, UINT64* Supports,
                                                 UINT64* Attributes) {
  if (!Supports && !Attributes) return EFI_INVALID_PARAMETER;
  RootBridgeModel* self = From(This);
  if (Supports) *Supports = self->supports_;
  if (Attributes) *Attributes = self->attributes_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RootBridgeModel::SetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, UINT64 Attributes,
                                                 UINT64*, UINT64*) {
  RootBridgeModel* self = From(This);
  // The new value replaces the whole set, and one unsupported bit rejects the call with the old
  // attributes in place.
  if (Attributes & ~self->supports_) return EFI_UNSUPPORTED;
  self->attributes_ = Attributes;
  return EFI_SUCCESS;
}

// Hands out a pointer to the bridge's own descriptor buffer, so the caller must not free it or use
// it after the bridge is destroyed.
EFI_STATUS EFIAPI RootBridgeModel::Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, VOID** Resources) {
  if (!Resources) return EFI_INVALID_PARAMETER;
  *Resources = From(This)->resources_.data();
  return EFI_SUCCESS;
}

}  // namespace sim::pci
