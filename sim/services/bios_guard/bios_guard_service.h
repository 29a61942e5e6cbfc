// The BIOS Guard service of the platform and the hardware around it.
//
// BiosGuardServiceModel publishes BIOS_GUARD_SERVICE_PROTOCOL: its record names an update
// buffer (host memory, 8-byte aligned, BufferSizeMiB MiB) and an I/O port. A write to that port
// stands for BIOS Guard running in SMM: the model records what the buffer holds (the package's
// header, script and data at the start of the buffer, sized by the header's script and data
// sizes; the 524-byte certificate 160 KiB before the buffer's end) and leaves the configured
// outcome in the first 32-bit word of both the update area and the certificate area (0 unless
// SetOutcomes says otherwise; the two words may differ). The port stays mapped in the hardware
// model for good (across boots); after the model is gone a write to it does nothing.
//
//   sim::bios_guard::SetProcessorSupport(machine.Hardware(), true, true);
//   auto guard = std::make_shared<sim::bios_guard::BiosGuardServiceModel>(machine.Hardware());
//   machine.AddComponent(guard);
//   ... update ...
//   EXPECT_EQ(guard->Executions().size(), 3u);
//
// White-box tests without a machine call Install(platform) themselves, under a ModelScope.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/hardware_model.h"
#include "sim/machine/machine.h"
#include "uefi/protocols/bios_guard.h"

namespace sim::bios_guard {

struct ServiceOptions {
  uint8_t BufferSizeMiB = 1;
  uint16_t IoPort = 0xB2;
  bool Installed = true;  // false: the protocol is never published
};

// What one start of BIOS Guard leaves in the first 32-bit word of each area.
struct Outcome {
  uint32_t UpdateArea = 0;
  uint32_t CertificateArea = 0;
  static Outcome Both(uint32_t value) { return {value, value}; }
};

// One start of BIOS Guard: what the update buffer held when the port was written.
struct Execution {
  uint64_t PortValue = 0;
  uint8_t PortWidth = 0;
  std::vector<uint8_t> Package;      // header, script and data (clipped to the update area)
  bool PackageClipped = false;       // the header's sizes ran past the update area
  std::vector<uint8_t> Certificate;  // BIOS_GUARD_CERTIFICATE_SIZE bytes
  Outcome Left;                       // what BIOS Guard left in the buffer
};

class BiosGuardServiceModel : public machine::ComponentModel {
 public:
  explicit BiosGuardServiceModel(hw::HardwareModel& hardware, ServiceOptions options = {});
  ~BiosGuardServiceModel() override;
  BiosGuardServiceModel(const BiosGuardServiceModel&) = delete;
  BiosGuardServiceModel& operator=(const BiosGuardServiceModel&) = delete;

  std::string Name() const override { return "BIOS Guard service"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  // The i-th start (counted from construction or the last ClearExecutions) leaves
  // outcomes[i]; later ones leave 0.
  void SetOutcomes(std::vector<Outcome> outcomes) { outcomes_ = std::move(outcomes); }
  const std::vector<Execution>& Executions() const { return executions_; }
  void ClearExecutions() {
    executions_.clear();
    starts_ = 0;
  }

  // The record the protocol publishes; tests may change it to describe a broken service.
  BIOS_GUARD_BUFFER_INFO& Record() { return record_; }
  uint8_t* Buffer() { return reinterpret_cast<uint8_t*>(buffer_.data()); }
  size_t BufferSize() const { return buffer_.size() * sizeof(uint64_t); }
  size_t UpdateAreaSize() const { return BufferSize() - BIOS_GUARD_CERTIFICATE_AREA_FROM_END; }

 private:
  void Run(uint8_t width, uint64_t value);

  ServiceOptions options_;
  std::vector<uint64_t> buffer_;
  BIOS_GUARD_BUFFER_INFO record_{};
  BIOS_GUARD_SERVICE_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  // Read by the port handler, which outlives the model inside the hardware model.
  std::shared_ptr<BiosGuardServiceModel*> self_;
  std::vector<Outcome> outcomes_;
  size_t starts_ = 0;
  std::vector<Execution> executions_;
};

// Sets MSR 0xCE (bit 35: BIOS Guard offered) and MSR 0x110 (bit 1: BIOS Guard enabled) to just
// those bits.
void SetProcessorSupport(hw::HardwareModel& hardware, bool offered, bool enabled);

// The BIOS control bytes of the LPC bridge (PCI 0:31.0) and the SPI controller (PCI 0:31.5),
// offset 0xDC, as the PCI express configuration window at 0xC0000000 shows them. Writes are
// dropped.
class BiosControlRegisters {
 public:
  static constexpr uint64_t kLpcAddress = 0xC00F80DC;
  static constexpr uint64_t kSpiAddress = 0xC00FD0DC;

  explicit BiosControlRegisters(hw::HardwareModel& hardware, uint8_t lpc = 0, uint8_t spi = 0);
  void Set(uint8_t lpc, uint8_t spi) { *bytes_ = {lpc, spi}; }

 private:
  // Shared with the MMIO handlers, which outlive this object inside the hardware model.
  std::shared_ptr<std::array<uint8_t, 2>> bytes_;
};

}  // namespace sim::bios_guard
