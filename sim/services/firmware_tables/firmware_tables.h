// The configuration tables an operating system expects from PC firmware, as a component of the
// machine: ACPI (an ACPI 2.0 RSDP, the XSDT, a hardware-reduced FADT with its DSDT, and a MADT
// with one processor's local APIC and the I/O APIC at 0xFEC00000) in EfiACPIReclaimMemory, and
// SMBIOS 3 (the 64-bit entry point with the BIOS, system and end-of-table structures) in
// EfiRuntimeServicesData, each table with its checksum. A kernel's EFI stub passes the tables'
// addresses on; the kernel reads them after ExitBootServices.
//
//   machine.AddComponent(std::make_shared<sim::firmware_tables::FirmwareTables>());
#pragma once

#include <string>

#include "sim/machine/machine.h"

namespace sim::firmware_tables {

inline constexpr EFI_GUID kAcpi20TableGuid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID kSmbios3TableGuid = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

struct FirmwareTablesConfig {
  std::string OemId = "BTLYR ";  // six characters
  std::string Vendor = "Bootlayer";
  std::string BiosVersion = "1.0";
  std::string BiosDate = "01/01/2026";
  std::string Manufacturer = "Bootlayer";
  std::string Product = "Platform Model";
};

class FirmwareTables : public machine::ComponentModel {
 public:
  explicit FirmwareTables(FirmwareTablesConfig config = {}) : config_(std::move(config)) {}
  std::string Name() const override { return "ACPI and SMBIOS tables"; }
  // Allocates the tables' pages and installs both configuration tables; called under a ModelScope.
  void Install(Platform& platform) override;

 private:
  FirmwareTablesConfig config_;
};

}  // namespace sim::firmware_tables
