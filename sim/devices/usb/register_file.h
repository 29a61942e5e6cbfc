// A bank of 32-bit device registers described declaratively: each register has its reset value,
// the bits software may write, and the bits that clear when written with 1 (RW1C); every other
// bit is read-only. Offsets nobody described are plain storage. Accesses of 1, 2, 4 or 8 bytes
// are split into the registers they touch with byte enables, as a bus would deliver them, and
// every write is recorded as it arrived.
//
//   RegisterFile regs;
//   regs.Define(0x00, 0x01000001, /*writable=*/0x01010000);
//   regs.Define(0x04, 0x00002001, /*writable=*/0x0000E03F, /*clearOnOne=*/0xE0000000);
//   regs.Write(0x00, 4, 0);           // clears the two semaphores, keeps the ID byte
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim::usb {

struct RegisterWrite {
  uint64_t Offset = 0;
  uint8_t Width = 0;
  uint64_t Value = 0;
};

class RegisterFile {
 public:
  // `onWrite` runs after the register took a write: (old value, new value).
  using WriteHook = std::function<void(uint32_t before, uint32_t after)>;

  void Define(uint64_t offset, uint32_t value, uint32_t writable = 0, uint32_t clearOnOne = 0, WriteHook onWrite = {});
  uint64_t Read(uint64_t offset, uint8_t width) const;
  void Write(uint64_t offset, uint8_t width, uint64_t value);

  // The register's value as the device holds it (no access recorded).
  uint32_t Peek(uint64_t offset) const;
  // Sets bits as the device itself would (status bits, hardware events).
  void Poke(uint64_t offset, uint32_t value);
  const std::vector<RegisterWrite>& Writes() const { return writes_; }
  void ClearWrites() { writes_.clear(); }

 private:
  struct Reg {
    uint32_t Value = 0;
    uint32_t Writable = 0xFFFFFFFF;
    uint32_t ClearOnOne = 0;
    WriteHook OnWrite;
  };
  uint32_t ReadDword(uint64_t offset) const;
  void WriteDword(uint64_t offset, uint32_t value, uint32_t byteMask);

  std::map<uint64_t, Reg> regs_;
  std::map<uint64_t, uint32_t> storage_;
  std::vector<RegisterWrite> writes_;
};

}  // namespace sim::usb
