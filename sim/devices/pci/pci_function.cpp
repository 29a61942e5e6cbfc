/*
 * Emulates one PCI function with two parallel byte arrays, register contents and write masks, plus
 * the storage, handlers and option ROM behind its BARs. Set-up calls fill both arrays directly,
 * while configuration writes from the bus change just the bits the masks allow. Each memory or I/O
 * cycle goes through Decode, which reads the command register and BARs afresh, and then through
 * the storage helpers. SetBar must come before AssignBar and SetOptionRom before AssignRom,
 * because assigning an undefined BAR or an empty ROM does nothing.
 */
#include "sim/devices/pci/pci_function.h"

#include <stdexcept>

namespace sim::pci {
namespace {

bool PowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

}  // namespace

// A size other than 4096 gives 256 bytes. mask_ takes its length from config_, which works because
// config_ is declared first. Masks start at zero, so registers not opened below ignore
// ConfigWrite.
PciFunctionModel::PciFunctionModel(const machine::PciFunction& desc, PciLocation location, uint32_t config_size)
    : location_(location),
      name_(desc.Name),
      bridge_(desc.IsBridge()),
      class_code_(desc.ClassCode & 0xFFFFFF),
      platform_attributes_(desc.Attributes),
      config_(config_size == 4096 ? 4096 : 256, 0),
      mask_(config_.size(), 0) {
  SetRaw(0x00, 2, desc.VendorId);
  SetRaw(0x02, 2, desc.DeviceId);
  SetRaw(0x08, 1, desc.RevisionId);
  SetRaw(0x09, 1, class_code_ & 0xFF);
  SetRaw(0x0A, 1, (class_code_ >> 8) & 0xFF);
  SetRaw(0x0B, 1, (class_code_ >> 16) & 0xFF);
  SetRaw(0x0E, 1, bridge_ ? HEADER_TYPE_PCI_TO_PCI_BRIDGE : HEADER_TYPE_DEVICE);
  // Command: I/O, memory, bus master, parity, SERR, interrupt disable.
  SetMask(0x04, 2, 0x0547);
  SetMask(0x0C, 1, 0xFF);  // cache line size
  SetMask(0x0D, 1, 0xFF);  // latency timer
  if (bridge_) {
    SetMask(0x18, 4, 0xFFFFFFFF);  // primary, secondary, subordinate bus, secondary latency
    SetMask(0x1C, 2, 0xF0F0);      // I/O base and limit (upper nibbles)
    SetMask(0x20, 4, 0xFFF0FFF0);  // memory base and limit
    SetMask(0x24, 4, 0xFFF0FFF0);  // prefetchable base and limit
    SetMask(0x28, 4, 0xFFFFFFFF);
    SetMask(0x2C, 4, 0xFFFFFFFF);
    SetMask(0x30, 4, 0xFFFFFFFF);  // I/O base and limit upper 16 bits
    SetMask(0x3C, 1, 0xFF);
    SetMask(0x3E, 2, 0x0FFF);      // bridge control
  } else {
    SetRaw(0x2C, 2, desc.SubsystemVendorId);
    SetRaw(0x2E, 2, desc.SubsystemId);
    SetMask(0x3C, 1, 0xFF);        // interrupt line
    SetRaw(0x3D, 1, 1);            // interrupt pin INTA#
  }
  // The device-specific area reads back what was written.
  for (size_t i = 0x40; i < mask_.size(); ++i) mask_[i] = 0xFF;
}

// The checks on a new BAR run before its first change, so a rejected configuration leaves the
// earlier one intact. The address bits start at zero, which Decode treats as not placed.
void PciFunctionModel::SetBar(unsigned index, BarConfig bar) {
  if (index >= BarCount()) throw std::invalid_argument("BAR index beyond the header's BARs");
  if (bar.Kind == BarKind::None) {
    bars_[index] = {};
    storage_[index].clear();
    SetRaw(0x10 + 4 * index, 4, 0);
    SetMask(0x10 + 4 * index, 4, 0);
    return;
  }
  const bool io = bar.Kind == BarKind::Io;
  const bool wide = bar.Kind == BarKind::Mem64;
  if (!PowerOfTwo(bar.Size) || bar.Size < (io ? 4u : 16u) || (io && bar.Size > 0x100))
    throw std::invalid_argument("BAR size must be a power of two (memory >= 16, I/O 4..256)");
  if (wide && index + 1 >= BarCount()) throw std::invalid_argument("a 64-bit BAR needs two BAR slots");
  if (!wide && bar.Size > 0x80000000ull) throw std::invalid_argument("32-bit BAR too large");
  uint32_t offset = 0x10 + 4 * index;
  uint32_t type = io ? 0x1 : ((wide ? 0x4 : 0x0) | (bar.Prefetchable ? 0x8 : 0x0));
  SetRaw(offset, 4, type);
  // Address bits below the size are not writable, which is how firmware finds the size. For a
  // 32-bit memory BAR of 0x1000 bytes the mask is 0xFFFFF000, so writing all ones reads back
  // 0xFFFFF000 plus the type bits.
  uint64_t size_mask = ~(bar.Size - 1);
  SetMask(offset, 4, static_cast<uint32_t>(size_mask) & (io ? ~0x3u : ~0xFu));
  if (wide) {
    SetRaw(offset + 4, 4, 0);
    SetMask(offset + 4, 4, static_cast<uint32_t>(size_mask >> 32));
    // The upper slot must not count as a BAR of its own, or Decode would take half an address as a
    // base.
    bars_[index + 1] = {};
  }
  // Storage serves whichever handler is absent and is capped at 16 MiB, so a huge BAR does not
  // reserve its full size; past the cap, reads give zero and writes are dropped. The test has to
  // precede the move, which takes the handlers away.
  if (!bar.Registers.Read || !bar.Registers.Write) storage_[index].assign(static_cast<size_t>(std::min<uint64_t>(bar.Size, 1u << 24)), 0);
  bars_[index] = std::move(bar);
}

void PciFunctionModel::AssignBar(unsigned index, uint64_t address) {
  const BarConfig& bar = bars_.at(index);
  if (bar.Kind == BarKind::None) return;
  if (address & (bar.Size - 1)) throw std::invalid_argument("BAR address not aligned to its size");
  uint32_t offset = 0x10 + 4 * index;
  uint32_t low = Raw32(offset);
  uint32_t type_bits = low & (bar.Kind == BarKind::Io ? 0x3u : 0xFu);
  SetRaw(offset, 4, (static_cast<uint32_t>(address) & ~(bar.Kind == BarKind::Io ? 0x3u : 0xFu)) | type_bits);
  if (bar.Kind == BarKind::Mem64) SetRaw(offset + 4, 4, static_cast<uint32_t>(address >> 32));
}

void PciFunctionModel::SetOptionRom(std::vector<uint8_t> rom) {
  rom_ = std::move(rom);
  uint32_t off = RomBarOffset();
  if (rom_.empty()) {
    SetRaw(off, 4, 0);
    SetMask(off, 4, 0);
    return;
  }
  // Writable are the address bits from the ROM size upwards and the enable bit: a 5000-byte image
  // gets an 8 KiB BAR and the mask 0xFFFFE001.
  SetMask(off, 4, static_cast<uint32_t>(~(RomBarSize() - 1)) | 0x1);
}

uint64_t PciFunctionModel::RomBarSize() const {
  if (rom_.empty()) return 0;
  uint64_t size = 2048;
  while (size < rom_.size()) size <<= 1;
  return size;
}

// Clearing the low eleven bits also clears the enable bit, so the ROM is placed but stays silent
// until firmware writes bit 0.
void PciFunctionModel::AssignRom(uint32_t address) {
  if (rom_.empty()) return;
  SetRaw(RomBarOffset(), 4, address & ~0x7FFu);
}

void PciFunctionModel::SetMultiFunction(bool multi) {
  uint8_t h = config_[0x0E];
  config_[0x0E] = multi ? (h | HEADER_TYPE_MULTI_FUNCTION) : (h & HEADER_LAYOUT_CODE);
}

void PciFunctionModel::SetBusNumbers(uint8_t primary, uint8_t secondary, uint8_t subordinate) {
  config_[0x18] = primary;
  config_[0x19] = secondary;
  config_[0x1A] = subordinate;
}

uint32_t PciFunctionModel::Raw32(uint32_t offset) const {
  return config_[offset] | (config_[offset + 1] << 8) | (config_[offset + 2] << 16) |
         (static_cast<uint32_t>(config_[offset + 3]) << 24);
}

// Stores the low byte first and bypasses the write masks, so set-up can fill registers that are
// read-only to ConfigWrite. The caller keeps the range inside config_.
void PciFunctionModel::SetRaw(uint32_t offset, uint8_t width, uint32_t value) {
  for (uint8_t i = 0; i < width; ++i) config_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PciFunctionModel::SetMask(uint32_t offset, uint8_t width, uint32_t mask) {
  for (uint8_t i = 0; i < width; ++i) mask_[offset + i] = static_cast<uint8_t>(mask >> (8 * i));
}

// A bad width, a misaligned offset or an access past the end fails without touching value. From
// 0x40 on the handler is asked first, and the stored bytes answer if it declines.
bool PciFunctionModel::ConfigRead(uint32_t offset, uint8_t width, uint32_t& value) const {
  if ((width != 1 && width != 2 && width != 4) || offset % width || offset + width > config_.size()) return false;
  if (offset >= 0x40 && config_handler_.Read && config_handler_.Read(offset, width, value)) return true;
  value = 0;
  for (uint8_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(config_[offset + i]) << (8 * i);
  return true;
}

bool PciFunctionModel::ConfigWrite(uint32_t offset, uint8_t width, uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || offset % width || offset + width > config_.size()) return false;
  if (offset >= 0x40 && config_handler_.Write && config_handler_.Write(offset, width, value)) return true;
  for (uint8_t i = 0; i < width; ++i) {
    uint8_t m = mask_[offset + i];
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    // Masked bits come from the write and the others stay: contents 0x08, mask 0xF0 and a written
    // 0xFF give 0xF8.
    config_[offset + i] = static_cast<uint8_t>((config_[offset + i] & ~m) | (b & m));
  }
  return true;
}

uint16_t PciFunctionModel::Command() const { return static_cast<uint16_t>(config_[4] | (config_[5] << 8)); }

// Follows the registers, so the result moves when firmware rewrites the BAR and shows the probe
// value during sizing.
uint64_t PciFunctionModel::BarAddress(unsigned index) const {
  const BarConfig& bar = bars_.at(index);
  uint32_t offset = 0x10 + 4 * index;
  switch (bar.Kind) {
    case BarKind::None: return 0;
    case BarKind::Io: return Raw32(offset) & ~0x3u;
    case BarKind::Mem32: return Raw32(offset) & ~0xFu;
    case BarKind::Mem64: return (static_cast<uint64_t>(Raw32(offset + 4)) << 32) | (Raw32(offset) & ~0xFu);
  }
  return 0;
}

// Index 6 stands for the expansion ROM.
bool PciFunctionModel::Decode(bool io, uint64_t address, uint8_t width, unsigned& bar, uint64_t& offset) const {
  // bar and offset are set just when the result is true. BARs are tried in index order before the
  // ROM, so the lowest one wins an overlap.
  const uint16_t cmd = Command();
  if (io ? !(cmd & EFI_PCI_COMMAND_IO_SPACE) : !(cmd & EFI_PCI_COMMAND_MEMORY_SPACE)) return false;
  for (unsigned i = 0; i < BarCount(); ++i) {
    const BarConfig& b = bars_[i];
    if (b.Kind == BarKind::None || (b.Kind == BarKind::Io) != io) continue;
    uint64_t base = BarAddress(i);
    if (base == 0) continue;  // not placed
    // The last byte must fit too: in a 0x1000-byte BAR, a 4-byte access at offset 0xFFC hits and
    // one at 0xFFE misses.
    if (address >= base && address - base + width <= b.Size) {
      bar = i;
      offset = address - base;
      return true;
    }
  }
  if (!io && !rom_.empty()) {
    uint32_t rb = Raw32(RomBarOffset());
    uint64_t base = rb & ~0x7FFu;
    if ((rb & 1) && base && address >= base && address - base + width <= RomBarSize()) {
      bar = 6;
      offset = address - base;
      return true;
    }
  }
  return false;
}

// Between the end of the image and the BAR's rounded size the ROM reads as 0xFF, while plain
// storage reads as zero past its end.
uint64_t PciFunctionModel::BarStorageRead(unsigned bar, uint64_t offset, uint8_t width) {
  if (bar == 6) {
    uint64_t v = 0;
    for (uint8_t i = 0; i < width; ++i)
      v |= static_cast<uint64_t>(offset + i < rom_.size() ? rom_[offset + i] : 0xFF) << (8 * i);
    return v;
  }
  const BarConfig& b = bars_[bar];
  if (b.Registers.Read) return b.Registers.Read(offset, width);
  const std::vector<uint8_t>& s = storage_[bar];
  uint64_t v = 0;
  for (uint8_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(offset + i < s.size() ? s[offset + i] : 0) << (8 * i);
  return v;
}

void PciFunctionModel::BarStorageWrite(unsigned bar, uint64_t offset, uint8_t width, uint64_t value) {
  if (bar == 6) return;  // ROM
  const BarConfig& b = bars_[bar];
  if (b.Registers.Write) {
    b.Registers.Write(offset, width, value);
    return;
  }
  std::vector<uint8_t>& s = storage_[bar];
  for (uint8_t i = 0; i < width; ++i)
    if (offset + i < s.size()) s[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool PciFunctionModel::MemRead(uint64_t address, uint8_t width, uint64_t& value) {
  unsigned bar;
  uint64_t offset;
  if (!Decode(false, address, width, bar, offset)) return false;
  value = BarStorageRead(bar, offset, width);
  if (bar != 6) cycles_.push_back({false, false, bar, offset, width, value});
  return true;
}

bool PciFunctionModel::MemWrite(uint64_t address, uint8_t width, uint64_t value) {
  unsigned bar;
  uint64_t offset;
  if (!Decode(false, address, width, bar, offset)) return false;
  // Recorded before the handler runs, so cycles the handler causes on this function follow it in
  // the log. Reads are recorded afterwards, once their value is known.
  if (bar != 6) cycles_.push_back({false, true, bar, offset, width, value});
  BarStorageWrite(bar, offset, width, value);
  return true;
}

bool PciFunctionModel::IoRead(uint64_t address, uint8_t width, uint64_t& value) {
  unsigned bar;
  uint64_t offset;
  if (!Decode(true, address, width, bar, offset)) return false;
  value = BarStorageRead(bar, offset, width);
  cycles_.push_back({true, false, bar, offset, width, value});
  return true;
}

bool PciFunctionModel::IoWrite(uint64_t address, uint8_t width, uint64_t value) {
  unsigned bar;
  uint64_t offset;
  if (!Decode(true, address, width, bar, offset)) return false;
  cycles_.push_back({true, true, bar, offset, width, value});
  BarStorageWrite(bar, offset, width, value);
  return true;
}

}  // namespace sim::pci
