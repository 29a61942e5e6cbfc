/*
 * Splits accesses into bytes and maps them onto dwords keyed by their aligned offset, either
 * described registers or plain storage that reads 0 until written. Write logs the access and
 * groups its bytes, then WriteDword applies the masks and runs the hook. Peek and Poke bypass log,
 * masks and hooks, so a hook can use them without triggering another.
 */
#include "sim/devices/usb/register_file.h"

namespace sim::usb {

void RegisterFile::Define(uint64_t offset, uint32_t value, uint32_t writable, uint32_t clearOnOne, WriteHook onWrite) {
  // The low two offset bits are dropped, and defining the same dword again replaces its value,
  // masks and hook.
  Reg& r = regs_[offset & ~3ull];
  r.Value = value;
  r.Writable = writable;
  r.ClearOnOne = clearOnOne;
  r.OnWrite = std::move(onWrite);
}

uint32_t RegisterFile::ReadDword(uint64_t offset) const {
  auto it = regs_.find(offset);
  if (it != regs_.end()) return it->second.Value;
  auto s = storage_.find(offset);
  return s == storage_.end() ? 0 : s->second;
}

void RegisterFile::WriteDword(uint64_t offset, uint32_t value, uint32_t byteMask) {
  auto it = regs_.find(offset);
  if (it == regs_.end()) {
    uint32_t& cell = storage_[offset];
    cell = (cell & ~byteMask) | (value & byteMask);
    return;
  }
  Reg& r = it->second;
  const uint32_t before = r.Value;
  uint32_t after = (before & ~(r.Writable & byteMask)) | (value & r.Writable & byteMask);
  // Applied after the normal write, so a bit in both masks ends up 0 when written with 1. With
  // ClearOnOne 0x3F, writing 0x05 to 0x103F leaves 0x103A.
  after &= ~(value & r.ClearOnOne & byteMask);
  r.Value = after;
  // The new value is already stored here, and the hook runs even if nothing changed.
  if (r.OnWrite) r.OnWrite(before, after);
}

uint64_t RegisterFile::Read(uint64_t offset, uint8_t width) const {
  uint64_t result = 0;
  for (uint8_t i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    const uint32_t dword = ReadDword(at & ~3ull);
    result |= static_cast<uint64_t>((dword >> (8 * (at & 3))) & 0xFF) << (8 * i);
  }
  return result;
}

void RegisterFile::Write(uint64_t offset, uint8_t width, uint64_t value) {
  writes_.push_back({offset, width, value});
  // Gather the bytes per register, then deliver each register's part at once.
  std::map<uint64_t, std::pair<uint32_t, uint32_t>> parts;  // dword -> (value, byte mask)
  for (uint8_t i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    const unsigned shift = 8 * (at & 3);
    auto& [v, mask] = parts[at & ~3ull];
    v |= static_cast<uint32_t>((value >> (8 * i)) & 0xFF) << shift;
    mask |= 0xFFu << shift;
  }
  // The map delivers dwords in ascending order. Two bytes 0xBEEF written at 0x07 become 0xEF000000
  // with mask 0xFF000000 at 0x04, then 0xBE with mask 0xFF at 0x08.
  for (const auto& [dword, part] : parts) WriteDword(dword, part.first, part.second);
}

uint32_t RegisterFile::Peek(uint64_t offset) const { return ReadDword(offset & ~3ull); }

void RegisterFile::Poke(uint64_t offset, uint32_t value) {
  auto it = regs_.find(offset & ~3ull);
  if (it != regs_.end())
    it->second.Value = value;
  else
    storage_[offset & ~3ull] = value;
}

}  // namespace sim::usb
