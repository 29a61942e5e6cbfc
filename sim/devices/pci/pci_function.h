// One PCI function as the hardware presents it: a configuration space (256 bytes, or 4 KiB for
// PCI Express functions) with read-only identity registers, writable registers under per-byte
// write masks (command, BARs with their size bits hardwired to zero, expansion ROM BAR,
// interrupt line, the bridge bus numbers and windows, and the device-specific area from 0x40
// on, which reads back what was written), and the decoding that follows the command register:
// memory and I/O BARs reach per-BAR register handlers only while their decode bit is set, and
// the option ROM appears behind the expansion ROM BAR while it is enabled.
//
//   PciFunctionModel f(desc, {.bus = 0});
//   f.SetBar(0, {.Kind = BarKind::Mem32, .Size = 0x1000, .Registers = {.Read = ..., .Write = ...}});
//   f.ConfigWrite(0x04, 2, EFI_PCI_COMMAND_MEMORY_SPACE);
//   uint64_t v;
//   f.MemRead(f.BarAddress(0) + 0x10, 4, v);   // true: the function claimed the access
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "uefi/protocols/pci.h"

namespace sim::pci {

enum class BarKind { None, Io, Mem32, Mem64 };

// The registers behind one BAR; offsets are relative to the BAR's base, widths 1, 2, 4 or 8.
// Without handlers the BAR is plain storage of its size (reads return what was written).
struct BarRegisters {
  std::function<uint64_t(uint64_t offset, uint8_t width)> Read;
  std::function<void(uint64_t offset, uint8_t width, uint64_t value)> Write;
};

struct BarConfig {
  BarKind Kind = BarKind::None;
  uint64_t Size = 0;  // a power of two; at least 16 for memory, 4 for I/O
  bool Prefetchable = false;
  BarRegisters Registers;
};

struct PciLocation {
  uint32_t Segment = 0;
  uint8_t Bus = 0;
  uint8_t Device = 0;
  uint8_t Function = 0;
  bool operator==(const PciLocation&) const = default;
};

class PciFunctionModel {
 public:
  // `desc` gives identity, class code and the attributes the platform supports for it; the
  // machine's Children of a bridge are not part of this function (the PciModel builds them).
  PciFunctionModel(const machine::PciFunction& desc, PciLocation location, uint32_t config_size = 256);

  const PciLocation& Location() const { return location_; }
  const std::string& Name() const { return name_; }
  bool IsBridge() const { return bridge_; }
  uint32_t ClassCode() const { return class_code_; }
  uint32_t ConfigSize() const { return static_cast<uint32_t>(config_.size()); }
  // EFI_PCI_IO_ATTRIBUTE_* the platform supports for this function beyond I/O, memory and bus
  // master decoding (embedded device, embedded ROM, dual address cycle, VGA/ISA ranges, ...).
  uint64_t PlatformAttributes() const { return platform_attributes_; }

  // ---- Set-up (before the firmware sees the function) ----------------------------------------
  // Defines BAR `index` (a 64-bit BAR takes index and index + 1). Does not assign an address.
  void SetBar(unsigned index, BarConfig bar);
  const BarConfig& Bar(unsigned index) const { return bars_.at(index); }
  unsigned BarCount() const { return bridge_ ? 2 : 6; }
  // Places BAR `index` at `address` (aligned to its size), as resource allocation would.
  void AssignBar(unsigned index, uint64_t address);
  // The option ROM behind the expansion ROM BAR (empty: none). The BAR's size is the next power
  // of two at or above the image size, at least 2 KiB.
  void SetOptionRom(std::vector<uint8_t> rom);
  uint64_t RomBarSize() const;
  void AssignRom(uint32_t address);
  // Marks function 0 of a multi-function device (header type bit 7).
  void SetMultiFunction(bool multi);
  // Bridge bus numbers (type 1 header).
  void SetBusNumbers(uint8_t primary, uint8_t secondary, uint8_t subordinate);
  // Device-specific configuration registers at 0x40 and above, overriding the plain storage
  // there: Read returns true when it served the access.
  struct ConfigHandler {
    std::function<bool(uint32_t offset, uint8_t width, uint32_t& value)> Read;
    std::function<bool(uint32_t offset, uint8_t width, uint32_t value)> Write;
  };
  void SetConfigHandler(ConfigHandler handler) { config_handler_ = std::move(handler); }

  // ---- The bus side ------------------------------------------------------------------------
  // Configuration access of 1, 2 or 4 bytes at an offset aligned to the width; false when the
  // offset lies outside the configuration space.
  bool ConfigRead(uint32_t offset, uint8_t width, uint32_t& value) const;
  bool ConfigWrite(uint32_t offset, uint8_t width, uint32_t value);
  // Memory and I/O cycles: true when this function decodes `address` (its decode bit is set and
  // a BAR or the enabled ROM covers the whole access).
  bool MemRead(uint64_t address, uint8_t width, uint64_t& value);
  bool MemWrite(uint64_t address, uint8_t width, uint64_t value);
  bool IoRead(uint64_t address, uint8_t width, uint64_t& value);
  bool IoWrite(uint64_t address, uint8_t width, uint64_t value);

  // The base address BAR `index` holds now (from its registers).
  uint64_t BarAddress(unsigned index) const;
  uint16_t Command() const;

  // Accesses that reached the BARs' handlers, for tests.
  struct Cycle {
    bool Io;
    bool Write;
    unsigned Bar;
    uint64_t Offset;
    uint8_t Width;
    uint64_t Value;
  };
  const std::vector<Cycle>& Cycles() const { return cycles_; }

 private:
  uint32_t Raw32(uint32_t offset) const;
  void SetRaw(uint32_t offset, uint8_t width, uint32_t value);
  void SetMask(uint32_t offset, uint8_t width, uint32_t mask);
  unsigned RomBarOffset() const { return bridge_ ? 0x38 : 0x30; }
  bool Decode(bool io, uint64_t address, uint8_t width, unsigned& bar, uint64_t& offset) const;
  uint64_t BarStorageRead(unsigned bar, uint64_t offset, uint8_t width);
  void BarStorageWrite(unsigned bar, uint64_t offset, uint8_t width, uint64_t value);

  PciLocation location_;
  std::string name_;
  bool bridge_ = false;
  uint32_t class_code_ = 0;
  uint64_t platform_attributes_ = 0;
  std::vector<uint8_t> config_;
  std::vector<uint8_t> mask_;
  std::array<BarConfig, 6> bars_{};
  std::array<std::vector<uint8_t>, 6> storage_{};
  std::vector<uint8_t> rom_;
  ConfigHandler config_handler_;
  std::vector<Cycle> cycles_;
};

}  // namespace sim::pci
